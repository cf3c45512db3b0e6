#pragma once
// The workbook model behind the spreadsheet grid: sheets with sparse rows, cells sorted by column, one
// string pool, a style table, merges, column widths, row heights, hidden rows and columns, frozen panes.
// Loading and saving choose the file format by the file name's extension. No Qt here.
//
// Memory: a cell is 24 bytes; strings live once in the pool's arena; rows exist only where the file or the
// caller created them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plat {

// Anything unreadable or unwritable. Loading never returns a half-built workbook; saving never leaves a
// half-written file in place of an existing one.
class WorkbookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Workbook;
class Sheet;
class Row;
namespace detail {
struct Cell;
struct Formula;
} // namespace detail

enum class CellType : std::uint8_t { Empty, Number, Text, Bool, Error, Formula };

// 0xRRGGBB; absent means "automatic" (the application's default colour).
using Rgb = std::optional<std::uint32_t>;

struct FontStyle {
    std::string name = "Calibri";
    double size = 11;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    Rgb color;
    bool operator==(const FontStyle&) const = default;
};

enum class HAlign : std::uint8_t {
    General,
    Left,
    Center,
    Right,
    Fill,
    Justify,
    CenterContinuous,
    Distributed
};
enum class VAlign : std::uint8_t { Bottom, Top, Center, Justify, Distributed };

struct BorderSide {
    std::string
        style; // "" none; otherwise the OOXML names: "thin", "medium", "thick", "dashed", "double", ...
    Rgb color;
    bool operator==(const BorderSide&) const = default;
};

// A fill pattern other than solid: its name as .xlsx names it ("gray125", "lightGrid", ...) and its two
// colours (absent: automatic, the window's text and background colours).
struct PatternFill {
    std::string type;
    Rgb fore, back;
    bool operator==(const PatternFill&) const = default;
};

// The fill patterns in the order both file formats number them (1 "solid" to 18 "gray0625"); "" for any
// other number, 0 for any other name.
std::string_view fillPatternName(int number);
int fillPatternNumber(std::string_view name);
// The colour a pattern shows from a distance: its two colours mixed by the share the foreground covers.
std::uint32_t patternShade(const PatternFill& pattern);

struct CellStyle {
    std::string numberFormat = "General"; // the format code ("0.00", "@", "d/m/yyyy", ...)
    FontStyle font;
    Rgb fill;                           // the background shown (a pattern's shade); absent means none
    std::optional<PatternFill> pattern; // a pattern other than solid, as the file gave it
    HAlign hAlign = HAlign::General;
    VAlign vAlign = VAlign::Bottom;
    bool wrap = false;
    int indent = 0;
    int rotation = 0;
    BorderSide left, right, top, bottom;
    bool operator==(const CellStyle&) const = default;
};

// The serial number of a Gregorian date in a workbook's date system: the 1900 system (which counts a
// 29 February 1900, so serials from 1 March 1900 on are one higher) or the 1904 system. No range check.
long long civilDateSerial(int y, unsigned m, unsigned d, bool date1904);

// True when the number format code shows a date or time (d, m with d/y, y, h, s outside quotes and brackets).
bool isDateFormat(std::string_view formatCode);

// The text of a number as the cell rules want it: plain decimal, never an exponent, an integral value
// without ".0", integers below 2^53 with all their digits, others to 15 significant digits.
std::string formatCellNumber(double value);

// A run of formatting inside a rich text; offsets in bytes of the UTF-8 text.
struct RichRun {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::optional<FontStyle> font; // absent: the cell's font
};

// All texts of a workbook, stored once: cell texts, error codes, cached formula results.
class StringPool {
public:
    std::uint32_t add(std::string_view text);    // reuses an equal text already added through add()
    std::uint32_t append(std::string_view text); // always a new entry (the reader keeps file indices)
    std::string_view get(std::uint32_t index) const;
    std::size_t size() const { return m_offsets.size() - 1; }
    std::size_t bytes() const { return m_data.capacity() + m_offsets.capacity() * sizeof(std::uint64_t); }
    // Formatting runs of a rich text; nullptr for plain text.
    const std::vector<RichRun>* runs(std::uint32_t index) const;
    void setRuns(std::uint32_t index, std::vector<RichRun> runs);
    void reserve(std::size_t count, std::size_t bytes);
    void shrinkToFit();

private:
    std::string m_data;
    std::vector<std::uint64_t> m_offsets{0};
    std::unordered_multimap<std::size_t, std::uint32_t> m_lookup; // text hash -> index; built lazily by add()
    std::size_t m_lookupCovers = 0;                               // entries already in m_lookup
    std::unordered_map<std::uint32_t, std::vector<RichRun>> m_runs;
};

struct CellRange {
    int firstRow = 0, firstCol = 0, lastRow = 0, lastCol = 0; // inclusive, 0-based
    bool operator==(const CellRange&) const = default;
};

