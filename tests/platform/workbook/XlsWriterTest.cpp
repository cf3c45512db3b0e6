// Writing .xls files: what our writer produces reads back through python3-xlrd and through our reader
// with the same values and formatting, and a round trip .xls -> model -> .xls -> model keeps every value.

#include "XlsTestHelpers.h"

#include "platform/workbook/XlsReader.h"
#include "platform/workbook/XlsWriter.h"

#include <gtest/gtest.h>

using namespace plat;
using namespace xlstest;

namespace {

// Concatenates n copies of s; n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// A workbook with every value type, Thai text, strings long and many enough to need CONTINUE records,
// styles, widths, heights, merges, a frozen pane and a second (active) sheet.
std::unique_ptr<Workbook> sampleBook() {
    // The one workbook both writer tests save, so that xlrd and our reader check the same cells
    // and formats.
    auto book = std::make_unique<Workbook>();
    Sheet* s = book->addSheet("Data");
    CellStyle strong;
    strong.numberFormat = "#,##0.00";
    // ReadsBackThroughXlrd expects this font as height 280 (14 points × 20), bold, italic and
    // underline each 1, and colour 123456.
    strong.font = FontStyle{"Tahoma", 14, true, true, true, false, 0x123456};
    strong.fill = 0xFFCC00;
    strong.hAlign = HAlign::Right;
    strong.vAlign = VAlign::Center;
    strong.wrap = true;
    strong.left = BorderSide{"thin", std::nullopt};
    // xlrd reports the thin left line as style 1 and the double bottom line as style 6, with
    // colour 0000FF.
    strong.bottom = BorderSide{"double", 0x0000FF};
    const auto strongIdx = book->addStyle(strong);
    CellStyle date;
    date.numberFormat = "d/m/yyyy";
    const auto dateIdx = book->addStyle(date);
    CellStyle text;
    text.numberFormat = "@";
    const auto textIdx = book->addStyle(text);

    Row* r0 = s->createRow(0);
    r0->createCell(0).setString("hello");
    r0->createCell(1).setNumber(1234.5);
    r0->cell(1).setStyleIndex(strongIdx);
    // Integers, fractions, -0.0, 1e20 and 2^29 side by side; the dumps print each with %.17g, so a
    // lost bit or a lost sign of zero shows as a changed line.
    const double numbers[] = {1234567890123, 3,    -2.5,      0.1,  123456789, 0.07, -7,
                              1e-5,          1e20, 536870912, -0.0, 12.34};
    Row* r1 = s->createRow(1);
    for (int i = 0; i < static_cast<int>(std::size(numbers)); ++i)
        r1->createCell(i).setNumber(numbers[i]);
    Row* r2 = s->createRow(2);
    r2->createCell(0).setString("สวัสดีครับ");
    r2->createCell(1).setString("café");
    r2->createCell(2).setString("line1\nline2");
    // Each Thai letter is three bytes in UTF-8, so 5000 of them take 15000 bytes; with the 9000
    // x's and the repeated Thai-hyphen run, these are the long strings.
    r2->createCell(3).setString(repeat("ก", 5000));
    r2->createCell(4).setString(repeat("x", 9000));
    r2->createCell(5).setString(repeat("ทดสอบ-", 1500));
    // The emoji lies outside the BMP, so in UTF-16 it takes a surrogate pair rather than one code
    // unit.
    r2->createCell(6).setString("😀 outside the BMP");
    Row* r3 = s->createRow(3);
    r3->createCell(0).setBool(true);
    r3->createCell(1).setBool(false);
    r3->createCell(2).setError("#N/A");
    r3->createCell(3).setError("#DIV/0!");
    r3->createCell(4).setFormulaNumber("A1*2", 84);
    r3->createCell(5).setFormulaString("\"a\"&\"b\"", "ab");
    Row* r4 = s->createRow(4);
    r4->createCell(0).setNumber(44354);
    r4->cell(0).setStyleIndex(dateIdx);
    // Under the "@" format the leading zeros of "0012345" stay; the dumps expect the line
    // S:0012345.
    r4->createCell(1).setStyleIndex(textIdx);
    r4->cell(1).setString("0012345");
    // With no value, dumpModel prints "blank" for this cell, and xlrd, opened with
    // formatting_info, reports it as blank too, so the style alone must make the writer emit it.
    r4->createCell(2).setStyleIndex(strongIdx); // empty but formatted
    // xlrd expects 600 for this row, that is 30 points × 20.
    r4->setHeight(30);
    s->createRow(6)->createCell(0).setString("merged");
    // Both ends are inclusive: rows 6–7 and columns 0–2 come out of xlrd as (6, 8, 0, 3), because
    // xlrd gives one past the last row and column.
    s->addMerge(CellRange{6, 0, 7, 2});
    // xlrd expects 5120 for this column, that is 20 × 256.
    s->setColumnWidth(0, 20);
    // xlrd's colinfo_map[3].hidden must read 1 for this column.
    s->addColumnInfo(ColumnInfo{3, 3, 9, true, std::nullopt});
    s->createRow(8)->setHidden(true);
    s->row(8)->createCell(0).setNumber(8);
    s->createRow(9)->setStyleIndex(strongIdx); // a row-wide format, no cells
    // xlrd expects the pane frozen, with horz_split_pos 1 and vert_split_pos 2.
    s->setPane(Pane{1, 2});
    // A row with no cells adds no line to either dump.
    Row* many = s->createRow(10);
    (void)many;
    // 3000 distinct strings in rows 20–3019 give the "many strings" part.
    for (int i = 0; i < 3000; ++i)
        s->createRow(20 + i)->createCell(7).setString("text " + std::to_string(i));

    Sheet* t = book->addSheet("ข้อมูล");
    t->createRow(0)->createCell(0).setString("ชื่อ");
    t->row(0)->createCell(1).setNumber(1100400123456);
    // With sheet 1 active, xlrd's sheet_visible list must read [0, 1].
    book->setActiveSheetIndex(1);
    return book;
}

// xlrd's view of the formatting our writer produced.
const char* kXlrdFormat = R"PY(
import sys, xlrd
b = xlrd.open_workbook(sys.argv[1], formatting_info=True)
s = b.sheet_by_index(0)
def rgb(i):
    c = b.colour_map.get(i)
    return 'auto' if c is None else '%02X%02X%02X' % c
xf = b.xf_list[s.cell_xf_index(0, 1)]
f = b.font_list[xf.font_index]
print('font', f.name, f.height, f.bold, f.italic, f.underline_type, rgb(f.colour_index))
print('format', b.format_map[xf.format_key].format_str)
print('fill', xf.background.fill_pattern, rgb(xf.background.pattern_colour_index))
print('align', xf.alignment.hor_align, xf.alignment.vert_align, xf.alignment.text_wrapped)
print('border', xf.border.left_line_style, xf.border.bottom_line_style, rgb(xf.border.bottom_colour_index))
print('date', b.format_map[b.xf_list[s.cell_xf_index(4, 0)].format_key].format_str)
print('widths', s.colinfo_map[0].width, s.colinfo_map[3].hidden)
print('heights', s.rowinfo_map[4].height, s.rowinfo_map[8].hidden)
print('merges', s.merged_cells)
print('pane', s.panes_are_frozen, s.horz_split_pos, s.vert_split_pos)
print('sheets', [x.name for x in b.sheets()], [x.sheet_visible for x in b.sheets()])
print('datemode', b.datemode)
)PY";

