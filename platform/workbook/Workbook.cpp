/*
 * Holds a workbook in memory and picks the file reader or writer for it. The workbook owns a
 * StringPool of cell texts and error codes, and its sheets hold sparse rows of column-sorted
 * cells. CellRef reads and writes one cell through its row, keeping formulas in the sheet's
 * formula list. Every write goes through Row::changed, which sets the change flags that changed()
 * reports and tells the sheet's listener, batched between beginUpdate and endUpdate. The free
 * helpers convert ISO dates to serials, format numbers whatever the locale, find date formats, map
 * fill patterns, and load or save by file extension.
 */
#include "platform/workbook/Workbook.h"

#include "platform/workbook/FileReplacement.h"
#include "platform/workbook/XlsxPackage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#if __has_include("platform/workbook/XlsReader.h")
#include "platform/workbook/XlsReader.h"
// Support for .xls depends on whether the reader and writer headers exist at build time; without
// them, loadWorkbook and saveWorkbook report .xls as unavailable.
#define TESMURA_HAVE_XLS_READER 1
#endif
#if __has_include("platform/workbook/XlsWriter.h")
#include "platform/workbook/XlsWriter.h"
#define TESMURA_HAVE_XLS_WRITER 1
#endif

namespace plat {

namespace {

// createRow rejects any row index at or above this, and createCell any column index at or above
// kMaxCols.
constexpr std::uint32_t kMaxRows = 1048576;
constexpr std::uint32_t kMaxCols = 16384;

// setText matches these regardless of case and stores the spelling listed here, so "#n/a" is kept
// as "#N/A".
constexpr std::array<std::string_view, 7> kErrorCodes = {"#N/A",   "#DIV/0!", "#VALUE!", "#REF!",
                                                         "#NAME?", "#NUM!",   "#NULL!"};

// Only ASCII letters are folded, by subtracting 32 from 'a'..'z'; other bytes must match exactly,
// and texts of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Returns the last dot and what follows it, in ASCII lower case, or an empty string when there is
// no dot or the last dot is in a directory name: "Book.XLSX" gives ".xlsx", "dir.v2/book" gives
// "".
std::string lowerExtension(const std::string& path) {
    auto slash = path.find_last_of('/');
    auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot);
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return ext;
}

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// "YYYY-MM-DD" to the spreadsheet's date serial; nothing for other texts and dates before the epoch.
std::optional<double> isoDateSerial(std::string_view t, bool date1904) {
    // Only the exact ten-character form with zero-padded fields is accepted, so "2024-1-5" and
    // "2024-01-05T00:00" stay text.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const int y = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    const int m = (t[5] - '0') * 10 + (t[6] - '0');
    const int d = (t[8] - '0') * 10 + (t[9] - '0');
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return std::nullopt;
    // February gets 29 days only in leap years, so "1900-02-29" is rejected even though the 1900
    // system has a serial for it.
    if (d > kDays[m - 1] + (m == 2 && isLeap(y) ? 1 : 0)) return std::nullopt;
    if (date1904 ? y < 1904 : y < 1900) return std::nullopt;
    return static_cast<double>(
        civilDateSerial(y, static_cast<unsigned>(m), static_cast<unsigned>(d), date1904));
}

// A text counts as a number only if formatting the parsed value gives the same text back, so
// "1.0", "01", "+1" and "1e3" stay text and their spelling is not lost.
std::optional<double> exactNumber(std::string_view t) {
    if (t.empty()) return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    if (!std::isfinite(d)) return std::nullopt;
    // This also rejects texts with more precision than formatCellNumber keeps, since the formatted
    // value would differ from the text.
    if (formatCellNumber(d) != t) return std::nullopt;
    return d;
}

} // namespace

