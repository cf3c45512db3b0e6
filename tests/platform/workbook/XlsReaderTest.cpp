// Reading .xls files: fixtures made by python3-xlwt at test time and hand-made BIFF records (formula
// results, code pages), checked against literal expectations and against python3-xlrd's reading.

#include "XlsTestHelpers.h"

#include "platform/workbook/Cfb.h"
#include "platform/workbook/XlsReader.h"
#include "platform/workbook/XlsWriter.h"

#include <gtest/gtest.h>

using namespace plat;
using namespace xlstest;

namespace {

// argv[1]: output file. Sheet "Data" holds every value type and the formatting under test; sheet "ข้อมูล"
// (Thai name) is the active one; a hidden third sheet holds many strings so that the shared string
// table spans CONTINUE records with character data split in both compressed and UTF-16 form.
const char* kFixture = R"PY(
# -*- coding: utf-8 -*-
import sys, datetime, xlwt
wb = xlwt.Workbook(encoding='utf-8')
ws = wb.add_sheet('Data')
bold = xlwt.easyxf('font: name Tahoma, height 280, bold on, italic on, colour red; '
                   'pattern: pattern solid, fore_colour yellow; align: horiz center, vert top, wrap on; '
                   'borders: left thin, bottom double, bottom_colour blue', num_format_str='0.00')
ws.write(0, 0, 'hello')
ws.write(0, 1, 1.5, bold)
ws.write(1, 0, 1234567890123)
ws.write(1, 1, 3)
ws.write(1, 2, -2.5)
ws.write(1, 3, 0.1)
ws.write(1, 4, 123456789)
ws.write(1, 5, 0.07)
ws.write(1, 6, -7)
ws.write(2, 0, u'สวัสดีครับ')
ws.write(2, 1, u'café')
ws.write(2, 2, u'line1\nline2')
ws.write(3, 0, True)
ws.write(3, 1, False)
ws.row(3).set_cell_error(2, 0x2A)
ws.row(3).set_cell_error(3, '#DIV/0!')
ws.write(4, 0, datetime.date(2021, 6, 7), xlwt.easyxf(num_format_str='D/M/YYYY'))
ws.write(4, 1, datetime.datetime(2021, 6, 7, 13, 30), xlwt.easyxf(num_format_str='yyyy-mm-dd hh:mm'))
ws.write(4, 2, '0012345', xlwt.easyxf(num_format_str='@'))
ws.write(5, 0, '', xlwt.easyxf('pattern: pattern solid, fore_colour light_green'))
ws.row(5).set_cell_mulblanks(2, 4, xlwt.easyxf('borders: top thin'))
ws.write_merge(6, 7, 0, 2, 'merged')
ws.col(0).width = 256 * 20
ws.col(3).hidden = True
ws.row(5).height_mismatch = True
ws.row(5).height = 600
ws.set_panes_frozen(True)
ws.set_horz_split_pos(1)
ws.set_vert_split_pos(2)
t = wb.add_sheet(u'ข้อมูล')
t.write(0, 0, u'ชื่อ')
t.write(0, 1, 1100400123456)
h = wb.add_sheet('Many')
h.visibility = 1
for i in range(1500):
    h.write(i, 0, 'text %05d' % i)
h.write(0, 1, u'ก' * 6000)
h.write(1, 1, 'x' * 9000)
h.write(2, 1, u'ทดสอบ-' * 700)
wb.set_active_sheet(1)
wb.save(sys.argv[1])
)PY";

class XlsReaderFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        s_path = s_dir->file("values.xls");
        runPython(*s_dir, kFixture, s_path);
        s_book = readXlsWorkbook(s_path).release();
    }
    static void TearDownTestSuite() {
        delete s_book;
        delete s_dir;
    }
    static Sheet& data() { return *s_book->sheet(0); }
    static CellRef at(Sheet& s, int r, int c) { return s.cell(r, c); }

    static TempDir* s_dir;
    static std::string s_path;
    static Workbook* s_book;
};
TempDir* XlsReaderFixture::s_dir = nullptr;
std::string XlsReaderFixture::s_path;
Workbook* XlsReaderFixture::s_book = nullptr;

