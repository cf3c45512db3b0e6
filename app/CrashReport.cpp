#include "app/CrashReport.h"

#include <QFont>
#include <QFontDatabase>

#include "app/UiSeams.h"
#include "platform/log/MainLog.h"

#include <QEvent>
#include <QWidget>

#include <clocale>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace CrashReport {

QString MessageOf(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("Unknown error");
}

QString TypeNameOf(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (!type) return QStringLiteral("unknown");
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> readable(
            abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
        return QString::fromUtf8(status == 0 && readable ? readable.get() : type->name());
    }
    return QStringLiteral("unknown");
}

void Report(std::exception_ptr error, const QString& where) noexcept {
    try {
        const QString message = MessageOf(error);
        const QString place = where + QStringLiteral(" (") + TypeNameOf(error) + QLatin1Char(')');
        plat::LogError(
            (QStringLiteral("Exception: ") + message + QStringLiteral(" in ") + place).toStdString());
        UiSeams::instance().crashReport(QApplication::activeWindow(), message, place);
    } catch (...) {
        // The report itself failed (no memory, a dialog error): the program still goes on.
    }
}

} // namespace CrashReport

TesmuraApplication::TesmuraApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // The toolkit gave the C library the desktop's locale. Numbers in files and in the services' texts are
    // written and read with a point whatever the desktop shows; the window's own formats come from QLocale.
    std::setlocale(LC_NUMERIC, "C");
    // The window and the workbooks ask for Tahoma, which carries Thai glyphs. Where it is missing, Loma
    // (Thai, drawn after Tahoma with the same metrics) stands in, so stacked Thai marks fit the rows the
    // way they do on the clerks' own machines instead of falling back to a taller font.
    const QStringList families = QFontDatabase::families();
    if (!families.contains(QStringLiteral("Tahoma")) && families.contains(QStringLiteral("Loma")))
        QFont::insertSubstitution(QStringLiteral("Tahoma"), QStringLiteral("Loma"));
}

bool TesmuraApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        QString where =
            receiver ? QString::fromLatin1(receiver->metaObject()->className()) : QStringLiteral("?");
        if (receiver && !receiver->objectName().isEmpty())
            where = receiver->objectName() + QLatin1Char(' ') + where;
        where += QStringLiteral(", event ") + QString::number(event ? int(event->type()) : -1);
        CrashReport::Report(std::current_exception(), where);
        return false;
    }
}
