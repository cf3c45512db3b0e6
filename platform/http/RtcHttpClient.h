#pragma once
// The realtime HTTP client: a request is prepared and posted on the calling thread and carried out on the
// client's worker thread, which raises the connection and data events there. The caller learns of the
// outcome only through what the event handlers leave behind (the client's info record and its tag).
//
// Promises:
//  - post() returns at once; connecting, sending and receiving happen on the worker.
//  - Events run on the worker, one at a time, in this order for one request: onConnect (a new TCP connection
//    is up; not raised when the client's open connection is reused) or onConnectFail (the server could not
//    be reached: nothing more happens for that request); onBeginRequest (the handler fills in headers and
//    body); onDataOut / onDataIn (bytes just sent / received, as often as data moves); onDataReceived (as
//    response data arrives, the last time with response().done true), or onConnectError instead when the
//    TLS handshake fails.
//  - tag() / setTag() are a release/acquire pair: whatever a handler stored before setTag() is visible to a
//    thread that read the new tag with tag().
//  - disconnectNow() and the destructor abort a running transfer at once; no event is raised once the
//    destructor has returned, so a response that completes after the caller gave up is dropped. A handler
//    must not destroy its own client.
//  - TLS: the server certificate and host name are always verified, against the system CAs plus caFile().
//  - A body longer than kHttpMaxResponseBytes ends the transfer as failed: nothing more is raised for it.
//  - A request whose path, method, host, content type or a header holds a CR or LF is not sent (a log
//    line says why): nothing more is raised for it.
//  - The process-wide single-byte code page of the client is Windows-874: non-ASCII characters of the path
//    and of header values go out as their Windows-874 bytes ('?' where it has none). Bodies are bytes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plat {

// A record of named text values; a name never set reads as empty text. Safe to use from several threads.
class RtcRecord {
public:
    RtcRecord() = default;
    RtcRecord(const RtcRecord& other);
    RtcRecord& operator=(const RtcRecord& other);

    void setText(const std::string& name, std::string value);
    std::string asText(const std::string& name) const;
    // Names in the order they were first set.
    std::vector<std::string> names() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_values;
};

// The request being prepared (on the data request) or sent (on the client, inside the handlers).
class RtcRequest {
public:
    std::string host;     // value of the Host header; empty: the server address
    std::string method;   // "GET", "POST", ...
    std::string fileName; // path with query, sent unchanged
    RtcRecord info;
    std::string contentType;
    std::string paramsText; // the request's parameter list as text (sent as the body of a non-PUT/POST)

    // Sets a header, replacing any earlier value of the same name (names compared ignoring case).
    void setHeader(const std::string& name, const std::string& value);
    std::string header(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& headers() const { return m_headers; }
    // Body bytes written so far.
    const std::string& body() const { return m_body; }
    void write(const std::string& bytes) { m_body += bytes; }

private:
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::string m_body;
};

struct RtcResponse {
    bool done = false;  // the whole response has arrived
    int statusCode = 0; // the HTTP status once known
};

class RtcHttpClient {
public:
    using Event = std::function<void(RtcHttpClient& sender)>;
    using ErrorEvent = std::function<void(RtcHttpClient& sender, const std::exception& error)>;

    RtcHttpClient();
    ~RtcHttpClient();
    RtcHttpClient(const RtcHttpClient&) = delete;
    RtcHttpClient& operator=(const RtcHttpClient&) = delete;

    // Settings, read when a request starts.
    std::string serverAddr;
    std::string serverPort; // decimal text; empty: the scheme's default
    bool useSSL = false;
    std::string caFile; // PEM file trusted in addition to the system CAs; empty: system CAs only

    Event onConnect;
    Event onConnectFail;
    ErrorEvent onConnectError;
    Event onDataIn;
    Event onDataOut;

    // Marks; see the header comment for the ordering promise.
    int tag() const { return m_tag.load(std::memory_order_acquire); }
    void setTag(int value) { m_tag.store(value, std::memory_order_release); }

    // The connection's record of named values.
    RtcRecord& info() { return m_info; }

    // Inside the handlers (worker thread only): the request being sent and the response being received.
    RtcRequest& request() { return m_current; }
    const RtcResponse& response() const { return m_response; }
    // Body bytes received and not read yet.
    std::string read();
    // Writes body bytes of the request (inside onBeginRequest).
    void write(const std::string& bytes) { m_current.write(bytes); }
    // Bytes of the receive / send that raised onDataIn / onDataOut.
    std::uint32_t dataIn() const { return m_dataIn; }
    std::uint32_t dataOut() const { return m_dataOut; }

    // Aborts the running transfer, drops queued requests and closes the connection, at once.
    void disconnectNow();

private:
    friend class RtcDataRequest;
    struct Job {
        RtcRequest request;
        std::function<void(RtcHttpClient&)> onBeginRequest;
        std::function<void(RtcHttpClient&)> onDataReceived;
        std::uint64_t epoch = 0;
    };
    struct Callbacks;

    void enqueue(Job job);
    void workerLoop();
    void runJob(Job& job);
    int connectTcp(const Job& job, std::string& address);
    void shutdownOpenSockets();
    bool cancelled(const Job& job) const { return m_epoch.load(std::memory_order_acquire) != job.epoch; }
    void raise(const Event& event);

    std::atomic<int> m_tag{0};
    RtcRecord m_info;

    // Worker-only state.
    RtcRequest m_current;
    RtcResponse m_response;
    std::string m_unread;
    std::uint64_t m_received = 0; // body bytes of the current response
    bool m_tooLong = false;       // the body passed the cap and the transfer was ended
    std::uint32_t m_dataIn = 0;
    std::uint32_t m_dataOut = 0;
    bool m_newSocket = false;       // libcurl opened a socket of its own during this request
    bool m_connected = false;       // the request reached the point of being sent
    int m_preconnected = -1;        // connected here before the request, handed to libcurl
    int m_handedOver = -1;          // the pre-connected socket, once libcurl took it
    std::vector<int> m_openSockets; // sockets libcurl holds open (a kept connection among them)
    const Job* m_job = nullptr;
    void* m_multi = nullptr; // CURLM*, lives as long as the client so that other threads can wake it
    void* m_easy = nullptr;  // CURL*, kept between requests so that the connection stays open

    std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    std::deque<Job> m_queue;
    bool m_stop = false;
    bool m_busy = false;            // the worker runs a job
    std::uint64_t m_busyEpoch = 0;  // epoch of that job
    bool m_freshConnection = false; // the next request opens a new connection
    // Bumped by disconnectNow(): a job of an older epoch is aborted and raises no further event.
    std::atomic<std::uint64_t> m_epoch{0};
    std::thread m_worker;
};

// A request bound to a client. post() hands a copy of the prepared request and its handlers to the client,
// so the data request may be destroyed while the request runs.
class RtcDataRequest {
public:
    RtcDataRequest() = default;
    void setClient(RtcHttpClient* client) { m_client = client; }
    RtcHttpClient* client() const { return m_client; }
    RtcRequest& request() { return m_request; }

    std::function<void(RtcHttpClient& sender)> onBeginRequest;
    std::function<void(RtcHttpClient& sender)> onDataReceived;

    // Queues the request on the client and returns without waiting.
    void post();

private:
    RtcHttpClient* m_client = nullptr;
    RtcRequest m_request;
};

} // namespace plat
