#include "platform/http/RtcHttpClient.h"

#include "platform/http/CurlSupport.h"
#include "platform/http/HttpLimits.h"
#include "platform/log/MainLog.h"
#include "platform/text/Utf8.h"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace plat {

// ---- RtcRecord ------------------------------------------------------------------------------------------

RtcRecord::RtcRecord(const RtcRecord& other) {
    std::lock_guard lock(other.m_mutex);
    m_values = other.m_values;
}

RtcRecord& RtcRecord::operator=(const RtcRecord& other) {
    if (this != &other) {
        std::vector<std::pair<std::string, std::string>> copy;
        {
            std::lock_guard lock(other.m_mutex);
            copy = other.m_values;
        }
        std::lock_guard lock(m_mutex);
        m_values = std::move(copy);
    }
    return *this;
}

void RtcRecord::setText(const std::string& name, std::string value) {
    std::lock_guard lock(m_mutex);
    for (auto& [k, v] : m_values)
        if (k == name) {
            v = std::move(value);
            return;
        }
    m_values.emplace_back(name, std::move(value));
}

std::string RtcRecord::asText(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    for (const auto& [k, v] : m_values)
        if (k == name) return v;
    return {};
}

std::vector<std::string> RtcRecord::names() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& kv : m_values)
        out.push_back(kv.first);
    return out;
}

void RtcRecord::clear() {
    std::lock_guard lock(m_mutex);
    m_values.clear();
}

// ---- RtcRequest -----------------------------------------------------------------------------------------

void RtcRequest::setHeader(const std::string& name, const std::string& value) {
    for (auto& [k, v] : m_headers)
        if (equalsIgnoreCaseAscii(k, name)) {
            v = value;
            return;
        }
    m_headers.emplace_back(name, value);
}

std::string RtcRequest::header(const std::string& name) const {
    for (const auto& [k, v] : m_headers)
        if (equalsIgnoreCaseAscii(k, name)) return v;
    return {};
}

// ---- RtcHttpClient --------------------------------------------------------------------------------------

namespace {

// Why a request cannot go out as prepared: a line break in its path or in a header would add lines to it.
// Names the header, never its value (it may be a secret). Empty when the request is sound.
std::string lineBreakFault(const RtcRequest& request) {
    if (hasLineBreak(request.fileName)) return "its path holds a line break";
    if (hasLineBreak(request.method)) return "its method holds a line break";
    if (hasLineBreak(request.host)) return "its host holds a line break";
    if (hasLineBreak(request.contentType)) return "its content type holds a line break";
    for (const auto& [name, value] : request.headers())
        if (hasLineBreak(name) || hasLineBreak(value))
            return "its header \"" + std::string(name.substr(0, name.find_first_of("\r\n"))) +
                   "\" holds a line break";
    return {};
}

bool isTlsFailure(CURLcode code) {
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

} // namespace

struct RtcHttpClient::Callbacks {
    static size_t write(char* data, size_t size, size_t n, void* user) {
        auto* self = static_cast<RtcHttpClient*>(user);
        if (self->cancelled(*self->m_job)) return 0; // aborts the transfer
        self->m_received += size * n;
        if (self->m_received > kHttpMaxResponseBytes) {
            self->m_tooLong = true;
            return 0;
        }
        self->m_unread.append(data, size * n);
        long status = 0;
        curl_easy_getinfo(static_cast<CURL*>(self->m_easy), CURLINFO_RESPONSE_CODE, &status);
        self->m_response.statusCode = static_cast<int>(status);
        try {
            if (self->m_job->onDataReceived) self->m_job->onDataReceived(*self);
        } catch (...) {
            return 0; // an error of the handler ends the transfer; nothing may cross libcurl
        }
        return size * n;
    }

    static int debug(CURL*, curl_infotype type, char*, size_t size, void* user) {
        auto* self = static_cast<RtcHttpClient*>(user);
        if (self->cancelled(*self->m_job)) return 0;
        try {
            if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) {
                self->m_dataOut = static_cast<std::uint32_t>(size);
                self->raise(self->onDataOut);
            } else if (type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN) {
                self->m_dataIn = static_cast<std::uint32_t>(size);
                self->raise(self->onDataIn);
            }
        } catch (...) {
        }
        return 0;
    }

    static curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* self = static_cast<RtcHttpClient*>(user);
        int fd;
        if (self->m_preconnected >= 0) {
            fd = self->m_handedOver = self->m_preconnected;
            self->m_preconnected = -1;
        } else {
            fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
            self->m_newSocket = true;
        }
        if (fd >= 0) self->m_openSockets.push_back(fd);
        return fd;
    }

    static int socketOptions(void* user, curl_socket_t fd, curlsocktype) {
        return fd == static_cast<RtcHttpClient*>(user)->m_handedOver ? CURL_SOCKOPT_ALREADY_CONNECTED
                                                                     : CURL_SOCKOPT_OK;
    }

    static int closeSocket(void* user, curl_socket_t fd) {
        auto& open = static_cast<RtcHttpClient*>(user)->m_openSockets;
        open.erase(std::remove(open.begin(), open.end(), fd), open.end());
        return ::close(fd);
    }

    // Called once the connection (TLS included) is up, just before the request goes out.
    static int prereq(void* user, char*, char*, int, int) {
        auto* self = static_cast<RtcHttpClient*>(user);
        self->m_connected = true;
        if (self->m_newSocket) {
            // libcurl found the kept connection dead and opened another.
            self->m_newSocket = false;
            try {
                if (!self->cancelled(*self->m_job)) self->raise(self->onConnect);
            } catch (...) {
                return CURL_PREREQFUNC_ABORT;
            }
        }
        return CURL_PREREQFUNC_OK;
    }
};

