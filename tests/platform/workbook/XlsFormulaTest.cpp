// Formulas of .xls files: the token decoder on hand-made token arrays of every family (and those it must
// refuse), whole files from LibreOffice and python3-xlwt compared with the formulas LibreOffice and
// openpyxl see, hand-made shared formulas, and the .xlsx the model writer makes from them.

#include "XlsTestHelpers.h"

#include "platform/log/MainLog.h"
#include "platform/text/Utf8.h"
#include "platform/workbook/Cfb.h"
#include "platform/workbook/XlsFormula.h"
#include "platform/workbook/XlsReader.h"
#include "platform/workbook/XlsxPackage.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

using namespace plat;
using namespace xlstest;

namespace {

using B = Biff;

std::string u8(uint8_t v) {
    return std::string(1, static_cast<char>(v));
}
// Operand tokens of the reference class (0x2x) unless said otherwise.
std::string tInt(uint16_t v) {
    return u8(0x1E) + B::u16(v);
}
std::string tNum(double v) {
    return u8(0x1F) + B::f64(v);
}
std::string tStr(const std::string& latin1) {
    return u8(0x17) + u8(static_cast<uint8_t>(latin1.size())) + u8(0) + latin1;
}
// BIFF8 column field: low bits the column, 0x4000 column relative, 0x8000 row relative.
uint16_t colField(uint16_t col, bool rowRel, bool colRel) {
    return static_cast<uint16_t>(col | (rowRel ? 0x8000 : 0) | (colRel ? 0x4000 : 0));
}
std::string tRef(uint16_t row, uint16_t col, bool rowRel = true, bool colRel = true, uint8_t ptg = 0x44) {
    return u8(ptg) + B::u16(row) + B::u16(colField(col, rowRel, colRel));
}
std::string tArea(uint16_t r1, uint16_t r2, uint16_t c1, uint16_t c2, uint8_t ptg = 0x25) {
    return u8(ptg) + B::u16(r1) + B::u16(r2) + B::u16(colField(c1, true, true)) +
           B::u16(colField(c2, true, true));
}
std::string tRef3d(uint16_t ixti, uint16_t row, uint16_t col) {
    return u8(0x5A) + B::u16(ixti) + B::u16(row) + B::u16(colField(col, true, true));
}
std::string tFunc(uint16_t index) {
    return u8(0x41) + B::u16(index);
}
std::string tFuncVar(uint8_t argc, uint16_t index) {
    return u8(0x42) + u8(argc) + B::u16(index);
}
std::string tName(uint16_t index) {
    return u8(0x43) + B::u16(index) + B::u16(0);
}
std::string tNameX(uint16_t ixti, uint16_t index) {
    return u8(0x59) + B::u16(ixti) + B::u16(index) + B::u16(0);
}
std::string tAttr(uint8_t grbit, uint16_t data = 0) {
    return u8(0x19) + u8(grbit) + B::u16(data);
}
const std::string tAdd = u8(0x03), tSub = u8(0x04), tMul = u8(0x05), tPow = u8(0x07), tConcat = u8(0x08),
                  tLt = u8(0x09), tIsect = u8(0x0F), tUnion = u8(0x10), tRange = u8(0x11), tUminus = u8(0x13),
                  tPercent = u8(0x14), tParen = u8(0x15), tMiss = u8(0x16);

// Sheets "Data", "Other sheet", "Third"; EXTERNSHEET 0: Data, 1: Other sheet, 2: Data..Third, 3: a deleted
// sheet, 4: another workbook, 5: the add-in functions. Names: 1 Rate (global), 2 Local (local to Data),
// 3 _xlfn.IFERROR, 4 _xlfn.AGGREGATE, 5 a name formulas cannot use, 6 Tax (global, but "Other sheet" has
// a local Tax of its own).
XlsFormulaContext context(int biff = 8) {
    XlsFormulaContext ctx;
    ctx.biffVersion = biff;
    ctx.sheetNames = {"Data", "Other sheet", "Third"};
    ctx.supBooks.resize(3);
    ctx.supBooks[0].kind = XlsSupBook::Kind::Self;
    ctx.supBooks[1].kind = XlsSupBook::Kind::External;
    ctx.supBooks[2].kind = XlsSupBook::Kind::AddIn;
    ctx.supBooks[2].externNames = {"EOMONTH", "MYADDIN"};
    ctx.externSheets = {{0, 0, 0}, {0, 1, 1}, {0, 0, 2}, {0, 0xFFFF, 0xFFFF}, {1, 0, 0}, {2, 0xFFFE, 0xFFFE}};
    ctx.names = {{"Rate", -1, false, {}},           {"Local", 0, false, {}}, {"_xlfn.IFERROR", -1, true, {}},
                 {"_xlfn.AGGREGATE", -1, true, {}}, {"", -1, false, {}},     {"Tax", -1, false, {1}}};
    return ctx;
}

struct TokenCase {
    const char* what;
    std::string rgce;
    std::optional<std::string> text; // nothing: must be refused
    std::string extra = {};
    bool offsets = false;
};

TEST(XlsFormula, TokenFamiliesRenderAsA1Text) {
    const std::string arrayData = u8(1) + B::u16(1) + u8(0x01) + B::f64(1) + u8(0x02) + B::u16(1) + u8(0) +
                                  "a" + u8(0x04) + u8(1) + std::string(7, '\0') + u8(0x10) + u8(0x2A) +
                                  std::string(7, '\0');
    const TokenCase cases[] = {
        {"precedence", tInt(1) + tInt(2) + tInt(3) + tMul + tAdd, "1+2*3"},
        {"parentheses from the file", tInt(1) + tInt(2) + tAdd + tParen + tInt(3) + tMul, "(1+2)*3"},
        {"parentheses the token order needs", tInt(1) + tInt(2) + tAdd + tInt(3) + tMul, "(1+2)*3"},
        {"left to right", tInt(1) + tInt(2) + tInt(3) + tSub + tSub, "1-(2-3)"},
        {"unary minus before power", tInt(2) + tUminus + tInt(2) + tPow, "-2^2"},
        {"negated power", tInt(2) + tInt(2) + tPow + tUminus, "-(2^2)"},
        {"percent", tRef(0, 0) + tPercent, "A1%"},
        {"concatenation and comparison", tStr("a\"b") + tRef(1, 1) + tConcat + tInt(1) + tLt,
         "\"a\"\"b\"&B2<1"},
        {"numbers", tNum(0.1) + tNum(1e20) + tAdd + tNum(1.5e-10) + tAdd + tNum(123456789012.0) + tAdd,
         "0.1+1E+20+1.5E-10+123456789012"},
        {"text in UTF-16", u8(0x17) + u8(2) + u8(1) + std::string("\x01\x0E\x02\x0E", 4), "\"กข\""},
        {"truth value and error", u8(0x1D) + u8(1) + u8(0x1C) + u8(0x07) + tAdd, "TRUE+#DIV/0!"},
        {"absolute and relative",
         tRef(0, 0, false, false) + tRef(0, 0, false, true) + tAdd + tRef(0, 0, true, false) + tAdd,
         "$A$1+A$1+$A1"},
        {"area", tArea(0, 9, 0, 2), "A1:C10"},
        {"whole columns", tArea(0, 65535, 0, 1), "A:B"},
        {"whole rows", tArea(2, 4, 0, 255), "3:5"},
        {"shared formula offsets",
         u8(0x4C) + B::u16(0xFFFF) + B::u16(colField(0xFE, true, true)) + u8(0x4C) + B::u16(3) +
             B::u16(colField(1, false, false)) + tAdd,
         "A4+$B$4",
         {},
         true},
        {"whole columns in a shared formula",
         u8(0x2D) + B::u16(0) + B::u16(0xFFFF) + B::u16(colField(0, true, false)) +
             B::u16(colField(0, true, false)),
         "$A:$A",
         {},
         true},
        {"whole rows in a shared formula",
         u8(0x2D) + B::u16(0) + B::u16(0) + B::u16(colField(0, true, true)) +
             B::u16(colField(0xFF, true, true)),
         "5:5",
         {},
         true},
        {"3-D reference", tRef3d(1, 1, 1), "'Other sheet'!B2"},
        {"3-D span",
         u8(0x3B) + B::u16(2) + B::u16(0) + B::u16(0) + B::u16(colField(0, true, true)) +
             B::u16(colField(0, true, true)),
         "Data:Third!A1:A1"},
        {"deleted sheet", tRef3d(3, 0, 0), "#REF!"},
        {"reference error", u8(0x2A) + std::string(4, '\0'), "#REF!"},
        {"other workbook", tRef3d(4, 0, 0), std::nullopt},
        {"fixed arguments", tInt(1) + tFunc(15), "SIN(1)"},
        {"variable arguments", tRef(0, 0) + tInt(2) + tFuncVar(2, 4), "SUM(A1,2)"},
        {"no arguments", tFunc(19), "PI()"},
        {"missing argument", tRef(0, 0) + tMiss + tInt(1) + tFuncVar(3, 1), "IF(A1,,1)"},
        {"IF with its jumps",
         tRef(0, 0) + tAttr(0x02, 7) + tInt(1) + tAttr(0x08, 3) + tInt(2) + tAttr(0x08, 3) + tFuncVar(3, 1),
         "IF(A1,1,2)"},
        {"CHOOSE with its jump table",
         tInt(2) + u8(0x19) + u8(0x04) + B::u16(1) + B::u16(4) + B::u16(8) + tStr("a") + tAttr(0x08, 3) +
             tFuncVar(2, 100),
         "CHOOSE(2,\"a\")"},
        {"SUM of one argument", tArea(0, 2, 0, 0) + tAttr(0x10), "SUM(A1:A3)"},
        {"spaces and volatile marks", tAttr(0x40, 0x0100) + tFunc(74) + tAttr(0x01), "NOW()"},
        {"union in an argument", tRef(0, 0) + tRef(0, 1) + tUnion + tFuncVar(1, 4), "SUM((A1,B1))"},
        {"union in parentheses", tRef(0, 0) + tRef(0, 1) + tUnion + tParen + tFuncVar(1, 4), "SUM((A1,B1))"},
        {"intersection and range",
         tArea(0, 2, 0, 1) + tArea(1, 3, 1, 2) + tIsect + tRef(0, 0) + tRef(1, 1) + tRange + tAdd,
         "A1:B3 B2:C4+A1:B2"},
        {"memory function wrapper", u8(0x29) + B::u16(7) + tRef(0, 0) + tRef(1, 1) + tRange + tFuncVar(1, 4),
         "SUM(A1:B2)"},
        {"constant array", u8(0x60) + std::string(7, '\0') + tFuncVar(1, 4), "SUM({1,\"a\";TRUE,#N/A})",
         arrayData},
        {"defined name", tName(1) + tInt(2) + tMul, "Rate*2"},
        {"name local to another sheet", tName(2), "Data!Local"},
        {"unusable name", tName(5), std::nullopt},
        {"workbook name under a local one", tName(6), std::nullopt},
        {"function since 2007", tName(3) + tRef(0, 0) + tInt(0) + tFuncVar(3, 255), "IFERROR(A1,0)"},
        {"later function", tName(4) + tInt(9) + tRef(0, 0) + tFuncVar(3, 255), "_xlfn.AGGREGATE(9,A1)"},
        {"add-in built in since 2007", tNameX(5, 1) + tRef(0, 0) + tInt(1) + tFuncVar(3, 255),
         "EOMONTH(A1,1)"},
        {"unknown add-in", tNameX(5, 2) + tRef(0, 0) + tFuncVar(2, 255), std::nullopt},
        {"function name as a value", tName(3), std::nullopt},
        {"fixed token of a variable function", tInt(1) + tFunc(4), std::nullopt},
        {"unknown function", tInt(1) + tFunc(400), std::nullopt},
        {"macro command", tFunc(53), std::nullopt},
        {"shared formula pointer", u8(0x01) + B::u16(0) + B::u16(0), std::nullopt},
        {"data table", u8(0x02) + B::u16(0) + B::u16(0), std::nullopt},
        {"truncated", tInt(1) + u8(0x1F) + "\x01\x02", std::nullopt},
        {"two values left", tInt(1) + tInt(2), std::nullopt},
        {"operator without operands", tAdd, std::nullopt},
        {"empty", "", std::nullopt},
        // Each parenthesis copies the text inside it: 6,000 of them would cost 1.5 MB of copying.
        {"work beyond any real formula", tStr(std::string(200, 'a')) + std::string(6000, '\x15'),
         std::nullopt},
        {"nesting as deep as real formulas go", tStr(std::string(200, 'a')) + std::string(64, '\x15'),
         std::string(64, '(') + "\"" + std::string(200, 'a') + "\"" + std::string(64, ')')},
    };
    const XlsFormulaContext ctx = context();
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(renderXlsFormula(c.rgce, c.extra, ctx, XlsFormulaPlace{4, 2, c.offsets, 1}), c.text);
    }
}

