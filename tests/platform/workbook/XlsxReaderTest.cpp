#include "platform/workbook/XlsxReader.h"
#include "platform/workbook/Cfb.h"
#include "platform/workbook/NumberFormat.h"
#include "platform/workbook/Workbook.h"
#include "platform/workbook/XlsxPackage.h"

#include "FixtureDir.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace plat;
using workbook_test::fixture;

namespace {

struct Expect {
    int row, col;
    CellType type;
    const char* text;
};

// Tinted colours: the lightness arithmetic may differ from other programs by a unit or two per channel.
::testing::AssertionResult nearRgb(Rgb actual, std::uint32_t expected) {
    if (!actual) return ::testing::AssertionFailure() << "no colour";
    for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>((*actual >> shift) & 0xFF),
                  e = static_cast<int>((expected >> shift) & 0xFF);
        if (std::abs(a - e) > 2)
            return ::testing::AssertionFailure() << std::hex << *actual << " vs " << expected;
    }
    return ::testing::AssertionSuccess();
}

void expectCells(Sheet& sheet, std::initializer_list<Expect> cells) {
    for (const auto& e : cells) {
        SCOPED_TRACE(std::to_string(e.row) + "," + std::to_string(e.col) + " " + e.text);
        CellRef c = sheet.cell(e.row, e.col);
        ASSERT_TRUE(c);
        EXPECT_EQ(c.type(), e.type);
        EXPECT_EQ(c.asString(), e.text);
    }
}

