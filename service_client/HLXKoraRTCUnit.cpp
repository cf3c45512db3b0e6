#include "service_client/HLXKoraRTCUnit.h"

#include "platform/http/SimpleHttpClient.h"
#include "platform/log/LogMask.h"
#include "platform/log/MainLog.h"
#include "platform/text/Utf8.h"
#include "service_client/HLXEncryptionUtil.h"
#include "service_client/RealtimeFrame.h"
#include "service_client/ServiceSettings.h"

#include <atomic>
#include <iostream>

// ---- the unit's state
// ---------------------------------------------------------------------------------------

namespace {

std::mutex g_overrideMutex;
std::string g_hostOverride;
std::string g_portOverride;
std::atomic<std::uint64_t> g_bytesReceived{0};
std::atomic<std::uint64_t> g_bytesSent{0};

// Lines of custom-header text, ended by CR LF, CR or LF.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end;
        if (start < text.size() && text[start] == '\r') ++start;
        if (start < text.size() && text[start] == '\n') ++start;
    }
    return lines;
}

std::string lineName(const std::string& line) {
    const std::size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

// The value the line list gives for a name: after the '=' of the first line with that name (ignoring case).
std::string lineValue(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& line : lines) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos &&
            plat::equalsIgnoreCaseAscii(std::string_view(line).substr(0, eq), name))
            return line.substr(eq + 1);
    }
    return {};
}

std::string simpleUrl(bool useSSL, const std::string& server, const std::string& port,
                      const std::string& path) {
    return (useSSL ? "https://" : "http://") + server + (port.empty() ? "" : ":" + port) + path;
}

// The token as it goes into the bearer line. Line breaks at its ends (a token pasted with its line, or a
// sign-in answer that ends with one) are no part of it; one inside it still stops the request.
std::string bearerToken(const std::string& jwt) {
    const std::size_t first = jwt.find_first_not_of("\r\n");
    if (first == std::string::npos) return {};
    return jwt.substr(first, jwt.find_last_not_of("\r\n") - first + 1);
}

std::string bearerLine(const std::string& jwt) {
    const std::string token = bearerToken(jwt);
    return token.empty() ? std::string() : "Authorization: Bearer " + token;
}

// A line break in the token or the path would add lines to the request: such a request is not sent, and
// the log says why without the values (the token is a secret). True when the request may go out.
bool soundRequest(const char* method, const std::string& path, const std::string& jwt) {
    const char* what = bearerToken(jwt).find_first_of("\r\n") != std::string::npos ? "the bearer token"
                       : path.find_first_of("\r\n") != std::string::npos           ? "the path"
                                                                                   : nullptr;
    if (!what) return true;
    plat::LogError(std::string(method) + " : request not sent: " + what + " holds a line break");
    return false;
}

// The first n characters of the body read as UTF-8 text.
std::string firstCharacters(const std::string& bytes, std::size_t n) {
    const std::string text = plat::decodeUtf8Lenient(bytes);
    std::size_t count = 0, i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n) break;
            ++count;
        }
    }
    return text.substr(0, i);
}

// A response body as shown in the log: a bare access token is not written out, and a token inside the
// body is masked before the body is cut to its logged length, so no piece of it is left behind.
std::string loggableResponse(const std::string& text) {
    return LooksLikeCompactJwt(text) ? "***" : plat::maskedCompactJwts(text);
}

} // namespace

std::mutex& KoraJWTDecodingLock() {
    static std::mutex lock;
    return lock;
}

std::string KoraHostOverride() {
    std::lock_guard lock(g_overrideMutex);
    return g_hostOverride;
}

std::string KoraPortOverride() {
    std::lock_guard lock(g_overrideMutex);
    return g_portOverride;
}

void SetKoraHostOverride(const std::string& host) {
    std::lock_guard lock(g_overrideMutex);
    g_hostOverride = host;
}

void SetKoraPortOverride(const std::string& port) {
    std::lock_guard lock(g_overrideMutex);
    g_portOverride = port;
}

std::uint64_t KoraBytesReceived() {
    return g_bytesReceived.load(std::memory_order_relaxed);
}
std::uint64_t KoraBytesSent() {
    return g_bytesSent.load(std::memory_order_relaxed);
}

std::string KoraPasswordHash(const std::string& aPassword) {
    const std::string trimmed(plat::trimControl(aPassword));
    return plat::upperAscii(HMACSHA256Hex(plat::toAnsi(trimmed), ServiceSettings::current().HmacKey));
}

// ---- handlers of the realtime request frame --------------------------------------------------------------

void THLXKoraRTC::onConnect(plat::RtcHttpClient&) {}

void THLXKoraRTC::onConnectFail(plat::RtcHttpClient& Sender) {
    Sender.setTag(RealtimeFailureMark);
}

void THLXKoraRTC::onConnectError(plat::RtcHttpClient& Sender, const std::exception&) {
    Sender.setTag(RealtimeFailureMark);
}

void THLXKoraRTC::onDataIn(plat::RtcHttpClient& Sender) {
    g_bytesReceived.fetch_add(Sender.dataIn(), std::memory_order_relaxed);
}

