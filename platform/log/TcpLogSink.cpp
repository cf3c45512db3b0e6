#include "platform/log/TcpLogSink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {

namespace {
constexpr auto kRetryInterval = std::chrono::seconds(3);
constexpr int kConnectTimeoutMs = 500;
// How long the channel's end may go on sending what it holds.
constexpr auto kFinalSendLimit = std::chrono::milliseconds(1000);

#ifdef __linux__
// An endpoint as the kernel's socket tables write it: the address as 16 bytes (IPv4 as ::ffff:a.b.c.d)
// and the port.
struct Endpoint {
    std::array<unsigned char, 16> address{};
    unsigned port = 0;
    bool operator==(const Endpoint&) const = default;
};

bool endpointOf(const sockaddr_storage& sa, Endpoint& e) {
    if (sa.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(sa);
        e.address.fill(0);
        e.address[10] = e.address[11] = 0xFF;
        std::memcpy(e.address.data() + 12, &v4.sin_addr, 4);
        e.port = ntohs(v4.sin_port);
        return true;
    }
    if (sa.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sa);
        std::memcpy(e.address.data(), &v6.sin6_addr, 16);
        e.port = ntohs(v6.sin6_port);
        return true;
    }
    return false;
}

// "0100007F:10A4" (IPv4) or 32 hex digits and a port (IPv6): each group of 8 digits is a 32-bit word of
// the address in the machine's byte order.
bool parseTableEndpoint(const char* hex, unsigned port, Endpoint& e) {
    const std::size_t digits = std::strlen(hex);
    if (digits != 8 && digits != 32) return false;
    e.address.fill(0);
    unsigned char* out = digits == 8 ? e.address.data() + 12 : e.address.data();
    if (digits == 8) e.address[10] = e.address[11] = 0xFF;
    for (std::size_t w = 0; w < digits / 8; ++w) {
        char word[9] = {};
        std::memcpy(word, hex + 8 * w, 8);
        char* end = nullptr;
        const std::uint32_t value = static_cast<std::uint32_t>(std::strtoul(word, &end, 16));
        if (end != word + 8) return false;
        std::memcpy(out + 4 * w, &value, 4);
    }
    e.port = port;
    return true;
}

// The owner of the socket whose local end is `local` and whose remote end is `remote`, from the kernel's
// TCP tables; -1 when no such socket is listed.
long ownerOfSocket(const Endpoint& local, const Endpoint& remote) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::FILE* f = std::fopen(table, "re");
        if (!f) continue;
        char line[512];
        long owner = -1;
        while (owner < 0 && std::fgets(line, sizeof line, f)) {
            char localHex[40], remoteHex[40];
            unsigned localPort = 0, remotePort = 0, state = 0, uid = 0;
            if (std::sscanf(line, " %*s %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*s %*s %*s %u", localHex,
                            &localPort, remoteHex, &remotePort, &state, &uid) != 6)
                continue; // the heading
            Endpoint l, r;
            if (parseTableEndpoint(localHex, localPort, l) && parseTableEndpoint(remoteHex, remotePort, r) &&
                l == local && r == remote)
                owner = uid;
        }
        std::fclose(f);
        if (owner >= 0) return owner;
    }
    return -1;
}
#endif

// Whether the process at the other end of a connected socket runs as this process's user. The peer's own
// socket of this very connection is looked up (its ends are ours swapped), so nobody can put another
// listener in place between the check and the sending. A peer that is not listed (another machine, a
// connection already gone) does not count as ours.
bool peerIsOwnUser(int fd) {
#ifdef __linux__
    sockaddr_storage ours{}, theirs{};
    socklen_t oursLen = sizeof ours, theirsLen = sizeof theirs;
    Endpoint us, peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLen) != 0 || !endpointOf(ours, us) ||
        !endpointOf(theirs, peer))
        return false;
    // On loopback the peer's end of the connection is set up a moment after ours: look again briefly.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const long owner = ownerOfSocket(peer, us);
        if (owner >= 0) return static_cast<uid_t>(owner) == ::geteuid();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
