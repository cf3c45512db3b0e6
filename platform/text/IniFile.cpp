/*
 * Reads an INI file whole and rejects it unless it is valid UTF-8 with no NUL bytes. It then walks
 * the lines, tracking the current section, and stores each value under keyOf, so lookups by has
 * and value ignore ASCII case in both the section and the key.
 */
#include "platform/text/IniFile.h"

#include "platform/text/Utf8.h"

#include <fstream>
#include <sstream>

namespace plat {

namespace {
std::string keyOf(const std::string& section, const std::string& key) {
    return lowerAscii(section) + "/" + lowerAscii(key);
}
} // namespace

IniFile IniFile::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse(ss.str());
}

IniFile IniFile::parse(const std::string& content) {
    IniFile ini;
    // A NUL byte is no part of text, but each ASCII character of UTF-16 carries one.
    if (!isValidUtf8(content) || content.find('\0') != std::string::npos) {
        ini.m_utf8 = false;
        return ini;
    }
    std::string section;
    std::istringstream in(content);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        // Only the first line may start with these three bytes; they are dropped before trimming.
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        first = false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string_view t = trimControl(line);
        if (t.empty() || t.front() == ';' || t.front() == '#') continue;
        // A section header needs brackets at both trimmed ends. A key that comes before any header
        // falls in section "" and is stored as "/key".
        if (t.front() == '[' && t.back() == ']') {
            section = std::string(trimControl(t.substr(1, t.size() - 2)));
            continue;
        }
        // Only the first '=' splits, so "a = b=c" gives key "a" and value "b=c". A later duplicate
        // of a key overwrites the earlier one.
        const auto eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        // Blanks around the '=' are layout ("Host = name"); inside a value every printable byte counts.
        ini.m_values[keyOf(section, std::string(trimControl(t.substr(0, eq))))] =
            std::string(trimControl(t.substr(eq + 1)));
    }
    return ini;
}

bool IniFile::has(const std::string& section, const std::string& key) const {
    return m_values.count(keyOf(section, key)) != 0;
}

std::string IniFile::value(const std::string& section, const std::string& key,
                           const std::string& fallback) const {
    const auto it = m_values.find(keyOf(section, key));
    return it == m_values.end() ? fallback : it->second;
}

} // namespace plat
