// The four simple-client requests of THLXKoraRTC against the loopback stand-in.
#include "platform/log/MainLog.h"
#include "service_client/HLXKoraRTCUnit.h"
#include "service_client/RealtimeFrame.h"
#include "tests/service_client/KoraTestSupport.h"
#include "tests/support/HttpsStandIn.h"

#include <gtest/gtest.h>

namespace {

class KoraSimple : public ::testing::Test {
protected:
    test::HttpsStandIn server;
    test::KoraSettingsScope settings{server};
    plat::LogCapture log;
    std::string port = server.portText();
};

// A port on loopback where nothing listens.
int refusedPort() {
    test::HttpsStandIn closed;
    return closed.port();
}

using Method =
    std::function<std::string(const std::string& server, const std::string& port, const std::string& path,
                              const std::string& json, const std::string& jwt, bool useSSL)>;
struct Named {
    std::string name;
    std::string httpMethod;
    Method call;
};

std::vector<Named> allFour() {
    return {
        {"GetSimpleHTTPMormot", "GET",
         [](auto& s, auto& p, auto& path, auto&, auto& jwt, bool ssl) {
             return THLXKoraRTC::GetSimpleHTTPMormot(s, p, path, jwt, ssl);
         }},
        {"PostSimpleHTTPMormot", "POST",
         [](auto& s, auto& p, auto& path, auto& json, auto& jwt, bool ssl) {
             return THLXKoraRTC::PostSimpleHTTPMormot(s, p, path, json, jwt, ssl);
         }},
        {"PostSimpleHTTPMormotWithContentType", "POST",
         [](auto& s, auto& p, auto& path, auto& json, auto& jwt, bool ssl) {
             return THLXKoraRTC::PostSimpleHTTPMormotWithContentType(s, p, path, json, jwt, "text/plain",
                                                                     ssl);
         }},
        {"GetSimpleHTTPMormotWithContentType", "GET",
         [](auto& s, auto& p, auto& path, auto& json, auto& jwt, bool ssl) {
             return THLXKoraRTC::GetSimpleHTTPMormotWithContentType(s, p, path, json, jwt, "text/plain", ssl);
         }},
    };
}

} // namespace

TEST_F(KoraSimple, EachMethodSendsOneAuthorizationHeaderOrNone) {
    server.setDefaultReply({.body = "ok"});
    for (const Named& m : allFour()) {
        for (const std::string jwt : {"", "tok.en.x"}) {
            SCOPED_TRACE(m.name + " jwt=" + jwt);
            server.clearRequests();
            EXPECT_EQ(m.call("localhost", port, "/api/h?cid=1", "{\"a\":1}", jwt, true), "ok");
            ASSERT_EQ(server.requestCount(), 1u);
            const test::RecordedRequest r = server.requests().at(0);
            EXPECT_EQ(r.method, m.httpMethod);
            EXPECT_EQ(r.target, "/api/h?cid=1");
            if (jwt.empty()) {
                EXPECT_FALSE(r.hasHeader("Authorization"));
            } else {
                EXPECT_EQ(r.headerCount("Authorization"), 1u);
                EXPECT_EQ(r.header("Authorization"), "Bearer " + jwt);
            }
        }
    }
}

TEST_F(KoraSimple, ContentTypeAndBodies) {
    server.setDefaultReply({.body = "ok"});
    THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, "/g", "", true);
    THLXKoraRTC::PostSimpleHTTPMormot("localhost", port, "/p", "{\"x\":\"ไทย\"}", "", true);
    THLXKoraRTC::PostSimpleHTTPMormotWithContentType("localhost", port, "/pc", "a=1", "",
                                                     "application/x-www-form-urlencoded", true);
    THLXKoraRTC::GetSimpleHTTPMormotWithContentType("localhost", port, "/gc", "{\"q\":1}", "",
                                                    "application/json", true);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json;charset=utf-8");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_FALSE(reqs[0].hasHeader("Content-Length"));
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json;charset=utf-8");
    EXPECT_EQ(reqs[1].body, "{\"x\":\"ไทย\"}");
    EXPECT_EQ(reqs[2].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[2].body, "a=1");
    EXPECT_EQ(reqs[3].method, "GET"); // a GET that carries a body
    EXPECT_EQ(reqs[3].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[3].body, "{\"q\":1}");
}

TEST_F(KoraSimple, BodiesOfAnyStatusComeBackWhole) {
    for (int status : {200, 401, 404, 429, 500, 503}) {
        SCOPED_TRACE(status);
        const std::string body = "{\"status\":" + std::to_string(status) + ",\"message\":\"m\"}";
        server.setDefaultReply({.status = status, .body = body});
        EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, "/x", "t", true), body);
        int received = -1;
        EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, "/x", "t", true, received), body);
        EXPECT_EQ(received, status);
        EXPECT_EQ(THLXKoraRTC::PostSimpleHTTPMormot("localhost", port, "/x", "{}", "t", true), body);
        EXPECT_EQ(
            THLXKoraRTC::PostSimpleHTTPMormotWithContentType("localhost", port, "/x", "{}", "t", "a/b", true),
            body);
    }
}

