// The row check: Start walks the active sheet, looks up every new 13-digit citizen ID once and writes the
// person's history into the row; and the one-time load of the nationality lookup table.

#include "app/MainFormCheck.h"

#include "app/ColumnComboBox.h"
#include "app/MainFormUnit.h"
#include "app/SpreadSheetGrid.h"
#include "app/UiSeams.h"
#include "platform/datetime/ConvertError.h"
#include "platform/datetime/FormatDateTime.h"
#include "platform/json/JsonValue.h"
#include "platform/log/MainLog.h"
#include "platform/text/Utf8.h"
#include "service_client/HLXKoraRTCUnit.h"
#include "service_client/ServiceSettings.h"
#include "thai_date/ThaiDate.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_set>

namespace {

std::int64_t tickMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Characters of a UTF-8 text by 1-based position and count, cut short at the end.
std::string copyChars(std::string_view text, std::size_t start, std::size_t count) {
    std::string out;
    std::size_t index = 1;
    for (std::size_t i = 0; i < text.size() && index < start + count; ++index) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = std::min<std::size_t>(lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1,
                                                      text.size() - i);
        if (index >= start) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

// Closes a row's update bracket also when the history fill raises, so the grid shows what was written.
class UpdateBracket {
public:
    explicit UpdateBracket(plat::Sheet& sheet) : m_sheet(sheet) { m_sheet.beginUpdate(); }
    ~UpdateBracket() { m_sheet.endUpdate(); }
    UpdateBracket(const UpdateBracket&) = delete;
    UpdateBracket& operator=(const UpdateBracket&) = delete;

private:
    plat::Sheet& m_sheet;
};

// The cell of a row at a chosen column, created when missing; a null handle when no column is chosen.
plat::CellRef cellOrCreate(plat::Row& row, int column) {
    if (column < 0) return {};
    plat::CellRef cell = row.cell(column);
    return cell ? cell : row.createCell(column);
}

void setTextIfAny(plat::CellRef cell, std::string_view text) {
    if (cell) cell.setText(text);
}

} // namespace

std::string ExtractDigits(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

TDateTime YMDToDate(std::string_view text) {
    try {
        const int year = plat::StrToIntDef(copyChars(text, 1, 4), 0);
        const int month = plat::StrToIntDef(copyChars(text, 6, 2), 0);
        const int day = plat::StrToIntDef(copyChars(text, 9, 2), 0);
        TDateTime date = 0;
        return plat::TryEncodeDate(year, month, day, date) ? date : 0;
    } catch (...) {
        return 0;
    }
}

bool IsFailedRequestStatus(int status) {
    return status == 401 || status == 403 || status == 429 || (status >= 500 && status <= 599);
}

std::string RunStatusLine(int lookedUp, std::int64_t elapsedMs) {
    const double seconds = static_cast<double>(elapsedMs) / 1000.0;
    // Within one step of the millisecond counter no rate can be measured: it shows 0.
    const double rate = seconds > 0 ? lookedUp / seconds : 0.0;
    return "Processing : " + plat::FormatFloatThousands(lookedUp) + " Row... : " +
           plat::FormatFloatThousands(seconds) + " Seconds : " + plat::FormatFloatThousands(rate) + " rps.";
}

void TMainForm::FillImmunizationHistory(const std::string& aCID, plat::CellRef aVaccineName1Cell,
                                        plat::CellRef aVaccineName2Cell, plat::CellRef aVaccineName3Cell,
                                        plat::CellRef aVaccineName4Cell, plat::CellRef aVaccineName5Cell,
                                        plat::CellRef aVaccineName6Cell, plat::CellRef aVaccineDate1Cell,
                                        plat::CellRef aVaccineDate2Cell, plat::CellRef aVaccineDate3Cell,
                                        plat::CellRef aVaccineDate4Cell, plat::CellRef aVaccineDate5Cell,
                                        plat::CellRef aVaccineDate6Cell, plat::CellRef aNameCell,
                                        plat::CellRef aStatus1Cell, plat::CellRef aStatus2Cell,
                                        plat::CellRef aStatus3Cell, plat::CellRef aStatus4Cell,
                                        plat::CellRef aStatus5Cell, plat::CellRef aStatus6Cell) {
    const std::int64_t start = tickMs();
    const std::string path = "/api/ImmunizationHistory?cid=" + aCID;
    const std::string token = JWTEdit->toPlainText().toStdString();
    const ServiceSettings& settings = ServiceSettings::current();
    int status = 0;
    const plat::RawByteString body =
        THLXKoraRTC::GetSimpleHTTPMormot(plat::toAnsi(settings.KoraHost), plat::toAnsi(settings.KoraPort),
                                         plat::toAnsi(path), plat::toAnsi(token), true, status);
    // The body's bytes are decoded directly: a detour through the ANSI code page would corrupt bytes it
    // does not define.
    const std::string answer = plat::decodeUtf8Lenient(body);
    plat::LogMessage("Request time : " + std::to_string(tickMs() - start) + " ms");

    // An expired or revoked token, throttling or a broken service answer with a "Message" too: taken as an
    // answer, every later person would be written down as having no data.
    if (IsFailedRequestStatus(status)) {
        plat::LogError("FillImmunizationHistory : request failed with HTTP status " + std::to_string(status));
        setTextIfAny(aVaccineName1Cell, "Endpoint Connection Error !");
        return;
    }

    std::optional<plat::JsonValue> parsed = plat::JsonValue::parse(answer);
    if (!parsed) {
        setTextIfAny(aVaccineName1Cell, "Endpoint Connection Error !");
        return;
    }
    // A top-level null reads as an empty document; a top-level scalar makes the first test raise.
    const plat::JsonValue doc = parsed->isNull() ? plat::JsonValue::object() : std::move(*parsed);

    const std::array<plat::CellRef, 6> names{aVaccineName1Cell, aVaccineName2Cell, aVaccineName3Cell,
                                             aVaccineName4Cell, aVaccineName5Cell, aVaccineName6Cell};
    const std::array<plat::CellRef, 6> dates{aVaccineDate1Cell, aVaccineDate2Cell, aVaccineDate3Cell,
                                             aVaccineDate4Cell, aVaccineDate5Cell, aVaccineDate6Cell};
    const std::array<plat::CellRef, 6> marks{aStatus1Cell, aStatus2Cell, aStatus3Cell,
                                             aStatus4Cell, aStatus5Cell, aStatus6Cell};

    bool found = false;
    if (doc.has("result") && doc.member("result").has("patient") && doc.member("result").has("vaccine_certificate")) {
        const plat::JsonValue& result = doc.member("result");
        const plat::JsonValue& patient = result.member("patient");
        setTextIfAny(aNameCell, patient.member("prefix").text() + patient.member("first_name").text() + " " +
                                    patient.member("last_name").text());
        const plat::JsonValue& certificates = result.member("vaccine_certificate");
        if (certificates.count() > 0 && certificates.at(0).member("vaccination_list").count() > 0) {
            const plat::JsonValue& list = certificates.at(0).member("vaccination_list");
            const std::size_t n = std::min<std::size_t>(list.count(), 6);
            for (std::size_t i = 0; i < n; ++i) {
                const plat::JsonValue& item = list.at(i);
                setTextIfAny(names[i], item.member("vaccine_manufacturer_name").strictText());
                setTextIfAny(dates[i], FormatThaiDate("d mmmm yyyy", YMDToDate(item.member("vaccine_date").text())));
                setTextIfAny(marks[i], "1");
            }
        }
        found = true;
    }
    if (!found && doc.has("Message")) setTextIfAny(aNameCell, "ไม่พบข้อมูล");
}

void TMainForm::StartButtonClick() {
    UiSeams& ui = UiSeams::instance();
    if (plat::trimControl(JWTEdit->toPlainText().toStdString()).empty()) {
        ui.messageBox(this, QStringLiteral("กรุณา Login ก่อน"));
        return;
    }
    if (CIDColumnCombobox->ItemIndex() == -1) {
        ui.messageBox(this, QStringLiteral("ยังไม่ระบุ Column Passport"));
        return;
    }
    std::unordered_set<std::string> lookedUp;
    plat::Workbook& book = dxSpreadSheet1->workbook();
    if (book.sheetCount() == 0) return;

    // Load Excel stays off for the run: it would replace the sheet under the loop.
    StartButton->setEnabled(false);
    cxButton3->setEnabled(false);
    ui.setBusyCursor(true);
    int count = 0;
    std::int64_t startTick = tickMs();
    auto endSteps = [&] {
        StartButton->setEnabled(true);
        cxButton3->setEnabled(true);
        ui.setBusyCursor(false);
        StatusLabel->setText(QString::fromStdString(RunStatusLine(count, tickMs() - startTick)));
    };
    try {
        plat::Sheet& sheet = *book.activeSheet();
        lookedUp.clear();
        const int n = sheet.rowCount();
        // Qt resets a bar whose position falls outside a new range; the run keeps it, held at the maximum.
        // A bar without a range turns into a busy indicator: no rows show as an empty bar that stands still.
        const int position = std::max(0, pg->value());
        pg->setMaximum(std::max(n, 1));
        pg->setValue(n > 0 ? std::min(position, n) : 0);
        startTick = tickMs();
        count = 0;
        lookedUp.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            plat::Row* row = sheet.row(i);
            pg->setValue(std::min(std::max(0, pg->value()) + 1, pg->maximum()));
            if (!row) continue;
            UpdateBracket bracket(sheet);
            const int idColumn = CIDColumnCombobox->ItemIndex();
            const plat::CellRef idCell = idColumn < 0 ? plat::CellRef() : row->cell(idColumn);
            if (!idCell) continue;
            const std::string cid = ExtractDigits(plat::toAnsi(idCell.asString()));
            plat::LogMessage("Check row : " + std::to_string(i) + " CID : " + cid);
            if (cid.size() == 13) {
                const std::array<ColumnComboBox*, 19> combos{
                    VaccineName1ColumnCombobox, VaccineName2ColumnCombobox, VaccineName3ColumnCombobox,
                    VaccineName4ColumnCombobox, VaccineName5ColumnCombobox, VaccineName6ColumnCombobox,
                    VaccineDate1ColumnCombobox, VaccineDate2ColumnCombobox, VaccineDate3ColumnCombobox,
                    VaccineDate4ColumnCombobox, VaccineDate5ColumnCombobox, VaccineDate6ColumnCombobox,
                    NameColumnCombobox,         Status1ColumnCombobox,      Status2ColumnCombobox,
                    Status3ColumnCombobox,      Status4ColumnCombobox,      Status5ColumnCombobox,
                    Status6ColumnCombobox};
                std::array<int, 19> columns;
                std::array<plat::CellRef, 19> c;
                std::size_t missing = 0;
                for (std::size_t k = 0; k < combos.size(); ++k) {
                    columns[k] = combos[k]->ItemIndex();
                    if (columns[k] < 0) continue;
                    c[k] = row->cell(columns[k]);
                    if (!c[k]) ++missing;
                }
                if (missing > 0) {
                    // Room for all the new cells at once spares the row a reallocation for each doubling.
                    row->reserve(row->cellCount() + missing);
                    for (std::size_t k = 0; k < combos.size(); ++k)
                        if (columns[k] >= 0 && !c[k]) c[k] = row->createCell(columns[k]);
                }
                if (!lookedUp.count(cid)) {
                    ++count;
                    FillImmunizationHistory(cid, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10],
                                            c[11], c[12], c[13], c[14], c[15], c[16], c[17], c[18]);
                    lookedUp.insert(cid);
                } else {
                    setTextIfAny(c[12], "รายการ ซ้ำซ้อน");
                }
                ui.processEvents();
            } else {
                setTextIfAny(cellOrCreate(*row, NameColumnCombobox->ItemIndex()), "Invalid CID");
            }
        }
    } catch (...) {
        endSteps();
        throw;
    }
    endSteps();
}

