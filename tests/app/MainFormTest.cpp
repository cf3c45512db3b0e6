// The main window, headless: its controls, the column choices, sign-in against the loopback token endpoint,
// workbook files through the dialog seams, the form storage and the error report.

#include "app/CrashReport.h"
#include "app/MainFormUnit.h"
#include "app/SignInResponse.h"
#include "app/SpreadSheetGrid.h"
#include "platform/json/JsonValue.h"
#include "platform/log/MainLog.h"
#include "platform/workbook/Workbook.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/HttpsStandIn.h"

#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <set>
#include <utility>

using apptest::makeToken;
using apptest::WindowEnvironment;

namespace {

template <class T> T* child(QWidget& form, const char* name) {
    return form.findChild<T*>(QString::fromLatin1(name));
}

} // namespace

TEST(MainFormTest, ControlsCaptionsAndSizes) {
    WindowEnvironment env;
    auto form = env.showWindow();
    EXPECT_EQ(form->objectName(), "MainForm");
    EXPECT_EQ(form->windowTitle(), "Tesmura");
    EXPECT_EQ(form->centralWidget()->size(), QSize(1340, 780));
    EXPECT_EQ(form->font().family(), "Tahoma");
    EXPECT_EQ(form->font().pixelSize(), 16);

    struct Caption {
        const char* name;
        const char* text;
    };
    const Caption labels[] = {{"JvNavPanelHeader1", "Tesmura v 1.3"},
                              {"HospitalCodeLabel", "Hospital Code"},
                              {"LoginLabel", "Login"},
                              {"PasswordLabel", "Password"},
                              {"StatusLabel", "----"}};
    for (const Caption& c : labels) {
        SCOPED_TRACE(c.name);
        auto* label = child<QLabel>(*form, c.name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), QString::fromUtf8(c.text));
    }
    const Caption buttons[] = {{"Button2", "Login"},
                               {"cxButton3", "Load Excel"},
                               {"StartButton", "Start"},
                               {"cxButton1", "Save Excel"},
                               {"Button1", "Close"}};
    for (const Caption& c : buttons) {
        SCOPED_TRACE(c.name);
        auto* button = child<QPushButton>(*form, c.name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), QString::fromUtf8(c.text));
    }
    EXPECT_EQ(child<QGroupBox>(*form, "GroupBox1")->title(), "KORA Acount");
    EXPECT_EQ(child<QGroupBox>(*form, "cxGroupBox1")->title(), "Setting");
    EXPECT_EQ(form->cxGroupBox1->font().pixelSize(), 13);
    EXPECT_EQ(form->JvNavPanelHeader1->font().family(), "Arial");
    EXPECT_TRUE(form->JvNavPanelHeader1->font().bold());

    // Sizes.
    EXPECT_EQ(form->JvNavPanelHeader1->height(), 46);
    EXPECT_EQ(form->GroupBox1->height(), 87);
    EXPECT_EQ(form->Panel1->height(), 41);
    EXPECT_EQ(form->pg->width(), 533);
    EXPECT_EQ(form->Panel1->width(), 1340);
    EXPECT_EQ(form->Button1->geometry().right() > form->Panel1->width() - 120, true);

    // Sign-in fields and the hidden memo.
    for (const char* name : {"HospitalCodeEdit", "LoginEdit", "PasswordEdit"}) {
        SCOPED_TRACE(name);
        auto* edit = child<QLineEdit>(*form, name);
        ASSERT_NE(edit, nullptr);
        EXPECT_TRUE(edit->text().isEmpty());
    }
    // Tab order: hospital code, user name, password.
    form->activateWindow();
    form->HospitalCodeEdit->setFocus();
    QTest::keyClick(form->HospitalCodeEdit, Qt::Key_Tab);
    EXPECT_TRUE(form->LoginEdit->hasFocus());
    QTest::keyClick(form->LoginEdit, Qt::Key_Tab);
    EXPECT_TRUE(form->PasswordEdit->hasFocus());
    EXPECT_EQ(form->PasswordEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form->PasswordEdit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr,
                                                     form->PasswordEdit),
              0x2022);
    ASSERT_EQ(child<QPlainTextEdit>(*form, "Memo1"), form->Memo1);
    EXPECT_FALSE(form->Memo1->isVisible());
    EXPECT_EQ(form->Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_TRUE(form->GroupBox1->isVisible());

    // Work pages: hidden, "HospitalSlot" in front, the token memo filling "JWT".
    ASSERT_EQ(child<QTabWidget>(*form, "PageControl1"), form->PageControl1);
    EXPECT_FALSE(form->PageControl1->isVisible());
    ASSERT_EQ(form->PageControl1->count(), 2);
    EXPECT_EQ(form->PageControl1->tabText(0), "JWT");
    EXPECT_EQ(form->PageControl1->tabText(1), "HospitalSlot");
    EXPECT_EQ(form->PageControl1->widget(0)->objectName(), "TabSheet1");
    EXPECT_EQ(form->PageControl1->widget(1)->objectName(), "TabSheet4");
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet4);
    ASSERT_EQ(child<QPlainTextEdit>(*form, "JWTEdit"), form->JWTEdit);
    EXPECT_EQ(form->JWTEdit->parentWidget(), form->TabSheet1);
    EXPECT_EQ(form->JWTEdit->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_FALSE(form->JWTEdit->isReadOnly());
    EXPECT_TRUE(form->JWTEdit->toPlainText().isEmpty());
    // No scroll bars, also for a token far longer than the page shows.
    EXPECT_EQ(form->JWTEdit->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(form->JWTEdit->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    form->JWTEdit->setPlainText(QString(20000, QLatin1Char('x')));
    form->PageControl1->setVisible(true);
    form->PageControl1->setCurrentWidget(form->TabSheet1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(form->JWTEdit->isVisible());
    EXPECT_FALSE(form->JWTEdit->verticalScrollBar()->isVisible());
    EXPECT_FALSE(form->JWTEdit->horizontalScrollBar()->isVisible());
    form->JWTEdit->clear();
    form->PageControl1->setCurrentWidget(form->TabSheet4);
    form->PageControl1->setVisible(false);
    ASSERT_EQ(form->cxPageControl1->count(), 1);
    EXPECT_EQ(form->cxPageControl1->tabText(0), QString::fromUtf8("รายชื่อคนที่ต้องการ ตรวจสอบ"));
    EXPECT_EQ(form->cxPageControl1->widget(0)->objectName(), "cxTabSheet1");
    EXPECT_EQ(child<QWidget>(*form, "dxSpreadSheet1"), form->dxSpreadSheet1);
    EXPECT_EQ(form->cxGroupBox1->maximumHeight(), 175);

    // The grid starts with one empty sheet "Sheet1"; unstyled cells use Tahoma 10.
    plat::Workbook& book = form->dxSpreadSheet1->workbook();
    ASSERT_EQ(book.sheetCount(), 1);
    EXPECT_EQ(book.sheet(0)->name(), "Sheet1");
    EXPECT_EQ(book.sheet(0)->rowCount(), 0);
    EXPECT_EQ(book.defaultFont().name, "Tahoma");
    EXPECT_EQ(book.defaultFont().size, 10);

    // Progress bar and dialogs.
    EXPECT_EQ(form->pg->value(), form->pg->minimum());
    EXPECT_EQ(form->OpenDialog1.filter, "Excel|*.xls*");
    EXPECT_EQ(form->SaveDialog1.filter, "Excel|*.xlsx");
    EXPECT_EQ(form->SaveDialog1.defaultSuffix, "xlsx");
    EXPECT_FALSE(form->SaveDialog1.confirmOverwrite);
    EXPECT_EQ(UiSeams::toQtFilter(form->OpenDialog1.filter), "Excel (*.xls*)");
}

TEST(MainFormTest, ColumnCombosHaveTheirListsLabelsAndDefaults) {
    WindowEnvironment env;
    auto form = env.showWindow();
    struct Combo {
        const char* name;
        const char* label;
        int items;
        int defaultIndex;
        const char* defaultText;
    };
    const Combo combos[] = {
        {"CIDColumnCombobox", "Column CID", 13, 0, "A"},
        {"NameColumnCombobox", "Column ชื่อ", 13, 4, "E"},
        {"VaccineName1ColumnCombobox", "Column Vaccine 1", 13, 5, "F"},
        {"VaccineName2ColumnCombobox", "Column Vaccine 2", 13, 7, "H"},
        {"VaccineName3ColumnCombobox", "Column Vaccine 3", 13, 9, "J"},
        {"VaccineName4ColumnCombobox", "Column Vaccine 4", 13, 11, "L"},
        {"VaccineName5ColumnCombobox", "Column Vaccine 5", 15, 13, "N"},
        {"VaccineName6ColumnCombobox", "Column Vaccine 6", 17, 15, "P"},
        {"VaccineDate1ColumnCombobox", "Column วันที่ 1", 26, 6, "G"},
        {"VaccineDate2ColumnCombobox", "Column วันที่ 2", 26, 8, "I"},
        {"VaccineDate3ColumnCombobox", "Column วันที่ 3", 26, 10, "K"},
        {"VaccineDate4ColumnCombobox", "Column วันที่ 4", 26, 12, "M"},
        {"VaccineDate5ColumnCombobox", "Column วันที่ 5", 26, 14, "O"},
        {"VaccineDate6ColumnCombobox", "Column วันที่ 6", 26, 16, "Q"},
        {"Status1ColumnCombobox", "Column สถานะเข็ม 1", 26, 19, "T"},
        {"Status2ColumnCombobox", "Column สถานะเข็ม 2", 26, 20, "U"},
        {"Status3ColumnCombobox", "Column สถานะเข็ม 3", 26, 21, "V"},
        {"Status4ColumnCombobox", "Column สถานะเข็ม 4", 26, 22, "W"},
        {"Status5ColumnCombobox", "Column สถานะเข็ม 5", 26, 23, "X"},
        {"Status6ColumnCombobox", "Column สถานะเข็ม 6", 26, 24, "Y"},
    };
    for (const Combo& c : combos) {
        SCOPED_TRACE(c.name);
        auto* combo = child<ColumnComboBox>(*form, c.name);
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->parentWidget(), form->cxGroupBox1);
        EXPECT_TRUE(combo->isEditable());
        ASSERT_EQ(combo->count(), c.items);
        for (int i = 0; i < c.items; ++i)
            EXPECT_EQ(combo->itemText(i), QString(QChar(u'A' + i)));
        EXPECT_EQ(combo->ItemIndex(), c.defaultIndex);
        EXPECT_EQ(combo->currentText(), c.defaultText);
        QString labelName = QString::fromLatin1(c.name);
        labelName.replace("Combobox", "Label");
        auto* label = form->findChild<QLabel*>(labelName);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), QString::fromUtf8(c.label));
        EXPECT_EQ(label->buddy(), combo);
    }
    // The accessor lists the same twenty, each once.
    const auto listed = form->columnCombos();
    std::set<ColumnComboBox*> all(listed.begin(), listed.end());
    EXPECT_EQ(all.size(), 20u);
    EXPECT_EQ(all.count(nullptr), 0u);
}