TEST_F(XlsReaderFixture, EveryCellMatchesXlrd) {
    const std::string expected = runPython(*s_dir, kXlrdDump, s_path);
    EXPECT_TRUE(sameDump(dumpModel(*s_book), expected));
}

TEST_F(XlsReaderFixture, ValuesAndTheirText) {
    struct Case {
        int row, col;
        CellType type;
        const char* text;
    } cases[] = {
        {0, 0, CellType::Text, "hello"},
        {0, 1, CellType::Number, "1.5"},
        {1, 0, CellType::Number, "1234567890123"},
        {1, 1, CellType::Number, "3"},
        {1, 2, CellType::Number, "-2.5"},
        {1, 3, CellType::Number, "0.1"},
        {1, 4, CellType::Number, "123456789"},
        {1, 5, CellType::Number, "0.07"},
        {1, 6, CellType::Number, "-7"},
        {2, 0, CellType::Text, "สวัสดีครับ"},
        {2, 1, CellType::Text, "café"},
        {2, 2, CellType::Text, "line1\nline2"},
        {3, 0, CellType::Bool, "TRUE"},
        {3, 1, CellType::Bool, "FALSE"},
        {3, 2, CellType::Error, "#N/A"},
        {3, 3, CellType::Error, "#DIV/0!"},
        {4, 0, CellType::Number, "44354"},
        {4, 2, CellType::Text, "0012345"},
        {5, 0, CellType::Empty, ""},
        {5, 3, CellType::Empty, ""},
        {6, 0, CellType::Text, "merged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.col));
        CellRef cell = at(data(), c.row, c.col);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell.type(), c.type);
        EXPECT_EQ(cell.asString(), c.text);
    }
    EXPECT_DOUBLE_EQ(at(data(), 4, 1).number(), 44354 + 13.5 / 24);
    EXPECT_EQ(s_book->sheet(1)->cell(0, 1).asString(), "1100400123456");
    EXPECT_EQ(s_book->sheet(1)->cell(0, 0).asString(), "ชื่อ");
    EXPECT_FALSE(s_book->date1904());
}

TEST_F(XlsReaderFixture, StringsSplitAcrossContinueRecords) {
    Sheet& many = *s_book->sheet(2);
    EXPECT_EQ(many.cell(1499, 0).asString(), "text 01499");
    std::string thai;
    for (int i = 0; i < 6000; ++i)
        thai += "ก";
    EXPECT_EQ(many.cell(0, 1).asString(), thai);
    EXPECT_EQ(many.cell(1, 1).asString(), std::string(9000, 'x'));
    std::string mixed;
    for (int i = 0; i < 700; ++i)
        mixed += "ทดสอบ-";
    EXPECT_EQ(many.cell(2, 1).asString(), mixed);
}

TEST_F(XlsReaderFixture, SheetsActiveHiddenAndNames) {
    ASSERT_EQ(s_book->sheetCount(), 3);
    EXPECT_EQ(s_book->sheet(0)->name(), "Data");
    EXPECT_EQ(s_book->sheet(1)->name(), "ข้อมูล");
    EXPECT_EQ(s_book->activeSheetIndex(), 1);
    EXPECT_FALSE(s_book->sheet(0)->hidden());
    EXPECT_TRUE(s_book->sheet(2)->hidden());
    EXPECT_FALSE(s_book->changed());
}

