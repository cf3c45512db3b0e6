/*
 * Builds the program's main window and handles its buttons, its first showing and its closing. The
 * constructor lays out a header, the sign-in box, the work pages (hidden until sign-in), a filler
 * and a bottom panel with progress bar, status label and Close button. It then registers the
 * sign-in fields and three column choices with the form storage, centres the window and adds the
 * JWT page's text box. On the first showing the storage is restored and the window is fitted to
 * its screen. Every button except Close runs through runHandler, whose count lets closeEvent hold
 * a close back until the last handler has returned.
 */
#include "app/MainFormUnit.h"

#include "app/CrashReport.h"
#include "app/HLXApplicationConstUnit.h"
#include "app/ScreenFit.h"
#include "app/ServiceSettingsCheck.h"
#include "app/SignInResponse.h"
#include "app/SpreadSheetGrid.h"
#include "service_client/HLXKoraRTCUnit.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include <utility>

namespace {

// The run's progress bar shows no text, yet Qt composes its percentage text on every setValue to decide
// whether to repaint; the run sets the value once per row, so the text is made only when someone can
// read it.
class RunProgressBar final : public QProgressBar {
public:
    using QProgressBar::QProgressBar;
    // An empty string is returned while the text is hidden and no accessibility client is
    // listening; otherwise the base class composes it as usual.
    QString text() const override {
        if (!isTextVisible() && !QAccessible::isActive()) return QString();
        return QProgressBar::text();
    }
};

// The size is set in pixels, not points; bold is off unless asked for.
QFont pixelFont(const QString& family, int pixels, bool bold = false) {
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// The parent takes ownership of the label, and the object name makes it reachable under its
// component name.
QLabel* makeLabel(const QString& name, const QString& caption, QWidget* parent) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(name);
    return label;
}

// Every character of a password edit shows as U+2022, whatever the platform style would draw.
class PasswordBulletStyle : public QProxyStyle {
public:
    // Only the password-character hint is answered here; every other hint goes to the proxied
    // style unchanged.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

QPushButton* makeButton(const QString& name, const QString& caption, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    return button;
}

} // namespace

// Handlers can nest when one serves events (a modal message box, a run between rows) and another
// button is pressed, so this is a count and not a flag.
template <class F> void TMainForm::runHandler(const char* name, F&& handler) {
    ++m_handlersRunning;
    // The report name joins the class and the handler, e.g. "TMainForm.Button2Click".
    CrashReport::Guard(QStringLiteral("TMainForm.") + QString::fromLatin1(name), std::forward<F>(handler));
    --m_handlersRunning;
    // A close asked for while a handler was under way happens once the last one (its error report included)
    // has returned.
    if (m_handlersRunning == 0 && std::exchange(m_closePending, false)) close();
}

// Order matters: setupStorage captures edit and combo pointers that buildControls creates, resize
// must come before centring because the centring uses size(), and FormCreate needs TabSheet1 and
// dxSpreadSheet1.
TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QString::fromUtf8(HLXApplicationConst::ApplicationName));
    setFont(pixelFont(QStringLiteral("Tahoma"), 16));
    buildControls();
    setupStorage();
    resize(1340, 780);
    // Centred until a stored placement says otherwise.
    if (QScreen* screen = this->screen()) {
        // The window's frame is left out. Traced with a 1920x1080 available area at the origin:
        // the centre is (959,539), and the 1340x780 rectangle centred there starts at (290,150).
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    FormCreate();
}

// The edits and combos are still alive here, because child widgets are deleted later by the
// QWidget base destructor, after this body and after the storage member.
TMainForm::~TMainForm() {
    // Written when the window goes without having been closed.
    if (JvFormStorage1 && !JvFormStorage1->saved()) JvFormStorage1->save();
}

