// The government identity-verification service: its token, a personal profile, and the verification of a
// card's laser code.

#include "service_client/HLXKoraRTCUnit.h"

#include "platform/log/MainLog.h"
#include "platform/text/Utf8.h"
#include "service_client/RealtimeFrame.h"
#include "service_client/RequestTickClock.h"
#include "service_client/ServiceSettings.h"

namespace {

// A header value cannot hold a line break; one inside a caller's value would start another header line.
std::string headerValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

// "name=value" lines, each ended by CR LF; an entry with an empty value is left out.
std::string customHeaderLines(const std::string& consumerKey, const std::string* dgaToken) {
    std::string lines;
    if (const std::string v = headerValue(consumerKey); !v.empty()) lines += "Consumer-Key=" + v + "\r\n";
    if (dgaToken)
        if (const std::string v = headerValue(*dgaToken); !v.empty()) lines += "Token=" + v + "\r\n";
    return lines;
}

std::string identityRequest(const char* operation, const char* pathText, const std::string& path,
                            const std::string& customHeader, std::uint32_t waitLimitMs) {
    const ServiceSettings& settings = ServiceSettings::current();
    if (!settings.readyFor(ServiceNeed::Identity, operation)) return {};
    // The consumer secret and the service's token are not written to the log.
    plat::LogMessage(std::string(operation) + " : " + settings.IdentityHost + " : " + pathText + " : ***");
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
    return identityRequest("THLXKoraRTC.GetDGAToken", "/ws/auth/validate?", path,
                           customHeaderLines(ConsumerKey, nullptr), 10000);
}

std::string THLXKoraRTC::GetDGAPersonalProfileResult(const std::string& aMode, const std::string& CitizenID,
                                                     const std::string& ConsumerKey,
                                                     const std::string& DGAToken) {
    const std::string path =
        "/ws/dopa/personal/profile/" + plat::urlEncode(aMode) + "?CitizenID=" + plat::urlEncode(CitizenID);
    return identityRequest("THLXKoraRTC.GetDGAPersonalProfileResult", "/ws/dopa/personal/profile/", path,
                           customHeaderLines(ConsumerKey, &DGAToken), 10000);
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
                           path, customHeaderLines(ConsumerKey, &DGAToken), 60000);
}