// Damaged token arrays: pieces of real ones cut and mixed at random never read outside their bytes (the
// sanitizer build checks) and, when they render at all, give text of a sane size.
TEST(XlsFormula, RandomTokensNeverCrash) {
    const std::string pieces[] = {tInt(1),
                                  tNum(2.5),
                                  tStr("ab"),
                                  tRef(0, 0),
                                  tArea(0, 3, 0, 2),
                                  tRef3d(1, 1, 1),
                                  tRef3d(9, 0, 0),
                                  tFunc(15),
                                  tFuncVar(2, 4),
                                  tFuncVar(3, 255),
                                  tName(1),
                                  tName(3),
                                  tNameX(5, 1),
                                  tAttr(0x10),
                                  tAttr(0x04, 2),
                                  tAdd,
                                  tUnion,
                                  tRange,
                                  tUminus,
                                  tPercent,
                                  tParen,
                                  tMiss,
                                  u8(0x60) + std::string(7, '\0'),
                                  u8(0x29) + B::u16(3)};
    const std::string extra = u8(1) + B::u16(0) + u8(0x01) + B::f64(1) + u8(0x02) + B::u16(3) + u8(0) + "abc";
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (const int biff : {8, 5}) {
        const XlsFormulaContext ctx = context(biff);
        for (int i = 0; i < 20000; ++i) {
            std::string rgce;
            const int n = 1 + static_cast<int>(next() % 12);
            for (int k = 0; k < n; ++k)
                rgce += pieces[next() % std::size(pieces)];
            if (next() % 3 == 0) rgce.resize(next() % (rgce.size() + 1));
            if (next() % 4 == 0 && !rgce.empty()) rgce[next() % rgce.size()] = static_cast<char>(next());
            const auto text =
                renderXlsFormula(rgce, extra.substr(0, next() % (extra.size() + 1)), ctx,
                                 XlsFormulaPlace{next() % 70000, next() % 300, next() % 2 == 0, 0});
            if (text) {
                EXPECT_LT(text->size(), 64u * 1024);
            }
        }
    }
}

