// The realtime and simple HTTP clients against the loopback stand-in.
#include "platform/http/HttpLimits.h"
#include "platform/http/RtcHttpClient.h"
#include "platform/http/SimpleHttpClient.h"
#include "platform/log/MainLog.h"
#include "tests/support/HttpsStandIn.h"
#include "tests/support/LoadedMachine.h"
#include "tests/support/PeakMemory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long long ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Records the events a client raises, with the thread they ran on.
struct EventLog {
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    std::string error;

    void add(const std::string& e) {
        std::lock_guard lock(mutex);
        if (!events.empty() && events.back() == e && (e == "in" || e == "out" || e == "data")) return;
        events.push_back(e);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

void wire(plat::RtcHttpClient& client, EventLog& log) {
    client.onConnect = [&](plat::RtcHttpClient&) { log.add("connect"); };
    client.onConnectFail = [&](plat::RtcHttpClient&) { log.add("fail"); };
    client.onConnectError = [&](plat::RtcHttpClient&, const std::exception& e) {
        {
            std::lock_guard lock(log.mutex);
            log.error = e.what();
        }
        log.add("error");
    };
    client.onDataIn = [&](plat::RtcHttpClient&) { log.add("in"); };
    client.onDataOut = [&](plat::RtcHttpClient&) { log.add("out"); };
}

void prepare(plat::RtcDataRequest& request, EventLog& log, std::string path, std::string* body = nullptr) {
    request.request().method = "GET";
    request.request().fileName = std::move(path);
    request.onBeginRequest = [&](plat::RtcHttpClient& c) {
        log.add("begin");
        c.request().contentType = "application/json";
    };
    request.onDataReceived = [&log, body](plat::RtcHttpClient& c) {
        if (!c.response().done) {
            log.add("data");
            return;
        }
        if (body) *body = c.read();
        log.add("done");
        c.setTag(888);
    };
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

plat::RtcHttpClient& configure(plat::RtcHttpClient& c, const test::HttpsStandIn& server, bool ssl = true) {
    c.serverAddr = "localhost";
    c.serverPort = server.portText();
    c.useSSL = ssl;
    c.caFile = test::HttpsStandIn::caFile();
    return c;
}

} // namespace

TEST(RtcHttpClient, EventsRunOnTheWorkerInOrder) {
    test::HttpsStandIn server;
    server.setDefaultReply({.body = std::string(100000, 'z')});
    EventLog log;
    std::string body;
    plat::RtcHttpClient client;
    wire(configure(client, server), log);
    plat::RtcDataRequest request;
    request.setClient(&client);
    prepare(request, log, "/big", &body);
    request.post();
    ASSERT_TRUE(waitFor([&] { return client.tag() == 888; }));
    EXPECT_EQ(body.size(), 100000u);

    const auto events = log.snapshot();
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events.front(), "connect");
    EXPECT_EQ(events.back(), "done");
    const auto pos = [&](const std::string& e) {
        return std::find(events.begin(), events.end(), e) - events.begin();
    };
    EXPECT_LT(pos("connect"), pos("begin"));
    EXPECT_LT(pos("begin"), pos("out"));
    EXPECT_LT(pos("out"), pos("in"));
    EXPECT_LT(pos("in"), pos("data"));
    for (const auto& id : log.threads) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, log.threads.front());
    }
}

TEST(RtcHttpClient, ConnectionFailuresRaiseTheirEvents) {
    int closedPort;
    {
        test::HttpsStandIn closed;
        closedPort = closed.port();
    }
    {
        EventLog log;
        plat::RtcHttpClient client;
        wire(client, log);
        client.serverAddr = "127.0.0.1";
        client.serverPort = std::to_string(closedPort);
        plat::RtcDataRequest request;
        request.setClient(&client);
        prepare(request, log, "/");
        request.post();
        ASSERT_TRUE(waitFor([&] { return !log.snapshot().empty(); }));
        std::this_thread::sleep_for(50ms);
        // Nothing is prepared for a server that cannot be reached.
        EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"fail"}));
    }
    {
        test::HttpsStandIn untrusted(test::HttpsStandIn::Mode::HttpsUntrusted);
        EventLog log;
        plat::RtcHttpClient client;
        wire(configure(client, untrusted), log);
        plat::RtcDataRequest request;
        request.setClient(&client);
        prepare(request, log, "/");
        request.post();
        ASSERT_TRUE(waitFor([&] { return !log.snapshot().empty() && log.snapshot().back() == "error"; }));
        // The TCP connection is made; the TLS handshake fails before anything is sent.
        EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"connect", "begin", "error"}));
        std::lock_guard lock(log.mutex);
        EXPECT_FALSE(log.error.empty());
        EXPECT_EQ(untrusted.requestCount(), 0u);
    }
}