// Counts whole days from the workbook's epoch: 1904-01-01 is 0 in the 1904 system, and 1900-01-01
// is 1 in the 1900 system.
long long civilDateSerial(int y, unsigned m, unsigned d, bool date1904) {
    // Days since 1970-01-01 of a proleptic Gregorian date.
    auto daysFromCivil = [](int yy, unsigned mm, unsigned dd) {
        // Years are counted from March so the leap day ends the year; January and February belong
        // to the year before.
        yy -= mm <= 2;
        // An era is a 400-year cycle of 146097 days; for negative years, subtracting 399 makes the
        // division round down.
        const long long era = (yy >= 0 ? yy : yy - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(yy - era * 400);
        // The day of the year counted from 1 March, with month lengths following a
        // 153-days-per-five-months pattern.
        const unsigned doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        // Subtracting 719468, the day count from 0000-03-01 to 1970-01-01, puts the result
        // relative to 1970.
        return era * 146097 + static_cast<long long>(doe) - 719468;
    };
    const long long days = daysFromCivil(y, m, d);
    if (date1904) return days - daysFromCivil(1904, 1, 1);
    // Serial 60 is the 29 February 1900 that the 1900 system counts; days before it are one lower.
    const long long fromEpoch = days - daysFromCivil(1899, 12, 31);
    // Example: 1900-02-28 is 59 days after 1899-12-31 and stays 59, while 1900-03-01 is 60 days
    // after and becomes 61.
    return fromEpoch < 60 ? fromEpoch : fromEpoch + 1;
}

// Scans a number format for a date or time letter outside quoted text, escapes and brackets; for
// example "yyyy-mm-dd" and "[h]:mm" count, while "0.00" and "General" do not.
bool isDateFormat(std::string_view f) {
    bool quoted = false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        if (quoted) {
            if (c == '"') quoted = false;
            continue;
        }
        switch (c) {
        case '"':
            quoted = true;
            break;
        // A backslash escapes the next character, '_' pads by its width and '*' repeats it, so the
        // character after any of them is skipped and never counts as a date letter.
        case '\\':
        case '_':
        case '*':
            ++i;
            break;
        case '[': {
            auto close = f.find(']', i);
            // An unclosed bracket ends the scan as not a date.
            if (close == std::string_view::npos) return false;
            auto inner = f.substr(i + 1, close - i - 1);
            // Elapsed-time brackets ([h], [mm], [ss]) are time; colours and conditions are not.
            if (!inner.empty() &&
                (inner[0] == 'h' || inner[0] == 'H' || inner[0] == 'm' || inner[0] == 'M' ||
                 inner[0] == 's' || inner[0] == 'S') &&
                inner.find_first_not_of("hHmMsS") == std::string_view::npos)
                return true;
            // Resumes after the ']', so colour names such as "[Red]" and conditions are not read
            // as date letters.
            i = close;
            break;
        }
        case 'd':
        case 'D':
        case 'm':
        case 'M':
        case 'y':
        case 'Y':
        case 'h':
        case 'H':
        case 's':
        case 'S':
        case 'e': // "e" is the era year in date formats; "General" is caught below
            if ((c == 'e' || c == 'E') || (c == 'G' || c == 'g')) break;
            return true;
        case 'G':
        case 'g':
            // Skips the rest of "General" so its 'e' and 'l' letters are not examined.
            if (f.substr(i, 7) == "General" || iequals(f.substr(i, 7), "general")) i += 6;
            break;
        default:
            break;
        }
    }
    return false;
}

// Formats with at most 15 significant digits and never in exponent form: 123.456 gives "123.456",
// 0.1 gives "0.1", and 1.5e20 gives "150000000000000000000".
std::string formatCellNumber(double v) {
    if (std::isnan(v)) return "#NUM!";
    if (std::isinf(v)) return "#NUM!";
    if (v == 0) return "0";
    // to_chars, not printf: the process locale (set by the window toolkit) may use a decimal comma.
    char buf[64];
    // Whole numbers below 2^53 in magnitude are exact as long long, so they are printed as
    // integers.
    if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
        return std::string(buf, end);
    }
    // 14 digits after the point plus the leading digit gives 15 significant digits; for 0.1 this
    // is "1.00000000000000e-01".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
    // buf: [-]d.dddddddddddddde[+-]XX
    std::string_view s(buf, static_cast<std::size_t>(end - buf));
    bool negative = s[0] == '-';
    if (negative) s.remove_prefix(1);
    auto ePos = s.find('e');
    std::string digits;
    for (char c : s.substr(0, ePos))
        if (c != '.') digits += c;
    int exp = std::atoi(std::string(s.substr(ePos + 1)).c_str());
    // Trailing zeros of the mantissa are dropped but one digit is always kept, so 0.1's digits
    // shrink to "1".
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    std::string out = negative ? "-" : "";
    const int pointPos = exp + 1; // digits before the decimal point
    // With exponent -1 the point goes before the first digit, giving "0." followed by -pointPos
    // zeros and then the digits.
    if (pointPos <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-pointPos), '0');
        out += digits;
    } else if (pointPos >= static_cast<int>(digits.size())) {
        out += digits;
        out.append(static_cast<std::size_t>(pointPos) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(pointPos));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(pointPos));
    }
    return out;
}

