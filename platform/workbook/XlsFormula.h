#pragma once
// Formula text from the parsed expressions of legacy .xls files.
//
// Contract: renderXlsFormula turns the token array of a FORMULA, SHRFMLA, ARRAY or NAME record (BIFF8, and
// BIFF5/7 where the layout is known) into A1-notation formula text without the leading '=', as the .xlsx
// format stores it: constants, 2-D and 3-D references, operators (parentheses where the file has them, and
// where the token order needs them), built-in functions, defined names, and the add-in functions that are
// built in since Excel 2007. It returns nothing, never a guess, for anything it cannot render faithfully:
// external workbooks, unknown add-ins and macro functions, data tables, unknown tokens, malformed data. The
// caller then keeps the cell's cached value.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// An EXTERNSHEET entry (BIFF8): a SUPBOOK and a span of its sheets.
struct XlsExternSheet {
    uint16_t supBook = 0;
    uint16_t firstSheet = 0, lastSheet = 0; // 0xFFFE: the workbook itself; 0xFFFF: a deleted sheet
};

struct XlsSupBook {
    enum class Kind : uint8_t { Self, AddIn, External };
    Kind kind = Kind::External;
    std::vector<std::string> externNames; // EXTERNNAME records that follow it (add-in function names)
};

// A NAME record as formulas refer to it.
struct XlsNameRef {
    std::string name;      // as written in formulas; empty when formulas that use it cannot be rendered
    int sheet = -1;        // its scope: index among all BOUNDSHEET entries, or -1 for the workbook
    bool function = false; // a "future function" stand-in ("_xlfn.NAME"): usable only as a function name
    // For a workbook name: the sheets with a local name of the same name, where the text would mean that one.
    std::vector<int> shadowedOn;
};

struct XlsFormulaContext {
    int biffVersion = 8;
    std::vector<std::string> sheetNames; // every BOUNDSHEET entry in order (also chart and macro sheets)
    std::vector<XlsExternSheet> externSheets;
    std::vector<XlsSupBook> supBooks;
    std::vector<XlsNameRef> names;
    // Appends 8-bit characters (BIFF5 strings, BIFF8 compressed strings) as UTF-8.
    std::function<void(std::string& out, std::string_view bytes)> decodeBytes;
};

// Where an expression stands. Relative references of cell formulas hold positions; those of shared
// formulas and names hold offsets from the cell they are used in (names: from A1).
struct XlsFormulaPlace {
    uint32_t row = 0;
    uint32_t col = 0;
    bool offsets = false;
    int sheet = -1; // the formula's sheet among all BOUNDSHEET entries (for names local to it)
};

// The text of the tokens `rgce` with their trailing data `extra` (constant arrays), or nothing. `work`, if
// given, receives what the rendering cost (bytes of text made on the way, at most about 1 MiB), so that a
// caller can bound a whole file's work.
std::optional<std::string> renderXlsFormula(std::string_view rgce, std::string_view extra,
                                            const XlsFormulaContext& context, const XlsFormulaPlace& place,
                                            size_t* work = nullptr);

// Whether a defined name can stand in .xlsx formulas and defined names as it is: letters, digits, '_',
// '.', '\\', '?' (any non-ASCII character counts as a letter), not starting with a digit, and not a cell
// reference, an R1C1 reference or a truth value.
bool xlsPlainName(std::string_view name);

// A sheet name as a reference prefix wants it: quoted ('It''s') unless it is a plain name.
std::string xlsQuotedSheetName(std::string_view name);

} // namespace plat
