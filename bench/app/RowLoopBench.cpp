// The row check loop run through the real window (headless), with the main log on as the program has it:
// every line goes through the "tcp()" channel to a loopback reader that drains it. Every figure comes from
// fresh processes (bench/common/PairedRuns.h); times are taken with the steady clock in microseconds.
//
//  1. The loop's own cost per row: 100,000 rows holding one repeated ID (one look-up), so what is timed
//     is the loop itself: the ID read, its log line, 19 cells fetched or created, the repeat mark
//     written, the progress bar, the events served. Each fresh process runs a 1,000-row warm-up, then
//     the first full run (printed as "first run after loading": the new cells' memory is untouched, and
//     each of its pages faults), then the timed run, which reuses the memory the first sheet left.
//     Goal: <= 5 us per row at the median of the timed runs. Paired with the same with logging off, to
//     show what logging adds.
//  2. Rows whose IDs are all new against an instant loopback HTTPS stand-in: the time per row of the loop
//     paired with bare look-ups made one after another; and, from the loop's runs, what each row costs
//     outside its request (the answer read, 19 cells written, three log lines, progress bar, events).
//  3. Rows through a proxy that delays each direction: the time per look-up, row by row from the steady
//     clock, paired with bare look-ups through the same kind of proxy, and paired with one round trip
//     through it (a byte bounced back, the least a look-up can take; goal: a look-up row within 10% of
//     it at the median of the per-pair ratios). Against twice the delay too, for the record.
//
// Usage: bench_row_loop [pairs]        runs the comparisons above
// One run of one side (what the comparisons start; the last line is the figure):
//   bench_row_loop --repeated ROWS on|off     loop's own cost, us per row
//   bench_row_loop --new ROWS                 loop over new IDs, us per row
//   bench_row_loop --bare ROWS                bare look-ups, us per request
//   bench_row_loop --proxy ROWS DELAY_MS      median us per look-up row
//   bench_row_loop --bare-proxy ROWS DELAY_MS median us per bare look-up
//   bench_row_loop --ping ROWS DELAY_MS       median us per round trip of one byte

#include "app/CrashReport.h"
#include "app/FormStorage.h"
#include "app/MainFormUnit.h"
#include "app/SpreadSheetGrid.h"
#include "app/UiSeams.h"
#include "bench/common/PairedRuns.h"
#include "bench/log/LogChannelReader.h"
#include "platform/http/SimpleHttpClient.h"
#include "platform/log/MainLog.h"
#include "platform/workbook/Workbook.h"
#include "service_client/HLXKoraRTCUnit.h"
#include "service_client/ServiceSettings.h"
#include "tests/app/OffscreenScreen.h"
#include "tests/support/DelayProxy.h"
#include "tests/support/HttpsStandIn.h"

#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

const char* kAnswer =
    R"({"result":{"patient":{"prefix":"นาย","first_name":"สมชาย","last_name":"ใจดี"},"vaccine_certificate":[)"
    R"({"vaccination_list":[{"vaccine_manufacturer_name":"Pfizer","vaccine_date":"2021-06-07"},)"
    R"({"vaccine_manufacturer_name":"Moderna","vaccine_date":"2021-09-30"}]}]}})";
const char* kPath = "/api/ImmunizationHistory?cid=1100100000000";
const char* kToken = "header.payload.signature";

std::unique_ptr<plat::Workbook> workbookOf(int rows, bool repeats) {
    auto book = plat::Workbook::createDefault();
    plat::Sheet& sheet = *book->activeSheet();
    for (int i = 0; i < rows; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "%013lld", 1100100000000LL + (repeats ? 0 : i));
        sheet.createRow(i)->createCell(0).setString(id);
    }
    return book;
}

void pointAt(const std::string& port) {
    ServiceSettings s = ServiceSettings::current();
    s.KoraHost = "localhost";
    s.KoraPort = port;
    s.CAFile = test::HttpsStandIn::caFile();
    ServiceSettings::setCurrent(s);
}

double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long minorFaults() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

double median(std::vector<double> v) {
    return bench::statsOf(std::move(v)).median;
}

// One process's setting for a run of one side: the application, the window, the stand-in, the log.
struct Setup {
    QTemporaryDir dir;
    test::HttpsStandIn server;
    std::optional<bench::LogChannelReader> reader;
    std::unique_ptr<TMainForm> form;