TEST(XlsFormula, Biff5TokenLayouts) {
    // BIFF5: the relative flags sit in the row field, the column is one byte, 3-D references name their
    // sheets directly and strings are bytes of the code page.
    const XlsFormulaContext ctx = context(5);
    auto ref5 = [](uint16_t row, uint8_t col) { return u8(0x44) + B::u16(row | 0xC000) + u8(col); };
    const TokenCase cases[] = {
        {"2-D", ref5(2, 1) + tInt(2) + tMul, "B3*2"},
        {"absolute", u8(0x44) + B::u16(2) + u8(1), "$B$3"},
        {"3-D",
         u8(0x5A) + B::u16(0xFFFF) + std::string(8, '\0') + B::u16(1) + B::u16(1) + B::u16(0xC000) + u8(0),
         "'Other sheet'!A1"},
        {"3-D in another workbook",
         u8(0x5A) + B::u16(1) + std::string(8, '\0') + B::u16(1) + B::u16(1) + B::u16(0xC000) + u8(0),
         std::nullopt},
        {"text", u8(0x17) + u8(2) + "\xA1\xA2", "\"กข\""},
        {"name", u8(0x43) + B::u16(1) + std::string(12, '\0'), "Rate"},
    };
    XlsFormulaContext thai = ctx;
    thai.decodeBytes = [](std::string& out, std::string_view bytes) {
        for (unsigned char c : bytes)
            appendUtf8(out, c >= 0xA1 ? static_cast<char32_t>(0x0E01 + (c - 0xA1)) : c);
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(renderXlsFormula(c.rgce, c.extra, thai, XlsFormulaPlace{0, 0, false, 0}), c.text);
    }
}

