#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace plat {

// The shape of a compact JWT: exactly three dot-separated parts of base64url characters (no padding). Gives
// the parts, any of which may be empty; what a caller needs beyond the shape (a signature, decodable JSON)
// it checks on the parts.
std::optional<std::array<std::string_view, 3>> compactJwtParts(std::string_view text);

} // namespace plat
