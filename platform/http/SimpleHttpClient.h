#pragma once
// The simple HTTP client: one synchronous request per call on the calling thread.
//
// Promises:
//  - request() never raises for an HTTP status or a failed connection, TLS handshake or transfer: the
//    status is then 0 and the body holds whatever arrived (usually nothing).
//  - A URI that cannot be parsed sends nothing: status 404, empty body.
//  - Each client has a handle of its own while it lives (a finished client's handle is kept for the next
//    client on the same thread); all clients of the process share one connection cache, TLS session
//    cache and DNS cache, so consecutive requests to one server reuse the open connection.
//  - TLS: the server certificate and host name are always verified, against the system CAs plus caFile.
//  - Bounded: a body longer than kHttpMaxResponseBytes, or an answer not complete within the time limit
//    (kSimpleHttpTimeLimitMs unless set otherwise), ends the transfer: status 0, empty body.
//  - A URI holding a line break is not sent (status 404, empty body), nor is a request whose method or
//    datatype holds one (status 0); a log line says so.

#include <cstdint>
#include <string>

namespace plat {

class SimpleHttpClient {
public:
    explicit SimpleHttpClient(std::string caFile = {});
    ~SimpleHttpClient();
    SimpleHttpClient(const SimpleHttpClient&) = delete;
    SimpleHttpClient& operator=(const SimpleHttpClient&) = delete;

    // uri: the full URL. header: extra header text, lines ended by CR LF (the last one may lack it).
    // data: the body, sent unchanged (none when empty; a GET carries it too). datatype: when non-empty, the
    // Content-Type header (also without a body). keepAliveMs: non-zero keeps the connection open for reuse
    // while it has been idle for less than this; zero closes it after the request.
    // Returns the HTTP status (0 when no response arrived).
    int request(const std::string& uri, const std::string& method, const std::string& header,
                const std::string& data, const std::string& datatype, std::uint32_t keepAliveMs);

    // Body bytes of the last response.
    const std::string& body() const { return m_body; }
    // Time all requests of the process have spent so far (for measurements of what surrounds them).
    static std::uint64_t busyNanoseconds();

    // Connect and receive limits, for callers that must not wait long.
    void setTimeouts(std::uint32_t connectMs, std::uint32_t idleReceiveSeconds);

    // The time limit of every request of the process from the next one on (start to last byte); for tests,
    // which cannot wait as long as the shipped limit.
    static void setTimeLimitMs(std::uint32_t ms);
    static std::uint32_t timeLimitMs();

private:
    void* m_easy = nullptr; // CURL*
    std::string m_caFile;
    std::string m_body;
    std::uint32_t m_connectMs = 10000;
    std::uint32_t m_idleReceiveSeconds = 30;
};

} // namespace plat