TEST(XlsFormula, SheetNamesAreQuotedWhenTheyMustBe) {
    const std::pair<const char*, const char*> cases[] = {
        {"Data", "Data"},    {"Sheet_1.x", "Sheet_1.x"}, {"Other sheet", "'Other sheet'"},
        {"It's", "'It''s'"}, {"2020", "'2020'"},         {"A1", "'A1'"},
        {"R1C1", "'R1C1'"},  {"TRUE", "'TRUE'"},         {"ข้อมูล", "'ข้อมูล'"},
    };
    for (const auto& [name, quoted] : cases)
        EXPECT_EQ(xlsQuotedSheetName(name), quoted) << name;
}

// openpyxl's view of the formulas of an .xlsx: "Sheet!A1<TAB>text" (without '='), array formulas marked
// "{ref}" (a one-cell range as one cell), then the defined names; with argv[2] "values", the cached values
// instead.
const char* kOpenpyxlFormulas = R"PY(
import sys, openpyxl
values = len(sys.argv) > 2
wb = openpyxl.load_workbook(sys.argv[1], data_only=values)
out = []
for ws in wb.worksheets:
    for row in ws.iter_rows():
        for c in row:
            v = c.value
            if values:
                if v is not None:
                    out.append('%s!%s\t%r' % (ws.title, c.coordinate, v))
                continue
            if isinstance(v, str) and v.startswith('='):
                a = ws.formula_attributes.get(c.coordinate, {})
                ref = a.get('ref', '')
                if ref.count(':') == 1 and ref.split(':')[0] == ref.split(':')[1]:
                    ref = ref.split(':')[0]
                mark = ' {%s}' % ref if a.get('t') == 'array' else ''
                out.append('%s!%s\t%s%s' % (ws.title, c.coordinate, v[1:], mark))
if not values:
    for n in wb.defined_names.definedName:
        if not n.name.startswith('_xlfn'):
            out.append('name %s %s %s' % (n.name, n.localSheetId, n.attr_text))
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)PY";