RtcHttpClient::RtcHttpClient() {
    detail::ensureCurlGlobalInit();
    m_multi = curl_multi_init();
}

RtcHttpClient::~RtcHttpClient() {
    {
        std::lock_guard lock(m_queueMutex);
        m_stop = true;
        m_queue.clear();
        m_epoch.fetch_add(1, std::memory_order_acq_rel);
    }
    m_queueChanged.notify_all();
    curl_multi_wakeup(static_cast<CURLM*>(m_multi));
    if (m_worker.joinable()) {
        if (m_worker.get_id() == std::this_thread::get_id())
            m_worker.detach(); // misuse (destroyed from its own handler): at least no self-join
        else
            m_worker.join();
    }
    if (m_easy) curl_easy_cleanup(static_cast<CURL*>(m_easy));
    curl_multi_cleanup(static_cast<CURLM*>(m_multi));
}

void RtcHttpClient::raise(const Event& event) {
    if (event) event(*this);
}

std::string RtcHttpClient::read() {
    std::string out;
    out.swap(m_unread);
    return out;
}

void RtcHttpClient::disconnectNow() {
    std::uint64_t epoch;
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.clear();
        epoch = m_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
        m_freshConnection = true;
    }
    curl_multi_wakeup(static_cast<CURLM*>(m_multi));
    if (m_worker.joinable() && m_worker.get_id() == std::this_thread::get_id()) return;
    // Return only once the aborted transfer has stopped raising events.
    std::unique_lock lock(m_queueMutex);
    m_queueChanged.wait(lock, [&] { return !m_busy || m_busyEpoch >= epoch; });
}

void RtcHttpClient::enqueue(Job job) {
    {
        std::lock_guard lock(m_queueMutex);
        job.epoch = m_epoch.load(std::memory_order_acquire);
        m_queue.push_back(std::move(job));
        if (!m_worker.joinable()) m_worker = std::thread([this] { workerLoop(); });
    }
    m_queueChanged.notify_all();
}

void RtcHttpClient::workerLoop() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_queueMutex);
            m_busy = false;
            m_queueChanged.notify_all();
            m_queueChanged.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_stop) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
            m_busyEpoch = job.epoch;
        }
        runJob(job);
    }
}

// Connects to the server on the worker, so that the connection events come before the request is prepared.
// Returns the connected socket (and its address as text), or -1.
int RtcHttpClient::connectTcp(const Job& job, std::string& address) {
    const std::string port = serverPort.empty() ? (useSSL ? "443" : "80") : serverPort;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(serverAddr.c_str(), port.c_str(), &hints, &found) != 0) {
        // "localhost" is the loopback address even where no hosts file names it, as the simple client
        // (libcurl) has it too.
        if (!equalsIgnoreCaseAscii(serverAddr, "localhost") ||
            getaddrinfo("127.0.0.1", port.c_str(), &hints, &found) != 0)
            return -1;
    }
    int connected = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (addrinfo* ai = found; ai && connected < 0 && !cancelled(job); ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        bool ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
        if (!ok && errno == EINPROGRESS) {
            // Short polls so that a disconnect or the client's end is noticed at once.
            while (!cancelled(job) && std::chrono::steady_clock::now() < deadline) {
                pollfd p{fd, POLLOUT, 0};
                const int r = ::poll(&p, 1, 20);
                if (r < 0 && errno != EINTR) break;
                if (r > 0) {
                    int error = 0;
                    socklen_t len = sizeof error;
                    ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
                    break;
                }
            }
        }
        if (!ok || cancelled(job)) {
            ::close(fd);
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw =
            ai->ai_family == AF_INET6
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
        inet_ntop(ai->ai_family, raw, text, sizeof text);
        address = ai->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
        connected = fd;
    }
    freeaddrinfo(found);
    return connected;
}

// Ends the connections libcurl keeps for this client; it notices and discards them.
void RtcHttpClient::shutdownOpenSockets() {
    for (int fd : m_openSockets)
        ::shutdown(fd, SHUT_RDWR);
}

