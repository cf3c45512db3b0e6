#include "service_client/RealtimeFrame.h"

#include "platform/http/RtcHttpClient.h"
#include "platform/log/MainLog.h"
#include "platform/text/CompactJwt.h"
#include "platform/text/Utf8.h"
#include "service_client/HLXKoraRTCUnit.h"
#include "service_client/ServiceSettings.h"

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <time.h>

std::uint32_t SystemTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

void WaitForRealtimeCompletion(const plat::RtcHttpClient& client, std::uint32_t sleepStepMs,
                               std::uint32_t waitLimitMs, const TickClock& tickClock) {
    const auto tick = [&]() -> std::uint64_t { return tickClock ? tickClock() : SystemTickCount(); };
    const std::uint64_t t0 = tick();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepStepMs));
        if (client.tag() == RealtimeCompletionMark) return;
        const std::uint64_t t = tick();
        const std::uint64_t elapsed = t >= t0 ? t - t0 : t0 - t;
        if (elapsed > waitLimitMs) return;
    }
}

std::string ServiceCaFile() {
    const std::string& file = ServiceSettings::current().CAFile;
    if (file.empty() || file.front() == '/') return file;
    return plat::ExecutableDir() + "/" + file;
}

std::string RunRealtimeFrame(const RealtimeFrameInput& input) {
    // The code-page step: the realtime client's single-byte code page is Windows-874 for the whole process.
    std::string result;
    {
        auto client = std::make_unique<plat::RtcHttpClient>();
        client->onConnect = &THLXKoraRTC::onConnect;
        client->onConnectError = &THLXKoraRTC::onConnectError;
        client->onConnectFail = &THLXKoraRTC::onConnectFail;
        client->onDataIn = &THLXKoraRTC::onDataIn;
        client->onDataOut = &THLXKoraRTC::onDataOut;
        client->serverPort = input.port;
        client->useSSL = input.useSSL;
        client->caFile = ServiceCaFile();
        auto request = std::make_unique<plat::RtcDataRequest>();

        // Clean-up on every path: the data request first, then (when asked) an immediate disconnect, then the
        // client, whose destruction aborts a transfer still running so that a late response is dropped.
        struct CleanUp {
            std::unique_ptr<plat::RtcDataRequest>& request;
            std::unique_ptr<plat::RtcHttpClient>& client;
            bool disconnect;
            ~CleanUp() {
                request.reset();
                if (disconnect) client->disconnectNow();
                client.reset();
            }
        } cleanUp{request, client, input.disconnect};

        client->serverAddr = input.host;
        request->setClient(client.get());
        plat::RtcRequest& r = request->request();
        r.host = client->serverAddr;
        r.method = input.method;
        r.fileName = input.path;
        for (const auto& [name, value] : input.info)
            r.info.setText(name, value);
        request->onBeginRequest = &THLXKoraRTC::RTCDataRequestOnBeginRequest;
        request->onDataReceived = &THLXKoraRTC::RtcDataRequestDataReceived;
        request->post();
        WaitForRealtimeCompletion(*client, input.sleepStepMs, input.waitLimitMs, input.tickClock);
        result = client->info().asText("result");
    }
    if (input.closingLogLine) plat::LogMessage("PostKoraSmartHealthService result>" + result);
    return result;
}

namespace {

bool isSecretName(std::string_view name) {
    static constexpr std::array<std::string_view, 10> secrets = {
        "password_hash",  "password",      "passwd", "pwd",          "pass",
        "consumersecret", "client_secret", "secret", "access_token", "api_key"};
    for (std::string_view s : secrets)
        if (plat::equalsIgnoreCaseAscii(name, s)) return true;
    return false;
}

} // namespace

std::string MaskSecretQueryValues(std::string_view path) {
    std::size_t start = path.rfind('?');
    if (start == std::string_view::npos) start = path.find('/');
    if (start == std::string_view::npos) return std::string(path);
    ++start;
    std::string out(path.substr(0, start));
    while (start <= path.size()) {
        std::size_t end = path.find('&', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view item = path.substr(start, end - start);
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos && isSecretName(item.substr(0, eq))) {
            out += item.substr(0, eq + 1);
            out += "***";
        } else {
            out += item;
        }
        if (end < path.size()) out += '&';
        start = end + 1;
    }
    return out;
}

bool LooksLikeCompactJwt(std::string_view text) {
    text = plat::trimControl(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    // An unsigned token (empty signature) is still a token to hide.
    const auto parts = plat::compactJwtParts(text);
    return parts && !(*parts)[0].empty() && !(*parts)[1].empty();
}