TEST(MainFormTest, TypedColumnTextGivesItsPositionOrMinusOne) {
    WindowEnvironment env;
    auto form = env.showWindow();
    struct Typed {
        ColumnComboBox* combo;
        const char* keys;
        int expected;
    };
    const Typed cases[] = {
        {form->CIDColumnCombobox, "C", 2},           // in the list
        {form->CIDColumnCombobox, "c", 2},           // letter case ignored
        {form->CIDColumnCombobox, "N", -1},          // past M: outside A..M
        {form->VaccineName5ColumnCombobox, "O", 14}, // A..O
        {form->VaccineName5ColumnCombobox, "P", -1}, {form->VaccineName6ColumnCombobox, "Q", 16},
        {form->VaccineName6ColumnCombobox, "R", -1}, {form->Status6ColumnCombobox, "Z", 25},
        {form->Status6ColumnCombobox, "AA", -1},     {form->Status6ColumnCombobox, "1", -1},
        {form->NameColumnCombobox, "", -1}, // cleared
    };
    for (const Typed& t : cases) {
        SCOPED_TRACE(std::string(t.combo->objectName().toStdString()) + " <- '" + t.keys + "'");
        t.combo->setFocus();
        t.combo->lineEdit()->selectAll();
        QTest::keyClick(t.combo->lineEdit(), Qt::Key_Backspace);
        if (*t.keys) QTest::keyClicks(t.combo->lineEdit(), QString::fromLatin1(t.keys));
        EXPECT_EQ(t.combo->ItemIndex(), t.expected);
        // Leaving the field keeps the typed text and its position.
        form->LoginEdit->setFocus();
        EXPECT_EQ(t.combo->ItemIndex(), t.expected);
    }
}

