/*
 * Saves workbooks to xlsx packages and checks the results from two sides: an external Python
 * inspection script, run through popen, and a reload with loadWorkbook. Each test loads a fixture
 * or builds a workbook, edits cells, styles, sheets or rows, calls saveWorkbook, then compares
 * what it reads back. The helpers wrap the script's commands: run collects its output lines,
 * readCells turns "ref|rest" lines into a map, info gathers sheet metadata, and "parts" lists the
 * package parts that differ between two files, with a leading minus on a part that the second file
 * lacks.
 */
#include "platform/workbook/Workbook.h"

#include "FixtureDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

using namespace plat;
using workbook_test::fixture;
using workbook_test::TempDir;

namespace {

// Returns the script's output one entry per line; if popen fails the vector is empty, so callers
// see missing values rather than an error.
std::vector<std::string> run(const std::string& args) {
    // Arguments are pasted in as they are, so callers quote paths with q; stderr is merged into
    // the pipe so that script warnings arrive as lines that readCells and info can flag.
    const std::string cmd = workbook_test::python() + " " + WORKBOOK_INSPECT_SCRIPT + " " + args + " 2>&1";
    std::vector<std::string> lines;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return lines;
    char buf[4096];
    std::string line;
    // A line longer than the buffer arrives in several fgets calls, and each piece is pushed as
    // its own entry.
    while (std::fgets(buf, sizeof buf, p)) {
        line = buf;
        // Trailing newline and carriage-return characters are stripped so lines compare equal to
        // expected strings whatever the line ending.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        lines.push_back(line);
    }
    ::pclose(p);
    return lines;
}

// Single-quotes a path for the shell; this holds only while the path contains no single quote.
std::string q(const std::string& s) {
    return "'" + s + "'";
}

// ref -> "type|value|format|bold|italic|fill|colour|font"
std::map<std::string, std::string> readCells(const std::string& file, const std::string& sheet,
                                             const std::vector<std::string>& refs) {
    // Sheet and file are quoted; cell references are passed bare because they contain only letters
    // and digits.
    std::string args = "cells " + q(file) + " " + q(sheet);
    for (auto& r : refs)
        args += " " + r;
    std::map<std::string, std::string> out;
    for (auto& line : run(args)) {
        auto bar = line.find('|');
        // rfind with position 0 is a prefix test; a warning, or a line with no bar, is reported as
        // a non-fatal failure and left out of the map.
        if (line.rfind("WARNING", 0) == 0 || bar == std::string::npos) {
            ADD_FAILURE() << line;
            continue;
        }
        // Splits at the first bar, e.g. "A2|int|99|General|False|False|||Calibri" gives key "A2"
        // and value "int|99|General|False|False|||Calibri"; a requested ref the script never
        // prints later reads as "" through operator[].
        out[line.substr(0, bar)] = line.substr(bar + 1);
    }
    return out;
}

// Every line is checked for a warning prefix, but all lines are still returned so the caller can
// search them.
std::vector<std::string> info(const std::string& file) {
    auto lines = run("info " + q(file));
    for (auto& l : lines)
        EXPECT_EQ(l.rfind("WARNING", 0), std::string::npos) << l;
    return lines;
}

// Matches a whole line exactly; a substring of a line does not count.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Lists every entry of the directory except keep; with an empty keep nothing is excluded, so the
// result shows any temporary file a save left behind.
std::vector<std::string> leftovers(const TempDir& dir, const std::string& keep) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename() != keep) names.push_back(e.path().filename().string());
    return names;
}