TEST(RtcHttpClient, DestructionAbortsAtOnceAndRaisesNothingAfterwards) {
    test::HttpsStandIn server;
    server.reply("GET", "/slow", {.body = "late", .delay = 1200ms});
    EventLog log;
    auto client = std::make_unique<plat::RtcHttpClient>();
    wire(configure(*client, server), log);
    {
        plat::RtcDataRequest request; // may go before the request has run
        request.setClient(client.get());
        prepare(request, log, "/slow");
        request.post();
    }
    ASSERT_TRUE(server.waitForRequests(1));
    const auto start = Clock::now();
    client.reset();
    EXPECT_LT(Clock::now() - start, 900ms);
    const auto seen = log.snapshot();
    std::this_thread::sleep_for(1300ms); // the answer is sent now, to nobody
    EXPECT_EQ(log.snapshot(), seen);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "done"), 0);
}

TEST(RtcHttpClient, DisconnectNowAbortsAndTheClientCanPostAgain) {
    test::HttpsStandIn server;
    server.reply("GET", "/never", {.neverAnswer = true});
    server.reply("GET", "/ok", {.body = "ok"});
    EventLog log;
    std::string body;
    plat::RtcHttpClient client;
    configure(client, server);
    plat::RtcDataRequest request;
    request.setClient(&client);
    prepare(request, log, "/never", &body);
    request.post();
    ASSERT_TRUE(server.waitForRequests(1));
    const auto start = Clock::now();
    client.disconnectNow();
    EXPECT_LT(Clock::now() - start, 1s);

    request.request().fileName = "/ok";
    request.post();
    ASSERT_TRUE(waitFor([&] { return client.tag() == 888; }));
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(RtcHttpClient, QueuedRequestsRunInOrderOnOneConnection) {
    test::HttpsStandIn server;
    server.setHandler([](const test::RecordedRequest& r) { return test::Reply{.body = r.path}; });
    EventLog log;
    std::vector<std::string> bodies;
    std::atomic<int> completed{0};
    plat::RtcHttpClient client;
    configure(client, server);
    plat::RtcDataRequest request;
    request.setClient(&client);
    request.request().method = "GET";
    request.onDataReceived = [&](plat::RtcHttpClient& c) {
        if (c.response().done) {
            bodies.push_back(c.read());
            ++completed;
        }
    };
    for (const char* p : {"/1", "/2", "/3"}) {
        request.request().fileName = p;
        request.post();
    }
    ASSERT_TRUE(waitFor([&] { return completed == 3; }));
    client.disconnectNow(); // returns once the worker is idle: its writes are visible here
    EXPECT_EQ(bodies, (std::vector<std::string>{"/1", "/2", "/3"}));
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(RtcHttpClient, HeadersBodyAndCodePage) {
    test::HttpsStandIn server;
    server.setDefaultReply({.body = "ok"});
    plat::RtcHttpClient client;
    configure(client, server);
    plat::RtcDataRequest request;
    request.setClient(&client);
    request.request().method = "POST";
    request.request().host = "localhost";
    request.request().fileName = "/p?name=ก";
    request.onBeginRequest = [](plat::RtcHttpClient& c) {
        c.request().contentType = "text/plain";
        c.request().setHeader("X-A", "1");
        c.request().setHeader("x-a", "2");
        c.request().setHeader("X-Thai", "ไทย");
        c.write("body ไทย");
    };
    request.onDataReceived = [](plat::RtcHttpClient& c) {
        if (c.response().done) c.setTag(888);
    };
    request.post();
    ASSERT_TRUE(waitFor([&] { return client.tag() == 888; }));
    const test::RecordedRequest r = server.requests().at(0);
    EXPECT_EQ(r.target, "/p?name=\xA1");           // the path in Windows-874
    EXPECT_EQ(r.header("X-Thai"), "\xE4\xB7\xC2"); // header values too
    EXPECT_EQ(r.headerCount("X-A"), 1u);
    EXPECT_EQ(r.header("X-A"), "2");
    EXPECT_EQ(r.header("Host"), "localhost");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.body, "body ไทย"); // the body is bytes, sent unchanged
}

TEST(RtcHttpClient, RecordIsSafeAcrossThreadsAndReadsEmptyForUnsetNames) {
    plat::RtcRecord record;
    EXPECT_EQ(record.asText("missing"), "");
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i)
            record.setText("result", std::to_string(i));
    });
    for (int i = 0; i < 1000; ++i)
        (void)record.asText("result");
    writer.join();
    EXPECT_EQ(record.asText("result"), "999");
    EXPECT_EQ(record.names(), std::vector<std::string>{"result"});
}

