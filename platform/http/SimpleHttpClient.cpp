#include "platform/http/SimpleHttpClient.h"

#include "platform/http/CurlSupport.h"
#include "platform/http/HttpLimits.h"
#include "platform/log/MainLog.h"
#include "platform/text/Utf8.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace plat {
namespace {

// The process-wide share: connections, TLS sessions and DNS answers outlive each client.
class Share {
public:
    Share() {
        detail::ensureCurlGlobalInit();
        m_share = curl_share_init();
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    CURLSH* handle() const { return m_share; }

    // Never destroyed: a handle may still use it while static objects are torn down at exit.
    static Share& instance() {
        static Share* share = new Share();
        return *share;
    }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->m_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->m_locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    CURLSH* m_share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
};

std::atomic<std::uint32_t> g_timeLimitMs{kSimpleHttpTimeLimitMs};

// Where the body goes; a body past the cap stops the transfer before it is stored.
struct BodySink {
    std::string* body;
    bool tooLong = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    if (sink->body->size() + size * n > kHttpMaxResponseBytes) {
        sink->tooLong = true;
        return 0; // aborts the transfer
    }
    sink->body->append(data, size * n);
    return size * n;
}

bool parsable(const std::string& uri) {
    CURLU* u = curl_url();
    const bool ok = curl_url_set(u, CURLUPART_URL, uri.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(u);
    return ok;
}

} // namespace

namespace {
// A finished client's handle waits here for the next client on the same thread. curl keeps a handle's
// inner machinery (its transfer loop, wake-up socket pair and buffers) from one transfer to the next;
// building and tearing it down for every look-up would cost more than the loop around the look-up.
// A handle serves one client at a time; connections and TLS sessions live in the share either way.
struct IdleHandles {
    static constexpr std::size_t kKeep = 4;
    std::vector<CURL*> handles;
    IdleHandles() = default;
    IdleHandles(const IdleHandles&) = delete;
    IdleHandles& operator=(const IdleHandles&) = delete;
    ~IdleHandles() {
        for (CURL* handle : handles)
            curl_easy_cleanup(handle);
    }
};
thread_local IdleHandles t_idleHandles;
} // namespace

SimpleHttpClient::SimpleHttpClient(std::string caFile) : m_caFile(std::move(caFile)) {
    Share::instance();
    if (!t_idleHandles.handles.empty()) {
        m_easy = t_idleHandles.handles.back();
        t_idleHandles.handles.pop_back();
    } else {
        m_easy = curl_easy_init();
    }
}

SimpleHttpClient::~SimpleHttpClient() {
    CURL* easy = static_cast<CURL*>(m_easy);
    if (!easy) return;
    // Nothing of this client's request (headers, body target, options) stays with the handle.
    curl_easy_reset(easy);
    if (t_idleHandles.handles.size() < IdleHandles::kKeep)
        t_idleHandles.handles.push_back(easy);
    else
        curl_easy_cleanup(easy);
}

void SimpleHttpClient::setTimeouts(std::uint32_t connectMs, std::uint32_t idleReceiveSeconds) {
    m_connectMs = connectMs;
    m_idleReceiveSeconds = idleReceiveSeconds;
}

namespace {
std::atomic<std::uint64_t> g_busyNanoseconds{0};

// Adds the time of one request to the process total when it ends, whichever way it ends.
class BusyTimer {
public:
    BusyTimer() : m_start(std::chrono::steady_clock::now()) {}
    ~BusyTimer() {
        g_busyNanoseconds.fetch_add(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - m_start)
                                           .count()),
            std::memory_order_relaxed);
    }
    BusyTimer(const BusyTimer&) = delete;
    BusyTimer& operator=(const BusyTimer&) = delete;

private:
    std::chrono::steady_clock::time_point m_start;
};
} // namespace

void SimpleHttpClient::setTimeLimitMs(std::uint32_t ms) {
    g_timeLimitMs.store(ms, std::memory_order_relaxed);
}

std::uint32_t SimpleHttpClient::timeLimitMs() {
    return g_timeLimitMs.load(std::memory_order_relaxed);
}

std::uint64_t SimpleHttpClient::busyNanoseconds() {
    return g_busyNanoseconds.load(std::memory_order_relaxed);
}

int SimpleHttpClient::request(const std::string& uri, const std::string& method, const std::string& header,
                              const std::string& data, const std::string& datatype,
                              std::uint32_t keepAliveMs) {
    const BusyTimer busy;
    m_body.clear();
    if (hasLineBreak(uri)) {
        LogError("HTTP request not sent: its URL holds a line break");
        return 404;
    }
    if (!parsable(uri)) return 404;
    // The header text is lines by design; the method and the content type are one value each.
    if (hasLineBreak(method) || hasLineBreak(datatype)) {
        LogError(std::string("HTTP request not sent: its ") +
                 (hasLineBreak(method) ? "method" : "content type") + " holds a line break");
        return 0;
    }

    CURL* easy = static_cast<CURL*>(m_easy);
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_SHARE, Share::instance().handle());
    curl_easy_setopt(easy, CURLOPT_URL, uri.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_connectMs));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_idleReceiveSeconds));
    const std::uint32_t timeLimit = timeLimitMs();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit));
    // An announced length past the cap ends the transfer before any of the body is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kHttpMaxResponseBytes));
    detail::applyTlsVerification(easy, m_caFile);
    if (keepAliveMs == 0) {
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>((keepAliveMs + 999) / 1000));
    }

    curl_slist* headers = detail::appendHeaderLines(nullptr, header);
    if (!datatype.empty()) headers = curl_slist_append(headers, ("Content-Type: " + datatype).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    if (method == "GET" && data.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        // A GET with a body says so; every other method states its length, zero included.
        if (method != "GET" || !data.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data.data());
        }
    }
    BodySink sink{&m_body};
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);

    const CURLcode result = curl_easy_perform(easy);
    if (result == CURLE_FILESIZE_EXCEEDED || sink.tooLong) {
        LogError("HTTP response dropped: its body is longer than " + std::to_string(kHttpMaxResponseBytes) +
                 " bytes");
        m_body.clear();
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
        // A partial answer of a request that ran out of time is no answer.
        m_body.clear();
    }
    long status = 0;
    if (result == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return static_cast<int>(status);
}

} // namespace plat
