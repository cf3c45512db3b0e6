// service.ini missing or incomplete: the window says at start-up which file lacks which key, the log says
// the same, and sign-in sends nothing without its key; with the whole file nothing is said and sign-in
// goes out. Real window (headless), real loopback token endpoint.

#include "service_client/ServiceSettings.h"
#include "app/MainFormUnit.h"
#include "app/ServiceSettingsCheck.h"
#include "platform/log/MainLog.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/HttpsStandIn.h"

#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Saves the process-wide ServiceSettings before each test and restores them afterwards, and owns
// the loopback HTTPS server whose port and CA file go into the generated ini text.
class ServiceIniAtStart : public ::testing::Test {
protected:
    // Each case replaces the current settings with setCurrent, so without this save and the
    // restore in TearDown, later tests would inherit the last case's settings.
    void SetUp() override { m_previous = ServiceSettings::current(); }
    void TearDown() override { ServiceSettings::setCurrent(m_previous); }

    // The lines of service.ini for the loopback endpoint, without the lines named in `leaveOut`.
    std::string iniText(const std::vector<std::string>& leaveOut) const {
        // Matching is by line prefix, so a leaveOut entry must be narrow enough to hit one line.
        // For example, "Host=" would drop all four Host lines, which is why a case uses
        // "Host=identity". Section headers stay when their keys are left out.
        const std::vector<std::string> lines = {"[Kora]",
                                                "Host=localhost",
                                                "Port=" + server.portText(),
                                                "HmacKey=!zqv&lerk%",
                                                "CidHashSuffix=:QELT-VR:%&913~+?",
                                                "[TLS]",
                                                "CAFile=" + test::HttpsStandIn::caFile(),
                                                "[Identity]",
                                                "Host=identity.example",
                                                "[CorpSMS]",
                                                "Host=corpsms.example",
                                                "Crpoldjjdh=u5Am1RxEl8RvXe3OzZj6YuQm0LvQf6L=",
                                                "[TelecomSMS]",
                                                "Host=telecomsms.example",
                                                "User=hlxsms01",
                                                "Password=k#r58qzt",
                                                "Sender=วัคซีนดี"};
        // Each kept line ends in "\n", including the last one, so the helper spaced never loses a
        // final line.
        std::string text;
        for (const std::string& line : lines) {
            bool skip = false;
            // Once any prefix matches, skip stays true for that line.
            for (const std::string& l : leaveOut)
                skip = skip || line.rfind(l, 0) == 0;
            if (!skip) text += line + "\n";
        }
        return text;
    }

    // A member, so the port it listens on is fixed for the whole test and every case's ini text
    // names the same endpoint.
    test::HttpsStandIn server;
    ServiceSettings m_previous;
};

// Blanks and tabs around every name and value, as people write ini files by hand.
std::string spaced(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        // Splits at the first '=', so a value that itself ends in '=' (the Credential line) keeps
        // its own '=' in the value part.
        if (const auto eq = line.find('='); eq != std::string::npos)
            line = " " + line.substr(0, eq) + " =\t" + line.substr(eq + 1) + "  \t";
        out += line + "\r\n";
    }
    return out;
}

// As some editors save it: UTF-16, little-endian, with its byte order mark.
std::string utf16(const std::string& text) {
    // The UTF-8 text goes through QString to UTF-16 code units; a character outside the basic
    // plane stays as two units.
    const std::u16string units = QString::fromStdString(text).toStdU16String();
    // The little-endian byte order mark goes first.
    std::string out = "\xFF\xFE";
    for (char16_t u : units)
        out += std::string{char(u & 0xFF), char(u >> 8)};
    return out;
}

} // namespace