// The window is a vertical stack: header, sign-in box, work pages, filler, bottom panel. The work
// pages and the filler both have stretch 1; only one of them is visible at a time, and it takes
// the spare height.
void TMainForm::buildControls() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("ClientArea"));
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    JvNavPanelHeader1 = makeLabel(QStringLiteral("JvNavPanelHeader1"),
                                  QString::fromUtf8(HLXApplicationConst::ApplicationTitle), central);
    JvNavPanelHeader1->setFixedHeight(46);
    JvNavPanelHeader1->setFont(pixelFont(QStringLiteral("Arial"), 16, true));
    JvNavPanelHeader1->setIndent(10);
    // The selector names the label's object name, so the gradient reaches only this label.
    JvNavPanelHeader1->setStyleSheet(QStringLiteral(
        "QLabel#JvNavPanelHeader1 { color: white; background-color: qlineargradient(x1:0, y1:0, "
        "x2:1, y2:0, stop:0 #1f3d6b, stop:1 #4a76b0); }"));
    layout->addWidget(JvNavPanelHeader1);

    buildSignInBox();
    layout->addWidget(GroupBox1);

    buildWorkPages();
    layout->addWidget(PageControl1, 1);
    // Keeps the bottom panel at the bottom while the work pages are hidden.
    m_signedOutFiller = new QWidget(central);
    m_signedOutFiller->setObjectName(QStringLiteral("SignedOutFiller"));
    m_signedOutFiller->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    layout->addWidget(m_signedOutFiller, 1);

    buildBottomPanel();
    layout->addWidget(Panel1);

    setCentralWidget(central);
    // Tab order of the sign-in fields; set once they belong to the window.
    setTabOrder(HospitalCodeEdit, LoginEdit);
    setTabOrder(LoginEdit, PasswordEdit);
}

// The group box is made without a parent and gets the central widget as parent when buildControls
// adds it to the layout. Its row holds, left to right: the three label and edit pairs, the Login
// button and a stretch.
void TMainForm::buildSignInBox() {
    GroupBox1 = new QGroupBox(QStringLiteral("KORA Acount"));
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setFixedHeight(87);
    auto* row = new QHBoxLayout(GroupBox1);

    // Each call appends a label, its edit and a 12-pixel gap, so the call order below is the
    // left-to-right order. The buddy lets the label's mnemonic move focus to the edit.
    auto addEdit = [&](const QString& name, const QString& labelName, const QString& caption) {
        auto* edit = new QLineEdit(GroupBox1);
        edit->setObjectName(name);
        edit->setFixedWidth(200);
        auto* label = makeLabel(labelName, caption, GroupBox1);
        label->setBuddy(edit);
        row->addWidget(label);
        row->addWidget(edit);
        row->addSpacing(12);
        return edit;
    };
    HospitalCodeEdit = addEdit(QStringLiteral("HospitalCodeEdit"), QStringLiteral("HospitalCodeLabel"),
                               QStringLiteral("Hospital Code"));
    LoginEdit = addEdit(QStringLiteral("LoginEdit"), QStringLiteral("LoginLabel"), QStringLiteral("Login"));
    PasswordEdit =
        addEdit(QStringLiteral("PasswordEdit"), QStringLiteral("PasswordLabel"), QStringLiteral("Password"));
    PasswordEdit->setEchoMode(QLineEdit::Password);
    // QWidget::setStyle does not take ownership of the style; parenting it to the edit deletes it
    // together with the edit.
    auto* bullets = new PasswordBulletStyle;
    bullets->setParent(PasswordEdit);
    PasswordEdit->setStyle(bullets);

    Button2 = makeButton(QStringLiteral("Button2"), QStringLiteral("Login"), GroupBox1);
    row->addWidget(Button2);
    row->addStretch(1);
    connect(Button2, &QPushButton::clicked, this,
            [this] { runHandler("Button2Click", [this] { Button2Click(); }); });

    // Memo1 is in no layout and stays hidden; it holds the readable form of the sign-in response,
    // and the storage keeps it.
    Memo1 = new QPlainTextEdit(GroupBox1);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setVisible(false);
}

