#pragma once
// Internal to the .xlsx reader: what the reading of a package (XlsxReader.cpp) and the reading of a large
// worksheet in pieces (XlsxPieces.cpp) share. The reader's own class, the context every worksheet of a
// package is read with, the worksheet handler that reads a whole worksheet part or one piece of it, and the
// small parsers and the expansion budget that handler uses. Nothing outside the reader includes it.

#include "platform/workbook/XlsxPackage.h"
#include "platform/workbook/XlsxReader.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace plat {

using xlsx::attr;
using xlsx::XmlHandler;
using xlsx::ZipReader;

// Attribute values, read leniently: a missing or unreadable one gives the fallback.
inline bool truthy(const char* v, bool fallback = true) {
    if (!v) return fallback;
    return !(std::strcmp(v, "0") == 0 || std::strcmp(v, "false") == 0 || std::strcmp(v, "off") == 0);
}

inline double toDouble(const char* v, double fallback = 0) {
    if (!v) return fallback;
    double d = fallback;
    const char* end = v + std::strlen(v);
    while (v < end && (*v == ' ' || *v == '+'))
        ++v;
    auto [p, ec] = std::from_chars(v, end, d);
    (void)p;
    return ec == std::errc() ? d : fallback;
}

inline long toLong(const char* v, long fallback = 0) {
    if (!v) return fallback;
    long n = fallback;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, n);
    (void)p;
    return ec == std::errc() ? n : fallback;
}

// ---- expansion budget

// What a package may expand into while it is read: the bytes its parts inflate to (counted by the zip
// reader) and the memory that the model and the reader's tables take for them (charged here as they
// grow). One counter for both, shared by the parts read in parallel.
struct Budget {
    std::atomic<std::uint64_t>* used = nullptr;
    std::uint64_t max = 0;
    const std::string* name = nullptr; // the package, for the message
    void charge(std::uint64_t bytes) const {
        if (!used) return;
        if (used->fetch_add(bytes, std::memory_order_relaxed) + bytes > max)
            throw WorkbookError("Workbook " + (name ? *name : std::string()) +
                                " is too large for its file size: reading it would take more than " +
                                std::to_string(max >> 20) + " MB");
    }
};

// ---- colours and fonts

struct ColorSpec {
    enum Kind : std::uint8_t { None, Argb, Theme, Indexed, Auto } kind = None;
    std::uint32_t value = 0;
    double tint = 0;
};

struct FontSpec {
    FontStyle font;
    ColorSpec color;
};

// In XlsxReader.cpp, with the styles and shared strings that use them too.
bool fontChild(std::string_view name, const char** a, FontSpec& f);
class ColorResolver;
FontStyle resolveFont(const FontSpec& f, const ColorResolver& colors);
std::optional<double> isoDateTimeSerial(std::string_view s, bool date1904);

// ---- worksheets

class XlsxReader {
public:
    class SheetHandler;
    class Pieces;
    struct SheetContext;
    struct SheetResult {
        bool usesSharedStrings = false;
        std::uint64_t maxSharedString = 0;
    };
    static std::unique_ptr<Workbook> read(std::string bytes, const std::string& name,
                                          const XlsxLimits& limits);
    // A large part in pieces on a few threads (XlsxPieces.cpp), falling back to readSheetWhole.
    static SheetResult readSheet(const ZipReader& zip, const std::string& part, std::unique_ptr<Sheet>& sheet,
                                 Workbook& scratch, const SheetContext& context);
    static SheetResult readSheetWhole(const ZipReader& zip, const std::string& part, Sheet& sheet,
                                      Workbook& scratch, const SheetContext& context);
};

// What every sheet of one package is read with.
struct XlsxReader::SheetContext {
    std::atomic<std::uint64_t>* cellCount;
    std::uint64_t maxCells;
    std::uint32_t styleCount;
    std::atomic<std::uint64_t>* inflated;
    std::uint64_t maxExpansion;
    const ColorResolver* colors;
    const std::string* name;
    const XlsxLimits* limits;
    const std::string* package; // the source bytes, for a zip reader of the pieces' own
};

// A later piece of a worksheet read on its own meets something whose meaning depends on what came before
// it (a row without a number at its start, rows out of order, a setting after the cells): the whole part
// is read again in one go.
struct NeedsWholePart {};

