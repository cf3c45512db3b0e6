// A request whose key or password is missing from service.ini is not sent: the caller gets the result of
// a failed request, and the log says which key of which file is missing.
#include "platform/log/MainLog.h"
#include "service_client/HLXKoraRTCUnit.h"
#include "service_client/ServiceSettings.h"
#include "tests/service_client/GatewaySettingsScope.h"
#include "tests/support/HttpsStandIn.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* what;
    std::function<void(ServiceSettings&)> drop;
    const char* key;
    std::function<std::string()> call;
};

std::string payloadToken() {
    std::string status, message, token;
    THLXKoraRTC::GetKoraAuthorizationPayload("u", "p", "1", "", status, message, token);
    return token;
}

std::string citizenToken() {
    std::string status, message, token;
    THLXKoraRTC::GetKoraAuthorizationPayloadCID("1100100000001", "1", "", status, message, token);
    return token;
}

} // namespace

TEST(KoraSettings, ARequestWithoutItsKeyIsNotSent) {
    const std::vector<std::string> phones = {"0812345678"};
    const std::vector<Case> cases = {
        {"sign-in without the HMAC key", [](ServiceSettings& s) { s.HmacKey.clear(); }, "[Kora] HmacKey",
         [] { return THLXKoraRTC::GetKoraAuthorizationToken("u", "p", "1", ""); }},
        {"sign-in without the host", [](ServiceSettings& s) { s.KoraHost.clear(); }, "[Kora] Host",
         [] { return THLXKoraRTC::GetKoraAuthorizationToken("u", "p", "1", ""); }},
        {"sign-in without the port", [](ServiceSettings& s) { s.KoraPort.clear(); }, "[Kora] Port",
         [] { return THLXKoraRTC::GetKoraAuthorizationToken("u", "p", "1", ""); }},
        {"citizen-ID token without the port", [](ServiceSettings& s) { s.KoraPort.clear(); }, "[Kora] Port",
         citizenToken},
        {"public key without the port", [](ServiceSettings& s) { s.KoraPort.clear(); }, "[Kora] Port",
         [] { return THLXKoraRTC::GetKoraAuthorizationPublicKey(); }},
        {"token claims without the HMAC key", [](ServiceSettings& s) { s.HmacKey.clear(); }, "[Kora] HmacKey",
         payloadToken},
        {"citizen-ID token without its hash suffix", [](ServiceSettings& s) { s.CidHashSuffix.clear(); },
         "[Kora] CidHashSuffix", citizenToken},
        {"public key without the host", [](ServiceSettings& s) { s.KoraHost.clear(); }, "[Kora] Host",
         [] { return THLXKoraRTC::GetKoraAuthorizationPublicKey(); }},
        {"identity token without the host", [](ServiceSettings& s) { s.IdentityHost.clear(); },
         "[Identity] Host", [] { return THLXKoraRTC::GetDGAToken("s", "k", "a"); }},
        {"corporate SMS without its credential", [](ServiceSettings& s) { s.CorpSmsCredential.clear(); },
         "[CorpSMS] Credential", [&] { return THLXKoraRTC::PostINETSMS(1, "hi", phones); }},
        {"telecom SMS without the password", [](ServiceSettings& s) { s.TelecomPassword.clear(); },
         "[TelecomSMS] Password", [&] { return THLXKoraRTC::SendTOTSMS(1, "hi", phones); }},
        {"telecom SMS without the user", [](ServiceSettings& s) { s.TelecomUser.clear(); },
         "[TelecomSMS] User", [&] { return THLXKoraRTC::SendTOTSMS(1, "hi", phones); }},
        {"telecom SMS without the sender", [](ServiceSettings& s) { s.TelecomSender.clear(); },
         "[TelecomSMS] Sender", [&] { return THLXKoraRTC::SendTOTSMS(1, "hi", phones); }},
    };
    test::HttpsStandIn server;
    server.setDefaultReply({.body = "answer"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::GatewaySettingsScope scope(server);
        ServiceSettings s = ServiceSettings::current();
        c.drop(s);
        ServiceSettings::setCurrent(s);
        server.clearRequests();
        plat::LogCapture log;
        EXPECT_EQ(c.call(), "");
        EXPECT_EQ(server.requestCount(), 0u);
        bool named = false;
        for (const plat::LogLine& line : log.lines())
            named = named || (line.level == plat::LogLine::Level::Error &&
                              line.text.find("service.ini") != std::string::npos &&
                              line.text.find(c.key) != std::string::npos);
        EXPECT_TRUE(named) << ::testing::PrintToString(log.texts());
    }
}

TEST(KoraSettings, EveryRequestGoesOutWithTheCompleteSettings) {
    const std::vector<std::string> phones = {"0812345678"};
    test::HttpsStandIn server;
    server.setDefaultReply({.body = "answer"});
    test::GatewaySettingsScope scope(server);
    plat::LogCapture log;
    EXPECT_EQ(THLXKoraRTC::GetKoraAuthorizationToken("u", "p", "1", ""), "answer");
    EXPECT_EQ(payloadToken(), "answer");
    EXPECT_EQ(citizenToken(), "answer");
    EXPECT_EQ(THLXKoraRTC::GetKoraAuthorizationPublicKey(), "answer");
    EXPECT_EQ(THLXKoraRTC::GetDGAToken("s", "k", "a"), "answer");
    EXPECT_EQ(THLXKoraRTC::PostINETSMS(1, "hi", phones), "answer");
    EXPECT_EQ(THLXKoraRTC::SendTOTSMS(1, "hi", phones), "");
    EXPECT_EQ(server.requestCount(), 7u);
    for (const plat::LogLine& line : log.lines())
        EXPECT_EQ(line.text.find("service.ini"), std::string::npos) << line.text;
}
