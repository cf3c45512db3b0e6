#pragma once
// The application-wide main log "Main". Every line of the system goes here.
// Logging never throws into its caller, never blocks and never writes to stderr. Access tokens are masked
// in every line (LogMask.h), and CR and LF inside a message are written as the escapes \r and \n, before a
// capture or the channel sees it: one message is always one line.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

void LogMessage(std::string_view text);
void LogError(std::string_view text);
// Records the start of the process ("Enter process: <application name>").
void EnterProcess();

// The connection string: "tcp()" is plain text lines to 127.0.0.1:4228; "tcp(host=H, port=P)" overrides.
// Lines go only to a listener that runs as this program's user (TcpLogSink.h).
// An unknown string leaves logging without a channel.
void SetLogConnections(std::string_view connections);
// Nothing is sent anywhere until logging is enabled; captures (below) see every line regardless.
void SetLogEnabled(bool enabled);
// The name of the logging object (the executable's file name).
void SetLogAppName(std::string name);

// Full path of the running executable ("/proc/self/exe"), empty when unknown.
std::string ExecutablePath();
std::string ExecutableFileName();
std::string ExecutableDir();

struct LogLine {
    enum class Level { Message, Error } level;
    std::string text;
};

// Collects every line written while it lives; for tests and diagnostics.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    std::vector<std::string> texts() const;
    bool contains(std::string_view text) const;
    // Lines whose text starts with the prefix.
    std::vector<std::string> withPrefix(std::string_view prefix) const;
    void clear();

private:
    int m_id;
};

} // namespace plat