// ---- StringPool

std::uint32_t StringPool::append(std::string_view text) {
    // Each entry of m_offsets is where a string starts, with the last entry being the end of the
    // data; the new end is pushed, and the new string's index is the entry before it.
    m_data.append(text);
    m_offsets.push_back(m_data.size());
    return static_cast<std::uint32_t>(m_offsets.size() - 2);
}

std::uint32_t StringPool::add(std::string_view text) {
    std::hash<std::string_view> hasher;
    // Strings added through append are hashed lazily: m_lookupCovers counts how many indices are
    // already in m_lookup, and the loop catches up before searching.
    for (; m_lookupCovers < size(); ++m_lookupCovers)
        m_lookup.emplace(hasher(get(static_cast<std::uint32_t>(m_lookupCovers))),
                         static_cast<std::uint32_t>(m_lookupCovers));
    const std::size_t h = hasher(text);
    auto [first, last] = m_lookup.equal_range(h);
    // Equal hashes do not prove equal text, so each candidate is compared; strings with rich runs
    // are never reused, so a plain text never picks up another cell's formatting.
    for (auto it = first; it != last; ++it)
        if (get(it->second) == text && !m_runs.count(it->second)) return it->second;
    const auto index = append(text);
    m_lookup.emplace(h, index);
    m_lookupCovers = size();
    return index;
}

std::string_view StringPool::get(std::uint32_t index) const {
    // An index past the pool gives an empty view instead of reading outside it.
    if (index + 1 >= m_offsets.size()) return {};
    return std::string_view(m_data).substr(m_offsets[index], m_offsets[index + 1] - m_offsets[index]);
}

const std::vector<RichRun>* StringPool::runs(std::uint32_t index) const {
    if (m_runs.empty()) return nullptr;
    auto it = m_runs.find(index);
    return it == m_runs.end() ? nullptr : &it->second;
}

// Passing no runs removes any runs the index had, so the string becomes plain again.
void StringPool::setRuns(std::uint32_t index, std::vector<RichRun> runs) {
    if (runs.empty())
        m_runs.erase(index);
    else
        m_runs[index] = std::move(runs);
}

void StringPool::reserve(std::size_t count, std::size_t bytes) {
    // count + 1 because the offsets list keeps one entry more than there are strings.
    m_offsets.reserve(count + 1);
    m_data.reserve(bytes);
}

void StringPool::shrinkToFit() {
    m_data.shrink_to_fit();
    m_offsets.shrink_to_fit();
}

// ---- CellRef

int CellRef::rowIndex() const {
    // A null reference, one with no row, reports row -1.
    return m_row ? m_row->index() : -1;
}

detail::Cell* CellRef::cellPtr() const {
    return m_row ? m_row->find(m_col) : nullptr;
}

// Creates the cell if it is missing, so setters work on empty positions; throws logic_error for a
// null reference, and createCell throws out_of_range for a column at or above kMaxCols.
detail::Cell& CellRef::ensure() const {
    if (!m_row) throw std::logic_error("null cell");
    m_row->createCell(static_cast<int>(m_col));
    return *m_row->find(m_col);
}

// A cell that is already a formula keeps its slot in the sheet's list and it is overwritten; any
// other cell gets a new slot at the end and stores its index in v.idx.
detail::Formula& CellRef::formulaSlot(detail::Cell& c) const {
    auto& formulas = m_row->sheet().m_formulas;
    if (c.type != CellType::Formula) {
        formulas.emplace_back();
        c.type = CellType::Formula;
        c.v.idx = formulas.size() - 1;
    }
    return formulas[c.v.idx];
}

const detail::Formula& CellRef::formulaOf(const detail::Cell& c) const {
    return m_row->sheet().m_formulas[c.v.idx];
}

namespace {
const Workbook& bookOf(const Row* row) {
    return row->sheet().workbook();
}
} // namespace

CellType CellRef::type() const {
    auto* c = cellPtr();
    return c ? c->type : CellType::Empty;
}

// For a formula cell this is the type of its cached result, which decides what asString, number,
// text, boolean and error return.
CellType CellRef::cachedType() const {
    auto* c = cellPtr();
    if (!c) return CellType::Empty;
    if (c->type != CellType::Formula) return c->type;
    return formulaOf(*c).cachedType;
}

std::string CellRef::asString() const {
    switch (cachedType()) {
    case CellType::Empty:
        return {};
    case CellType::Number:
        return formatCellNumber(number());
    case CellType::Text:
        return std::string(text());
    case CellType::Bool:
        return boolean() ? "TRUE" : "FALSE";
    case CellType::Error:
        return std::string(error());
    case CellType::Formula:
        break;
    }
    return {};
}

