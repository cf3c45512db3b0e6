#include "platform/log/MainLog.h"
#include "platform/log/TcpLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// How long a test waits for the log channel's connection and bytes: far more than a loaded machine under the
// sanitizers needs, far less than ctest's own limit.
constexpr std::chrono::milliseconds kReceiveDeadline{30000};

// True once the descriptor is readable (a connection or bytes waiting, or the peer's hang-up); false when
// the deadline passes first.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// The text, or its start and end when it is long.
std::string excerpt(const std::string& text) {
    if (text.size() <= 1000) return text;
    return text.substr(0, 500) + "[...]" + text.substr(text.size() - 500);
}

// A loopback listener on a free port that collects what it receives: IPv4 on 127.0.0.1, or IPv6 on
// "::1" or on "::" (which takes IPv4 connections too). A receive buffer size makes its connections take
// only that much before the sender must wait (until somebody reads).
class Listener {
public:
    explicit Listener(const char* ipv6Address = nullptr, int receiveBufferBytes = 0) {
        if (!ipv6Address) {
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (receiveBufferBytes > 0)
                ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
            m_port = ntohs(a.sin_port);
        } else {
            m_fd = ::socket(AF_INET6, SOCK_STREAM, 0);
            const int v6only = 0;
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, ipv6Address, &a.sin6_addr);
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
            m_port = ntohs(a.sin6_port);
        }
        ::listen(m_fd, 4);
    }
    ~Listener() { ::close(m_fd); }
    int port() const { return m_port; }
    // Accepts one connection and reads it until it closes, `enough` holds for what arrived, or the time is
    // up; empty when no connection came.
    std::string receiveFor(std::chrono::milliseconds timeout,
                           const std::function<bool(const std::string&)>& enough = {}) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        auto msLeft = [&] {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            return static_cast<int>(std::max<long long>(0, left.count()));
        };
        pollfd a{m_fd, POLLIN, 0};
        if (::poll(&a, 1, msLeft()) != 1) return {};
        const int c = ::accept(m_fd, nullptr, nullptr);
        std::string got;
        char buf[65536];
        while (c >= 0 && !(enough && enough(got))) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, msLeft()) != 1) break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (c >= 0) ::close(c);
        return got;
    }
    // Accepts one connection and reads from it until at least `atLeast` bytes have arrived. A channel that
    // never connects, sends too little or hangs up early fails the test at the deadline with what arrived.
    std::string receive(std::size_t atLeast) {
        const auto deadline = std::chrono::steady_clock::now() + kReceiveDeadline;
        std::string got;
        if (!waitReadable(m_fd, deadline)) {
            ADD_FAILURE() << "no connection within " << kReceiveDeadline.count() << " ms";
            return got;
        }
        const int c = ::accept(m_fd, nullptr, nullptr);
        char buf[4096];
        const char* ended = "the deadline passed";
        while (got.size() < atLeast) {
            if (!waitReadable(c, deadline)) break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                ended = "the channel hung up";
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(c);
        if (got.size() < atLeast)
            ADD_FAILURE() << "received " << got.size() << " of at least " << atLeast << " bytes before "
                          << ended << ": \"" << excerpt(got) << '"';
        return got;
    }

private:
    int m_fd;
    int m_port = 0;
};

} // namespace

TEST(MainLog, CaptureSeesMessagesAndErrorsInOrder) {
    plat::LogCapture capture;
    plat::LogMessage("first");
    plat::LogError("second {} braces stay");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_EQ(lines[0].level, plat::LogLine::Level::Message);
    EXPECT_EQ(lines[1].text, "second {} braces stay");
    EXPECT_EQ(lines[1].level, plat::LogLine::Level::Error);
}

TEST(MainLog, EnabledTcpChannelDeliversLines) {
    Listener listener;
    plat::SetLogConnections("tcp(host=127.0.0.1, port=" + std::to_string(listener.port()) + ")");
    plat::SetLogEnabled(true);
    plat::LogMessage("hello over tcp");
    const std::string got = listener.receive(15);
    EXPECT_NE(got.find("hello over tcp"), std::string::npos);
    plat::SetLogEnabled(false);
}

