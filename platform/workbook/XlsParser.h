#pragma once
// BIFF record parser for legacy .xls workbooks: turns the Workbook stream (BIFF8, also the BIFF5/7 "Book"
// stream of Excel 5/95) into a plain intermediate form that the reader then maps into the workbook model.
// The workbook's globals (fonts, formats, cell formats, strings) are read whole; a worksheet's cells are
// handed over a row at a time while the sheet is read, so that a large sheet is never held twice.
// Every length, count and index is checked against the data; malformed input throws XlsError.

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class XlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class XlsCellKind : uint8_t {
    Blank,
    Number,
    Text,    // value is an index into XlsBook::strings
    Bool,    // value 0 or 1
    Error,   // value is the BIFF error code
    Formula, // cached result; resultKind says which of Number/Text/Bool/Error, Blank for an empty string
};

struct XlsCell {
    uint32_t row = 0;
    uint16_t col = 0;
    uint16_t xf = 0;
    XlsCellKind kind = XlsCellKind::Blank;
    XlsCellKind resultKind = XlsCellKind::Blank; // for formulas only
    double number = 0;                           // Number, or a formula's numeric result
    uint32_t index = 0;                          // string index, truth value or error code
    uint32_t formula = kNoFormula;               // a formula's text: index into XlsBook::formulas
    static constexpr uint32_t kNoFormula = UINT32_MAX;
};

// The text of a formula cell (A1 notation, no leading '='); an array formula also gives its range.
struct XlsFormulaText {
    std::string text;
    bool array = false;
    uint32_t lastRow = 0;
    uint16_t lastCol = 0;
};

// A defined name whose formula could be rendered.
struct XlsDefinedName {
    std::string name;
    int sheet = -1; // its scope: index among the worksheets, or -1 for the workbook
    std::string formula;
    bool hidden = false;
};

struct XlsFont {
    std::string name;
    uint16_t heightTwips = 200;
    uint16_t weight = 400;
    bool italic = false;
    bool strike = false;
    uint8_t underline = 0; // 0 none, 1 single, 2 double, 0x21/0x22 accounting
    uint16_t colorIndex = 0x7FFF;
};

struct XlsXf {
    uint16_t font = 0;   // index into XlsBook::fonts (BIFF's skipped index 4 already removed)
    uint16_t format = 0; // key into XlsBook::formats (built-in codes filled in)
    bool isStyle = false;
    uint8_t hAlign =
        0; // 0 general, 1 left, 2 centre, 3 right, 4 fill, 5 justify, 6 centre across, 7 distributed
    uint8_t vAlign = 2; // 0 top, 1 centre, 2 bottom, 3 justify, 4 distributed
    bool wrap = false;
    uint8_t rotation = 0;
    uint8_t indent = 0;
    std::array<uint8_t, 4> borderStyle{};  // left, right, top, bottom
    std::array<uint16_t, 4> borderColor{}; // palette indexes
    uint8_t fillPattern = 0;               // 0 none, 1 solid, ...
    uint16_t fillFore = 64, fillBack = 65; // palette indexes
};

struct XlsColInfo {
    uint16_t first = 0, last = 0;
    uint16_t width = 0; // 1/256 of a character
    uint16_t xf = 15;
    bool hidden = false;
};

struct XlsRowInfo {
    uint32_t row = 0;
    uint16_t heightTwips = 255;
    bool customHeight = false;
    bool hidden = false;
    bool hasXf = false; // a row-wide cell format
    uint16_t xf = 15;
};

struct XlsMerge {
    uint32_t firstRow = 0, lastRow = 0;
    uint16_t firstCol = 0, lastCol = 0;
};

// A worksheet's records other than its cells.
struct XlsSheet {
    std::string name;
    uint8_t visibility = 0; // 0 visible, 1 hidden, 2 very hidden
    std::vector<XlsColInfo> colInfos;
    std::vector<XlsRowInfo> rows;
    std::vector<XlsMerge> merges;
    int defaultColWidthChars = -1; // DEFCOLWIDTH, characters
    int standardWidth = -1;        // STANDARDWIDTH, 1/256 of a character
    int defaultRowHeightTwips = -1;
    uint32_t frozenRows = 0;
    uint16_t frozenCols = 0;
    bool selected = false;
    bool displayed = false; // WINDOW2 says this sheet is the one shown
};