// Returns 0 for empty cells, text, booleans, errors and formulas whose cached result is not a
// number.
double CellRef::number() const {
    auto* c = cellPtr();
    if (!c) return 0;
    if (c->type == CellType::Number) return c->v.num;
    if (c->type == CellType::Formula) {
        auto& f = formulaOf(*c);
        return f.cachedType == CellType::Number ? f.cachedNumber : 0;
    }
    return 0;
}

bool CellRef::boolean() const {
    auto* c = cellPtr();
    if (!c) return false;
    if (c->type == CellType::Bool) return (c->flags & detail::Cell::kTrue) != 0;
    if (c->type == CellType::Formula) {
        auto& f = formulaOf(*c);
        return f.cachedType == CellType::Bool && f.cachedBool;
    }
    return false;
}

std::string_view CellRef::text() const {
    auto* c = cellPtr();
    if (!c) return {};
    if (c->type == CellType::Text) return bookOf(m_row).strings().get(static_cast<std::uint32_t>(c->v.idx));
    if (c->type == CellType::Formula) {
        auto& f = formulaOf(*c);
        if (f.cachedType == CellType::Text) return bookOf(m_row).strings().get(f.cachedString);
    }
    return {};
}

std::string_view CellRef::error() const {
    auto* c = cellPtr();
    if (!c) return {};
    if (c->type == CellType::Error) return bookOf(m_row).strings().get(static_cast<std::uint32_t>(c->v.idx));
    if (c->type == CellType::Formula) {
        auto& f = formulaOf(*c);
        if (f.cachedType == CellType::Error) return bookOf(m_row).strings().get(f.cachedString);
    }
    return {};
}

std::string_view CellRef::formula() const {
    auto* c = cellPtr();
    if (!c || c->type != CellType::Formula) return {};
    Sheet& sheet = m_row->sheet();
    detail::Formula& f = sheet.m_formulas[c->v.idx];
    // A shared formula keeps only its master's text; on first read it is shifted by the cell's
    // distance from the master, for example 3 rows and 2 columns for a cell at row 5, column 3
    // with a master at row 2, column 1.
    if (f.sharedMaster != detail::Formula::kNotShared) {
        const auto& master = sheet.m_sharedMasters[f.sharedMaster];
        f.text = xlsx::shiftFormula(master.text, rowIndex() - static_cast<int>(master.row),
                                    static_cast<int>(m_col) - static_cast<int>(master.col));
        // After this the text is stored in the cell's own formula, so later reads skip the shift
        // and the result no longer depends on the master.
        f.sharedMaster = detail::Formula::kNotShared;
    }
    return f.text;
}

std::optional<CellRange> CellRef::arrayRange() const {
    auto* c = cellPtr();
    if (!c || c->type != CellType::Formula) return std::nullopt;
    const detail::Formula& f = formulaOf(*c);
    if (!f.array) return std::nullopt;
    // The array's first row and column are this cell's; its last row and column come from the
    // formula.
    return CellRange{rowIndex(), column(), static_cast<int>(f.arrayLastRow),
                     static_cast<int>(f.arrayLastCol)};
}

const std::vector<RichRun>* CellRef::richRuns() const {
    auto* c = cellPtr();
    if (!c || c->type != CellType::Text) return nullptr;
    return bookOf(m_row).strings().runs(static_cast<std::uint32_t>(c->v.idx));
}

std::uint32_t CellRef::styleIndex() const {
    auto* c = cellPtr();
    // A missing cell reports style 0, the workbook's default style.
    return c ? c->style : 0;
}

const CellStyle& CellRef::style() const {
    return bookOf(m_row).style(styleIndex());
}

void CellRef::setStyleIndex(std::uint32_t index) {
    auto& c = ensure();
    if (c.style == index) return;
    c.style = index;
    // Setting the same style again returns early and does not mark the cell changed or notify the
    // listener.
    m_row->changed(c);
}

void CellRef::setNumber(double value) {
    auto& c = ensure();
    c.type = CellType::Number;
    c.v.num = value;
    // kTrue is shared with the boolean type, so it is cleared here; otherwise the cell would later
    // read as TRUE if its type changed to Bool without setting the flag.
    c.flags &= static_cast<std::uint8_t>(~detail::Cell::kTrue);
    m_row->changed(c);
}

