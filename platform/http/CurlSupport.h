#pragma once
// What both HTTP clients set up the same way on their libcurl handles. Internal to platform_http.

#include <curl/curl.h>

#include <string>

namespace plat::detail {

// curl_global_init, once per process, before the first handle.
void ensureCurlGlobalInit();

// Peer and host name always verified, against the system CAs (the system folder, set explicitly) plus the
// extra PEM file when given. Also pins HTTP/1.1.
void applyTlsVerification(CURL* handle, const std::string& caFile);

// Splits header text into lines (a line ends at CR LF, CR or LF) and appends the non-empty ones.
curl_slist* appendHeaderLines(curl_slist* list, const std::string& text);

} // namespace plat::detail