void THLXKoraRTC::onDataOut(plat::RtcHttpClient& Sender) {
    g_bytesSent.fetch_add(Sender.dataOut(), std::memory_order_relaxed);
}

void THLXKoraRTC::RTCDataRequestOnBeginRequest(plat::RtcHttpClient& Sender) {
    plat::RtcRequest& request = Sender.request();
    const std::string data = request.info.asText("data");
    plat::LogMessage("RTCDataRequestOnBeginRequest method : " + request.method +
                     "Path : " + MaskSecretQueryValues(request.fileName) + " data : " + data);

    const std::string contentType = request.info.asText("content-type");
    request.contentType = contentType.empty() ? "application/json" : contentType;

    const std::string customHeader = request.info.asText("custom-header");
    if (!customHeader.empty()) {
        const std::vector<std::string> lines = splitLines(customHeader);
        for (const std::string& line : lines) {
            const std::string name = lineName(line);
            const std::string value = lineValue(lines, name);
            if (!name.empty() && !value.empty()) request.setHeader(name, value);
        }
    }
    if (const std::string v = request.info.asText("jwt-token"); !v.empty()) request.setHeader("jwt-token", v);
    if (const std::string v = request.info.asText("jwt-token-authorize"); !v.empty())
        request.setHeader("Authorization", "Bearer " + v);
    if (const std::string v = request.info.asText("basic-authorize"); !v.empty())
        request.setHeader("Authorization", "Basic " + v);

    if (request.method == "PUT") {
        plat::LogMessage("Put Data : " + data);
        Sender.write(data);
        return;
    }
    if (const std::string key = request.info.asText("key"); !key.empty())
        request.setHeader("Authorization", key);
    if (request.method == "POST") {
        plat::LogMessage("Post Data : " + data);
        Sender.write(data);
    } else {
        plat::LogMessage("Request Param : " + request.paramsText);
        Sender.write(request.paramsText);
    }
}

void THLXKoraRTC::RtcDataRequestDataReceived(plat::RtcHttpClient& Sender) {
    if (!Sender.response().done) return;
    const std::string body = Sender.read();
    Sender.info().setText("result", plat::decodeUtf8Lenient(body));
    Sender.setTag(
        RealtimeCompletionMark); // after the store: the waiting thread reads "result" once it sees this
}

// ---- generic GET methods ---------------------------------------------------------------------------------

std::string THLXKoraRTC::GetHttpsAPIService(const std::string& aServer, const std::string& aPort,
                                            const std::string& aPath, const std::string& aJWT, bool aUseSSL) {
    RealtimeFrameInput input;
    input.method = "GET";
    input.host = aServer;
    input.port = aPort;
    input.useSSL = aUseSSL;
    input.path = aPath;
    input.info = {{"jwt-token-authorize", aJWT}};
    input.sleepStepMs = 1;
    input.waitLimitMs = 10000;
    input.disconnect = false;
    input.closingLogLine = false;
    return RunRealtimeFrame(input);
}

std::string THLXKoraRTC::GetHttpsAPIServiceWithHTTPClient(plat::RtcHttpClient& RtcHttpClient1,
                                                          plat::RtcDataRequest& RtcDataRequest1,
                                                          const std::string& aPath, const std::string& aJWT) {
    RtcHttpClient1.setTag(0);
    // A result left from an earlier request on this client must not pass for the answer to this one.
    RtcHttpClient1.info().setText("result", "");
    if (!RtcDataRequest1.client()) RtcDataRequest1.setClient(&RtcHttpClient1);
    RtcDataRequest1.request().fileName = aPath;
    RtcDataRequest1.request().info.setText("jwt-token-authorize", aJWT);
    RtcDataRequest1.onBeginRequest = &THLXKoraRTC::RTCDataRequestOnBeginRequest;
    RtcDataRequest1.onDataReceived = &THLXKoraRTC::RtcDataRequestDataReceived;
    RtcDataRequest1.post();
    WaitForRealtimeCompletion(RtcHttpClient1, 1, 10000);
    const std::string result = RtcHttpClient1.info().asText("result");
    plat::LogMessage("PostKoraSmartHealthService result>" + result);
    return result;
}

// ---- sign-in token and public key ------------------------------------------------------------------------

std::string THLXKoraRTC::GetKoraAuthorizationToken(const std::string& aUserName, const std::string& aPassword,
                                                   const std::string& aHospitalCode, const std::string&) {
    // A hash made with an empty key can only be refused: no request goes out without the key.
    if (!ServiceSettings::current().readyFor(ServiceNeed::KoraSignIn,
                                             "THLXKoraRTC.GetKoraAuthorizationToken"))
        return {};
    const std::string passwordHash = KoraPasswordHash(aPassword);
    std::string result;
    try {
        const ServiceSettings& settings = ServiceSettings::current();
        const std::string path = "/token?Action=get_kora_access_token&user=" + plat::urlEncode(aUserName) +
                                 "&password_hash=" + passwordHash +
                                 "&hospital_code=" + plat::urlEncode(aHospitalCode);
        result = GetHttpsAPIService(settings.KoraHost, settings.KoraPort, path, "", true);
        plat::LogMessage("token : " + loggableResponse(result));
    } catch (...) {
        // The caller learns of a failure from the result alone.
    }
    return result;
}

