#pragma once
// The program's only window: sign-in, the column choices, the workbook grid, Start and the status line.
// Every control carries its component name as objectName; the controls are public so the row loop and the
// tests reach them directly.

#include "app/ColumnComboBox.h"
#include "app/FormStorage.h"
#include "app/UiSeams.h"
#include "platform/dataset/ClientDataSet.h"
#include "platform/workbook/Workbook.h"

#include <QMainWindow>

#include <array>
#include <memory>
#include <string>

class QCloseEvent;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QShowEvent;
class QTabWidget;
class QWidget;
class SpreadSheetGrid;

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // Handlers.
    void FormCreate();
    void FormShow();
    void Button2Click();
    void cxButton3Click();
    void cxButton1Click();
    void Button1Click();
    void StartButtonClick();
    void cxTabSheet3Show();

    // Fetches one person's immunization history and writes it into the row's cells.
    void FillImmunizationHistory(const std::string& aCID, plat::CellRef aVaccineName1Cell,
                                 plat::CellRef aVaccineName2Cell, plat::CellRef aVaccineName3Cell,
                                 plat::CellRef aVaccineName4Cell, plat::CellRef aVaccineName5Cell,
                                 plat::CellRef aVaccineName6Cell, plat::CellRef aVaccineDate1Cell,
                                 plat::CellRef aVaccineDate2Cell, plat::CellRef aVaccineDate3Cell,
                                 plat::CellRef aVaccineDate4Cell, plat::CellRef aVaccineDate5Cell,
                                 plat::CellRef aVaccineDate6Cell, plat::CellRef aNameCell,
                                 plat::CellRef aStatus1Cell, plat::CellRef aStatus2Cell,
                                 plat::CellRef aStatus3Cell, plat::CellRef aStatus4Cell,
                                 plat::CellRef aStatus5Cell, plat::CellRef aStatus6Cell);

    // Signed in: the sign-in box is gone and the work pages are shown, for the rest of the run.
    bool signedIn() const { return m_signedIn; }
    // The form storage (restored on the first showing, written on close).
    FormStorage& storage() { return *JvFormStorage1; }

    // Header and sign-in.
    QLabel* JvNavPanelHeader1 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLineEdit* HospitalCodeEdit = nullptr;
    QLineEdit* LoginEdit = nullptr;
    QLineEdit* PasswordEdit = nullptr;
    QPushButton* Button2 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;

    // Work pages.
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr; // "JWT"
    QWidget* TabSheet4 = nullptr; // "HospitalSlot"
    QPlainTextEdit* JWTEdit = nullptr;
    QGroupBox* cxGroupBox1 = nullptr;
    QPushButton* cxButton3 = nullptr;   // Load Excel
    QPushButton* StartButton = nullptr; // Start
    QPushButton* cxButton1 = nullptr;   // Save Excel
    QTabWidget* cxPageControl1 = nullptr;
    QWidget* cxTabSheet1 = nullptr;
    SpreadSheetGrid* dxSpreadSheet1 = nullptr;

    // Column choices.
    ColumnComboBox* CIDColumnCombobox = nullptr;
    ColumnComboBox* NameColumnCombobox = nullptr;
    ColumnComboBox* VaccineName1ColumnCombobox = nullptr;
    ColumnComboBox* VaccineName2ColumnCombobox = nullptr;
    ColumnComboBox* VaccineName3ColumnCombobox = nullptr;
    ColumnComboBox* VaccineName4ColumnCombobox = nullptr;
    ColumnComboBox* VaccineName5ColumnCombobox = nullptr;
    ColumnComboBox* VaccineName6ColumnCombobox = nullptr;
    ColumnComboBox* VaccineDate1ColumnCombobox = nullptr;
    ColumnComboBox* VaccineDate2ColumnCombobox = nullptr;
    ColumnComboBox* VaccineDate3ColumnCombobox = nullptr;
    ColumnComboBox* VaccineDate4ColumnCombobox = nullptr;
    ColumnComboBox* VaccineDate5ColumnCombobox = nullptr;
    ColumnComboBox* VaccineDate6ColumnCombobox = nullptr;
    ColumnComboBox* Status1ColumnCombobox = nullptr;
    ColumnComboBox* Status2ColumnCombobox = nullptr;
    ColumnComboBox* Status3ColumnCombobox = nullptr;
    ColumnComboBox* Status4ColumnCombobox = nullptr;
    ColumnComboBox* Status5ColumnCombobox = nullptr;
    ColumnComboBox* Status6ColumnCombobox = nullptr;
    // All twenty, in the order of the layout's rows (ID and vaccine names, name and dates, dose marks).
    std::array<ColumnComboBox*, 20> columnCombos() const;

    // Bottom panel.
    QFrame* Panel1 = nullptr;
    QProgressBar* pg = nullptr;
    QLabel* StatusLabel = nullptr;
    QPushButton* Button1 = nullptr; // Close

    // Dialogs.
    FileDialogSpec OpenDialog1{QStringLiteral("Excel|*.xls*"), QString(), false};
    FileDialogSpec SaveDialog1{QStringLiteral("Excel|*.xlsx"), QStringLiteral("xlsx"), false};

    // Nationality lookup table.
    plat::ClientDataSet NationalityCDS;
    plat::ClientDataSet SearchCDS;
    plat::DataSource NationalityDS;
    plat::DataSource SearchDS;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    void buildSignInBox();
    void buildWorkPages();
    void buildSettingBox();
    void buildBottomPanel();
    void setupStorage();
    // Runs a handler through the application-wide error report; counts handlers under way.
    template <class F> void runHandler(const char* name, F&& handler);

    std::unique_ptr<FormStorage> JvFormStorage1;
    QWidget* m_signedOutFiller = nullptr;
    bool m_signedIn = false;
    bool m_shownOnce = false;
    int m_handlersRunning = 0;
    bool m_closePending = false;
};
