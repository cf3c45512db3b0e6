// .xls workbooks (made by python3-xlwt) saved as .xlsx: every value reads back the same, in our reader and in
// python3-openpyxl, with the date system and the cell formats of the source.

#include "XlsTestHelpers.h"

#include "platform/workbook/XlsReader.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>

using namespace plat;
using namespace xlstest;

namespace {

// openpyxl's view of a saved workbook: the date system, then per cell "ref|data type|value" (numbers with
// %.17g, also those openpyxl reads as integers; dates and durations as openpyxl converts them), then per
// filled cell "ref|fill|pattern|fg|bg" (colours as type:value).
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
                f = c.fill
                print('%s!%s|fill|%s|%s:%s|%s:%s' % (ws.title, c.coordinate, f.fill_type, f.fgColor.type,
                                                    f.fgColor.value, f.bgColor.type, f.bgColor.value))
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

// Formula results are mended the same way: an error result stays an error, a number keeps all its digits.
TEST(XlsSavedAsXlsx, FormulaResultsKeepTheirTypeAndDigits) {
    TempDir dir;
    auto book = Workbook::createDefault();
    Row* row = book->sheet(0)->createRow(0);
    row->createCell(0).setFormulaError("1/0", "#DIV/0!");
    row->createCell(1).setFormulaNumber("1/7", 1.0 / 7);
    row->createCell(2).setFormulaBool("1<2", true);
    row->createCell(3).setFormulaBool("1>2", false);
    row->createCell(4).setFormulaString("\"a\"&\"<b>\"", "a<b>");
    const std::string xlsx = dir.file("formulas.xlsx");
    saveWorkbook(*book, xlsx);
    auto saved = loadWorkbook(xlsx);
    const Sheet& sheet = *saved->sheet(0);
    EXPECT_EQ(sheet.cell(0, 0).formula(), "1/0");
    EXPECT_EQ(sheet.cell(0, 0).cachedType(), CellType::Error);
    EXPECT_EQ(sheet.cell(0, 0).error(), "#DIV/0!");
    EXPECT_EQ(sheet.cell(0, 1).formula(), "1/7");
    EXPECT_EQ(sheet.cell(0, 1).number(), 1.0 / 7);
    for (int col : {2, 3}) {
        SCOPED_TRACE(col);
        EXPECT_EQ(sheet.cell(0, col).cachedType(), CellType::Bool);
        EXPECT_EQ(sheet.cell(0, col).boolean(), col == 2);
    }
    EXPECT_EQ(sheet.cell(0, 4).cachedType(), CellType::Text);
    EXPECT_EQ(sheet.cell(0, 4).text(), "a<b>");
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

// A pattern fill keeps its pattern and both colours in the saved file (.xlsx and .xls alike); what the grid
// shows is the two colours mixed by the pattern's density (12.5 % black dots on white: light grey).
TEST(XlsSavedAsXlsx, PatternFillsKeepTheirPatternAndShowTheirMixedColour) {
    TempDir dir;
    const std::string xls = dir.file("patterns.xls");
    runPython(dir, R"PY(
import sys, xlwt
def patterned(kind, fore, back):
    st = xlwt.XFStyle()
    p = xlwt.Pattern()
    p.pattern, p.pattern_fore_colour, p.pattern_back_colour = kind, fore, back
    st.pattern = p
    return st
wb = xlwt.Workbook()
ws = wb.add_sheet('P')
ws.write(0, 0, 'dots', patterned(17, 8, 9))       # 12.5 % grey: black on white
ws.write(1, 0, 'quarter', patterned(4, 2, 5))     # 25 % grey: red on yellow
ws.write(2, 0, 'solid', patterned(1, 42, 65))     # solid light green
ws.write(3, 0, 'automatic', patterned(17, 64, 65))  # the window's text and background colours
wb.save(sys.argv[1])
)PY",
              xls);
    std::unique_ptr<Workbook> source, saved;
    const std::string xlsx = saveAsXlsx(dir, xls, source, saved);
    struct Case {
        int row;
        Rgb shown;
        std::optional<PatternFill> pattern;
        const char* openpyxl;
        const char* savedInPlace = nullptr; // the fill where the .xlsx saved in place writes it otherwise
    } cases[] = {
        {0, 0xDFDFDF, PatternFill{"gray125", 0x000000, 0xFFFFFF},
         "P!A1|fill|gray125|rgb:FF000000|rgb:FFFFFFFF"},
        {1, 0xFFBF00, PatternFill{"lightGray", 0xFF0000, 0xFFFF00},
         "P!A2|fill|lightGray|rgb:FFFF0000|rgb:FFFFFF00"},
        {2, 0xCCFFCC, std::nullopt, "P!A3|fill|solid|rgb:FFCCFFCC|indexed:64"},
        // No colours written: openpyxl's defaults stand for automatic.
        {3, 0xDFDFDF, PatternFill{"gray125", std::nullopt, std::nullopt},
         "P!A4|fill|gray125|rgb:00000000|rgb:00000000", "|fill|gray125|indexed:64|indexed:65"},
    };
    const auto view = lines(runPython(dir, kOpenpyxlDump, xlsx));
    const std::string resaved = dir.file("resaved.xls");
    saveWorkbook(*source, resaved);
    auto again = loadWorkbook(resaved);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const CellStyle& style = source->sheet(0)->cell(c.row, 0).style();
        EXPECT_EQ(style.fill, c.shown);
        EXPECT_EQ(style.pattern, c.pattern);
        EXPECT_TRUE(has(view, c.openpyxl)) << c.openpyxl;
        EXPECT_EQ(again->sheet(0)->cell(c.row, 0).style().fill, c.shown);
        EXPECT_EQ(again->sheet(0)->cell(c.row, 0).style().pattern, c.pattern);
    }

