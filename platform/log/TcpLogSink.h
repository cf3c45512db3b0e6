#pragma once
// A TCP channel for log lines that never blocks its caller: a background thread connects (non-blocking,
// at most one attempt every few seconds), and lines wait in a bounded buffer that drops whole lines
// when full. The caller only appends to that buffer; the thread sends what gathered in one go and is
// woken by a line only when it had nothing left to send, so a busy writer makes no system call per line.
// Nothing is ever written to stderr. Lines carry health data in plain text, so they go only to a listener of
// this machine that runs as the same user as the program (on Linux the kernel's socket tables tell); a
// connection to anybody else's listener is closed at once and counts as no listener. At its end (the
// program's normal end among them) the channel still sends what it holds, for about a second at most: a
// listener that reads slowly or not at all, or none at all, never holds the end up longer.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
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
    // Waits until every queued line was handed to the connection or the time is up; for tests.
    bool flush(int timeoutMs);

private:
    void run();
    bool connectOnce(int timeoutMs);

    std::string m_host;
    int m_port;
    std::size_t m_maxPending;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::string m_pending; // whole lines, each ending in a line break
    std::size_t m_dropped = 0;
    bool m_idle = false;    // the thread waits for a line and must be woken
    bool m_sending = false; // the thread holds lines it has not finished sending
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_stopBy; // once stopping: when the last sending ends
    int m_fd = -1;
    std::thread m_thread;
};

} // namespace plat