// Texts one after another in one buffer (a large shared-string table would otherwise be as many
// allocations).
class XlsStrings {
public:
    size_t size() const { return m_ends.size(); }
    std::string_view operator[](size_t i) const {
        const uint64_t start = i == 0 ? 0 : m_ends[i - 1];
        return std::string_view(m_data).substr(start, m_ends[i] - start);
    }
    uint32_t add(std::string_view text) {
        m_data.append(text);
        return endText();
    }
    // Text is appended to buffer() and then closed as one entry by endText().
    std::string& buffer() { return m_data; }
    uint32_t endText() {
        m_ends.push_back(m_data.size());
        return static_cast<uint32_t>(m_ends.size() - 1);
    }
    size_t bytes() const { return m_data.size(); }
    void reserve(size_t count, size_t bytes) {
        m_ends.reserve(count);
        m_data.reserve(bytes);
    }

private:
    std::string m_data;
    std::vector<uint64_t> m_ends;
};

struct XlsBook {
    int biffVersion = 8; // 8, or 5 for Excel 5/95 (byte strings in the code page)
    uint16_t codePage = 1200;
    bool date1904 = false;
    uint16_t activeSheet = 0; // WINDOW1, among all sheets of the workbook
    std::vector<XlsFont> fonts;
    std::map<uint16_t, std::string> formats;
    std::vector<XlsXf> xfs;
    std::array<uint32_t, 64> palette{}; // 0xRRGGBB for indexes 0..63
    XlsStrings strings;                 // SST, then strings of LABEL/RSTRING/STRING records
    std::vector<XlsSheet> sheets;       // worksheets only, in workbook order (filled as they are read)
    std::vector<int> sheetOrdinal;      // per worksheet: its position among all BOUNDSHEET entries
    std::vector<XlsDefinedName> definedNames;
    // The formula texts of the cells handed to the sink in the current call of XlsSink::row.
    std::vector<XlsFormulaText> formulas;
    // FORMULA records whose formula could not be rendered: the cell keeps its cached value only.
    size_t formulasKeptAsValues = 0;
};

// Receives what the parser reads, in this order: the globals once, then for each worksheet its beginning,
// its rows of cells and its end.
class XlsSink {
public:
    virtual ~XlsSink() = default;
    // The workbook globals are read: fonts, formats, cell formats, palette, shared strings.
    virtual void globals(const XlsBook& book) = 0;
    // A worksheet begins; its name and visibility are known.
    virtual void beginSheet(const XlsBook& book, const XlsSheet& sheet) = 0;
    // The cells of one row, in column order, one per column (of several records for one cell, the last).
    // Rows come in increasing order, each once. `book.strings` holds every text they refer to, and
    // `book.formulas` the formula texts of these cells (valid during the call).
    virtual void row(const XlsBook& book, uint32_t row, const XlsCell* cells, size_t count) = 0;
    // The worksheet is read: its row and column records, merges, pane and window settings.
    virtual void endSheet(const XlsBook& book, const XlsSheet& sheet) = 0;
};

// How the cells of a worksheet reach the sink:
//   AsStored: a row at a time while the sheet is read, for sheets whose cells are stored in row and column
//     order (as every writer stores them); a sheet that is not throws XlsCellsOutOfOrder.
//   Sorted: a sheet's cells are collected and sorted first (the later of two records for one cell wins).
enum class XlsCellOrder { AsStored, Sorted };
// Thrown in AsStored order for a sheet whose cells are out of order; the caller starts again with a fresh
// sink in Sorted order. Not an error of the file, and so no XlsError.
struct XlsCellsOutOfOrder {};

// Parses a Workbook (BIFF8) or Book (BIFF5/7) stream. Throws XlsError for anything malformed.
XlsBook parseXlsStream(std::string_view stream, XlsSink& sink, XlsCellOrder order);

// The workbook stream of a whole .xls file in memory: a compound file's Workbook (or Book) stream, or the
// file itself when it is a bare BIFF stream, as some tools write. Throws XlsError.
std::string xlsWorkbookStream(std::string fileBytes);

// Parses an .xls compound file from an open file of the given size, reading its Workbook stream piece by
// piece. Throws XlsError.
XlsBook parseXlsCompoundFile(int fd, uint64_t fileSize, XlsSink& sink, XlsCellOrder order);

// The number format code of a built-in format index ("General" for unknown indexes).
std::string xlsBuiltinFormat(uint16_t index);
// The number an RK value stands for (integer or the high 30 bits of a double, optionally divided by 100).
double decodeRk(uint32_t v);
// The default BIFF8 palette colour (0xRRGGBB) of an index; automatic/system colours map to black or white.
uint32_t xlsDefaultColor(uint16_t index);
// BIFF error code to its text ("#N/A"...), and back (0xFF when the text is no error code).
std::string xlsErrorText(uint8_t code);
uint8_t xlsErrorCode(std::string_view text);

} // namespace plat