void CellRef::setString(std::string_view text) {
    auto& c = ensure();
    c.type = CellType::Text;
    c.v.idx = m_row->sheet().workbook().strings().add(text);
    m_row->changed(c);
}

void CellRef::setRichString(std::string_view text, std::vector<RichRun> runs) {
    auto& c = ensure();
    StringPool& pool = m_row->sheet().workbook().strings();
    c.type = CellType::Text;
    // Without runs the text is shared like setString's; with runs it always gets a new pool entry,
    // so the runs cannot affect other cells.
    if (runs.empty()) {
        c.v.idx = pool.add(text);
    } else {
        const auto index = pool.append(text);
        pool.setRuns(index, std::move(runs));
        c.v.idx = index;
    }
    m_row->changed(c);
}

void CellRef::setBool(bool value) {
    auto& c = ensure();
    c.type = CellType::Bool;
    c.v.idx = 0;
    if (value)
        c.flags |= detail::Cell::kTrue;
    else
        c.flags &= static_cast<std::uint8_t>(~detail::Cell::kTrue);
    m_row->changed(c);
}

void CellRef::setError(std::string_view code) {
    auto& c = ensure();
    c.type = CellType::Error;
    c.v.idx = m_row->sheet().workbook().strings().add(code);
    m_row->changed(c);
}

// Keeping only the text leaves the cached type as the default of detail::Formula.
void CellRef::setFormula(std::string_view formula) {
    auto& c = ensure();
    auto& f = formulaSlot(c);
    f = detail::Formula{std::string(formula)};
    m_row->changed(c);
}

void CellRef::setFormulaNumber(std::string_view formula, double cached) {
    auto& c = ensure();
    auto& f = formulaSlot(c);
    f = detail::Formula{std::string(formula), CellType::Number, false, cached, 0};
    m_row->changed(c);
}

void CellRef::setFormulaString(std::string_view formula, std::string_view cached) {
    auto& c = ensure();
    auto& f = formulaSlot(c);
    // The cached text goes into the shared pool, and the formula stores its index in cachedString.
    const auto s = m_row->sheet().workbook().strings().add(cached);
    f = detail::Formula{std::string(formula), CellType::Text, false, 0, s};
    m_row->changed(c);
}

void CellRef::setFormulaBool(std::string_view formula, bool cached) {
    auto& c = ensure();
    auto& f = formulaSlot(c);
    f = detail::Formula{std::string(formula), CellType::Bool, cached, 0, 0};
    m_row->changed(c);
}

void CellRef::setFormulaError(std::string_view formula, std::string_view cached) {
    auto& c = ensure();
    auto& f = formulaSlot(c);
    const auto s = m_row->sheet().workbook().strings().add(cached);
    f = detail::Formula{std::string(formula), CellType::Error, false, 0, s};
    m_row->changed(c);
}

void CellRef::clear() {
    // The cell entry stays in the row with its style; only its value is cleared.
    auto& c = ensure();
    c.type = CellType::Empty;
    c.v.idx = 0;
    m_row->changed(c);
}

// Decides what a typed text should be, in this order: text-formatted cells keep the text, then
// exact numbers, TRUE/FALSE, error codes and ISO dates are tried, and anything else stays text.
void CellRef::setText(std::string_view t) {
    // The cell is created first so styleIndex reads the style it got from its row or column, not
    // the default.
    ensure();
    Workbook& book = m_row->sheet().workbook();
    const auto styleIdx = styleIndex();
    // A cell formatted as text ("@") keeps "12" or "TRUE" as text rather than turning it into a
    // number or a boolean.
    if (book.style(styleIdx).numberFormat == "@") return setString(t);
    if (auto n = exactNumber(t)) return setNumber(*n);
    if (iequals(t, "TRUE")) return setBool(true);
    if (iequals(t, "FALSE")) return setBool(false);
    for (auto code : kErrorCodes)
        if (iequals(t, code)) return setError(code);
    if (auto serial = isoDateSerial(t, book.date1904())) {
        // A date such as "2024-01-15" is stored as its serial; when the cell's format does not
        // show dates, it switches to a variant of its style with "yyyy-mm-dd" so the value still
        // reads as a date.
        if (!isDateFormat(book.style(styleIdx).numberFormat)) setStyleIndex(book.dateStyleFor(styleIdx));
        return setNumber(*serial);
    }
    setString(t);
}

// ---- Row

