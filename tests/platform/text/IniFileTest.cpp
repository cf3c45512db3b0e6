#include "platform/text/IniFile.h"

#include <gtest/gtest.h>

TEST(IniFile, SectionsKeysAndValuesWithSpecialCharacters) {
    const auto ini =
        plat::IniFile::parse("\xEF\xBB\xBF; comment\r\n[Kora]\r\nHost=a.example\r\nHmacKey=!zqv&lerk%\r\n"
                             "[Other]\nSuffix=:QELT-VR:%&913~+?\nEmpty=\n");
    EXPECT_EQ(ini.value("kora", "host"), "a.example");
    EXPECT_EQ(ini.value("Kora", "HmacKey"), "!zqv&lerk%");
    EXPECT_EQ(ini.value("Other", "Suffix"), ":QELT-VR:%&913~+?");
    EXPECT_TRUE(ini.has("Other", "Empty"));
    EXPECT_EQ(ini.value("Other", "Empty", "x"), "");
    EXPECT_FALSE(ini.has("Other", "Missing"));
    EXPECT_EQ(ini.value("Other", "Missing", "fallback"), "fallback");
}

TEST(IniFile, MissingFileIsEmpty) {
    EXPECT_FALSE(plat::IniFile::load("/nonexistent/service.ini").has("Kora", "Host"));
}

TEST(IniFile, BlanksAndTabsAroundNamesAndValuesAreDropped) {
    const struct {
        const char* line;
        const char* value;
    } cases[] = {
        {"Host=name", "name"},    {"Host = name", "name"},         {"Host=\tname", "name"},
        {"Host=name   ", "name"}, {"\tHost\t=\t name \t", "name"}, {"Host = two words ", "two words"},
        {"Host = ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto ini = plat::IniFile::parse(std::string(" [ Kora ] \r\n") + c.line + "\r\nPort = 443\r\n");
        EXPECT_TRUE(ini.has("Kora", "Host"));
        EXPECT_EQ(ini.value("Kora", "Host", "fallback"), c.value);
        EXPECT_EQ(ini.value("Kora", "Port"), "443");
        EXPECT_TRUE(ini.utf8());
    }
}

TEST(IniFile, TextThatIsNotUtf8GivesNoValues) {
    auto utf16le = [](const std::string& ascii, bool bom) {
        std::string out = bom ? "\xFF\xFE" : "";
        for (char c : ascii)
            out += std::string{c, '\0'};
        return out;
    };
    const std::string text = "[Kora]\r\nHost=a.example\r\n";
    const struct {
        const char* what;
        std::string content;
        bool utf8;
    } cases[] = {
        {"UTF-8", text, true},
        {"UTF-8 with its byte order mark", "\xEF\xBB\xBF" + text, true},
        {"UTF-8 with Thai", text + "[TelecomSMS]\r\nSender=วัคซีนดี\r\n", true},
        {"UTF-16 with its byte order mark", utf16le(text, true), false},
        {"UTF-16 without one", utf16le(text, false), false},
        {"Windows-874", text + "[TelecomSMS]\r\nSender=\xC7\xD1\xA4\xAB\xD5\xB9\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ini = plat::IniFile::parse(c.content);
        EXPECT_EQ(ini.utf8(), c.utf8);
        EXPECT_EQ(ini.has("Kora", "Host"), c.utf8);
    }
    EXPECT_TRUE(plat::IniFile::load("/nonexistent/service.ini").utf8()) << "no file is no text at all";
}
