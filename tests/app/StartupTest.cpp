// Start-up: the stale log file beside the executable goes, nothing else does; the program itself starts
// headless and removes it before its window exists.

#include "app/HLXApplicationUtil.h"
#include "app/LocaleFormatSettings.h"
#include "platform/datetime/FormatDateTime.h"
#include "platform/log/MainLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {
// Creates or truncates the file with one byte. The ASSERT returns only from this helper, so the
// calling test goes on.
void touch(const QString& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
}

// A copy of the program with its settings in a folder of its own.
QString copyProgramTo(const QTemporaryDir& dir) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function. The
    // service.ini copy is unchecked, so a build with no service.ini beside it still runs.
    const QString exe = dir.filePath("tesmura");
    EXPECT_TRUE(QFile::copy(QStringLiteral(TESMURA_EXECUTABLE), exe));
    QFile::copy(QFileInfo(QStringLiteral(TESMURA_EXECUTABLE)).dir().filePath("service.ini"),
                dir.filePath("service.ini"));
    return exe;
}

// Uses the offscreen platform so no display is needed, and a session-bus address at a path that
// does not exist so the program finds no bus.
QProcessEnvironment headlessEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tesmura-no-session-bus");
    return environment;
}
} // namespace

// Each other name differs from exe+".log.txt" only around the suffix, including the executable
// itself, so only the exact name may go.
TEST(StaleLogFileTest, OnlyTheExecutablePathWithLogTxtIsDeleted) {
    QTemporaryDir dir;
    const QString exe = dir.filePath("checker.exe");
    const QStringList others = {"checker.exe.log", "checker.log.txt", "checker.exe.log.txt.bak",
                                "checker.exe.txt", "checker.exe"};
    touch(exe + ".log.txt");
    for (const QString& name : others)
        touch(dir.filePath(name));
    HLXApplicationUtil::DeleteStaleLogFileOf(exe.toStdString());
    EXPECT_FALSE(QFile::exists(exe + ".log.txt"));
    for (const QString& name : others)
        EXPECT_TRUE(QFile::exists(dir.filePath(name))) << name.toStdString();
    // Nothing there any more, or nothing to name: no error either way.
    HLXApplicationUtil::DeleteStaleLogFileOf(exe.toStdString());
    HLXApplicationUtil::DeleteStaleLogFileOf("");
}

// A non-empty directory under the stale name makes deletion fail. The test then requires that it
// stays and that nothing at all is logged.
TEST(StaleLogFileTest, AFileThatCannotBeDeletedStaysSilently) {
    QTemporaryDir dir;
    // A directory of that name cannot be removed as a file.
    const QString exe = dir.filePath("tool");
    ASSERT_TRUE(QDir().mkpath(exe + ".log.txt/inner"));
    plat::LogCapture log;
    HLXApplicationUtil::DeleteStaleLogFileOf(exe.toStdString());
    EXPECT_TRUE(QFileInfo(exe + ".log.txt").isDir());
    EXPECT_TRUE(log.lines().empty());
}

TEST(StaleLogFileTest, NameIsTheRunningExecutablePlusLogTxt) {
    // Derived from the running executable, which here is the test binary itself.
    EXPECT_EQ(HLXApplicationUtil::StaleLogFileName(), plat::ExecutablePath() + ".log.txt");
}

// The neighbouring ".log" file must survive while ".log.txt" goes, and the program must still be
// running afterwards.
TEST(ProgramStartTest, TheProgramRemovesItsStaleLogFileAndOpensItsWindow) {
    QTemporaryDir dir;
    const QString exe = copyProgramTo(dir);
    touch(exe + ".log.txt");
    touch(exe + ".log");
    QProcess program;
    program.setProcessEnvironment(headlessEnvironment());
    program.start(exe, {});
    ASSERT_TRUE(program.waitForStarted(5000));
    // The window is up once the event loop runs; the stale file went before that.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(exe + ".log.txt"); }, 5000));
    // Returns false if the program is still running after half a second.
    EXPECT_FALSE(program.waitForFinished(500)) << "the program keeps running with its window open";
    EXPECT_TRUE(QFile::exists(exe + ".log"));
    // The window keeps the program alive, so it is killed and waited for before the temporary
    // directory is removed.
    program.kill();
    program.waitForFinished(5000);
}

