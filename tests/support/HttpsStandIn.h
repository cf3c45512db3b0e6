#pragma once
// A loopback stand-in for the web services, for tests and benchmarks.
//
//   TestCertificates: a test CA and a server certificate for "localhost" and 127.0.0.1, made once per process
//   with OpenSSL and written as PEM files to a temporary folder; a second, untrusted CA signs a second server
//   certificate with the same names. Give the client caFile() to trust the first CA.
//
//   HttpsStandIn: an HTTP(S) server (cpp-httplib) on 127.0.0.1 with an ephemeral port. Answers are
//   programmed per method and path (reply()/setHandler()); every request is recorded as received
//   (requests()); every accepted TCP connection is counted (connectionCount()). stop() (or the destructor)
//   releases requests that are held unanswered, cuts open keep-alive connections and returns quickly.
//
// Example:
//   test::HttpsStandIn server;                       // HTTPS, trusted certificate
//   server.reply("GET", "/token", {.body = "abc"});
//   ... client to https://localhost:<server.port()>/token?x=1 with CA file server.caFile() ...
//   EXPECT_EQ(server.requests().at(0).target, "/token?x=1");

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test {

struct TestCertificates {
    std::string dir;        // temporary folder holding the files below
    std::string caFile;     // trusted test CA (PEM)
    std::string serverCert; // server certificate signed by the trusted CA (PEM chain)
    std::string serverKey;  // its key (PEM)
    std::string untrustedCaFile;
    std::string untrustedServerCert; // same names, signed by the untrusted CA
    std::string untrustedServerKey;

    // Made on first use, shared by the whole process; the folder is removed at exit.
    static const TestCertificates& get();
};

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target; // path with query exactly as on the request line
    std::string path;   // target up to the first '?'
    std::vector<std::pair<std::string, std::string>> headers; // as sent, names in their original case
    std::string body;                                         // a GET's body is recorded over HTTPS only
    int remotePort = 0;                                       // the client's port: one value per connection

    // First value of the header (name compared without regard to case); empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    std::size_t headerCount(const std::string& name) const;
};

// What the server does with a request.
struct Reply {
    int status = 200;
    std::string body{}; // bytes, sent unchanged
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{}; // extra response headers
    std::chrono::milliseconds delay{0};                         // wait before answering
    bool neverAnswer = false;                                   // hold the request until the server stops
    bool dropConnection = false; // send the headers and part of the body, then cut the connection
    // A body made while it is sent, for answers too long or too slow to hold: `streamChunk` bytes of 'x'
    // after every `streamPause`, `streamLength` bytes in all, announced in Content-Length. A length of 0
    // sends a chunked body without end. Either ends early when the client goes away or the server stops.
    bool stream = false;
    std::uint64_t streamLength = 0;
    std::size_t streamChunk = 64 * 1024;
    std::chrono::milliseconds streamPause{0};
};

// Answers no client may wait for or hold whole, each with a name: a body announced as 2 GB, an endless
// fast body, and a body of one byte every 0.9 s.
struct NamedReply {
    std::string name;
    Reply reply;
};
std::vector<NamedReply> boundlessReplies();

class HttpsStandIn {
public:
    enum class Mode {
        Https,          // certificate from the trusted test CA
        HttpsUntrusted, // certificate from the untrusted CA
        Http            // plain HTTP
    };

    explicit HttpsStandIn(Mode mode = Mode::Https);
    ~HttpsStandIn();
    HttpsStandIn(const HttpsStandIn&) = delete;
    HttpsStandIn& operator=(const HttpsStandIn&) = delete;

    int port() const { return m_port; }
    std::string portText() const { return std::to_string(m_port); }
    // "https://localhost:<port>" (or "http://...").
    std::string baseUrl() const;
    // The trusted test CA's PEM file (also for an untrusted server: the client still trusts only this CA).
    static const std::string& caFile() { return TestCertificates::get().caFile; }

    // Programs the answer to a method ("GET", "POST", ...; "*" for any) and a path. The path matches the
    // request's path without the query; a path holding '?' must match the whole target. The latest rule
    // for the same key wins. Unmatched requests get defaultReply() (404, body "not found").
    void reply(const std::string& method, const std::string& path, Reply r);
    void setDefaultReply(Reply r);
    // Computes every answer, on the server's threads; takes precedence over the rules above while set.
    void setHandler(std::function<Reply(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // Waits until at least n requests were received or the timeout passes; true when they were.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clearRequests();
    // TCP connections accepted since start.
    std::size_t connectionCount() const;
    // Body bytes that streamed replies have handed to their connections so far.
    std::uint64_t bytesStreamed() const;

    // Cuts every open connection (as a server dropping idle keep-alive connections would); keeps listening.
    void dropOpenConnections();

    // Releases held requests, stops listening and cuts open connections. Idempotent.
    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
    Mode m_mode;
};

} // namespace test