// Our model's formulas in the same form.
std::map<std::string, std::string> modelFormulas(const Workbook& book) {
    std::map<std::string, std::string> out;
    for (int s = 0; s < book.sheetCount(); ++s) {
        Sheet* sheet = book.sheet(s);
        for (int r = 0; r < sheet->rowCount(); ++r) {
            Row* row = sheet->row(r);
            if (!row) continue;
            for (CellRef c : *row) {
                if (c.type() != CellType::Formula) continue;
                std::string text(c.formula());
                if (const auto a = c.arrayRange())
                    text += " {" + xlsx::columnLetters(a->firstCol) + std::to_string(a->firstRow + 1) +
                            (a->lastRow != a->firstRow || a->lastCol != a->firstCol
                                 ? ":" + xlsx::columnLetters(a->lastCol) + std::to_string(a->lastRow + 1)
                                 : "") +
                            "}";
                out[sheet->name() + "!" + xlsx::columnLetters(c.column()) + std::to_string(r + 1)] = text;
            }
        }
    }
    for (const auto& n : book.definedNames())
        out["name " + n.name] = (n.sheet < 0 ? "None" : std::to_string(n.sheet)) + " " + n.formula;
    return out;
}

std::map<std::string, std::string> parseListing(const std::string& listing) {
    std::map<std::string, std::string> out;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("name ", 0) == 0) {
            const auto sp = line.find(' ', 5);
            out[line.substr(0, sp)] = line.substr(sp + 1);
            continue;
        }
        const auto tab = line.find('\t');
        if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

// The entries where two listings differ, one line each ("" when they agree).
std::string differences(const std::map<std::string, std::string>& ours,
                        const std::map<std::string, std::string>& theirs) {
    std::string out;
    for (const auto& [key, text] : ours) {
        const auto it = theirs.find(key);
        if (it == theirs.end() || it->second != text)
            out += key + ": ours \"" + text + "\", theirs \"" + (it == theirs.end() ? "<none>" : it->second) +
                   "\"\n";
    }
    for (const auto& [key, text] : theirs)
        if (!ours.count(key)) out += key + ": ours <none>, theirs \"" + text + "\"\n";
    return out;
}

bool haveSoffice() {
    return std::filesystem::exists("/usr/bin/soffice");
}

std::string convert(const TempDir& dir, const std::string& src, const std::string& format,
                    const std::string& outDir) {
    const std::string cmd = "cd " + dir.file("") + " && HOME=" + dir.file("") +
                            " timeout 120 /usr/bin/soffice -env:UserInstallation=file://" +
                            dir.file("profile") + " --headless --convert-to " + format + " --outdir " +
                            dir.file(outDir) + " " + src + " > " + dir.file("soffice.log") + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile(dir.file("soffice.log"));
    return dir.file(outDir + "/" + std::filesystem::path(src).stem().string() + "." +
                    format.substr(0, format.find(':')));
}

// A workbook with a formula of each family on sheet F, typed into an .xlsx by openpyxl; LibreOffice makes
// the .xls under test from it.
const char* kLibreOfficeSource = R"PY(
# -*- coding: utf-8 -*-
import sys, openpyxl
from openpyxl.workbook.defined_name import DefinedName
wb = openpyxl.Workbook()
d = wb.active
d.title = 'Data'
for r in range(1, 11):
    d.cell(r, 1, r)
    d.cell(r, 2, r * 10)
    d.cell(r, 3, 't%d' % r)
o = wb.create_sheet('Other sheet')
o['A1'] = 5
o['B2'] = 7
wb.create_sheet('Third')['A1'] = 100
f = wb.create_sheet('F')
for i, x in enumerate(open(sys.argv[2], encoding='utf-8').read().split('\n')):
    f.cell(i + 1, 1, '=' + x)
for r in range(1, 21):
    f.cell(r, 3, '=Data!A%d*2+$B$1' % ((r - 1) % 10 + 1))
f['E1'] = '=SUM(Data!A1:A3*Data!B1:B3)'
f.formula_attributes['E1'] = {'t': 'array', 'ref': 'E1'}
f['F1'] = '=TRANSPOSE(Data!A1:A3)'
f.formula_attributes['F1'] = {'t': 'array', 'ref': 'F1:H1'}
wb.defined_names.append(DefinedName('Rate', attr_text="'Other sheet'!$A$1"))
wb.defined_names.append(DefinedName('Local', localSheetId=3, attr_text='Data!$B$2'))
wb.save(sys.argv[1])
)PY";

// Column A of sheet F: the typed text, which our reading of LibreOffice's .xls gives back, and where
// LibreOffice's own .xlsx of that .xls writes it otherwise.
struct TypedCase {
    const char* typed;
    const char* libreOffice = nullptr; // LibreOffice's own spelling, where it differs
};