void TMainForm::cxTabSheet3Show() {
    if (NationalityCDS.active()) return;
    const ServiceSettings& settings = ServiceSettings::current();
    const std::string text = THLXKoraRTC::GetHttpsAPIService(settings.KoraHost, settings.KoraPort,
                                                             "/api/LookupTable?table_name=nationality", "", true);
    std::optional<plat::JsonValue> parsed = plat::JsonValue::parse(text);
    if (!parsed) return;
    const plat::JsonValue doc = parsed->isNull() ? plat::JsonValue::object() : std::move(*parsed);
    if (!doc.has("result")) return;
    plat::ClientDataSet table;
    const plat::JsonValue& result = doc.member("result");
    if (result.isNull()) throw plat::EVariantTypeCastError("Could not convert variant of type (Null) into type (String)");
    // Raises for rows that give no column (an empty array): a data set without fields cannot be made.
    table.loadFromJsonText(result.toJson());
    if (table.active() && table.recordCount() > 0) {
        const plat::DataPacket packet = table.data();
        NationalityCDS.setData(packet);
        SearchCDS.setData(packet);
        SearchCDS.disableControls();
        while (!SearchCDS.eof()) SearchCDS.deleteRecord();
        SearchCDS.enableControls();
        SearchCDS.append();
    }
}
