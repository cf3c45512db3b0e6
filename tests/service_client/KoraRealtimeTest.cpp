// The realtime request frame, its handlers and the sign-in requests, against the loopback stand-in.
#include "platform/http/HttpLimits.h"
#include "platform/log/MainLog.h"
#include "service_client/HLXEncryptionUtil.h"
#include "service_client/HLXKoraRTCUnit.h"
#include "service_client/RealtimeFrame.h"
#include "tests/service_client/KoraTestSupport.h"
#include "tests/support/HttpsStandIn.h"
#include "tests/support/LoadedMachine.h"
#include "tests/support/PeakMemory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long long ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

RealtimeFrameInput frameTo(const test::HttpsStandIn& server, std::string method, std::string path,
                           std::vector<std::pair<std::string, std::string>> info = {}) {
    RealtimeFrameInput in;
    in.method = std::move(method);
    in.host = "localhost";
    in.port = server.portText();
    in.useSSL = true;
    in.path = std::move(path);
    in.info = std::move(info);
    in.sleepStepMs = 1;
    in.waitLimitMs = 3000;
    return in;
}

class KoraRealtime : public ::testing::Test {
protected:
    test::HttpsStandIn server;
    test::KoraSettingsScope settings{server};
    plat::LogCapture log;
};

} // namespace

TEST_F(KoraRealtime, GetSendsTheRequestAsGivenAndReturnsTheBody) {
    server.reply("GET", "/api/x", {.body = "hello"});
    EXPECT_EQ(
        THLXKoraRTC::GetHttpsAPIService("localhost", server.portText(), "/api/x?a=1&b=%7E", "tok", true),
        "hello");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/x?a=1&b=%7E");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].headerCount("Authorization"), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].header("Host"), "localhost");
    EXPECT_EQ(reqs[0].body, "");

    EXPECT_EQ(THLXKoraRTC::GetHttpsAPIService("localhost", server.portText(), "/api/x", "", true), "hello");
    EXPECT_FALSE(server.requests().at(1).hasHeader("Authorization"));
}