// LibreOffice's listing with its own spellings in column A of sheet F checked and replaced by the typed
// texts, so that everything else compares as it is.
std::map<std::string, std::string> libreOfficeAsTyped(std::map<std::string, std::string> lo,
                                                      const TypedCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const std::string cell = "F!A" + std::to_string(i + 1);
        if (cases[i].libreOffice) {
            EXPECT_EQ(lo[cell], cases[i].libreOffice) << cell;
            lo[cell] = cases[i].typed;
        }
    }
    return lo;
}
const TypedCase kTyped[] = {
    {"1+2*3"},
    {"(1+2)*3"},
    {"-Data!A1"},
    {"Data!A1%"},
    {"-(Data!A1+1)"},
    {"2^-1"},
    {"-2^2"},
    {"Data!C1&\"x\"\"y\""},
    {"Data!A1>=2"},
    {"Data!A1<>Data!B1"},
    {"TRUE", "TRUE()"},
    {"#N/A", "NA()"},
    {"1.5"},
    {"0.1"},
    {"123456789012"},
    {"1E+20", "1E+020"},
    {"0.000001"},
    {"SUM(Data!A1:A10)"},
    {"'Other sheet'!B2"},
    {"SUM(Data:Third!A1:A1)"},
    {"Data!$A$1+Data!A$1+Data!$A1"},
    {"SUM(Data!A1:B3 Data!B1:C4)"},
    {"SUM((Data!A1,Data!B2))", "SUM((Data!A1~Data!B2))"},
    {"IF(Data!A1>1,\"a\",\"b\")"},
    {"ROUND(Data!A1/3,2)"},
    {"VLOOKUP(3,Data!A1:C10,3,FALSE)", "VLOOKUP(3,Data!A1:C10,3,FALSE())"},
    {"PI()"},
    {"COUNTIF(Data!A1:A10,\">3\")"},
    {"SUMIF(Data!A1:A10,\">3\",Data!B1:B10)"},
    {"ISERROR(1/0)"},
    {"INDEX(Data!A1:C10,2,3)"},
    {"CHOOSE(2,\"a\",\"b\",\"c\")"},
    {"SUM(Data!A1:A3)"},
    {"IFERROR(1/0,0)"},
    {"SUM({1,2;3,4})"},
    {"INDEX({\"a\",\"b\"},2)"},
    {"SUM(Data!A:A)"},
    {"Rate*2"},
    {"Local*2"},
    {"A1"},
    {"F!A1+1"},
    {"LEN(\"ข้อความ\")"},
    {"IF(Data!A1,,1)", "IF(Data!A1,0,1)"},
    {"MAX(Data!A1:A10)-MIN(Data!A1:A10)"},
    {"AND(TRUE,FALSE)", "AND(TRUE(),FALSE())"},
    {"TODAY()>0"},
    {"Data!A1*-1"},
    {"EOMONTH(DATE(2020,1,15),1)"},
    {"ROW()"},
    {"(Data!A1)"},
    {"+Data!A1"},
    {"SUMIFS(Data!A1:A10,Data!B1:B10,\">20\")"},
};

TEST(XlsFormula, LibreOfficeXlsFormulasComeBackAsTyped) {
    if (!haveSoffice()) GTEST_SKIP() << "LibreOffice is not installed";
    TempDir dir;
    std::string typed;
    for (const TypedCase& c : kTyped)
        typed += (typed.empty() ? "" : "\n") + std::string(c.typed);
    const std::string src = dir.file("formulas.xlsx");
    // The typed texts hold quotes: they go to the script in a file rather than through the shell.
    writeFile(dir.file("typed.txt"), typed);
    runPython(dir, kLibreOfficeSource, src + " " + dir.file("typed.txt"));
    const std::string xls = convert(dir, src, "xls", "xls");
    LogCapture log;
    auto book = loadWorkbook(xls);
    auto ours = modelFormulas(*book);

    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < std::size(kTyped); ++i)
        expected["F!A" + std::to_string(i + 1)] = kTyped[i].typed;
    for (int r = 1; r <= 20; ++r)
        expected["F!C" + std::to_string(r)] = "Data!A" + std::to_string((r - 1) % 10 + 1) + "*2+$B$1";
    expected["F!E1"] = "SUM(Data!A1:A3*Data!B1:B3) {E1}";
    expected["F!F1"] = "TRANSPOSE(Data!A1:A3) {F1:H1}";
    expected["name Rate"] = "None 'Other sheet'!$A$1";
    expected["name Local"] = "3 Data!$B$2";
    EXPECT_EQ(differences(ours, expected), "");
    // The grid shows the cached results, as before.
    const Sheet& f = *book->sheetByName("F");
    EXPECT_EQ(f.cell(0, 0).asString(), "7");
    EXPECT_EQ(f.cell(0, 6).asString(), "2");
    EXPECT_EQ(f.cell(37, 0).asString(), "10");
    EXPECT_EQ(f.cell(47, 0).asString(), "43890");
    for (const LogLine& line : log.lines())
        EXPECT_EQ(line.text.find("kept as values"), std::string::npos) << line.text;

    // LibreOffice's own .xlsx of the same .xls agrees, up to its own spellings.
    const std::string loXlsx = convert(dir, xls, "xlsx", "lo");
    const auto lo = libreOfficeAsTyped(parseListing(runPython(dir, kOpenpyxlFormulas, loXlsx)), kTyped,
                                       std::size(kTyped));
    EXPECT_EQ(differences(ours, lo), "");

    // Our .xlsx holds the same formulas with their cached values.
    const std::string saved = dir.file("saved.xlsx");
    saveWorkbook(*book, saved);
    EXPECT_EQ(differences(parseListing(runPython(dir, kOpenpyxlFormulas, saved)), expected), "");
    const std::string values = runPython(dir, kOpenpyxlFormulas, saved + " values");
    for (const char* v : {"F!A1\t7\n", "F!C3\t6\n", "F!E1\t140\n", "F!F1\t1\n", "F!G1\t2\n", "F!H1\t3\n",
                          "F!A24\t'b'\n", "F!A38\t10\n"})
        EXPECT_NE(values.find(v), std::string::npos) << v << values;
}

