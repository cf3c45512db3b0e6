#pragma once
// A small reader of "key=value" files with [sections]; no Qt, so the service client can use it.

#include <map>
#include <string>

namespace plat {

// Names and values are taken without the blanks, tabs and other control bytes around them.
class IniFile {
public:
    // A missing or unreadable file gives an empty set of values.
    static IniFile load(const std::string& path);
    static IniFile parse(const std::string& content);

    bool has(const std::string& section, const std::string& key) const;
    std::string value(const std::string& section, const std::string& key,
                      const std::string& fallback = {}) const;
    // False when the content is not UTF-8 text (a UTF-16 file, or one in another code page): it then gives
    // no values at all rather than misread ones.
    bool utf8() const { return m_utf8; }

private:
    std::map<std::string, std::string> m_values; // "section/key" with the section lower-cased
    bool m_utf8 = true;
};

} // namespace plat
