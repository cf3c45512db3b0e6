#include "tests/support/HttpsStandIn.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace test {
namespace {

bool equalsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// ---- certificates -------------------------------------------------------------------------------------

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
                long serial) {
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tesmura tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

void writeCert(const std::string& path, std::initializer_list<X509*> certs) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "write certificate");
    for (X509* c : certs)
        PEM_write_X509(f, c);
    std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "write key");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

std::string g_certDir;
void removeCertDir() {
    std::error_code ec;
    if (!g_certDir.empty()) std::filesystem::remove_all(g_certDir, ec);
}

TestCertificates makeCertificates() {
    char tmpl[] = "/tmp/tesmura-testca-XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "temporary folder");
    TestCertificates c;
    c.dir = tmpl;
    g_certDir = c.dir;
    std::atexit(removeCertDir);

    auto make = [&](const char* caName, long serialBase, std::string& caFile, std::string& certFile,
                    std::string& keyFile, const std::string& prefix) {
        KeyPtr caKey = newKey();
        CertPtr ca = newCert(caKey.get(), caName, nullptr, nullptr, true, serialBase);
        KeyPtr key = newKey();
        CertPtr cert = newCert(key.get(), "localhost", ca.get(), caKey.get(), false, serialBase + 1);
        caFile = c.dir + "/" + prefix + "ca.pem";
        certFile = c.dir + "/" + prefix + "server.pem";
        keyFile = c.dir + "/" + prefix + "server.key";
        writeCert(caFile, {ca.get()});
        writeCert(certFile, {cert.get()});
        writeKey(keyFile, key.get());
    };
    make("Tesmura Test CA", 1000, c.caFile, c.serverCert, c.serverKey, "");
    make("Tesmura Untrusted CA", 2000, c.untrustedCaFile, c.untrustedServerCert, c.untrustedServerKey,
         "untrusted-");
    return c;
}

// ---- connection counting ------------------------------------------------------------------------------

// One thread per accepted connection (held requests must not starve others); counts the connections.
class CountingTaskQueue : public httplib::TaskQueue {
public:
    explicit CountingTaskQueue(std::atomic<std::size_t>& count) : m_count(count) {}
    void enqueue(std::function<void()> fn) override {
        ++m_count;
        std::lock_guard lock(m_mutex);
        m_threads.emplace_back(std::move(fn));
    }
    void shutdown() override {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (auto& t : threads)
            t.join();
    }

private:
    std::atomic<std::size_t>& m_count;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

// Shuts down every accepted socket of this process whose local port is `port` (the listening socket has no
// peer and is left alone), so that workers waiting on an idle keep-alive connection end at once.
void cutConnections(int port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
        len = sizeof peer;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    closedir(dir);
}

bool isServerAddedHeader(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

} // namespace

std::vector<NamedReply> boundlessReplies() {
    using namespace std::chrono_literals;
    return {
        {"2 GB announced", {.stream = true, .streamLength = 2ull << 30}},
        {"endless fast body", {.stream = true}},
        {"one byte every 0.9 s",
         {.stream = true, .streamLength = 1000, .streamChunk = 1, .streamPause = 900ms}},
    };
}

const TestCertificates& TestCertificates::get() {
    static const TestCertificates certs = makeCertificates();
    return certs;
}

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (equalsNoCase(k, name)) return v;
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    return headerCount(name) > 0;
}

std::size_t RecordedRequest::headerCount(const std::string& name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return equalsNoCase(h.first, name); }));
}

class HttpsStandIn::Impl {
public:
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<bool> listenDone{false};
    std::atomic<std::size_t> connections{0};
    std::atomic<std::uint64_t> streamed{0};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::vector<RecordedRequest> requests;
    std::map<std::pair<std::string, std::string>, Reply> rules;
    Reply defaultReply{404, "not found", "text/plain"};
    std::function<Reply(const RecordedRequest&)> handler;

    Reply choose(const RecordedRequest& r) {
        std::unique_lock lock(mutex);
        if (handler) {
            // Called without the lock, so that the handler may look at the server.
            auto h = handler;
            lock.unlock();
            return h(r);
        }
        for (const std::string& m : {r.method, std::string("*")}) {
            if (auto it = rules.find({m, r.target}); it != rules.end()) return it->second;
            if (auto it = rules.find({m, r.path}); it != rules.end()) return it->second;
        }
        return defaultReply;
    }

    // False when the server stops first.
    bool waitFor(std::chrono::milliseconds d, bool forever) {
        std::unique_lock lock(mutex);
        if (forever) {
            changed.wait(lock, [&] { return stopping; });
            return false;
        }
        return !changed.wait_for(lock, d, [&] { return stopping; });
    }