// The JWT page stays empty until FormCreate fills it. The HospitalSlot page stacks the setting box
// above an inner tab widget holding the spreadsheet grid. HospitalSlot is the selected tab, and
// the whole tab widget stays hidden until a sign-in succeeds.
void TMainForm::buildWorkPages() {
    PageControl1 = new QTabWidget;
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    TabSheet1 = new QWidget;
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    TabSheet4 = new QWidget;
    TabSheet4->setObjectName(QStringLiteral("TabSheet4"));
    PageControl1->addTab(TabSheet1, QStringLiteral("JWT"));
    PageControl1->addTab(TabSheet4, QStringLiteral("HospitalSlot"));

    auto* slot = new QVBoxLayout(TabSheet4);
    slot->setContentsMargins(0, 0, 0, 0);
    slot->setSpacing(0);
    buildSettingBox();
    slot->addWidget(cxGroupBox1);

    cxPageControl1 = new QTabWidget(TabSheet4);
    cxPageControl1->setObjectName(QStringLiteral("cxPageControl1"));
    cxTabSheet1 = new QWidget;
    cxTabSheet1->setObjectName(QStringLiteral("cxTabSheet1"));
    cxPageControl1->addTab(cxTabSheet1, QStringLiteral("รายชื่อคนที่ต้องการ ตรวจสอบ"));
    auto* sheetPage = new QVBoxLayout(cxTabSheet1);
    sheetPage->setContentsMargins(0, 0, 0, 0);
    dxSpreadSheet1 = new SpreadSheetGrid(cxTabSheet1);
    dxSpreadSheet1->setObjectName(QStringLiteral("dxSpreadSheet1"));
    // Content style: Tahoma, 13 pixels.
    dxSpreadSheet1->setFont(pixelFont(QStringLiteral("Tahoma"), 13));
    sheetPage->addWidget(dxSpreadSheet1);
    slot->addWidget(cxPageControl1, 1);

    PageControl1->setCurrentWidget(TabSheet4);
    PageControl1->setVisible(false);
}

