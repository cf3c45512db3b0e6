// Prints what the main log costs per row of the row check loop, which writes three lines for a looked-up
// row ("Check row", the look-up line with up to 1000 characters of the answer, "Request time") and one for
// a repeated ID. For each kind of row, two paired comparisons, A and B alternating in fresh processes
// (bench/common/PairedRuns.h), in ns per row:
//   - the token masking alone (A) against the whole LogMessage with no channel (B): the masking's share;
//   - LogMessage with the "tcp()" channel on and drained by a loopback reader (A) against LogMessage with
//     no channel (B): what sending the lines adds on the caller's thread.
// Goal of the loop as a whole: <= 5 us per row, logging included (bench_row_loop measures it).
// Usage: bench_log_mask [pairs]
// One side alone (the last line is the figure in ns per row):
//   bench_log_mask --mask|--log|--channel looked-up|repeated

#include "bench/common/PairedRuns.h"
#include "bench/log/LogChannelReader.h"
#include "platform/log/LogMask.h"
#include "platform/log/MainLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> linesOf(const std::string& kind) {
    const std::string answer =
        R"({"result":{"patient":{"prefix":"นาย","first_name":"สมชาย","last_name":"ใจดี"},"vaccine_certificate":[)"
        R"({"vaccination_list":[{"vaccine_manufacturer_name":"Pfizer","vaccine_date":"2021-06-07"},)"
        R"({"vaccine_manufacturer_name":"Moderna","vaccine_date":"2021-09-30"}]}]}})";
    if (kind == "repeated") return {"Check row : 1234 CID : 1100100001234"};
    return {"Check row : 1234 CID : 1100100001234",
            "GetSimpleHTTPMormot : immunization.kora.example:443:/api/ImmunizationHistory?cid="
            "1100100001234: > " +
                answer,
            "Request time : 12 ms"};
}

template <class F> double nsPerRow(const std::vector<std::string>& lines, int rows, F&& perLine) {
    const auto start = Clock::now();
    for (int i = 0; i < rows; ++i)
        for (const std::string& line : lines)
            perLine(line);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rows;
}

int runSide(const std::string& side, const std::string& kind) {
    const std::vector<std::string> lines = linesOf(kind);
    const int rows = 50000;
    std::optional<bench::LogChannelReader> reader;
    if (side == "--channel") {
        reader.emplace();
        reader->connectMainLog();
    }
    std::string out;
    auto mask = [&](const std::string& line) {
        if (plat::maskCompactJwts(line, out)) std::abort(); // nothing to mask in these lines
    };
    auto log = [](const std::string& line) { plat::LogMessage(line); };
    double ns = 0;
    for (int pass = 0; pass < 2; ++pass) // the first pass warms up and is discarded
        ns = side == "--mask" ? nsPerRow(lines, rows, mask) : nsPerRow(lines, rows, log);
    if (reader) {
        reader->waitUntilQuiet(std::chrono::milliseconds(200), std::chrono::seconds(20));
        std::printf("lines through the channel %llu of %zu\n",
                    static_cast<unsigned long long>(reader->lines()), 2 * rows * lines.size() + 1);
    }
    std::printf("%.1f ns per row\n", ns);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && argv[1][0] == '-') return runSide(argv[1], argv[2]);
    bench::Options o;
    o.pairs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
    o.unit = "ns";
    for (const std::string kind : {"looked-up", "repeated"}) {
        const std::string what =
            kind == "repeated" ? "a repeated-ID row (1 line)" : "a looked-up row (3 lines)";
        const bench::Side mask{"masking", bench::selfCommand({"--mask", kind}), bench::Figure::Printed};
        const bench::Side log{"LogMessage, no channel", bench::selfCommand({"--log", kind}),
                              bench::Figure::Printed};
        const bench::Side channel{"LogMessage, channel on", bench::selfCommand({"--channel", kind}),
                                  bench::Figure::Printed};
        if (!bench::comparePaired(
                 "Main log, " + what + ": token masking (A) against the whole LogMessage (B)", mask, log, o)
                 .ok)
            return 1;
        std::printf("\n");
        if (!bench::comparePaired("Main log, " + what +
                                      ": LogMessage with the channel on (A) against none (B)",
                                  channel, log, o)
                 .ok)
            return 1;
        std::printf("\n");
    }
    std::printf("goal: the loop's own cost <= 5000 ns/row, logging included (bench_row_loop)\n");
    return 0;
}
