// Program entry: logging comes up, then the application and its main window; returns when the window has
// closed. The stale log file beside the executable is removed while the units initialise, before this runs.

#include "app/CrashReport.h"
#include "app/HLXApplicationConstUnit.h"
#include "app/HLXApplicationUtil.h"
#include "app/LocaleFormatSettings.h"
#include "app/MainFormUnit.h"
#include "app/ServiceSettingsCheck.h"
#include "platform/log/MainLog.h"

#include <memory>

// The application-wide units initialise with the program; this reference keeps them linked in.
__attribute__((used)) static void (*const g_applicationUnits)() noexcept =
    &HLXApplicationUtil::DeleteStaleLogFile;

int main(int argc, char** argv) {
    plat::SetLogAppName(plat::ExecutableFileName());
    plat::SetLogConnections("tcp()");
    plat::SetLogEnabled(true);
    plat::EnterProcess();

    TesmuraApplication app(argc, argv);
    TesmuraApplication::setApplicationName(QString::fromUtf8(HLXApplicationConst::ApplicationName));
    TesmuraApplication::setApplicationVersion(QString::fromUtf8(HLXApplicationConst::ApplicationVersion));
    ApplySystemFormatSettings();

    int result = 0;
    // An error while the window is created is reported like any other; the program then ends.
    std::unique_ptr<TMainForm> mainForm;
    CrashReport::Guard(QStringLiteral("TMainForm.Create"), [&] { mainForm = std::make_unique<TMainForm>(); });
    if (mainForm) {
        mainForm->show();
        ReportServiceSettings(mainForm.get());
        result = TesmuraApplication::exec();
    }
    return result;
}