TEST_F(XlsReaderFixture, Styles) {
    const CellStyle& s = at(data(), 0, 1).style();
    EXPECT_EQ(s.numberFormat, "0.00");
    EXPECT_EQ(s.font.name, "Tahoma");
    EXPECT_DOUBLE_EQ(s.font.size, 14);
    EXPECT_TRUE(s.font.bold);
    EXPECT_TRUE(s.font.italic);
    EXPECT_EQ(s.font.color, Rgb(0xFF0000));
    EXPECT_EQ(s.fill, Rgb(0xFFFF00));
    EXPECT_EQ(s.hAlign, HAlign::Center);
    EXPECT_EQ(s.vAlign, VAlign::Top);
    EXPECT_TRUE(s.wrap);
    EXPECT_EQ(s.left.style, "thin");
    EXPECT_EQ(s.bottom.style, "double");
    EXPECT_EQ(s.bottom.color, Rgb(0x0000FF));
    EXPECT_EQ(s.right.style, "");

    const CellStyle& plain = at(data(), 0, 0).style();
    EXPECT_EQ(plain.numberFormat, "General");
    EXPECT_EQ(plain.font.name, "Arial");
    EXPECT_DOUBLE_EQ(plain.font.size, 10);
    EXPECT_FALSE(plain.font.bold);
    EXPECT_EQ(s_book->defaultFont().name, "Arial");

    EXPECT_EQ(at(data(), 4, 0).style().numberFormat, "D/M/YYYY");
    EXPECT_TRUE(isDateFormat(at(data(), 4, 0).style().numberFormat));
    EXPECT_EQ(at(data(), 4, 2).style().numberFormat, "@");
    EXPECT_EQ(at(data(), 5, 0).style().fill, Rgb(0xCCFFCC));
    EXPECT_EQ(at(data(), 5, 4).style().top.style, "thin");
}

TEST_F(XlsReaderFixture, LayoutMergesWidthsHeightsPane) {
    Sheet& s = data();
    ASSERT_EQ(s.merges().size(), 1u);
    EXPECT_EQ(s.merges()[0], (CellRange{6, 0, 7, 2}));
    EXPECT_DOUBLE_EQ(s.columnWidth(0).value_or(0), 20);
    EXPECT_TRUE(s.columnHidden(3));
    EXPECT_FALSE(s.columnHidden(0));
    ASSERT_TRUE(s.row(5));
    EXPECT_DOUBLE_EQ(s.row(5)->height().value_or(0), 30);
    EXPECT_FALSE(s.row(0)->height().has_value());
    EXPECT_EQ(s.pane(), (Pane{1, 2}));
    EXPECT_EQ(s_book->sheet(1)->pane(), (Pane{0, 0}));
}

TEST(XlsReader, LoadWorkbookDispatchesByExtensionAnd1904Dates) {
    TempDir dir;
    const std::string path = dir.file("d1904.XLS");
    runPython(dir, R"PY(
import sys, datetime, xlwt
wb = xlwt.Workbook()
wb.dates_1904 = True
ws = wb.add_sheet('S')
ws.write(0, 0, datetime.date(2021, 6, 7), xlwt.easyxf(num_format_str='d/m/yyyy'))
wb.save(sys.argv[1])
)PY",
              path);
    auto book = loadWorkbook(path);
    EXPECT_TRUE(book->date1904());
    EXPECT_EQ(book->sheet(0)->cell(0, 0).asString(), std::to_string(44354 - 1462));
}