// Edits a hand-built package in place and expects only the worksheet and the workbook part to
// differ, each edit covering a different kind of original cell or a new cell or row.
TEST(XlsxSave, HandBuiltPackageKeepsEveryUntouchedPart) {
    TempDir dir;
    const std::string out = dir.file("out.xlsx");
    auto book = loadWorkbook(fixture("handmade.xlsx"));
    Sheet& s = *book->sheet(0);
    s.beginUpdate();
    s.row(0)->cell(1).setText("ใหม่ & <new>"); // was a rich shared string, style 1
    s.row(1)->cell(0).setText("99");          // number replaced
    s.row(2)->cell(1).setText("7");           // shared formula dependant replaced by a value
    s.row(3)->cell(3).setText("0012");        // empty cell with text format
    s.row(1)->createCell(7).setText("1");     // new cell after the last one
    s.row(1)->createCell(6).setText("TRUE");  // new cell, inserted in column order
    s.createRow(4)->createCell(0).setText("new row _x0041_");
    s.createRow(20)->createCell(2).setText("#N/A");
    s.row(7)->createCell(0).setText("inline changed");
    FontStyle bold;
    bold.bold = true;
    // Run offsets count UTF-8 bytes: the first word is four three-byte characters plus a space, 13
    // bytes, and the second word's three characters take 9, so the bold run covers the second word
    // to the end.
    s.row(2)->createCell(8).setRichString("ปกติ หนา", {{13, 9, bold}});
    s.endUpdate();
    saveWorkbook(*book, out);
    EXPECT_TRUE(leftovers(dir, "out.xlsx").empty());

    EXPECT_EQ(run("parts " + q(fixture("handmade.xlsx")) + " " + q(out)),
              (std::vector<std::string>{"xl/workbook.xml", "xl/worksheets/sheet1.xml"}))
        << "only the changed worksheet differs (strings go inline, so the shared strings stay as they are), "
           "and "
           "the workbook part asks for its formulas to be recalculated";
    const std::string workbookXml = run("unzip-part " + q(out) + " xl/workbook.xml").at(0);
    // Searching for the element followed by the closing tag pins calcPr as the last child of the
    // workbook element.
    EXPECT_NE(workbookXml.find("<calcPr fullCalcOnLoad=\"1\"/></workbook>"), std::string::npos)
        << workbookXml;

    auto cells = readCells(out, "Hand",
                           {"B1", "A2", "B3", "D4", "H2", "G2", "A5", "C21", "A8", "B2", "B4", "A1", "I3"});
    // Cutting at "|General" keeps just the type and the value, so the comparison does not depend
    // on the style fields that follow.
    EXPECT_EQ(cells["I3"].substr(0, cells["I3"].find("|General")), "str|ปกติ หนา");
    EXPECT_EQ(cells["B1"].substr(0, cells["B1"].find("|General")), "str|ใหม่ & <new>");
    // The fields after the format are bold and italic, so "True|False" means the bold of style 1
    // survived the text change.
    EXPECT_NE(cells["B1"].find("|General|True|False|"), std::string::npos) << "keeps its bold style";
    EXPECT_NE(cells["B1"].find("|Tahoma"), std::string::npos);
    // Text that reads as a whole number is stored as a number, with the default style fields and
    // no fill or colour.
    EXPECT_EQ(cells["A2"], "int|99|General|False|False|||Calibri");
    EXPECT_EQ(cells["B3"], "int|7|General|False|False|||Calibri");
    // The cell's "@" text format keeps "0012" as a string with its leading zeros instead of
    // turning it into 12.
    EXPECT_EQ(cells["D4"], "str|0012|@|False|False|||Calibri");
    EXPECT_EQ(cells["H2"], "int|1|General|False|False|||Calibri");
    EXPECT_EQ(cells["G2"], "bool|True|General|False|False|||Calibri");
    // openpyxl leaves _xHHHH_ escapes undecoded; our reader's check is below.
    EXPECT_EQ(cells["A5"].substr(0, 14), "str|new row _x");
    // The error text is stored as an error cell, which the script reports as the plain string.
    EXPECT_EQ(cells["C21"], "str|#N/A|General|False|False|||Calibri");
    EXPECT_EQ(cells["A8"], "str|inline changed|General|False|False|||Calibri");
    // Only a prefix is compared, enough to show the formula text survived without pinning the
    // style fields.
    EXPECT_EQ(cells["B2"].substr(0, 18), "str|=A2*2+$A$2|Gen") << "untouched formula kept";
    EXPECT_EQ(cells["B4"].substr(0, 11), "str|=A4*2+$") << "untouched shared formula kept";
    EXPECT_EQ(cells["A1"].substr(0, 11), "str|Header|");

    // Our own reader sees the same.
    auto again = loadWorkbook(out);
    Sheet& t = *again->sheet(0);
    EXPECT_EQ(t.cell(0, 1).asString(), "ใหม่ & <new>");
    EXPECT_EQ(t.cell(0, 1).styleIndex(), 1u);
    EXPECT_EQ(t.cell(4, 0).asString(), "new row _x0041_");
    EXPECT_EQ(t.cell(2, 8).asString(), "ปกติ หนา");
    const auto* runs = t.cell(2, 8).richRuns();
    ASSERT_NE(runs, nullptr);
    ASSERT_EQ(runs->size(), 2u);
    ASSERT_TRUE((*runs)[1].font);
    EXPECT_TRUE((*runs)[1].font->bold);
    EXPECT_EQ(t.cell(20, 2).type(), CellType::Error);
    EXPECT_EQ(t.cell(1, 6).type(), CellType::Bool);
    // A cell the test did not edit keeps the value it had in the fixture.
    EXPECT_EQ(t.cell(2, 3).asString(), "ab");
    // Row index 20 was created, so the zero-based count is 21.
    EXPECT_EQ(t.rowCount(), 21);
    EXPECT_EQ(t.merges().size(), 1u);
}