TEST(XlsxReader, HandBuiltPackage) {
    auto book = loadWorkbook(fixture("handmade.xlsx"));
    ASSERT_EQ(book->sheetCount(), 1);
    Sheet& s = *book->sheet(0);
    EXPECT_EQ(s.name(), "Hand");
    EXPECT_EQ(s.rowCount(), 8);
    EXPECT_EQ(s.row(4), nullptr);
    expectCells(s, {
                       {0, 0, CellType::Text, "Header"},
                       {0, 1, CellType::Text, "Rich text"},
                       {0, 2, CellType::Text, "ข้อความในเซลล์"},
                       {1, 0, CellType::Number, "10"},
                       {1, 1, CellType::Formula, "30"},
                       {1, 2, CellType::Bool, "TRUE"},
                       {1, 3, CellType::Error, "#N/A"},
                       {1, 4, CellType::Number, "44354"},
                       {1, 5, CellType::Number, "44354.5"},
                       {2, 1, CellType::Formula, "50"},
                       {2, 2, CellType::Bool, "FALSE"},
                       {2, 3, CellType::Formula, "ab"},
                       {2, 4, CellType::Text, "line\rbreak"},
                       {3, 0, CellType::Number, "3100100012345"},
                       {3, 1, CellType::Formula, "3100100012355"},
                       {3, 2, CellType::Formula, "#DIV/0!"},
                       {3, 3, CellType::Empty, ""},
                       {7, 0, CellType::Text, "inline"},
                   });
    EXPECT_EQ(s.cell(1, 1).formula(), "A2*2+$A$2");
    EXPECT_EQ(s.cell(2, 1).formula(), "A3*2+$A$2") << "shared formula moved to its cell";
    EXPECT_EQ(s.cell(3, 1).formula(), "A4*2+$A$2");
    EXPECT_EQ(s.cell(2, 3).formula(), "\"a\"&\"b\"");

    const auto* runs = s.cell(0, 1).richRuns();
    ASSERT_NE(runs, nullptr);
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[0].length, 4u);
    ASSERT_TRUE((*runs)[0].font);
    EXPECT_TRUE((*runs)[0].font->bold);
    EXPECT_EQ((*runs)[0].font->color, Rgb(0xFF0000));
    // Run offsets count decoded bytes ("_x000D_" is one).
    EXPECT_EQ(s.cell(2, 5).asString(), "a\rbc");
    runs = s.cell(2, 5).richRuns();
    ASSERT_NE(runs, nullptr);
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[1].start, 3u);
    EXPECT_EQ((*runs)[1].length, 1u);
    // Inline strings keep their runs too.
    runs = s.cell(7, 0).richRuns();
    ASSERT_NE(runs, nullptr);
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[1].start, 2u);
    ASSERT_TRUE((*runs)[1].font);
    EXPECT_TRUE((*runs)[1].font->italic);

    // Styles: theme colours with tint, indexed colours, fills, borders, alignment, formats.
    const CellStyle& head = s.cell(0, 0).style();
    EXPECT_EQ(head.font.name, "Tahoma");
    EXPECT_TRUE(head.font.bold);
    EXPECT_EQ(head.font.size, 14);
    EXPECT_TRUE(nearRgb(head.font.color, 0x95B3D7)) << "accent1 4F81BD lightened by 40%";
    EXPECT_TRUE(nearRgb(head.fill, 0x943634)) << "accent2 C0504D darkened by 25%";
    EXPECT_EQ(head.hAlign, HAlign::Center);
    EXPECT_EQ(head.vAlign, VAlign::Top);
    EXPECT_TRUE(head.wrap);
    EXPECT_EQ(head.left.style, "thin");
    EXPECT_EQ(head.left.color, Rgb(0xFF0000));
    EXPECT_EQ(head.bottom.style, "double");
    EXPECT_EQ(head.bottom.color, Rgb(0x00B050));
    EXPECT_EQ(head.right.style, "");
    EXPECT_EQ(s.cell(1, 0).style().font.color, Rgb(0x000000)) << "theme 1 is dk1";
    EXPECT_EQ(s.cell(1, 4).style().numberFormat, "yyyy-mm-dd");
    EXPECT_EQ(s.cell(2, 4).style().numberFormat, "@");
    EXPECT_EQ(s.cell(3, 3).styleIndex(), 3u);

    EXPECT_EQ(s.merges(), (std::vector<CellRange>{{0, 2, 0, 3}}));
    EXPECT_EQ(s.columnWidth(1), 25.5);
    EXPECT_EQ(s.columnWidth(2), 25.5);
    EXPECT_EQ(s.columnWidth(3), std::nullopt);
    EXPECT_EQ(s.row(0)->height(), 24);
    EXPECT_TRUE(s.row(7)->hidden());
    EXPECT_FALSE(s.row(1)->hidden());
    EXPECT_EQ(s.pane(), (Pane{1, 0}));
    EXPECT_FALSE(book->date1904());
    EXPECT_FALSE(book->changed());
}

TEST(XlsxReader, OpenpyxlWorkbook) {
    auto book = loadWorkbook(fixture("styled.xlsx"));
    ASSERT_EQ(book->sheetCount(), 2);
    EXPECT_EQ(book->activeSheetIndex(), 1);
    EXPECT_EQ(book->activeSheet()->name(), "Other");
    Sheet& s = *book->sheet(0);
    EXPECT_EQ(s.name(), "รายชื่อ");
    EXPECT_EQ(s.rowCount(), 7);
    expectCells(s, {
                       {0, 1, CellType::Text, "ชื่อ"},
                       {1, 0, CellType::Number, "3100100012345"},
                       {1, 1, CellType::Text, "สมชาย ใจดี"},
                       {1, 2, CellType::Number, "44354"},
                       {1, 3, CellType::Number, "1.5"},
                       {1, 4, CellType::Bool, "TRUE"},
                       {2, 0, CellType::Number, "1234567890123"},
                       {4, 0, CellType::Formula, ""},
                       {6, 4, CellType::Text, "0012345"},
                   });
    EXPECT_EQ(s.cell(4, 0).formula(), "A2*2");
    const CellStyle& head = s.cell(0, 0).style();
    EXPECT_EQ(head.font.name, "Tahoma");
    EXPECT_TRUE(head.font.bold);
    EXPECT_EQ(head.font.color, Rgb(0xFFFFFF));
    EXPECT_TRUE(nearRgb(head.fill, 0x366092)) << "accent1 4F81BD of openpyxl's theme darkened by 25%";
    EXPECT_EQ(head.bottom.style, "thin");
    const CellStyle& jane = s.cell(2, 1).style();
    EXPECT_TRUE(jane.font.italic);
    EXPECT_TRUE(jane.font.underline);
    EXPECT_TRUE(jane.font.strike);
    EXPECT_EQ(jane.font.color, Rgb(0xFF0000)) << "indexed 10";
    EXPECT_EQ(s.cell(1, 2).style().numberFormat, "d/m/yyyy");
    EXPECT_EQ(s.cell(1, 3).style().numberFormat, "#,##0.00");
    EXPECT_EQ(s.pane(), (Pane{1, 1}));
    EXPECT_EQ(s.columnWidth(0), 20);
    EXPECT_TRUE(s.columnHidden(3));
    EXPECT_TRUE(s.row(2)->hidden());
    EXPECT_EQ(s.row(0)->height(), 30);
    EXPECT_EQ(s.merges().size(), 1u);
}

