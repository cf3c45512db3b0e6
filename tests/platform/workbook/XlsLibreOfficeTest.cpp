// LibreOffice as the other side: its .xls export gives real formula cells with cached results (numbers,
// texts in STRING records, truth values, errors, shared formulas), and it must open what our writer makes.
// Skipped when LibreOffice (libreoffice-calc-nogui) is not installed.

#include "XlsTestHelpers.h"

#include "platform/workbook/XlsReader.h"

#include <gtest/gtest.h>

using namespace plat;
using namespace xlstest;

namespace {

// Only the binary at this fixed path is checked, and each test below skips itself when it is
// absent.
bool haveSoffice() {
    return std::filesystem::exists("/usr/bin/soffice");
}

// Converts `src` into `format` inside `dir` with a private LibreOffice profile (tests may run in parallel).
std::string convert(const TempDir& dir, const std::string& src, const std::string& format) {
    // The command runs inside the temporary directory with HOME set there, so LibreOffice keeps
    // its state in that directory. The timeout ends a hung conversion after 120 seconds, and all
    // of its output goes to soffice.log.
    const std::string cmd = "cd " + dir.file("") + " && HOME=" + dir.file("") +
                            " timeout 120 /usr/bin/soffice -env:UserInstallation=file://" +
                            dir.file("profile") + " --headless --convert-to " + format + " --outdir " +
                            dir.file("out") + " " + src + " > " + dir.file("soffice.log") + " 2>&1";
    // This is EXPECT and not ASSERT, so a failed conversion still returns the expected path. The
    // log is printed only when the exit status is nonzero.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile(dir.file("soffice.log"));
    const auto stem = std::filesystem::path(src).stem().string();
    // The output extension is the filter spec up to any colon. For example, formulas.xlsx
    // converted with "xls" is looked for as out/formulas.xls.
    const auto ext = format.substr(0, format.find(':'));
    return dir.file("out/" + stem + "." + ext);
}

TEST(XlsLibreOffice, FormulaCellsFromLibreOfficeKeepTheirCachedValues) {
    if (!haveSoffice()) GTEST_SKIP() << "LibreOffice is not installed";
    TempDir dir;
    const std::string src = dir.file("formulas.xlsx");
    // openpyxl saves formulas without results, so every cached value checked below is one that
    // LibreOffice computed during the conversion.
    runPython(dir, R"PY(
# -*- coding: utf-8 -*-
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'F'
ws['A1'] = 21
ws['B1'] = '=A1*2'
ws['C1'] = u'="ผล"&"ลัพธ์"'
ws['D1'] = '=A1>1'
ws['E1'] = '=1/0'
ws['F1'] = '=NA()'
ws['G1'] = '=""'
ws['H1'] = u'=REPT("ก",300)'
ws['A2'] = 1100400123456
ws['B2'] = '=A2'
ws['C2'] = '=A2&""'
for r in range(3, 40):
    ws.cell(r, 1, r)
    ws.cell(r, 2, '=A%d*10' % r)
wb.save(sys.argv[1])
)PY",
              src);
    const std::string xls = convert(dir, src, "xls");
    auto book = loadWorkbook(xls);
    Sheet& s = *book->sheet(0);
    // Each case gives a zero-based cell, its displayed text, the type of its cached result, and
    // its formula without the leading '='.
    struct Case {
        int row, col;
        const char* text;
        CellType type;
        const char* formula;
    } cases[] = {
        {0, 1, "42", CellType::Number, "A1*2"},          {0, 2, "ผลลัพธ์", CellType::Text, "\"ผล\"&\"ลัพธ์\""},
        {0, 3, "TRUE", CellType::Bool, "A1>1"},          {0, 4, "#DIV/0!", CellType::Error, "1/0"},
        {0, 5, "#N/A", CellType::Error, "NA()"},         {0, 6, "", CellType::Text, "\"\""},
        {1, 1, "1100400123456", CellType::Number, "A2"}, {1, 2, "1100400123456", CellType::Text, "A2&\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.col));
        CellRef cell = s.cell(c.row, c.col);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell.asString(), c.text);
        // Every case reports Formula as its own type, while cachedType() carries the kind of
        // result.
        EXPECT_EQ(cell.type(), CellType::Formula);
        EXPECT_EQ(cell.cachedType(), c.type);
        EXPECT_EQ(cell.formula(), c.formula);
    }
    // The expected text for H1 is built by repeating the character 300 times, to match
    // REPT("ก",300).
    std::string ko;
    for (int i = 0; i < 300; ++i)
        ko += "ก";
    EXPECT_EQ(s.cell(0, 7).asString(), ko);
    // Zero-based row r holds A = r+1, so B must show (r+1)*10. For example, r=2 gives 30 from
    // formula A3*10, over 37 same-shaped formulas.
    for (int r = 2; r < 39; ++r) {
        EXPECT_EQ(s.cell(r, 1).asString(), std::to_string((r + 1) * 10)) << r;
        EXPECT_EQ(s.cell(r, 1).formula(), "A" + std::to_string(r + 1) + "*10") << r;
    }
    // xlrd agrees on every cached value.
    EXPECT_TRUE(sameDump(dumpModel(*book), runPython(dir, kXlrdDump, xls)));
}