// python3-xlwt compiles formulas itself (its own token classes, EXTERNSHEET and SUPBOOK records): column A
// of sheet F holds one of each.
const char* kXlwtSource = R"PY(
# -*- coding: utf-8 -*-
import sys, xlwt
wb = xlwt.Workbook(encoding='utf-8')
d = wb.add_sheet('Data')
for r in range(10):
    d.write(r, 0, r + 1)
    d.write(r, 1, 'x%d' % r)
wb.add_sheet('Other sheet').write(0, 0, 5)
wb.add_sheet(u'ข้อมูล').write(0, 0, 3)
f = wb.add_sheet('F')
for i, x in enumerate(open(sys.argv[2], encoding='utf-8').read().split('\n')):
    f.write(i, 0, xlwt.Formula(x))
wb.save(sys.argv[1])
)PY";

const TypedCase kXlwtTyped[] = {
    {"1+2*3"},
    {"(1+2)*3"},
    {"-Data!A1"},
    {"Data!A1%"},
    {"2^-1"},
    {"Data!B1&\"x\"\"y\""},
    {"Data!A1>=2"},
    {"Data!A1<>Data!A2"},
    {"TRUE", "TRUE()"},
    {"1.5"},
    {"0.1"},
    {"123456789012"},
    {"SUM(Data!A1:A10)"},
    {"'Other sheet'!A1"},
    {"Data!$A$1+Data!A$1+Data!$A1"},
    {"IF(Data!A1>1,\"a\",\"b\")"},
    {"ROUND(Data!A1/3,2)"},
    {"VLOOKUP(3,Data!A1:B10,2,FALSE)", "VLOOKUP(3,Data!A1:B10,2,FALSE())"},
    {"PI()"},
    {"COUNTIF(Data!A1:A10,\">3\")"},
    {"ISERROR(1/0)"},
    {"INDEX(Data!A1:B10,2,2)"},
    {"LEN(\"ข้อความ\")"},
    // Quoting a sheet name is never wrong; LibreOffice leaves Thai names bare.
    {"'ข้อมูล'!A1*2", "ข้อมูล!A1*2"},
    {"AND(TRUE,FALSE)", "AND(TRUE(),FALSE())"},
    {"MAX(Data!A1:A10)-MIN(Data!A1:A10)"},
    {"SUM(Data!A1:A3,Data!A5)"},
    {"A1+1"},
    {"$A$2*2"},
    {"NOW()"},
};

TEST(XlsFormula, XlwtXlsFormulasComeBackAsTyped) {
    TempDir dir;
    std::string typed;
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < std::size(kXlwtTyped); ++i) {
        typed += (i == 0 ? "" : "\n") + std::string(kXlwtTyped[i].typed);
        expected["F!A" + std::to_string(i + 1)] = kXlwtTyped[i].typed;
    }
    writeFile(dir.file("typed.txt"), typed);
    const std::string xls = dir.file("xlwt.xls");
    runPython(dir, kXlwtSource, xls + " " + dir.file("typed.txt"));
    auto book = loadWorkbook(xls);
    const auto ours = modelFormulas(*book);
    EXPECT_EQ(differences(ours, expected), "");

    if (!haveSoffice()) GTEST_SKIP() << "LibreOffice is not installed";
    const auto lo =
        libreOfficeAsTyped(parseListing(runPython(dir, kOpenpyxlFormulas, convert(dir, xls, "xlsx", "lo"))),
                           kXlwtTyped, std::size(kXlwtTyped));
    EXPECT_EQ(differences(ours, lo), "");
}