std::string THLXKoraRTC::GetKoraAuthorizationPublicKey() {
    ServiceSettings settings = ServiceSettings::current();
    if (const std::string hostOverride = KoraHostOverride(); !hostOverride.empty())
        settings.KoraHost = hostOverride;
    if (!settings.readyFor(ServiceNeed::Kora, "THLXKoraRTC.GetKoraAuthorizationPublicKey")) return {};
    return GetHttpsAPIService(settings.KoraHost, settings.KoraPort, "/token?Action=get_public_key", "", true);
}

// ---- simple HTTP client requests --------------------------------------------------------------------------

std::string THLXKoraRTC::GetSimpleHTTPMormot(const plat::RawByteString& aServer,
                                             const plat::RawByteString& aPort,
                                             const plat::RawByteString& aPath,
                                             const plat::RawByteString& aJWT, bool aUseSSL) {
    int status = 0;
    return GetSimpleHTTPMormot(aServer, aPort, aPath, aJWT, aUseSSL, status);
}

std::string THLXKoraRTC::GetSimpleHTTPMormot(const plat::RawByteString& aServer,
                                             const plat::RawByteString& aPort,
                                             const plat::RawByteString& aPath,
                                             const plat::RawByteString& aJWT, bool aUseSSL,
                                             int& aStatusCode) {
    std::string result;
    aStatusCode = 0;
    if (soundRequest("GetSimpleHTTPMormot", aPath, aJWT)) {
        plat::SimpleHttpClient client(ServiceCaFile());
        const std::string line = bearerLine(aJWT);
        const std::string header = line.empty() ? std::string() : line + "\r\n";
        aStatusCode = client.request(simpleUrl(aUseSSL, aServer, aPort, aPath), "GET", header, "",
                                     "application/json;charset=utf-8", 10000);
        result = client.body();
    }
    plat::LogMessage("GetSimpleHTTPMormot : " + aServer + ":" + aPort + ":" + MaskSecretQueryValues(aPath) +
                     ": > " + firstCharacters(loggableResponse(result), 1000));
    return result;
}

std::string THLXKoraRTC::PostSimpleHTTPMormot(const plat::RawByteString& aServer,
                                              const plat::RawByteString& aPort,
                                              const plat::RawByteString& aPath,
                                              const plat::RawByteString& aJSON,
                                              const plat::RawByteString& aJWT, bool aUseSSL) {
    std::string result;
    if (soundRequest("PostSimpleHTTPMormot", aPath, aJWT)) {
        plat::SimpleHttpClient client(ServiceCaFile());
        const std::string line = bearerLine(aJWT);
        const std::string header = line.empty() ? std::string() : line + "\r\n";
        client.request(simpleUrl(aUseSSL, aServer, aPort, aPath), "POST", header, aJSON,
                       "application/json;charset=utf-8", 10000);
        result = client.body();
    }
    plat::LogMessage("PostSimpleHTTPMormot : " + aServer + ":" + aPort + ":" + MaskSecretQueryValues(aPath) +
                     ":" + aJSON + " > " + plat::decodeUtf8Lenient(loggableResponse(result)));
    return result;
}

plat::RawByteString THLXKoraRTC::PostSimpleHTTPMormotWithContentType(
    const plat::RawByteString& aServer, const plat::RawByteString& aPort, const plat::RawByteString& aPath,
    const plat::RawByteString& aJSON, const plat::RawByteString& aJWT,
    const plat::RawByteString& aContentType, bool aUseSSL) {
    if (!soundRequest("PostSimpleHTTPMormotWithContentType", aPath, aJWT)) return {};
    plat::SimpleHttpClient client(ServiceCaFile());
    client.request(simpleUrl(aUseSSL, aServer, aPort, aPath), "POST", bearerLine(aJWT), aJSON, aContentType,
                   60000);
    return client.body();
}

plat::RawByteString
THLXKoraRTC::GetSimpleHTTPMormotWithContentType(const std::string& aServer, const std::string& aPort,
                                                const std::string& aPath, const plat::RawByteString& aJSON,
                                                const plat::RawByteString& aJWT,
                                                const plat::RawByteString& aContentType, bool aUseSSL) {
    plat::SimpleHttpClient client(ServiceCaFile());
    const std::string url = simpleUrl(aUseSSL, aServer, aPort, aPath);
    plat::LogMessage("xGetSimpleHTTPMormotWithContentType : " + MaskSecretQueryValues(url));
    plat::LogMessage("post content -> " + aJSON);
    if (!soundRequest("GetSimpleHTTPMormotWithContentType", aPath, aJWT)) return {};
    client.request(plat::toAnsi(url), "GET", bearerLine(aJWT), aJSON, aContentType, 10000);
    // The body's bytes, read as UTF-8 text, in the ANSI code page.
    const plat::RawByteString result = plat::toAnsi(plat::decodeUtf8Lenient(client.body()));
    std::cout << "result->" << result << std::endl;
    return result;
}
