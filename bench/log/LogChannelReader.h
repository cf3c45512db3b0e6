#pragma once
// A listener on 127.0.0.1 that stands in for the log viewer at the other end of the main log's "tcp()"
// channel: it accepts the channel's connection and drains it as fast as lines come, counting them, so a
// benchmark runs with logging on exactly as the program logs. Header-only; for benchmarks.

#include "platform/log/MainLog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench {

// A listening socket on 127.0.0.1 at a port the system picks; -1 when there is none.
inline int listenOnLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

class LogChannelReader {
public:
    LogChannelReader() {
        std::uint16_t port = 0;
        m_listen = listenOnLoopback(port);
        m_port = port;
        if (m_listen < 0) throw std::runtime_error("log channel reader: no loopback listener");
        m_thread = std::thread([this] { run(); });
    }
    ~LogChannelReader() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        const int fd = m_conn.load();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    LogChannelReader(const LogChannelReader&) = delete;
    LogChannelReader& operator=(const LogChannelReader&) = delete;

    int port() const { return m_port; }
    std::uint64_t lines() const { return m_lines.load(); }
    std::uint64_t bytes() const { return m_bytes.load(); }

    // Points the main log's channel at this reader and enables it, as the program entry does with "tcp()"
    // (only the port differs, so that runs side by side do not meet), then waits until a first line got
    // through: the channel connects on its own thread, and a timed run must not start before it did.
    void connectMainLog() {
        plat::SetLogAppName("bench");
        plat::SetLogConnections("tcp(host=127.0.0.1, port=" + std::to_string(m_port) + ")");
        plat::SetLogEnabled(true);
        plat::EnterProcess();
        if (!waitForLines(1, std::chrono::seconds(10)))
            throw std::runtime_error("log channel reader: the main log did not connect");
    }

    // Waits until at least `n` lines arrived; false when the time ran out.
    bool waitForLines(std::uint64_t n, std::chrono::milliseconds timeout) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (m_lines.load() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Waits until no line arrived for `quiet`, at most `timeout` in all.
    void waitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        std::uint64_t seen = m_lines.load();
        auto lastChange = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const std::uint64_t now = m_lines.load();
            if (now != seen) {
                seen = now;
                lastChange = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastChange >= quiet) {
                return;
            }
        }
    }

private:
    void run() {
        char buf[1 << 16];
        while (!m_stop) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            m_conn = fd;
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                m_bytes += static_cast<std::uint64_t>(n);
                m_lines += static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
            }
            m_conn = -1;
            ::close(fd);
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<int> m_conn{-1};
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_lines{0}, m_bytes{0};
    std::thread m_thread;
};

} // namespace bench