detail::Cell* Row::find(std::uint32_t col) {
    // m_cells is kept sorted by column, so a binary search finds the cell or where it would go.
    auto it = std::lower_bound(m_cells.begin(), m_cells.end(), col,
                               [](const detail::Cell& c, std::uint32_t k) { return c.col < k; });
    return it != m_cells.end() && it->col == col ? &*it : nullptr;
}

const detail::Cell* Row::find(std::uint32_t col) const {
    // Reuses the non-const search; find does not modify the row.
    return const_cast<Row*>(this)->find(col);
}

CellRef Row::cell(int col) {
    if (col < 0) return {};
    // Returns a null reference for a missing cell instead of creating one; use createCell to add
    // it.
    return find(static_cast<std::uint32_t>(col)) ? CellRef(this, static_cast<std::uint32_t>(col)) : CellRef();
}

CellRef Row::createCell(int col) {
    if (col < 0 || static_cast<std::uint32_t>(col) >= kMaxCols)
        throw std::out_of_range("column out of range");
    const auto k = static_cast<std::uint32_t>(col);
    auto it = std::lower_bound(m_cells.begin(), m_cells.end(), k,
                               [](const detail::Cell& c, std::uint32_t key) { return c.col < key; });
    // An existing cell is left as it is; only a new one gets a default style and the changed flag.
    if (it == m_cells.end() || it->col != k) {
        detail::Cell c;
        c.col = k;
        // A row style takes priority; otherwise the last column entry covering the column that has
        // a style wins.
        if (m_hasStyle) {
            c.style = m_style;
        } else {
            for (auto& ci : m_sheet->m_columns)
                if (col >= ci.first && col <= ci.last && ci.style) c.style = *ci.style;
        }
        c.flags = detail::Cell::kChanged;
        m_cells.insert(it, c);
        m_changed = true;
        // Adding a cell marks the row and sheet changed but does not notify the listener; the
        // setters do that through changed().
        m_sheet->m_changed = true;
    }
    return CellRef(this, k);
}

void Row::changed(detail::Cell& cell) {
    cell.flags |= detail::Cell::kChanged;
    m_changed = true;
    m_sheet->m_changed = true;
    // With no update in progress, the listener hears about the row at once; during
    // beginUpdate/endUpdate the row is added to the pending range.
    m_sheet->noteChange(static_cast<int>(m_index));
}

std::optional<double> Row::height() const {
    // A negative stored height means the row has no height of its own.
    if (m_height < 0) return std::nullopt;
    return m_height;
}

void Row::setHeight(std::optional<double> points) {
    // Heights are stored as float, so a value in points is rounded to float precision.
    m_height = points ? static_cast<float>(*points) : -1.0f;
}

std::optional<std::uint32_t> Row::styleIndex() const {
    if (!m_hasStyle) return std::nullopt;
    return m_style;
}

void Row::setStyleIndex(std::optional<std::uint32_t> style) {
    m_hasStyle = style.has_value();
    // Without a style, 0 is stored but m_hasStyle is false, so createCell uses the column styles
    // instead.
    m_style = style.value_or(0);
}

// ---- Sheet

Sheet::Sheet(Workbook* book, std::string name) : m_book(book), m_name(std::move(name)) {}

Row* Sheet::row(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= m_rows.size()) return nullptr;
    return m_rows[static_cast<std::size_t>(index)].get();
}

Row* Sheet::createRow(int index) {
    if (index < 0 || static_cast<std::uint32_t>(index) >= kMaxRows)
        throw std::out_of_range("row out of range");
    const auto i = static_cast<std::size_t>(index);
    // Rows are stored densely by index with null slots, so creating row 1000 adds 1001 slots, all
    // but the new one empty.
    if (i >= m_rows.size()) m_rows.resize(i + 1);
    if (!m_rows[i]) {
        m_rows[i] = std::make_unique<Row>(this, static_cast<std::uint32_t>(index));
        m_rows[i]->m_changed = true;
        m_changed = true;
    }
    return m_rows[i].get();
}

CellRef Sheet::cell(int r, int col) const {
    Row* rp = row(r);
    return rp ? rp->cell(col) : CellRef();
}

int Sheet::columnCount() const {
    int n = 0;
    for (auto& r : m_rows)
        if (r && !r->m_cells.empty()) n = std::max(n, static_cast<int>(r->m_cells.back().col) + 1);
    return n;
}

std::optional<double> Sheet::columnWidth(int col) const {
    std::optional<double> w;
    for (auto& ci : m_columns)
        if (col >= ci.first && col <= ci.last && ci.width) w = ci.width;
    return w;
}