TEST(LocaleFormatSettingsTest, NamesSeparatorsAndPatternsComeFromTheLocale) {
    const plat::FormatSettings thai = FormatSettingsFromLocale(QLocale(QLocale::Thai, QLocale::Thailand));
    // Indices start at zero, so index 5 is the sixth month and index 0 of the day names is Sunday,
    // as the US check at index 1 for Monday confirms.
    EXPECT_EQ(thai.LongMonthNames[5], "มิถุนายน");
    EXPECT_EQ(thai.LongMonthNames[11], "ธันวาคม");
    EXPECT_EQ(thai.LongDayNames[0], "วันอาทิตย์");
    const plat::FormatSettings us =
        FormatSettingsFromLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(us.LongMonthNames[0], "January");
    EXPECT_EQ(us.ShortMonthNames[8], "Sep");
    EXPECT_EQ(us.LongDayNames[1], "Monday");
    EXPECT_EQ(us.ThousandSeparator, ",");
    EXPECT_EQ(us.DateSeparator, "/");
    // "mmmm" yields the long month name taken from the US settings.
    EXPECT_EQ(plat::FormatDateTime("d mmmm yyyy", plat::EncodeDate(2021, 6, 7), us), "7 June 2021");
    const plat::FormatSettings german = FormatSettingsFromLocale(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(german.ThousandSeparator, ".");
    EXPECT_EQ(german.DecimalSeparator, ",");
    EXPECT_EQ(german.DateSeparator, ".");
    // 1234 gets the German thousands separator, giving "1.234".
    EXPECT_EQ(plat::FormatFloatThousands(1234, german), "1.234");

    struct Pattern {
        const char* qt;
        const char* formatter;
    };
    // Qt's "AP" becomes "AMPM", the time-zone "t" is dropped along with its preceding blank, and a
    // single-quoted literal becomes double-quoted.
    const Pattern patterns[] = {{"M/d/yy", "M/d/yy"},
                                {"h:mm AP", "h:mm AMPM"},
                                {"HH:mm:ss t", "HH:mm:ss"},
                                {"dddd, d MMMM yyyy", "dddd, d MMMM yyyy"},
                                {"d 'de' MMMM", "d \"de\" MMMM"}};
    for (const Pattern& p : patterns) {
        SCOPED_TRACE(p.qt);
        EXPECT_EQ(ToFormatterPattern(QString::fromLatin1(p.qt)), p.formatter);
    }
}

TEST(ProgramStartTest, TheProgramRunsFromOneStartAlsoThroughTheDynamicLoader) {
    const QString loader = QStringLiteral("/lib64/ld-linux-x86-64.so.2");
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    ASSERT_FALSE(strace.isEmpty()) << "strace is needed (scripts/install-deps.sh)";
    QTemporaryDir dir;
    const QString exe = copyProgramTo(dir);
    for (const bool throughLoader : {false, true}) {
        SCOPED_TRACE(throughLoader ? "through the dynamic loader" : "directly");
        // The loader path is x86-64 glibc only, so the loader run is skipped elsewhere.
        if (throughLoader && !QFile::exists(loader)) continue; // not an x86-64 glibc system
        const QString trace = dir.filePath("execve.txt");
        QFile::remove(trace);
        // Traces only execve calls, written to the file. Without -f only the started process is
        // followed, so a re-exec of itself shows as a second line, while a child process is caught
        // by the children check.
        QStringList command = {"-qq", "-e", "trace=execve", "-o", trace};
        if (throughLoader) command << loader;
        command << exe;
        QProcess tracer;
        tracer.setProcessEnvironment(headlessEnvironment());
        tracer.start(strace, command);
        ASSERT_TRUE(tracer.waitForStarted(5000));
        // The program is the tracer's only child; it still runs, with its window open, after a while.
        const QString childrenFile = QStringLiteral("/proc/%1/task/%1/children").arg(tracer.processId());
        auto programId = [&] {
            QFile children(childrenFile);
            return children.open(QIODevice::ReadOnly) ? QString::fromLatin1(children.readAll()).trimmed()
                                                      : QString();
        };
        EXPECT_TRUE(QTest::qWaitFor([&] { return !programId().isEmpty(); }, 5000));
        // strace ends when its traced program ends, so still running after three seconds means the
        // program is still running. stderr explains an early end.
        EXPECT_FALSE(tracer.waitForFinished(3000)) << tracer.readAllStandardError().toStdString();
        const QString program = programId();
        if (!program.isEmpty())
            QProcess::execute(QStringLiteral("kill"), {"-KILL", program.section(' ', 0, 0)});
        ASSERT_TRUE(tracer.waitForFinished(5000));
        ASSERT_FALSE(program.isEmpty());
        // A space would mean two or more children.
        EXPECT_FALSE(program.contains(' ')) << "one process: " << program.toStdString();
        QFile traced(trace);
        ASSERT_TRUE(traced.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(traced.readAll()).split('\n', Qt::SkipEmptyParts);
        const QStringList starts = lines.filter(QStringLiteral("execve("));
        // Exactly one execve, the initial start, whose first argument is the loader or the copied
        // program depending on the run.
        ASSERT_EQ(starts.size(), 1) << lines.join('\n').toStdString();
        EXPECT_TRUE(starts[0].startsWith(QStringLiteral("execve(\"") + (throughLoader ? loader : exe)))
            << starts[0].toStdString();
    }
}
