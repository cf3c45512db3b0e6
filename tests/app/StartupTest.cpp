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
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {
void touch(const QString& path) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
}
} // namespace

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
    EXPECT_EQ(HLXApplicationUtil::StaleLogFileName(), plat::ExecutablePath() + ".log.txt");
}

TEST(ProgramStartTest, TheProgramRemovesItsStaleLogFileAndOpensItsWindow) {
    QTemporaryDir dir;
    const QString exe = dir.filePath("tesmura");
    ASSERT_TRUE(QFile::copy(QStringLiteral(TESMURA_EXECUTABLE), exe));
    QFile::copy(QFileInfo(QStringLiteral(TESMURA_EXECUTABLE)).dir().filePath("service.ini"),
                dir.filePath("service.ini"));
    touch(exe + ".log.txt");
    touch(exe + ".log");
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tesmura-no-session-bus");
    program.setProcessEnvironment(environment);
    program.start(exe, {});
    ASSERT_TRUE(program.waitForStarted(5000));
    // The window is up once the event loop runs; the stale file went before that.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(exe + ".log.txt"); }, 5000));
    EXPECT_FALSE(program.waitForFinished(500)) << "the program keeps running with its window open";
    EXPECT_TRUE(QFile::exists(exe + ".log"));
    program.kill();
    program.waitForFinished(5000);
}

TEST(LocaleFormatSettingsTest, NamesSeparatorsAndPatternsComeFromTheLocale) {
    const plat::FormatSettings thai = FormatSettingsFromLocale(QLocale(QLocale::Thai, QLocale::Thailand));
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
    EXPECT_EQ(plat::FormatDateTime("d mmmm yyyy", plat::EncodeDate(2021, 6, 7), us), "7 June 2021");
    const plat::FormatSettings german = FormatSettingsFromLocale(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(german.ThousandSeparator, ".");
    EXPECT_EQ(german.DecimalSeparator, ",");
    EXPECT_EQ(german.DateSeparator, ".");
    EXPECT_EQ(plat::FormatFloatThousands(1234, german), "1.234");

    struct Pattern {
        const char* qt;
        const char* formatter;
    };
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

namespace {
bool hugePagesOff() {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    return !std::getline(setting, text) || text.find("[never]") != std::string::npos;
}
} // namespace

TEST(ProgramStartTest, TheProgramStartsOnceMoreWithLargeHeapPagesAndKeepsTheUsersTunables) {
    struct Case {
        const char* given; // nullptr: unset
        QStringList starts;
    } cases[] = {
        {nullptr, {"(unset)", "glibc.malloc.hugetlb=1"}},
        {"glibc.malloc.arena_max=2",
         {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"}},
        {"glibc.malloc.hugetlb=0", {"glibc.malloc.hugetlb=0"}}, // the user's own choice stands
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given ? c.given : "(unset)");
        // Where the kernel has no huge pages to give, the program starts once, as it is.
        const QStringList expected = hugePagesOff() ? c.starts.mid(0, 1) : c.starts;
        QProcess probe;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("GLIBC_TUNABLES");
        if (c.given) environment.insert("GLIBC_TUNABLES", QString::fromUtf8(c.given));
        probe.setProcessEnvironment(environment);
        probe.start(QStringLiteral(TESMURA_HEAP_PAGES_PROBE), {});
        ASSERT_TRUE(probe.waitForFinished(10000));
        EXPECT_EQ(probe.exitCode(), 0);
        QStringList pids, seen;
        for (const QString& line :
             QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
            pids << line.section(' ', 0, 0);
            seen << line.section(' ', 1);
        }
        EXPECT_EQ(seen, expected);
        // Started again in the same process, not beside it.
        EXPECT_EQ(pids.size(), expected.size());
        if (pids.size() == 2) {
            EXPECT_EQ(pids[0], pids[1]);
        }
    }
}