    explicit Setup(bool logging) {
        FormStorage::setIniPathOverride(dir.filePath(QStringLiteral("storage.ini")));
        UiSeams::instance().setScripted(true);
        server.setDefaultReply(test::Reply{.body = kAnswer});
        pointAt(server.portText());
        if (logging) {
            reader.emplace();
            reader->connectMainLog();
        }
        form = std::make_unique<TMainForm>();
        form->show();
        form->JWTEdit->setPlainText(QString::fromLatin1(kToken));
    }

    // Runs Start over a new sheet; returns the wall time of the run.
    Clock::duration run(int rows, bool repeats) {
        form->dxSpreadSheet1->setWorkbook(workbookOf(rows, repeats));
        const long faults0 = minorFaults();
        const auto start = Clock::now();
        form->StartButtonClick();
        const auto took = Clock::now() - start;
        lastFaults = minorFaults() - faults0;
        return took;
    }
    long lastFaults = 0; // page faults during the last run

    // Waits until the channel delivered what the runs logged, and says how many lines got through.
    void reportChannel(std::uint64_t before, std::uint64_t written) {
        if (!reader) return;
        reader->waitUntilQuiet(std::chrono::milliseconds(200), std::chrono::seconds(20));
        std::printf("log lines written %llu, through the channel %llu\n",
                    static_cast<unsigned long long>(written),
                    static_cast<unsigned long long>(reader->lines() - before));
    }
};

// Two runs over sheets of `rows` rows in this process. The first is the first run after loading: its new
// cells take memory the process never touched, and every page of it faults. The second is the figure: the
// memory that the first sheet's cells left when the second sheet replaced it is used again, as in a
// session that runs more than once.
int runRepeated(int rows, bool logging) {
    Setup s(logging);
    s.run(1000, true); // warm-up: the first look-up, the grid's and the log's buffers
    const double first = micros(s.run(rows, true));
    const long firstFaults = s.lastFaults;
    if (s.reader) s.reader->waitUntilQuiet(std::chrono::milliseconds(100), std::chrono::seconds(20));
    const std::uint64_t before = s.reader ? s.reader->lines() : 0;
    const double cpu0 = cpuSeconds();
    const double wall = micros(s.run(rows, true));
    const double cpu = (cpuSeconds() - cpu0) * 1e6;
    // One "Check row" line per row, and the first row's look-up ("GetSimpleHTTPMormot", "Request time").
    s.reportChannel(before, static_cast<std::uint64_t>(rows) + 2);
    std::printf("first run after loading %.3f us per row, page faults %.3f per row\n", first / rows,
                static_cast<double>(firstFaults) / rows);
    std::printf("page faults %.3f per row\n", static_cast<double>(s.lastFaults) / rows);
    std::printf("cpu (all threads) %.2f us per row\n", cpu / rows);
    std::printf("own cost %.3f us per row\n", wall / rows);
    return 0;
}

int runNew(int rows) {
    Setup s(true);
    s.run(10, false);
    const std::uint64_t before = s.reader->lines();
    const std::uint64_t busy0 = plat::SimpleHttpClient::busyNanoseconds();
    const double wall = micros(s.run(rows, false));
    const double inside = static_cast<double>(plat::SimpleHttpClient::busyNanoseconds() - busy0) / 1e3;
    s.reportChannel(before, 3ull * static_cast<std::uint64_t>(rows));
    std::printf("inside the requests %.3f us per row\n", inside / rows);
    std::printf("outside the requests %.3f us per row\n", (wall - inside) / rows);
    std::printf("per row %.3f us\n", wall / rows);
    return 0;
}

int runBare(int rows) {
    Setup s(true);
    const std::string port = s.server.portText();
    for (int i = 0; i < 10; ++i)
        THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, kPath, kToken, true);
    const auto start = Clock::now();
    for (int i = 0; i < rows; ++i)
        THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, kPath, kToken, true);
    std::printf("per request %.3f us\n", micros(Clock::now() - start) / rows);
    return 0;
}

// Each look-up row's time: the loop serves events once after every such row, so the steady clock read
// there marks the end of one row and the start of the next.
int runProxy(int rows, int delayMs) {
    Setup s(true);
    test::DelayProxy proxy(s.server.port(), std::chrono::milliseconds(delayMs));
    pointAt(std::to_string(proxy.port()));
    s.run(2, false); // one connection and TLS session through the proxy
    std::vector<double> perRow, inside;
    Clock::time_point last;
    std::uint64_t busyLast = 0;
    UiSeams::instance().onProcessEvents = [&] {
        const auto now = Clock::now();
        const std::uint64_t busy = plat::SimpleHttpClient::busyNanoseconds();
        perRow.push_back(micros(now - last));
        inside.push_back(static_cast<double>(busy - busyLast) / 1e3);
        last = now;
        busyLast = busy;
    };
    s.form->dxSpreadSheet1->setWorkbook(workbookOf(rows, false));
    last = Clock::now();
    busyLast = plat::SimpleHttpClient::busyNanoseconds();
    s.form->StartButtonClick();
    UiSeams::instance().onProcessEvents = nullptr;
    std::printf("proxy connections %zu\n", proxy.connectionCount());
    std::printf("inside the request %.1f us (median)\n", median(inside));
    std::printf("per look-up row %.1f us (median)\n", median(perRow));
    return 0;
}