// Each entry of the table becomes a label and combo pair in a grid. An entry's column c takes grid
// columns 2c (label) and 2c+1 (combo). For example Status1 at row 2, column 1 puts its label in
// grid column 2 and its combo in column 3, leaving row 2's first pair empty.
void TMainForm::buildSettingBox() {
    cxGroupBox1 = new QGroupBox(QStringLiteral("Setting"));
    cxGroupBox1->setObjectName(QStringLiteral("cxGroupBox1"));
    cxGroupBox1->setFixedHeight(175);
    cxGroupBox1->setFont(pixelFont(QStringLiteral("Tahoma"), 13));
    auto* grid = new QGridLayout(cxGroupBox1);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(4);

    // combo receives the new combo's address; items and defaultIndex go unchanged to the
    // ColumnComboBox constructor.
    struct ComboDef {
        ColumnComboBox** combo;
        const char* name;
        const char* caption; // UTF-8
        int items;
        int defaultIndex;
        int row;
        int column;
    };
    const ComboDef defs[] = {
        {&CIDColumnCombobox, "CIDColumnCombobox", "Column CID", 13, 0, 0, 0},
        {&VaccineName1ColumnCombobox, "VaccineName1ColumnCombobox", "Column Vaccine 1", 13, 5, 0, 1},
        {&VaccineName2ColumnCombobox, "VaccineName2ColumnCombobox", "Column Vaccine 2", 13, 7, 0, 2},
        {&VaccineName3ColumnCombobox, "VaccineName3ColumnCombobox", "Column Vaccine 3", 13, 9, 0, 3},
        {&VaccineName4ColumnCombobox, "VaccineName4ColumnCombobox", "Column Vaccine 4", 13, 11, 0, 4},
        {&VaccineName5ColumnCombobox, "VaccineName5ColumnCombobox", "Column Vaccine 5", 15, 13, 0, 5},
        {&VaccineName6ColumnCombobox, "VaccineName6ColumnCombobox", "Column Vaccine 6", 17, 15, 0, 6},
        {&NameColumnCombobox, "NameColumnCombobox", "Column ชื่อ", 13, 4, 1, 0},
        {&VaccineDate1ColumnCombobox, "VaccineDate1ColumnCombobox", "Column วันที่ 1", 26, 6, 1, 1},
        {&VaccineDate2ColumnCombobox, "VaccineDate2ColumnCombobox", "Column วันที่ 2", 26, 8, 1, 2},
        {&VaccineDate3ColumnCombobox, "VaccineDate3ColumnCombobox", "Column วันที่ 3", 26, 10, 1, 3},
        {&VaccineDate4ColumnCombobox, "VaccineDate4ColumnCombobox", "Column วันที่ 4", 26, 12, 1, 4},
        {&VaccineDate5ColumnCombobox, "VaccineDate5ColumnCombobox", "Column วันที่ 5", 26, 14, 1, 5},
        {&VaccineDate6ColumnCombobox, "VaccineDate6ColumnCombobox", "Column วันที่ 6", 26, 16, 1, 6},
        {&Status1ColumnCombobox, "Status1ColumnCombobox", "Column สถานะเข็ม 1", 26, 19, 2, 1},
        {&Status2ColumnCombobox, "Status2ColumnCombobox", "Column สถานะเข็ม 2", 26, 20, 2, 2},
        {&Status3ColumnCombobox, "Status3ColumnCombobox", "Column สถานะเข็ม 3", 26, 21, 2, 3},
        {&Status4ColumnCombobox, "Status4ColumnCombobox", "Column สถานะเข็ม 4", 26, 22, 2, 4},
        {&Status5ColumnCombobox, "Status5ColumnCombobox", "Column สถานะเข็ม 5", 26, 23, 2, 5},
        {&Status6ColumnCombobox, "Status6ColumnCombobox", "Column สถานะเข็ม 6", 26, 24, 2, 6},
    };
    for (const ComboDef& d : defs) {
        const QString name = QString::fromLatin1(d.name);
        auto* combo = new ColumnComboBox(name, d.items, d.defaultIndex, cxGroupBox1);
        combo->setFixedWidth(52);
        QString labelName = name;
        // "CIDColumnCombobox" becomes "CIDColumnLabel".
        labelName.replace(QStringLiteral("Combobox"), QStringLiteral("Label"));
        auto* label = makeLabel(labelName, QString::fromUtf8(d.caption), cxGroupBox1);
        label->setBuddy(combo);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(label, d.row, d.column * 2);
        grid->addWidget(combo, d.row, d.column * 2 + 1);
        *d.combo = combo;
    }
    // Columns 0 to 13 hold the seven pairs, so column 14 takes all spare width and the pairs stay
    // packed to the left.
    grid->setColumnStretch(14, 1);

    auto* buttons = new QHBoxLayout;
    cxButton3 = makeButton(QStringLiteral("cxButton3"), QStringLiteral("Load Excel"), cxGroupBox1);
    StartButton = makeButton(QStringLiteral("StartButton"), QStringLiteral("Start"), cxGroupBox1);
    cxButton1 = makeButton(QStringLiteral("cxButton1"), QStringLiteral("Save Excel"), cxGroupBox1);
    // The order of this list is the on-screen order: Load Excel, Start, Save Excel.
    for (QPushButton* b : {cxButton3, StartButton, cxButton1}) {
        b->setMinimumWidth(110);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    // Row 3, below the three combo rows, spans all 15 grid columns.
    grid->addLayout(buttons, 3, 0, 1, 15);

    connect(cxButton3, &QPushButton::clicked, this,
            [this] { runHandler("cxButton3Click", [this] { cxButton3Click(); }); });
    connect(StartButton, &QPushButton::clicked, this,
            [this] { runHandler("StartButtonClick", [this] { StartButtonClick(); }); });
    connect(cxButton1, &QPushButton::clicked, this,
            [this] { runHandler("cxButton1Click", [this] { cxButton1Click(); }); });
}

void TMainForm::buildBottomPanel() {
    Panel1 = new QFrame;
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(41);
    // Raised inner and lowered outer bevel.
    Panel1->setFrameShape(QFrame::WinPanel);
    Panel1->setFrameShadow(QFrame::Raised);
    auto* row = new QHBoxLayout(Panel1);
    row->setContentsMargins(6, 4, 6, 4);

    // This subclass keeps per-row setValue calls from composing a percentage text that is never
    // shown.
    pg = new RunProgressBar(Panel1);
    pg->setObjectName(QStringLiteral("pg"));
    pg->setFixedWidth(533);
    pg->setRange(0, 100);
    pg->setValue(0);
    pg->setTextVisible(false);
    row->addWidget(pg);

    StatusLabel = makeLabel(QStringLiteral("StatusLabel"), QStringLiteral("----"), Panel1);
    // The label draws no background of its own, so the panel's bevel shows through.
    StatusLabel->setAttribute(Qt::WA_TranslucentBackground);
    row->addWidget(StatusLabel, 1);

    Button1 = makeButton(QStringLiteral("Button1"), QStringLiteral("Close"), Panel1);
    row->addWidget(Button1, 0, Qt::AlignRight | Qt::AlignTop);
    // Not counted as a handler under way: the close it asks for waits only for the others.
    connect(Button1, &QPushButton::clicked, this, [this] {
        CrashReport::Guard(QStringLiteral("TMainForm.Button1Click"), [this] { Button1Click(); });
    });
}

// The order follows the defs table in buildSettingBox, not the declaration order of the fields.
std::array<ColumnComboBox*, 20> TMainForm::columnCombos() const {
    return {CIDColumnCombobox,          VaccineName1ColumnCombobox, VaccineName2ColumnCombobox,
            VaccineName3ColumnCombobox, VaccineName4ColumnCombobox, VaccineName5ColumnCombobox,
            VaccineName6ColumnCombobox, NameColumnCombobox,         VaccineDate1ColumnCombobox,
            VaccineDate2ColumnCombobox, VaccineDate3ColumnCombobox, VaccineDate4ColumnCombobox,
            VaccineDate5ColumnCombobox, VaccineDate6ColumnCombobox, Status1ColumnCombobox,
            Status2ColumnCombobox,      Status3ColumnCombobox,      Status4ColumnCombobox,
            Status5ColumnCombobox,      Status6ColumnCombobox};
}

// The storage is keyed by the window's object name, "MainForm". Each property is a name, a getter,
// a setter that returns whether it accepted the value, and a secret flag. Only three of the twenty
// column choices are stored: CID, Vaccine 1 and Date 1.
void TMainForm::setupStorage() {
    JvFormStorage1 = std::make_unique<FormStorage>(this, objectName());
    // The getter and setter capture the edit pointer, which stays valid as long as the storage
    // does (see the destructor).
    auto text = [](QLineEdit* edit, const char* name, bool secret) {
        return FormStorage::Property{QString::fromLatin1(name), [edit] { return QVariant(edit->text()); },
                                     [edit](const QVariant& v) {
                                         edit->setText(v.toString());
                                         return true;
                                     },
                                     secret};
    };
    // The stored value goes through toString().toInt, so text and numbers both parse. With 13
    // items, "12" and "-1" are applied, while "13" or "abc" return false and leave the combo at
    // its default index.
    auto itemIndex = [](ColumnComboBox* combo, const char* name) {
        return FormStorage::Property{QString::fromLatin1(name),
                                     [combo] { return QVariant(combo->ItemIndex()); },
                                     [combo](const QVariant& v) {
                                         bool ok = false;
                                         const int index = v.toString().toInt(&ok);
                                         if (!ok || index < -1 || index >= combo->count()) return false;
                                         combo->setItemIndex(index);
                                         return true;
                                     },
                                     false};
    };
    JvFormStorage1->addProperty(text(LoginEdit, "LoginEdit.Text", false));
    JvFormStorage1->addProperty(text(HospitalCodeEdit, "HospitalCodeEdit.Text", false));
    JvFormStorage1->addProperty(text(PasswordEdit, "PasswordEdit.Text", true));
    // Flagged secret like the password, since it holds the service's sign-in response.
    JvFormStorage1->addProperty(FormStorage::Property{QStringLiteral("Memo1.Lines"),
                                                      [this] { return QVariant(Memo1->toPlainText()); },
                                                      [this](const QVariant& v) {
                                                          Memo1->setPlainText(v.toString());
                                                          return true;
                                                      },
                                                      true});
    JvFormStorage1->addProperty(itemIndex(CIDColumnCombobox, "CIDColumnCombobox.ItemIndex"));
    JvFormStorage1->addProperty(
        itemIndex(VaccineName1ColumnCombobox, "VaccineName1ColumnCombobox.ItemIndex"));
    JvFormStorage1->addProperty(
        itemIndex(VaccineDate1ColumnCombobox, "VaccineDate1ColumnCombobox.ItemIndex"));
}

// The JWT box wraps at the widget's width with no scroll bars and fills TabSheet1 without margins.
// The grid's default cell font, 10-point Tahoma, is set separately from the widget font set in
// buildWorkPages.
void TMainForm::FormCreate() {
    JWTEdit = new QPlainTextEdit(TabSheet1);
    JWTEdit->setObjectName(QStringLiteral("JWTEdit"));
    JWTEdit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    JWTEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    JWTEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* fill = new QVBoxLayout(TabSheet1);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(JWTEdit);

    dxSpreadSheet1->setDefaultCellFontSize(10);
    dxSpreadSheet1->setDefaultCellFontName(QStringLiteral("Tahoma"));
}

void TMainForm::FormShow() {}

void TMainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // showEvent fires again after a hide or minimise; restoring again would overwrite whatever was
    // typed since the first showing.
    if (m_shownOnce) return;
    m_shownOnce = true;
    JvFormStorage1->restore();
    // Designed or stored for a larger screen, the window would reach past this one's edges.
    FitWindowToScreen(this);
    // Counted like the buttons, so a close asked for during it also waits.
    runHandler("FormShow", [this] { FormShow(); });
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // Written at once, so the fields survive a program ended from outside during a long run.
    JvFormStorage1->save();
    if (m_handlersRunning > 0) {
        // A handler serving events (a run between rows) is under way: the window, its dialogs and buttons go
        // on working until it has returned; then the window closes, the storage is written again with the
        // state of that moment, and the program ends.
        m_closePending = true;
        event->ignore();
        return;
    }
    // No handler is under way, so the window closes now.
    event->accept();
}