// FORMULA records keep their cached results; xlwt cannot write those, so the records are made here.
TEST(XlsReader, FormulaCellsKeepTheirCachedValues) {
    auto formula = [](uint16_t row, uint16_t col, const std::string& result) {
        // row, col, xf, result, flags, chn, then a one-token expression (ptgInt 1)
        return Biff::cell(row, col) + result + Biff::u16(0) + Biff::u32(0) + Biff::u16(3) + "\x1E\x01\x00";
    };
    auto special = [](uint8_t kind, uint8_t value) {
        return std::string{static_cast<char>(kind), 0, static_cast<char>(value), 0, 0, 0, '\xFF', '\xFF'};
    };
    Biff sheet;
    sheet.rec(0x0006, formula(0, 0, Biff::f64(42.25)));
    sheet.rec(0x0006, formula(0, 1, special(0, 0)));
    sheet.rec(0x04BC, std::string(10, '\0')); // SHRFMLA may come between FORMULA and STRING
    // STRING: the cached text, in UTF-16 ("ผล") and split into a CONTINUE record.
    sheet.rec(0x0207, Biff::u16(4) + "\x01" + "\x1C\x0E\x25\x0E");
    sheet.rec(0x003C, std::string("\x00", 1) + "ok");
    sheet.rec(0x0006, formula(0, 2, special(1, 1)));
    sheet.rec(0x0006, formula(0, 3, special(2, 0x07)));
    sheet.rec(0x0006, formula(0, 4, special(3, 0)));
    sheet.rec(0x0006, formula(0, 5, special(0, 0))); // no STRING follows: an empty text
    sheet.rec(0x0203, Biff::cell(0, 6) + Biff::f64(1));
    const std::string bytes = buildCfb({{"Workbook", oneSheetStream("", sheet.bytes)}});
    auto book = readXlsWorkbookFromBytes(bytes);
    Sheet& s = *book->sheet(0);
    EXPECT_EQ(s.cell(0, 0).asString(), "42.25");
    EXPECT_EQ(s.cell(0, 0).type(), CellType::Number);
    EXPECT_EQ(s.cell(0, 1).asString(), "ผลok");
    EXPECT_EQ(s.cell(0, 2).asString(), "TRUE");
    EXPECT_EQ(s.cell(0, 2).type(), CellType::Bool);
    EXPECT_EQ(s.cell(0, 3).asString(), "#DIV/0!");
    EXPECT_EQ(s.cell(0, 4).asString(), "");
    EXPECT_EQ(s.cell(0, 5).asString(), "");
    EXPECT_EQ(s.cell(0, 6).asString(), "1");
}

// Sheet layout records as other writers put them: default widths and heights, column ranges, a row-wide
// format, a frozen pane given by WINDOW2 and PANE, and a PALETTE that changes a colour.
TEST(XlsReader, LayoutRecords) {
    auto xf = [](uint16_t font, uint16_t fmt, uint8_t fillIndex) {
        // XF: font, format, cell format, alignment, then fill pattern solid with the given colour.
        return Biff::u16(font) + Biff::u16(fmt) + Biff::u16(0x0001) + std::string("\x20\x00\x00\xFC", 4) +
               Biff::u16(0) + Biff::u16(0) + Biff::u32(1u << 26) +
               Biff::u16(static_cast<uint16_t>(fillIndex | (0x41 << 7)));
    };
    Biff globals;
    globals.rec(0x0031, Biff::u16(200) + Biff::u16(0) + Biff::u16(0x7FFF) + Biff::u16(400) +
                            std::string(6, '\0') + std::string("\x05\x00", 2) + "Arial");
    for (int i = 0; i < 16; ++i)
        globals.rec(0x00E0, xf(0, 0, 0x40));
    globals.rec(0x00E0, xf(0, 0, 10)); // XF 16: filled with palette colour 10
    std::string palette = Biff::u16(56);
    for (int i = 0; i < 56; ++i)
        palette += i == 2 ? std::string("\x12\x34\x56\x00", 4) : std::string(4, '\0');
    globals.rec(0x0092, palette);
    Biff sheet;
    sheet.rec(0x0225, Biff::u16(0) + Biff::u16(400)); // DEFAULTROWHEIGHT 20 pt
    sheet.rec(0x0055, Biff::u16(12));                 // DEFCOLWIDTH 12 characters
    sheet.rec(0x007D,
              Biff::u16(2) + Biff::u16(4) + Biff::u16(3000) + Biff::u16(16) + Biff::u16(2) + Biff::u16(0));
    sheet.rec(0x0208, Biff::u16(3) + Biff::u16(0) + Biff::u16(0) + Biff::u16(255) + Biff::u32(0) +
                          Biff::u32(0x0100 | 0x80 | (16u << 16))); // row 4: row-wide XF 16
    sheet.rec(0x0203, Biff::cell(0, 0, 16) + Biff::f64(5));
    sheet.rec(0x023E, Biff::u16(0x06B6 | 0x0008) + std::string(16, '\0'));
    sheet.rec(0x0041, Biff::u16(3) + Biff::u16(2) + Biff::u16(2) + Biff::u16(3) + std::string(2, '\0'));
    auto book =
        readXlsWorkbookFromBytes(buildCfb({{"Workbook", oneSheetStream(globals.bytes, sheet.bytes)}}));
    Sheet& s = *book->sheet(0);
    EXPECT_DOUBLE_EQ(s.defaultRowHeight(), 20);
    EXPECT_DOUBLE_EQ(s.defaultColumnWidth().value_or(0), 12);
    for (int c = 2; c <= 4; ++c)
        EXPECT_DOUBLE_EQ(s.columnWidth(c).value_or(0), 3000 / 256.0) << c;
    EXPECT_FALSE(s.columnWidth(5).has_value());
    EXPECT_EQ(s.cell(0, 0).style().fill, Rgb(0x123456)); // palette index 10 replaced
    ASSERT_TRUE(s.row(3) && s.row(3)->styleIndex());
    EXPECT_EQ(book->style(*s.row(3)->styleIndex()).fill, Rgb(0x123456));
    EXPECT_EQ(s.pane(), (Pane{2, 3}));
}