// A package written by openpyxl carries comments, a data validation, a merge and an active sheet;
// after text edits only the worksheet part may differ, and info must still find all of them.
TEST(XlsxSave, OpenpyxlWorkbookKeepsCommentsValidationsAndStyles) {
    TempDir dir;
    const std::string out = dir.file("saved.xlsx");
    auto book = loadWorkbook(fixture("styled.xlsx"));
    Sheet& s = *book->sheet(0);
    s.row(1)->cell(1).setText("แก้ไขแล้ว");    // Thai text
    s.row(0)->cell(0).setText("เลขประจำตัว"); // header keeps bold, white on blue
    s.row(1)->cell(3).setText("2");          // number with "#,##0.00"
    s.row(6)->createCell(19).setText("1");   // dose mark in column T
    saveWorkbook(*book, out);

    auto diff = run("parts " + q(fixture("styled.xlsx")) + " " + q(out));
    // The comment, validation and other parts must be byte-for-byte unchanged, since only the
    // worksheet is listed.
    EXPECT_EQ(diff, (std::vector<std::string>{"xl/worksheets/sheet1.xml"}));
    auto cells = readCells(out, "รายชื่อ", {"A1", "B2", "D2", "T7", "A2"});
    EXPECT_EQ(cells["A1"].substr(0, cells["A1"].find("|General")), "str|เลขประจำตัว");
    EXPECT_NE(cells["A1"].find("|General|True|False|"), std::string::npos);
    EXPECT_NE(cells["A1"].find("|FFFFFF|Tahoma"), std::string::npos);
    EXPECT_EQ(cells["D2"].substr(0, 20), "int|2|#,##0.00|False");
    EXPECT_EQ(cells["T7"].substr(0, 6), "int|1|");
    // An untouched cell holding a long identifier still reads as an integer, so rewriting the row
    // did not change its type.
    EXPECT_EQ(cells["A2"].substr(0, 18), "int|3100100012345|");
    auto lines = info(out);
    EXPECT_TRUE(has(lines, "comment|B2|หมายเหตุ"));
    EXPECT_TRUE(has(lines, "validation|D2:D100|\"1,2,3\""));
    EXPECT_TRUE(has(lines, "merges|B5:D5"));
    // The active sheet recorded in the workbook part is still the second sheet, not the one that
    // was edited.
    EXPECT_TRUE(has(lines, "active|Other"));
}

TEST(XlsxSave, NewStylesAreAddedToTheStyleTable) {
    TempDir dir;
    const std::string out = dir.file("dated.xlsx");
    auto book = loadWorkbook(fixture("handmade.xlsx"));
    Sheet& s = *book->sheet(0);
    // The date text becomes a datetime with a date format while keeping the header's bold, which
    // needs a style the table did not have.
    s.row(0)->cell(0).setText("2021-06-07"); // bold header style + a date format
    CellStyle red;
    red.font.color = 0xFF0000;
    red.fill = 0xFFFF00;
    red.numberFormat = "0.000";
    red.bottom.style = "thin";
    // addStyle returns the index of the new style in the workbook's table, which the cell then
    // refers to.
    s.row(1)->cell(0).setStyleIndex(book->addStyle(red));
    saveWorkbook(*book, out);
    auto diff = run("parts " + q(fixture("handmade.xlsx")) + " " + q(out));
    // Adding styles changes the style part as well as the worksheet and workbook parts.
    EXPECT_EQ(diff,
              (std::vector<std::string>{"xl/styles.xml", "xl/workbook.xml", "xl/worksheets/sheet1.xml"}));
    auto cells = readCells(out, "Hand", {"A1", "A2", "B1"});
    EXPECT_EQ(cells["A1"].substr(0, 38), "datetime|2021-06-07T00:00:00|yyyy-mm-d");
    EXPECT_NE(cells["A1"].find("|True|False|"), std::string::npos) << "still bold";
    // A2 keeps its fixture value and carries every field of the new style.
    EXPECT_EQ(cells["A2"], "int|10|0.000|False|False|FFFF00|FF0000|Calibri");
    auto again = loadWorkbook(out);
    EXPECT_EQ(again->sheet(0)->cell(1, 0).style().fill, Rgb(0xFFFF00));
    EXPECT_EQ(again->sheet(0)->cell(1, 0).style().bottom.style, "thin");
}

TEST(XlsxSave, ReplacingASharedFormulaDefinitionKeepsItsDependants) {
    TempDir dir;
    const std::string out = dir.file("shared.xlsx");
    auto book = loadWorkbook(fixture("handmade.xlsx"));
    // B2 is the cell that defines the shared formula, so once it holds a value B3 and B4 can no
    // longer point at its definition.
    book->sheet(0)->row(1)->cell(1).setText("5"); // B2 defined the formula that B3 and B4 share
    saveWorkbook(*book, out);
    auto cells = readCells(out, "Hand", {"B2", "B3", "B4"});
    EXPECT_EQ(cells["B2"].substr(0, 6), "int|5|");
    EXPECT_EQ(cells["B3"].substr(0, 16), "str|=A3*2+$A$2|G");
    EXPECT_EQ(cells["B4"].substr(0, 16), "str|=A4*2+$A$2|G");
    auto again = loadWorkbook(out);
    // The reloaded dependant holds its own formula text, shifted to its row.
    EXPECT_EQ(again->sheet(0)->cell(2, 1).formula(), "A3*2+$A$2");
    // The cached result of a dependant reads back as it was in the fixture.
    EXPECT_EQ(again->sheet(0)->cell(3, 1).asString(), "3100100012355");
}

