/*
 * Provides helpers for the window tests whose effects last only as long as their objects.
 * WindowEnvironment scripts the UI seams and points form storage into its own temporary folder,
 * and SignInSettingsScope swaps in loopback sign-in settings; each destructor undoes what its
 * constructor changed. makeToken searches for a JWT-shaped string of an exact length, and
 * modalLoopRuns checks whether a new event loop still processes events.
 */
#include "tests/app/AppTestSupport.h"

#include "app/CrashReport.h"
#include "app/FormStorage.h"

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>

namespace apptest {

namespace {
std::string base64Url(const std::string& bytes) {
    return QByteArray::fromStdString(bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}
} // namespace

// Each round adds one padding character to the payload, so the length left for the signature
// shrinks. The first signature length from 40 to 48 whose remainder by 4 is not 1 (a length no
// unpadded base64 text can have) is used; once it drops below 40, more padding cannot help.
std::string makeToken(int length) {
    const std::string header = base64Url(R"({"alg":"HS256","typ":"JWT"})");
    for (int pad = 0; pad < length; ++pad) {
        const std::string payload =
            base64Url(R"({"sub":"clerk","hospital_code":"10670","pad":")" + std::string(pad, 'x') + "\"}");
        const int signature = length - int(header.size() + payload.size() + 2);
        if (signature < 40) break;
        if (signature <= 48 && signature % 4 != 1)
            return header + "." + payload + "." + std::string(signature, 'S');
    }
    ADD_FAILURE() << "no token of length " << length;
    return {};
}

bool modalLoopRuns() {
    QEventLoop loop;
    // The timer exits with 1 only if the loop really dispatches events, so a loop that returns at
    // once gives some other code.
    QTimer::singleShot(0, &loop, [&loop] { loop.exit(1); });
    return loop.exec() == 1;
}

WindowEnvironment::WindowEnvironment() {
    UiSeams::instance().setScripted(true);
    UiSeams::instance().reset();
    // m_dir is constructed before this body runs, so its folder already exists when storage is
    // pointed at it.
    FormStorage::setIniPathOverride(iniPath());
}

WindowEnvironment::~WindowEnvironment() {
    UiSeams::instance().reset();
    FormStorage::setIniPathOverride(QString());
}

QString WindowEnvironment::iniPath() const {
    return path(QStringLiteral("storage.ini"));
}

QString WindowEnvironment::path(const QString& name) const {
    return m_dir.filePath(name);
}

std::unique_ptr<TMainForm> WindowEnvironment::showWindow() {
    auto form = std::make_unique<TMainForm>();
    form->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    return form;
}

QString WindowEnvironment::iniText() const {
    QFile file(iniPath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

SignInSettingsScope::SignInSettingsScope(const std::string& port, const std::string& caFile)
    : m_previous(ServiceSettings::current()) {
    ServiceSettings settings = m_previous;
    settings.KoraHost = "localhost";
    settings.KoraPort = port;
    settings.CAFile = caFile;
    settings.HmacKey = "!zqv&lerk%";
    ServiceSettings::setCurrent(settings);
}

SignInSettingsScope::~SignInSettingsScope() {
    ServiceSettings::setCurrent(m_previous);
}

} // namespace apptest