// A writer that names the Thai code page stores compressed strings as Windows-874 bytes; Excel's own
// files name UTF-16 and their compressed strings are Latin-1.
TEST(XlsReader, CodePageDecidesCompressedBytes) {
    const std::string thaiBytes = "\xA1\xD2\xC3"; // "การ" in Windows-874
    auto label = Biff::cell(0, 0) + Biff::u16(3) + std::string("\x00", 1) + thaiBytes;
    struct Case {
        uint16_t codePage;
        const char* expected;
    } cases[] = {{874, "การ"}, {1200, "\xC2\xA1\xC3\x92\xC3\x83"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        Biff globals, sheet;
        globals.rec(0x0042, Biff::u16(c.codePage));
        sheet.rec(0x0204, label);
        auto book =
            readXlsWorkbookFromBytes(buildCfb({{"Workbook", oneSheetStream(globals.bytes, sheet.bytes)}}));
        EXPECT_EQ(book->sheet(0)->cell(0, 0).asString(), c.expected);
    }
}

// Excel 5/95 files keep byte strings in the workbook's code page.
TEST(XlsReader, Biff5ByteStringsUseTheCodePage) {
    auto bof = [](uint16_t kind) {
        return Biff::u16(0x0500) + Biff::u16(kind) + Biff::u16(0) + Biff::u16(0);
    };
    Biff g;
    g.rec(0x0809, bof(0x0005));
    g.rec(0x0042, Biff::u16(874));
    const size_t offsetAt = g.bytes.size() + 4;
    g.rec(0x0085, Biff::u32(0) + std::string("\x00\x00\x02", 3) + "\xA1\xD2");
    g.rec(0x000A, "");
    g.bytes.replace(offsetAt, 4, Biff::u32(static_cast<uint32_t>(g.bytes.size())));
    g.rec(0x0809, bof(0x0010));
    g.rec(0x0204, Biff::cell(0, 0) + Biff::u16(3) + "\xA1\xD2\xC3");
    g.rec(0x027E, Biff::cell(1, 0) + Biff::u32((1234u << 2) | 2u));
    g.rec(0x000A, "");
    auto book = readXlsWorkbookFromBytes(buildCfb({{"Book", g.bytes}}));
    EXPECT_EQ(book->sheet(0)->name(), "กา");
    EXPECT_EQ(book->sheet(0)->cell(0, 0).asString(), "การ");
    EXPECT_EQ(book->sheet(0)->cell(1, 0).asString(), "1234");
}

TEST(XlsReader, SmallStreamsLiveInTheMiniStream) {
    Biff sheet;
    sheet.rec(0x0204, Biff::cell(0, 0) + Biff::u16(4) + std::string("\x00", 1) + "tiny");
    const std::string stream = oneSheetStream("", sheet.bytes);
    ASSERT_LT(stream.size(), 4096u);
    auto book = readXlsWorkbookFromBytes(miniCfb(stream));
    EXPECT_EQ(book->sheet(0)->cell(0, 0).asString(), "tiny");
    // Some tools write the bare record stream without the compound-file envelope.
    auto bare = readXlsWorkbookFromBytes(stream);
    EXPECT_EQ(bare->sheet(0)->cell(0, 0).asString(), "tiny");
}

// Other programs sometimes save an .xlsx package or a web page under an .xls name.
TEST(XlsReader, AnXlsxPackageNamedXlsIsReadAndAWebPageIsExplained) {
    TempDir dir;
    const std::string path = dir.file("really-xlsx.xls");
    runPython(dir, R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
wb.active['A1'] = 1100400123456
wb.active['B1'] = u'ชื่อ'
wb.save(sys.argv[1])
)PY",
              path);
    auto book = loadWorkbook(path);
    EXPECT_EQ(book->sheet(0)->cell(0, 0).asString(), "1100400123456");
    EXPECT_EQ(book->sheet(0)->cell(0, 1).asString(), "ชื่อ");

    writeFile(dir.file("page.xls"), "<html><body><table><tr><td>1</td></tr></table></body></html>");
    try {
        loadWorkbook(dir.file("page.xls"));
        FAIL() << "a web page was accepted";
    } catch (const WorkbookError& e) {
        EXPECT_NE(std::string(e.what()).find("web page"), std::string::npos) << e.what();
    }
}