class XlsxReader::SheetHandler : public XmlHandler {
public:
    SheetHandler(Sheet& sheet, Workbook& book, std::atomic<std::uint64_t>& cells, std::uint64_t maxCells,
                 std::uint32_t styleCount, std::atomic<std::uint64_t>& bytes, std::uint64_t maxBytes)
        : m_sheet(sheet), m_book(book), m_cellCount(cells), m_maxCells(maxCells), m_bytes(bytes),
          m_maxBytes(maxBytes), m_styleCount(styleCount) {}

    std::uint64_t maxSharedString = 0;
    bool usesSharedStrings = false;
    // Marks, while loading, a cell whose text index is a shared-strings index rather than a sheet text's.
    static constexpr std::uint8_t kSharedString = 0x80;

    void start(std::string_view name, const char** a) override {
        switch (m_state) {
        case State::Top:
            startTop(name, a);
            break;
        case State::SheetData:
            if (name == "row") startRow(a);
            break;
        case State::Row:
            if (name == "c") startCell(a);
            break;
        case State::Cell:
            if (name == "v") {
                m_state = State::Value;
                m_value.clear();
            } else if (name == "f") {
                m_state = State::Formula;
                startFormula(a);
            } else if (name == "is") {
                m_state = State::Inline;
                m_inline.clear();
                m_runs.clear();
            }
            break;
        case State::Inline:
            if (name == "t" && !m_inPhonetic) {
                m_inT = true;
                m_tStart = m_inline.size();
            } else if (name == "rPh") {
                m_inPhonetic = true;
            } else if (name == "r") {
                charge(sizeof(RichRun) + sizeof(FontStyle));
                m_runs.push_back({static_cast<std::uint32_t>(m_inline.size()), 0, std::nullopt});
                m_runFont.reset();
            } else if (name == "rPr") {
                m_runFont = FontSpec{};
            } else if (m_runFont) {
                fontChild(name, a, *m_runFont);
            }
            break;
        case State::Value:
        case State::Formula:
            break;
        }
    }

    void end(std::string_view name) override {
        switch (m_state) {
        case State::Top:
            break;
        case State::SheetData:
            if (name == "sheetData") m_state = State::Top;
            break;
        case State::Row:
            if (name == "row") endRow();
            break;
        case State::Cell:
            if (name == "c") endCell();
            break;
        case State::Value:
            if (name == "v") m_state = State::Cell, m_hasValue = true;
            break;
        case State::Formula:
            if (name == "f") m_state = State::Cell, m_hasFormula = true;
            break;
        case State::Inline:
            if (name == "t" && m_inT) {
                std::string piece = m_inline.substr(m_tStart);
                xlsx::decodeEscapes(piece);
                m_inline.replace(m_tStart, std::string::npos, piece);
                m_inT = false;
            } else if (name == "rPh") {
                m_inPhonetic = false;
            } else if (name == "rPr") {
                if (!m_runs.empty() && m_runFont)
                    m_runs.back().font = m_colors ? resolveFont(*m_runFont, *m_colors) : m_runFont->font;
                m_runFont.reset();
            } else if (name == "r" && !m_runs.empty()) {
                m_runs.back().length = static_cast<std::uint32_t>(m_inline.size()) - m_runs.back().start;
            } else if (name == "is") {
                m_state = State::Cell, m_hasInline = true;
            }
            break;
        }
    }

    void text(const char* s, int n) override {
        if (m_state == State::Value)
            m_value.append(s, static_cast<std::size_t>(n));
        else if (m_state == State::Formula)
            m_formula.append(s, static_cast<std::size_t>(n));
        else if (m_state == State::Inline && m_inT && !m_inPhonetic)
            m_inline.append(s, static_cast<std::size_t>(n));
    }

    void finish() {
        if (m_state != State::Top) throw WorkbookError("Damaged workbook: a worksheet ends inside its data");
        chargeCells();
        if (m_piece >= 0) {
            countCells();
            return;
        }
        m_sheet.m_rows.shrink_to_fit();
    }

    // At the end of a piece that is not the last: the reading of the whole part would be here, between
    // two rows, with nothing of a cell pending.
    bool betweenRows() const { return m_state == State::SheetData && !m_inT && !m_inPhonetic && !m_runFont; }

