#pragma once
// Shared by the window tests: the application object, scripted UI seams, a private storage folder, the
// loopback token endpoint and tokens of exact lengths.

#include "app/MainFormUnit.h"
#include "app/UiSeams.h"
#include "service_client/ServiceSettings.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace apptest {

// A compact JWT of exactly `length` characters (header and payload decode to JSON objects).
std::string makeToken(int length);

// Whether a modal dialog opened now would wait for the user: once the application has been told to end,
// every new event loop (a dialog's included) returns at once.
bool modalLoopRuns();

// Fresh per test: scripted seams, storage.ini in a temporary folder.
class WindowEnvironment {
public:
    WindowEnvironment();
    ~WindowEnvironment();
    QString dir() const { return m_dir.path(); }
    QString iniPath() const;
    QString path(const QString& name) const;
    UiSeams& ui() { return UiSeams::instance(); }
    // A window as the program creates it, shown (the form storage restores on the first showing).
    std::unique_ptr<TMainForm> showWindow();
    // Reads the whole storage file (empty when absent).
    QString iniText() const;

private:
    QTemporaryDir m_dir;
};

// Sign-in goes to a loopback token endpoint (its port, and the CA file that its certificate comes from)
// for as long as this lives.
class SignInSettingsScope {
public:
    SignInSettingsScope(const std::string& port, const std::string& caFile);
    ~SignInSettingsScope();
    SignInSettingsScope(const SignInSettingsScope&) = delete;
    SignInSettingsScope& operator=(const SignInSettingsScope&) = delete;

private:
    ServiceSettings m_previous;
};

} // namespace apptest
