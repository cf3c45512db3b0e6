#pragma once
// A TCP channel for log lines that never blocks its caller: a background thread connects (non-blocking,
// at most one attempt every few seconds), and lines wait in a bounded buffer that drops whole lines
// when full. Nothing is ever written to stderr. Lines carry health data in plain text, so they go only to
// a listener of this machine that runs as the same user as the program (on Linux the kernel's socket
// tables tell); a connection to anybody else's listener is closed at once and counts as no listener.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace plat {

class TcpLogSink {
public:
    TcpLogSink(std::string host, int port, std::size_t maxPendingBytes = 1 << 20);
    ~TcpLogSink();
    TcpLogSink(const TcpLogSink&) = delete;
    TcpLogSink& operator=(const TcpLogSink&) = delete;

    // Queues one line (a line break is added). Returns at once.
    void write(std::string_view line);
    std::size_t droppedLines() const;
    // Waits until the queue is empty or the time is up; for tests.
    bool flush(int timeoutMs);

private:
    void run();
    bool connectOnce();

    std::string m_host;
    int m_port;
    std::size_t m_maxPending;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_pending;
    std::size_t m_pendingBytes = 0;
    std::size_t m_dropped = 0;
    bool m_stop = false;
    int m_fd = -1;
    std::thread m_thread;
};

} // namespace plat