    // Set before parsing for a worksheet read in pieces: -1 (default) the whole part; 0 the first piece,
    // read into the sheet itself; > 0 a later piece, whose rows wait in m_staged for the joining and whose
    // formulas, masters and merges wait in the handler's own sheet.
    int m_piece = -1;
    Sheet* m_target = nullptr;
    std::vector<std::unique_ptr<Row>> m_staged;
    struct PendingShared {
        std::uint32_t formula; // in this piece's formulas
        long sharedIndex;
    };
    std::vector<PendingShared> m_pending;
    std::uint64_t m_charged = 0, m_cellsCounted = 0; // what this handler charged, to take it back

private:
    enum class State : std::uint8_t { Top, SheetData, Row, Cell, Value, Formula, Inline };
    enum class ValueType : std::uint8_t { Number, Shared, Str, Bool, Error, Date, Inline };

    void charge(std::uint64_t bytes) {
        m_charged += bytes;
        Budget{&m_bytes, m_maxBytes, m_packageName}.charge(bytes);
    }
    // The sheet's row table holds a slot for every index up to the last row.
    void chargeRowSlots(std::uint64_t slots) {
        // A later piece leaves its slots to the joining, which knows the rows before it.
        if (m_piece > 0) return;
        if (slots <= m_slotsCharged) return;
        charge((slots - m_slotsCharged) * sizeof(std::unique_ptr<Row>));
        m_slotsCharged = slots;
    }
    // Cells are charged in batches: one shared counter per cell would slow the reading down.
    void chargeCells() {
        charge(m_unchargedCells * sizeof(detail::Cell));
        m_unchargedCells = 0;
    }

    [[noreturn]] void damaged(const std::string& what) {
        throw WorkbookError("Damaged workbook: sheet \"" + m_sheet.name() + "\": " + what);
    }

    void startTop(std::string_view name, const char** a) {
        if (name == "sheetData") {
            m_state = State::SheetData;
        } else if (m_piece > 0 && name != "mergeCell") {
            // Settings after the cells would overwrite the first piece's: rare enough to read it whole.
            if (name == "dimension" || name == "sheetFormatPr" || name == "col" || name == "pane")
                throw NeedsWholePart{};
        } else if (name == "dimension") {
            const char* ref = attr(a, "ref");
            if (!ref) return;
            std::string_view r(ref);
            auto colon = r.find(':');
            std::uint32_t row = 0, col = 0;
            if (xlsx::parseCellRef(colon == std::string_view::npos ? r : r.substr(colon + 1), row, col)) {
                const auto slots = std::min<std::uint64_t>(row + 1, 1048576);
                chargeRowSlots(slots);
                m_sheet.m_rows.reserve(slots);
            }
        } else if (name == "sheetFormatPr") {
            if (const char* h = attr(a, "defaultRowHeight")) m_sheet.setDefaultRowHeight(toDouble(h, 15));
            if (const char* w = attr(a, "defaultColWidth"))
                m_sheet.setDefaultColumnWidth(toDouble(w, 8.43));
            else if (const char* bw = attr(a, "baseColWidth"))
                m_sheet.setDefaultColumnWidth(toDouble(bw, 8) + 0.71);
        } else if (name == "col") {
            charge(sizeof(ColumnInfo));
            ColumnInfo ci;
            const long mn = toLong(attr(a, "min"), 0), mx = toLong(attr(a, "max"), 0);
            if (mn < 1 || mx < mn || mx > 16384) return;
            ci.first = static_cast<int>(mn - 1);
            ci.last = static_cast<int>(mx - 1);
            if (const char* w = attr(a, "width")) ci.width = toDouble(w, 0);
            ci.hidden = truthy(attr(a, "hidden"), false);
            if (const char* s = attr(a, "style"))
                ci.style = checkedStyle(static_cast<std::uint32_t>(toLong(s, 0)));
            m_sheet.m_columns.push_back(ci);
        } else if (name == "pane") {
            const char* state = attr(a, "state");
            if (state && (std::strcmp(state, "frozen") == 0 || std::strcmp(state, "frozenSplit") == 0)) {
                Pane p;
                p.frozenCols = static_cast<int>(std::clamp(toDouble(attr(a, "xSplit"), 0), 0.0, 16384.0));
                p.frozenRows = static_cast<int>(std::clamp(toDouble(attr(a, "ySplit"), 0), 0.0, 1048576.0));
                m_sheet.m_pane = p;
            }
        } else if (name == "mergeCell") {
            charge(sizeof(CellRange));
            const char* ref = attr(a, "ref");
            if (!ref) return;
            std::string_view r(ref);
            auto colon = r.find(':');
            CellRange range;
            std::uint32_t r1, c1, r2, c2;
            if (colon == std::string_view::npos || !xlsx::parseCellRef(r.substr(0, colon), r1, c1) ||
                !xlsx::parseCellRef(r.substr(colon + 1), r2, c2))
                return;
            range.firstRow = static_cast<int>(std::min(r1, r2));
            range.lastRow = static_cast<int>(std::max(r1, r2));
            range.firstCol = static_cast<int>(std::min(c1, c2));
            range.lastCol = static_cast<int>(std::max(c1, c2));
            m_sheet.m_merges.push_back(range);
        }
    }