TEST(XlsxSave, SharedFormulaDependantsWrittenFromTheModelCarryTheirOwnText) {
    TempDir dir;
    const std::string out = dir.file("model.xlsx");
    auto book = loadWorkbook(fixture("handmade.xlsx"));
    // A new sheet cannot be patched into the source, so every part is written from the model and
    // shared-formula dependants must carry expanded text.
    book->addSheet("More"); // a new sheet: the package is written from the model
    saveWorkbook(*book, out);
    auto again = loadWorkbook(out);
    EXPECT_EQ(again->sheet(0)->cell(2, 1).formula(), "A3*2+$A$2");
    EXPECT_EQ(again->sheet(0)->cell(3, 1).formula(), "A4*2+$A$2");
    EXPECT_EQ(again->sheet(0)->cell(3, 1).asString(), "3100100012355");
}

// Shows that a calculation chain survives an edit that leaves formulas alone and is removed, with
// its content type and relationship, once a formula is replaced.
TEST(XlsxSave, ReplacingAFormulaDropsTheCalculationChain) {
    // openpyxl writes no chain; add one to a copy of the hand-built package with Python's zipfile.
    TempDir dir;
    const std::string src = dir.file("chain.xlsx"), out = dir.file("chain-out.xlsx");
    const std::string script =
        "import zipfile,sys\n"
        "a=zipfile.ZipFile(sys.argv[1]);b=zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED)\n"
        "for n in a.namelist():\n"
        "  d=a.read(n)\n"
        "  if n=='[Content_Types].xml': d=d.replace(b'</Types>',b'<Override PartName=\"/xl/calcChain.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/></"
        "Types>')\n"
        "  if n=='xl/_rels/workbook.xml.rels': d=d.replace(b'</Relationships>',b'<Relationship Id=\"rId9\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain\" "
        "Target=\"calcChain.xml\"/></Relationships>')\n"
        "  if n=='xl/workbook.xml': d=d.replace(b'</sheets>',b'</sheets><calcPr calcId=\"191029\"/>')\n"
        "  b.writestr(n,d)\n"
        "b.writestr('xl/calcChain.xml','<calcChain "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/"
        "main\"><c r=\"B2\" i=\"1\"/><c r=\"B3\"/></calcChain>')\n"
        "b.close()\n";
    workbook_test::writeBytes(dir.file("mk.py"), script);
    // std::system returns 0 when the script succeeds; ASSERT stops the test if the source package
    // could not be built.
    ASSERT_EQ(std::system((workbook_test::python() + " " + q(dir.file("mk.py")) + " " +
                           q(fixture("handmade.xlsx")) + " " + q(src))
                              .c_str()),
              0);
    auto book = loadWorkbook(src);
    book->sheet(0)->row(0)->cell(0).setText("no formula touched");
    saveWorkbook(*book, out);
    // A text edit that touches no formula leaves the chain and its references in place.
    EXPECT_EQ(run("parts " + q(src) + " " + q(out)),
              (std::vector<std::string>{"xl/workbook.xml", "xl/worksheets/sheet1.xml"}));

    // The same book is saved again, so this save carries both the earlier edit and this one.
    book->sheet(0)->row(1)->cell(1).setText("1"); // B2 held a formula
    saveWorkbook(*book, out);
    EXPECT_EQ(
        run("parts " + q(src) + " " + q(out)),
        (std::vector<std::string>{"-xl/calcChain.xml", "[Content_Types].xml", "xl/_rels/workbook.xml.rels",
                                  "xl/workbook.xml", "xl/worksheets/sheet1.xml"}));
    // The recalculation flag is added ahead of the calcId that the script wrote, which stays.
    EXPECT_NE(run("unzip-part " + q(out) + " xl/workbook.xml")
                  .at(0)
                  .find("<calcPr fullCalcOnLoad=\"1\" calcId=\"191029\"/>"),
              std::string::npos);
    const std::string types = run("unzip-part " + q(out) + " '[Content_Types].xml'").at(0);
    EXPECT_EQ(types.find("calcChain"), std::string::npos);
    // Only the chain's override is removed from the content types; the other entries stay.
    EXPECT_NE(types.find("sharedStrings"), std::string::npos);
    auto lines = info(out);
    EXPECT_TRUE(has(lines, "sheet|Hand|visible"));
}