void RtcHttpClient::runJob(Job& job) {
    m_job = &job;
    m_current = job.request;
    m_response = {};
    m_unread.clear();
    m_received = 0;
    m_tooLong = false;
    m_newSocket = false;
    m_connected = false;
    m_handedOver = -1;

    // Known before connecting: such a request is not even connected for.
    if (hasLineBreak(job.request.fileName) || hasLineBreak(job.request.method) ||
        hasLineBreak(job.request.host)) {
        LogError("HTTP request not sent: " + lineBreakFault(job.request));
        return;
    }

    bool fresh;
    {
        std::lock_guard lock(m_queueMutex);
        fresh = m_freshConnection;
        m_freshConnection = false;
    }
    if (fresh) shutdownOpenSockets();

    // A new connection is made here unless the client holds one open from its previous request.
    std::string resolveEntry;
    if (fresh || m_openSockets.empty()) {
        std::string address;
        m_preconnected = connectTcp(job, address);
        if (cancelled(job)) {
            if (m_preconnected >= 0) ::close(m_preconnected);
            m_preconnected = -1;
            return;
        }
        try {
            if (m_preconnected < 0) {
                raise(onConnectFail);
                return;
            }
            raise(onConnect);
        } catch (...) {
            ::close(m_preconnected);
            m_preconnected = -1;
            return;
        }
        const std::string port = serverPort.empty() ? (useSSL ? "443" : "80") : serverPort;
        resolveEntry = serverAddr + ":" + port + ":" + address;
        fresh = true;
    }

    bool prepared = true;
    try {
        if (job.onBeginRequest) job.onBeginRequest(*this);
    } catch (...) {
        prepared = false; // a request its handler could not prepare is not sent
    }
    if (prepared) {
        if (const std::string fault = lineBreakFault(m_current); !fault.empty()) {
            LogError("HTTP request not sent: " + fault);
            prepared = false;
        }
    }
    if (!prepared || cancelled(job)) {
        if (m_preconnected >= 0) ::close(m_preconnected);
        m_preconnected = -1;
        return;
    }

    if (!m_easy) m_easy = curl_easy_init();
    CURL* easy = static_cast<CURL*>(m_easy);
    CURLM* multi = static_cast<CURLM*>(m_multi);
    curl_easy_reset(easy);

    const std::string scheme = useSSL ? "https://" : "http://";
    const std::string url = scheme + serverAddr + (serverPort.empty() ? "" : ":" + serverPort) + "/";
    // The path goes out byte for byte as the request target; the client's code page turns text into bytes.
    std::string target = toAnsi(m_current.fileName);
    if (target.empty()) target = "/";

    curl_slist* headers = nullptr;
    if (!m_current.host.empty())
        headers = curl_slist_append(headers, ("Host: " + toAnsi(m_current.host)).c_str());
    if (!m_current.contentType.empty())
        headers = curl_slist_append(headers, ("Content-Type: " + toAnsi(m_current.contentType)).c_str());
    for (const auto& [name, value] : m_current.headers())
        headers = curl_slist_append(headers, (toAnsi(name) + ": " + toAnsi(value)).c_str());
    headers = curl_slist_append(headers, "Expect:");

    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, target.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    // An announced length past the cap ends the transfer before any of the body is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kHttpMaxResponseBytes));
    if (useSSL) detail::applyTlsVerification(easy, caFile);

    const std::string& body = m_current.body();
    if (m_current.method == "GET" && body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (m_current.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (m_current.method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m_current.method.c_str());
        // A GET with a body says so; every other method states its length, zero included.
        if (m_current.method != "GET" || !body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        }
    }

    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Callbacks::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L); // feeds the debug callback that counts the bytes moved
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Callbacks::debug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Callbacks::openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Callbacks::socketOptions);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Callbacks::closeSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    // libcurl takes the socket connected above: pin the name to the address it is connected to.
    curl_slist* resolve = resolveEntry.empty() ? nullptr : curl_slist_append(nullptr, resolveEntry.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Callbacks::prereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);

    curl_multi_add_handle(multi, easy);
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    bool aborted = false;
    for (;;) {
        if (cancelled(job)) {
            aborted = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running == 0) break;
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (!aborted) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    if (m_preconnected >= 0) ::close(m_preconnected); // not taken: libcurl reused its open connection
    m_preconnected = -1;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    if (aborted || cancelled(job)) return;
    if (result == CURLE_FILESIZE_EXCEEDED || m_tooLong) {
        m_unread.clear();
        LogError("HTTP response dropped: its body is longer than " + std::to_string(kHttpMaxResponseBytes) +
                 " bytes");
        return; // a failed transfer: nothing more is raised for it
    }

    try {
        if (result == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            m_response.statusCode = static_cast<int>(status);
            m_response.done = true;
            if (job.onDataReceived) job.onDataReceived(*this);
        } else if (!m_connected) {
            if (isTlsFailure(result) || m_handedOver >= 0) {
                if (onConnectError) {
                    const std::string text = errorText[0] ? errorText : curl_easy_strerror(result);
                    onConnectError(*this, std::runtime_error(text));
                }
            } else {
                raise(onConnectFail);
            }
        }
    } catch (...) {
        // An error of a handler ends that request only.
    }
}

// ---- RtcDataRequest -------------------------------------------------------------------------------------

void RtcDataRequest::post() {
    if (!m_client) throw std::logic_error("RtcDataRequest::post: no client");
    RtcHttpClient::Job job;
    job.request = m_request;
    job.onBeginRequest = onBeginRequest;
    job.onDataReceived = onDataReceived;
    m_client->enqueue(std::move(job));
}

} // namespace plat
