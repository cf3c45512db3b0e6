// Pictures of the window for the README.
//   app_window_screenshot window <out.png>   the main window, signed in against a loopback token endpoint,
//                                             with a small workbook of Thai names shown (any Qt platform;
//                                             offscreen in scripts/screenshot.sh)
//   app_window_screenshot screen <out.png>   the whole screen of the current display (to check the real
//                                             program under Xvfb)

#include "app/CrashReport.h"
#include "app/FormStorage.h"
#include "app/MainFormUnit.h"
#include "app/SpreadSheetGrid.h"
#include "app/UiSeams.h"
#include "platform/workbook/Workbook.h"
#include "service_client/ServiceSettings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/OffscreenScreen.h"
#include "tests/support/HttpsStandIn.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <optional>

namespace {

int windowPicture(const QString& out) {
    test::HttpsStandIn server;
    server.reply("GET", "/token", {.body = apptest::makeToken(720), .contentType = "text/plain"});
    ServiceSettings settings = ServiceSettings::current();
    settings.KoraHost = "localhost";
    settings.KoraPort = server.portText();
    settings.CAFile = test::HttpsStandIn::caFile();
    settings.HmacKey = "!zqv&lerk%";
    ServiceSettings::setCurrent(settings);

    QTemporaryDir dir;
    FormStorage::setIniPathOverride(dir.filePath("storage.ini"));
    UiSeams::instance().setScripted(true);

    auto book = plat::Workbook::createDefault();
    const char* rows[][3] = {
        {"CID", "", "ชื่อ"}, {"1100400123456", "", ""}, {"3101700234567", "", ""}, {"1234", "", ""}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            if (*rows[r][c]) book->sheet(0)->createRow(r)->createCell(c == 2 ? 4 : c).setText(rows[r][c]);
    book->sheet(0)->row(1)->createCell(4).setText("นางสาวสมใจ ใจดี");
    book->sheet(0)->row(1)->createCell(5).setText("Pfizer");
    book->sheet(0)->row(1)->createCell(6).setText("7 มิถุนายน 2564");
    book->sheet(0)->row(1)->createCell(19).setText("1");
    book->sheet(0)->row(2)->createCell(4).setText("ไม่พบข้อมูล");
    book->sheet(0)->row(3)->createCell(4).setText("Invalid CID");
    book->sheet(0)->setColumnWidth(0, 19);
    book->sheet(0)->setColumnWidth(4, 20);
    book->sheet(0)->setColumnWidth(6, 16);

    TMainForm form;
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        std::fprintf(stderr, "the window was not shown\n");
        return 1;
    }
    form.HospitalCodeEdit->setText("10670");
    form.LoginEdit->setText("clerk");
    form.PasswordEdit->setText("password");
    form.Button2->click();
    form.dxSpreadSheet1->setWorkbook(std::move(book));
    QTest::qWait(200);
    if (!form.signedIn()) {
        std::fprintf(stderr, "sign-in against the stand-in failed\n");
        return 1;
    }
    // The form storage writes into the temporary folder when the window goes.
    return form.grab().save(out) ? 0 : 1;
}

int screenPicture(const QString& out) {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen && screen->grabWindow(0).save(out) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s window|screen <out.png>\n", argv[0]);
        return 2;
    }
    // On the offscreen platform, a desktop's screen rather than its default 800 x 800, so the window keeps
    // its designed size.
    std::optional<apptest::OffscreenScreen> screen;
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") screen.emplace(1920, 1080);
    TesmuraApplication app(argc, argv);
    TesmuraApplication::setApplicationName("Tesmura");
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString out = QString::fromLocal8Bit(argv[2]);
    return mode == "screen" ? screenPicture(out) : windowPicture(out);
}