TEST(SignInResponseTest, MemoLengthCountsLineBreaksAsCrLf) {
    struct Case {
        const char* text;
        int length;
    };
    const Case cases[] = {{"", 0},       {"abc", 3},    {"a\nb", 4}, {"a\rb", 4},
                          {"a\r\nb", 4}, {"a\n\rb", 6}, {"\n\n", 4}, {"a\n", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SignInResponse::MemoLength(QString::fromLatin1(c.text)), c.length);
    }
    EXPECT_EQ(SignInResponse::ToMemoText("a\nb\rc\r\nd"), "a\r\nb\r\nc\r\nd");
    // Counted in UTF-16 units, as an edit control counts.
    EXPECT_EQ(SignInResponse::MemoLength(QString::fromUtf8("ไทย")), 3);
}

TEST(SignInResponseTest, OnlyACompactJwtCounts) {
    const std::string token = makeToken(600);
    EXPECT_TRUE(SignInResponse::IsCompactJwt(QString::fromStdString(token)));
    EXPECT_TRUE(SignInResponse::IsCompactJwt(QString::fromStdString(token + "\r\n")));
    const std::string header = token.substr(0, token.find('.'));
    const char* notTokens[] = {
        "",
        "a.b.c",
        "eyJhbGciOiJIUzI1NiJ9.bm90IGpzb24.c2ln",     // payload is not JSON
        "eyJhbGciOiJIUzI1NiJ9.WzEsMl0.c2ln",         // payload is an array
        "eyJhbGciOiJIUzI1NiJ9.eyJhIjoxfQ",           // two parts
        "eyJhbGciOiJIUzI1NiJ9.eyJhIjoxfQ.",          // empty signature part
        "eyJhbGciOiJIUzI1NiJ9.eyJhIjoxfQ.c2ln.c2ln", // four parts
        "eyJhbGciOiJIUzI1NiJ9.eyJhIjoxfQ.c2l+",      // not base64url
        "eyJhbGciOiJIUzI1NiJ9.eyJh Ijox fQ.c2ln",    // blank inside
        "<html><body>Service Unavailable</body></html>",
    };
    for (const char* text : notTokens) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(SignInResponse::IsCompactJwt(QString::fromLatin1(text)));
    }
    EXPECT_TRUE(SignInResponse::IsCompactJwt("eyJhbGciOiJIUzI1NiJ9.eyJhIjoxfQ.c2ln"));

    // Claims nested one level deeper than the JSON limit are not JSON, as for every other reader.
    const QByteArray deep = "{\"a\":" + QByteArray(qsizetype(plat::kJsonMaxDepth), '[') +
                            QByteArray(qsizetype(plat::kJsonMaxDepth), ']') + "}";
    const QString deepClaims =
        QString::fromLatin1(deep.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    EXPECT_FALSE(SignInResponse::IsCompactJwt("eyJhbGciOiJIUzI1NiJ9." + deepClaims + ".c2ln"));
}

