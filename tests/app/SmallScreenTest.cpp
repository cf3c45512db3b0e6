// The window on a 1366 x 768 screen (Qt's offscreen platform): as designed, as stored on a larger screen and
// as stored for this one, the whole window, its bottom bar included, lies inside the screen's available
// area, never smaller than its layout allows; a placement that fits comes back exactly.

#include "app/MainFormUnit.h"
#include "app/ScreenFit.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/HttpsStandIn.h"

#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <ostream>

// Readable rectangles in failure messages.
void PrintTo(const QRect& r, std::ostream* out) {
    *out << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}

namespace {

QRect onScreen(const QWidget* widget) {
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

void expectWhollyOnScreen(const TMainForm& form) {
    const QRect available = form.screen()->availableGeometry();
    ASSERT_EQ(available.size(), QSize(1366, 768));
    EXPECT_TRUE(available.contains(form.frameGeometry())) << ::testing::PrintToString(form.frameGeometry());
    EXPECT_TRUE(available.contains(onScreen(form.Panel1)));
    EXPECT_TRUE(available.contains(onScreen(form.Button1)));
    EXPECT_GE(form.width(), form.minimumSizeHint().width());
    EXPECT_GE(form.height(), form.minimumSizeHint().height());
}

void storePlacement(const apptest::WindowEnvironment& env, const QRect& placement) {
    QSettings settings(env.iniPath(), QSettings::IniFormat);
    settings.setValue("MainForm/Left", placement.x());
    settings.setValue("MainForm/Top", placement.y());
    settings.setValue("MainForm/Width", placement.width());
    settings.setValue("MainForm/Height", placement.height());
    settings.setValue("MainForm/WindowState", 0);
}

} // namespace

TEST(SmallScreen, FitRectToAreaMovesAndShrinksOnlyWhatDoesNotFit) {
    const QRect area(0, 0, 1366, 740); // a panel at the bottom takes 28 pixels
    const QSize minimum(993, 178);
    struct Case {
        const char* what;
        QRect frame;
        QRect fitted;
    } cases[] = {
        {"fits: kept exactly", {40, 30, 1104, 704}, {40, 30, 1104, 704}},
        {"touches every edge: kept", {0, 0, 1366, 740}, {0, 0, 1366, 740}},
        {"lower right of a larger screen", {578, 298, 1344, 784}, {22, 0, 1344, 740}},
        {"too tall, centred as designed", {11, -8, 1344, 784}, {11, 0, 1344, 740}},
        {"left of the area", {-300, 20, 1100, 700}, {0, 20, 1100, 700}},
        {"on a screen no longer there", {2500, 1200, 1100, 700}, {266, 40, 1100, 700}},
        {"larger than the area both ways", {-50, -50, 2000, 1200}, {0, 0, 1366, 740}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FitRectToArea(c.frame, area, minimum), c.fitted);
    }
    // A minimum larger than the area: the top left corner stays inside.
    EXPECT_EQ(FitRectToArea({500, 400, 1200, 900}, {0, 0, 1024, 600}, {1100, 650}), QRect(0, 0, 1100, 650));
    // An area that does not start at the origin (a second screen).
    EXPECT_EQ(FitRectToArea({3000, 900, 1000, 600}, {1366, 0, 1920, 1050}, minimum),
              QRect(2286, 450, 1000, 600));
}

TEST(SmallScreen, AFreshStartShowsTheWholeWindow) {
    apptest::WindowEnvironment env;
    auto form = env.showWindow();
    expectWhollyOnScreen(*form);
    // Only as much smaller as the screen needs.
    EXPECT_EQ(form->frameGeometry().height(), 768);
    EXPECT_EQ(form->width(), 1340);
}

TEST(SmallScreen, APlacementStoredOnALargerScreenIsMovedAndShrunkIntoThisOne) {
    apptest::WindowEnvironment env;
    // The lower right of a 1920 x 1080 screen.
    storePlacement(env, QRect(1920 - 1340 - 4, 1080 - 780 - 40, 1340, 780));
    auto form = env.showWindow();
    expectWhollyOnScreen(*form);
    EXPECT_EQ(form->width(), 1340);
    EXPECT_EQ(form->frameGeometry().height(), 768);
}

TEST(SmallScreen, APlacementThatFitsComesBackExactly) {
    apptest::WindowEnvironment env;
    for (const QRect& placement : {QRect(40, 50, 1100, 700), QRect(2, 2, 1362, 764)}) {
        storePlacement(env, placement);
        auto form = env.showWindow();
        EXPECT_EQ(form->geometry(), placement);
    }
}

TEST(SmallScreen, TheWorkPagesStayOnTheScreenAfterSignIn) {
    test::HttpsStandIn server;
    server.reply("GET", "/token", {.body = apptest::makeToken(600), .contentType = "text/plain"});
    const apptest::SignInSettingsScope settings(server.portText(), test::HttpsStandIn::caFile());

    apptest::WindowEnvironment env;
    // Narrower than the work pages need, at the right edge: the window grows at sign-in.
    storePlacement(env, QRect(1366 - 1000 - 2, 100, 1000, 500));
    auto form = env.showWindow();
    EXPECT_EQ(form->geometry(), QRect(1366 - 1000 - 2, 100, 1000, 500));
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    ASSERT_TRUE(form->signedIn());
    QCoreApplication::processEvents();
    expectWhollyOnScreen(*form);
    EXPECT_TRUE(form->screen()->availableGeometry().contains(onScreen(form->StartButton)));
}