TEST(XlsLibreOffice, OpensWhatOurWriterMakes) {
    if (!haveSoffice()) GTEST_SKIP() << "LibreOffice is not installed";
    TempDir dir;
    auto book = Workbook::createDefault();
    Sheet& s = *book->sheet(0);
    s.setName("รายชื่อ");
    CellStyle bold;
    bold.font.bold = true;
    // The fill is given as 0xRRGGBB, and openpyxl reports it back below as FF336699.
    bold.fill = 0x336699;
    const auto boldIdx = book->addStyle(bold);
    // There are 200 data rows, 0 to 199. The truth value in column D is true on even rows, so D1
    // is TRUE and D2 is FALSE.
    for (int r = 0; r < 200; ++r) {
        Row* row = s.createRow(r);
        row->createCell(0).setNumber(1100400000000.0 + r);
        row->createCell(1).setString("นาย ทดสอบ " + std::to_string(r));
        row->createCell(2).setNumber(r * 0.25);
        row->createCell(3).setBool(r % 2 == 0);
    }
    s.row(0)->cell(1).setStyleIndex(boldIdx);
    // The merge covers zero-based rows 200–201 and columns 0–3, which openpyxl names A201:D202.
    // The footer goes into its top-left cell.
    s.addMerge(CellRange{200, 0, 201, 3});
    s.createRow(200)->createCell(0).setString("footer");
    s.setColumnWidth(1, 30);
    book->addSheet("Second")->createRow(0)->createCell(0).setString("two");
    const std::string path = dir.file("ours.xls");
    saveWorkbook(*book, path);
    // The file goes back through LibreOffice as xlsx so that openpyxl can inspect what LibreOffice
    // made of it.
    const std::string xlsx = convert(dir, path, "xlsx");
    const std::string seen = runPython(dir, R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
print(ws.title, wb.worksheets[1].title, wb.worksheets[1]['A1'].value)
print(ws['A1'].value, ws['B1'].value, ws['C2'].value, ws['D1'].value, ws['D2'].value)
print(ws['A200'].value, ws['B200'].value, ws['C200'].value)
print(ws['B1'].font.b, ws['B1'].fill.fgColor.rgb, [str(m) for m in ws.merged_cells.ranges], round(ws.column_dimensions['B'].width))
)PY",
                                       xlsx);
    // openpyxl row 200 is index 199, so A200 is the base plus 199 and C200 is 199*0.25 = 49.75.
    // The column width is rounded to 30.
    EXPECT_EQ(
        seen,
        "รายชื่อ Second two\n"
        "1100400000000 นาย ทดสอบ 0 0.25 =TRUE() =FALSE()\n" // LibreOffice keeps truth values as formulas
        "1100400000199 นาย ทดสอบ 199 49.75\n"
        "True FF336699 ['A201:D202'] 30\n");
}

} // namespace