// The token endpoint on loopback; the client trusts the test CA.
class SignInTest : public ::testing::Test {
protected:
    test::HttpsStandIn m_server;
    apptest::SignInSettingsScope m_settings{m_server.portText(), test::HttpsStandIn::caFile()};
};

TEST_F(SignInTest, SuccessNeedsATokenLongerThan500Characters) {
    const std::string errorPage =
        "<!DOCTYPE html><html><head><title>401 Unauthorized</title></head><body><h1>Unauthorized</h1><p>" +
        std::string(700, '.') + "</p></body></html>";
    struct Case {
        const char* what;
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {"token of 501", makeToken(501), true},
        {"token of 500", makeToken(500), false},
        {"499 characters with two lone LFs count 501", "\n" + makeToken(497) + "\n", true},
        {"499 characters with one lone LF count 500", makeToken(498) + "\n", false},
        {"long error page", errorPage, false},
        {"long JSON error", R"({"Message":")" + std::string(600, 'x') + "\"}", false},
        {"empty response", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowEnvironment env;
        m_server.clearRequests();
        m_server.reply("GET", "/token", {.body = c.body, .contentType = "text/plain"});
        auto form = env.showWindow();
        form->HospitalCodeEdit->setText("10670");
        form->LoginEdit->setText(QString::fromUtf8("พยาบาล 1"));
        form->PasswordEdit->setText("Sesame word");
        QTest::mouseClick(form->Button2, Qt::LeftButton);

        ASSERT_EQ(m_server.requestCount(), 1u);
        const test::RecordedRequest request = m_server.requests().at(0);
        EXPECT_EQ(request.path, "/token");
        EXPECT_NE(request.target.find("user=%E0%B8%9E"), std::string::npos) << request.target;
        EXPECT_NE(request.target.find("&hospital_code=10670"), std::string::npos) << request.target;
        EXPECT_EQ(request.target.find("Sesame"), std::string::npos) << "the password itself is never sent";

        EXPECT_EQ(env.ui().messages(), std::vector<QString>{c.ok ? QString("OK") : QString("Error")});
        EXPECT_TRUE(env.ui().crashReports().empty());
        const QString body = QString::fromStdString(c.body);
        EXPECT_EQ(form->JWTEdit->toPlainText(), body);
        EXPECT_EQ(SignInResponse::ToMemoText(form->Memo1->toPlainText()), SignInResponse::ToMemoText(body));
        EXPECT_EQ(form->signedIn(), c.ok);
        EXPECT_EQ(form->GroupBox1->isVisible(), !c.ok);
        EXPECT_EQ(form->PageControl1->isVisible(), c.ok);
        EXPECT_EQ(form->Panel1->isVisible(), true);
        if (c.ok) {
            EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet4);
            EXPECT_TRUE(form->dxSpreadSheet1->isVisible());
            EXPECT_TRUE(form->StartButton->isVisible());
            // The work pages take the place of the sign-in box below the header.
            EXPECT_EQ(form->PageControl1->y(), form->JvNavPanelHeader1->height());
        }
        // The sign-in fields keep what was typed.
        EXPECT_EQ(form->LoginEdit->text(), QString::fromUtf8("พยาบาล 1"));
    }
}