// A handle to the cell at (row, column). Cheap to copy; stays valid while its row exists, also when other
// cells of the row are created. A default-constructed handle is null.
class CellRef {
public:
    CellRef() = default;
    explicit operator bool() const { return m_row != nullptr; }
    bool isNull() const { return m_row == nullptr; }
    Row* row() const { return m_row; }
    int rowIndex() const;
    int column() const { return static_cast<int>(m_col); }

    CellType type() const;
    // The cell's value as text (see formatCellNumber; TRUE/FALSE; the error code; a formula's cached value).
    std::string asString() const;
    // Replaces the content by a text as typed, never a formula: a number, truth value, error code or ISO
    // date ("YYYY-MM-DD") is stored as that value unless the cell's number format is text ("@").
    void setText(std::string_view text);

    double number() const;            // Number (and a formula's cached number); 0 otherwise
    bool boolean() const;             // Bool (and a formula's cached truth value)
    std::string_view text() const;    // Text, and a formula's cached text; empty otherwise
    std::string_view error() const;   // Error code ("#N/A"), also a formula's cached error
    std::string_view formula() const; // without the leading '='; empty unless Formula
    // The range of an array formula, whose text this cell holds; absent for other cells.
    std::optional<CellRange> arrayRange() const;
    CellType cachedType() const; // a formula's result type; type() for other cells
    const std::vector<RichRun>* richRuns() const;

    std::uint32_t styleIndex() const;
    const CellStyle& style() const; // valid until a style is added (setText of an ISO date may add one)
    void setStyleIndex(std::uint32_t index);

    // Raw setters (no text interpretation); readers and callers that know the type use these.
    void setNumber(double value);
    void setString(std::string_view text);
    // Text with formatting runs (kept when the workbook is written from the model).
    void setRichString(std::string_view text, std::vector<RichRun> runs);
    void setBool(bool value);
    void setError(std::string_view code);
    void setFormula(std::string_view formula); // cached value empty
    void setFormulaNumber(std::string_view formula, double cached);
    void setFormulaString(std::string_view formula, std::string_view cached);
    void setFormulaBool(std::string_view formula, bool cached);
    void setFormulaError(std::string_view formula, std::string_view cached);
    void clear(); // Empty, style kept

    bool operator==(const CellRef& o) const { return m_row == o.m_row && m_col == o.m_col; }

private:
    friend class Row;
    CellRef(Row* row, std::uint32_t col) : m_row(row), m_col(col) {}
    detail::Cell* cellPtr() const;
    detail::Cell& ensure() const;
    detail::Formula& formulaSlot(detail::Cell& cell) const;
    const detail::Formula& formulaOf(const detail::Cell& cell) const;
    Row* m_row = nullptr;
    std::uint32_t m_col = 0;
};

namespace detail {
struct Cell {
    std::uint32_t col = 0;
    std::uint32_t style = 0;
    union {
        double num;
        std::uint64_t idx; // pool index (Text, Error) or formula index (Formula)
    } v{0.0};
    CellType type = CellType::Empty;
    std::uint8_t flags = 0; // kChanged, kBool
    static constexpr std::uint8_t kChanged = 1;
    static constexpr std::uint8_t kTrue = 2;
};
static_assert(sizeof(Cell) <= 24);

struct Formula {
    static constexpr std::uint32_t kNotShared = 0xFFFFFFFF;
    std::string text;
    CellType cachedType = CellType::Empty;
    bool cachedBool = false;
    double cachedNumber = 0;
    std::uint32_t cachedString = 0; // pool index for Text and Error
    // A dependant of a shared formula read from a file: its sheet's master, from which `text` is made
    // when first asked for; kNotShared once `text` holds it.
    std::uint32_t sharedMaster = kNotShared;
    // An array formula's range below and right of its cell (the other cells hold its results as values).
    std::uint32_t arrayLastRow = 0;
    std::uint16_t arrayLastCol = 0;
    bool array = false;
};
static_assert(sizeof(Formula) <= 64);

// The defining cell of a shared formula and its text.
struct SharedFormulaMaster {
    std::string text;
    std::uint32_t row = 0, col = 0;
};
} // namespace detail

class Row {
public:
    int index() const { return static_cast<int>(m_index); }
    Sheet& sheet() const { return *m_sheet; }
    // The cell at a column, or a null handle; never creates.
    CellRef cell(int col);
    // The existing cell at the column, or a new empty one (style: the column's or row's, else 0).
    CellRef createCell(int col);
    std::size_t cellCount() const { return m_cells.size(); }
    // Room for this many cells in all, so that creating them one after another allocates once.
    void reserve(std::size_t cells) { m_cells.reserve(cells); }
    CellRef cellAt(std::size_t i) { return CellRef(this, m_cells[i].col); }