// The xlrd dump and dumpModel print numbers and escape text the same way, so they are compared
// line by line. The formatting text must then match exactly; "datemode 0" holds because this book
// never turns on the 1904 system.
TEST(XlsWriter, ReadsBackThroughXlrd) {
    TempDir dir;
    auto book = sampleBook();
    const std::string path = dir.file("out.xls");
    saveWorkbook(*book, path);
    EXPECT_TRUE(sameDump(runPython(dir, kXlrdDump, path), dumpModel(*book)));
    EXPECT_EQ(runPython(dir, kXlrdFormat, path), "font Tahoma 280 1 1 1 123456\n"
                                                 "format #,##0.00\n"
                                                 "fill 1 FFCC00\n"
                                                 "align 3 1 1\n"
                                                 "border 1 6 0000FF\n"
                                                 "date d/m/yyyy\n"
                                                 "widths 5120 1\n"
                                                 "heights 600 1\n"
                                                 "merges [(6, 8, 0, 3)]\n"
                                                 "pane 1 1 2\n"
                                                 "sheets ['Data', 'ข้อมูล'] [0, 1]\n"
                                                 "datemode 0\n");
}

TEST(XlsWriter, ReadsBackThroughOurReader) {
    TempDir dir;
    auto book = sampleBook();
    const std::string path = dir.file("out.xls");
    saveWorkbook(*book, path);
    auto back = loadWorkbook(path);
    // Beyond the values, the strong style must come back equal field for field, including on the
    // empty cell in row 4.
    EXPECT_TRUE(sameDump(dumpModel(*back), dumpModel(*book)));
    Sheet& s = *back->sheet(0);
    const CellStyle& strong = s.cell(0, 1).style();
    EXPECT_EQ(strong, book->sheet(0)->cell(0, 1).style());
    EXPECT_EQ(s.cell(4, 0).style().numberFormat, "d/m/yyyy");
    EXPECT_EQ(s.cell(4, 1).style().numberFormat, "@");
    EXPECT_EQ(s.cell(4, 2).style(), strong);
    // 1234567890123 must print as a plain integer, with no exponent and no decimals.
    EXPECT_EQ(s.cell(1, 0).asString(), "1234567890123");
    EXPECT_EQ(s.merges(), book->sheet(0)->merges());
    EXPECT_DOUBLE_EQ(s.columnWidth(0).value_or(0), 20);
    EXPECT_TRUE(s.columnHidden(3));
    EXPECT_DOUBLE_EQ(s.row(4)->height().value_or(0), 30);
    EXPECT_TRUE(s.row(8)->hidden());
    // Row 9 has no cells, so its style lives only on the row; the ASSERT stops the test before a
    // missing row or index is dereferenced.
    ASSERT_TRUE(s.row(9) && s.row(9)->styleIndex());
    EXPECT_EQ(back->style(*s.row(9)->styleIndex()), strong);
    EXPECT_EQ(s.pane(), (Pane{1, 2}));
    EXPECT_EQ(back->activeSheetIndex(), 1);
    EXPECT_EQ(back->sheet(1)->name(), "ข้อมูล");
}