TEST(MainLog, TheTcpChannelReachesItsUsersListenerOnEitherProtocol) {
    struct Case {
        const char* listenOn; // IPv6 address, or nullptr for 127.0.0.1
        const char* host;
    };
    const Case cases[] = {{nullptr, "127.0.0.1"}, {"::", "127.0.0.1"}, {"::1", "::1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.listenOn ? c.listenOn : "127.0.0.1") + " <- " + c.host);
        Listener listener(c.listenOn);
        if (listener.port() == 0) continue; // no IPv6 on this machine
        plat::SetLogConnections("tcp(host=" + std::string(c.host) +
                                ", port=" + std::to_string(listener.port()) + ")");
        plat::SetLogEnabled(true);
        plat::LogMessage("line for my own viewer");
        const std::string got = listener.receive(60);
        plat::SetLogEnabled(false);
        EXPECT_NE(got.find("line for my own viewer"), std::string::npos) << got;
    }
    plat::SetLogConnections("");
}

TEST(MainLog, NoListenerNeverBlocksOrThrows) {
    plat::SetLogConnections("tcp(host=127.0.0.1, port=1)");
    plat::SetLogEnabled(true);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i)
        plat::LogMessage("line that goes nowhere");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    plat::SetLogEnabled(false);
}

TEST(TcpLogSink, BoundedBufferDropsWholeLines) {
    plat::TcpLogSink sink("127.0.0.1", 1, 100);
    for (int i = 0; i < 50; ++i)
        sink.write("0123456789");
    EXPECT_GT(sink.droppedLines(), 0u);
}

TEST(TcpLogSink, LinesWrittenFasterThanSentArriveWholeAndInOrder) {
    Listener listener;
    constexpr int kLines = 20000;
    std::string expected;
    {
        plat::TcpLogSink sink("127.0.0.1", listener.port());
        for (int i = 0; i < kLines; ++i) {
            const std::string line = "Check row : " + std::to_string(i) + " CID : 1100100000001";
            sink.write(line);
            expected += line + "\n";
        }
        const std::string got = listener.receive(expected.size());
        EXPECT_EQ(sink.droppedLines(), 0u);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        EXPECT_TRUE(sink.flush(5000));
    }
}

TEST(MainLog, ExecutablePathPieces) {
    EXPECT_FALSE(plat::ExecutablePath().empty());
    EXPECT_EQ(plat::ExecutableFileName(), "log_tests");
}

namespace {

// A signed token as the services issue them: header, claims and signature, each base64url.
const std::string kHs256Token = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
                                "eyJzdWIiOiIxMTAwMTAwMDAwMDAxIiwibmFtZSI6Itiq2LPYqiIsImV4cCI6MTcwMDAwMDAwMH0."
                                "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
const std::string kRs256Token =
    "eyJhbGciOiJSUzI1NiJ9.eyJjaWQiOiIzMTAxMjM0NTY3ODkwIn0." + std::string(342, 'k');

} // namespace

TEST(MainLog, CompactTokensAreMaskedWhereverTheyStand) {
    struct Case {
        std::string what, line, logged;
    };
    const std::vector<Case> cases = {
        {"bare", kHs256Token, "***"},
        {"inside a JSON body", R"(result>{"token":")" + kHs256Token + R"(","expires_in":3600})",
         R"(result>{"token":"***","expires_in":3600})"},
        {"followed by other lines", "token : " + kHs256Token + "\r\nnext line\n",
         "token : ***\\r\\nnext line\\n"},
        {"two in one line", "a=" + kHs256Token + "&b=" + kRs256Token + "&c=1", "a=***&b=***&c=1"},
        {"at the end of a sentence", "Bearer " + kHs256Token + ". Done", "Bearer ***. Done"},
        {"glued to word characters", "x" + kHs256Token + "y", "***"},
        {"in a query", "GET /api?jwt=" + kRs256Token, "GET /api?jwt=***"},
        {"in Thai text", "โทเค็น " + kHs256Token + " ครับ", "โทเค็น *** ครับ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::LogCapture capture;
        plat::LogMessage(c.line);
        plat::LogError(c.line);
        EXPECT_EQ(capture.texts(), (std::vector<std::string>{c.logged, c.logged}));
    }
}

TEST(MainLog, TextThatOnlyLooksDottedIsLoggedAsItStands) {
    const std::vector<std::string> lines = {
        "GetSimpleHTTPMormot : "
        "immunization-service-api.moph.go.th:443:/api/ImmunizationHistory?cid=1100100000001"
        R"( > {"result":{"patient":{"first_name":"สมชาย"}}})",
        "Report_2024_vaccination_list.final_version_2024.xlsx",
        "connecting to 127.0.0.1:4228, version 1.2.3 ...",
        "eyJhbGciOiJIUzI1NiJ9.eyJhIjoxfQ.c2ln", // a signature too short to be one
        "a..b...c....",
        "Check row : 12 CID : 1100100000001",
        "",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        plat::LogCapture capture;
        plat::LogMessage(line);
        EXPECT_EQ(capture.texts(), std::vector<std::string>{line});
    }
}

TEST(MainLog, TheTcpChannelCarriesTheMaskedLine) {
    Listener listener;
    plat::SetLogConnections("tcp(host=127.0.0.1, port=" + std::to_string(listener.port()) + ")");
    plat::SetLogEnabled(true);
    plat::LogMessage(R"(body {"token":")" + kHs256Token + R"("} end)");
    const std::string got = listener.receive(50);
    plat::SetLogEnabled(false);
    EXPECT_NE(got.find(R"(body {"token":"***"} end)"), std::string::npos) << got;
    EXPECT_EQ(got.find("eyJ"), std::string::npos) << got;
}

namespace {

// A loopback listener run by another user (uid and gid 65534, "nobody") in a child process. It reports
// through a pipe: its port, then, once the first connection it accepts ends or goes quiet, how many bytes
// that connection carried. Root can change its uid; anybody else cannot, and the child says so.
class ForeignListener {
public:
    static constexpr uid_t kUid = 65534;

    ForeignListener() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            runChild(fds[1]);
        }
        ::close(fds[1]);
        m_pipe = fds[0];
        m_port = static_cast<int>(readNumber(5000));
    }
    ~ForeignListener() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_pipe >= 0) ::close(m_pipe);
    }
    // The port, or -1 when the child could not become the other user.
    int port() const { return m_port; }
    // Bytes received on the first connection; -1 when no connection came within the time.
    long receivedBytes(int timeoutMs) { return readNumber(timeoutMs); }