// Whether the VBA project is kept depends on the extension of the target path alone, since the
// same edited book is saved twice.
TEST(XlsxSave, MacroWorkbookSavedAsXlsxLosesItsMacrosAndSavedAsXlsmKeepsThem) {
    TempDir dir;
    auto book = loadWorkbook(fixture("macro.xlsm"));
    book->sheet(0)->row(0)->cell(0).setText("x");
    const std::string plain = dir.file("plain.xlsx"), macro = dir.file("macro.xlsm");
    saveWorkbook(*book, plain);
    saveWorkbook(*book, macro);
    // Saved as .xlsx, the VBA part is dropped and the content types, relationships and workbook
    // part change to match.
    EXPECT_EQ(
        run("parts " + q(fixture("macro.xlsm")) + " " + q(plain)),
        (std::vector<std::string>{"-xl/vbaProject.bin", "[Content_Types].xml", "xl/_rels/workbook.xml.rels",
                                  "xl/workbook.xml", "xl/worksheets/sheet1.xml"}));
    const std::string types = run("unzip-part " + q(plain) + " '[Content_Types].xml'").at(0);
    // The main part is now declared as a plain worksheet-book content type instead of a
    // macro-enabled one.
    EXPECT_NE(types.find("spreadsheetml.sheet.main+xml"), std::string::npos);
    EXPECT_EQ(types.find("vbaProject"), std::string::npos);
    EXPECT_EQ(run("unzip-part " + q(plain) + " xl/_rels/workbook.xml.rels").at(0).find("vbaProject"),
              std::string::npos);
    EXPECT_TRUE(has(info(plain), "sheet|Hand|visible"));
    // Saved as .xlsm, only the edited parts differ and the macros stay.
    EXPECT_EQ(run("parts " + q(fixture("macro.xlsm")) + " " + q(macro)),
              (std::vector<std::string>{"xl/workbook.xml", "xl/worksheets/sheet1.xml"}));
}

// A table's column names are rewritten from its header cells, kept unique and stored as text.
TEST(XlsxSave, TableColumnNamesFollowTheirHeaderCells) {
    TempDir dir;
    const std::string out = dir.file("table-out.xlsx");
    auto book = loadWorkbook(fixture("table.xlsx"));
    Sheet& s = *book->sheet(0);
    s.row(0)->cell(1).setText("ชื่อ-สกุล");
    s.row(0)->cell(0).setText("ชื่อ-สกุล");  // the same name twice
    s.row(0)->cell(2).setText("1");       // a number in a header cell
    s.row(1)->createCell(2).setText("1"); // and in a data cell
    saveWorkbook(*book, out);
    auto diff = run("parts " + q(fixture("table.xlsx")) + " " + q(out));
    // Only the table part and the worksheet differ, so renaming columns needs no other part.
    EXPECT_EQ(diff, (std::vector<std::string>{"xl/tables/table1.xml", "xl/worksheets/sheet1.xml"}));
    // Column B keeps the name, and column A, which repeats it, is listed with a 2 appended.
    EXPECT_TRUE(has(info(out), "table|People|A1:C3|ชื่อ-สกุล2,ชื่อ-สกุล,1"));
    auto cells = readCells(out, "List", {"C1", "C2"});
    // A header cell inside a table is written as text even when it reads as a number, while the
    // data cell below stays numeric.
    EXPECT_EQ(cells["C1"].substr(0, 6), "str|1|") << "header cells are written as text";
    EXPECT_EQ(cells["C2"].substr(0, 6), "int|1|");
}