void Sheet::setColumnWidth(int col, double width) {
    ColumnInfo ci;
    ci.first = ci.last = col;
    ci.width = width;
    // Appends a one-column entry instead of editing existing ones; because later entries win, this
    // overrides earlier widths.
    m_columns.push_back(ci);
}

bool Sheet::columnHidden(int col) const {
    bool hidden = false;
    for (auto& ci : m_columns)
        if (col >= ci.first && col <= ci.last) hidden = ci.hidden;
    return hidden;
}

void Sheet::beginUpdate() {
    ++m_updateDepth;
}

void Sheet::endUpdate() {
    // An endUpdate without a matching beginUpdate is ignored.
    if (m_updateDepth == 0) return;
    // Nested updates report only when the outermost one ends.
    if (--m_updateDepth > 0) return;
    if (m_pendingFirst < 0) return;
    const int first = m_pendingFirst, last = m_pendingLast;
    // The pending range is cleared before the listener runs, so changes the listener makes start a
    // new range.
    m_pendingFirst = m_pendingLast = -1;
    // All rows changed during the update are reported in one call; changes at rows 7, 3 and 9 give
    // (3, 9).
    if (m_listener) m_listener(first, last);
}

void Sheet::setChangeListener(std::function<void(int, int)> listener) {
    m_listener = std::move(listener);
}

void Sheet::noteChange(int r) {
    if (m_updateDepth > 0) {
        // A negative m_pendingFirst means nothing is pending yet.
        m_pendingFirst = m_pendingFirst < 0 ? r : std::min(m_pendingFirst, r);
        m_pendingLast = std::max(m_pendingLast, r);
        return;
    }
    if (m_listener) m_listener(r, r);
}

// ---- Workbook

Workbook::Workbook() {
    // Style 0 is the default every cell starts with; style() also falls back to it for unknown
    // indices.
    m_styles.emplace_back();
}
Workbook::~Workbook() = default;

std::unique_ptr<Workbook> Workbook::createDefault() {
    auto book = std::make_unique<Workbook>();
    book->addSheet("Sheet1");
    // Adding the first sheet set the structure flag; clearing it and the cell flags means a new
    // book does not report unsaved changes.
    book->m_structureChanged = false;
    book->markUnchanged();
    return book;
}

Sheet* Workbook::sheet(int index) const {
    if (index < 0 || index >= sheetCount()) return nullptr;
    return m_sheets[static_cast<std::size_t>(index)].get();
}

Sheet* Workbook::sheetByName(std::string_view name) const {
    for (auto& s : m_sheets)
        if (s->name() == name) return s.get();
    return nullptr;
}

void Workbook::setActiveSheetIndex(int index) {
    // Out-of-range indices are ignored and the active sheet stays the same.
    if (index >= 0 && index < sheetCount()) m_active = index;
}

Sheet* Workbook::addSheet(std::string name) {
    m_sheets.push_back(std::make_unique<Sheet>(this, std::move(name)));
    m_structureChanged = true;
    return m_sheets.back().get();
}

namespace {

// Numbers are positions in kFillPatterns counted from 1, with 0 for any name not listed.
struct FillPatternInfo {
    std::string_view name;
    double density; // the share of the cell the foreground covers
};
// 8x8 patterns: grey shades by their names; stripes cover half (dark) or a quarter (light) of the cell;
// the light grid one row and one column of four, the light trellis six dots of sixteen.
constexpr FillPatternInfo kFillPatterns[] = {{"solid", 1},
                                             {"mediumGray", 0.5},
                                             {"darkGray", 0.75},
                                             {"lightGray", 0.25},
                                             {"darkHorizontal", 0.5},
                                             {"darkVertical", 0.5},
                                             {"darkDown", 0.5},
                                             {"darkUp", 0.5},
                                             {"darkGrid", 0.5},
                                             {"darkTrellis", 0.75},
                                             {"lightHorizontal", 0.25},
                                             {"lightVertical", 0.25},
                                             {"lightDown", 0.25},
                                             {"lightUp", 0.25},
                                             {"lightGrid", 0.4375},
                                             {"lightTrellis", 0.375},
                                             {"gray125", 0.125},
                                             {"gray0625", 0.0625}};

} // namespace

std::string_view fillPatternName(int number) {
    return number >= 1 && number <= static_cast<int>(std::size(kFillPatterns))
               ? kFillPatterns[number - 1].name
               : std::string_view();
}

int fillPatternNumber(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kFillPatterns); ++i)
        if (kFillPatterns[i].name == name) return static_cast<int>(i + 1);
    return 0;
}

