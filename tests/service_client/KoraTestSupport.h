#pragma once
// Points the service client at a loopback stand-in for the length of a test.

#include "platform/log/MainLog.h"
#include "service_client/ServiceSettings.h"
#include "tests/support/HttpsStandIn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test {

class KoraSettingsScope {
public:
    explicit KoraSettingsScope(const HttpsStandIn& server, const std::string& host = "localhost")
        : m_saved(ServiceSettings::current()) {
        ServiceSettings s = m_saved;
        s.KoraHost = host;
        s.KoraPort = server.portText();
        s.CAFile = HttpsStandIn::caFile();
        s.HmacKey = "!zqv&lerk%";
        ServiceSettings::setCurrent(s);
    }
    ~KoraSettingsScope() { ServiceSettings::setCurrent(m_saved); }

private:
    ServiceSettings m_saved;
};

// A request refused for a line break: nothing reached the server, and the log holds one error line that
// says the request was not sent and shows nothing of the offending value ("X-Injected..."); no line shows a
// value marked "secret-".
inline void expectRefusedForALineBreak(const HttpsStandIn& server, const plat::LogCapture& log) {
    EXPECT_EQ(server.requestCount(), 0u);
    std::vector<std::string> errors;
    for (const plat::LogLine& line : log.lines())
        if (line.level == plat::LogLine::Level::Error) errors.push_back(line.text);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("not sent"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("X-Injected"), std::string::npos) << errors[0];
    for (const std::string& line : log.texts())
        EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
}

} // namespace test