// A source made by xlwt (1904 dates, a Thai sheet name, 300 rows with every seventh styled, a
// merge, a width, a row height and an empty sheet) goes through our reader and writer once.
TEST(XlsWriter, RoundTripFromAnXlwtFileKeepsEveryValueAndFormat) {
    TempDir dir;
    const std::string src = dir.file("src.xls");
    runPython(dir, R"PY(
# -*- coding: utf-8 -*-
import sys, datetime, xlwt
wb = xlwt.Workbook(encoding='utf-8')
wb.dates_1904 = True
ws = wb.add_sheet(u'รายชื่อ')
st = xlwt.easyxf('font: bold on, colour blue; pattern: pattern solid, fore_colour gray25; borders: top medium')
for r in range(300):
    ws.write(r, 0, 1100400000000 + r)
    ws.write(r, 1, u'นาย ทดสอบ %d' % r, st if r % 7 == 0 else xlwt.Style.default_style)
    ws.write(r, 2, r * 0.25)
    ws.write(r, 3, datetime.date(2020, 1, 1) + datetime.timedelta(days=r), xlwt.easyxf(num_format_str='dd/mm/yyyy'))
    ws.write(r, 4, r % 2 == 0)
ws.write_merge(301, 302, 0, 4, 'footer')
ws.col(1).width = 256 * 30
ws.row(0).height_mismatch = True
ws.row(0).height = 500
wb.add_sheet('Empty')
wb.save(sys.argv[1])
)PY",
              src);
    auto first = loadWorkbook(src);
    const std::string copy = dir.file("copy.xls");
    saveWorkbook(*first, copy);
    auto second = loadWorkbook(copy);
    // Both our models and xlrd's views are compared, so a fault that our reader and writer share
    // cannot hide behind the model-to-model check.
    EXPECT_TRUE(sameDump(dumpModel(*second), dumpModel(*first)));
    EXPECT_TRUE(sameDump(runPython(dir, kXlrdDump, copy), runPython(dir, kXlrdDump, src)));
    EXPECT_TRUE(second->date1904());
    ASSERT_EQ(second->sheetCount(), 2);
    // The empty sheet must survive as a second sheet with no rows.
    EXPECT_EQ(second->sheet(1)->rowCount(), 0);
    Sheet& a = *first->sheet(0);
    Sheet& b = *second->sheet(0);
    for (int r = 0; r < a.rowCount(); ++r) {
        // Rows absent from the source are skipped; for each present cell, the copy's cell at the
        // same place must carry an equal style.
        if (!a.row(r)) continue;
        for (CellRef c : *a.row(r)) {
            SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c.column()));
            EXPECT_EQ(b.cell(r, c.column()).style(), c.style());
        }
    }
    EXPECT_EQ(b.merges(), a.merges());
    EXPECT_EQ(b.columnWidth(1), a.columnWidth(1));
    EXPECT_EQ(b.row(0)->height(), a.row(0)->height());
}