// Nothing is sent unless ServiceSettingsReady allows it. The raw response goes to the JWT box and
// its readable form to Memo1. On success the sign-in box and filler are hidden, the work pages are
// shown and signedIn() becomes true; nothing shown here ever sets it back.
void TMainForm::Button2Click() {
    if (!ServiceSettingsReady(this, ServiceNeed::KoraSignIn, "Sign-in")) return;
    // The fourth argument is passed as an empty string.
    const std::string response = THLXKoraRTC::GetKoraAuthorizationToken(
        LoginEdit->text().toStdString(), PasswordEdit->text().toStdString(),
        HospitalCodeEdit->text().toStdString(), std::string());
    const QString text = QString::fromStdString(response);
    JWTEdit->setPlainText(text);
    const QString memoText = SignInResponse::ToMemoText(text);
    Memo1->setPlainText(memoText);
    if (SignInResponse::IsSuccessful(text)) {
        UiSeams::instance().messageBox(this, QStringLiteral("OK"));
        GroupBox1->setVisible(false);
        m_signedOutFiller->setVisible(false);
        PageControl1->setVisible(true);
        m_signedIn = true;
        // The work pages need more room than the sign-in box: the window grows to their minimum now, and
        // stays on its screen.
        if (layout()) layout()->activate();
        FitWindowToScreen(this);
    } else {
        UiSeams::instance().messageBox(this, QStringLiteral("Error"));
    }
}

// A cancelled dialog returns no name, and the grid is left as it was.
void TMainForm::cxButton3Click() {
    const auto name = UiSeams::instance().openFileName(this, OpenDialog1);
    if (!name) return;
    dxSpreadSheet1->loadFromFile(*name);
}

// The grid is written to the chosen name, and "Done." follows once saveToFile returns.
void TMainForm::cxButton1Click() {
    const auto name = UiSeams::instance().saveFileName(this, SaveDialog1);
    if (!name) return;
    dxSpreadSheet1->saveToFile(*name);
    UiSeams::instance().messageBox(this, QStringLiteral("Done."));
}

// This goes through closeEvent, which saves the storage and may hold the close until running
// handlers return.
void TMainForm::Button1Click() {
    close();
}