std::uint32_t patternShade(const PatternFill& pattern) {
    const int number = fillPatternNumber(pattern.type);
    // Patterns not listed, including "none", use density 1, so they give the foreground colour.
    const double d = number > 0 ? kFillPatterns[number - 1].density : 1;
    // Foreground defaults to black and background to white when a colour is missing.
    const std::uint32_t fore = pattern.fore.value_or(0x000000), back = pattern.back.value_or(0xFFFFFF);
    std::uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const double f = (fore >> shift) & 0xFF, b = (back >> shift) & 0xFF;
        // Each channel is blended by coverage: darkGray (0.75) in black on white gives 255 × 0.25
        // = 63.75, rounded to 64, so 0x404040.
        out |= static_cast<std::uint32_t>(std::lround(f * d + b * (1 - d))) << shift;
    }
    return out;
}

std::uint32_t Workbook::addStyle(const CellStyle& style) {
    // Equal styles share one index, found by linear search over all styles.
    for (std::size_t i = 0; i < m_styles.size(); ++i)
        if (m_styles[i] == style) return static_cast<std::uint32_t>(i);
    m_styles.push_back(style);
    return static_cast<std::uint32_t>(m_styles.size() - 1);
}

const CellStyle& Workbook::style(std::uint32_t index) const {
    return index < m_styles.size() ? m_styles[index] : m_styles[0];
}

std::uint32_t Workbook::dateStyleFor(std::uint32_t base) {
    auto it = m_dateStyleFor.find(base);
    if (it != m_dateStyleFor.end()) return it->second;
    CellStyle s = style(base);
    // Only the number format changes; font, fill and the rest come from the base style.
    s.numberFormat = "yyyy-mm-dd";
    const auto index = addStyle(s);
    // Each base style is converted once; later dates typed into cells of the same style reuse the
    // index.
    m_dateStyleFor.emplace(base, index);
    return index;
}

void Workbook::setDefaultFont(const std::string& name, double size) {
    // Changes style 0 itself, so cells with the default style and every unknown style index take
    // the new font.
    m_styles[0].font.name = name;
    m_styles[0].font.size = size;
}

bool Workbook::changed() const {
    for (auto& s : m_sheets)
        if (s->changed()) return true;
    // The book counts as changed if any sheet changed or if the structure changed, for example a
    // sheet was added.
    return m_structureChanged;
}

// Clears the sheet, row and cell flags along with the structure flag.
void Workbook::markUnchanged() {
    for (auto& s : m_sheets) {
        s->m_changed = false;
        for (auto& r : s->m_rows) {
            if (!r) continue;
            r->m_changed = false;
            for (auto& c : r->m_cells)
                c.flags &= static_cast<std::uint8_t>(~detail::Cell::kChanged);
        }
    }
    m_structureChanged = false;
}

void Workbook::setSource(std::unique_ptr<Source> source) {
    m_source = std::move(source);
}

// ---- load and save by extension

std::unique_ptr<Workbook> loadWorkbook(const std::string& path) {
    // The extension is compared in lower case; anything other than ".xls", including no extension,
    // is read as .xlsx.
    const auto ext = lowerExtension(path);
    if (ext == ".xls") {
#ifdef TESMURA_HAVE_XLS_READER
        return readXlsWorkbook(path);
#else
        throw WorkbookError("Reading .xls files is not available: " + path);
#endif
    }
    return readXlsxWorkbook(path);
}

void saveWorkbook(const Workbook& book, const std::string& path) {
    // When the path has no extension, ext is empty and the suffix below is empty too.
    const auto ext = lowerExtension(path);
    // The temporary file keeps the extension as typed: the writers decide details (the package's content
    // type) by it.
    FileReplacement file(path, path.substr(path.size() - ext.size()));
    // The writer fills only the temporary file; the target is replaced by commit after the writer
    // finishes.
    try {
        if (ext == ".xls") {
#ifdef TESMURA_HAVE_XLS_WRITER
            writeXlsWorkbook(book, file.temporaryPath());
#else
            file.fail("writing .xls files is not available");
#endif
        } else {
            writeXlsxWorkbook(book, file.temporaryPath());
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory gets its own message instead of the exception's text.
        file.fail("not enough memory");
    } catch (const std::exception& e) {
        // Other errors are rethrown as WorkbookError with a message that FileReplacement builds
        // from the writer's error.
        throw WorkbookError(file.messageFor(e.what()));
    }
    file.commit();
}

} // namespace plat