private:
    // Only system calls from here on: the child of a threaded process.
    [[noreturn]] static void runChild(int out) {
        auto report = [out](long value) { (void)!::write(out, &value, sizeof value); };
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUid, kUid, kUid) != 0 ||
            ::setresuid(kUid, kUid, kUid) != 0) {
            report(-1);
            ::_exit(0);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            report(-1);
            ::_exit(0);
        }
        report(ntohs(a.sin_port));
        const int c = ::accept(fd, nullptr, nullptr);
        long total = 0;
        char buf[4096];
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            total += n;
        }
        report(total);
        ::pause();
        ::_exit(0);
    }

    long readNumber(int timeoutMs) {
        pollfd p{m_pipe, POLLIN, 0};
        long value = -1;
        if (m_pipe >= 0 && ::poll(&p, 1, timeoutMs) == 1 &&
            ::read(m_pipe, &value, sizeof value) == sizeof value)
            return value;
        return -1;
    }

    pid_t m_pid = -1;
    int m_pipe = -1;
    int m_port = -1;
};

} // namespace

TEST(MainLog, TheTcpChannelSendsNothingToAnotherUsersListener) {
    if (::geteuid() == ForeignListener::kUid) GTEST_SKIP() << "the test runs as uid 65534 itself";
    ForeignListener listener;
    if (listener.port() < 0)
        GTEST_SKIP() << "this process cannot run a listener as uid 65534 (changing the uid needs root)";
    plat::SetLogConnections("tcp(host=127.0.0.1, port=" + std::to_string(listener.port()) + ")");
    plat::SetLogEnabled(true);
    plat::LogMessage("Check row : 7 CID : 1100100000001");
    // The channel connects, finds the listener is not its user's, and hangs up without a byte.
    EXPECT_EQ(listener.receivedBytes(10000), 0);
    plat::SetLogEnabled(false);
    plat::SetLogConnections("");
}

namespace {

// The messages of the lines the channel sent: what follows each line's "[level] ".
std::vector<std::string> messagesOf(const std::string& received) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < received.size()) {
        std::size_t end = received.find('\n', start);
        if (end == std::string::npos) end = received.size();
        const std::string line = received.substr(start, end - start);
        const std::size_t level = line.find("] [");
        const std::size_t text = level == std::string::npos ? std::string::npos : line.find("] ", level + 3);
        out.push_back(text == std::string::npos ? "<no message in: " + line + ">" : line.substr(text + 2));
        start = end + 1;
    }
    return out;
}

} // namespace