TEST_F(KoraRealtime, BodiesOfAnyStatusAndThaiTextComeBackAsText) {
    struct Case {
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {{200, "{\"ok\":true}"},
                                     {404, "{\"code\":404,\"message\":\"not found\"}"},
                                     {500, "internal error\r\n"},
                                     {200, "ชื่อ นามสกุล วัคซีน"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.reply("GET", "/b", {.status = c.status, .body = c.body});
        EXPECT_EQ(THLXKoraRTC::GetHttpsAPIService("localhost", server.portText(), "/b", "", true), c.body);
    }
}

TEST_F(KoraRealtime, IllFormedUtf8BodyIsDecodedLeniently) {
    server.reply("GET", "/b",
                 {.body = std::string("a\xFF"
                                      "b")});
    EXPECT_EQ(THLXKoraRTC::GetHttpsAPIService("localhost", server.portText(), "/b", "", true), "a\xEF\xBF\xBD"
                                                                                               "b");
}

TEST_F(KoraRealtime, EmptyBodyIsReturnedAsSoonAsItCompletes) {
    server.reply("GET", "/empty", {.body = ""});
    const auto start = Clock::now();
    EXPECT_EQ(THLXKoraRTC::GetHttpsAPIService("localhost", server.portText(), "/empty", "", true), "");
    EXPECT_LT(Clock::now() - start, 3s); // far below the 10 s limit
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(KoraRealtime, SilentServerGivesEmptyTextAfterTheLimitAndTheLateAnswerIsDropped) {
    server.reply("GET", "/late", {.body = "late", .delay = 1200ms});
    RealtimeFrameInput in = frameTo(server, "GET", "/late");
    in.waitLimitMs = 100;
    const auto start = Clock::now();
    EXPECT_EQ(RunRealtimeFrame(in), "");
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 100ms);
    EXPECT_LT(elapsed, 900ms); // the clean-up aborted the transfer instead of waiting for it
    std::this_thread::sleep_for(
        500ms); // the answer would have arrived by now: nothing may touch the freed client

    server.reply("GET", "/never", {.neverAnswer = true});
    in.path = "/never";
    EXPECT_EQ(RunRealtimeFrame(in), "");
    EXPECT_TRUE(server.waitForRequests(2));
}

TEST_F(KoraRealtime, TickCounterWrapEndsTheWaitAtTheNextTest) {
    server.reply("GET", "/never", {.neverAnswer = true});
    RealtimeFrameInput in = frameTo(server, "GET", "/never");
    in.waitLimitMs = 10000;
    std::atomic<int> calls{0};
    // Starts 5 ms before the 32-bit counter wraps, then reads small values: |t - t0| is huge at once.
    in.tickClock = [&calls]() -> std::uint32_t { return calls++ == 0 ? 0xFFFFFFFBu : 3u; };
    const auto start = Clock::now();
    EXPECT_EQ(RunRealtimeFrame(in), "");
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(calls.load(), 2);

    // Without a wrap the same clock arithmetic keeps waiting up to the limit.
    std::uint32_t now = 0xFFFFFF00u;
    calls = 0;
    in.waitLimitMs = 50;
    in.tickClock = [&]() -> std::uint32_t {
        ++calls;
        return now += 10;
    };
    EXPECT_EQ(RunRealtimeFrame(in), "");
    EXPECT_EQ(calls.load(), 7); // t0, then 10, 20, ... 60 > 50
}

TEST_F(KoraRealtime, AuthorizationHeaderPrecedence) {
    struct Case {
        std::string method;
        std::vector<std::pair<std::string, std::string>> info;
        std::string expected; // empty: no Authorization header
    };
    const std::vector<Case> cases = {
        {"GET", {{"jwt-token-authorize", "J"}}, "Bearer J"},
        {"GET", {{"jwt-token-authorize", "J"}, {"basic-authorize", "QjpC"}}, "Basic QjpC"},
        {"POST", {{"jwt-token-authorize", "J"}, {"key", "K1"}}, "K1"},
        {"GET", {{"basic-authorize", "QjpC"}, {"key", "K2"}}, "K2"},
        {"PUT", {{"jwt-token-authorize", "J"}, {"key", "K3"}}, "Bearer J"},
        {"PUT", {{"key", "K3"}}, ""},
        {"GET", {{"custom-header", "Authorization=custom"}, {"jwt-token-authorize", "J"}}, "Bearer J"},
        {"GET", {{"custom-header", "Authorization=custom"}}, "custom"},
        {"GET", {{"jwt-token-authorize", ""}}, ""},
    };
    server.setDefaultReply({.body = "ok"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.expected);
        server.clearRequests();
        EXPECT_EQ(RunRealtimeFrame(frameTo(server, c.method, "/auth", c.info)), "ok");
        ASSERT_EQ(server.requestCount(), 1u);
        const test::RecordedRequest r = server.requests().at(0);
        EXPECT_EQ(r.method, c.method);
        if (c.expected.empty()) {
            EXPECT_FALSE(r.hasHeader("Authorization"));
        } else {
            EXPECT_EQ(r.headerCount("Authorization"), 1u);
            EXPECT_EQ(r.header("Authorization"), c.expected);
        }
    }
}

TEST_F(KoraRealtime, CustomHeaderLinesAndOtherInfoValues) {
    server.setDefaultReply({.body = "ok"});
    RunRealtimeFrame(frameTo(
        server, "GET", "/h",
        {{"custom-header", "Consumer-Key=abc-123\r\nToken=\nno equals sign\rX-Dup=first\nx-dup=second"},
         {"jwt-token", "JT"},
         {"content-type", "text/xml"}}));
    const test::RecordedRequest r = server.requests().at(0);
    EXPECT_EQ(r.header("Consumer-Key"), "abc-123");
    EXPECT_FALSE(r.hasHeader("Token"));
    EXPECT_EQ(r.headerCount("X-Dup"), 1u);
    EXPECT_EQ(r.header("X-Dup"), "first"); // set twice, both times with the first line's value
    EXPECT_EQ(r.header("jwt-token"), "JT");
    EXPECT_EQ(r.header("Content-Type"), "text/xml");
    EXPECT_FALSE(r.hasHeader("Authorization"));
}

TEST_F(KoraRealtime, BodiesAndRequestLogLines) {
    server.setDefaultReply({.body = "ok"});
    RunRealtimeFrame(frameTo(server, "POST", "/p", {{"data", "{\"name\":\"สมชาย\"}"}}));
    RunRealtimeFrame(frameTo(server, "PUT", "/u", {{"data", "put body"}}));
    RunRealtimeFrame(frameTo(server, "GET", "/x"));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, "{\"name\":\"สมชาย\"}");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].body, "put body");
    EXPECT_EQ(reqs[2].body, "");

    const std::vector<std::string> expected = {
        "RTCDataRequestOnBeginRequest method : POSTPath : /p data : {\"name\":\"สมชาย\"}",
        "Post Data : {\"name\":\"สมชาย\"}",
        "PostKoraSmartHealthService result>ok",
        "RTCDataRequestOnBeginRequest method : PUTPath : /u data : put body",
        "Put Data : put body",
        "PostKoraSmartHealthService result>ok",
        "RTCDataRequestOnBeginRequest method : GETPath : /x data : ",
        "Request Param : ",
        "PostKoraSmartHealthService result>ok",
    };
    EXPECT_EQ(log.texts(), expected);
}