    // The .xlsx reads back the same; a date typed into each cell gives it a new style, and the .xlsx saved
    // in place keeps the pattern in it.
    auto book = loadWorkbook(xlsx);
    for (const auto& c : cases)
        book->sheet(0)->row(c.row)->cell(0).setText("2021-06-07");
    const std::string dated = dir.file("dated.xlsx");
    saveWorkbook(*book, dated);
    const auto datedView = lines(runPython(dir, kOpenpyxlDump, dated));
    auto reread = loadWorkbook(dated);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(book->sheet(0)->cell(c.row, 0).style().fill, c.shown);
        EXPECT_EQ(book->sheet(0)->cell(c.row, 0).style().pattern, c.pattern);
        const CellStyle& style = reread->sheet(0)->cell(c.row, 0).style();
        EXPECT_NE(style.numberFormat, "General");
        EXPECT_EQ(style.fill, c.shown);
        EXPECT_EQ(style.pattern, c.pattern);
        const std::string fill = c.savedInPlace
                                     ? std::string(c.savedInPlace)
                                     : std::string(c.openpyxl).substr(std::string(c.openpyxl).find("|fill|"));
        EXPECT_TRUE(std::any_of(datedView.begin(), datedView.end(), [&](const std::string& l) {
            return l.find(fill) != std::string::npos;
        })) << fill;
    }
}

// The desktop's locale reaches the C library through the window's toolkit. Under one that writes a decimal
// comma, a workbook written from the model still holds its numbers as numbers.
TEST(XlsSavedAsXlsx, NumbersAreWrittenWithAPointUnderADecimalCommaLocale) {
    TempDir dir;
    const std::string locales = dir.file("locales");
    std::filesystem::create_directory(locales);
    if (std::system(("localedef -i de_DE -f UTF-8 " + locales + "/de_DE.UTF-8 >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "localedef cannot build a German locale here";
    ::setenv("LOCPATH", locales.c_str(), 1);
    const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    // The locale is loaded; without LOCPATH the save looks up locales as the program does.
    ::unsetenv("LOCPATH");
    struct Restore {
        ~Restore() { std::setlocale(LC_ALL, "C"); }
    } restore;
    ASSERT_TRUE(german);
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    auto book = Workbook::createDefault();
    Row* row = book->sheet(0)->createRow(0);
    row->createCell(0).setText("0.5");
    row->createCell(1).setFormulaNumber("1/4", 0.25);
    const std::string xlsx = dir.file("comma.xlsx");
    saveWorkbook(*book, xlsx);
    std::setlocale(LC_ALL, "C");
    auto saved = loadWorkbook(xlsx);
    EXPECT_EQ(saved->sheet(0)->cell(0, 0).number(), 0.5);
    EXPECT_EQ(saved->sheet(0)->cell(0, 1).number(), 0.25);
    const auto view = lines(runPython(dir, kOpenpyxlDump, xlsx));
    EXPECT_TRUE(has(view, "Sheet1!A1|n|0.5")) << runPython(dir, kOpenpyxlDump, xlsx);
}

} // namespace