// The usual way in: a workbook opened from .xlsx and saved under an .xls name.
TEST(XlsWriter, SavesAWorkbookReadFromXlsx) {
    // openpyxl counts from 1, so A1 is cell (0, 0), and the date in row r, column 3 lands at (r-1,
    // 2); for r = 2 that is (1, 2).
    TempDir dir;
    const std::string src = dir.file("list.xlsx");
    runPython(dir, R"PY(
# -*- coding: utf-8 -*-
import sys, datetime, openpyxl
from openpyxl.styles import Font, PatternFill
wb = openpyxl.Workbook()
ws = wb.active
ws.title = u'รายชื่อ'
ws['A1'] = u'เลขบัตร'
ws['A1'].font = Font(bold=True, color='FF0000')
ws['A1'].fill = PatternFill('solid', fgColor='FFFF00')
for r in range(2, 50):
    ws.cell(r, 1, 1100400000000 + r)
    ws.cell(r, 2, u'นาง ทดสอบ %d' % r)
    ws.cell(r, 3, datetime.date(2021, 6, 7)).number_format = 'd/m/yyyy'
ws['D2'] = '=1+1'
ws.merge_cells('E1:F2')
ws.column_dimensions['B'].width = 25
wb.save(sys.argv[1])
)PY",
              src);
    auto book = loadWorkbook(src);
    const std::string path = dir.file("list.xls");
    saveWorkbook(*book, path);
    // The .xls written from an .xlsx-read model must show xlrd the same cells that the model
    // holds.
    EXPECT_TRUE(sameDump(runPython(dir, kXlrdDump, path), dumpModel(*book)));
    auto back = loadWorkbook(path);
    const CellStyle& head = back->sheet(0)->cell(0, 0).style();
    EXPECT_TRUE(head.font.bold);
    EXPECT_EQ(head.font.color, Rgb(0xFF0000));
    EXPECT_EQ(head.fill, Rgb(0xFFFF00));
    EXPECT_EQ(back->sheet(0)->cell(1, 2).style().numberFormat, "d/m/yyyy");
    // E1:F2 becomes {0, 4, 1, 5}: rows 0–1, columns 4–5, the same layout as in sampleBook's merge.
    EXPECT_EQ(back->sheet(0)->merges(), (std::vector<CellRange>{{0, 4, 1, 5}}));
    EXPECT_DOUBLE_EQ(back->sheet(0)->columnWidth(1).value_or(0), 25);
}

