/*
 * Runs shell commands in fresh processes and turns each run into a single figure: either the run's
 * whole wall time in seconds, or the first number on the last line it printed. runOnce spawns
 * `/bin/sh -c`, keeps the tail of stdout, and records the child's rusage. comparePaired builds on
 * it by alternating two sides pair by pair and judging a goal on the median of the per-pair A/B
 * ratios. repeatFresh runs one side alone, and selfCommand builds a command that starts the
 * current executable again with quoted arguments.
 */
#include "bench/common/PairedRuns.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {
namespace {

// Only the last 64 KiB of a run's stdout is kept, which is enough for lastLineNumber and
// figureAfter-style lookups. The buffer is trimmed only once it passes twice this size, so
// trimming is not paid on every read.
constexpr std::size_t kKeptOutput = 64 * 1024;
// Requested pair or run counts below five are raised to five, so a median always rests on at least
// five values.
constexpr int kMinimumRuns = 5;

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The first number of the last non-empty line.
bool lastLineNumber(const std::string& out, double& value) {
    // Trailing whitespace is skipped first, so a final newline does not make the last line empty.
    std::size_t end = out.find_last_not_of(" \r\n\t");
    if (end == std::string::npos) return false;
    const std::size_t nl = out.rfind('\n', end);
    const std::string line = out.substr(nl == std::string::npos ? 0 : nl + 1);
    // The scan starts strtod at each '-', '.' or digit, and moves on when nothing parses (a lone
    // '-' or '.'). For example, "own cost 3.215 us per row" yields 3.215.
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if ((c < '0' || c > '9') && c != '-' && c != '.') continue;
        char* stop = nullptr;
        const double v = std::strtod(line.c_str() + i, &stop);
        if (stop != line.c_str() + i) {
            value = v;
            return true;
        }
    }
    return false;
}

std::string fmt(double v) {
    char buf[32];
    const double a = v < 0 ? -v : v;
    std::snprintf(buf, sizeof buf, a >= 100 ? "%.1f" : a >= 10 ? "%.2f" : "%.3f", v);
    return buf;
}

void printStats(const char* indent, const std::string& label, const Stats& s, const std::string& unit) {
    std::printf("%s%-34s median %10s %-3s (min %s, max %s)\n", indent, label.c_str(), fmt(s.median).c_str(),
                unit.c_str(), fmt(s.min).c_str(), fmt(s.max).c_str());
}

std::string goalText(const Goal& g) {
    if (g.kind == Goal::None) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, "goal %s %g", g.kind == Goal::AtMost ? "<=" : ">=", g.limit);
    return buf;
}

} // namespace

// Sorts its own copy of the values. With an even count the median is the mean of the middle two,
// so {1,3,5,7} gives 4. An empty input returns Stats untouched.
Stats statsOf(std::vector<double> values) {
    Stats s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

bool Goal::metBy(double ratio) const {
    switch (kind) {
    case AtMost:
        return ratio <= limit;
    case AtLeast:
        return ratio >= limit;
    case None:
        break;
    }
    // A goal of kind None counts as met.
    return true;
}

Run runOnce(const Side& side) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on stdout does not carry the pipe's close-on-exec flag, so only the write end
    // survives into the shell. Stderr is not redirected and passes straight through.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const char* argv[] = {"/bin/sh", "-c", side.command.c_str(), nullptr};

    // The clock starts before the spawn and stops after wait4, so the wall time includes starting
    // the shell.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        throw std::runtime_error("could not start /bin/sh");
    }
    Run run;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            run.output.append(buf, static_cast<std::size_t>(n));
            if (run.output.size() > 2 * kKeptOutput) run.output.erase(0, run.output.size() - kKeptOutput);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    rusage ru{};
    // wait4 is retried on EINTR so that the child is reaped and its rusage collected.
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    run.wallSeconds = seconds(std::chrono::steady_clock::now() - t0);
    // After the amortized trimming above, this final cut leaves exactly the last 64 KiB.
    if (run.output.size() > kKeptOutput) run.output.erase(0, run.output.size() - kKeptOutput);
    run.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    run.maxRssKb = ru.ru_maxrss;
    run.minorFaults = ru.ru_minflt;
    run.majorFaults = ru.ru_majflt;
    // Both a non-zero exit and death by a signal throw, which stops the caller's whole series.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(side.label + ": the command failed (" + side.command + ")");
    if (side.figure == Figure::WholeProcess) {
        run.figure = run.wallSeconds;
    } else if (!lastLineNumber(run.output, run.figure)) {
        throw std::runtime_error(side.label + ": the command printed no figure (" + side.command + ")");
    }
    return run;
}