// One round trip through the same kind of proxy, with nothing at either end but a byte bounced back: the
// least any look-up through it can take.
int runPing(int rows, int delayMs) {
    std::uint16_t port = 0;
    const int listener = bench::listenOnLoopback(port);
    if (listener < 0) return 1;
    std::thread echo([listener] {
        const int c = ::accept(listener, nullptr, nullptr);
        char b[64];
        ssize_t n;
        while (c >= 0 && (n = ::read(c, b, sizeof b)) > 0)
            if (::write(c, b, static_cast<std::size_t>(n)) != n) break;
        if (c >= 0) ::close(c);
    });
    std::vector<double> times;
    {
        test::DelayProxy proxy(port, std::chrono::milliseconds(delayMs));
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in p{};
        p.sin_family = AF_INET;
        p.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        p.sin_port = htons(static_cast<std::uint16_t>(proxy.port()));
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&p), sizeof p) != 0) return 1;
        for (int i = 0; i < rows + 2; ++i) {
            const auto start = Clock::now();
            char b = 'x';
            if (::write(s, &b, 1) != 1 || ::read(s, &b, 1) != 1) return 1;
            if (i >= 2) times.push_back(micros(Clock::now() - start)); // the first ones wait for the connection
        }
        ::close(s);
    }
    echo.join();
    ::close(listener);
    std::printf("one round trip %.1f us (median)\n", median(times));
    return 0;
}

int runBareProxy(int rows, int delayMs) {
    Setup s(true);
    test::DelayProxy proxy(s.server.port(), std::chrono::milliseconds(delayMs));
    const std::string port = std::to_string(proxy.port());
    for (int i = 0; i < 2; ++i)
        THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, kPath, kToken, true);
    std::vector<double> times;
    for (int i = 0; i < rows; ++i) {
        const auto start = Clock::now();
        THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, kPath, kToken, true);
        times.push_back(micros(Clock::now() - start));
    }
    std::printf("per bare look-up %.1f us (median)\n", median(times));
    return 0;
}

// The number after `label` on the line that holds it in a run's output; 0 when absent.
double figureAfter(const std::string& output, const std::string& label) {
    const std::size_t at = output.rfind(label);
    return at == std::string::npos ? 0 : std::atof(output.c_str() + at + label.size());
}

void printFigure(const char* what, const std::vector<double>& values, const char* unit,
                 const bench::Goal& goal) {
    const bench::Stats s = bench::statsOf(values);
    std::printf("  %-34s median %10.3f %-3s (min %.3f, max %.3f)", what, s.median, unit, s.min, s.max);
    if (goal.kind != bench::Goal::None)
        std::printf("  goal %s %g: %s", goal.kind == bench::Goal::AtMost ? "<=" : ">=", goal.limit,
                    goal.metBy(s.median) ? "met" : "MISSED");
    std::printf("\n");
}