TEST_F(KoraRealtime, GetHttpsAPIServiceWritesNoClosingLine) {
    server.setDefaultReply({.body = "ok"});
    THLXKoraRTC::GetHttpsAPIService("localhost", server.portText(), "/x", "", true);
    EXPECT_EQ(log.withPrefix("PostKoraSmartHealthService").size(), 0u);
    EXPECT_EQ(log.withPrefix("RTCDataRequestOnBeginRequest").size(), 1u);
}

TEST_F(KoraRealtime, UntrustedCertificateGivesEmptyResult) {
    test::HttpsStandIn untrusted(test::HttpsStandIn::Mode::HttpsUntrusted);
    untrusted.setDefaultReply({.body = "secret"});
    RealtimeFrameInput in = frameTo(untrusted, "GET", "/x");
    in.waitLimitMs = 300;
    EXPECT_EQ(RunRealtimeFrame(in), "");
    EXPECT_EQ(untrusted.requestCount(), 0u);
}

TEST_F(KoraRealtime, PlainHttpWhenTlsIsOff) {
    test::HttpsStandIn plain(test::HttpsStandIn::Mode::Http);
    plain.setDefaultReply({.body = "plain"});
    EXPECT_EQ(THLXKoraRTC::GetHttpsAPIService("localhost", plain.portText(), "/x", "", false), "plain");
}

TEST_F(KoraRealtime, ByteTotalsGrow) {
    server.setDefaultReply({.body = std::string(5000, 'x')});
    const std::uint64_t in0 = KoraBytesReceived(), out0 = KoraBytesSent();
    THLXKoraRTC::GetHttpsAPIService("localhost", server.portText(), "/x", "", true);
    EXPECT_GE(KoraBytesReceived() - in0, 5000u);
    EXPECT_GT(KoraBytesSent() - out0, 20u);
}

TEST_F(KoraRealtime, WithHttpClientResetsTheMarkAndUsesTheCallersComponents) {
    server.reply("GET", "/first", {.body = "first"});
    server.reply("GET", "/second", {.body = "second", .delay = 150ms});
    plat::RtcHttpClient client;
    client.serverAddr = "localhost";
    client.serverPort = server.portText();
    client.useSSL = true;
    client.caFile = test::HttpsStandIn::caFile();
    plat::RtcDataRequest request;
    request.setClient(&client);
    request.request().method = "GET";

    EXPECT_EQ(THLXKoraRTC::GetHttpsAPIServiceWithHTTPClient(client, request, "/first", "T1"), "first");
    EXPECT_EQ(client.tag(), RealtimeCompletionMark);
    // The mark left at 888 by the first request must not end the wait for the second at once.
    EXPECT_EQ(THLXKoraRTC::GetHttpsAPIServiceWithHTTPClient(client, request, "/second", "T2"), "second");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer T2");
    EXPECT_EQ(server.connectionCount(), 1u); // the caller's client keeps its connection
    EXPECT_EQ(log.withPrefix("PostKoraSmartHealthService result>").back(),
              "PostKoraSmartHealthService result>second");
}

// ---- sign-in ----

namespace {
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
}

TEST_F(KoraRealtime, SignInSendsTheEncodedPathAndReturnsTheBodyUntouched) {
    server.reply("GET", "/token", {.body = kJwt + "\r\n"});
    const std::string result = THLXKoraRTC::GetKoraAuthorizationToken("a b~ก", "pw", "12 &3", "ignored");
    EXPECT_EQ(result, kJwt + "\r\n"); // not trimmed
    ASSERT_EQ(server.requestCount(), 1u);
    const test::RecordedRequest r = server.requests().at(0);
    EXPECT_EQ(r.target, "/token?Action=get_kora_access_token&user=a+b%7E%E0%B8%81&password_hash=" +
                            HMACSHA256Hex("pw", "!zqv&lerk%") + "&hospital_code=12+%263");
    EXPECT_FALSE(r.hasHeader("Authorization"));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "");

    // aKey changes nothing.
    THLXKoraRTC::GetKoraAuthorizationToken("a b~ก", "pw", "12 &3", "other");
    EXPECT_EQ(server.requests().at(1).target, r.target);
}