TEST_F(KoraSimple, NonAsciiBytesComeBackUnchanged) {
    const std::string thai = "{\"name\":\"สมหญิง ใจดี\",\"x\":\"\xE2\x82\xAC\"}";
    const std::string raw = std::string("\x00\x01\xFE\xFF", 4) + "\x80"; // not UTF-8 at all
    for (const std::string& body : {thai, raw}) {
        server.setDefaultReply({.body = body});
        EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, "/x", "", true), body);
        EXPECT_EQ(
            THLXKoraRTC::PostSimpleHTTPMormotWithContentType("localhost", port, "/x", "", "", "a/b", true),
            body);
    }
    // This one reads the body as UTF-8 text and hands it back in the ANSI code page (Windows-874).
    server.setDefaultReply({.body = "ไทย-ok"});
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormotWithContentType("localhost", port, "/x", "", "", "a/b", true),
              plat::toAnsi("ไทย-ok"));
}

TEST_F(KoraSimple, UrlRule) {
    struct Case {
        std::string port;
        bool useSSL;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"8443", true, "https://localhost:8443/p?q=1"},
        {"", true, "https://localhost/p?q=1"},
        {"80", false, "http://localhost:80/p?q=1"},
        {"", false, "http://localhost/p?q=1"},
    };
    for (const Case& c : cases) { // loopback only; whatever answers there does not matter
        log.clear();
        THLXKoraRTC::GetSimpleHTTPMormotWithContentType("localhost", c.port, "/p?q=1", "", "", "", c.useSSL);
        EXPECT_EQ(log.withPrefix("xGetSimpleHTTPMormotWithContentType : "),
                  std::vector<std::string>{"xGetSimpleHTTPMormotWithContentType : " + c.url});
    }
    // Against the stand-in: host, ":" and port, then the path as given, both schemes.
    server.setDefaultReply({.body = "s"});
    test::HttpsStandIn plain(test::HttpsStandIn::Mode::Http);
    plain.setDefaultReply({.body = "p"});
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, "/a%20b?x=%7E&y", "", true), "s");
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("127.0.0.1", plain.portText(), "/c", "", false), "p");
    EXPECT_EQ(server.requests().at(0).target, "/a%20b?x=%7E&y");
    EXPECT_EQ(plain.requests().at(0).target, "/c");
}

TEST_F(KoraSimple, LogLines) {
    const std::string body(1500, 'b');
    server.setDefaultReply({.body = body});
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, "/h?cid=1", "T", true), body);
    THLXKoraRTC::PostSimpleHTTPMormot("localhost", port, "/p", "{\"a\":1}", "T", true);
    THLXKoraRTC::PostSimpleHTTPMormotWithContentType("localhost", port, "/p", "{}", "T", "a/b", true);
    THLXKoraRTC::GetSimpleHTTPMormotWithContentType("localhost", port, "/g", "{\"q\":2}", "T", "a/b", true);
    const std::vector<std::string> expected = {
        "GetSimpleHTTPMormot : localhost:" + port + ":/h?cid=1: > " + std::string(1000, 'b'),
        "PostSimpleHTTPMormot : localhost:" + port + ":/p:{\"a\":1} > " + body,
        "xGetSimpleHTTPMormotWithContentType : https://localhost:" + port + "/g",
        "post content -> {\"q\":2}",
    };
    EXPECT_EQ(log.texts(), expected);
}

TEST_F(KoraSimple, LogMasksSecretsOfTheTokenRequests) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln";
    server.setDefaultReply({.body = jwt});
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, "/token?user=u&password_hash=ABCDEF&app=t",
                                               "", true),
              jwt);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"GetSimpleHTTPMormot : localhost:" + port +
                                                    ":/token?user=u&password_hash=***&app=t: > ***"});
}

TEST_F(KoraSimple, EmptyPortAndUnreachableHost) {
    const std::string closed = std::to_string(refusedPort());
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("127.0.0.1", closed, "/x", "T", true), "");
    EXPECT_EQ(THLXKoraRTC::PostSimpleHTTPMormot("127.0.0.1", closed, "/x", "{}", "T", true), "");
    int received = -1;
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("127.0.0.1", closed, "/x", "T", true, received), "");
    EXPECT_EQ(received, 0);
    EXPECT_EQ(
        THLXKoraRTC::PostSimpleHTTPMormotWithContentType("127.0.0.1", closed, "/x", "{}", "", "a/b", true),
        "");
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormotWithContentType("127.0.0.1", closed, "/x", "", "", "a/b", true),
              "");
    const auto lines = log.texts();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GetSimpleHTTPMormot : 127.0.0.1:" + closed + ":/x: > ");
    EXPECT_EQ(lines[1], "PostSimpleHTTPMormot : 127.0.0.1:" + closed + ":/x:{} > ");

    log.clear();
    // No port: the scheme's default port of loopback (nothing of ours listens there), and "::" in the log.
    THLXKoraRTC::GetSimpleHTTPMormot("127.0.0.1", "", "/x", "", false);
    EXPECT_EQ(log.withPrefix("GetSimpleHTTPMormot : 127.0.0.1::/x: > ").size(), 1u);
}