// ---- simple client ----

TEST(SimpleHttpClient, StatusBodyAndHeaderLines) {
    test::HttpsStandIn server;
    server.reply("GET", "/a", {.status = 418, .body = "teapot"});
    plat::SimpleHttpClient client(test::HttpsStandIn::caFile());
    EXPECT_EQ(client.request(server.baseUrl() + "/a", "GET", "X-One: 1\r\nX-Two: 2\r\n", "", "", 1000), 418);
    EXPECT_EQ(client.body(), "teapot");
    const test::RecordedRequest r = server.requests().at(0);
    EXPECT_EQ(r.header("X-One"), "1");
    EXPECT_EQ(r.header("X-Two"), "2");
    EXPECT_FALSE(r.hasHeader("Content-Type"));
}

TEST(SimpleHttpClient, KeepAliveDecidesWhetherTheConnectionIsKept) {
    test::HttpsStandIn server;
    server.setDefaultReply({.body = "x"});
    for (int i = 0; i < 3; ++i)
        plat::SimpleHttpClient(server.caFile()).request(server.baseUrl() + "/k", "GET", "", "", "", 10000);
    EXPECT_EQ(server.connectionCount(), 1u);
    for (int i = 0; i < 3; ++i)
        plat::SimpleHttpClient(server.caFile()).request(server.baseUrl() + "/c", "GET", "", "", "", 0);
    // The kept connection serves the first of these and is closed after it; each later one opens its own.
    EXPECT_EQ(server.connectionCount(), 3u);
}

TEST(SimpleHttpClient, FailuresNeverRaise) {
    test::HttpsStandIn server;
    server.reply("GET", "/drop", {.body = std::string(1000, 'd'), .dropConnection = true});
    server.reply("GET", "/never", {.neverAnswer = true});
    plat::SimpleHttpClient client(test::HttpsStandIn::caFile());
    EXPECT_EQ(client.request(server.baseUrl() + "/drop", "GET", "", "", "", 1000), 0);
    EXPECT_EQ(client.request("https://bad host/x", "GET", "", "", "", 1000), 404);
    EXPECT_EQ(client.body(), "");
    EXPECT_EQ(server.requestCount(), 1u);

    // A second without a byte ends the request (libcurl looks once a second), long before the time limit.
    client.setTimeouts(1000, 1);
    ASSERT_GE(plat::SimpleHttpClient::timeLimitMs(), 30000u);
    const auto start = Clock::now();
    EXPECT_EQ(client.request(server.baseUrl() + "/never", "GET", "", "", "", 1000), 0);
    const auto elapsed = Clock::now() - start;
    EXPECT_LT(elapsed, 2s + test::kLoadedMachineSlack) << ms(elapsed) << " ms";
}

TEST(SimpleHttpClient, ConnectionClosedByTheServerIsReplacedTransparently) {
    test::HttpsStandIn server;
    server.reply("GET", "/bye", {.body = "bye", .headers = {{"Connection", "close"}}});
    server.reply("GET", "/hi", {.body = "hi"});
    plat::SimpleHttpClient client(test::HttpsStandIn::caFile());
    EXPECT_EQ(client.request(server.baseUrl() + "/hi", "GET", "", "", "", 10000), 200);
    EXPECT_EQ(client.request(server.baseUrl() + "/bye", "GET", "", "", "", 10000), 200);
    EXPECT_EQ(client.body(), "bye");
    EXPECT_EQ(client.request(server.baseUrl() + "/hi", "GET", "", "", "", 10000), 200);
    EXPECT_EQ(client.body(), "hi");
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(SimpleHttpClient, IdleConnectionDroppedByTheServerIsReplaced) {
    test::HttpsStandIn server;
    server.setDefaultReply({.body = "x"});
    plat::SimpleHttpClient client(test::HttpsStandIn::caFile());
    EXPECT_EQ(client.request(server.baseUrl() + "/1", "GET", "", "", "", 10000), 200);
    server.dropOpenConnections();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(client.request(server.baseUrl() + "/2", "GET", "", "", "", 10000), 200);
    EXPECT_EQ(client.body(), "x");
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(RtcHttpClient, KeptConnectionDroppedByTheServerIsReplaced) {
    test::HttpsStandIn server;
    server.setDefaultReply({.body = "x"});
    EventLog log;
    std::string body;
    plat::RtcHttpClient client;
    wire(configure(client, server), log);
    plat::RtcDataRequest request;
    request.setClient(&client);
    prepare(request, log, "/1", &body);
    request.post();
    ASSERT_TRUE(waitFor([&] { return client.tag() == 888; }));
    server.dropOpenConnections();
    std::this_thread::sleep_for(20ms);
    client.setTag(0);
    request.request().fileName = "/2";
    request.post();
    ASSERT_TRUE(waitFor([&] { return client.tag() == 888; }));
    EXPECT_EQ(body, "x");
    EXPECT_EQ(server.connectionCount(), 2u);
    const auto events = log.snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "connect"), 2);
}