TEST(XlsReader, MissingFileAndWrongContent) {
    TempDir dir;
    EXPECT_THROW(readXlsWorkbook(dir.file("absent.xls")), WorkbookError);
    writeFile(dir.file("text.xls"), "just some text, not a workbook");
    EXPECT_THROW(loadWorkbook(dir.file("text.xls")), WorkbookError);
    Biff sheet;
    EXPECT_THROW(readXlsWorkbookFromBytes(buildCfb({{"Other", oneSheetStream("", sheet.bytes)}})),
                 WorkbookError);
    Biff globals;
    globals.rec(0x002F, std::string(54, '\0')); // FILEPASS: encrypted
    try {
        readXlsWorkbookFromBytes(buildCfb({{"Workbook", oneSheetStream(globals.bytes, sheet.bytes)}}));
        FAIL() << "encrypted workbook accepted";
    } catch (const WorkbookError& e) {
        EXPECT_NE(std::string(e.what()).find("password"), std::string::npos) << e.what();
    }
}

// Excel 2.x, 3.0 and 4.0 wrote worksheets (and 4.0 workbooks) as bare record streams that begin with a BOF
// record of their own number; they are refused by name, not as something that is no workbook at all.
TEST(XlsReader, OldExcelWorksheetsAreRefusedAsAnOldFormat) {
    auto stream = [](uint16_t bofType, const std::string& bof) {
        Biff b;
        b.rec(bofType, bof);
        b.rec(0x0003, Biff::u16(0) + Biff::u16(0) + std::string(3, '\0') + Biff::f64(1)); // NUMBER (BIFF2)
        b.rec(0x000A, "");
        return b.bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"Excel 2.x worksheet", stream(0x0009, Biff::u16(0x0002) + Biff::u16(0x0010))},
        {"Excel 3.0 worksheet", stream(0x0209, Biff::u16(0) + Biff::u16(0x0010) + Biff::u16(0))},
        {"Excel 4.0 worksheet", stream(0x0409, Biff::u16(0) + Biff::u16(0x0010) + Biff::u16(0))},
        {"Excel 4.0 workbook", stream(0x0409, Biff::u16(0) + Biff::u16(0x0100) + Biff::u16(0))},
        {"Excel 4.0 worksheet in a compound file",
         buildCfb({{"Workbook", stream(0x0409, Biff::u16(0) + Biff::u16(0x0010) + Biff::u16(0))}})},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.file("old.xls"), c.bytes);
        try {
            loadWorkbook(dir.file("old.xls"));
            ADD_FAILURE() << "an old worksheet was accepted";
        } catch (const WorkbookError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("old Excel format"), std::string::npos) << message;
            EXPECT_NE(message.find("not read"), std::string::npos) << message;
        }
    }
}

