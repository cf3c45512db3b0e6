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
    const std::string problem = ServiceSettings::current().problemText();
    if (problem.empty()) return;
    tell(window, problem + " Requests that need these values are not sent until they are set.");
}

bool ServiceSettingsReady(QWidget* window, ServiceNeed need, const char* what) {
    const std::string problem = ServiceSettings::current().problemText(need);
    if (problem.empty()) return true;
    tell(window, std::string(what) + " is not possible. " + problem);
    return false;
}