TEST(XlsxReader, DamagedAndHostileFilesGiveClearErrorsAndKeepTheLoadedWorkbook) {
    auto book = loadWorkbook(fixture("handmade.xlsx"));
    const char* files[] = {"notzip.xlsx", "truncated.xlsx", "nosheet.xlsx", "noworkbook.xlsx", "badxml.xlsx",
                           "badsst.xlsx", "doctype.xlsx",   "missing.xlsx", "badrow.xlsx"};
    for (const char* f : files) {
        SCOPED_TRACE(f);
        try {
            book = loadWorkbook(fixture(f));
            ADD_FAILURE() << "loaded";
        } catch (const WorkbookError& e) {
            EXPECT_NE(std::string(e.what()), "");
        }
        EXPECT_EQ(book->sheet(0)->cell(3, 0).asString(), "3100100012345");
    }
}

TEST(XlsxReader, ZipBombCellFloodAndFormulaFloodAreCapped) {
    XlsxLimits limits;
    limits.maxInflatedBytes = 16 << 20;
    EXPECT_THROW(readXlsxWorkbook(fixture("bomb.xlsx"), limits), WorkbookError);
    limits = {};
    limits.maxCells = 100'000;
    EXPECT_THROW(readXlsxWorkbook(fixture("cells.xlsx"), limits), WorkbookError);
    limits.maxCells = 300'000;
    limits.maxInflatedBytes = 16 << 20;
    {
        // 10,000 dependants of a 6 KB shared formula: each keeps a link to the master, not 6 KB of its own.
        auto formulas = readXlsxWorkbook(fixture("formulas.xlsx"), limits);
        const std::string last(formulas->sheet(0)->cell(9999, 1).formula());
        EXPECT_EQ(last.substr(0, 16), "A10000+A10001+A1");
        EXPECT_EQ(last.substr(last.size() - 7), "+A10999");
        EXPECT_EQ(formulas->sheet(0)->cell(0, 1).formula().substr(0, 6), "A1+A2+");
    }
    auto book = readXlsxWorkbook(fixture("cells.xlsx"), limits);
    EXPECT_EQ(book->sheet(0)->rowCount(), 200);
    EXPECT_EQ(book->sheet(0)->row(199)->cellCount(), 1000u) << "cells without references follow each other";
}

namespace {
std::string loadError(const std::string& path, const XlsxLimits& limits = {}) {
    try {
        readXlsxWorkbook(path, limits);
    } catch (const WorkbookError& e) {
        return e.what();
    }
    return "loaded";
}
} // namespace

