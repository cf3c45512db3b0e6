// The identity-verification requests against the loopback stand-in.
#include "platform/log/MainLog.h"
#include "service_client/HLXKoraRTCUnit.h"
#include "tests/service_client/GatewaySettingsScope.h"
#include "tests/service_client/KoraTestSupport.h"
#include "tests/support/HttpsStandIn.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

class KoraIdentity : public ::testing::Test {
protected:
    KoraIdentity() { server.setDefaultReply({.body = R"({"Result":"ok"})"}); }

    test::RecordedRequest onlyRequest() const {
        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? test::RecordedRequest{} : requests[0];
    }

    test::HttpsStandIn server;
    test::GatewaySettingsScope settings{server};
    plat::LogCapture log;
};

void expectCommonShape(const test::RecordedRequest& r) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(r.hasHeader("Authorization"));
    EXPECT_EQ(r.body, "");
}

} // namespace

TEST_F(KoraIdentity, TokenRequestEncodesTheSecretAndKeepsItOutOfTheLog) {
    EXPECT_EQ(THLXKoraRTC::GetDGAToken("se&cret?x=1", "consumer-key", "agent 007"), R"({"Result":"ok"})");
    const test::RecordedRequest r = onlyRequest();
    expectCommonShape(r);
    EXPECT_EQ(r.target, "/ws/auth/validate?ConsumerSecret=se%26cret%3Fx%3D1&AgentID=agent+007");
    EXPECT_EQ(r.header("Consumer-Key"), "consumer-key");
    EXPECT_FALSE(r.hasHeader("Token"));

    EXPECT_EQ(log.withPrefix("THLXKoraRTC.GetDGAToken"),
              std::vector<std::string>{"THLXKoraRTC.GetDGAToken : localhost : /ws/auth/validate? : ***"});
    EXPECT_EQ(log.withPrefix("PostKoraSmartHealthService result>"),
              std::vector<std::string>{R"(PostKoraSmartHealthService result>{"Result":"ok"})"});
    for (const std::string& line : log.texts())
        EXPECT_EQ(line.find("se%26cret"), std::string::npos) << line;
}

TEST_F(KoraIdentity, ProfileRequestTakesTheModeAsOneEncodedPathSegment) {
    struct Case {
        std::string mode, cid, target;
    };
    const std::vector<Case> cases = {
        {"basic", "1234567890123", "/ws/dopa/personal/profile/basic?CitizenID=1234567890123"},
        {"", "1234567890123", "/ws/dopa/personal/profile/?CitizenID=1234567890123"},
        {"../admin?x=", "1&Token=y", "/ws/dopa/personal/profile/..%2Fadmin%3Fx%3D?CitizenID=1%26Token%3Dy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        server.clearRequests();
        log.clear();
        EXPECT_EQ(THLXKoraRTC::GetDGAPersonalProfileResult(c.mode, c.cid, "ck", "dga-token"),
                  R"({"Result":"ok"})");
        const test::RecordedRequest r = onlyRequest();
        expectCommonShape(r);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.header("Consumer-Key"), "ck");
        EXPECT_EQ(r.header("Token"), "dga-token");
        EXPECT_EQ(
            log.withPrefix("THLXKoraRTC.GetDGAPersonalProfileResult"),
            std::vector<std::string>{
                "THLXKoraRTC.GetDGAPersonalProfileResult : localhost : /ws/dopa/personal/profile/ : ***"});
        for (const std::string& line : log.texts())
            EXPECT_EQ(line.find("dga-token"), std::string::npos) << line;
    }
}

TEST_F(KoraIdentity, VerificationRequestEncodesEveryValue) {
    EXPECT_EQ(THLXKoraRTC::GetDGACIDLaserVerificationResult("1234567890123", "Somchai Jai-dee_Jr.", "ใจดี",
                                                            "25300101&x", "JT1-1234567-89", "ck",
                                                            "dga-token"),
              R"({"Result":"ok"})");
    const test::RecordedRequest r = onlyRequest();
    expectCommonShape(r);
    EXPECT_EQ(r.target, "/ws/dopa/verification/personal?CitizenID=1234567890123&FirstName=Somchai+Jai-dee_Jr."
                        "&LastName=%E0%B9%83%E0%B8%88%E0%B8%94%E0%B8%B5&BEBirthDate=25300101%26x"
                        "&LaserCode=JT1-1234567-89");
    EXPECT_EQ(r.header("Consumer-Key"), "ck");
    EXPECT_EQ(r.header("Token"), "dga-token");
    EXPECT_EQ(log.withPrefix("THLXKoraRTC.GetDGACIDLaserVerificationResult"),
              std::vector<std::string>{"THLXKoraRTC.GetDGACIDLaserVerificationResult : localhost : "
                                       "/ws/dopa/verification/personal? : ***"});
}