PairedResult comparePaired(const std::string& title, const Side& a, const Side& b, const Options& options) {
    PairedResult r;
    // The pair count is clamped to the minimum of five. Negative warm-up counts become zero.
    const int pairs = std::max(kMinimumRuns, options.pairs);
    const int warmups = std::max(0, options.warmups);
    std::printf("%s\n  %d pairs, A and B alternating (AB, BA, ...), a fresh process each run; %d warm-up "
                "run%s of each side discarded; load %s\n",
                title.c_str(), pairs, warmups, warmups == 1 ? "" : "s", machineLoad().c_str());
    std::fflush(stdout);
    try {
        for (int i = 0; i < warmups; ++i) {
            runOnce(a);
            runOnce(b);
        }
        for (int i = 0; i < pairs; ++i) {
            Run ra, rb;
            // Even pairs run A first and odd pairs run B first, so neither side always gets the
            // warmer machine.
            if (i % 2 == 0) {
                ra = runOnce(a);
                rb = runOnce(b);
            } else {
                rb = runOnce(b);
                ra = runOnce(a);
            }
            // A B figure of zero gives a ratio of 0 rather than a division by zero.
            const double ratio = rb.figure != 0 ? ra.figure / rb.figure : 0;
            if (!options.quiet) {
                std::printf("    pair %d (%s first): A %s %s, B %s %s, A/B %.3f\n", i + 1, i % 2 ? "B" : "A",
                            fmt(ra.figure).c_str(), options.unit.c_str(), fmt(rb.figure).c_str(),
                            options.unit.c_str(), ratio);
                std::fflush(stdout);
            }
            r.a.push_back(std::move(ra));
            r.b.push_back(std::move(rb));
            r.ratios.push_back(ratio);
        }
    } catch (const std::exception& e) {
        r.error = e.what();
        std::printf("  stopped: %s\n", r.error.c_str());
        return r;
    }
    std::vector<double> fa, fb;
    for (const Run& x : r.a) fa.push_back(x.figure);
    for (const Run& x : r.b) fb.push_back(x.figure);
    r.aFigure = statsOf(fa);
    r.bFigure = statsOf(fb);
    r.ratio = statsOf(r.ratios);
    // The goal is judged on the median of the per-pair ratios, not on the ratio of the two
    // medians. For example, ratios {1.02, 1.08, 1.15} have median 1.08, which meets "<= 1.10".
    r.goalMet = options.goal.metBy(r.ratio.median);
    r.ok = true;
    printStats("  A ", a.label, r.aFigure, options.unit);
    printStats("  B ", b.label, r.bFigure, options.unit);
    std::printf("  median of the per-pair ratios A/B: %.3f (min %.3f, max %.3f)", r.ratio.median, r.ratio.min,
                r.ratio.max);
    if (options.goal.kind != Goal::None)
        std::printf("  %s: %s", goalText(options.goal).c_str(), r.goalMet ? "met" : "MISSED");
    std::printf("\n");
    std::fflush(stdout);
    return r;
}

RepeatedResult repeatFresh(const std::string& title, const Side& side, int runs, int warmups,
                           const std::string& unit) {
    RepeatedResult r;
    // The same clamping applies as in comparePaired. The figure is reported in the caller's unit,
    // with no pairing and no goal.
    runs = std::max(kMinimumRuns, runs);
    warmups = std::max(0, warmups);
    std::printf("%s\n  %d runs, a fresh process each; %d warm-up run%s discarded; load %s\n", title.c_str(),
                runs, warmups, warmups == 1 ? "" : "s", machineLoad().c_str());
    std::fflush(stdout);
    try {
        for (int i = 0; i < warmups; ++i) runOnce(side);
        for (int i = 0; i < runs; ++i) r.runs.push_back(runOnce(side));
    } catch (const std::exception& e) {
        r.error = e.what();
        std::printf("  stopped: %s\n", r.error.c_str());
        return r;
    }
    std::vector<double> f;
    for (const Run& x : r.runs) f.push_back(x.figure);
    r.figure = statsOf(f);
    r.ok = true;
    printStats("  ", side.label, r.figure, unit);
    std::fflush(stdout);
    return r;
}

std::string shellQuote(const std::string& word) {
    std::string q = "'";
    for (char c : word) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string selfCommand(const std::vector<std::string>& args) {
    // On Linux, /proc/self/exe resolves to the running binary, so the child runs the same build as
    // its parent.
    std::string cmd = shellQuote(std::filesystem::read_symlink("/proc/self/exe").string());
    for (const std::string& a : args) cmd += " " + shellQuote(a);
    return cmd;
}

std::string machineLoad() {
    // Reads the first three fields of /proc/loadavg. If the file cannot be read, those fields stay
    // empty and only the core count remains meaningful.
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen + " (1/5/15 min) on " +
           std::to_string(std::thread::hardware_concurrency()) + " cores";
}

} // namespace bench