// A shared string table that declares more strings than it holds (as some writers leave it): the strings
// that are there are read, the last one as far as it goes.
TEST(XlsReader, ASharedStringTableHoldingFewerStringsThanItDeclares) {
    auto sst = [](uint32_t declared, const std::string& strings) {
        return Biff().rec(0x00FC, Biff::u32(declared) + Biff::u32(declared) + strings).bytes;
    };
    auto str = [](const std::string& s) { return Biff::u16(static_cast<uint16_t>(s.size())) + '\0' + s; };
    auto labelSst = [](uint16_t col, uint32_t index) {
        return Biff().rec(0x00FD, Biff::cell(0, col) + Biff::u32(index)).bytes;
    };
    struct Case {
        const char* what;
        std::string globals, cells;
        std::string expected;
    } cases[] = {
        {"two of five", sst(5, str("one") + str("two")), labelSst(0, 0) + labelSst(1, 1),
         "S\t0\t0\tS:one\nS\t0\t1\tS:two\n"},
        {"the last cut short", sst(3, str("one") + str("two") + Biff::u16(9) + '\0' + "thr"),
         labelSst(0, 0) + labelSst(1, 1) + labelSst(2, 2),
         "S\t0\t0\tS:one\nS\t0\t1\tS:two\nS\t0\t2\tS:thr\n"},
        {"a count of four billion", sst(0xFFFFFFFF, str("a")), labelSst(0, 0), "S\t0\t0\tS:a\n"},
        {"a UTF-16 string longer than the table",
         sst(1, Biff::u16(60000) + '\x01' + std::string("\x01\x0E\x02\x0E", 4)), labelSst(0, 0),
         "S\t0\t0\tS:กข\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto book = readXlsWorkbookFromBytes(buildCfb({{"Workbook", oneSheetStream(c.globals, c.cells)}}));
        EXPECT_TRUE(sameDump(dumpModel(*book), c.expected));
    }
    // A cell that refers past the strings held is still a damaged file.
    EXPECT_THROW(readXlsWorkbookFromBytes(buildCfb(
                     {{"Workbook", oneSheetStream(sst(5, str("one")), labelSst(0, 0) + labelSst(1, 3))}})),
                 WorkbookError);
}

// Writers store cells in row and column order, but the format does not promise it: cells out of order are
// placed where they belong, and of two records for one cell the later wins, also when only a later sheet
// is out of order.
TEST(XlsReader, CellsOutOfOrderAndRepeatedCells) {
    auto number = [](uint16_t row, uint16_t col, double v) {
        return Biff().rec(0x0203, Biff::cell(row, col) + Biff::f64(v)).bytes;
    };
    auto label = [](uint16_t row, uint16_t col, const std::string& text) {
        return Biff()
            .rec(0x0204, Biff::cell(row, col) + Biff::u16(static_cast<uint16_t>(text.size())) +
                             std::string("\x00", 1) + text)
            .bytes;
    };
    const std::string inOrder = number(0, 0, 1) + number(0, 1, 2) + number(1, 0, 3);
    struct Case {
        const char* what;
        std::string first, second; // the two sheets' cell records
        std::string expected;      // dumpModel of the result
    } cases[] = {
        {"in order", inOrder, inOrder,
         "A\t0\t0\tN:1\nA\t0\t1\tN:2\nA\t1\t0\tN:3\nB\t0\t0\tN:1\nB\t0\t1\tN:2\nB\t1\t0\tN:3\n"},
        {"one cell twice in a row, in order", number(0, 0, 1) + label(0, 0, "later") + number(0, 1, 2),
         number(2, 5, 7), "A\t0\t0\tS:later\nA\t0\t1\tN:2\nB\t2\t5\tN:7\n"},
        {"rows out of order", number(3, 0, 30) + number(1, 0, 10) + number(1, 2, 12), inOrder,
         "A\t1\t0\tN:10\nA\t1\t2\tN:12\nA\t3\t0\tN:30\nB\t0\t0\tN:1\nB\t0\t1\tN:2\nB\t1\t0\tN:3\n"},
        {"columns out of order", number(0, 4, 4) + number(0, 1, 1) + number(0, 4, 44) + label(0, 1, "x"),
         inOrder, "A\t0\t1\tS:x\nA\t0\t4\tN:44\nB\t0\t0\tN:1\nB\t0\t1\tN:2\nB\t1\t0\tN:3\n"},
        {"only the second sheet out of order", inOrder, number(1, 0, 3) + number(0, 0, 1) + number(1, 0, 9),
         "A\t0\t0\tN:1\nA\t0\t1\tN:2\nA\t1\t0\tN:3\nB\t0\t0\tN:1\nB\t1\t0\tN:9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two sheets: the globals with two BOUNDSHEETs, then each sheet's substream.
        Biff g;
        g.rec(0x0809, Biff::bof(0x0005));
        const size_t firstOffsetAt = g.bytes.size() + 4;
        g.rec(0x0085, Biff::u32(0) + std::string{0, 0} + std::string{1, 0} + "A");
        const size_t secondOffsetAt = g.bytes.size() + 4;
        g.rec(0x0085, Biff::u32(0) + std::string{0, 0} + std::string{1, 0} + "B");
        g.rec(0x000A, "");
        Biff a, b;
        a.rec(0x0809, Biff::bof(0x0010)).bytes += c.first;
        a.rec(0x000A, "");
        b.rec(0x0809, Biff::bof(0x0010)).bytes += c.second;
        b.rec(0x000A, "");
        g.bytes.replace(firstOffsetAt, 4, Biff::u32(static_cast<uint32_t>(g.bytes.size())));
        g.bytes.replace(secondOffsetAt, 4, Biff::u32(static_cast<uint32_t>(g.bytes.size() + a.bytes.size())));
        const std::string stream = g.bytes + a.bytes + b.bytes;
        auto book = readXlsWorkbookFromBytes(buildCfb({{"Workbook", stream}}));
        ASSERT_EQ(book->sheetCount(), 2);
        EXPECT_TRUE(sameDump(dumpModel(*book), c.expected));
        EXPECT_FALSE(book->changed());
    }
}

// A compound file on disk is read piece by piece: a stream whose sectors lie in reverse order, with a
// shared string table and records that cross the pieces, reads as the same stream held whole.
TEST(XlsReader, AStreamInScatteredSectorsReadsFromTheFileAsFromMemory) {
    auto book = Workbook::createDefault();
    Sheet& s = *book->sheet(0);
    for (int r = 0; r < 12000; ++r) {
        Row* row = s.createRow(r);
        row->createCell(0).setNumber(1100400000000.0 + r);
        row->createCell(1).setString("ชื่อ นามสกุล " + std::to_string(r));
        row->createCell(2).setString(r % 3 ? "Pfizer" : "ไฟเซอร์");
    }
    const std::string stream = CfbReader(buildXlsBytes(*book)).readStream("Workbook");
    ASSERT_GT(stream.size(), 600000u);
    TempDir dir;
    const std::string path = dir.file("scattered.xls");
    writeFile(path, scatteredCfb(stream));
    auto fromFile = readXlsWorkbook(path);
    EXPECT_TRUE(sameDump(dumpModel(*fromFile),
                         dumpModel(*readXlsWorkbookFromBytes(buildCfb({{"Workbook", stream}})))));
    EXPECT_EQ(fromFile->sheet(0)->cell(11999, 1).asString(), "ชื่อ นามสกุล 11999");
    EXPECT_EQ(fromFile->sheet(0)->cell(11999, 0).asString(), "1100400011999");
}

} // namespace