TEST_F(KoraIdentity, HeadersWithEmptyValuesAreNotSent) {
    struct Case {
        std::string key, token;
    };
    const std::vector<Case> cases = {{"", ""}, {"ck", ""}, {"", "tok"}, {"ck", "tok"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("key '" + c.key + "', token '" + c.token + "'");
        server.clearRequests();
        THLXKoraRTC::GetDGAPersonalProfileResult("m", "1", c.key, c.token);
        THLXKoraRTC::GetDGACIDLaserVerificationResult("1", "a", "b", "c", "d", c.key, c.token);
        THLXKoraRTC::GetDGAToken("s", c.key, "a");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].hasHeader("Consumer-Key"), !c.key.empty());
            EXPECT_EQ(requests[i].header("Consumer-Key"), c.key);
            // The token request has no "Token" header at all.
            const bool token = i < 2 && !c.token.empty();
            EXPECT_EQ(requests[i].hasHeader("Token"), token);
        }
    }
}

TEST_F(KoraIdentity, ALineBreakInAHeaderValueSendsNothing) {
    struct Case {
        const char* name;
        std::string key, token;
    };
    const std::vector<Case> cases = {
        {"key CR LF", "secret-key\r\nX-Injected=Basic eA==", "tok"},
        {"token LF", "ck", "secret-token\nX-Injected=x"},
        {"token CR", "ck", "secret-token\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(THLXKoraRTC::GetDGAPersonalProfileResult("m", "1", c.key, c.token), "");
        test::expectRefusedForALineBreak(server, log);
        EXPECT_EQ(log.withPrefix("PostKoraSmartHealthService result>"),
                  std::vector<std::string>{"PostKoraSmartHealthService result>"});
    }
}

TEST_F(KoraIdentity, VerificationWaitsSixtySecondsTheOthersTen) {
    server.setDefaultReply({.neverAnswer = true});
    struct Case {
        const char* what;
        std::function<std::string()> call;
        int limitSeconds;
    };
    const std::vector<Case> cases = {
        {"token", [] { return THLXKoraRTC::GetDGAToken("s", "k", "a"); }, 10},
        {"profile", [] { return THLXKoraRTC::GetDGAPersonalProfileResult("m", "1", "k", "t"); }, 10},
        {"verification",
         [] { return THLXKoraRTC::GetDGACIDLaserVerificationResult("1", "a", "b", "c", "d", "k", "t"); }, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        test::FastTickClock clock;
        EXPECT_EQ(c.call(), "");
        // The start reading, then one reading per step until more than the limit has passed.
        EXPECT_EQ(clock.reads(), 1 + c.limitSeconds + 1);
        EXPECT_EQ(log.withPrefix("PostKoraSmartHealthService result>"),
                  std::vector<std::string>{"PostKoraSmartHealthService result>"});
    }
}

TEST_F(KoraIdentity, AServiceTokenInsideAJsonAnswerStaysOutOfTheLog) {
    const std::string token = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJhZ2VudCI6IjciLCJleHAiOjE3MDAwMDAwMDB9."
                              "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
    const std::string answer = R"({"Result":")" + token + R"(","Message":"ok"})";
    server.setDefaultReply({.body = answer});
    // The identity service's token request, and the same answer read through the simple client.
    EXPECT_EQ(THLXKoraRTC::GetDGAToken("s", "ck", "7"), answer);
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("localhost", server.portText(), "/ws/auth/validate", "", true),
              answer);
    EXPECT_EQ(
        log.withPrefix("PostKoraSmartHealthService result>"),
        std::vector<std::string>{R"(PostKoraSmartHealthService result>{"Result":"***","Message":"ok"})"});
    ASSERT_EQ(log.withPrefix("GetSimpleHTTPMormot").size(), 1u);
    EXPECT_NE(log.withPrefix("GetSimpleHTTPMormot")[0].find(R"(> {"Result":"***","Message":"ok"})"),
              std::string::npos)
        << log.withPrefix("GetSimpleHTTPMormot")[0];
    for (const std::string& line : log.texts())
        EXPECT_EQ(line.find(token.substr(0, 36)), std::string::npos) << line;
}

TEST_F(KoraIdentity, ATokenCutByTheLoggedLengthStaysOutOfTheLog) {
    const std::string token = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJhZ2VudCI6IjciLCJleHAiOjE3MDAwMDAwMDB9."
                              "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
    // The log keeps the first 1000 characters of the answer: the cut falls inside the token's claims.
    const std::string answer = R"({"pad":")" + std::string(950, 'x') + R"(","Result":")" + token + R"("})";
    server.setDefaultReply({.body = answer});
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("localhost", server.portText(), "/ws/auth/validate", "", true),
              answer);
    const std::vector<std::string> lines = log.withPrefix("GetSimpleHTTPMormot");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"(","Result":"***"})"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("eyJ"), std::string::npos) << lines[0];
}