int compareAll(int pairs) {
    const int ownRows = 100000, newRows = 20000, proxyRows = 200, delayMs = 5;
    const std::string rowsText = std::to_string(ownRows);
    bench::Options o;
    o.pairs = pairs;
    o.unit = "us";

    // 1. The loop's own cost, logging on.
    const bench::Side ownOn{"own cost per row, logging on",
                            bench::selfCommand({"--repeated", rowsText, "on"}), bench::Figure::Printed};
    const bench::Side ownOff{"own cost per row, logging off",
                             bench::selfCommand({"--repeated", rowsText, "off"}), bench::Figure::Printed};
    const bench::RepeatedResult own =
        bench::repeatFresh("Row loop, its own cost: " + rowsText +
                               " rows holding one repeated ID, logging on through the channel",
                           ownOn, 2 * pairs + 1, 1, "us");
    if (!own.ok) return 1;
    std::vector<double> ownCost, ownCpu, firstRun, firstFaults;
    for (const bench::Run& r : own.runs) {
        ownCost.push_back(r.figure);
        ownCpu.push_back(figureAfter(r.output, "cpu (all threads)"));
        firstRun.push_back(figureAfter(r.output, "first run after loading"));
        firstFaults.push_back(figureAfter(r.output, "us per row, page faults"));
    }
    printFigure("own cost per row (loop thread)", ownCost, "us", {bench::Goal::AtMost, 5.0});
    printFigure("cpu per row, all threads", ownCpu, "us", {});
    printFigure("first run after loading, per row", firstRun, "us", {});
    printFigure("  its page faults per row", firstFaults, "", {});
    std::printf("  %s\n", own.runs.back().output.substr(0, own.runs.back().output.find('\n')).c_str());
    std::printf("\n");
    if (!bench::comparePaired("Row loop, its own cost: logging on (A) against logging off (B)", ownOn, ownOff,
                              o)
             .ok)
        return 1;
    std::printf("\n");

    // 2. New IDs against an instant stand-in.
    const std::string newText = std::to_string(newRows);
    const bench::Side loop{"loop, per row", bench::selfCommand({"--new", newText}), bench::Figure::Printed};
    const bench::Side bare{"bare look-ups, per request", bench::selfCommand({"--bare", newText}),
                           bench::Figure::Printed};
    const bench::PairedResult instant =
        bench::comparePaired("Row loop over " + newText +
                                 " new IDs (A) against as many bare look-ups (B), instant loopback HTTPS "
                                 "stand-in, logging on",
                             loop, bare, o);
    if (!instant.ok) return 1;
    std::vector<double> outside;
    for (const bench::Run& r : instant.a)
        outside.push_back(figureAfter(r.output, "outside the requests"));
    printFigure("A outside the requests, per row", outside, "us", {});
    std::printf("\n");

    // 3. Through a delaying proxy.
    const std::string proxyText = std::to_string(proxyRows), delayText = std::to_string(delayMs);
    const bench::Side slow{"loop, look-up row (median)",
                           bench::selfCommand({"--proxy", proxyText, delayText}), bench::Figure::Printed};
    const bench::Side slowBare{"bare look-up (median)",
                               bench::selfCommand({"--bare-proxy", proxyText, delayText}),
                               bench::Figure::Printed};
    const bench::PairedResult delayed = bench::comparePaired(
        "Row loop over " + proxyText + " new IDs (A) against as many bare look-ups (B), through a " +
            delayText + " ms each-way delay proxy, logging on",
        slow, slowBare, o);
    if (!delayed.ok) return 1;
    const double roundTripUs = 2000.0 * delayMs;
    std::vector<double> againstDelay, insideRequest, bareAgainstDelay;
    for (const bench::Run& r : delayed.a) {
        againstDelay.push_back(r.figure / roundTripUs);
        insideRequest.push_back(figureAfter(r.output, "inside the request"));
    }
    for (const bench::Run& r : delayed.b)
        bareAgainstDelay.push_back(r.figure / roundTripUs);
    printFigure("A inside the request (median)", insideRequest, "us", {});
    printFigure("A look-up row / (2 x delay)", againstDelay, "", {});
    printFigure("B bare look-up / (2 x delay)", bareAgainstDelay, "", {});
    std::printf("\n");

    // The proxy's own round trip is longer than twice its delay (its threads wake, the kernel carries the
    // bytes): the goal sets a look-up against a round trip measured through the same kind of proxy.
    const bench::Side ping{"one round trip (median)", bench::selfCommand({"--ping", proxyText, delayText}),
                           bench::Figure::Printed};
    o.goal = {bench::Goal::AtMost, 1.10};
    const bench::PairedResult trip = bench::comparePaired(
        "Row loop over " + proxyText + " new IDs (A) against one round trip (B) through a " + delayText +
            " ms each-way delay proxy, logging on",
        slow, ping, o);
    if (!trip.ok) return 1;
    std::printf("load at the end: %s\n", bench::machineLoad().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode.empty() || mode[0] != '-') {
        const int pairs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
        return compareAll(pairs);
    }
    // A desktop's screen: the window keeps its designed size.
    const apptest::OffscreenScreen screen(1920, 1080);
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tesmura-bench");
    TesmuraApplication app(argc, argv);
    const int rows = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
    const int delayMs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 5;
    if (mode == "--repeated") return runRepeated(rows, !(argc > 3 && std::strcmp(argv[3], "off") == 0));
    if (mode == "--new") return runNew(rows);
    if (mode == "--bare") return runBare(rows);
    if (mode == "--proxy") return runProxy(rows, delayMs);
    if (mode == "--bare-proxy") return runBareProxy(rows, delayMs);
    if (mode == "--ping") return runPing(rows, delayMs);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