TEST_F(KoraRealtime, SignInLogMasksThePasswordHashAndTheToken) {
    server.reply("GET", "/token", {.body = kJwt});
    THLXKoraRTC::GetKoraAuthorizationToken("user", "pw", "11111", "");
    server.reply("GET", "/token", {.body = "{\"code\":401,\"message\":\"bad password\"}"});
    THLXKoraRTC::GetKoraAuthorizationToken("user", "pw", "11111", "");
    const std::vector<std::string> expected = {
        "RTCDataRequestOnBeginRequest method : GETPath : "
        "/token?Action=get_kora_access_token&user=user&password_hash=***&hospital_code=11111 data : ",
        "Request Param : ",
        "token : ***",
        "RTCDataRequestOnBeginRequest method : GETPath : "
        "/token?Action=get_kora_access_token&user=user&password_hash=***&hospital_code=11111 data : ",
        "Request Param : ",
        "token : {\"code\":401,\"message\":\"bad password\"}",
    };
    EXPECT_EQ(log.texts(), expected);
    for (const std::string& line : log.texts())
        EXPECT_EQ(line.find(HMACSHA256Hex("pw", "!zqv&lerk%")), std::string::npos);
}

TEST_F(KoraRealtime, PasswordHashEdgeCases) {
    const std::string key = "!zqv&lerk%";
    struct Case {
        std::string password;
        std::string message; // the bytes hashed
    };
    const std::vector<Case> cases = {
        {"secret", "secret"},
        {" \t secret\r\n", "secret"},
        {"sec ret ", "sec ret"},
        {"", ""},
        {"   \t\n", ""},
        {"รหัส1", "\xC3\xCB\xD1\xCA"
                 "1"}, // Windows-874 bytes, one per Thai letter
        {"pass€", "pass\x80"},
    };
    server.setDefaultReply({.body = "x"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        const std::string expected = HMACSHA256Hex(c.message, key);
        EXPECT_EQ(KoraPasswordHash(c.password), expected);
        EXPECT_EQ(expected.size(), 64u);
        server.clearRequests();
        THLXKoraRTC::GetKoraAuthorizationToken("u", c.password, "1", "");
        ASSERT_EQ(server.requestCount(), 1u);
        EXPECT_NE(server.requests().at(0).target.find("&password_hash=" + expected + "&"), std::string::npos);
    }
    EXPECT_NE(KoraPasswordHash("รหัส"), HMACSHA256Hex("รหัส", key)); // not the UTF-8 bytes
}

TEST_F(KoraRealtime, PublicKeyHonoursTheHostOverrideAndSignInDoesNot) {
    server.setDefaultReply({.body = "-----BEGIN PUBLIC KEY-----"});
    EXPECT_EQ(THLXKoraRTC::GetKoraAuthorizationPublicKey(), "-----BEGIN PUBLIC KEY-----");
    EXPECT_EQ(server.requests().at(0).target, "/token?Action=get_public_key");
    EXPECT_EQ(server.requests().at(0).header("Host"), "localhost");
    SetKoraHostOverride("127.0.0.1");
    THLXKoraRTC::GetKoraAuthorizationPublicKey();
    THLXKoraRTC::GetKoraAuthorizationToken("u", "p", "1", "");
    SetKoraHostOverride("");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].header("Host"), "127.0.0.1");
    EXPECT_EQ(reqs[2].header("Host"), "localhost");
    EXPECT_TRUE(log.withPrefix("token : ").size() == 1u);
}

// The one test that really waits: a refused connection is not looked at, so the wait runs out its 10 s.
TEST(KoraRealtimeRefused, SignInToARefusedPortReturnsEmptyTextAfterTheLimit) {
    int freePort;
    {
        test::HttpsStandIn closed;
        freePort = closed.port();
    }
    test::HttpsStandIn dummy;
    ServiceSettings saved = ServiceSettings::current();
    ServiceSettings s = saved;
    s.KoraHost = "127.0.0.1";
    s.KoraPort = std::to_string(freePort);
    s.CAFile = test::HttpsStandIn::caFile();
    s.HmacKey = "!zqv&lerk%";
    ServiceSettings::setCurrent(s);
    plat::LogCapture log;
    const auto start = Clock::now();
    const std::string result = THLXKoraRTC::GetKoraAuthorizationToken("u", "p", "1", "");
    const auto elapsed = Clock::now() - start;
    ServiceSettings::setCurrent(saved);
    EXPECT_EQ(result, "");
    // The wait runs out, and it is what ends the call.
    EXPECT_GT(elapsed, 10s);
    EXPECT_LT(elapsed, 10s + test::kLoadedMachineSlack) << ms(elapsed) << " ms";
    // Nothing was sent, so no request line either.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"token : "});
}

// ---- log masking helpers ----

