#include "platform/http/CurlSupport.h"

#include <mutex>

namespace plat::detail {

void ensureCurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void applyTlsVerification(CURL* handle, const std::string& caFile) {
    // HTTP/1.1 on every connection, as the services were built for; ALPN would otherwise offer HTTP/2.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system CAs come from the hashed folder, so that an extra CA file adds to them instead of
    // replacing the default bundle.
    curl_easy_setopt(handle, CURLOPT_CAPATH, "/etc/ssl/certs");
    if (!caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
}

curl_slist* appendHeaderLines(curl_slist* list, const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) list = curl_slist_append(list, text.substr(start, end - start).c_str());
        start = end;
        if (start < text.size() && text[start] == '\r') ++start;
        if (start < text.size() && text[start] == '\n') ++start;
    }
    return list;
}

} // namespace plat::detail