    // Iteration over the cells in column order.
    class Iterator {
    public:
        Iterator(Row* row, std::size_t i) : m_row(row), m_i(i) {}
        CellRef operator*() const { return m_row->cellAt(m_i); }
        Iterator& operator++() {
            ++m_i;
            return *this;
        }
        bool operator!=(const Iterator& o) const { return m_i != o.m_i; }
        bool operator==(const Iterator& o) const { return m_i == o.m_i; }

    private:
        Row* m_row;
        std::size_t m_i;
    };
    Iterator begin() { return Iterator(this, 0); }
    Iterator end() { return Iterator(this, m_cells.size()); }

    std::optional<double> height() const; // points; absent: the sheet's default
    void setHeight(std::optional<double> points);
    bool hidden() const { return m_hidden; }
    void setHidden(bool hidden) { m_hidden = hidden; }
    std::optional<std::uint32_t> styleIndex() const; // a row-wide style (customFormat), if any
    void setStyleIndex(std::optional<std::uint32_t> style);

    Row(Sheet* sheet, std::uint32_t index) : m_sheet(sheet), m_index(index) {}

private:
    friend class CellRef;
    friend class Sheet;
    friend class Workbook;
    friend class XlsxReader;
    friend class XlsxWriter;
    friend class XlsModelBuilder;
    detail::Cell* find(std::uint32_t col);
    const detail::Cell* find(std::uint32_t col) const;
    void changed(detail::Cell& cell);

    Sheet* m_sheet;
    std::vector<detail::Cell> m_cells; // sorted by column
    std::uint32_t m_index;
    float m_height = -1; // < 0: default
    std::uint32_t m_style = 0;
    bool m_hasStyle = false;
    bool m_hidden = false;
    bool m_changed = false; // some cell of the row changed since load
};

struct ColumnInfo {
    int first = 0, last = 0;     // inclusive, 0-based
    std::optional<double> width; // in characters of the default font's digit width, as in the file
    bool hidden = false;
    std::optional<std::uint32_t> style;
};

// A frozen pane: the number of rows and columns kept in view at the top and left (0, 0: none).
struct Pane {
    int frozenRows = 0;
    int frozenCols = 0;
    bool operator==(const Pane&) const = default;
};

class Sheet {
public:
    Sheet(Workbook* book, std::string name);
    Sheet(const Sheet&) = delete;
    Sheet& operator=(const Sheet&) = delete;

    Workbook& workbook() const { return *m_book; }
    const std::string& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }
    bool hidden() const { return m_hidden; }
    void setHidden(bool hidden) { m_hidden = hidden; }

    // Index of the last existing row + 1; 0 when the sheet has no rows.
    int rowCount() const { return static_cast<int>(m_rows.size()); }
    // The row at a 0-based index, or nullptr; never creates.
    Row* row(int index) const;
    // The existing row or a new empty one.
    Row* createRow(int index);
    // Convenience: the cell or a null handle; never creates.
    CellRef cell(int row, int col) const;
    // Number of columns up to the last existing cell (for the grid's extent).
    int columnCount() const;

    const std::vector<CellRange>& merges() const { return m_merges; }
    void addMerge(CellRange range) { m_merges.push_back(range); }
    const std::vector<ColumnInfo>& columns() const { return m_columns; }
    void addColumnInfo(ColumnInfo info) { m_columns.push_back(std::move(info)); }
    // Width of a column in characters, or absent for the default.
    std::optional<double> columnWidth(int col) const;
    void setColumnWidth(int col, double width);
    bool columnHidden(int col) const;
    std::optional<double> defaultColumnWidth() const { return m_defaultColWidth; }
    void setDefaultColumnWidth(std::optional<double> w) { m_defaultColWidth = w; }
    double defaultRowHeight() const { return m_defaultRowHeight; }
    void setDefaultRowHeight(double points) { m_defaultRowHeight = points; }
    Pane pane() const { return m_pane; }
    void setPane(Pane pane) { m_pane = pane; }

    // Nestable update bracket: the listener hears once, when the outermost bracket closes, with the span
    // of rows changed inside it; a change outside any bracket is announced at once.
    void beginUpdate();
    void endUpdate();
    bool updating() const { return m_updateDepth > 0; }
    void setChangeListener(std::function<void(int firstRow, int lastRow)> listener);

    // Whether any cell changed since the workbook was loaded or last saved.
    bool changed() const { return m_changed; }

