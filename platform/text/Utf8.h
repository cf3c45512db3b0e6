#pragma once
// UTF-8 text helpers, the ANSI code page (Windows-874) and the URL encoding the services expect.
// Text is UTF-8 in std::string; a byte string is a std::string of raw bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

using RawByteString = std::string;

// Decodes bytes as UTF-8; every ill-formed sequence becomes U+FFFD. Never fails.
std::string decodeUtf8Lenient(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// UTF-8 text to Windows-874 bytes; a character the code page lacks becomes '?'.
RawByteString toAnsi(std::string_view utf8);
// Windows-874 bytes to UTF-8; a byte the code page leaves undefined becomes U+FFFD.
std::string fromAnsi(std::string_view bytes);

// Bytes 0-9 A-Z a-z - . _ stay, space becomes '+', every other byte "%XX" (upper-case hex).
std::string urlEncode(std::string_view bytes);

// Drops bytes 0x00..0x20 at both ends.
std::string_view trimControl(std::string_view text);
std::string upperAscii(std::string_view text);
std::string lowerAscii(std::string_view text);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values past U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);
// Number of UTF-16 code units the text takes (what a Windows edit control counts).
std::size_t utf16Length(std::string_view utf8);

// True when the text holds a CR or LF: such a request path or header value would add lines to the request.
bool hasLineBreak(std::string_view text);

// Replaces every occurrence of `from` left to right; inserted text is never scanned again.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

} // namespace plat