TEST_F(SignInTest, AFailedSignInMayBeTriedAgain) {
    WindowEnvironment env;
    auto form = env.showWindow();
    m_server.reply("GET", "/token", {.body = ""});
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    m_server.reply("GET", "/token", {.body = makeToken(700)});
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    EXPECT_EQ(env.ui().messages(), (std::vector<QString>{"Error", "OK"}));
    EXPECT_TRUE(form->signedIn());
    EXPECT_FALSE(form->GroupBox1->isVisible());
    EXPECT_EQ(m_server.requestCount(), 2u);
}

TEST_F(SignInTest, NoSecretInTheLogOrTheStorageFile) {
    WindowEnvironment env;
    const std::string token = makeToken(640);
    m_server.reply("GET", "/token", {.body = token});
    plat::LogCapture log;
    {
        auto form = env.showWindow();
        form->LoginEdit->setText("clerk");
        form->HospitalCodeEdit->setText("10670");
        form->PasswordEdit->setText("Sesame-ลับ-42");
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        ASSERT_TRUE(form->signedIn());
        form->close();
    }
    const QString ini = env.iniText();
    ASSERT_FALSE(ini.isEmpty());
    EXPECT_TRUE(ini.contains("clerk"));
    EXPECT_FALSE(ini.contains(QString::fromUtf8("Sesame"))) << ini.toStdString();
    EXPECT_FALSE(ini.contains(QString::fromStdString(token.substr(0, 40)))) << ini.toStdString();
    EXPECT_FALSE(ini.contains("PasswordEdit")) << ini.toStdString();
    EXPECT_FALSE(ini.contains("Memo1")) << ini.toStdString();
    for (const std::string& line : log.texts()) {
        EXPECT_EQ(line.find("Sesame"), std::string::npos) << line;
        EXPECT_EQ(line.find(token.substr(token.size() - 60)), std::string::npos) << line;
    }
}

TEST_F(SignInTest, CloseDuringAHandlerWritesTheStorageAtOnceAndEndsTheProgramAfterIt) {
    WindowEnvironment env;
    m_server.reply("GET", "/token", {.body = makeToken(600)});
    auto form = env.showWindow();
    form->LoginEdit->setText("clerk");
    QString storedAtClose;
    bool visibleAfterClose = false;
    // While the sign-in handler waits on its "OK" box, the user presses Close.
    bool pressed = false;
    env.ui().onMessage = [&](const QString&) {
        if (std::exchange(pressed, true)) return;
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        storedAtClose = env.iniText();
        visibleAfterClose = form->isVisible();
    };
    QTimer::singleShot(0, form.get(), [&] { QTest::mouseClick(form->Button2, Qt::LeftButton); });
    QTimer::singleShot(5000, form.get(), [] { QCoreApplication::exit(7); });
    // The event loop ends once the handler has returned.
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(storedAtClose.contains("clerk")) << "written when Close is pressed";
    EXPECT_TRUE(env.iniText().contains("clerk"));
    EXPECT_TRUE(visibleAfterClose) << "the window stays while the handler runs";
    EXPECT_TRUE(form->signedIn()) << "the handler went on to its end";
    EXPECT_FALSE(form->isVisible());
}

namespace {

// A workbook written by another program (openpyxl): column A holds the given texts.
void writeWorkbook(const QString& path, const std::vector<std::pair<int, std::string>>& columnA) {
    QString script = QStringLiteral("import openpyxl,sys\nwb=openpyxl.Workbook()\nws=wb.active\n");
    QStringList args{QStringLiteral("-c"), QString(), path};
    for (const auto& [row, text] : columnA) {
        script +=
            QStringLiteral("ws.cell(row=%1,column=1,value=sys.argv[%2])\n").arg(row + 1).arg(args.size() - 1);
        args << QString::fromStdString(text);
    }
    script += QStringLiteral("wb.save(sys.argv[1])\n");
    args[1] = script;
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), args);
    ASSERT_TRUE(python.waitForFinished(20000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
}

std::string cellText(plat::Workbook& book, int row, int col) {
    plat::Row* r = book.activeSheet() ? book.activeSheet()->row(row) : nullptr;
    if (!r) return "<no row>";
    plat::CellRef cell = r->cell(col);
    return cell ? cell.asString() : "<no cell>";
}

} // namespace

