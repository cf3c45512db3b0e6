// Prints what the token masking of the main log costs per row of the row check loop, which writes three
// lines for a looked-up row ("Check row", the look-up line with up to 1000 characters of the answer,
// "Request time") and one for a repeated ID. For each kind of row: the masking alone, and the whole
// LogMessage (masking included; no capture, no channel), in ns per row, as medians over alternating rounds,
// with the median of the per-round ratios. Goal of the loop as a whole: <= 5 us per row.
// Usage: bench_log_mask [rounds]

#include "platform/log/LogMask.h"
#include "platform/log/MainLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
    const char* what;
    std::vector<std::string> lines;
};

template <class F> double nsPerRow(const Row& row, int rows, F&& perLine) {
    const auto start = Clock::now();
    for (int i = 0; i < rows; ++i)
        for (const std::string& line : row.lines)
            perLine(line);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rows;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int rows = 20000;
    const std::string answer =
        R"({"result":{"patient":{"prefix":"นาย","first_name":"สมชาย","last_name":"ใจดี"},"vaccine_certificate":[)"
        R"({"vaccination_list":[{"vaccine_manufacturer_name":"Pfizer","vaccine_date":"2021-06-07"},)"
        R"({"vaccine_manufacturer_name":"Moderna","vaccine_date":"2021-09-30"}]}]}})";
    const std::vector<Row> kinds = {
        {"looked-up row",
         {"Check row : 1234 CID : 1100100001234",
          "GetSimpleHTTPMormot : immunization.kora.example:443:/api/ImmunizationHistory?cid="
          "1100100001234: > " +
              answer,
          "Request time : 12 ms"}},
        {"repeated ID", {"Check row : 1234 CID : 1100100001234"}},
    };
    std::printf("token masking in the main log: %d rounds of %d rows, alternating\n", rounds, rows);
    for (const Row& row : kinds) {
        std::vector<double> mask, log, ratio;
        std::string out;
        for (int r = 0; r < rounds; ++r) {
            const double m = nsPerRow(row, rows, [&](const std::string& line) {
                if (plat::maskCompactJwts(line, out)) std::abort(); // nothing to mask in these lines
            });
            const double l = nsPerRow(row, rows, [](const std::string& line) { plat::LogMessage(line); });
            mask.push_back(m);
            log.push_back(l);
            ratio.push_back(m / l);
        }
        std::printf("  %-14s masking %7.1f ns/row, LogMessage %7.1f ns/row, masking share %.1f%% "
                    "(min %.1f%%, max %.1f%%)\n",
                    row.what, median(mask), median(log), 100 * median(ratio),
                    100 * *std::min_element(ratio.begin(), ratio.end()),
                    100 * *std::max_element(ratio.begin(), ratio.end()));
    }
    std::printf("  goal: the loop's own cost <= 5000 ns/row, logging included\n");
    return 0;
}