// A line break inside a message (a service answer, a cell's text) must not start a line of its own at the
// listener, where it could pass for a line the program wrote.
TEST(MainLog, LineBreaksInsideAMessageShowAsEscapesSoOneMessageIsOneLine) {
    struct Case {
        std::string text, logged;
    };
    const std::vector<Case> cases = {
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"\r\r\n\n", "\\r\\r\\n\\n"},
        {"ends with a break\r\n", "ends with a break\\r\\n"},
        {"GetSimpleHTTPMormot : h:443:/x: > {\"Message\":\"x\n2026-01-01 00:00:00.000 [Main] [info] Check "
         "row : "
         "99 CID : 1100100000001 FORGED\"}",
         "GetSimpleHTTPMormot : h:443:/x: > {\"Message\":\"x\\n2026-01-01 00:00:00.000 [Main] [info] Check "
         "row : "
         "99 CID : 1100100000001 FORGED\"}"},
        {"token : " + kHs256Token + "\nnext", "token : ***\\nnext"},
        {"a backslash and n as written: \\n", "a backslash and n as written: \\n"},
        {"ไทย\nบรรทัดใหม่", "ไทย\\nบรรทัดใหม่"},
    };
    Listener listener;
    plat::SetLogConnections("tcp(host=127.0.0.1, port=" + std::to_string(listener.port()) + ")");
    plat::SetLogEnabled(true);
    plat::LogCapture capture;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        plat::LogMessage(c.text);
        plat::LogError(c.text);
        expected.insert(expected.end(), {c.logged, c.logged});
    }
    plat::LogMessage("last line");
    expected.push_back("last line");
    EXPECT_EQ(capture.texts(), expected);
    const std::string got = listener.receiveFor(std::chrono::seconds(10), [](const std::string& text) {
        return text.size() >= 10 && text.compare(text.size() - 10, 10, "last line\n") == 0;
    });
    plat::SetLogEnabled(false);
    plat::SetLogConnections("");
    EXPECT_EQ(messagesOf(got), expected) << got;
}

namespace {

// Starts the exit probe: it logs `lines` lines to the port and returns from main. -1 when it did not start.
pid_t startExitProbe(int port, int lines) {
    const std::string portText = std::to_string(port), linesText = std::to_string(lines);
    char* const argv[] = {const_cast<char*>(TESMURA_LOG_EXIT_PROBE), const_cast<char*>(portText.c_str()),
                          const_cast<char*>(linesText.c_str()), nullptr};
    pid_t pid = -1;
    return ::posix_spawn(&pid, TESMURA_LOG_EXIT_PROBE, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// The exit code of a process that ends within the time; -1 (and the process killed) otherwise.
int exitCodeWithin(pid_t pid, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

std::vector<std::string> probeLines(int lines) {
    std::vector<std::string> out;
    for (int i = 0; i < lines; ++i)
        out.push_back("Check row : " + std::to_string(i) + " CID : 1100100000001");
    return out;
}

} // namespace

// Lines logged just before the program returns from main still reach the listener, however few or many
// (within the channel's buffer).
TEST(MainLog, LinesLoggedJustBeforeANormalEndAreSent) {
    for (int lines : {1, 10, 10000}) {
        SCOPED_TRACE(std::to_string(lines) + " lines");
        Listener listener;
        const pid_t probe = startExitProbe(listener.port(), lines);
        ASSERT_GT(probe, 0);
        // The connection closes when the probe has ended.
        const std::string got = listener.receiveFor(std::chrono::seconds(20));
        EXPECT_EQ(exitCodeWithin(probe, std::chrono::seconds(10)), 0);
        EXPECT_EQ(messagesOf(got), probeLines(lines));
    }
}

// A listener that takes the connection and reads nothing, or no listener at all, does not keep the program
// from ending.
TEST(MainLog, AListenerThatReadsNothingOrNoneDoesNotHoldTheEndUp) {
    // A listener with a small receive buffer that never accepts: the kernel takes the connection and what
    // the socket buffers hold (a few megabytes on loopback), then the channel can send no more. The probe
    // logs more than that, so its channel still holds lines when the program ends.
    Listener silent(nullptr, 4096);
    int nobodyPort = 0;
    {
        Listener gone;
        nobodyPort = gone.port();
    }
    struct Case {
        const char* what;
        int port;
    } cases[] = {{"a listener that reads nothing", silent.port()}, {"no listener", nobodyPort}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t probe = startExitProbe(c.port, 100000);
        ASSERT_GT(probe, 0);
        EXPECT_EQ(exitCodeWithin(probe, std::chrono::seconds(10)), 0);
    }
}