// Shared formulas as Excel stores them (the first cell's FORMULA, then SHRFMLA, then cells that point at
// it), in stored and in shuffled order; formulas that use another workbook, an unknown add-in or a missing
// shared formula keep their cached values, and one log line counts them.
TEST(XlsFormula, SharedFormulasAndFormulasKeptAsValues) {
    auto formula = [](uint16_t row, uint16_t col, double cached, const std::string& rgce) {
        return B::cell(row, col) + B::f64(cached) + B::u16(0) + B::u32(0) +
               B::u16(static_cast<uint16_t>(rgce.size())) + rgce;
    };
    auto pointer = [](uint16_t row, uint16_t col) { return u8(0x01) + B::u16(row) + B::u16(col); };
    Biff globals;
    globals.rec(0x01AE, B::u16(1) + B::u16(0x0401));                                        // this workbook
    globals.rec(0x01AE, B::u16(1) + B::u16(5) + u8(0) + "x.xls" + B::u16(1) + u8(0) + "S"); // another one
    globals.rec(0x01AE, B::u16(1) + B::u16(0x3A01)); // add-in functions
    globals.rec(0x0023, B::u16(0) + B::u32(0) + u8(7) + u8(0) + "MYADDIN" + B::u16(0));
    globals.rec(0x0017, B::u16(3) + B::u16(0) + B::u16(0) + B::u16(0) + B::u16(1) + B::u16(0) + B::u16(0) +
                            B::u16(2) + B::u16(0xFFFE) + B::u16(0xFFFE));
    // NAME "Rate" = S!$A$3
    const std::string rate = u8(0x3A) + B::u16(0) + B::u16(2) + B::u16(0);
    globals.rec(0x0018, B::u16(0) + u8(0) + u8(4) + B::u16(static_cast<uint16_t>(rate.size())) + B::u16(0) +
                            B::u16(0) + std::string(4, '\0') + u8(0) + "Rate" + rate);
    // Shared over B1:B3: A<row>*2+$A$1+Rate
    const std::string shared = u8(0x4C) + B::u16(0) + B::u16(colField(0xFF, true, true)) + tInt(2) + tMul +
                               tRef(0, 0, false, false) + tAdd + tName(1) + tAdd;
    const std::string shrfmla = B::u16(0) + B::u16(2) + u8(1) + u8(1) + u8(0) + u8(3) +
                                B::u16(static_cast<uint16_t>(shared.size())) + shared;
    const std::string b1 = formula(0, 1, 6, pointer(0, 1)), b2 = formula(1, 1, 7, pointer(0, 1)),
                      b3 = formula(2, 1, 8, pointer(0, 1));
    const std::string others =
        formula(3, 2, 11, tRef3d(1, 0, 0)) +                           // another workbook
        formula(4, 2, 12, tNameX(2, 1) + tInt(1) + tFuncVar(2, 255)) + // unknown add-in
        formula(5, 2, 13, pointer(9, 9));                              // no SHRFMLA
    for (const bool shuffled : {false, true}) {
        SCOPED_TRACE(shuffled ? "shuffled" : "stored order");
        Biff sheet;
        for (uint16_t r = 0; r < 3; ++r)
            sheet.rec(0x0203, B::cell(r, 0) + B::f64(r + 1));
        sheet.rec(0x0006, b1);
        sheet.rec(0x04BC, shrfmla);
        sheet.rec(0x0006, shuffled ? b3 : b2);
        sheet.rec(0x0006, shuffled ? b2 : b3);
        for (size_t at = 0; at < others.size();) {
            const size_t size = 22 + static_cast<uint8_t>(others[at + 20]);
            sheet.rec(0x0006, others.substr(at, size));
            at += size;
        }
        LogCapture log;
        auto book =
            readXlsWorkbookFromBytes(buildCfb({{"Workbook", oneSheetStream(globals.bytes, sheet.bytes)}}));
        const Sheet& s = *book->sheet(0);
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(s.cell(r, 1).formula(), "A" + std::to_string(r + 1) + "*2+$A$1+Rate") << r;
            EXPECT_EQ(s.cell(r, 1).asString(), std::to_string(6 + r)) << r;
        }
        for (int r = 3; r < 6; ++r) {
            EXPECT_EQ(s.cell(r, 2).type(), CellType::Number) << r;
            EXPECT_EQ(s.cell(r, 2).asString(), std::to_string(8 + r)) << r;
        }
        ASSERT_EQ(book->definedNames().size(), 1u);
        EXPECT_EQ(book->definedNames()[0].formula, "S!$A$3");
        const auto lines = log.withPrefix("Workbook: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("3 formula(s)"), std::string::npos) << lines[0];
    }
}

} // namespace