TEST(KoraLogMasking, SecretQueryValues) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/token?Action=a&user=u&password_hash=ABC&hospital_code=1",
         "/token?Action=a&user=u&password_hash=***&hospital_code=1"},
        {"/ws/auth/validate?ConsumerSecret=s3&AgentID=9", "/ws/auth/validate?ConsumerSecret=***&AgentID=9"},
        {"/x?PASSWORD=p&consumersecret=q", "/x?PASSWORD=***&consumersecret=***"},
        {"/user=hlx&password=k#r58qzt&phonenumber=081&text=hi",
         "/user=hlx&password=***&phonenumber=081&text=hi"},
        {"/a?b?password=x", "/a?b?password=***"},
        {"/plain/path", "/plain/path"},
        {"/x?password_hash=", "/x?password_hash=***"},
        {"/x?user=password&passwords=1", "/x?user=password&passwords=1"},
        {"", ""},
    };
    for (const auto& [path, masked] : cases)
        EXPECT_EQ(MaskSecretQueryValues(path), masked) << path;
}

TEST(KoraLogMasking, CompactJwtDetection) {
    EXPECT_TRUE(LooksLikeCompactJwt(kJwt));
    EXPECT_TRUE(LooksLikeCompactJwt(kJwt + "\r\n"));
    EXPECT_TRUE(LooksLikeCompactJwt("\"" + kJwt + "\""));
    EXPECT_TRUE(LooksLikeCompactJwt("eyJh.eyJz.")); // unsigned
    EXPECT_FALSE(LooksLikeCompactJwt(""));
    EXPECT_FALSE(LooksLikeCompactJwt("a.b"));
    EXPECT_FALSE(LooksLikeCompactJwt("a.b.c.d.e"));
    EXPECT_FALSE(LooksLikeCompactJwt("{\"code\":1}"));
    EXPECT_FALSE(LooksLikeCompactJwt("ไม่พบ.ข้อมูล.x"));
}

TEST_F(KoraRealtime, HostileAnswersGiveEmptyTextWithinTheWaitInBoundedMemory) {
    std::vector<test::NamedReply> cases = test::boundlessReplies();
    cases.push_back({"just over the cap", {.body = std::string(plat::kHttpMaxResponseBytes + 1, 'x')}});
    for (std::size_t i = 0; i < cases.size(); ++i)
        server.reply("GET", "/h" + std::to_string(i), cases[i].reply);
    // Side by side, so that the waits take as long as one.
    std::vector<std::string> results(std::size(cases), "<none>");
    std::vector<Clock::duration> took(std::size(cases));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] {
            const auto start = Clock::now();
            results[i] = THLXKoraRTC::GetHttpsAPIService("localhost", server.portText(),
                                                         "/h" + std::to_string(i), "", true);
            took[i] = Clock::now() - start;
        });
    for (std::thread& t : threads)
        t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(results[i], "");
        // The 10 s wait ends each (the slowest answer would take 900 s), and the clean-up does not linger.
        EXPECT_LT(took[i], 10s + test::kLoadedMachineSlack) << ms(took[i]) << " ms";
    }
    EXPECT_LT(server.bytesStreamed(), 64u << 20);
    EXPECT_LT(test::peakResidentBytes(), test::kPeakResidentBound);
}

TEST_F(KoraRealtime, ALineBreakInThePathOrAHeaderValueSendsNothing) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::pair<std::string, std::string>> info;
    };
    const std::vector<Case> cases = {
        {"path CR LF", "/a\r\nX-Injected: 1", {}},
        {"path LF", "/a?x=1\nX-Injected: 1", {}},
        {"bearer token", "/a", {{"jwt-token-authorize", "secret-token\r\nX-Injected: 1"}}},
        {"jwt-token", "/a", {{"jwt-token", "secret-token\rX-Injected: 1"}}},
        {"key", "/a", {{"key", "secret-token\nX-Injected: 1"}}},
        {"basic", "/a", {{"basic-authorize", "secret-token\r\n"}}},
        {"content type", "/a", {{"content-type", "text/plain\r\nX-Injected: 1"}}},
    };
    server.setDefaultReply({.body = "ok"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        RealtimeFrameInput in = frameTo(server, "GET", c.path, c.info);
        in.waitLimitMs = 300;
        EXPECT_EQ(RunRealtimeFrame(in), "");
        test::expectRefusedForALineBreak(server, log);
    }
    // The same requests without the line breaks go out.
    EXPECT_EQ(RunRealtimeFrame(frameTo(server, "GET", "/a", {{"jwt-token-authorize", "secret-token"}})),
              "ok");
    EXPECT_EQ(server.requestCount(), 1u);
}