    std::uint32_t checkedStyle(std::uint32_t s) const { return s < m_styleCount ? s : 0; }

    void startRow(const char** a) {
        m_state = State::Row;
        std::uint32_t index = m_nextRow;
        if (const char* r = attr(a, "r")) {
            const long v = toLong(r, 0);
            if (v < 1 || v > 1048576) damaged(std::string("row number ") + r + " out of range");
            index = static_cast<std::uint32_t>(v - 1);
        }
        if (index >= 1048576) damaged("too many rows");
        if (m_piece > 0) {
            // A later piece keeps its rows apart; they must follow each other for the joining.
            const bool numbered = attr(a, "r") != nullptr;
            if ((!numbered && m_staged.empty()) || (!m_staged.empty() && index <= m_staged.back()->m_index))
                throw NeedsWholePart{};
        }
        m_nextRow = index + 1;
        m_nextCol = 0;
        chargeRowSlots(index + 1);
        if (m_piece > 0) {
            charge(sizeof(Row) + 16);
            m_staged.push_back(std::make_unique<Row>(m_target, index));
            m_row = m_staged.back().get();
        } else {
            if (index >= m_sheet.m_rows.size() || !m_sheet.m_rows[index]) charge(sizeof(Row) + 16);
            m_row = m_sheet.createRow(static_cast<int>(index));
        }
        m_row->m_changed = false;
        if (truthy(attr(a, "customHeight"), false) || attr(a, "ht")) {
            if (const char* ht = attr(a, "ht")) m_row->m_height = static_cast<float>(toDouble(ht, -1));
        }
        m_row->m_hidden = truthy(attr(a, "hidden"), false);
        if (truthy(attr(a, "customFormat"), false)) {
            m_row->m_hasStyle = true;
            m_row->m_style = checkedStyle(static_cast<std::uint32_t>(toLong(attr(a, "s"), 0)));
        }
        m_cells.clear();
        m_cells.assign(m_row->m_cells.begin(), m_row->m_cells.end()); // a repeated row element adds to it
    }

    void endRow() {
        m_state = State::SheetData;
        bool sorted = true;
        for (std::size_t i = 1; i < m_cells.size(); ++i)
            if (m_cells[i - 1].col >= m_cells[i].col) sorted = false;
        if (!sorted) {
            std::stable_sort(m_cells.begin(), m_cells.end(),
                             [](const detail::Cell& x, const detail::Cell& y) { return x.col < y.col; });
            // The last of equal columns wins.
            std::vector<detail::Cell> unique;
            for (auto& c : m_cells) {
                if (!unique.empty() && unique.back().col == c.col)
                    unique.back() = c;
                else
                    unique.push_back(c);
            }
            m_cells.swap(unique);
        }
        m_row->m_cells.assign(m_cells.begin(), m_cells.end()); // exact capacity
    }

    void startCell(const char** a) {
        m_state = State::Cell;
        m_hasValue = m_hasFormula = m_hasInline = false;
        m_formula.clear();
        m_sharedIndex = -1;
        m_sharedRef = false;
        // One pass over the attributes: this runs for every cell.
        const char *ref = nullptr, *style = nullptr, *type = nullptr;
        for (const char** p = a; *p; p += 2) {
            std::string_view n = xlsx::localName(p[0]);
            if (n.size() != 1) continue;
            if (n[0] == 'r')
                ref = p[1];
            else if (n[0] == 's')
                style = p[1];
            else if (n[0] == 't')
                type = p[1];
        }
        std::uint32_t row = m_row->m_index, col = m_nextCol;
        if (ref) {
            if (!xlsx::parseCellRef(ref, row, col)) damaged(std::string("bad cell reference ") + ref);
            // A cell outside its row element goes where its reference says, as other readers place it;
            // a piece cannot know that row's cells.
            if (row != m_row->m_index && m_piece >= 0) throw NeedsWholePart{};
        }
        if (col >= 16384) damaged("too many columns");
        m_cellRow = row;
        m_col = col;
        m_nextCol = col + 1;
        m_style = 0;
        if (style) m_style = checkedStyle(static_cast<std::uint32_t>(toLong(style, 0)));
        m_type = ValueType::Number;
        if (type) {
            std::string_view tv(type);
            if (tv == "s")
                m_type = ValueType::Shared;
            else if (tv == "str")
                m_type = ValueType::Str;
            else if (tv == "b")
                m_type = ValueType::Bool;
            else if (tv == "e")
                m_type = ValueType::Error;
            else if (tv == "d")
                m_type = ValueType::Date;
            else if (tv == "inlineStr")
                m_type = ValueType::Inline;
        }
        if (m_piece < 0) {
            if (m_cellCount.fetch_add(1) + 1 > m_maxCells) tooManyCells();
        } else if (++m_uncountedCells == 1024) {
            // Pieces read side by side count in batches: one shared counter per cell would stall them.
            countCells();
        }
        if (++m_unchargedCells == 1024) chargeCells();
    }