TEST(WorkbookFilesTest, LoadAndSaveRoundTripThroughTheDialogs) {
    WindowEnvironment env;
    auto form = env.showWindow();
    const QString input = env.path("people.xlsx");
    writeWorkbook(input, {{0, "CID"}, {1, "1234567890123"}, {2, "สมชาย"}});

    env.ui().queueFileAnswer(input);
    QTest::mouseClick(form->cxButton3, Qt::LeftButton);
    ASSERT_TRUE(env.ui().crashReports().empty());
    EXPECT_TRUE(env.ui().messages().empty()) << "loading shows no message";
    plat::Workbook& book = form->dxSpreadSheet1->workbook();
    EXPECT_EQ(cellText(book, 1, 0), "1234567890123");
    EXPECT_EQ(cellText(book, 2, 0), "สมชาย");
    ASSERT_EQ(env.ui().shown().at(0).kind, UiSeams::Shown::Kind::OpenDialog);
    EXPECT_EQ(env.ui().shown().at(0).text, "Excel|*.xls*");

    book.activeSheet()->row(2)->createCell(4).setText("นาย ทดสอบ ระบบ");
    // A name typed without extension gets the dialog's default one.
    env.ui().queueFileAnswer(env.path("filled"));
    QTest::mouseClick(form->cxButton1, Qt::LeftButton);
    ASSERT_TRUE(env.ui().crashReports().empty());
    EXPECT_EQ(env.ui().messages(), std::vector<QString>{"Done."});
    ASSERT_TRUE(QFile::exists(env.path("filled.xlsx")));
    auto saved = plat::loadWorkbook(env.path("filled.xlsx").toStdString());
    EXPECT_EQ(cellText(*saved, 1, 0), "1234567890123");
    EXPECT_EQ(cellText(*saved, 2, 4), "นาย ทดสอบ ระบบ");

    // Saving under an existing name replaces the file without a question.
    env.ui().clearShown();
    book.activeSheet()->row(2)->createCell(4).setText("second");
    env.ui().queueFileAnswer(env.path("filled.xlsx"));
    QTest::mouseClick(form->cxButton1, Qt::LeftButton);
    EXPECT_EQ(env.ui().messages(), std::vector<QString>{"Done."});
    EXPECT_EQ(cellText(*plat::loadWorkbook(env.path("filled.xlsx").toStdString()), 2, 4), "second");
}