    // The server library reads a body only for the methods that usually carry one; a GET may carry one too.
    // Over TLS the unread body still waits in the connection and is read here (plain HTTP buffers it away).
    static void readBodyOfGet(const httplib::Request& req, RecordedRequest& r) {
        if (req.method != "GET" || !req.body.empty() || req.ssl == nullptr) return;
        const std::string lengthText = req.get_header_value("Content-Length");
        std::size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
        std::string body(length, '\0');
        std::size_t got = 0;
        while (got < length) {
            const int n =
                SSL_read(const_cast<SSL*>(req.ssl), body.data() + got, static_cast<int>(length - got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        body.resize(got);
        r.body = std::move(body);
    }

    void stream(const Reply& reply, httplib::Response& res) {
        auto chunk = std::make_shared<std::string>(std::max<std::size_t>(reply.streamChunk, 1), 'x');
        const std::chrono::milliseconds pause = reply.streamPause;
        // False (the body ends) once the server stops or the client is gone.
        auto next = [this, chunk, pause](httplib::DataSink& sink, std::size_t n) {
            if (!waitFor(pause, false)) return false;
            if (!sink.write(chunk->data(), n)) return false;
            streamed += n;
            return true;
        };
        if (reply.streamLength > 0) {
            res.set_content_provider(static_cast<std::size_t>(reply.streamLength), reply.contentType,
                                     [next, chunk](std::size_t, std::size_t left, httplib::DataSink& sink) {
                                         return next(sink, std::min(left, chunk->size()));
                                     });
        } else {
            res.set_chunked_content_provider(
                reply.contentType,
                [next, chunk](std::size_t, httplib::DataSink& sink) { return next(sink, chunk->size()); });
        }
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.target = req.target;
        r.path = r.target.substr(0, r.target.find('?'));
        for (const auto& [k, v] : req.headers)
            if (!isServerAddedHeader(k)) r.headers.emplace_back(k, v);
        r.body = req.body;
        r.remotePort = req.remote_port;
        readBodyOfGet(req, r);
        {
            std::lock_guard lock(mutex);
            requests.push_back(r);
        }
        changed.notify_all();

        Reply reply = choose(r);
        if (reply.neverAnswer || reply.delay.count() > 0) {
            if (!waitFor(reply.delay, reply.neverAnswer)) {
                res.status = 503;
                res.set_header("Connection", "close");
                return;
            }
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers)
            res.set_header(k, v);
        if (reply.stream) {
            stream(reply, res);
            return;
        }
        if (reply.dropConnection) {
            auto body = std::make_shared<std::string>(reply.body);
            res.set_content_provider(body->size() + 100, reply.contentType,
                                     [body](size_t, size_t, httplib::DataSink& sink) {
                                         sink.write(body->data(), body->size() / 2);
                                         return false;
                                     });
            return;
        }
        res.set_content(reply.body, reply.contentType);
    }
};

HttpsStandIn::HttpsStandIn(Mode mode) : m_impl(std::make_unique<Impl>()), m_mode(mode) {
    const TestCertificates& certs = TestCertificates::get();
    if (mode == Mode::Http)
        m_impl->server = std::make_unique<httplib::Server>();
    else if (mode == Mode::Https)
        m_impl->server =
            std::make_unique<httplib::SSLServer>(certs.serverCert.c_str(), certs.serverKey.c_str());
    else
        m_impl->server = std::make_unique<httplib::SSLServer>(certs.untrustedServerCert.c_str(),
                                                              certs.untrustedServerKey.c_str());
    httplib::Server& s = *m_impl->server;
    if (!s.is_valid()) throw std::runtime_error("stand-in server: invalid TLS setup");
    s.new_task_queue = [impl = m_impl.get()] { return new CountingTaskQueue(impl->connections); };
    s.set_tcp_nodelay(true); // small answers must not wait for delayed acknowledgements
    s.set_keep_alive_max_count(100000);
    s.set_keep_alive_timeout(60);
    auto h = [impl = m_impl.get()](const httplib::Request& req, httplib::Response& res) {
        impl->handle(req, res);
    };
    s.Get(".*", h).Post(".*", h).Put(".*", h).Patch(".*", h).Delete(".*", h).Options(".*", h);

    m_port = s.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("stand-in server: cannot bind");
    m_impl->thread = std::thread([impl = m_impl.get()] {
        impl->server->listen_after_bind();
        impl->listenDone = true;
    });
    // stop() only works once the server runs.
    while (!s.is_running() && !m_impl->listenDone)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsStandIn::~HttpsStandIn() {
    stop();
}

std::string HttpsStandIn::baseUrl() const {
    return std::string(m_mode == Mode::Http ? "http" : "https") + "://localhost:" + portText();
}

void HttpsStandIn::reply(const std::string& method, const std::string& path, Reply r) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->rules[{method, path}] = std::move(r);
}

void HttpsStandIn::setDefaultReply(Reply r) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->defaultReply = std::move(r);
}

void HttpsStandIn::setHandler(std::function<Reply(const RecordedRequest&)> handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpsStandIn::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::size_t HttpsStandIn::requestCount() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests.size();
}

bool HttpsStandIn::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->requests.size() >= n; });
}

void HttpsStandIn::clearRequests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->requests.clear();
}

std::size_t HttpsStandIn::connectionCount() const {
    return m_impl->connections.load();
}

std::uint64_t HttpsStandIn::bytesStreamed() const {
    return m_impl->streamed.load();
}

void HttpsStandIn::dropOpenConnections() {
    cutConnections(m_port);
}

void HttpsStandIn::stop() {
    if (!m_impl->thread.joinable()) return;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->changed.notify_all();
    m_impl->server->stop();
    while (!m_impl->listenDone) {
        cutConnections(m_port);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_impl->thread.join();
}

} // namespace test
