/*
 * Splits text at dots into exactly three views into the input, with no copying, and rejects any
 * byte outside the base64url alphabet.
 */
#include "platform/text/CompactJwt.h"

namespace plat {

namespace {

bool isBase64UrlChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

std::optional<std::array<std::string_view, 3>> compactJwtParts(std::string_view text) {
    std::array<std::string_view, 3> parts;
    std::size_t count = 0, start = 0;
    // Running to i == size closes the last part, and a fourth part fails at once. Example: "a..c"
    // gives "a", "" and "c".
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (count == parts.size()) return std::nullopt;
            parts[count++] = text.substr(start, i - start);
            start = i + 1;
        } else if (!isBase64UrlChar(static_cast<unsigned char>(text[i]))) {
            return std::nullopt;
        }
    }
    if (count != parts.size()) return std::nullopt;
    return parts;
}

} // namespace plat
