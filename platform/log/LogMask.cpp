#include "platform/log/LogMask.h"

#include <array>
#include <cstring>

namespace plat {

namespace {

// The smallest header a signed token has ({"alg":"HS256"} is 20 characters encoded), and a signature
// length below every real one (an HMAC-SHA256 signature is 43): dotted host and file names stay readable.
constexpr std::size_t kMinHeader = 16;
constexpr std::size_t kMinClaims = 2;
constexpr std::size_t kMinSignature = 16;

constexpr std::array<bool, 256> makeRunTable() {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = true;
    t['-'] = t['_'] = t['.'] = true;
    return t;
}
constexpr std::array<bool, 256> kRunChar = makeRunTable();

bool isRunChar(char c) {
    return kRunChar[static_cast<unsigned char>(c)];
}

// Whether three consecutive dot-separated parts of the run have a token's shape.
bool holdsToken(const char* begin, const char* end) {
    std::size_t len[3] = {0, 0, 0}; // the last three parts, oldest first
    std::size_t parts = 0, current = 0;
    for (const char* p = begin;; ++p) {
        if (p == end || *p == '.') {
            len[0] = len[1];
            len[1] = len[2];
            len[2] = current;
            ++parts;
            if (parts >= 3 && len[0] >= kMinHeader && len[1] >= kMinClaims && len[2] >= kMinSignature)
                return true;
            if (p == end) return false;
            current = 0;
        } else {
            ++current;
        }
    }
}

} // namespace

bool maskCompactJwts(std::string_view text, std::string& out) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t scanFrom = 0; // everything before has been looked at
    std::size_t copied = 0;   // text before this is already in `out` (once something matched)
    bool masked = false;
    while (scanFrom < size) {
        const void* dot = std::memchr(data + scanFrom, '.', size - scanFrom);
        if (!dot) break;
        const std::size_t d = static_cast<std::size_t>(static_cast<const char*>(dot) - data);
        // The run of base64url characters and dots around this dot. The character before scanFrom ended
        // the previous run, so the run cannot reach back past it.
        std::size_t runBegin = d;
        while (runBegin > scanFrom && isRunChar(data[runBegin - 1]))
            --runBegin;
        std::size_t runEnd = d + 1;
        while (runEnd < size && isRunChar(data[runEnd]))
            ++runEnd;
        if (holdsToken(data + runBegin, data + runEnd)) {
            // Dots around the run (a full stop after it) are not part of the token.
            std::size_t a = runBegin, b = runEnd;
            while (data[a] == '.')
                ++a;
            while (data[b - 1] == '.')
                --b;
            if (!masked) {
                out.clear();
                out.reserve(size);
                masked = true;
            }
            out.append(data + copied, a - copied);
            out += "***";
            copied = b;
        }
        scanFrom = runEnd;
    }
    if (!masked) return false;
    out.append(data + copied, size - copied);
    return true;
}

std::string maskedCompactJwts(std::string_view text) {
    std::string out;
    return maskCompactJwts(text, out) ? out : std::string(text);
}

} // namespace plat
