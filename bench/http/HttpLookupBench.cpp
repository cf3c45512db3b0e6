// Sequential history-style GETs to a loopback HTTPS server behind a proxy that delays every chunk by a
// fixed time each way: time per request of
//   (A) a new connection (and a full TLS handshake) per request, and
//   (B) THLXKoraRTC::GetSimpleHTTPMormot, which reuses the connection and TLS session,
// paired: A and B alternate, each run a fresh process with its own server and proxy
// (bench/common/PairedRuns.h); the median of the per-pair ratios A/B of the mean times, and one look-up of
// B (the median request of a run) against one round trip through the proxy (goal: within 1.10 at the
// median of the runs).
//
// Usage: bench_http_lookup [requests=50] [delay each way in ms=10] [pairs=7]
// One side alone (what the comparison starts; the last line is the mean in ms per request):
//   bench_http_lookup --new|--kept REQUESTS DELAY_MS

#include "bench/common/PairedRuns.h"
#include "platform/log/MainLog.h"
#include "service_client/HLXKoraRTCUnit.h"
#include "service_client/ServiceSettings.h"
#include "tests/support/DelayProxy.h"
#include "tests/support/HttpsStandIn.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// What a client without reuse does: its own handle, a new connection and a full handshake, closed after.
std::string newConnectionGet(const std::string& url, const std::string& caFile, const std::string& token) {
    std::string body;
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json;charset=utf-8");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return body;
}

double mean(const std::vector<double>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string historyAnswer() {
    std::string vaccines;
    for (int i = 0; i < 6; ++i) {
        if (i) vaccines += ",";
        vaccines += "{\"vaccine_name\":\"Vaccine " + std::to_string(i) +
                    "\",\"immunization_datetime\":\"2021-0" + std::to_string(i + 1) +
                    "-15T10:30:00\",\"vaccine_manufacturer\":\"Maker\",\"lot_number\":\"LOT" +
                    std::to_string(i) + "\",\"hospital_name\":\"โรงพยาบาลตัวอย่าง\"}";
    }
    return "{\"MessageCode\":200,\"result\":{\"patient\":{\"cid\":\"1234567890123\",\"first_name\":\"สมชาย\","
           "\"last_name\":\"ใจดี\"},\"vaccine_certificate\":[{\"vaccination_list\":[" +
           vaccines + "]}]}}";
}

} // namespace

// One side: n requests, each timed, through a fresh server and proxy.
int runSide(bool newConnections, int n, int delayMs) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    test::HttpsStandIn server;
    const std::string answer = historyAnswer();
    server.setDefaultReply({.body = answer});
    test::DelayProxy proxy(server.port(), std::chrono::milliseconds(delayMs));
    const std::string port = std::to_string(proxy.port());
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
    auto path = [](int i) { return "/api/ImmunizationHistory?cid=" + std::to_string(1100000000000LL + i); };

    ServiceSettings settings = ServiceSettings::current();
    settings.KoraHost = "localhost";
    settings.KoraPort = port;
    settings.CAFile = test::HttpsStandIn::caFile();
    ServiceSettings::setCurrent(settings);

    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        const std::string got =
            newConnections ? newConnectionGet("https://localhost:" + port + path(i), server.caFile(), token)
                           : THLXKoraRTC::GetSimpleHTTPMormot("localhost", port, path(i), token, true);
        if (got != answer) {
            std::fprintf(stderr, "unexpected answer\n");
            return 1;
        }
        times.push_back(msSince(start));
    }
    std::printf("%zu connections; first request %.2f ms; median %.3f ms\n", proxy.connectionCount(),
                times.front(), median(times));
    std::printf("mean %.3f ms per request\n", mean(times));
    proxy.stop();
    server.stop();
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 3 && (std::strcmp(argv[1], "--new") == 0 || std::strcmp(argv[1], "--kept") == 0))
        return runSide(std::strcmp(argv[1], "--new") == 0, std::max(2, std::atoi(argv[2])),
                       std::max(0, std::atoi(argv[3])));
    const int n = argc > 1 ? std::max(2, std::atoi(argv[1])) : 50;
    const int delayMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;
    const int pairs = argc > 3 ? std::max(5, std::atoi(argv[3])) : 7;
    const std::string nText = std::to_string(n), delayText = std::to_string(delayMs);
    const bench::Side fresh{"new connection per request", bench::selfCommand({"--new", nText, delayText}),
                            bench::Figure::Printed};
    const bench::Side kept{"GetSimpleHTTPMormot (kept)", bench::selfCommand({"--kept", nText, delayText}),
                           bench::Figure::Printed};
    bench::Options o;
    o.pairs = pairs;
    o.unit = "ms";
    const bench::PairedResult r = bench::comparePaired(
        "HTTP look-up: " + nText + " sequential GETs through a " + delayText +
            " ms each-way delay proxy, mean per request: a new connection per request (A) against the kept "
            "connection (B)",
        fresh, kept, o);
    if (!r.ok) return 1;
    if (delayMs > 0) {
        // The mean carries the first request's connection and handshake, spread over the run; the median is
        // one look-up on the kept connection, which the goal speaks of.
        const double roundTrip = 2.0 * delayMs;
        std::vector<double> means, medians;
        for (const bench::Run& run : r.b) {
            means.push_back(run.figure / roundTrip);
            const std::size_t at = run.output.rfind("median ");
            medians.push_back(at == std::string::npos ? 0 : std::atof(run.output.c_str() + at + 7) / roundTrip);
        }
        const bench::Stats m = bench::statsOf(means), d = bench::statsOf(medians);
        std::printf("  B mean / one round trip (%.1f ms):   median %.3f (min %.3f, max %.3f)\n", roundTrip, m.median,
                    m.min, m.max);
        std::printf("  B median / one round trip (%.1f ms): median %.3f (min %.3f, max %.3f)  goal <= 1.1: %s\n",
                    roundTrip, d.median, d.min, d.max, d.median <= 1.10 ? "met" : "MISSED");
    }
    return 0;
}