    [[noreturn]] void tooManyCells() {
        throw WorkbookError("Workbook has too many cells (more than " + std::to_string(m_maxCells) + ")");
    }
    void countCells() {
        const std::uint64_t n = m_uncountedCells;
        m_uncountedCells = 0;
        m_cellsCounted += n;
        if (m_cellCount.fetch_add(n) + n > m_maxCells) tooManyCells();
    }

    void startFormula(const char** a) {
        const char* t = attr(a, "t");
        if (t && std::strcmp(t, "shared") == 0) {
            if (const char* si = attr(a, "si")) m_sharedIndex = toLong(si, -1);
            m_sharedRef = attr(a, "ref") != nullptr;
        }
    }

    void endCell() {
        m_state = State::Row;
        detail::Cell cell;
        cell.col = m_col;
        cell.style = m_style;
        StringPool& pool = m_book.m_strings;
        // An empty <v/> carries no value (openpyxl writes one for formulas never calculated).
        if (m_hasValue && m_value.empty() && m_type != ValueType::Str) m_hasValue = false;
        std::string formulaText;
        bool isFormula = false;
        // A dependant of a shared formula keeps only a link to the master: its own text is made when
        // first asked for (a long master over thousands of cells would otherwise multiply in memory).
        std::uint32_t master = detail::Formula::kNotShared;
        if (m_hasFormula) {
            isFormula = true;
            if (m_sharedIndex >= 0) {
                if (m_sharedRef || !m_formula.empty()) {
                    charge(sizeof(detail::SharedFormulaMaster) + m_formula.size());
                    m_shared[m_sharedIndex] = static_cast<std::uint32_t>(m_sheet.m_sharedMasters.size());
                    m_sheet.m_sharedMasters.push_back({m_formula, m_cellRow, m_col});
                    formulaText = m_formula;
                } else {
                    auto it = m_shared.find(m_sharedIndex);
                    if (it != m_shared.end()) {
                        if (!m_sheet.m_sharedMasters[it->second].text.empty()) master = it->second;
                    } else if (m_piece > 0) {
                        // Its master may be in an earlier piece: linked when the pieces are joined. Without
                        // a cached value, whether it is a formula at all depends on that master.
                        if (!m_hasValue) throw NeedsWholePart{};
                        m_pending.push_back(
                            {static_cast<std::uint32_t>(m_sheet.m_formulas.size()), m_sharedIndex});
                    }
                }
            } else {
                formulaText = m_formula;
            }
            if (formulaText.empty() && master == detail::Formula::kNotShared && !m_hasValue)
                isFormula = false; // e.g. a data-table member with no result
        }
        if (isFormula) {
            // A shared formula's text is repeated for each dependant: it counts against the budget like
            // inflated bytes, or a small file could expand without bound.
            charge(formulaText.size() + sizeof(detail::Formula));
            detail::Formula f;
            f.text = std::move(formulaText);
            f.sharedMaster = master;
            if (m_hasValue) {
                switch (m_type) {
                case ValueType::Number:
                    f.cachedType = CellType::Number, f.cachedNumber = toDouble(m_value.c_str());
                    break;
                case ValueType::Bool:
                    f.cachedType = CellType::Bool, f.cachedBool = truthy(m_value.c_str(), false);
                    break;
                case ValueType::Error:
                    f.cachedType = CellType::Error, f.cachedString = pool.add(m_value);
                    break;
                default:
                    xlsx::decodeEscapes(m_value);
                    f.cachedType = CellType::Text, f.cachedString = pool.add(m_value);
                    break;
                }
            }
            m_sheet.m_formulas.push_back(std::move(f));
            cell.type = CellType::Formula;
            cell.v.idx = m_sheet.m_formulas.size() - 1;
        } else if (m_type == ValueType::Inline) {
            if (m_hasInline) {
                cell.type = CellType::Text;
                if (m_runs.empty()) {
                    cell.v.idx = pool.add(m_inline);
                } else {
                    cell.v.idx = pool.append(m_inline);
                    pool.setRuns(static_cast<std::uint32_t>(cell.v.idx), std::move(m_runs));
                    m_runs.clear();
                }
            }
        } else if (m_hasValue) {
            switch (m_type) {
            case ValueType::Number: {
                const char* v = m_value.c_str();
                while (*v == ' ')
                    ++v;
                double d = 0;
                auto [p, ec] = std::from_chars(v, m_value.c_str() + m_value.size(), d);
                if (ec != std::errc()) damaged("a number cell holds \"" + m_value + "\"");
                (void)p;
                cell.type = CellType::Number;
                cell.v.num = d;
                break;
            }
            case ValueType::Shared: {
                const long idx = toLong(m_value.c_str(), -1);
                if (idx < 0) damaged("bad shared string index \"" + m_value + "\"");
                cell.type = CellType::Text;
                cell.v.idx = static_cast<std::uint64_t>(idx);
                cell.flags |= kSharedString;
                usesSharedStrings = true;
                maxSharedString = std::max<std::uint64_t>(maxSharedString, static_cast<std::uint64_t>(idx));
                break;
            }
            case ValueType::Bool:
                cell.type = CellType::Bool;
                if (truthy(m_value.c_str(), false)) cell.flags |= detail::Cell::kTrue;
                break;
            case ValueType::Error:
                cell.type = CellType::Error;
                cell.v.idx = pool.add(m_value);
                break;
            case ValueType::Date:
                if (auto serial = isoDateTimeSerial(m_value, m_book.m_date1904)) {
                    cell.type = CellType::Number;
                    cell.v.num = *serial;
                } else {
                    cell.type = CellType::Text;
                    cell.v.idx = pool.add(m_value);
                }
                break;
            case ValueType::Str:
            case ValueType::Inline:
                xlsx::decodeEscapes(m_value);
                cell.type = CellType::Text;
                cell.v.idx = pool.add(m_value);
                break;
            }
        }
        if (m_cellRow == m_row->m_index)
            m_cells.push_back(cell);
        else
            placeInOtherRow(cell);
    }