// Each case goes past an .xls limit: column index 256, row index 65536, 40000 characters of text,
// a 32-character sheet name. Each save must throw WorkbookError and leave the old file's bytes as
// they were.
TEST(XlsWriter, WhatTheFormatCannotHoldFailsAndKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir.file("keep.xls");
    writeFile(path, "previous content");
    struct Case {
        const char* what;
        std::function<void(Workbook&)> make;
    } cases[] = {
        {"column 257", [](Workbook& b) { b.sheet(0)->createRow(0)->createCell(256).setNumber(1); }},
        {"row 65537", [](Workbook& b) { b.sheet(0)->createRow(65536)->createCell(0).setNumber(1); }},
        {"long text",
         [](Workbook& b) { b.sheet(0)->createRow(0)->createCell(0).setString(std::string(40000, 'a')); }},
        {"long sheet name", [](Workbook& b) { b.sheet(0)->setName(std::string(32, 'n')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto book = Workbook::createDefault();
        c.make(*book);
        EXPECT_THROW(saveWorkbook(*book, path), WorkbookError);
        EXPECT_EQ(readFile(path), "previous content");
    }
    // A folder that does not exist must also throw.
    EXPECT_THROW(saveWorkbook(*Workbook::createDefault(), dir.file("no/such/folder.xls")), WorkbookError);
    // After the failed saves, no scratch file may be left in the folder; only keep.xls, or
    // script.py if one was written, may stay.
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("")))
        EXPECT_TRUE(entry.path().filename() == "keep.xls" || entry.path().filename() == "script.py")
            << "left behind: " << entry.path();
}

// Sheet 0 holds only "short", so the text past the limit sits in sheet "Data" at row 4, column 2,
// which is C5. The message must name the sheet, the cell, the limit and the path.
TEST(XlsWriter, ATextLongerThanACellHoldsIsRefusedNamingSheetAndCell) {
    TempDir dir;
    const std::string path = dir.file("long.xls");
    writeFile(path, "previous content");
    struct Case {
        const char* what;
        std::function<void(CellRef)> set;
    } cases[] = {
        {"text", [](CellRef c) { c.setString(std::string(40000, 'a')); }},
        {"typed text", [](CellRef c) { c.setText(std::string(40000, 'b')); }},
        {"Thai text",
         [](CellRef c) {
             // 30000 single-byte letters plus 3000 three-byte ones make 33000 characters in 39000
             // bytes, over 32767 by either count.
             std::string text(30000, 'c');
             for (int i = 0; i < 3000; ++i)
                 text += "\u0E01"; // three bytes, one character
             c.setText(text);
         }},
        {"formula result",
         [](CellRef c) { c.setFormulaString("REPT(\"a\",40000)", std::string(40000, 'a')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto book = Workbook::createDefault();
        book->sheet(0)->createRow(0)->createCell(0).setText("short");
        Sheet* data = book->addSheet("Data");
        c.set(data->createRow(4)->createCell(2));
        std::string message;
        try {
            saveWorkbook(*book, path);
        } catch (const WorkbookError& e) {
            message = e.what();
        }
        EXPECT_NE(message.find("\"Data\""), std::string::npos) << message;
        EXPECT_NE(message.find("C5"), std::string::npos) << message;
        EXPECT_NE(message.find("32,767"), std::string::npos) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_EQ(readFile(path), "previous content");
    }
    // Exactly at the limit the text is kept whole.
    auto book = Workbook::createDefault();
    // 32767 characters, exactly the limit, must be saved and read back whole.
    book->sheet(0)->createRow(0)->createCell(0).setString(std::string(32767, 'z'));
    saveWorkbook(*book, path);
    EXPECT_EQ(readXlsWorkbook(path)->sheet(0)->cell(0, 0).asString(), std::string(32767, 'z'));
}

// Sheet 0 is hidden, so the writer must make the shown sheet active; a 40-character font name
// comes back cut to 31, and xlrd must still open the file and read the value 1.0.
TEST(XlsWriter, HiddenActiveSheetAndLongFontName) {
    TempDir dir;
    auto book = Workbook::createDefault();
    book->sheet(0)->setHidden(true);
    book->addSheet("Shown")->createRow(0)->createCell(0).setNumber(1);
    CellStyle longFont;
    longFont.font.name = std::string(40, 'F');
    book->sheet(1)->row(0)->cell(0).setStyleIndex(book->addStyle(longFont));
    const std::string path = dir.file("edges.xls");
    saveWorkbook(*book, path);
    auto back = loadWorkbook(path);
    EXPECT_EQ(back->activeSheetIndex(), 1); // the shown sheet, not the hidden one
    EXPECT_TRUE(back->sheet(0)->hidden());
    EXPECT_EQ(back->sheet(1)->cell(0, 0).style().font.name, std::string(31, 'F'));
    EXPECT_EQ(runPython(dir,
                        "import sys, xlrd\nb = "
                        "xlrd.open_workbook(sys.argv[1])\nprint(b.sheet_by_index(1).cell_value(0, 0))\n",
                        path),
              "1.0\n");
}

TEST(XlsWriter, ManyColoursAndFormats) {
    TempDir dir;
    auto book = Workbook::createDefault();
    Row* row = book->sheet(0)->createRow(0);
    // More distinct colours than the palette's 56 slots: the first ones exactly, the rest nearest.
    for (int i = 0; i < 70; ++i) {
        CellStyle st;
        // For 0x010203 × (i + 1), red, green and blue are i+1, 2(i+1) and 3(i+1); even at i = 69
        // blue is 210, so no part carries into the next, and the 70 colours are distinct.
        st.fill = static_cast<uint32_t>(0x010203 * (i + 1));
        // i % 10 + 1 zeros make ten formats that repeat, from "0.0;[Red]-0" to
        // "0.0000000000;[Red]-0".
        st.numberFormat = "0." + std::string(static_cast<size_t>(i % 10 + 1), '0') + ";[Red]-0";
        row->createCell(i).setNumber(i);
        row->cell(i).setStyleIndex(book->addStyle(st));
    }
    const std::string path = dir.file("colours.xls");
    saveWorkbook(*book, path);
    auto back = loadWorkbook(path);
    for (int i = 0; i < 70; ++i) {
        SCOPED_TRACE(i);
        const CellStyle& st = back->sheet(0)->cell(0, i).style();
        EXPECT_EQ(st.numberFormat, book->sheet(0)->cell(0, i).style().numberFormat);
        ASSERT_TRUE(st.fill.has_value());
        // Only the first 56 colours fit the palette, so only they must come back exact; the rest
        // need only some fill.
        if (i < 56) {
            EXPECT_EQ(*st.fill, static_cast<uint32_t>(0x010203 * (i + 1)));
        }
    }
    // xlrd must also read every value of the many-style file as our reader does.
    EXPECT_TRUE(sameDump(runPython(dir, kXlrdDump, path), dumpModel(*back)));
}

} // namespace