private:
    friend class Row;
    friend class CellRef;
    friend class Workbook;
    friend class XlsxReader;
    friend class XlsxWriter;
    friend class XlsModelBuilder;
    void noteChange(int row);

    Workbook* m_book;
    std::string m_name;
    std::vector<std::unique_ptr<Row>> m_rows; // by index; nullptr for a missing row
    std::vector<detail::Formula> m_formulas;
    std::vector<detail::SharedFormulaMaster> m_sharedMasters;
    std::vector<CellRange> m_merges;
    std::vector<ColumnInfo> m_columns;
    std::optional<double> m_defaultColWidth;
    double m_defaultRowHeight = 15;
    Pane m_pane;
    bool m_hidden = false;
    bool m_changed = false;
    int m_updateDepth = 0;
    int m_pendingFirst = -1, m_pendingLast = -1;
    std::function<void(int, int)> m_listener;
};

class Workbook {
public:
    Workbook();
    ~Workbook();
    Workbook(const Workbook&) = delete;
    Workbook& operator=(const Workbook&) = delete;

    // A new workbook with one empty sheet "Sheet1".
    static std::unique_ptr<Workbook> createDefault();

    int sheetCount() const { return static_cast<int>(m_sheets.size()); }
    Sheet* sheet(int index) const;
    Sheet* sheetByName(std::string_view name) const;
    int activeSheetIndex() const { return m_active; }
    void setActiveSheetIndex(int index);
    Sheet* activeSheet() const { return sheet(m_active); }
    Sheet* addSheet(std::string name);

    bool date1904() const { return m_date1904; }
    void setDate1904(bool on) { m_date1904 = on; }

    StringPool& strings() { return m_strings; }
    const StringPool& strings() const { return m_strings; }

    // Style 0 is the workbook's default cell style.
    const std::vector<CellStyle>& styles() const { return m_styles; }
    std::uint32_t addStyle(const CellStyle& style); // reuses an equal style
    // An index past the table gives style 0. References stay valid until a style is added.
    const CellStyle& style(std::uint32_t index) const;

    // Defined names, written with the workbook when it is written from the model.
    struct DefinedName {
        std::string name;
        int sheet = -1;      // the sheet it is local to, or -1 for the whole workbook
        std::string formula; // without the leading '='
        bool hidden = false;
    };
    const std::vector<DefinedName>& definedNames() const { return m_definedNames; }
    void addDefinedName(DefinedName name) { m_definedNames.push_back(std::move(name)); }

    // The default cell style's font (what an unstyled cell shows).
    const FontStyle& defaultFont() const { return m_styles[0].font; }
    void setDefaultFont(const std::string& name, double size);

    // Whether any sheet has changes since load or the last save.
    bool changed() const;
    // Forget the change marks (after a load, or after a save to the source format).
    void markUnchanged();

    // Internal: what the .xlsx reader kept of the source package for a faithful save.
    struct Source;
    const Source* source() const { return m_source.get(); }
    void setSource(std::unique_ptr<Source> source);
    // Structural edits (sheets added) that an in-place rewrite of the source package cannot express.
    bool structureChanged() const { return m_structureChanged; }
    // The style like `base` but showing dates (ISO form), for SetText of an ISO date.
    std::uint32_t dateStyleFor(std::uint32_t base);

private:
    friend class XlsxReader;
    friend class XlsxWriter;
    std::vector<std::unique_ptr<Sheet>> m_sheets;
    int m_active = 0;
    bool m_date1904 = false;
    bool m_structureChanged = false;
    StringPool m_strings;
    std::vector<CellStyle> m_styles;
    std::unordered_map<std::uint32_t, std::uint32_t> m_dateStyleFor; // style -> same style with a date format
    std::unique_ptr<Source> m_source;
    std::vector<DefinedName> m_definedNames;
};

// Loads by the file name's extension: .xlsx and .xlsm with the .xlsx reader, .xls with the .xls reader.
// Throws WorkbookError for anything unreadable; never returns a partly read workbook.
std::unique_ptr<Workbook> loadWorkbook(const std::string& path);

// Saves by the file name's extension: .xls with the .xls writer, anything else as .xlsx. Writes an
// owner-only temporary file beside the target, flushes it and renames it into place with the old file's
// permission bits (see FileReplacement.h: symbolic links are followed, a file the user may not write is
// refused). Throws WorkbookError naming `path` on failure and leaves an existing file untouched.
void saveWorkbook(const Workbook& book, const std::string& path);

// The .xlsx layer itself (loadWorkbook/saveWorkbook dispatch here). The writer writes `path` directly;
// saveWorkbook hands it a temporary name and renames the result into place.
std::unique_ptr<Workbook> readXlsxWorkbook(const std::string& path);
void writeXlsxWorkbook(const Workbook& book, const std::string& path);

// The .xls layer provides, in platform/workbook/XlsReader.h and XlsWriter.h:
//   std::unique_ptr<Workbook> plat::readXlsWorkbook(const std::string& path);
//   void plat::writeXlsWorkbook(const Workbook& book, const std::string& path);  // writes `path` directly
// loadWorkbook/saveWorkbook call them when those headers exist (saveWorkbook passes a temporary name and
// renames it into place).

} // namespace plat