#else
    (void)fd;
    return true;
#endif
}

} // namespace

TcpLogSink::TcpLogSink(std::string host, int port, std::size_t maxPendingBytes)
    : m_host(std::move(host)), m_port(port), m_maxPending(maxPendingBytes), m_thread([this] { run(); }) {}

TcpLogSink::~TcpLogSink() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_stopBy = std::chrono::steady_clock::now() + kFinalSendLimit;
    }
    m_wake.notify_all();
    m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
}

void TcpLogSink::write(std::string_view line) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_pending.size() + line.size() + 1 > m_maxPending) {
            ++m_dropped;
            return;
        }
        m_pending.append(line);
        m_pending.push_back('\n');
        wake = m_idle;
        m_idle = false;
    }
    if (wake) m_wake.notify_one();
}

std::size_t TcpLogSink::droppedLines() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

bool TcpLogSink::flush(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(m_mutex);
            if (m_pending.empty() && !m_sending) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool TcpLogSink::connectOnce(int timeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(m_host.c_str(), std::to_string(m_port).c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
        const int fd =
            ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, timeoutMs) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                rc = err == 0 ? 0 : -1;
            }
        }
        if (rc == 0 && peerIsOwnUser(fd)) {
            m_fd = fd;
            ok = true;
        } else {
            ::close(fd);
        }
    }
    freeaddrinfo(res);
    return ok;
}

void TcpLogSink::run() {
    // While lines keep coming, the thread sends what gathered and then pauses this long, so that a busy
    // writer's lines leave in few large sends instead of one system call each.
    constexpr auto kGather = std::chrono::milliseconds(1);
    auto lastAttempt = std::chrono::steady_clock::time_point{};
    bool attemptedWhileStopping = false;
    std::string chunk; // lines taken from the queue, sent from `sent` on
    std::size_t sent = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (sent >= chunk.size()) {
            chunk.clear();
            sent = 0;
            if (m_pending.empty()) {
                m_sending = false;
                if (m_stop) return;
                m_idle = true;
                m_wake.wait_for(lock, std::chrono::milliseconds(200),
                                [&] { return m_stop || !m_pending.empty(); });
                m_idle = false;
                continue;
            }
            chunk.swap(m_pending); // the queue goes on in the buffer the last chunk used
            m_sending = true;
        }
        // Stopping, the thread goes on sending what it holds until the limit, with one connection attempt
        // of its own when it has no connection (the listener may have come up since the last one).
        const bool stopping = m_stop;
        const auto now = std::chrono::steady_clock::now();
        if (stopping && now >= m_stopBy) return;
        const int stopLeftMs =
            stopping ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(m_stopBy - now).count())
                     : 0;
        lock.unlock();
        if (m_fd < 0) {
            if (stopping ? !attemptedWhileStopping : now - lastAttempt >= kRetryInterval) {
                lastAttempt = now;
                attemptedWhileStopping = stopping;
                connectOnce(stopping ? std::min(kConnectTimeoutMs, stopLeftMs) : kConnectTimeoutMs);
            } else if (stopping) {
                return; // nobody to send to
            }
        }
        if (m_fd >= 0) {
            const ssize_t n =
                ::send(m_fd, chunk.data() + sent, chunk.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                if (sent >= chunk.size() && !stopping) std::this_thread::sleep_for(kGather);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ::close(m_fd);
                m_fd = -1;
                // The peer may have lost part of a line: send that line whole again.
                const std::size_t lineStart = sent == 0 ? std::string::npos : chunk.rfind('\n', sent - 1);
                sent = lineStart == std::string::npos ? 0 : lineStart + 1;
            } else {
                pollfd p{m_fd, POLLOUT, 0};
                ::poll(&p, 1, stopping ? std::min(50, stopLeftMs) : 50);
            }
        } else if (!stopping) {
            // Not connected: keep the lines until the next attempt, sleeping so the loop does not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        lock.lock();
    }
}

} // namespace plat