// A workbook with no source package is written entirely from the model, including styles, merges,
// widths, heights, a freeze pane, rich text and a second sheet.
TEST(XlsxSave, NewWorkbookIsWrittenFromTheModel) {
    TempDir dir;
    const std::string out = dir.file("new.xlsx");
    auto book = Workbook::createDefault();
    book->setDefaultFont("Tahoma", 10);
    Sheet& s = *book->activeSheet();
    CellStyle head;
    head.font.name = "Tahoma";
    head.font.bold = true;
    head.font.color = 0xFFFFFF;
    head.fill = 0x4472C4;
    head.hAlign = HAlign::Center;
    const auto headStyle = book->addStyle(head);
    Row* r0 = s.createRow(0);
    r0->createCell(0).setText("CID");
    // createCell on a column that already holds a cell must keep its text, since A1 is expected to
    // read "CID" with the header style.
    r0->createCell(0).setStyleIndex(headStyle);
    r0->createCell(1).setText("ชื่อ");
    r0->setHeight(28);
    Row* r1 = s.createRow(1);
    r1->createCell(0).setText("3100100012345");
    r1->createCell(1).setText("สมชาย");
    r1->createCell(2).setText("2021-06-07");
    r1->createCell(3).setText("TRUE");
    r1->createCell(4).setText("#N/A");
    // The formula is stored together with a cached numeric result.
    r1->createCell(5).setFormulaNumber("A2*2", 6200200024690);
    s.createRow(3)->createCell(1).setText("merged");
    // Zero-based rows 3 to 4 and columns 1 to 3 become the range B4:D5 checked below.
    s.addMerge({3, 1, 4, 3});
    s.setColumnWidth(1, 30);
    // A pane at row 1, column 0 freezes the first row, which the script reports as A2.
    s.setPane({1, 0});
    FontStyle red;
    red.color = 0xFF0000;
    // A run that leaves gaps (the text in them keeps the cell's font), given in bytes: "แดง" is 13..22.
    s.createRow(6)->createCell(0).setRichString("ก่อน แดง หลัง", {{13, 9, red}});
    // Offsets inside a character are moved to the next one rather than cutting it.
    s.createRow(7)->createCell(0).setRichString("ก่อน แดง", {{10, 5, red}});
    book->addSheet("Second")->createRow(0)->createCell(0).setText("2");
    saveWorkbook(*book, out);
    EXPECT_TRUE(leftovers(dir, "new.xlsx").empty());

    auto cells = readCells(out, "Sheet1", {"A1", "A2", "B2", "C2", "D2", "E2", "F2"});
    // The header style's fields read back in order: bold, not italic, fill, font colour and font
    // name.
    EXPECT_EQ(cells["A1"], "str|CID|General|True|False|4472C4|FFFFFF|Tahoma");
    EXPECT_EQ(cells["A2"], "int|3100100012345|General|False|False|||Tahoma");
    EXPECT_EQ(cells["B2"], "str|สมชาย|General|False|False|||Tahoma");
    EXPECT_EQ(cells["C2"].substr(0, 39), "datetime|2021-06-07T00:00:00|yyyy-mm-dd");
    EXPECT_EQ(cells["D2"].substr(0, 10), "bool|True|");
    // The error cell is written with no formula, so the script sees its text without a leading
    // "=".
    EXPECT_EQ(cells["E2"].substr(0, 9), "str|#N/A|"); // an error cell, not a formula
    EXPECT_EQ(cells["F2"].substr(0, 11), "str|=A2*2|G");
    auto lines = info(out);
    EXPECT_TRUE(has(lines, "merges|B4:D5"));
    // Either width is accepted, since the stored width may or may not include padding.
    EXPECT_TRUE(has(lines, "col|B|30.7109375|False") || has(lines, "col|B|30|False")) << lines.size();
    EXPECT_TRUE(has(lines, "row|1|28.0|False"));
    EXPECT_TRUE(has(lines, "freeze|A2"));
    EXPECT_TRUE(has(lines, "sheet|Second|visible"));

    auto again = loadWorkbook(out);
    EXPECT_EQ(again->sheet(0)->cell(1, 0).asString(), "3100100012345");
    EXPECT_EQ(again->sheet(0)->cell(6, 0).asString(), "ก่อน แดง หลัง");
    EXPECT_EQ(again->sheet(0)->cell(7, 0).asString(), "ก่อน แดง");
    const auto* runs = again->sheet(0)->cell(6, 0).richRuns();
    ASSERT_NE(runs, nullptr);
    // A run that leaves gaps comes back as three: the text before it, the red run and the text
    // after, the gaps in the cell's font.
    ASSERT_EQ(runs->size(), 3u);
    EXPECT_EQ((*runs)[1].start, 13u);
    EXPECT_EQ((*runs)[1].length, 9u);
    ASSERT_TRUE((*runs)[1].font);
    EXPECT_EQ((*runs)[1].font->color, Rgb(0xFF0000));
    EXPECT_EQ(again->sheet(0)->cell(1, 4).asString(), "#N/A");
    EXPECT_EQ(again->sheet(1)->cell(0, 0).asString(), "2");
}

// Three failing saves each throw WorkbookError and leave no file behind, and an existing target
// keeps its bytes.
TEST(XlsxSave, AFailedSaveLeavesTheOldFile) {
    TempDir dir;
    auto book = loadWorkbook(fixture("handmade.xlsx"));
    book->sheet(0)->row(0)->cell(0).setText("changed");

    // The folder is a file.
    workbook_test::writeBytes(dir.file("plain"), "x");
    // The parent of the target path is a regular file, so the output cannot be created there.
    EXPECT_THROW(saveWorkbook(*book, dir.file("plain") + "/out.xlsx"), WorkbookError);

    // A directory stands where the file should go: the rename fails and nothing is left behind.
    std::filesystem::create_directory(dir.file("taken.xlsx"));
    EXPECT_THROW(saveWorkbook(*book, dir.file("taken.xlsx")), WorkbookError);
    // The directory standing at the target path is still there after the failed save.
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("taken.xlsx")));

    // The writer fails half-way (a text too long for a cell): the existing file stays as it was.
    const std::string old = dir.file("old.xlsx");
    workbook_test::writeBytes(old, workbook_test::readBytes(fixture("styled.xlsx")));
    auto fresh = Workbook::createDefault();
    // 40000 characters is more than the 32,767 a cell may hold in the xlsx format, so the writer
    // fails after it has started.
    fresh->activeSheet()->createRow(0)->createCell(0).setString(std::string(40000, 'x'));
    EXPECT_THROW(saveWorkbook(*fresh, old), WorkbookError);
    // The target was not replaced, so a save that fails part-way leaves the earlier file intact.
    EXPECT_EQ(workbook_test::readBytes(old), workbook_test::readBytes(fixture("styled.xlsx")));

    std::vector<std::string> names = leftovers(dir, "");
    std::sort(names.begin(), names.end());
    // Only the three entries the test made are left, so no temporary file remains from any of the
    // failed saves.
    EXPECT_EQ(names, (std::vector<std::string>{"old.xlsx", "plain", "taken.xlsx"}));
}

