#include "app/ServiceSettingsCheck.h"

#include "app/UiSeams.h"
#include "platform/log/MainLog.h"

#include <QString>

namespace {

void tell(QWidget* window, const std::string& text) {
    plat::LogError(text);
    UiSeams::instance().messageBox(window, QString::fromStdString(text));
}

} // namespace

void ReportServiceSettings(QWidget* window) {
    // Only what the window itself sends: sign-in, the history look-ups and the nationality table. The
    // client's other requests keep their own check when they are made.
    const std::string problem =
        ServiceSettings::current().problemText({ServiceNeed::KoraSignIn, ServiceNeed::Kora});
    if (problem.empty()) return;
    tell(window, problem + " Requests that need these settings are not sent until this is mended.");
}

bool ServiceSettingsReady(QWidget* window, ServiceNeed need, const char* what) {
    const std::string problem = ServiceSettings::current().problemText(need);
    if (problem.empty()) return true;
    tell(window, std::string(what) + " is not possible. " + problem);
    return false;
}