TEST(XlsxReader, AWorksheetPartNamedByTwoSheetsIsRefused) {
    // 20,000 sheets whose relationships all name one part of 2,000 cells.
    const std::string message = loadError(fixture("sharedpart.xlsx"));
    EXPECT_NE(message.find("\"S1\" and \"S2\" share one worksheet part"), std::string::npos) << message;
    EXPECT_NE(message.find("sharedpart.xlsx"), std::string::npos) << message;
}

TEST(XlsxReader, WhatASmallFileMayExpandIntoGrowsWithItsSize) {
    struct Case {
        const char* file;
        const char* what;
    };
    // Each is refused by the default limits, long before it takes what it asks for.
    const Case refused[] = {
        {"lastrows.xlsx",
         "64 one-cell sheets whose single row is the last a sheet can have (512 MB of rows)"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        const std::string message = loadError(fixture(c.file));
        EXPECT_NE(message.find("too large for its file size"), std::string::npos) << message;
    }
    // Ordinary workbooks stay far inside much smaller limits, and so does a shared formula of 6 KB over
    // 10,000 cells.
    XlsxLimits limits;
    limits.minExpansionBytes = 1 << 20;
    limits.expansionPerPackageByte = 256;
    for (const char* file : {"styled.xlsx", "table.xlsx", "handmade.xlsx", "macro.xlsm", "formulas.xlsx"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(loadError(fixture(file), limits), "loaded");
    }
}

namespace {

// Everything a reading puts into the model, as text.
std::string describe(const Workbook& book) {
    std::ostringstream o;
    o << "sheets " << book.sheetCount() << " active " << book.activeSheetIndex() << " texts "
      << book.strings().size() << " 1904 " << book.date1904() << " changed " << book.changed() << "\n";
    for (int i = 0; i < book.sheetCount(); ++i) {
        const Sheet& s = *book.sheet(i);
        o << "sheet " << s.name() << " hidden " << s.hidden() << " rows " << s.rowCount() << " pane "
          << s.pane().frozenRows << "," << s.pane().frozenCols << " height " << s.defaultRowHeight()
          << " width " << s.defaultColumnWidth().value_or(-1) << "\n";
        for (const auto& m : s.merges())
            o << "merge " << m.firstRow << "," << m.firstCol << ":" << m.lastRow << "," << m.lastCol << "\n";
        for (const auto& c : s.columns())
            o << "columns " << c.first << "-" << c.last << " " << c.width.value_or(-1) << " " << c.hidden
              << " " << c.style.value_or(999) << "\n";
        for (int r = 0; r < s.rowCount(); ++r) {
            Row* row = s.row(r);
            if (!row) continue;
            o << "row " << r << " " << row->height().value_or(-1) << " " << row->hidden() << " "
              << row->styleIndex().value_or(999) << ":";
            for (CellRef c : *row) {
                o << " " << c.column() << "/" << static_cast<int>(c.type()) << "/" << c.styleIndex() << "/"
                  << c.asString() << "/" << c.formula() << "/" << static_cast<int>(c.cachedType());
                if (const auto* runs = c.richRuns())
                    for (const auto& run : *runs)
                        o << "[" << run.start << "," << run.length << "," << (run.font && run.font->italic)
                          << "]";
            }
            o << "\n";
        }
    }
    return o.str();
}

std::string readingOf(const std::string& path, const XlsxLimits& limits) {
    try {
        return describe(*readXlsxWorkbook(path, limits));
    } catch (const WorkbookError& e) {
        return std::string("refused: ") + e.what();
    }
}

} // namespace

// A large worksheet is read in pieces on several threads. Cut into pieces of a few bytes, every workbook
// gives the model of a reading in one go, or is refused with the same message: also where a cut falls
// inside a comment or a CDATA section, where a piece needs what came before it, and in damaged parts.
TEST(XlsxReader, AWorksheetReadInPiecesGivesWhatAReadingInOneGoGives) {
    struct Case {
        const char* file;
        std::uint64_t maxCells = 0, maxInflated = 0; // 0: the default
    };
    const Case cases[] = {
        {"pieces.xlsx"},
        {"pieces-comment.xlsx"},
        {"pieces-cols.xlsx"},
        {"pieces-again.xlsx"},
        {"pieces-unnumbered.xlsx"},
        {"pieces-nocache.xlsx"},
        {"pieces-phonetic.xlsx"},
        {"pieces-badxml.xlsx"},
        {"pieces-badcell.xlsx"},
        {"pieces-short.xlsx"},
        {"pieces-latin1.xlsx"},
        {"pieces-prefixed.xlsx"},
        {"pieces.xlsx", 3000},
        {"pieces.xlsx", 0, 150'000},
        {"pieces.xlsx", 0, 260'000},
        {"pieces.xlsx", 0, 1'000'000},
        {"handmade.xlsx"},
        {"styled.xlsx"},
        {"table.xlsx"},
        {"unordered.xlsx"},
        {"badxml.xlsx"},
        {"cells.xlsx", 100'000},
        {"cells.xlsx", 300'000},
        {"bomb.xlsx", 0, 16 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " cells " + std::to_string(c.maxCells) + " inflated " +
                     std::to_string(c.maxInflated));
        XlsxLimits whole;
        if (c.maxCells) whole.maxCells = c.maxCells;
        if (c.maxInflated) whole.maxInflatedBytes = c.maxInflated;
        whole.pieceBytes = 0;
        const std::string expected = readingOf(fixture(c.file), whole);
        const std::pair<std::uint64_t, unsigned> ways[] = {
            {1, 0}, {64, 0}, {20000, 0}, {64, XlsxLimits::kPiecesOnTheCallersThread}};
        for (const auto& [pieceBytes, readers] : ways) {
            SCOPED_TRACE("pieces of " + std::to_string(pieceBytes) + " bytes" +
                         (readers ? " on the caller's thread" : ""));
            XlsxLimits pieces = whole;
            pieces.piecesFromBytes = 0;
            pieces.pieceBytes = pieceBytes;
            pieces.pieceReaders = readers;
            const std::string got = readingOf(fixture(c.file), pieces);
            EXPECT_EQ(got, expected);
        }
    }
}

TEST(XlsxReader, XlsmLoadsLikeXlsx) {
    workbook_test::TempDir dir;
    const std::string path = dir.file("macro.XLSM");
    workbook_test::writeBytes(path, workbook_test::readBytes(fixture("macro.xlsm")));
    auto book = loadWorkbook(path);
    EXPECT_EQ(book->sheet(0)->name(), "Hand");
    EXPECT_EQ(book->sheet(0)->cell(3, 0).asString(), "3100100012345");
}

} // namespace

// The workbook part's own workbookPr sets the date system; an extension element of the same local name
// (in another namespace) and a markup-compatibility block beside it do not reset it.
TEST(XlsxReader, TheDateSystemIsReadFromTheWorkbooksOwnElementOnly) {
    auto book = loadWorkbook(fixture("date1904-x14.xlsx"));
    EXPECT_TRUE(book->date1904());
    EXPECT_EQ(book->sheet(0)->name(), "Hand");
    EXPECT_EQ(book->sheet(0)->cell(3, 0).asString(), "3100100012345");
}

// Shared formulas move their whole-column and whole-row references as they move cell references; the
// absolute parts stay.
TEST(XlsxReader, SharedFormulasOverWholeColumnsAndRowsAreShifted) {
    auto book = loadWorkbook(fixture("wholeranges.xlsx"));
    Sheet& s = *book->sheet(0);
    EXPECT_EQ(s.cell(0, 9).formula(), "SUM(F:G)+SUM($F:G)");
    EXPECT_EQ(s.cell(0, 10).formula(), "SUM(G:H)+SUM($F:H)");
    EXPECT_EQ(s.cell(1, 6).formula(), "SUM(6:7)+SUM($6:7)+SUM(6:$7)");
    EXPECT_EQ(s.cell(2, 6).formula(), "SUM(7:8)+SUM($6:8)+SUM(7:$7)");

    struct Case {
        const char* formula;
        int dRow, dCol;
        const char* shifted;
    };
    const Case cases[] = {
        {"SUM(F:G)", 0, 1, "SUM(G:H)"},
        {"SUM($F:$G)", 5, 1, "SUM($F:$G)"},
        {"SUM(F:G)", 5, 0, "SUM(F:G)"},
        {"SUM(6:7)", 0, 3, "SUM(6:7)"},
        {"SUM(6:7)", -5, 0, "SUM(1:2)"},
        {"SUM(6:7)", -6, 0, "SUM(#REF!)"},
        {"SUM(A:B)", 0, -1, "SUM(#REF!)"},
        {"SUM(XFC:XFD)", 0, 1, "SUM(#REF!)"},
        {"Sheet2!F:G+'My Sheet'!6:7", 1, 1, "Sheet2!G:H+'My Sheet'!7:8"},
        {"SUM(aa:ab)", 0, 2, "SUM(AC:AD)"},
        {"SUM(A1:B2)+A:A", 1, 1, "SUM(B2:C3)+B:B"},
        {"\"F:G\"&TEXT(A1,\"h:mm\")", 1, 1, "\"F:G\"&TEXT(B2,\"h:mm\")"},
        {"INDEX(F:G,6:7)", 1, 1, "INDEX(G:H,7:8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        EXPECT_EQ(xlsx::shiftFormula(c.formula, c.dRow, c.dCol), c.shifted);
    }
}

// Built-in formats 14 and 22 show a four-digit year, by the same code as the .xls reader gives them.
TEST(XlsxReader, BuiltinDateFormatsShowFourDigitYears) {
    auto book = loadWorkbook(fixture("wholeranges.xlsx"));
    Sheet& s = *book->sheet(0);
    const struct {
        int row, builtin;
        const char* shown;
    } cases[] = {{1, 14, "1/8/1947"}, {2, 22, "1/8/1947 6:00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.builtin);
        const CellRef cell = s.cell(c.row, 5);
        EXPECT_EQ(cell.style().numberFormat, builtinNumberFormatCode(c.builtin));
        EXPECT_EQ(formatNumber(cell.number(), cell.style().numberFormat), c.shown);
    }
}

// A password-protected .xlsx is a compound file holding the encrypted package.
TEST(XlsxReader, AnEncryptedWorkbookIsRefusedAsPasswordProtected) {
    workbook_test::TempDir dir;
    const std::string path = dir.file("secret.xlsx");
    workbook_test::writeBytes(path, buildCfb({{"EncryptionInfo", std::string(200, '\x04')},
                                              {"EncryptedPackage", std::string(5000, '\x5A')}}));
    const std::string message = loadError(path);
    EXPECT_NE(message.find("password-protected"), std::string::npos) << message;
    EXPECT_NE(message.find("secret.xlsx"), std::string::npos) << message;
}

// A cell whose reference names another row goes to that row, whether that row has an element of its own
// (before or after) or not; of two cells for one place the later wins.
TEST(XlsxReader, ACellOutsideItsRowIsPlacedByItsOwnReference) {
    auto book = loadWorkbook(fixture("stray.xlsx"));
    Sheet& s = *book->sheet(0);
    expectCells(s, {
                       {4, 0, CellType::Number, "55"},
                       {7, 1, CellType::Number, "88"},
                       {7, 0, CellType::Text, "inline"},
                       {2, 3, CellType::Number, "33"},
                       {1, 0, CellType::Number, "10"},
                       {1, 2, CellType::Bool, "TRUE"},
                   });
    EXPECT_EQ(s.row(7)->cellCount(), 2u);
    EXPECT_TRUE(s.row(7)->hidden()) << "the row's own element still sets it";
}
