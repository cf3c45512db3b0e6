// Entry of the window test programs: the application object lives for the whole run, on an offscreen
// screen of a desktop's size (1920 x 1080, or TESMURA_TEST_SCREEN_WIDTH x _HEIGHT where a program sets it).

#include "app/CrashReport.h"
#include "tests/app/OffscreenScreen.h"

#include <QString>

#include <gtest/gtest.h>

#ifndef TESMURA_TEST_SCREEN_WIDTH
#define TESMURA_TEST_SCREEN_WIDTH 1920
#define TESMURA_TEST_SCREEN_HEIGHT 1080
#endif

int main(int argc, char** argv) {
    const apptest::OffscreenScreen screen(TESMURA_TEST_SCREEN_WIDTH, TESMURA_TEST_SCREEN_HEIGHT);
    // Outside the keyring wrapper there is no keyring: secrets are then simply not kept.
    if (!qEnvironmentVariableIsSet("TESMURA_KEYRING_SESSION"))
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tesmura-no-session-bus");
    ::testing::InitGoogleTest(&argc, argv);
    TesmuraApplication app(argc, argv);
    TesmuraApplication::setApplicationName(QStringLiteral("Tesmura"));
    return RUN_ALL_TESTS();
}
