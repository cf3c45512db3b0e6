// The government identity-verification service: its token, a personal profile, and the verification of a
// card's laser code.

#include "service_client/HLXKoraRTCUnit.h"

#include "platform/log/MainLog.h"
#include "platform/text/Utf8.h"
#include "service_client/RealtimeFrame.h"
#include "service_client/RequestTickClock.h"
#include "service_client/ServiceSettings.h"

namespace {

// "name=value" lines, each ended by CR LF; an entry with an empty value is left out.
std::string customHeaderLines(const std::string& consumerKey, const std::string* dgaToken) {
    std::string lines;
    if (!consumerKey.empty()) lines += "Consumer-Key=" + consumerKey + "\r\n";
    if (dgaToken && !dgaToken->empty()) lines += "Token=" + *dgaToken + "\r\n";
    return lines;
}

std::string identityRequest(const char* operation, const char* pathText, const std::string& path,
                            const std::string& consumerKey, const std::string* dgaToken,
                            std::uint32_t waitLimitMs) {
    const ServiceSettings& settings = ServiceSettings::current();
    if (!settings.readyFor(ServiceNeed::Identity, operation)) return {};
    // The consumer secret and the service's token are not written to the log.
    plat::LogMessage(std::string(operation) + " : " + settings.IdentityHost + " : " + pathText + " : ***");
    // A line break in a header value would start another header line: such a request is not sent, and it
    // ends as a request without an answer does.
    const char* broken = plat::hasLineBreak(consumerKey)             ? "Consumer-Key"
                         : dgaToken && plat::hasLineBreak(*dgaToken) ? "Token"
                                                                     : nullptr;
    if (broken) {
        plat::LogError(std::string(operation) + " : request not sent: the value of header " + broken +
                       " holds a line break");
        plat::LogMessage("PostKoraSmartHealthService result>");
        return {};
    }
    const std::string customHeader = customHeaderLines(consumerKey, dgaToken);
    return RunRealtimeFrame(
        {.method = "GET",
         .host = settings.IdentityHost,
         .port = settings.IdentityPort,
         .useSSL = true,
         .path = path,
         .info = {{"content-type", "application/x-www-form-urlencoded"}, {"custom-header", customHeader}},
         .waitLimitMs = waitLimitMs,
         .tickClock = RequestTickClock()});
}

} // namespace

std::string THLXKoraRTC::GetDGAToken(const std::string& ConsumerSecret, const std::string& ConsumerKey,
                                     const std::string& AgentID) {
    const std::string path = "/ws/auth/validate?ConsumerSecret=" + plat::urlEncode(ConsumerSecret) +
                             "&AgentID=" + plat::urlEncode(AgentID);
    return identityRequest("THLXKoraRTC.GetDGAToken", "/ws/auth/validate?", path, ConsumerKey, nullptr,
                           10000);
}

std::string THLXKoraRTC::GetDGAPersonalProfileResult(const std::string& aMode, const std::string& CitizenID,
                                                     const std::string& ConsumerKey,
                                                     const std::string& DGAToken) {
    const std::string path =
        "/ws/dopa/personal/profile/" + plat::urlEncode(aMode) + "?CitizenID=" + plat::urlEncode(CitizenID);
    return identityRequest("THLXKoraRTC.GetDGAPersonalProfileResult", "/ws/dopa/personal/profile/", path,
                           ConsumerKey, &DGAToken, 10000);
}

std::string
THLXKoraRTC::GetDGACIDLaserVerificationResult(const std::string& CitizenID, const std::string& FirstName,
                                              const std::string& LastName, const std::string& BirthDate,
                                              const std::string& LaserID, const std::string& ConsumerKey,
                                              const std::string& DGAToken) {
    const std::string path =
        "/ws/dopa/verification/personal?CitizenID=" + plat::urlEncode(CitizenID) +
        "&FirstName=" + plat::urlEncode(FirstName) + "&LastName=" + plat::urlEncode(LastName) +
        "&BEBirthDate=" + plat::urlEncode(BirthDate) + "&LaserCode=" + plat::urlEncode(LaserID);
    return identityRequest("THLXKoraRTC.GetDGACIDLaserVerificationResult", "/ws/dopa/verification/personal?",
                           path, ConsumerKey, &DGAToken, 60000);
}