TEST_F(ServiceIniAtStart, WhatSignInAndTheLookUpsNeedIsNamedAndSignInSendsNothingWithoutIt) {
    struct Case {
        const char* what;
        bool writeFile;
        std::vector<std::string> leaveOut;
        std::string extra;                                    // lines added at the end
        // When set, this function turns the assembled ini text into the bytes actually written, so
        // spacing and encoding are tested on otherwise complete content.
        std::function<std::string(const std::string&)> write; // how the file is written; null: as it stands
        std::vector<std::string> named;   // what the message and the log line name besides the file
        std::vector<std::string> unnamed; // what they do not name
        bool signInGoesOut;
    };
    // Even with no file at all, the start-up check and the sign-in refusal name only [Kora] Host,
    // Port and HmacKey, never these keys or sections.
    const std::vector<std::string> neverAtStart = {"CidHashSuffix", "[Identity]", "[CorpSMS]",
                                                   "[TelecomSMS]"};
    // The "empty" cases drop the key line and append a second [Kora] section holding the key with
    // no value, or only a blank for Port. A present but empty key must be named like a missing
    // one.
    const std::vector<Case> cases = {
        {"no service.ini",
         false,
         {},
         "",
         nullptr,
         {"was not found", "[Kora] Host", "[Kora] Port", "[Kora] HmacKey"},
         neverAtStart,
         false},
        {"no HMAC key", true, {"HmacKey="}, "", nullptr, {"[Kora] HmacKey"}, {"[Kora] Port"}, false},
        {"an empty HMAC key",
         true,
         {"HmacKey="},
         "[Kora]\nHmacKey=\n",
         nullptr,
         {"[Kora] HmacKey"},
         {},
         false},
        {"no port", true, {"Port="}, "", nullptr, {"[Kora] Port"}, {"[Kora] HmacKey"}, false},
        {"an empty port", true, {"Port="}, "[Kora]\nPort= \n", nullptr, {"[Kora] Port"}, {}, false},
        {"no key the window never needs",
         true,
         {"CidHashSuffix=", "Host=identity", "Credential=", "Password="},
         "",
         nullptr,
         {},
         {},
         true},
        {"blanks and tabs around names and values", true, {}, "", spaced, {}, {}, true},
        {"UTF-16", true, {}, "", utf16, {"must be saved as UTF-8"}, {}, false},
        {"the whole file", true, {}, "", nullptr, {}, {}, true},
    };
    // Registered once for all cases. requestCount is reset per case by clearRequests.
    server.reply("GET", "/token", {.body = apptest::makeToken(600), .contentType = "text/plain"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh environment per case, so shown messages and window state never carry over
        // between cases.
        apptest::WindowEnvironment env;
        const QString path = env.path("service.ini");
        // When writeFile is false, nothing is created at the path, which is what the "no
        // service.ini" case needs.
        if (c.writeFile) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            const std::string text = iniText(c.leaveOut) + c.extra;
            const std::string bytes = c.write ? c.write(text) : text;
            // The QFile closes at the end of this block, so the bytes are on disk before load
            // reads them.
            file.write(bytes.data(), qint64(bytes.size()));
        }
        // Installed before the window exists, so both the window and the settings check see this
        // case's settings.
        ServiceSettings::setCurrent(ServiceSettings::load(path.toStdString()));
        server.clearRequests();
        plat::LogCapture log;

        // Start-up as the program does it: the window, then the settings check.
        auto form = env.showWindow();
        ReportServiceSettings(form.get());
        const std::vector<QString> atStart = env.ui().messages();
        std::vector<std::string> errors;
        for (const plat::LogLine& line : log.lines())
            if (line.level == plat::LogLine::Level::Error) errors.push_back(line.text);
        if (c.named.empty()) {
            EXPECT_TRUE(atStart.empty());
            EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
        } else {
            ASSERT_EQ(atStart.size(), 1u);
            ASSERT_EQ(errors.size(), 1u);
            // The message and the error log line must pass the same checks: each names the file
            // path and every expected item, and names none of the unnamed ones.
            for (const std::string& text : {atStart[0].toStdString(), errors[0]}) {
                EXPECT_NE(text.find(path.toStdString()), std::string::npos) << text;
                for (const std::string& n : c.named)
                    EXPECT_NE(text.find(n), std::string::npos) << text;
                for (const std::string& n : c.unnamed)
                    EXPECT_EQ(text.find(n), std::string::npos) << text;
                // "!zqv" is the start of the HmacKey value written by iniText, so any text echoing
                // that value fails here.
                EXPECT_EQ(text.find("!zqv"), std::string::npos) << "no value is shown: " << text;
            }
        }

        // Clears the start-up message, so afterLogin holds only what clicking Button2 shows.
        env.ui().clearShown();
        form->HospitalCodeEdit->setText("10670");
        form->LoginEdit->setText("clerk");
        form->PasswordEdit->setText("Sesame");
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        const std::vector<QString> afterLogin = env.ui().messages();
        // Exactly one message either way: "OK" when the token request went out, otherwise a
        // refusal that names the same items and the file path.
        ASSERT_EQ(afterLogin.size(), 1u);
        if (c.signInGoesOut) {
            EXPECT_EQ(server.requestCount(), 1u);
            EXPECT_EQ(afterLogin[0], "OK");
        } else {
            // Zero requests means the click reached nothing at the loopback endpoint.
            EXPECT_EQ(server.requestCount(), 0u);
            for (const std::string& n : c.named)
                EXPECT_TRUE(afterLogin[0].contains(QString::fromStdString(n))) << afterLogin[0].toStdString();
            EXPECT_TRUE(afterLogin[0].contains(path)) << afterLogin[0].toStdString();
            EXPECT_FALSE(form->signedIn());
        }
    }
}
