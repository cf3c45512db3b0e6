/*
 * Byte-level text helpers. wellFormedLength decides whether a valid UTF-8 sequence starts at a
 * position, and maximalSubpart decides how many bytes one replacement covers when none does.
 * Validation, lenient decoding and UTF-16 counting are built on these two. Windows-874 conversion
 * goes through a 256-entry table that iconv builds once, on first use.
 */
#include "platform/text/Utf8.h"

#include <cerrno>
#include <iconv.h>
#include <mutex>
#include <stdexcept>

namespace plat {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed (RFC 3629 table).
std::size_t wellFormedLength(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t left = s.size() - i;
    if (c < 0x80) return 1;
    // Each lead range comes with its allowed second-byte range: the narrow range after E0 and F0
    // rejects overlong forms, after ED the surrogates, and after F4 values above U+10FFFF. cont
    // also fails past the end, so a truncated sequence gives 0.
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
    if (c == 0xE0) return cont(i + 1, 0xA0, 0xBF) && cont(i + 2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (c == 0xF0) return cont(i + 1, 0x90, 0xBF) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

// How many bytes of an ill-formed sequence form one "maximal subpart" (replaced by one U+FFFD).
std::size_t maximalSubpart(std::string_view s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return 1;
    // Counts the lead byte plus each continuation byte that stays in range, up to the first one
    // that does not. Example: E0 A0 41 gives 2, because E0 needs A0..BF next and 41 breaks the
    // run; one replacement covers E0 A0 and 41 is then read as ASCII. A byte that cannot lead,
    // such as 80 or F5, gives 1.
    std::size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) break;
    }
    return k;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

class Iconv {
public:
    // A missing code page throws here, and through the table constructor it also throws from the
    // first call to ansiTables.
    Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {
        if (m_cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: code page not available");
    }
    ~Iconv() { iconv_close(m_cd); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    // Converts one unit; returns false when the code page has no mapping for it.
    bool convert(std::string_view in, std::string& out) {
        // Resets the conversion state first, so one unit cannot affect the next. Any failure,
        // including a byte the code page leaves undefined, returns false.
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        char buf[16];
        char* inp = const_cast<char*>(in.data());
        std::size_t inLeft = in.size();
        char* outp = buf;
        std::size_t outLeft = sizeof buf;
        if (iconv(m_cd, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1)) return false;
        out.append(buf, outp);
        return true;
    }

private:
    iconv_t m_cd;
};

struct AnsiTables {
    // Byte -> UTF-8 (empty when undefined), and a lookup back from code point.
    std::string toUtf8[256];
    // Converts every byte value once. An empty entry marks an undefined byte: fromAnsi turns it
    // into kReplacement, and toAnsi never matches it.
    AnsiTables() {
        Iconv conv("UTF-8", "CP874");
        for (int byte = 0; byte < 256; ++byte) {
            const char c = static_cast<char>(byte);
            std::string out;
            if (conv.convert(std::string_view(&c, 1), out)) toUtf8[byte] = out;
        }
    }
};

const AnsiTables& ansiTables() {
    // Built on first use; C++ runs the initialisation of a function-local static only once, even
    // with several threads.
    static const AnsiTables tables;
    return tables;
}

} // namespace

std::string decodeUtf8Lenient(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len = wellFormedLength(bytes, i);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            i += maximalSubpart(bytes, i);
        }
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = wellFormedLength(bytes, i);
        if (!len) return false;
        i += len;
    }
    return true;
}

RawByteString toAnsi(std::string_view utf8) {
    // Making the text well formed first guarantees that wellFormedLength never returns 0 below,
    // where a 0 would stop i from advancing.
    const std::string text = isValidUtf8(utf8) ? std::string(utf8) : decodeUtf8Lenient(utf8);
    const AnsiTables& t = ansiTables();
    RawByteString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = wellFormedLength(text, i);
        if (len == 1) {
            out.push_back(text[i]);
        } else {
            const std::string_view ch(text.data() + i, len);
            char found = '?';
            // Searches the 128 upper byte values linearly for each non-ASCII character. A
            // character that no byte maps to becomes '?'.
            for (int byte = 0x80; byte < 256; ++byte)
                if (t.toUtf8[byte] == ch) {
                    found = static_cast<char>(byte);
                    break;
                }
            out.push_back(found);
        }
        i += len;
    }
    return out;
}

std::string fromAnsi(std::string_view bytes) {
    const AnsiTables& t = ansiTables();
    std::string out;
    // Reserves three bytes per input byte, the length of kReplacement. Bytes below 0x80 are copied
    // without using the table.
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        if (c < 0x80) out.push_back(static_cast<char>(c));
        else if (!t.toUtf8[c].empty()) out += t.toUtf8[c];
        else out += kReplacement;
    }
    return out;
}

std::string urlEncode(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
            c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // Example: '/' (0x2F) becomes %2F, from hex[0x2F >> 4] and hex[0x2F & 0x0F]; "a b"
            // becomes "a+b".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string_view trimControl(std::string_view text) {
    // Every byte up to 0x20 counts as blank, including space, tab, CR, LF and NUL, and all-blank
    // input gives an empty view. The result points into text, so text must outlive it.
    std::size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    return text.substr(b, e - b);
}

std::string upperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void appendUtf8(std::string& out, char32_t cp) {
    // Invalid values are replaced before encoding, so every output is a well-formed sequence.
    // Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Counts UTF-16 units for what decodeUtf8Lenient would produce. A four-byte sequence lies above
// U+FFFF and takes a surrogate pair, every other character takes one unit, and each ill-formed
// subpart takes one unit for its replacement. Example: "a" plus one four-byte character gives 3.
std::size_t utf16Length(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t len = wellFormedLength(utf8, i);
        if (len == 0) {
            ++n;
            i += maximalSubpart(utf8, i);
        } else {
            n += len == 4 ? 2 : 1;
            i += len;
        }
    }
    return n;
}

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty pattern would match at every position without advancing, so the text is returned
    // unchanged instead.
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // Matches do not overlap, and the search resumes after each one: "aaa" with "aa" replaced
        // by "b" gives "ba".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

} // namespace plat