// The unordered fixture is read correctly, but saving it falls back to writing from the model, and
// both edited and untouched cells must read back right.
TEST(XlsxSave, ASourceTheRewriteCannotFollowIsWrittenFromTheModel) {
    TempDir dir;
    const std::string out = dir.file("unordered-out.xlsx");
    auto book = loadWorkbook(fixture("unordered.xlsx"));
    EXPECT_EQ(book->sheet(0)->cell(0, 0).asString(), "Header");
    book->sheet(0)->row(1)->cell(0).setText("11");
    saveWorkbook(*book, out);
    auto cells = readCells(out, "Hand", {"A1", "A2", "B2", "A4"});
    EXPECT_EQ(cells["A1"].substr(0, 11), "str|Header|");
    EXPECT_EQ(cells["A2"].substr(0, 7), "int|11|");
    EXPECT_EQ(cells["B2"].substr(0, 16), "str|=A2*2+$A$2|G");
    EXPECT_EQ(cells["A4"].substr(0, 18), "int|3100100012345|");
}

// A worksheet that puts the main namespace under a prefix gets new or edited cells and rows
// written with the same prefix.
TEST(XlsxSave, CellsWrittenIntoAPrefixedWorksheetCarryItsPrefix) {
    TempDir dir;
    const std::string out = dir.file("prefixed-out.xlsx");
    auto book = loadWorkbook(fixture("prefixed.xlsx"));
    Sheet& s = *book->sheet(0);
    EXPECT_EQ(s.cell(3, 0).asString(), "3100100012345");
    s.row(1)->cell(0).setText("ใหม่");
    s.row(1)->createCell(9).setText("1");
    s.createRow(5)->createCell(0).setText("TRUE");
    saveWorkbook(*book, out);
    const std::string xml = run("unzip-part " + q(out) + " xl/worksheets/sheet1.xml").at(0);
    EXPECT_NE(
        xml.find("<x:c r=\"A2\" t=\"inlineStr\"><x:is><x:t xml:space=\"preserve\">ใหม่</x:t></x:is></x:c>"),
        std::string::npos)
        << xml;
    // A new row holds a boolean cell written as type "b" with the value 1, inside prefixed row and
    // cell elements.
    EXPECT_NE(xml.find("<x:row r=\"6\"><x:c r=\"A6\" t=\"b\"><x:v>1</x:v></x:c></x:row>"), std::string::npos);
    auto cells = readCells(out, "Hand", {"A2", "J2", "A6", "A4"});
    EXPECT_EQ(cells["A2"].substr(0, cells["A2"].find("|General")), "str|ใหม่");
    EXPECT_EQ(cells["J2"].substr(0, 6), "int|1|");
    EXPECT_EQ(cells["A6"].substr(0, 10), "bool|True|");
    EXPECT_EQ(cells["A4"].substr(0, 18), "int|3100100012345|");
}

// The second save again starts from the loaded source, so it must keep the first edit as well as
// the second.
TEST(XlsxSave, SavingTwiceFromTheSameSourceKeepsEarlierChanges) {
    TempDir dir;
    const std::string out = dir.file("twice.xlsx");
    auto book = loadWorkbook(fixture("handmade.xlsx"));
    book->sheet(0)->row(1)->cell(0).setText("1");
    saveWorkbook(*book, out);
    book->sheet(0)->row(2)->cell(0).setText("2");
    saveWorkbook(*book, out);
    auto again = loadWorkbook(out);
    EXPECT_EQ(again->sheet(0)->cell(1, 0).asString(), "1");
    EXPECT_EQ(again->sheet(0)->cell(2, 0).asString(), "2");
}

} // namespace

namespace {

// Every XML part of a package reads with a namespace-aware parser.
void expectNamespaceWellFormed(const std::string& file) {
    // The script prints one line per XML part, and each must start with "ok|".
    for (const std::string& line : run("xml-parts " + q(file)))
        EXPECT_EQ(line.rfind("ok|", 0), 0u) << line;
}

} // namespace