// ---- answers that are too long or never end ----

TEST(SimpleHttpClient, HostileAnswersEndWithinTheTimeLimitInBoundedMemory) {
    std::vector<test::NamedReply> cases = test::boundlessReplies();
    cases.push_back({"just over the cap", {.body = std::string(plat::kHttpMaxResponseBytes + 1, 'x')}});
    test::HttpsStandIn server;
    const std::uint32_t shippedLimit = plat::SimpleHttpClient::timeLimitMs();
    EXPECT_GE(shippedLimit, 30000u);
    EXPECT_LE(shippedLimit, 60000u);
    constexpr auto kTestLimit = 2000ms; // the shipped limit is too long for a test
    plat::SimpleHttpClient::setTimeLimitMs(kTestLimit.count());
    for (const test::NamedReply& c : cases) {
        SCOPED_TRACE(c.name);
        server.reply("GET", "/h", c.reply);
        plat::SimpleHttpClient client(test::HttpsStandIn::caFile());
        const auto start = Clock::now();
        EXPECT_EQ(client.request(server.baseUrl() + "/h", "GET", "", "", "", 10000), 0);
        // The cap or the limit ends each (the slowest answer would take 900 s).
        const auto elapsed = Clock::now() - start;
        EXPECT_LT(elapsed, kTestLimit + test::kLoadedMachineSlack) << ms(elapsed) << " ms";
        EXPECT_EQ(client.body(), ""); // no answer
    }
    plat::SimpleHttpClient::setTimeLimitMs(shippedLimit);
    EXPECT_LT(server.bytesStreamed(), 64u << 20);
    EXPECT_LT(test::peakResidentBytes(), test::kPeakResidentBound);

    // A body of exactly the cap is an answer like any other.
    server.reply("GET", "/cap", {.body = std::string(plat::kHttpMaxResponseBytes, 'y')});
    plat::SimpleHttpClient client(test::HttpsStandIn::caFile());
    EXPECT_EQ(client.request(server.baseUrl() + "/cap", "GET", "", "", "", 10000), 200);
    EXPECT_EQ(client.body().size(), plat::kHttpMaxResponseBytes);
}

TEST(SimpleHttpClient, ALineBreakInTheUrlMethodOrContentTypeSendsNothing) {
    test::HttpsStandIn server;
    server.setDefaultReply({.body = "ok"});
    struct Case {
        const char* name;
        std::string path, method, datatype;
        int status;
    } cases[] = {
        {"url", "/a\r\nX-Injected: 1", "GET", "", 404},
        {"method", "/a", "GET /b HTTP/1.1\r\nX-Injected: 1\r\nX-Rest:", "", 0},
        {"content type", "/a", "POST", "text/plain\nX-Injected: 1", 0},
    };
    plat::SimpleHttpClient client(test::HttpsStandIn::caFile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::LogCapture log;
        EXPECT_EQ(client.request(server.baseUrl() + c.path, c.method, "", "x", c.datatype, 1000), c.status);
        EXPECT_EQ(client.body(), "");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, plat::LogLine::Level::Error);
        EXPECT_NE(log.lines()[0].text.find("not sent"), std::string::npos) << log.lines()[0].text;
        EXPECT_EQ(log.lines()[0].text.find("X-Injected"), std::string::npos) << log.lines()[0].text;
    }
    EXPECT_EQ(server.requestCount(), 0u);
}
