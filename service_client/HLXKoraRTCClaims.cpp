// Token requests that hand back the claims of the token, and the claims of a token the caller holds.

#include "service_client/HLXKoraRTCUnit.h"

#include "platform/log/MainLog.h"
#include "platform/text/Utf8.h"
#include "service_client/HLXEncryptionUtil.h"
#include "service_client/JwtClaims.h"
#include "service_client/RealtimeFrame.h"
#include "service_client/ServiceSettings.h"

namespace {

// The claims of a token whose signature verifies with the key; an empty object otherwise. A refused token
// is reported by an error line written while the lock is held; a token that does not decode silently
// gives the empty object.
plat::JsonValue decodeClaims(const std::string& token, const std::string& key) {
    std::lock_guard lock(KoraJWTDecodingLock());
    try {
        if (std::optional<plat::JsonValue> claims = VerifyJwtClaims(key, token)) return std::move(*claims);
    } catch (const std::exception& e) {
        plat::LogError(std::string("JWT Error : ") + e.what());
    }
    return plat::JsonValue::object();
}

enum class Form { Password, PasswordWithToken, CitizenId };

// A bare access token is not written out to the log.
std::string loggableToken(const std::string& text) {
    return LooksLikeCompactJwt(text) ? "***" : text;
}

// Asks the token endpoint for a token and returns its claims. The status code and message of an answer
// that reports them go to the outputs; nothing else writes them.
plat::JsonValue authorizationPayload(Form form, const std::string& aUserOrCID, const std::string& aPassword,
                                     const std::string& aHospitalCode, const std::string& aKey,
                                     std::string& aStatusCode, std::string& aMessage, std::string* aToken) {
    const bool byCitizenId = form == Form::CitizenId;
    // The host and port overrides stand in for the configured ones; the key or the suffix must be there.
    ServiceSettings settings = ServiceSettings::current();
    if (const std::string hostOverride = KoraHostOverride(); !hostOverride.empty())
        settings.KoraHost = hostOverride;
    if (const std::string portOverride = KoraPortOverride(); !portOverride.empty())
        settings.KoraPort = portOverride;
    if (!settings.readyFor(byCitizenId ? ServiceNeed::KoraCitizenToken : ServiceNeed::KoraSignIn,
                           byCitizenId ? "THLXKoraRTC.GetKoraAuthorizationPayloadCID"
                                       : "THLXKoraRTC.GetKoraAuthorizationPayload")) {
        if (aToken) aToken->clear();
        return plat::JsonValue::object();
    }
    plat::LogMessage("Generate password hash for : " + (byCitizenId ? aUserOrCID : std::string("***")));
    const std::string hash =
        byCitizenId ? MD5Hex(aUserOrCID + settings.CidHashSuffix) : KoraPasswordHash(aPassword);

    std::string tokenText;
    try {
        const std::string hostOverride = KoraHostOverride();
        const std::string portOverride = KoraPortOverride();
        const std::string host = hostOverride.empty() ? settings.KoraHost : hostOverride;
        const std::string port = portOverride.empty() ? settings.KoraPort : portOverride;
        const std::string path = (byCitizenId ? "/token?Action=get_kora_access_token_cid&cid="
                                              : "/token?Action=get_kora_access_token&user=") +
                                 plat::urlEncode(aUserOrCID) + "&password_hash=" + hash +
                                 "&hospital_code=" + plat::urlEncode(aHospitalCode) +
                                 "&app=" + plat::urlEncode(plat::ExecutableFileName());
        if (form == Form::Password) {
            tokenText = THLXKoraRTC::GetHttpsAPIService(host, port, path, "", KoraUseSSL);
        } else {
            // The simple client hands back the body's bytes; they are read as UTF-8 here.
            tokenText = plat::decodeUtf8Lenient(THLXKoraRTC::GetSimpleHTTPMormot(
                plat::toAnsi(host), plat::toAnsi(port), plat::toAnsi(path), "", KoraUseSSL));
        }
        plat::LogMessage("token : " + loggableToken(tokenText));

        if (plat::isValidJsonStrict(tokenText)) {
            const std::optional<plat::JsonValue> answer = plat::JsonValue::parse(tokenText);
            // A JSON string, number or truth value raises on the member test, as the document type does;
            // null and arrays have no members.
            if (answer && !answer->isNull() && answer->has("code") && answer->has("message")) {
                aStatusCode = answer->member("code").strictText();
                aMessage = answer->member("Message").strictText();
            }
        }
    } catch (const std::exception& e) {
        if (form != Form::Password) plat::LogError(e.what());
    }

    plat::JsonValue claims = decodeClaims(tokenText, aKey);
    if (aToken) *aToken = tokenText;
    return claims;
}

} // namespace

std::string THLXKoraRTC::GetJWTPayLoad(const std::string& aKey, const std::string& aJWT) {
    const std::string result = decodeClaims(aJWT, aKey).toReadableJson();
    plat::LogMessage("THLXKoraRTC.GetJWTPayLoad>" + result);
    return result;
}

plat::JsonValue THLXKoraRTC::GetKoraAuthorizationPayload(const std::string& aUserName,
                                                         const std::string& aPassword,
                                                         const std::string& aHospitalCode,
                                                         const std::string& aKey, std::string& aStatusCode,
                                                         std::string& aMessage) {
    return authorizationPayload(Form::Password, aUserName, aPassword, aHospitalCode, aKey, aStatusCode,
                                aMessage, nullptr);
}

plat::JsonValue THLXKoraRTC::GetKoraAuthorizationPayload(const std::string& aUserName,
                                                         const std::string& aPassword,
                                                         const std::string& aHospitalCode,
                                                         const std::string& aKey, std::string& aStatusCode,
                                                         std::string& aMessage, std::string& aToken) {
    return authorizationPayload(Form::PasswordWithToken, aUserName, aPassword, aHospitalCode, aKey,
                                aStatusCode, aMessage, &aToken);
}

plat::JsonValue THLXKoraRTC::GetKoraAuthorizationPayloadCID(const std::string& aCID,
                                                            const std::string& aHospitalCode,
                                                            const std::string& aKey, std::string& aStatusCode,
                                                            std::string& aMessage, std::string& aToken) {
    return authorizationPayload(Form::CitizenId, aCID, "", aHospitalCode, aKey, aStatusCode, aMessage,
                                &aToken);
}