// Styles added on save take the namespace of the element they join: in a stylesheet with an extension
// block whose prefix is declared only inside it, with the main namespace as default or under a prefix,
// and where the number formats' container has to be added.
TEST(XlsxSave, NewStylesTakeTheNamespaceOfTheElementTheyJoin) {
    // The fixtures cover a default main namespace, an extension block with a prefix declared only
    // inside it, no number-format container, and a prefixed main namespace.
    const char* files[] = {"handmade.xlsx", "styles-x14.xlsx", "styles-x14-nonumfmts.xlsx",
                           "styles-prefixed.xlsx"};
    for (const char* file : files) {
        // SCOPED_TRACE labels every failure in this iteration with the fixture name.
        SCOPED_TRACE(file);
        TempDir dir;
        const std::string out = dir.file("styled-out.xlsx");
        auto book = loadWorkbook(fixture(file));
        CellStyle red;
        red.font.color = 0xFF0000;
        red.fill = 0xFFFF00;
        red.numberFormat = "0.000";
        red.bottom.style = "thin";
        red.hAlign = HAlign::Center;
        book->sheet(0)->row(1)->cell(0).setStyleIndex(book->addStyle(red));
        saveWorkbook(*book, out);
        expectNamespaceWellFormed(out);
        auto cells = readCells(out, "Hand", {"A2", "B1"});
        EXPECT_EQ(cells["A2"], "int|10|0.000|False|False|FFFF00|FF0000|Calibri");
        EXPECT_EQ(cells["B1"].substr(0, 12), "str|Rich tex");
        auto again = loadWorkbook(out);
        const CellStyle& style = again->sheet(0)->cell(1, 0).style();
        EXPECT_EQ(style.numberFormat, "0.000");
        EXPECT_EQ(style.fill, Rgb(0xFFFF00));
        EXPECT_EQ(style.bottom.style, "thin");
        EXPECT_EQ(style.hAlign, HAlign::Center);
        // A1's bold comes from the source's style table, so adding styles must not renumber or
        // lose the existing ones.
        EXPECT_EQ(again->sheet(0)->cell(0, 0).style().font.bold, true) << "the source's own styles stay";
    }
}

// Once the cell that defines a shared formula over whole columns and rows is edited, its dependants are
// written out with their own, shifted texts.
TEST(XlsxSave, DependantsOfAnEditedSharedFormulaOverWholeColumnsAndRowsKeepTheirShiftedText) {
    TempDir dir;
    const std::string out = dir.file("ranges-out.xlsx");
    auto book = loadWorkbook(fixture("wholeranges.xlsx"));
    Sheet& s = *book->sheet(0);
    // J1 and G2 define shared formulas over whole columns and rows; editing them forces their
    // dependants to be written out with their own text.
    s.row(0)->cell(9).setText("1");
    s.row(1)->cell(6).setText("2");
    saveWorkbook(*book, out);
    expectNamespaceWellFormed(out);
    auto cells = readCells(out, "Hand", {"J1", "K1", "G2", "G3"});
    EXPECT_EQ(cells["J1"].substr(0, 6), "int|1|");
    // In the dependant, the relative column parts have shifted, while the "$"-anchored column
    // stays.
    EXPECT_EQ(cells["K1"].substr(0, 24), "str|=SUM(G:H)+SUM($F:H)|");
    EXPECT_EQ(cells["G2"].substr(0, 6), "int|2|");
    // Relative row parts have shifted by one row, while "$"-anchored rows stay as they were.
    EXPECT_EQ(cells["G3"].substr(0, 34), "str|=SUM(7:8)+SUM($6:8)+SUM(7:$7)|");
}

// A source whose row holds a cell of another row is saved with every cell where its reference puts it,
// each once: an edit of such a cell is not shadowed by its old value left in the other row.
TEST(XlsxSave, ACellOutsideItsRowIsSavedWhereItsReferencePutsIt) {
    // The stray fixture has a row element that contains a cell whose reference names a different
    // row.
    TempDir dir;
    const std::string out = dir.file("stray-out.xlsx");
    auto book = loadWorkbook(fixture("stray.xlsx"));
    book->sheet(0)->row(2)->cell(3).setText("34");
    saveWorkbook(*book, out);
    auto cells = readCells(out, "Hand", {"D3", "A5", "B8", "A8", "A2"});
    EXPECT_EQ(cells["D3"].substr(0, 7), "int|34|");
    EXPECT_EQ(cells["A5"].substr(0, 7), "int|55|");
    EXPECT_EQ(cells["B8"].substr(0, 7), "int|88|");
    EXPECT_EQ(cells["A8"].substr(0, 11), "str|inline|");
    EXPECT_EQ(cells["A2"].substr(0, 7), "int|10|");
    const std::string xml = run("unzip-part " + q(out) + " xl/worksheets/sheet1.xml").at(0);
    // Equal first and last positions mean the reference attribute does not occur a second time, so
    // each cell is written once.
    for (const char* ref : {"r=\"D3\"", "r=\"A5\""})
        EXPECT_EQ(xml.find(ref), xml.rfind(ref)) << ref << " " << xml;
}