TEST_F(KoraSimple, UntrustedCertificateGivesEmptyResult) {
    test::HttpsStandIn untrusted(test::HttpsStandIn::Mode::HttpsUntrusted);
    untrusted.setDefaultReply({.body = "secret"});
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("localhost", untrusted.portText(), "/x", "T", true), "");
    EXPECT_EQ(THLXKoraRTC::PostSimpleHTTPMormotWithContentType("localhost", untrusted.portText(), "/x", "{}",
                                                               "T", "a/b", true),
              "");
    EXPECT_EQ(untrusted.requestCount(), 0u);
}

TEST_F(KoraSimple, UnparsableUrlSendsNothing) {
    server.setDefaultReply({.body = "x"});
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("local host", port, "/x", "", true), "");
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("localhost", "port", "/x", "", true), "");
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(KoraSimple, ConsecutiveCallsReuseOneConnection) {
    server.setDefaultReply({.body = "{\"result\":{}}"});
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot(
                      "localhost", port, "/api/ImmunizationHistory?cid=" + std::to_string(1000000000000 + i),
                      "T", true),
                  "{\"result\":{}}");
    THLXKoraRTC::PostSimpleHTTPMormot("localhost", port, "/p", "{}", "T", true);
    EXPECT_EQ(server.requestCount(), 21u);
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(KoraSimple, ConcurrentCallsOnSeveralThreads) {
    server.setDefaultReply({.body = "ok"});
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, "/c", "", true) == "ok") ++good;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 40);
    EXPECT_LE(server.connectionCount(), 4u);
}

TEST_F(KoraSimple, WithoutTheExtraCaFileTheTestCaIsNotTrusted) {
    server.setDefaultReply({.body = "x"});
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, "/x", "", true), "x");
    ServiceSettings s = ServiceSettings::current();
    s.CAFile.clear(); // system CAs only
    ServiceSettings::setCurrent(s);
    // Neither a new handshake nor the connection kept from the call above may pass.
    EXPECT_EQ(THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, "/x", "", true), "");
    RealtimeFrameInput in;
    in.host = "localhost";
    in.port = port;
    in.path = "/x";
    in.waitLimitMs = 300;
    EXPECT_EQ(RunRealtimeFrame(in), "");
    EXPECT_EQ(server.requestCount(), 1u);
}

// A token copied with the end of its line, or a sign-in answer ending in a line break, still signs the
// request: the breaks at its ends are dropped, and the server sees the bare token.
TEST_F(KoraSimple, LineBreaksAtTheEndsOfTheTokenAreDropped) {
    server.setDefaultReply({.body = "ok"});
    for (const Named& m : allFour())
        for (const std::string jwt : {"tok.en.x\r\n", "\ntok.en.x\r", "tok.en.x\n\n"}) {
            SCOPED_TRACE(m.name);
            server.clearRequests();
            EXPECT_EQ(m.call("localhost", port, "/a", "{}", jwt, true), "ok");
            ASSERT_EQ(server.requestCount(), 1u);
            const test::RecordedRequest r = server.requests().at(0);
            EXPECT_EQ(r.headerCount("Authorization"), 1u);
            EXPECT_EQ(r.header("Authorization"), "Bearer tok.en.x");
            EXPECT_FALSE(r.hasHeader("X-Injected"));
        }
}

TEST_F(KoraSimple, ALineBreakInTheTokenOrThePathSendsNothing) {
    server.setDefaultReply({.body = "ok"});
    struct Case {
        const char* name;
        std::string path, jwt;
    };
    const std::vector<Case> cases = {
        {"token CR LF", "/a", "secret-token\r\nX-Injected: 1"},
        {"token LF", "/a", "secret-token\nX-Injected: 1"},
        {"token CR inside", "/a", "secret\rtoken"},
        {"path CR LF", "/a\r\nX-Injected: 1", "secret-token"},
    };
    for (const Named& m : allFour())
        for (const Case& c : cases) {
            SCOPED_TRACE(m.name + " " + c.name);
            log.clear();
            EXPECT_EQ(m.call("localhost", port, c.path, "{}", c.jwt, true), "");
            test::expectRefusedForALineBreak(server, log);
        }
}
