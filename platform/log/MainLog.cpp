#include "platform/log/MainLog.h"

#include "platform/log/LogMask.h"
#include "platform/log/TcpLogSink.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace plat {

namespace {

// Forwards formatted lines to the TCP channel (when enabled) and raw texts to the live captures.
class MainSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    void setChannel(std::unique_ptr<TcpLogSink> channel) {
        {
            std::lock_guard lock(mutex_);
            m_channel.swap(channel);
        }
        // The channel replaced sends what it still holds (up to about a second) without holding up the
        // lines logged meanwhile.
        channel.reset();
    }
    int addCapture() {
        std::lock_guard lock(mutex_);
        m_captures[++m_nextId];
        return m_nextId;
    }
    void removeCapture(int id) {
        std::lock_guard lock(mutex_);
        m_captures.erase(id);
    }
    std::vector<LogLine> captured(int id) {
        std::lock_guard lock(mutex_);
        auto it = m_captures.find(id);
        return it == m_captures.end() ? std::vector<LogLine>{} : it->second;
    }
    void clearCapture(int id) {
        std::lock_guard lock(mutex_);
        m_captures[id].clear();
    }
    std::atomic<bool> enabled{false};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!m_captures.empty()) {
            const std::string text(msg.payload.data(), msg.payload.size());
            const LogLine::Level level =
                msg.level >= spdlog::level::err ? LogLine::Level::Error : LogLine::Level::Message;
            for (auto& [id, lines] : m_captures)
                lines.push_back({level, text});
        }
        if (m_channel && enabled.load(std::memory_order_relaxed)) {
            m_formatted.clear();
            formatter_->format(msg, m_formatted);
            std::string_view line(m_formatted.data(), m_formatted.size());
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.remove_suffix(1);
            m_channel->write(line);
        }
    }
    void flush_() override {}

private:
    std::unique_ptr<TcpLogSink> m_channel;
    std::map<int, std::vector<LogLine>> m_captures;
    int m_nextId = 0;
    spdlog::memory_buf_t m_formatted; // reused for every line, under the sink's lock
};

struct MainLogState {
    std::shared_ptr<MainSink> sink = std::make_shared<MainSink>();
    std::shared_ptr<spdlog::logger> logger;
    std::mutex nameMutex;
    std::string appName;
    MainLogState() {
        logger = std::make_shared<spdlog::logger>("Main", sink);
        logger->set_level(spdlog::level::trace);
        logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%n] [%l] %v");
        // Errors inside spdlog stay inside it.
        logger->set_error_handler([](const std::string&) {});
    }
};

MainLogState& state() {
    static MainLogState s;
    return s;
}

// A line break inside a message would start a line of its own at the listener, where text from outside (a
// service's answer) could pass for a line of the program's: CR and LF are written as the escapes \r and \n.
// True when the text holds one; `out` then receives the escaped text.
bool escapeLineBreaks(std::string_view text, std::string& out) {
    if (text.empty() ||
        (!std::memchr(text.data(), '\n', text.size()) && !std::memchr(text.data(), '\r', text.size())))
        return false;
    out.clear();
    out.reserve(text.size() + 16);
    for (const char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out.push_back(c);
    }
    return true;
}

void write(spdlog::level::level_enum level, std::string_view text) noexcept {
    try {
        // Access tokens never reach a capture or the channel, whichever line carries them. The masking
        // comes first: a line break ends a token, an escape's letter would not.
        std::string masked;
        if (maskCompactJwts(text, masked)) text = masked;
        std::string escaped;
        if (escapeLineBreaks(text, escaped)) text = escaped;
        state().logger->log(level, spdlog::string_view_t(text.data(), text.size()));
    } catch (...) {
    }
}

} // namespace

void LogMessage(std::string_view text) {
    write(spdlog::level::info, text);
}
void LogError(std::string_view text) {
    write(spdlog::level::err, text);
}

void EnterProcess() {
    std::string name;
    {
        std::lock_guard lock(state().nameMutex);
        name = state().appName.empty() ? ExecutableFileName() : state().appName;
    }
    LogMessage("Enter process: " + name);
}

void SetLogConnections(std::string_view connections) {
    std::string host = "127.0.0.1";
    int port = 4228;
    std::string s(connections);
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    if (s.rfind("tcp(", 0) != 0 || s.back() != ')') {
        state().sink->setChannel(nullptr);
        return;
    }
    const std::string opts = s.substr(4, s.size() - 5);
    std::size_t pos = 0;
    while (pos < opts.size()) {
        std::size_t end = opts.find(',', pos);
        if (end == std::string::npos) end = opts.size();
        const std::string kv = opts.substr(pos, end - pos);
        const auto eq = kv.find('=');
        if (eq != std::string::npos) {
            const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
            if (k == "host")
                host = v;
            else if (k == "port") {
                try {
                    port = std::stoi(v);
                } catch (...) {
                }
            }
        }
        pos = end + 1;
    }
    try {
        state().sink->setChannel(std::make_unique<TcpLogSink>(host, port));
    } catch (...) {
        state().sink->setChannel(nullptr);
    }
}

void SetLogEnabled(bool enabled) {
    state().sink->enabled = enabled;
}

void SetLogAppName(std::string name) {
    std::lock_guard lock(state().nameMutex);
    state().appName = std::move(name);
}

std::string ExecutablePath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string ExecutableFileName() {
    const std::string p = ExecutablePath();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string ExecutableDir() {
    const std::string p = ExecutablePath();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

LogCapture::LogCapture() : m_id(state().sink->addCapture()) {}
LogCapture::~LogCapture() {
    state().sink->removeCapture(m_id);
}

std::vector<LogLine> LogCapture::lines() const {
    return state().sink->captured(m_id);
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (auto& l : lines())
        out.push_back(l.text);
    return out;
}

bool LogCapture::contains(std::string_view text) const {
    for (auto& l : lines())
        if (l.text == text) return true;
    return false;
}

std::vector<std::string> LogCapture::withPrefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
    return out;
}

void LogCapture::clear() {
    state().sink->clearCapture(m_id);
}

} // namespace plat