    void placeInOtherRow(const detail::Cell& cell) {
        chargeRowSlots(m_cellRow + 1);
        if (m_cellRow >= m_sheet.m_rows.size() || !m_sheet.m_rows[m_cellRow]) charge(sizeof(Row) + 16);
        Row* row = m_sheet.createRow(static_cast<int>(m_cellRow));
        auto& cells = row->m_cells;
        auto at = std::lower_bound(cells.begin(), cells.end(), cell.col,
                                   [](const detail::Cell& c, std::uint32_t col) { return c.col < col; });
        if (at != cells.end() && at->col == cell.col)
            *at = cell; // the later of two cells wins
        else
            cells.insert(at, cell);
    }

private:
    Sheet& m_sheet;
    Workbook& m_book;
    std::atomic<std::uint64_t>& m_cellCount;
    std::uint64_t m_maxCells;
    std::atomic<std::uint64_t>& m_bytes;
    std::uint64_t m_maxBytes;
    std::uint32_t m_styleCount;
    State m_state = State::Top;
    Row* m_row = nullptr;
    std::vector<detail::Cell> m_cells;
    std::uint32_t m_nextRow = 0, m_nextCol = 0, m_cellRow = 0, m_col = 0, m_style = 0;
    ValueType m_type = ValueType::Number;
    std::string m_value, m_formula, m_inline;
    std::vector<RichRun> m_runs;
    std::optional<FontSpec> m_runFont;
    std::size_t m_tStart = 0;

public:
    const ColorResolver* m_colors = nullptr;    // for the fonts of rich inline strings
    const std::string* m_packageName = nullptr; // for messages

private:
    bool m_hasValue = false, m_hasFormula = false, m_hasInline = false, m_inT = false, m_inPhonetic = false;
    long m_sharedIndex = -1;
    bool m_sharedRef = false;
    std::uint64_t m_unchargedCells = 0, m_uncountedCells = 0;

public:
    std::uint64_t m_slotsCharged = 0;
    std::unordered_map<long, std::uint32_t> m_shared; // shared index -> the sheet's master
};

} // namespace plat
