// .xls workbooks (made by python3-xlwt) saved as .xlsx: every value reads back the same, in our reader and in
// python3-openpyxl, with the date system and the cell formats of the source.

#include "XlsTestHelpers.h"

#include "platform/workbook/XlsReader.h"

#include <gtest/gtest.h>

using namespace plat;
using namespace xlstest;

namespace {

// openpyxl's view of a saved workbook: the date system, then per cell "ref|data type|value" (numbers with
// %.17g, also those openpyxl reads as integers; dates and durations as openpyxl converts them), then per cell
// "ref|fill|pattern|fg|bg".
const char* kOpenpyxlDump = R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print('epoch|%d' % wb.epoch.year)
for ws in wb.worksheets:
    for row in ws.iter_rows():
        for c in row:
            if c.value is None and c.fill.fill_type is None:
                continue
            v = c.value
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                v = '%.17g' % v
            print('%s!%s|%s|%s' % (ws.title, c.coordinate, c.data_type, v))
            if c.fill.fill_type is not None:
                print('%s!%s|fill|%s|%s|%s' % (ws.title, c.coordinate, c.fill.fill_type,
                                              c.fill.fgColor.rgb, c.fill.bgColor.rgb))
)PY";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool has(const std::vector<std::string>& all, const std::string& line) {
    return std::find(all.begin(), all.end(), line) != all.end();
}

// Loads an .xls, saves it as .xlsx and loads that again; returns the .xlsx's path.
std::string saveAsXlsx(const TempDir& dir, const std::string& xls, std::unique_ptr<Workbook>& source,
                       std::unique_ptr<Workbook>& saved) {
    source = loadWorkbook(xls);
    const std::string xlsx = dir.file("saved.xlsx");
    saveWorkbook(*source, xlsx);
    saved = loadWorkbook(xlsx);
    return xlsx;
}

// Numbers that need all 17 significant digits to come back as the same double, beside shorter ones, and
// the error values.
TEST(XlsSavedAsXlsx, NumbersReadBackAsTheSameDoubleAndErrorsStayErrors) {
    TempDir dir;
    const std::string xls = dir.file("numbers.xls");
    runPython(dir, R"PY(
import sys, xlwt
wb = xlwt.Workbook()
ws = wb.add_sheet('N')
for i, v in enumerate([1.0 / 7, 3.59992015022555, 0.1 + 0.2, 2.0 / 3 * 1e20, -1e-300 / 3, 0.5, 1100400123456,
                       123456789.12345679]):
    ws.write(i, 0, v)
ws.row(0).set_cell_error(1, '#DIV/0!')
ws.row(1).set_cell_error(1, 0x2A)
ws.row(2).set_cell_error(1, '#REF!')
wb.save(sys.argv[1])
)PY",
              xls);
    std::unique_ptr<Workbook> source, saved;
    const std::string xlsx = saveAsXlsx(dir, xls, source, saved);
    EXPECT_TRUE(sameDump(dumpModel(*saved), dumpModel(*source)));
    EXPECT_EQ(saved->sheet(0)->cell(0, 1).type(), CellType::Error);

    const auto view = lines(runPython(dir, kOpenpyxlDump, xlsx));
    const std::pair<int, double> numbers[] = {{1, 1.0 / 7},         {2, 3.59992015022555},  {3, 0.1 + 0.2},
                                              {4, 2.0 / 3 * 1e20},  {5, -1e-300 / 3},       {6, 0.5},
                                              {7, 1100400123456.0}, {8, 123456789.12345679}};
    for (const auto& [row, value] : numbers) {
        char expected[80];
        std::snprintf(expected, sizeof expected, "N!A%d|n|%.17g", row, value);
        EXPECT_TRUE(has(view, expected)) << expected;
    }
    for (const char* error : {"N!B1|e|#DIV/0!", "N!B2|e|#N/A", "N!B3|e|#REF!"})
        EXPECT_TRUE(has(view, error)) << error;
}

// A workbook in the 1904 date system keeps it: a date, a time and a duration read back as they were, and
// other programs see the same date and the same duration.
TEST(XlsSavedAsXlsx, A1904WorkbookKeepsItsDateSystemAndDurationsStay) {
    TempDir dir;
    const std::string xls = dir.file("d1904.xls");
    runPython(dir, R"PY(
import sys, datetime, xlwt
wb = xlwt.Workbook()
wb.dates_1904 = True
ws = wb.add_sheet('D')
ws.write(0, 0, datetime.date(2021, 6, 7), xlwt.easyxf(num_format_str='d/m/yyyy'))
ws.write(0, 1, (255 * 3600 + 10 * 60 + 10) / 86400.0, xlwt.easyxf(num_format_str='[h]:mm:ss'))
ws.write(0, 2, 0.75, xlwt.easyxf(num_format_str='hh:mm'))
ws.write(0, 3, 1000)
wb.save(sys.argv[1])
)PY",
              xls);
    std::unique_ptr<Workbook> source, saved;
    const std::string xlsx = saveAsXlsx(dir, xls, source, saved);
    ASSERT_TRUE(source->date1904());
    EXPECT_TRUE(saved->date1904());
    EXPECT_TRUE(sameDump(dumpModel(*saved), dumpModel(*source)));
    EXPECT_EQ(saved->sheet(0)->cell(0, 0).asString(), std::to_string(44354 - 1462));

    const auto view = lines(runPython(dir, kOpenpyxlDump, xlsx));
    EXPECT_TRUE(has(view, "epoch|1904"));
    EXPECT_TRUE(has(view, "D!A1|d|2021-06-07 00:00:00"));
    EXPECT_TRUE(has(view, "D!B1|d|10 days, 15:10:10"));
    EXPECT_TRUE(has(view, "D!C1|d|18:00:00"));
    EXPECT_TRUE(has(view, "D!D1|n|1000"));
}

} // namespace