TEST(WorkbookFilesTest, AnXlsFileLoadsAndIsSavedAsXlsx) {
    WindowEnvironment env;
    auto form = env.showWindow();
    const QString input = env.path("legacy.xls");
    QProcess python;
    python.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import xlwt,sys\nwb=xlwt.Workbook()\nws=wb.add_sheet('Sheet1')\n"
                        "ws.write(0,0,'CID')\nws.write(1,0,1234567890123)\nws.write(1,4,sys.argv[2])\n"
                        "wb.save(sys.argv[1])\n"),
         input, QString::fromUtf8("สมหญิง")});
    ASSERT_TRUE(python.waitForFinished(20000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();

    env.ui().queueFileAnswer(input);
    QTest::mouseClick(form->cxButton3, Qt::LeftButton);
    ASSERT_TRUE(env.ui().crashReports().empty()) << env.ui().crashReports()[0].text.toStdString();
    EXPECT_EQ(cellText(form->dxSpreadSheet1->workbook(), 1, 0), "1234567890123");
    EXPECT_EQ(cellText(form->dxSpreadSheet1->workbook(), 1, 4), "สมหญิง");

    env.ui().queueFileAnswer(env.path("legacy-filled"));
    QTest::mouseClick(form->cxButton1, Qt::LeftButton);
    EXPECT_EQ(env.ui().messages(), std::vector<QString>{"Done."});
    auto saved = plat::loadWorkbook(env.path("legacy-filled.xlsx").toStdString());
    EXPECT_EQ(cellText(*saved, 1, 0), "1234567890123");
    EXPECT_EQ(cellText(*saved, 1, 4), "สมหญิง");
}

TEST(WorkbookFilesTest, CancelChangesNothing) {
    WindowEnvironment env;
    auto form = env.showWindow();
    const QString input = env.path("people.xlsx");
    writeWorkbook(input, {{0, "9999999999999"}});
    env.ui().queueFileAnswer(input);
    QTest::mouseClick(form->cxButton3, Qt::LeftButton);
    plat::Workbook* before = &form->dxSpreadSheet1->workbook();
    env.ui().clearShown();

    env.ui().queueFileAnswer(std::nullopt);
    QTest::mouseClick(form->cxButton3, Qt::LeftButton);
    env.ui().queueFileAnswer(std::nullopt);
    QTest::mouseClick(form->cxButton1, Qt::LeftButton);

    EXPECT_EQ(&form->dxSpreadSheet1->workbook(), before);
    EXPECT_EQ(cellText(form->dxSpreadSheet1->workbook(), 0, 0), "9999999999999");
    ASSERT_EQ(env.ui().shown().size(), 2u);
    EXPECT_EQ(env.ui().shown()[0].kind, UiSeams::Shown::Kind::OpenDialog);
    EXPECT_EQ(env.ui().shown()[1].kind, UiSeams::Shown::Kind::SaveDialog);
    EXPECT_EQ(env.ui().shown()[1].text, "Excel|*.xlsx");
    EXPECT_EQ(QDir(env.dir()).entryList(QDir::Files), QStringList{"people.xlsx"});
}

TEST(WorkbookFilesTest, FailedLoadKeepsTheWorkbookAndIsReported) {
    WindowEnvironment env;
    auto form = env.showWindow();
    writeWorkbook(env.path("good.xlsx"), {{0, "kept"}});
    env.ui().queueFileAnswer(env.path("good.xlsx"));
    QTest::mouseClick(form->cxButton3, Qt::LeftButton);

    QFile bad(env.path("broken.xlsx"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("PK\x03\x04 this is no workbook");
    bad.close();
    struct Case {
        const char* what;
        QString path;
    };
    const Case cases[] = {{"malformed file", env.path("broken.xlsx")},
                          {"missing file", env.path("absent.xlsx")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        env.ui().clearShown();
        plat::LogCapture log;
        env.ui().queueFileAnswer(c.path);
        QTest::mouseClick(form->cxButton3, Qt::LeftButton);
        const auto reports = env.ui().crashReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_FALSE(reports[0].text.isEmpty());
        EXPECT_TRUE(reports[0].where.contains("TMainForm.cxButton3Click")) << reports[0].where.toStdString();
        EXPECT_TRUE(env.ui().messages().empty());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, plat::LogLine::Level::Error);
        EXPECT_NE(log.lines()[0].text.find(reports[0].text.toStdString()), std::string::npos);
        EXPECT_EQ(cellText(form->dxSpreadSheet1->workbook(), 0, 0), "kept");
    }
    // The window goes on working.
    env.ui().clearShown();
    env.ui().queueFileAnswer(env.path("again.xlsx"));
    QTest::mouseClick(form->cxButton1, Qt::LeftButton);
    EXPECT_EQ(env.ui().messages(), std::vector<QString>{"Done."});
}

TEST(WorkbookFilesTest, FailedSaveIsReportedWithoutDone) {
    WindowEnvironment env;
    auto form = env.showWindow();
    env.ui().queueFileAnswer(env.path("no-such-folder/out.xlsx"));
    QTest::mouseClick(form->cxButton1, Qt::LeftButton);
    ASSERT_EQ(env.ui().crashReports().size(), 1u);
    EXPECT_TRUE(env.ui().crashReports()[0].where.contains("TMainForm.cxButton1Click"));
    EXPECT_TRUE(env.ui().messages().empty()) << "no Done. after a failed save";
    // The report names the file the user chose, not a temporary one.
    const QString text = env.ui().crashReports()[0].text;
    EXPECT_TRUE(text.contains(env.path("no-such-folder/out.xlsx"))) << text.toStdString();
    EXPECT_FALSE(text.contains(".tmp")) << text.toStdString();
}

TEST(CrashReportTest, AnErrorLeavingAnEventHandlerIsReportedAndTheProgramGoesOn) {
    WindowEnvironment env;
    struct Throwing : QObject {
        bool event(QEvent* e) override {
            if (e->type() == QEvent::User) throw std::runtime_error("boom in a handler");
            return QObject::event(e);
        }
    } receiver;
    receiver.setObjectName("Thrower");
    plat::LogCapture log;
    QEvent event(QEvent::User);
    EXPECT_FALSE(QCoreApplication::sendEvent(&receiver, &event));
    const auto reports = env.ui().crashReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "boom in a handler");
    EXPECT_TRUE(reports[0].where.contains("Thrower")) << reports[0].where.toStdString();
    EXPECT_TRUE(reports[0].where.contains("std::runtime_error")) << reports[0].where.toStdString();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, plat::LogLine::Level::Error);
    EXPECT_NE(log.lines()[0].text.find("boom in a handler"), std::string::npos);
}

class FormStorageTest : public ::testing::Test {
protected:
    // Makes changes to every persisted field and some that are not persisted, then closes the window.
    static void changeAndClose(WindowEnvironment& env) {
        auto form = env.showWindow();
        form->LoginEdit->setText(QString::fromUtf8("พยาบาล 1"));
        form->HospitalCodeEdit->setText("10670");
        form->PasswordEdit->setText("Sesame-42");
        form->Memo1->setPlainText("eyJ.secret.token");
        form->CIDColumnCombobox->setItemIndex(2);
        form->VaccineName1ColumnCombobox->setItemIndex(-1);
        form->VaccineDate1ColumnCombobox->setItemIndex(25);
        for (ColumnComboBox* combo :
             {form->NameColumnCombobox, form->VaccineName2ColumnCombobox, form->VaccineDate6ColumnCombobox,
              form->Status1ColumnCombobox, form->Status6ColumnCombobox})
            combo->setItemIndex(1);
        form->setGeometry(40, 50, 1100, 700);
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        EXPECT_FALSE(form->isVisible());
    }
};

TEST_F(FormStorageTest, RestartRestoresTheStoredFieldsAndDefaultsTheRest) {
    WindowEnvironment env;
    changeAndClose(env);
    ASSERT_TRUE(QFile::exists(env.iniPath()));

    auto form = env.showWindow();
    EXPECT_EQ(form->LoginEdit->text(), QString::fromUtf8("พยาบาล 1"));
    EXPECT_EQ(form->HospitalCodeEdit->text(), "10670");
    EXPECT_EQ(form->CIDColumnCombobox->ItemIndex(), 2);
    EXPECT_EQ(form->VaccineName1ColumnCombobox->ItemIndex(), -1);
    EXPECT_EQ(form->VaccineDate1ColumnCombobox->ItemIndex(), 25);
    for (ColumnComboBox* combo : form->columnCombos()) {
        if (combo == form->CIDColumnCombobox || combo == form->VaccineName1ColumnCombobox ||
            combo == form->VaccineDate1ColumnCombobox)
            continue;
        SCOPED_TRACE(combo->objectName().toStdString());
        EXPECT_EQ(combo->ItemIndex(), combo->defaultIndex());
    }
    EXPECT_EQ(form->geometry(), QRect(40, 50, 1100, 700));
    // Without a keyring the secrets are not kept anywhere.
    EXPECT_TRUE(form->PasswordEdit->text().isEmpty());
    EXPECT_TRUE(form->Memo1->toPlainText().isEmpty());
    // Still signed out; the token memo is never filled from storage.
    EXPECT_FALSE(form->PageControl1->isVisible());
    EXPECT_TRUE(form->GroupBox1->isVisible());
    EXPECT_TRUE(form->JWTEdit->toPlainText().isEmpty());

    const QString ini = env.iniText();
    EXPECT_FALSE(ini.contains("Sesame"));
    EXPECT_FALSE(ini.contains("secret"));
    QSettings settings(env.iniPath(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("MainForm/LoginEdit.Text").toString(), QString::fromUtf8("พยาบาล 1"));
    EXPECT_EQ(settings.value("MainForm/CIDColumnCombobox.ItemIndex").toInt(), 2);
}

TEST_F(FormStorageTest, UnreadableStoredValuesKeepTheDefaults) {
    WindowEnvironment env;
    {
        QSettings settings(env.iniPath(), QSettings::IniFormat);
        settings.setValue("MainForm/CIDColumnCombobox.ItemIndex", "abc");
        settings.setValue("MainForm/VaccineName1ColumnCombobox.ItemIndex", 13); // past M
        settings.setValue("MainForm/VaccineDate1ColumnCombobox.ItemIndex", -7);
        settings.setValue("MainForm/Width", "wide");
        // An older file may hold the password in clear: it is not taken and is dropped on the next write.
        settings.setValue("MainForm/PasswordEdit.Text", "old-clear-password");
        settings.setValue("MainForm/LoginEdit.Text", "clerk");
    }
    {
        auto form = env.showWindow();
        EXPECT_EQ(form->CIDColumnCombobox->ItemIndex(), 0);
        EXPECT_EQ(form->VaccineName1ColumnCombobox->ItemIndex(), 5);
        EXPECT_EQ(form->VaccineDate1ColumnCombobox->ItemIndex(), 6);
        EXPECT_EQ(form->LoginEdit->text(), "clerk");
        EXPECT_TRUE(form->PasswordEdit->text().isEmpty());
        EXPECT_EQ(form->centralWidget()->size(), QSize(1340, 780));
        form->close();
    }
    EXPECT_FALSE(env.iniText().contains("old-clear-password"));
}

TEST_F(FormStorageTest, NoStorageFileLeavesDefaultsAndACentredWindow) {
    WindowEnvironment env;
    auto form = env.showWindow();
    for (ColumnComboBox* combo : form->columnCombos())
        EXPECT_EQ(combo->ItemIndex(), combo->defaultIndex());
    const QRect available = form->screen()->availableGeometry();
    EXPECT_LE(std::abs(form->frameGeometry().center().x() - available.center().x()), 30);
    EXPECT_LE(std::abs(form->frameGeometry().center().y() - available.center().y()), 30);
    EXPECT_FALSE(QFile::exists(env.iniPath())) << "nothing is written before the window closes";
}

TEST_F(FormStorageTest, AMaximisedWindowComesBackMaximised) {
    WindowEnvironment env;
    {
        auto form = env.showWindow();
        form->showMaximized();
        form->close();
    }
    QSettings settings(env.iniPath(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("MainForm/WindowState").toInt(), 2);
    auto form = env.showWindow();
    EXPECT_TRUE(form->windowState() & Qt::WindowMaximized);
}
