#pragma once
// Masking of access tokens in log text: every run that has the shape of a compact JWT (three base64url
// parts joined by dots, each long enough to be a token's header, claims and signature) becomes "***",
// wherever it stands in the text. Lines without such a run cost one scan and no allocation.

#include <string>
#include <string_view>

namespace plat {

// True when the text holds a token-shaped run; `out` then receives the masked text. False leaves `out`
// untouched.
bool maskCompactJwts(std::string_view text, std::string& out);

// The text with every token-shaped run masked.
std::string maskedCompactJwts(std::string_view text);

} // namespace plat
