// Saving as .xlsx. A workbook read from an .xlsx package is saved by copying that package part by part and
// rewriting only the worksheets whose cells changed (and the style table when new styles appeared), so
// everything the model does not know (comments, validations, charts, conditional formats) survives.
// Any other workbook is written from the model with libxlsxwriter.

#include "platform/workbook/FileReplacement.h"
#include "platform/workbook/ParallelDeflate.h"
#include "platform/workbook/XlsFormula.h"
#include "platform/workbook/XlsxPackage.h"

#include "platform/workbook/SheetText.h"

#include <expat.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace plat {

namespace {

// Appends text escaped for XML element content or, with `attribute`, for a double-quoted attribute
// value. Beyond the XML entities it applies the spreadsheet format's _xHHHH_ convention, so
// control bytes survive and a literal escape sequence reads back unchanged. Bytes of 0x80 and
// above pass through, so UTF-8 text stays as it is.
void appendEscaped(std::string& out, std::string_view text, bool attribute) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        // Quotes are only escaped inside attributes, which this code always writes between double
        // quotes; for the same reason apostrophes are never escaped.
        case '"':
            if (attribute)
                out += "&quot;";
            else
                out += c;
            break;
        // For example the text "_x0041_" becomes "_x005F_x0041_", which a reader decodes back to
        // "_x0041_" and not to "A". An underscore not followed by x, four hex digits and another
        // underscore is copied as it is.
        case '_':
            // A literal "_xHHHH_" would read back as an escape; escape its underscore.
            if (i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_' &&
                std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                            text.begin() + static_cast<std::ptrdiff_t>(i) + 6,
                            [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; }))
                out += "_x005F_";
            else
                out += c;
            break;
        default:
            // XML 1.0 cannot carry most bytes below 0x20, and a parser would turn a carriage
            // return into a newline. So each of them except tab and newline becomes _xHHHH_ with
            // upper-case hex: byte 0x01 is written "_x0001_", a carriage return "_x000D_".
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
                char buf[8];
                std::snprintf(buf, sizeof buf, "_x%04X_",
                              static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buf;
            } else if (attribute && (c == '\t' || c == '\n')) {
                out += c == '\t' ? "&#9;" : "&#10;";
            } else {
                out += c;
            }
        }
    }
}

// A rich text cut into fragments that cover the whole text, in order: gaps between runs keep the cell's
// font (nullptr), so no text is lost whatever the runs say. Offsets are in bytes; one inside a UTF-8
// sequence moves to the next character.
std::vector<std::pair<std::string, const FontStyle*>> richPieces(std::string_view text,
                                                                 const std::vector<RichRun>& runs) {
    // Run indices are sorted by start. stable_sort keeps runs with the same start in model order,
    // so the first of them claims the shared text and the later ones are clipped below.
    std::vector<std::size_t> order(runs.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return runs[x].start < runs[y].start; });
    // Moves an offset forward past UTF-8 continuation bytes (10xxxxxx), so no piece splits a
    // character. It also clamps the offset to the text's length, so runs reaching past the end are
    // cut there.
    auto boundary = [&](std::size_t i) {
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
        return std::min(i, text.size());
    };
    std::vector<std::pair<std::string, const FontStyle*>> pieces;
    std::size_t at = 0;
    for (std::size_t i : order) {
        const RichRun& run = runs[i];
        // A run's start is raised to where the previous piece ended, so overlapping runs never
        // repeat text. Example over "héllo" (six bytes, é taking two): runs {0,2,bold} and
        // {4,10,italic} give "hé" bold, since end 2 falls inside é and moves to 3. Then come a gap
        // "l" with no font and "lo" italic, its end clamped to 6.
        const std::size_t start = boundary(std::max<std::size_t>(run.start, at));
        const std::size_t end = boundary(static_cast<std::size_t>(run.start) + run.length);
        // A run that is empty, lies wholly inside an earlier one or begins past the text yields
        // nothing.
        if (start >= end) continue;
        if (start > at) pieces.emplace_back(std::string(text.substr(at, start - at)), nullptr);
        // The font pointer refers into `runs`, so the pieces are only usable while the caller's
        // runs are.
        pieces.emplace_back(std::string(text.substr(start, end - start)), run.font ? &*run.font : nullptr);
        at = end;
    }
    // Text after the last run keeps the cell's font.
    if (at < text.size()) pieces.emplace_back(std::string(text.substr(at)), nullptr);
    return pieces;
}

// Shortest text that reads back as the same double (std::to_chars without a format), e.g. "0.1" or
// "1e+21". A conversion failure yields "0".
std::string numberText(double v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return "0";
    return std::string(buf, p);
}

} // namespace

// Stateless saver: write() chooses between copying the source package with only changed parts
// rewritten and building a new package from the model. A WorkbookError raised while preparing the
// copy sends the save to the model path instead.
class XlsxWriter {
public:
    // Saves `book` to `path`, throwing WorkbookError when the file cannot be written.
    static void write(const Workbook& book, const std::string& path);

private:
    static void writeFromSource(const Workbook& book, const std::string& path);
    static void writeFromModel(const Workbook& book, const std::string& path);
    // Cells that must be written as text whatever their value (table header cells), by (row, column).
    using CellSet = std::set<std::pair<std::uint32_t, std::uint32_t>>;
    // Returns the sheet's part text with changed cells merged in, already deflated. It sets
    // formulaReplaced when a source cell that had a formula no longer holds one in the model.
    static xlsx::DeflatedPart rewriteSheet(const Workbook& book, const Sheet& sheet,
                                           const xlsx::ZipReader& in, const std::string& part,
                                           const CellSet& textCells, bool& formulaReplaced);
    // px is the namespace prefix given to every element written; asText forces the inline-text
    // form used for table header cells.
    static void appendCell(std::string& out, const Workbook& book, const Sheet& sheet, const Row& row,
                           const detail::Cell& cell, const std::string& prefix, bool asText = false);
    static std::string renameTableColumns(const Workbook& book, const Sheet& sheet, const std::string& xml,
                                          const std::string& part, CellSet& headerCells);
    // Appends formats for the model's styles from index firstNew on to the style table text `xml`
    // and returns the new text.
    static std::string rewriteStyles(const Workbook& book, const std::string& xml, std::uint32_t firstNew);
    class SheetRewriter;
};

// ---- cell XML

void XlsxWriter::appendCell(std::string& out, const Workbook& book, const Sheet& sheet, const Row& row,
                            const detail::Cell& cell, const std::string& px, bool asText) {
    // Builds one <c> element into `out` from the model cell. A formula cell gets its formula text
    // plus its cached result. A text cell goes as an inline string, so the package's shared string
    // table never needs editing. Every number is written in its shortest round-trip form.
    const StringPool& pool = book.strings();
    // Every element gets the prefix of the worksheet it goes into, e.g. "x:" when the source
    // spells its cells <x:c>, so new cells sit in the same namespace as the copied ones.
    auto open = [&](const char* tag) { out += '<', out += px, out += tag, out += '>'; };
    auto close = [&](const char* tag) { out += "</", out += px, out += tag, out += '>'; };
    out += '<';
    out += px;
    out += "c r=\"";
    // The r attribute always names the cell, so a reader never has to infer the position from its
    // neighbours.
    out += xlsx::cellRefText(row.m_index, cell.col);
    out += '"';
    // Style 0 is the table's default format, so it is left out.
    if (cell.style != 0) {
        out += " s=\"";
        out += std::to_string(cell.style);
        out += '"';
    }
    if (asText && cell.type != CellType::Text) {
        // A table's header cells hold text: Excel repairs a table whose header holds a number.
        out += " t=\"inlineStr\">";
        open("is");
        out += '<';
        out += px;
        out += "t xml:space=\"preserve\">";
        appendEscaped(out, const_cast<Row&>(row).cell(static_cast<int>(cell.col)).asString(), false);
        close("t");
        close("is");
        close("c");
        return;
    }
    // For a formula the written type and value are those of its cached result. So type, num, truth
    // and str below all describe what the cell shows; str is a string-pool index in both cases.
    CellType type = cell.type;
    const detail::Formula* formula = type == CellType::Formula ? &sheet.m_formulas[cell.v.idx] : nullptr;
    if (formula) type = formula->cachedType;
    const double num = formula ? formula->cachedNumber : cell.v.num;
    const bool truth = formula ? formula->cachedBool : (cell.flags & detail::Cell::kTrue) != 0;
    const auto str = formula ? formula->cachedString : static_cast<std::uint32_t>(cell.v.idx);
    switch (type) {
    case CellType::Text:
        // A formula's text result is t="str" with a <v> value, while a plain text cell is an
        // inline string whose text sits in <is><t>.
        out += formula ? " t=\"str\"" : " t=\"inlineStr\"";
        break;
    case CellType::Bool:
        out += " t=\"b\"";
        break;
    case CellType::Error:
        out += " t=\"e\"";
        break;
    default:
        break;
    }
    // An empty cell without a formula keeps only its reference and style, as a self-closing
    // element.
    if (!formula && type == CellType::Empty) {
        out += "/>";
        return;
    }
    out += '>';
    // The schema puts <f> before <v>, so the formula goes first.
    if (formula) {
        open("f");
        // Through the cell: a shared formula's dependant makes its text on first use.
        appendEscaped(out, const_cast<Row&>(row).cell(static_cast<int>(cell.col)).formula(), false);
        close("f");
    }
    switch (type) {
    case CellType::Number:
        open("v");
        out += numberText(num);
        close("v");
        break;
    case CellType::Bool:
        open("v");
        out += truth ? '1' : '0';
        close("v");
        break;
    // The error's text, e.g. "#DIV/0!", comes from the string pool and becomes the value of an
    // e-typed cell.
    case CellType::Error:
        open("v");
        appendEscaped(out, pool.get(str), false);
        close("v");
        break;
    case CellType::Text:
        if (formula) {
            open("v");
            appendEscaped(out, pool.get(str), false);
            close("v");
        } else {
            open("is");
            // Rich runs become one <r> element per piece. Without runs, or when they cut the text
            // into fewer than two pieces, the text goes as a single plain <t>.
            const std::vector<RichRun>* runs = pool.runs(str);
            const auto pieces = runs ? richPieces(pool.get(str), *runs) : decltype(richPieces({}, {})){};
            if (pieces.size() < 2) {
                out += '<';
                out += px;
                out += "t xml:space=\"preserve\">";
                appendEscaped(out, pool.get(str), false);
                close("t");
            }
            // Runs are written only for two or more pieces, so this loop and the branch above
            // never both write.
            for (std::size_t k = 0; pieces.size() >= 2 && k < pieces.size(); ++k) {
                open("r");
                // A piece with a font gets run properties; a gap piece (nullptr) has none and
                // shows in the cell's own font.
                if (const FontStyle* f = pieces[k].second) {
                    open("rPr");
                    auto el = [&](const char* name) { out += '<', out += px, out += name; };
                    if (f->bold) el("b"), out += "/>";
                    if (f->italic) el("i"), out += "/>";
                    if (f->strike) el("strike"), out += "/>";
                    if (f->underline) el("u"), out += "/>";
                    el("sz"), out += " val=\"" + numberText(f->size) + "\"/>";
                    // The size is always written. A colour is ARGB with an opaque alpha, e.g.
                    // 0x336699 becomes "FF336699", and bits above the low 24 are dropped.
                    if (f->color) {
                        char rgb[16];
                        std::snprintf(rgb, sizeof rgb, "FF%06X", *f->color & 0xFFFFFF);
                        el("color"), out += std::string(" rgb=\"") + rgb + "\"/>";
                    }
                    el("rFont"), out += " val=\"";
                    appendEscaped(out, f->name, true);
                    out += "\"/>";
                    close("rPr");
                }
                out += '<';
                out += px;
                out += "t xml:space=\"preserve\">";
                appendEscaped(out, pieces[k].first, false);
                close("t");
                close("r");
            }
            close("is");
        }
        break;
    default:
        break;
    }
    close("c");
}

// ---- worksheet rewrite: copy the source text, replacing changed cells and inserting new ones in order

class XlsxWriter::SheetRewriter {
public:
    // The rewritten text goes to `deflate` in blocks while the source is still being parsed.
    SheetRewriter(const Workbook& book, const Sheet& sheet, xlsx::SheetText& source, const CellSet& textCells,
                  xlsx::ParallelDeflate& deflate)
        : m_book(book), m_sheet(sheet), m_source(source), m_xml(source.text()), m_textCells(textCells),
          m_deflate(deflate), m_out(deflate.takeBuffer()) {
        // Changed rows are collected in m_rows order. emitRowsBefore takes them from the front and
        // stops at the first one at or past its bound, so it relies on this list ascending by row
        // index.
        for (auto& r : sheet.m_rows)
            if (r && r->m_changed) m_changedRows.push_back(r.get());
    }

    // Streams the source worksheet through expat and writes the merged text as it goes. Source
    // bytes are copied lazily: m_copied marks how far the source has been written out. A handler
    // copies up to a tag only when it must put something of its own before that tag or skip it.
    void run(bool& formulaReplaced) {
        XML_Parser p = XML_ParserCreate(nullptr);
        if (!p) throw std::bad_alloc();
        // The guard frees the parser on every exit, including the throws below.
        std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> guard(p, XML_ParserFree);
        m_parser = p;
        // The static handlers recover this object from expat's user data.
        XML_SetUserData(p, this);
        XML_SetElementHandler(p, &SheetRewriter::onStart, &SheetRewriter::onEnd);
        // In steps, as the text is inflated; expat copies each step into a buffer it reuses.
        constexpr std::size_t kParseStep = 1u << 20;
        std::size_t parsed = 0;
        bool ok = true;
        do {
            // Each step hands expat at most kParseStep bytes of what waitFor reports ready. The
            // final flag is passed only on the step that reaches the end of the text, after which
            // the loop ends.
            const std::size_t ready = m_source.waitFor(parsed + kParseStep);
            const std::size_t n = std::min(ready - parsed, kParseStep);
            ok = XML_Parse(p, m_xml.data() + parsed, static_cast<int>(n), parsed + n == m_xml.size()) !=
                 XML_STATUS_ERROR;
            parsed += n;
        } while (ok && parsed < m_xml.size());
        if (ok) m_source.check();
        // A handler's exception takes precedence: stopping the parser makes XML_Parse fail too,
        // and that failure is not the cause to report.
        if (m_error) std::rethrow_exception(m_error);
        if (!ok)
            throw WorkbookError(std::string("Cannot save: the source worksheet is malformed (") +
                                XML_ErrorString(XML_GetErrorCode(p)) + ")");
        // Without sheetData there is nowhere to put rows, and the model's changes would not reach
        // the file.
        if (!m_sawSheetData) throw WorkbookError("Cannot save: the source worksheet has no cell data");
        // The source after the last copied offset, from </sheetData> through the root's end tag,
        // is copied. Then the last, possibly short, block goes to the deflater.
        copyTo(m_xml.size());
        m_deflate.add(std::move(m_out));
        formulaReplaced = m_formulaReplaced;
    }

private:
    // Exceptions must not unwind through expat's C frames. So both handlers store the exception
    // and stop the parser for good (XML_FALSE: not resumable).
    static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attrs) {
        auto* s = static_cast<SheetRewriter*>(self);
        try {
            s->start(name, attrs);
        } catch (...) {
            s->m_error = std::current_exception();
            XML_StopParser(s->m_parser, XML_FALSE);
        }
    }
    static void XMLCALL onEnd(void* self, const XML_Char* name) {
        auto* s = static_cast<SheetRewriter*>(self);
        try {
            s->end(name);
            // Output is handed on only after an end tag has been handled.
            s->spill();
        } catch (...) {
            s->m_error = std::current_exception();
            XML_StopParser(s->m_parser, XML_FALSE);
        }
    }

    static constexpr std::size_t kBlock = xlsx::ParallelDeflate::kBlockSize;

    // Hands a full block of output to the deflater. Between rows nothing waits to be rewritten, so the
    // source text up to here can be copied out first; inside a row the copy stays lazy, because a cell
    // there may still be replaced from its start.
    void spill() {
        // While m_copied is SIZE_MAX a replaced cell's source is being skipped, so no source is
        // copied. `here` is the end of the current end tag, the furthest the source may be copied.
        if (m_state == State::SheetData && m_copied != SIZE_MAX) {
            const std::size_t here = pos() + count();
            // Source is copied out early only when it would fill a block, so small stretches stay
            // lazy and go out in one later append.
            if (here > m_copied && m_out.size() + (here - m_copied) >= kBlock) copyTo(here);
        }
        if (m_out.size() < kBlock) return;
        m_deflate.add(std::move(m_out));
        m_out = m_deflate.takeBuffer();
    }

    // Offsets count from the start of the whole text, across every XML_Parse call, and count is
    // the byte length of the tag being handled. Together they let the handlers copy or skip the
    // source's exact bytes.
    std::size_t pos() const { return static_cast<std::size_t>(XML_GetCurrentByteIndex(m_parser)); }
    std::size_t count() const { return static_cast<std::size_t>(XML_GetCurrentByteCount(m_parser)); }
    // True for a tag like <row r="3"/>, whose end event comes right after its start.
    bool selfClosing(std::size_t at, std::size_t len) const {
        return len >= 2 && m_xml.compare(at + len - 2, 2, "/>") == 0;
    }

    // Copies source bytes [m_copied, offset) and never moves m_copied back. While m_copied is
    // SIZE_MAX every call appends nothing. That is how a dropped cell's content is skipped until
    // its end tag sets m_copied past it.
    void copyTo(std::size_t offset) {
        if (offset > m_copied) m_out.append(m_xml.data() + m_copied, offset - m_copied);
        m_copied = std::max(m_copied, offset);
    }

    // A start tag rebuilt from its attributes, leaving one out.
    void appendStartTag(const char* name, const char** attrs, std::string_view skip) {
        m_out += '<';
        m_out += name;
        for (; *attrs; attrs += 2) {
            if (xlsx::localName(attrs[0]) == skip) continue;
            m_out += ' ';
            m_out += attrs[0];
            m_out += "=\"";
            appendEscaped(m_out, attrs[1], true);
            m_out += '"';
        }
        m_out += '>';
    }

    void cell(const Row& row, const detail::Cell& c) {
        // Header cells of a table on this sheet are forced to text.
        appendCell(m_out, m_book, m_sheet, row, c, m_prefix, m_textCells.count({row.m_index, c.col}) > 0);
    }

    // A row the source lacks. Its r is one-based (index 4 gives r="5"), a height below zero means
    // none, and a row without cells is written self-closing.
    void emitNewRow(const Row& row) {
        m_out += "<" + m_prefix + "row r=\"";
        m_out += std::to_string(row.m_index + 1);
        m_out += '"';
        if (row.m_height >= 0) {
            m_out += " ht=\"";
            m_out += numberText(row.m_height);
            m_out += "\" customHeight=\"1\"";
        }
        if (row.m_hidden) m_out += " hidden=\"1\"";
        if (row.m_hasStyle) m_out += " s=\"" + std::to_string(row.m_style) + "\" customFormat=\"1\"";
        if (row.m_cells.empty()) {
            m_out += "/>";
            return;
        }
        m_out += '>';
        for (auto& c : row.m_cells)
            cell(row, c);
        m_out += "</" + m_prefix + "row>";
    }

    // Changed rows that the source does not hold, up to (not including) row index `before`.
    void emitRowsBefore(std::uint32_t before) {
        while (m_nextChanged < m_changedRows.size() && m_changedRows[m_nextChanged]->m_index < before) {
            const Row* r = m_changedRows[m_nextChanged++];
            if (!m_seenRows.count(r->m_index)) emitNewRow(*r);
        }
    }

    // Changed cells of the current row that the source does not hold, up to column `before`.
    void emitCellsBefore(std::uint32_t before) {
        const auto& cells = m_row->m_cells;
        while (m_nextCell < cells.size() && cells[m_nextCell].col < before) {
            const auto& c = cells[m_nextCell++];
            if ((c.flags & detail::Cell::kChanged) && !m_seenCols.count(c.col)) cell(*m_row, c);
        }
    }

    // Start-tag half of the state machine. Root takes the root element, and Top waits for
    // sheetData or a self-closing dimension. SheetData handles rows, Row and Cell walk a changed
    // row, and PlainRow and PlainCell walk an unchanged row only to catch dependants of an
    // orphaned shared formula.
    void start(const char* qname, const char** attrs) {
        const std::string_view name = xlsx::localName(qname);
        const std::size_t at = pos(), len = count();
        if (m_state == State::Root) {
            const std::string_view q(qname);
            // The prefix is the qualified name minus its local part, e.g. "x:" for <x:worksheet>,
            // "" when unprefixed.
            m_prefix = std::string(q.substr(0, q.size() - name.size()));
            m_state = State::Top;
            return;
        }
        if (m_state == State::Top) {
            if (name == "sheetData") {
                m_sawSheetData = true;
                m_state = State::SheetData;
                m_sheetDataName = qname;
                // An empty <sheetData/> is opened here and closed at its end event after all
                // changed rows; m_copied skips the source's tag.
                if (selfClosing(at, len)) {
                    copyTo(at);
                    m_out += "<" + m_sheetDataName + ">";
                    m_copied = at + len;
                    m_emptySheetData = true;
                }
            } else if (name == "dimension" && selfClosing(at, len)) {
                copyTo(at);
                m_out += "<" + std::string(qname) + " ref=\"" + extent() + "\"/>";
                m_copied = at + len;
            }
            return;
        }
        if (m_state == State::SheetData && name == "row") {
            // A row without r follows the previous one, or is the first row.
            std::uint32_t index = m_haveLastRow ? m_lastRow + 1 : 0;
            if (const char* r = xlsx::attr(attrs, "r")) {
                const unsigned long v = std::strtoul(r, nullptr, 10);
                // 1048576 is the worksheet's row limit. Anything outside 1 to 1048576 is refused,
                // including text that strtoul reads as 0.
                if (v < 1 || v > 1048576)
                    throw WorkbookError("Cannot save: the source worksheet is malformed");
                index = static_cast<std::uint32_t>(v - 1);
            }
            // Rows must ascend strictly because the merge of new rows relies on it; otherwise the
            // save falls back to the model path.
            if (m_haveLastRow && index <= m_lastRow)
                throw WorkbookError("Cannot save: the source worksheet's rows are out of order");
            m_lastRow = index;
            m_haveLastRow = true;
            m_rowIndex = index;
            m_nextCol = 0;
            // The source up to this row's tag is copied before any new rows that belong above it.
            copyTo(at);
            emitRowsBefore(index);
            m_seenRows.insert(index);
            const Row* row = m_sheet.row(static_cast<int>(index));
            // A changed row gets a rebuilt start tag and its cells merged; moving m_copied past
            // the source's tag skips that tag.
            if (row && row->m_changed) {
                m_row = row;
                m_rowName = qname;
                m_nextCell = 0;
                m_nextCol = 0;
                m_seenCols.clear();
                // "spans" is only a hint, and new cells may fall outside it.
                appendStartTag(qname, attrs, "spans");
                m_copied = at + len;
                // A self-closing changed row has no cells in the source, so its changed cells and
                // an end tag are written at once.
                if (selfClosing(at, len))
                    finishRow();
                else
                    m_state = State::Row;
            } else {
                // An unchanged row is left in the source to be copied later. m_row is kept so a
                // dependant of an orphaned shared formula can still be found in the model.
                m_row = row;
                m_state = selfClosing(at, len) ? State::SheetData : State::PlainRow;
            }
            return;
        }
        if (m_state == State::PlainRow && name == "c") {
            // Copied as it is, unless it depends on a shared formula whose defining cell was replaced.
            std::uint32_t r = m_rowIndex, col = m_nextCol;
            if (const char* ref = xlsx::attr(attrs, "r"))
                if (!xlsx::parseCellRef(ref, r, col))
                    throw WorkbookError("Cannot save: bad cell reference in source");
            if (r != m_rowIndex) outsideItsRow();
            m_nextCol = col + 1;
            // Only the cell's start offset and column are noted. Its text stays uncopied, ready to
            // be dropped if its formula turns out to need rewriting.
            m_cellStart = at;
            m_cellCol = col;
            m_state = State::PlainCell;
            return;
        }
        // This catches a shared formula dependant (t="shared", si but no ref) whose defining cell
        // was replaced. It has lost its master, so the whole cell is written from the model. The
        // source up to the cell is copied, the model cell appended, and the rest of the source
        // cell dropped until its end tag.
        if ((m_state == State::PlainCell || (m_state == State::Cell && !m_replacing)) && name == "f") {
            const char* t = xlsx::attr(attrs, "t");
            const char* si = xlsx::attr(attrs, "si");
            if (t && si && std::strcmp(t, "shared") == 0 && !xlsx::attr(attrs, "ref") &&
                m_orphaned.count(si)) {
                const detail::Cell* c = m_row ? m_row->find(m_cellCol) : nullptr;
                // The model must hold the cell, or its formula could not be written out.
                if (!c)
                    throw WorkbookError("Cannot save: a shared formula cell is missing from the workbook");
                copyTo(m_cellStart);
                cell(*m_row, *c);
                m_replacing = true;
                m_copied = SIZE_MAX;
            }
            return;
        }
        if (m_state == State::Row && name == "c") {
            // Cells follow the same rules as rows: r is optional, the row must match, and columns
            // ascend strictly.
            std::uint32_t r = m_row->m_index, col = m_nextCol;
            if (const char* ref = xlsx::attr(attrs, "r"))
                if (!xlsx::parseCellRef(ref, r, col))
                    throw WorkbookError("Cannot save: bad cell reference in source");
            if (r != m_row->m_index) outsideItsRow();
            if (m_haveCol && col <= m_lastCol)
                throw WorkbookError("Cannot save: the source worksheet's cells are out of order");
            m_haveCol = true;
            m_lastCol = col;
            m_nextCol = col + 1;
            // Copying up to this cell and then adding the new cells to its left keeps the columns
            // in order.
            copyTo(at);
            emitCellsBefore(col);
            m_seenCols.insert(col);
            m_state = State::Cell;
            m_cellStart = at;
            m_cellCol = col;
            m_cellHadFormula = false;
            const detail::Cell* c = m_row->find(col);
            // A changed cell replaces the source's. m_nextCell moves past its column so
            // emitCellsBefore does not write it again.
            if (c && (c->flags & detail::Cell::kChanged)) {
                cell(*m_row, *c);
                while (m_nextCell < m_row->m_cells.size() && m_row->m_cells[m_nextCell].col <= col)
                    ++m_nextCell;
                m_replacedCol = col;
                m_cellHadFormula = false;
                if (selfClosing(at, len)) {
                    // A self-closing source cell has no content, so only its tag is skipped;
                    // otherwise everything up to </c> is dropped.
                    m_copied = at + len;
                } else {
                    m_replacing = true;
                    m_copied = SIZE_MAX; // the source cell is dropped up to its end tag
                }
            }
            return;
        }
        // The dropped source cell had a formula. If it defined a shared formula (a ref attribute
        // is present), its si is remembered so later dependants are rewritten.
        if (m_state == State::Cell && m_replacing && name == "f") {
            m_cellHadFormula = true;
            // A replaced cell that defined a shared formula leaves its dependants to be written out in full.
            const char* t = xlsx::attr(attrs, "t");
            const char* si = xlsx::attr(attrs, "si");
            if (t && si && std::strcmp(t, "shared") == 0 && xlsx::attr(attrs, "ref")) m_orphaned.insert(si);
        }
    }

    // The model holds such a cell in the row its reference names, which the source's row does not show.
    [[noreturn]] static void outsideItsRow() {
        throw WorkbookError("Cannot save: a cell of the source worksheet lies outside its row");
    }

    // Writes the changed cells past the last source cell, then the end tag under the source's
    // qualified name.
    void finishRow() {
        emitCellsBefore(UINT32_MAX);
        m_out += "</" + m_rowName + ">";
        m_row = nullptr;
        m_haveCol = false;
        m_state = State::SheetData;
    }

    // End-tag half of the state machine: each case copies or skips source up to the end tag and
    // returns to the enclosing state.
    void end(const char* qname) {
        const std::string_view name = xlsx::localName(qname);
        const std::size_t at = pos(), len = count();
        switch (m_state) {
        case State::Cell:
            if (name != "c") return;
            if (m_replacing) {
                // Skips the source through </c>. A formula that the model no longer holds for this
                // cell is reported, so the caller can drop the calculation chain.
                m_copied = at + len;
                m_replacing = false;
                const detail::Cell* c = m_row->find(m_replacedCol);
                if (m_cellHadFormula && (!c || c->type != CellType::Formula)) m_formulaReplaced = true;
            }
            m_state = State::Row;
            return;
        case State::Row:
            if (name != "row") return;
            // Source before </row> (unchanged cells after the last one handled) is copied and the
            // end tag skipped. finishRow then writes the remaining cells and a new end tag.
            copyTo(at);
            m_copied = at + len;
            finishRow();
            return;
        case State::PlainRow:
            if (name == "row") {
                m_state = State::SheetData;
                m_row = nullptr;
            }
            return;
        case State::PlainCell:
            if (name != "c") return;
            if (m_replacing) {
                m_copied = at + len;
                m_replacing = false;
            }
            m_state = State::PlainRow;
            return;
        case State::SheetData:
            if (name != "sheetData") return;
            // For an opened empty sheetData the end tag is written here. Otherwise new rows go
            // before the source's own </sheetData>, which is left to be copied.
            if (m_emptySheetData) {
                emitRowsBefore(UINT32_MAX);
                m_out += "</" + m_sheetDataName + ">";
            } else {
                copyTo(at);
                emitRowsBefore(UINT32_MAX);
            }
            m_state = State::Top;
            return;
        default:
            return;
        }
    }

    // Bounding box of the cells the model holds, taking each row's first and last cells as its
    // column extremes. Example: cells in rows 2 and 9, spanning B to D and A to C, give "A2:D9". A
    // single cell gives just its reference, and no cells give "A1".
    std::string extent() const {
        std::uint32_t minRow = UINT32_MAX, maxRow = 0, minCol = UINT32_MAX, maxCol = 0;
        for (auto& r : m_sheet.m_rows) {
            if (!r || r->m_cells.empty()) continue;
            minRow = std::min(minRow, r->m_index);
            maxRow = std::max(maxRow, r->m_index);
            minCol = std::min(minCol, r->m_cells.front().col);
            maxCol = std::max(maxCol, r->m_cells.back().col);
        }
        if (minRow == UINT32_MAX) return "A1";
        const std::string a = xlsx::cellRefText(minRow, minCol), b = xlsx::cellRefText(maxRow, maxCol);
        return a == b ? a : a + ":" + b;
    }

    // State names the element the parser is inside.
    enum class State { Root, Top, SheetData, Row, PlainRow, Cell, PlainCell };
    const Workbook& m_book;
    const Sheet& m_sheet;
    xlsx::SheetText& m_source;
    std::string_view m_xml;
    const CellSet& m_textCells;
    xlsx::ParallelDeflate& m_deflate;
    // Output buffer lent by the deflater and handed back to it in blocks of at least kBlock bytes.
    std::string m_out;
    // Source offset copied so far; SIZE_MAX while a replaced cell is skipped.
    std::size_t m_copied = 0;
    XML_Parser m_parser = nullptr;
    std::exception_ptr m_error;
    State m_state = State::Root;
    // m_prefix is the prefix for new elements. m_sheetDataName and m_rowName are the source's
    // qualified names, used for end tags written here.
    std::string m_prefix, m_sheetDataName, m_rowName;
    bool m_sawSheetData = false, m_emptySheetData = false;
    bool m_replacing = false, m_cellHadFormula = false, m_formulaReplaced = false;
    bool m_haveLastRow = false, m_haveCol = false;
    // m_lastRow and m_lastCol enforce ascending order, and m_nextCol is the column an r-less cell
    // takes. m_replacedCol and m_cellCol name the cell being handled.
    std::uint32_t m_lastRow = 0, m_lastCol = 0, m_nextCol = 0, m_replacedCol = 0, m_rowIndex = 0,
                  m_cellCol = 0;
    std::size_t m_cellStart = 0;
    std::set<std::string> m_orphaned; // shared formula indices whose defining cell was replaced
    // Taken from the front through m_nextChanged.
    std::vector<const Row*> m_changedRows;
    std::size_t m_nextChanged = 0;
    // Rows, and columns of the current row, that the source holds, so emitRowsBefore and
    // emitCellsBefore skip them.
    std::set<std::uint32_t> m_seenRows, m_seenCols;
    const Row* m_row = nullptr;
    std::size_t m_nextCell = 0;
};

xlsx::DeflatedPart XlsxWriter::rewriteSheet(const Workbook& book, const Sheet& sheet,
                                            const xlsx::ZipReader& in, const std::string& part,
                                            const CellSet& textCells, bool& formulaReplaced) {
    // The text becomes available while it is still being inflated; its full size is known at once,
    // as the parse loop needs.
    xlsx::SheetText source(in, part);
    const std::string_view xml = source.text();
    // Deflating takes longer than writing the text: every core deflates its share of a large sheet while
    // the text is written, and a small one needs no more than the threads it has blocks for.
    const std::size_t blocks = xml.size() / xlsx::ParallelDeflate::kBlockSize + 1;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // A text of 2.5 blocks gives blocks = 3 and min(3, cores) threads. One under a block is
    // deflated on the calling thread. The count comes from the source text's size.
    xlsx::ParallelDeflate deflate(blocks == 1 ? xlsx::ParallelDeflate::kCallersThread
                                              : static_cast<unsigned>(std::min<std::size_t>(blocks, cores)));
    SheetRewriter rewriter(book, sheet, source, textCells, deflate);
    // run must end before finish collects the deflated blocks.
    rewriter.run(formulaReplaced);
    return deflate.finish();
}

namespace {

// Collects, from a sheet's relationships part, the package paths of the table parts it links to.
class TableRelsScan : public xlsx::XmlHandler {
public:
    explicit TableRelsScan(std::string sheetPart) : m_sheetPart(std::move(sheetPart)) {}
    std::vector<std::string> tables;
    void start(std::string_view name, const char** a) override {
        const char* type = xlsx::attr(a, "Type");
        const char* target = xlsx::attr(a, "Target");
        const char* mode = xlsx::attr(a, "TargetMode");
        // External targets name no part of the package and are skipped.
        if (name != "Relationship" || !type || !target || (mode && std::strcmp(mode, "External") == 0))
            return;
        const std::string_view t(type);
        // Relationship types are URIs; only the ending "/table" is checked.
        if (t.size() >= 6 && t.substr(t.size() - 6) == "/table")
            tables.push_back(xlsx::resolveTarget(m_sheetPart, target));
    }
    void end(std::string_view) override {}

private:
    std::string m_sheetPart;
};

// Reads a table part's range, header row count and column names in document order.
class TableScan : public xlsx::XmlHandler {
public:
    std::string ref;
    // headerRowCount defaults to 1 when absent.
    long headerRows = 1;
    std::vector<std::string> names;
    void start(std::string_view name, const char** a) override {
        if (name == "table") {
            if (const char* r = xlsx::attr(a, "ref")) ref = r;
            if (const char* h = xlsx::attr(a, "headerRowCount")) headerRows = std::strtol(h, nullptr, 10);
        } else if (name == "tableColumn") {
            const char* n = xlsx::attr(a, "name");
            names.push_back(n ? n : "");
        }
    }
    void end(std::string_view) override {}
};

// Lowercases byte by byte with std::tolower.
std::string lowerAscii(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// A table names its columns after its header cells; when those cells change, the names must follow or
// Excel repairs the file by dropping the table. Returns the new table part ("" when nothing changes) and
// adds the table's header cells to `headerCells`.
std::string XlsxWriter::renameTableColumns(const Workbook&, const Sheet& sheet, const std::string& xml,
                                           const std::string& part, CellSet& headerCells) {
    // The header row is the range's first row r1, and the table's columns are c1 through c2.
    TableScan scan;
    xlsx::parseXmlText(xml, part, scan);
    const auto colon = scan.ref.find(':');
    std::uint32_t r1, c1, r2, c2;
    // A table is left alone when it has no header row, its range does not parse, or its column
    // count differs from its number of tableColumn elements.
    if (scan.headerRows == 0 || colon == std::string::npos ||
        !xlsx::parseCellRef(std::string_view(scan.ref).substr(0, colon), r1, c1) ||
        !xlsx::parseCellRef(std::string_view(scan.ref).substr(colon + 1), r2, c2) || c2 < c1 ||
        scan.names.size() != c2 - c1 + 1)
        return {};
    std::vector<std::string> names = scan.names;
    bool renamed = false;
    for (std::uint32_t k = 0; k < names.size(); ++k) {
        // Every header cell is recorded, changed or not, so whichever of them the sheet rewrite
        // writes goes out as text.
        headerCells.insert({r1, c1 + k});
        const Row* row = sheet.row(static_cast<int>(r1));
        const detail::Cell* cell = row ? const_cast<Row*>(row)->find(c1 + k) : nullptr;
        // Only changed header cells give new names; the others keep the table's.
        if (!cell || !(cell->flags & detail::Cell::kChanged)) continue;
        std::string text = const_cast<Row*>(row)->cell(static_cast<int>(c1 + k)).asString();
        // An emptied header takes the name of its position, e.g. the third column gets "Column3".
        if (text.empty()) text = "Column" + std::to_string(k + 1);
        if (text != names[k]) {
            names[k] = text;
            renamed = true;
        }
    }
    if (!renamed) return {};
    // Names are unique within a table, regardless of case.
    for (std::size_t k = 0; k < names.size(); ++k) {
        // A name that matches another, ignoring case, gets the lowest suffix from 2 that is free.
        // "Total" and "total" become "Total2" and "total", since names are checked as already
        // renamed.
        std::set<std::string> others;
        for (std::size_t j = 0; j < names.size(); ++j)
            if (j != k) others.insert(lowerAscii(names[j]));
        if (!others.count(lowerAscii(names[k]))) continue;
        for (int n = 2;; ++n) {
            const std::string candidate = names[k] + std::to_string(n);
            if (!others.count(lowerAscii(candidate))) {
                names[k] = candidate;
                break;
            }
        }
    }
    // Replace the name attribute of each tableColumn tag in turn.
    std::string out;
    out.reserve(xml.size() + 64);
    // Matches any tableColumn start tag, prefixed or not. The k-th match takes the k-th name, the
    // order TableScan read them in.
    static const std::regex column(R"(<([A-Za-z_][\w.-]*:)?tableColumn\b[^>]*>)");
    // The leading whitespace keeps attributes that merely end in "name" from matching. Group 2 is
    // the quoted value in either quote style, replaced by a double-quoted, escaped one.
    static const std::regex nameAttr(R"((\sname\s*=\s*)("[^"]*"|'[^']*'))");
    std::size_t at = 0, k = 0;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), column); it != std::sregex_iterator();
         ++it, ++k) {
        const auto& m = *it;
        out.append(xml, at, static_cast<std::size_t>(m.position(0)) - at);
        std::string tag = m.str(0);
        std::smatch nm;
        if (k < names.size() && std::regex_search(tag, nm, nameAttr)) {
            std::string value = "\"";
            appendEscaped(value, names[k], true);
            value += '"';
            tag.replace(static_cast<std::size_t>(nm.position(2)), static_cast<std::size_t>(nm.length(2)),
                        value);
        }
        out += tag;
        at = static_cast<std::size_t>(m.position(0) + m.length(0));
    }
    out.append(xml, at, std::string::npos);
    return out;
}

void XlsxWriter::write(const Workbook& book, const std::string& path) {
    // Copying needs the package's sheets to line up one-to-one with the model's. A change of
    // structure or of sheet count sends the save to the model path.
    const auto* source = book.source();
    if (source && !book.structureChanged() &&
        source->sheetCount == static_cast<std::size_t>(book.sheetCount()))
        writeFromSource(book, path);
    else
        writeFromModel(book, path);
}

namespace {

// Opaque ARGB text for the style table, e.g. 0x00FF00 gives "FF00FF00".
std::string rgbAttr(std::uint32_t rgb) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "FF%06X", rgb & 0xFFFFFF);
    return buf;
}

// nullptr for any value not named here, General included, so no horizontal attribute is written.
const char* hAlignName(HAlign h) {
    switch (h) {
    case HAlign::Left:
        return "left";
    case HAlign::Center:
        return "center";
    case HAlign::Right:
        return "right";
    case HAlign::Fill:
        return "fill";
    case HAlign::Justify:
        return "justify";
    case HAlign::CenterContinuous:
        return "centerContinuous";
    case HAlign::Distributed:
        return "distributed";
    default:
        return nullptr;
    }
}

// Bottom is the default and falls to nullptr along with any value not named here.
const char* vAlignName(VAlign v) {
    switch (v) {
    case VAlign::Top:
        return "top";
    case VAlign::Center:
        return "center";
    case VAlign::Justify:
        return "justify";
    case VAlign::Distributed:
        return "distributed";
    default:
        return nullptr;
    }
}

// Where the containers of a style table start and end, and how many children they hold.
class StylesScan : public xlsx::XmlHandler {
public:
    struct Container {
        bool present = false, selfClosing = false;
        // start and tagLen locate the start tag; end is read only for a container that is not
        // self-closing.
        std::size_t start = 0, tagLen = 0, end = 0; // end: offset of the closing tag
        // The number of direct children, which is the id the first added item gets: three <font>
        // elements give a new font id 3.
        std::size_t children = 0;
        std::string qname, prefix;
    };
    // Keyed by local name; only numFmts, fonts, fills, borders and cellXfs directly under the root
    // are recorded.
    std::map<std::string, Container> containers;
    std::map<std::string, std::uint32_t> numFmtIds; // custom code -> id
    // Custom number format ids start at 164, so with none present the first new one is 164.
    std::uint32_t maxNumFmt = 163;
    // Where a numFmts container goes when the table has none.
    std::size_t rootTagEnd = 0;
    std::string rootPrefix; // "x:" or ""
    XML_Parser parser = nullptr;
    // Set by parseWithPositions right before each call to start.
    const char* qname = nullptr; // of the element being started
    xlsx::OwnElements own;

    void start(std::string_view name, const char** a) override {
        // Byte offset and length of this start tag in the whole text.
        const auto at = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser));
        const auto len = static_cast<std::size_t>(XML_GetCurrentByteCount(parser));
        ++m_depth;
        if (m_depth == 1) {
            rootTagEnd = at + len;
            rootPrefix = prefixOf(qname);
            return;
        }
        if (m_depth == 2 && (name == "numFmts" || name == "fonts" || name == "fills" || name == "borders" ||
                             name == "cellXfs")) {
            auto& c = containers[std::string(name)];
            c.present = true;
            c.qname = qname;
            c.prefix = prefixOf(qname);
            c.start = at;
            c.tagLen = len;
            // A self-closing container such as <fills/> ends in "/>".
            c.selfClosing = len >= 2 && (*m_xml)[at + len - 2] == '/';
            m_current = &c;
            return;
        }
        // Children are counted only inside a recorded container.
        if (m_depth == 3 && m_current) {
            ++m_current->children;
            if (name == "numFmt") {
                const char* id = xlsx::attr(a, "numFmtId");
                const char* code = xlsx::attr(a, "formatCode");
                if (id && code) {
                    const auto n = static_cast<std::uint32_t>(std::strtoul(id, nullptr, 10));
                    // emplace keeps the first id for a code that appears twice.
                    numFmtIds.emplace(code, n);
                    maxNumFmt = std::max(maxNumFmt, n);
                }
            }
        }
    }
    // The offset of a container's end tag is where new children are inserted.
    void end(std::string_view) override {
        if (m_depth == 2 && m_current) {
            m_current->end = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser));
            m_current = nullptr;
        }
        --m_depth;
    }
    const std::string* m_xml = nullptr;

private:
    static std::string prefixOf(std::string_view q) {
        return std::string(q.substr(0, q.size() - xlsx::localName(q.data()).size()));
    }
    int m_depth = 0;
    Container* m_current = nullptr;
};

// Replaces `length` bytes at `offset` with `text`; a length of 0 inserts.
struct Edit {
    std::size_t offset, length;
    std::string text;
};

// Applies the edits in offset order in one pass; edits must not overlap. The stable sort keeps
// edits at one offset in push order. A new numFmts inserted where the fonts start tag begins thus
// still precedes that tag's replacement.
std::string applyEdits(const std::string& xml, std::vector<Edit> edits) {
    std::stable_sort(edits.begin(), edits.end(),
                     [](const Edit& a, const Edit& b) { return a.offset < b.offset; });
    std::string out;
    out.reserve(xml.size() + 1024);
    std::size_t at = 0;
    for (auto& e : edits) {
        out.append(xml, at, e.offset - at);
        out += e.text;
        at = e.offset + e.length;
    }
    out.append(xml, at, std::string::npos);
    return out;
}

// A container's start tag with its count attribute set (or added).
std::string withCount(const std::string& xml, const StylesScan::Container& c, std::size_t count) {
    std::string tag = xml.substr(c.start, c.tagLen);
    const std::string value = std::to_string(count);
    auto p = tag.find(" count=\"");
    if (p != std::string::npos) {
        const auto q = tag.find('"', p + 8);
        tag.replace(p + 8, q - (p + 8), value);
    } else {
        const auto close = tag.size() - (c.selfClosing ? 2 : 1);
        tag.insert(close, " count=\"" + value + "\"");
    }
    if (c.selfClosing) tag.replace(tag.size() - 2, 2, ">"); // opened; closed by the caller
    return tag;
}

void parseWithPositions(const std::string& xml, StylesScan& scan) {
    // The whole table is parsed in one call, so byte offsets count from its start.
    XML_Parser p = XML_ParserCreate(nullptr);
    if (!p) throw std::bad_alloc();
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> guard(p, XML_ParserFree);
    scan.parser = p;
    scan.m_xml = &xml;
    XML_SetUserData(p, &scan);
    // The style table's own elements only: an extension block may hold elements of the same local names.
    XML_SetElementHandler(
        p,
        [](void* d, const XML_Char* n, const XML_Char** a) {
            auto* s = static_cast<StylesScan*>(d);
            const std::string_view local = xlsx::localName(n);
            // OwnElements decides which elements belong to the style table, and only those reach
            // start and end. qname is set first because start reads it.
            if (!s->own.enter(n, local, a)) return;
            s->qname = n;
            s->start(local, a);
        },
        [](void* d, const XML_Char* n) {
            auto* s = static_cast<StylesScan*>(d);
            if (s->own.leave()) s->end(xlsx::localName(n));
        });
    if (XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_ERROR)
        throw WorkbookError("Cannot save: the source style table is malformed");
}

// Removes the element (one tag) that contains `needle`, e.g. a relationship or override of a dropped part.
void removeElementWith(std::string& xml, std::string_view needle) {
    // Only the first occurrence is removed, so callers loop while the needle remains. The element
    // runs from the '<' before the needle to the '>' after it, which covers a one-tag element like
    // <Override .../>.
    auto p = xml.find(needle);
    if (p == std::string::npos) return;
    auto open = xml.rfind('<', p);
    auto close = xml.find('>', p);
    if (open == std::string::npos || close == std::string::npos) return;
    xml.erase(open, close - open + 1);
}

// Case-insensitive byte comparison; strings of different length never match.
bool iequalsAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Sets fullCalcOnLoad="1" on the workbook's calculation properties, adding them where the schema wants them.
bool requestFullCalculation(std::string& xml) {
    // Returns whether `xml` changed.
    static const std::regex calcPr(R"(<([A-Za-z_][\w.-]*:)?calcPr\b)");
    std::smatch m;
    if (std::regex_search(xml, m, calcPr)) {
        const std::size_t start = static_cast<std::size_t>(m.position(0));
        const std::size_t end = xml.find('>', start);
        if (end == std::string::npos) return false;
        const std::string tag = xml.substr(start, end - start);
        // 16 is the length of " fullCalcOnLoad=", so q points at the value's opening quote.
        const auto attrAt = tag.find(" fullCalcOnLoad=");
        if (attrAt != std::string::npos) {
            const std::size_t q = start + attrAt + 16;
            const char quote = xml[q];
            const std::size_t close = xml.find(quote, q + 1);
            if (close == std::string::npos) return false;
            // Already "1" or "true": nothing to change.
            if (xml.compare(q + 1, close - q - 1, "1") == 0 || xml.compare(q + 1, close - q - 1, "true") == 0)
                return false;
            xml.replace(q + 1, close - q - 1, "1");
            return true;
        }
        // The attribute goes right after the element name: <calcPr/> becomes <calcPr
        // fullCalcOnLoad="1"/>.
        xml.insert(start + static_cast<std::size_t>(m.length(0)), " fullCalcOnLoad=\"1\"");
        return true;
    }
    // No calcPr: it goes before the first element that follows it in the schema, else before the end tag.
    static const std::regex after(
        R"(<([A-Za-z_][\w.-]*:)?(oleSize|customWorkbookViews|pivotCaches|smartTagPr|smartTagTypes|webPublishing|fileRecoveryPr|webPublishObjects|extLst)\b|</([A-Za-z_][\w.-]*:)?workbook>)");
    if (!std::regex_search(xml, m, after)) return false;
    // The new element takes the prefix of whichever alternative matched, the following element's
    // or the workbook end tag's.
    const std::string prefix = m[1].matched ? m[1].str() : m[3].matched ? m[3].str() : std::string();
    xml.insert(static_cast<std::size_t>(m.position(0)), "<" + prefix + "calcPr fullCalcOnLoad=\"1\"/>");
    return true;
}

} // namespace

std::string XlsxWriter::rewriteStyles(const Workbook& book, const std::string& xml, std::uint32_t firstNew) {
    // New formats are appended to the source table, one xf per model style from firstNew on, in
    // model order. Each gets its own new font and, when it has them, its own fill and border.
    // Existing entries are never changed, and only number formats with an identical code are
    // reused.
    StylesScan scan;
    parseWithPositions(xml, scan);
    auto& cf = scan.containers;
    // New elements take the namespace of the element they are added to: its prefix, which is declared
    // wherever that element stands (an extension block may declare others that do not reach it).
    const std::string& numFmtPx = cf["numFmts"].present ? cf["numFmts"].prefix : scan.rootPrefix;
    const std::string &fontPx = cf["fonts"].prefix, &fillPx = cf["fills"].prefix,
                      &borderPx = cf["borders"].prefix, &xfPx = cf["cellXfs"].prefix;
    // The returned lambda holds a reference to px, which lives in scan for the whole function.
    auto element = [](const std::string& px) {
        return [&px](const std::string& name) { return "<" + px + name; };
    };
    const auto numFmtEl = element(numFmtPx), fontEl = element(fontPx), fillEl = element(fillPx),
               borderEl = element(borderPx), xfEl = element(xfPx);
    std::string numFmts, fonts, fills, borders, xfs;
    std::size_t newNumFmts = 0, newFonts = 0, newFills = 0, newBorders = 0, newXfs = 0;
    // New ids continue after the existing children: with 3 fonts in the source the first new
    // style's font is 3, the next 4.
    const std::size_t fontBase = cf["fonts"].children, fillBase = cf["fills"].children,
                      borderBase = cf["borders"].children;
    // Both are required: every new xf goes to cellXfs and names a new font.
    if (!cf["cellXfs"].present || !cf["fonts"].present)
        throw WorkbookError("Cannot save: the source style table has no cell formats");
    for (std::uint32_t i = firstNew; i < book.styles().size(); ++i) {
        const CellStyle& st = book.styles()[i];
        std::uint32_t numFmtId;
        // A built-in format uses its fixed id, and an existing custom code reuses its id.
        // Otherwise a new id follows the highest seen, e.g. 171 after 170, and later styles with
        // the same code reuse it.
        if (auto builtin = xlsx::builtinFormatId(st.numberFormat)) {
            numFmtId = *builtin;
        } else if (auto it = scan.numFmtIds.find(st.numberFormat); it != scan.numFmtIds.end()) {
            numFmtId = it->second;
        } else {
            numFmtId = ++scan.maxNumFmt;
            scan.numFmtIds.emplace(st.numberFormat, numFmtId);
            numFmts += numFmtEl("numFmt") + " numFmtId=\"" + std::to_string(numFmtId) + "\" formatCode=\"";
            appendEscaped(numFmts, st.numberFormat, true);
            numFmts += "\"/>";
            ++newNumFmts;
        }
        const FontStyle& f = st.font;
        fonts += fontEl("font") + ">";
        if (f.bold) fonts += fontEl("b") + "/>";
        if (f.italic) fonts += fontEl("i") + "/>";
        if (f.strike) fonts += fontEl("strike") + "/>";
        if (f.underline) fonts += fontEl("u") + "/>";
        fonts += fontEl("sz") + " val=\"" + numberText(f.size) + "\"/>";
        if (f.color) fonts += fontEl("color") + " rgb=\"" + rgbAttr(*f.color) + "\"/>";
        fonts += fontEl("name") + " val=\"";
        appendEscaped(fonts, f.name, true);
        fonts += "\"/></" + fontPx + "font>";
        const std::size_t fontId = fontBase + newFonts++;
        // Fill 0 and border 0, the first entries of their tables, are used when a style has none
        // of its own.
        std::size_t fillId = 0;
        if (st.pattern || st.fill) {
            // A pattern keeps its type and both colours; an automatic colour is the system's text (64) or
            // window (65) colour.
            auto colour = [&](const char* name, const Rgb& rgb, const char* automatic) {
                return fillEl(name) + (rgb ? " rgb=\"" + rgbAttr(*rgb) + "\"/>"
                                           : std::string(" indexed=\"") + automatic + "\"/>");
            };
            // Without a pattern the fill is solid, the fill colour in front and an automatic
            // background.
            fills += fillEl("fill") + ">" + fillEl("patternFill") + " patternType=\"" +
                     (st.pattern ? st.pattern->type : std::string("solid")) + "\">" +
                     colour("fgColor", st.pattern ? st.pattern->fore : st.fill, "64") +
                     colour("bgColor", st.pattern ? st.pattern->back : Rgb(), st.pattern ? "65" : "64") +
                     "</" + fillPx + "patternFill></" + fillPx + "fill>";
            fillId = fillBase + newFills++;
        }
        std::size_t borderId = 0;
        // Sides go in the order left, right, top, bottom, followed by an empty diagonal; a side
        // without a style is an empty element.
        const BorderSide* sides[4] = {&st.left, &st.right, &st.top, &st.bottom};
        static const char* kSideNames[4] = {"left", "right", "top", "bottom"};
        if (std::any_of(std::begin(sides), std::end(sides),
                        [](const BorderSide* b) { return !b->style.empty(); })) {
            borders += borderEl("border") + ">";
            for (int k = 0; k < 4; ++k) {
                if (sides[k]->style.empty()) {
                    borders += borderEl(kSideNames[k]) + "/>";
                    continue;
                }
                borders += borderEl(kSideNames[k]) + " style=\"";
                appendEscaped(borders, sides[k]->style, true);
                borders += "\">";
                if (sides[k]->color)
                    borders += borderEl("color") + " rgb=\"" + rgbAttr(*sides[k]->color) + "\"/>";
                borders += "</" + borderPx + kSideNames[k] + ">";
            }
            borders += borderEl("diagonal") + "/></" + borderPx + "border>";
            borderId = borderBase + newBorders++;
        }
        // xfId 0 ties the format to the table's first cell style; the apply flags mark each part
        // as set by this format.
        xfs += xfEl("xf") + " numFmtId=\"" + std::to_string(numFmtId) + "\" fontId=\"" +
               std::to_string(fontId) + "\" fillId=\"" + std::to_string(fillId) + "\" borderId=\"" +
               std::to_string(borderId) +
               "\" xfId=\"0\" applyNumberFormat=\"1\" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\"";
        const char* h = hAlignName(st.hAlign);
        const char* v = vAlignName(st.vAlign);
        // An alignment child is written only when some alignment setting differs from the
        // defaults.
        if (h || v || st.wrap || st.indent || st.rotation) {
            xfs += " applyAlignment=\"1\">" + xfEl("alignment");
            if (h) xfs += std::string(" horizontal=\"") + h + "\"";
            if (v) xfs += std::string(" vertical=\"") + v + "\"";
            if (st.wrap) xfs += " wrapText=\"1\"";
            if (st.indent) xfs += " indent=\"" + std::to_string(st.indent) + "\"";
            if (st.rotation) xfs += " textRotation=\"" + std::to_string(st.rotation) + "\"";
            xfs += "/></" + xfPx + "xf>";
        } else {
            xfs += "/>";
        }
        ++newXfs;
    }
    std::vector<Edit> edits;
    // For a container present in the source, its start tag gets the new count. The items go before
    // its end tag, or, for a self-closing one, right after the now-open tag together with a new
    // end tag.
    auto extend = [&](const char* name, const std::string& items, std::size_t added) {
        if (added == 0) return;
        auto& c = cf[name];
        if (!c.present) return;
        edits.push_back({c.start, c.tagLen, withCount(xml, c, c.children + added)});
        if (c.selfClosing)
            edits.push_back({c.start + c.tagLen, 0, items + "</" + c.qname + ">"});
        else
            edits.push_back({c.end, 0, items});
    };
    if (newNumFmts) {
        if (cf["numFmts"].present) {
            extend("numFmts", numFmts, newNumFmts);
        } else {
            // numFmts is the first child of the style sheet, so a missing one goes right after the
            // root start tag.
            edits.push_back({scan.rootTagEnd, 0,
                             numFmtEl("numFmts") + " count=\"" + std::to_string(newNumFmts) + "\">" +
                                 numFmts + "</" + numFmtPx + "numFmts>"});
        }
    }
    extend("fonts", fonts, newFonts);
    extend("fills", fills, newFills);
    extend("borders", borders, newBorders);
    extend("cellXfs", xfs, newXfs);
    return applyEdits(xml, std::move(edits));
}

namespace {

// A zip source over a part deflated already: its stat names the method, sizes and CRC, so libzip writes the
// bytes as they are instead of compressing them again.
struct DeflatedReader {
    // The part's bytes belong to the caller; `at` is the read position, and mtime is taken when
    // the reader is made.
    const xlsx::DeflatedPart* part;
    std::size_t at = 0;
    std::time_t mtime = std::time(nullptr);
    zip_error_t error{};
};

zip_int64_t readDeflated(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* r = static_cast<DeflatedReader*>(userdata);
    switch (command) {
    // Open rewinds, so libzip may read the data more than once.
    case ZIP_SOURCE_OPEN:
        r->at = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // Reads up to `length` bytes from the position, returning 0 at the end.
        const std::size_t n = std::min<std::size_t>(length, r->part->data.size() - r->at);
        std::memcpy(data, r->part->data.data() + r->at, n);
        r->at += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                    ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_MTIME;
        // size is the inflated length, comp_size the deflated bytes held.
        st->size = r->part->size;
        st->comp_size = r->part->data.size();
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        st->crc = r->part->crc;
        st->mtime = r->mtime;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&r->error, data, length);
    // FREE is the last call, so the reader belongs to the source and is deleted here.
    case ZIP_SOURCE_FREE:
        zip_error_fini(&r->error);
        delete r;
        return 0;
    // The bitmap lists the commands handled above; any other fails as unsupported.
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&r->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// The part must outlive the archive's closing.
zip_source_t* deflatedSource(zip_t* archive, const xlsx::DeflatedPart& part) {
    // On success the source owns the reader. On failure the reader is freed here and nullptr
    // returned.
    auto* reader = new DeflatedReader{&part};
    zip_error_init(&reader->error);
    zip_source_t* source = zip_source_function(archive, readDeflated, reader);
    if (!source) {
        zip_error_fini(&reader->error);
        delete reader;
    }
    return source;
}

} // namespace

void XlsxWriter::writeFromSource(const Workbook& book, const std::string& path) {
    // Copies the source package entry by entry into a new archive at path. `deflated` holds
    // rewritten worksheets already compressed, `replaced` other rewritten parts as text, and
    // `dropped` the entries left out. Worksheets, tables and styles come first; the workbook,
    // content types and relationships are then edited, each later edit starting from an earlier
    // one's text in `replaced`.
    const Workbook::Source& src = *book.source();
    std::atomic<std::uint64_t> inflated{0};
    xlsx::ZipReader in(src.package, path, &inflated, UINT64_MAX);

    std::map<std::int64_t, std::string> replaced;        // entry index -> new content
    std::map<std::int64_t, xlsx::DeflatedPart> deflated; // entry index -> new content, already deflated
    std::set<std::int64_t> dropped;
    bool formulaReplaced = false;
    try {
        for (int i = 0; i < book.sheetCount(); ++i) {
            const Sheet& sheet = *book.sheet(i);
            const std::string& part = src.sheetParts[static_cast<std::size_t>(i)];
            // Unchanged sheets, and sheets without a known part, are copied as they are.
            if (!sheet.changed() || part.empty()) continue;
            CellSet headerCells;
            const std::string rels = xlsx::relsPartFor(part);
            // Tables are renamed first so their header cells are known when the sheet is
            // rewritten.
            if (in.find(rels) >= 0) {
                TableRelsScan tables(part);
                xlsx::parseXml(in, rels, tables);
                for (const std::string& table : tables.tables) {
                    const auto tableIndex = in.find(table);
                    if (tableIndex < 0) continue;
                    std::string renamed = renameTableColumns(book, sheet, in.read(table), table, headerCells);
                    if (!renamed.empty()) replaced[tableIndex] = std::move(renamed);
                }
            }
            const auto index = in.find(part);
            deflated[index] = rewriteSheet(book, sheet, in, part, headerCells, formulaReplaced);
        }
        // The model's styles past src.styleCount are appended to the source's style table.
        if (book.styles().size() > src.styleCount) {
            if (src.stylesPart.empty() || src.styleCount == 0)
                throw WorkbookError("the source package has no style table to extend");
            replaced[in.find(src.stylesPart)] = rewriteStyles(book, in.read(src.stylesPart), src.styleCount);
        }
    } catch (const WorkbookError&) {
        // A source this rewrite cannot follow (rows or cells out of order, say): the user's data still has
        // to reach the disk, so write it from the model instead.
        return writeFromModel(book, path);
    }
    // Cached formula results may no longer hold once cells changed; ask for a full recalculation on open.
    bool anyFormula = false;
    // True when any changed sheet holds formulas.
    for (int i = 0; i < book.sheetCount(); ++i)
        if (book.sheet(i)->changed() && !book.sheet(i)->m_formulas.empty()) anyFormula = true;
    if (anyFormula && !src.workbookPart.empty()) {
        const auto index = in.find(src.workbookPart);
        if (index >= 0) {
            std::string text = in.read(src.workbookPart);
            // Stored only when the text changed.
            if (requestFullCalculation(text)) replaced[index] = std::move(text);
        }
    }
    // The package's main content type must match the file name: Excel refuses an .xlsx that says it holds
    // macros, and an .xlsm that says it does not. Saving as .xlsx leaves the macros out, as Excel does.
    const bool wantMacros = [&] {
        const auto dot = path.find_last_of('.');
        return dot != std::string::npos && iequalsAscii(path.substr(dot), ".xlsm");
    }();
    const auto typesIndex = in.find("[Content_Types].xml");
    if (typesIndex >= 0) {
        static const std::string kMacroMain = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
        static const std::string kPlainMain =
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
        std::string types = in.read("[Content_Types].xml");
        // `from` is the main type that contradicts the file name. When it is absent the content
        // types already match, and nothing, macros included, is touched.
        const std::string& from = wantMacros ? kPlainMain : kMacroMain;
        const auto at = types.find(from);
        if (at != std::string::npos) {
            types.replace(at, from.size(), wantMacros ? kMacroMain : kPlainMain);
            if (!wantMacros) {
                // Removes every content-type entry naming the macro project.
                while (types.find("vbaProject") != std::string::npos)
                    removeElementWith(types, "vbaProject");
                // Each entry whose name contains vbaProject is dropped. Relationships naming it
                // are removed from every .rels part, starting from its replaced text when an
                // earlier step rewrote it.
                for (std::int64_t i = 0; i < in.entryCount(); ++i) {
                    const std::string name = in.entryName(i);
                    if (name.find("vbaProject") != std::string::npos) dropped.insert(i);
                    const bool rels = name.size() > 5 && name.compare(name.size() - 5, 5, ".rels") == 0;
                    if (!rels || dropped.count(i)) continue;
                    std::string text = replaced.count(i) ? replaced[i] : in.read(name);
                    if (text.find("vbaProject") == std::string::npos) continue;
                    while (text.find("vbaProject") != std::string::npos)
                        removeElementWith(text, "vbaProject");
                    replaced[i] = std::move(text);
                }
            }
            replaced[typesIndex] = std::move(types);
        }
    }
    if (formulaReplaced) {
        // The calculation chain lists formula cells; one that lost its formula would make the file need
        // repair. Without the chain, the spreadsheet program rebuilds it.
        for (std::int64_t i = 0; i < in.entryCount(); ++i) {
            const std::string name = in.entryName(i);
            const auto slash = name.find_last_of('/');
            // Matches calcChain.xml in any folder, ignoring case.
            if (!iequalsAscii(name.substr(slash == std::string::npos ? 0 : slash + 1), "calcChain.xml"))
                continue;
            dropped.insert(i);
            // References to it are removed from the content types and from every relationships
            // part not dropped.
            for (std::int64_t j = 0; j < in.entryCount(); ++j) {
                const std::string other = in.entryName(j);
                if (other == "[Content_Types].xml" ||
                    (other.size() > 5 && other.compare(other.size() - 5, 5, ".rels") == 0)) {
                    if (dropped.count(j)) continue;
                    std::string text = replaced.count(j) ? replaced[j] : in.read(other);
                    if (text.find("calcChain") == std::string::npos) continue;
                    removeElementWith(text, "calcChain");
                    replaced[j] = std::move(text);
                }
            }
        }
    }

    int error = 0;
    // ZIP_TRUNCATE starts the archive empty; libzip writes nothing to path before zip_close.
    zip_t* out = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!out) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        std::string message = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw WorkbookError("Cannot save " + path + ": " + message);
    }
    // Discards the unwritten archive and throws with libzip's message.
    auto fail = [&](const std::string& what) {
        std::string message = what + " (" + zip_strerror(out) + ")";
        zip_discard(out);
        throw WorkbookError("Cannot save " + path + ": " + message);
    };
    // Entries keep their source order and raw names.
    for (std::int64_t i = 0; i < in.entryCount(); ++i) {
        if (dropped.count(i)) continue;
        const char* name = zip_get_name(in.handle(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!name) fail("cannot read the source package");
        zip_source_t* source;
        auto it = replaced.find(i);
        auto done = deflated.find(i);
        // A pre-deflated part comes first, then replaced text, then the source entry as it stands.
        // zip_source_buffer reads the buffer at zip_close, so `replaced` must outlive it, as it
        // does in this scope.
        if (done != deflated.end())
            source = deflatedSource(out, done->second);
        else if (it != replaced.end())
            source = zip_source_buffer(out, it->second.data(), it->second.size(), 0);
        else
            source = zip_source_zip(out, in.handle(), static_cast<zip_uint64_t>(i), 0, 0, -1);
        if (!source) fail(std::string("cannot copy ") + name);
        const zip_int64_t added = zip_file_add(out, name, source, ZIP_FL_ENC_GUESS);
        // A source that could not be added is still ours to free.
        if (added < 0) {
            zip_source_free(source);
            fail(std::string("cannot add ") + name);
        }
        // libzip's default is the slowest level; zip's own default keeps the save fast at nearly the same
        // size.
        if (done == deflated.end() && it != replaced.end() &&
            zip_set_file_compression(out, static_cast<zip_uint64_t>(added), ZIP_CM_DEFLATE, 6) != 0)
            fail(std::string("cannot compress ") + name);
    }
    // A full disk (ENOSPC) gets its own message.
    if (zip_close(out) != 0) {
        const zip_error_t* e = zip_get_error(out);
        if (zip_error_system_type(e) == ZIP_ET_SYS && zip_error_code_system(e) == ENOSPC) {
            zip_discard(out);
            throw WorkbookError("Cannot save " + path + ": " + saveErrorText(ENOSPC));
        }
        fail("cannot write the package");
    }
}

namespace {

lxw_color_t lxwColor(std::uint32_t rgb) {
    // Keeps the low 24 bits; 0 is passed as LXW_COLOR_BLACK.
    return rgb == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : static_cast<lxw_color_t>(rgb & 0xFFFFFF);
}

std::uint8_t lxwBorder(const std::string& style) {
    static const std::map<std::string, std::uint8_t> kStyles = {
        {"thin", LXW_BORDER_THIN},
        {"medium", LXW_BORDER_MEDIUM},
        {"dashed", LXW_BORDER_DASHED},
        {"dotted", LXW_BORDER_DOTTED},
        {"thick", LXW_BORDER_THICK},
        {"double", LXW_BORDER_DOUBLE},
        {"hair", LXW_BORDER_HAIR},
        {"mediumDashed", LXW_BORDER_MEDIUM_DASHED},
        {"dashDot", LXW_BORDER_DASH_DOT},
        {"mediumDashDot", LXW_BORDER_MEDIUM_DASH_DOT},
        {"dashDotDot", LXW_BORDER_DASH_DOT_DOT},
        {"mediumDashDotDot", LXW_BORDER_MEDIUM_DASH_DOT_DOT},
        {"slantDashDot", LXW_BORDER_SLANT_DASH_DOT},
    };
    auto it = kStyles.find(style);
    // Unknown border names become thin.
    return it == kStyles.end() ? static_cast<std::uint8_t>(LXW_BORDER_THIN) : it->second;
}

void applyFont(lxw_format* f, const FontStyle& font) {
    // Name and size are always set, the rest only when on.
    format_set_font_name(f, font.name.c_str());
    format_set_font_size(f, font.size);
    if (font.bold) format_set_bold(f);
    if (font.italic) format_set_italic(f);
    if (font.underline) format_set_underline(f, LXW_UNDERLINE_SINGLE);
    if (font.strike) format_set_font_strikeout(f);
    if (font.color) format_set_font_color(f, lxwColor(*font.color));
}

// Formats of the model's styles, made when first used.
class FormatCache {
public:
    FormatCache(lxw_workbook* wb, const Workbook& book) : m_wb(wb), m_book(book) {}
    // Each style index gets one format for the whole save, made on first request. The default
    // style maps to nullptr, so its cells carry no format, and that nullptr is cached too.
    lxw_format* get(std::uint32_t index) {
        auto it = m_formats.find(index);
        if (it != m_formats.end()) return it->second;
        const CellStyle& st = m_book.style(index);
        lxw_format* f = nullptr;
        if (!(st == CellStyle{})) {
            f = workbook_add_format(m_wb);
            if (!f) throw std::bad_alloc();
            // "General" is the library's default number format.
            if (st.numberFormat != "General") format_set_num_format(f, st.numberFormat.c_str());
            applyFont(f, st.font);
            if (st.pattern) {
                format_set_pattern(f, static_cast<std::uint8_t>(fillPatternNumber(st.pattern->type)));
                if (st.pattern->fore) format_set_fg_color(f, lxwColor(*st.pattern->fore));
                if (st.pattern->back) format_set_bg_color(f, lxwColor(*st.pattern->back));
            } else if (st.fill) {
                // For a solid fill libxlsxwriter takes the cell colour from the background colour.
                format_set_pattern(f, LXW_PATTERN_SOLID);
                format_set_bg_color(f, lxwColor(*st.fill));
            }
            // Indexed by enum value, so the tables must list the library's constants in HAlign's
            // and VAlign's order, General and Bottom first.
            static const std::uint8_t kH[] = {
                LXW_ALIGN_NONE, LXW_ALIGN_LEFT,    LXW_ALIGN_CENTER,        LXW_ALIGN_RIGHT,
                LXW_ALIGN_FILL, LXW_ALIGN_JUSTIFY, LXW_ALIGN_CENTER_ACROSS, LXW_ALIGN_DISTRIBUTED};
            static const std::uint8_t kV[] = {LXW_ALIGN_VERTICAL_BOTTOM, LXW_ALIGN_VERTICAL_TOP,
                                              LXW_ALIGN_VERTICAL_CENTER, LXW_ALIGN_VERTICAL_JUSTIFY,
                                              LXW_ALIGN_VERTICAL_DISTRIBUTED};
            if (st.hAlign != HAlign::General) format_set_align(f, kH[static_cast<int>(st.hAlign)]);
            if (st.vAlign != VAlign::Bottom) format_set_align(f, kV[static_cast<int>(st.vAlign)]);
            if (st.wrap) format_set_text_wrap(f);
            // Indent is capped at 250 before it is narrowed to 8 bits.
            if (st.indent > 0) format_set_indent(f, static_cast<std::uint8_t>(std::min(st.indent, 250)));
            if (st.rotation != 0) format_set_rotation(f, static_cast<std::int16_t>(st.rotation));
            if (!st.left.style.empty()) {
                format_set_left(f, lxwBorder(st.left.style));
                if (st.left.color) format_set_left_color(f, lxwColor(*st.left.color));
            }
            if (!st.right.style.empty()) {
                format_set_right(f, lxwBorder(st.right.style));
                if (st.right.color) format_set_right_color(f, lxwColor(*st.right.color));
            }
            if (!st.top.style.empty()) {
                format_set_top(f, lxwBorder(st.top.style));
                if (st.top.color) format_set_top_color(f, lxwColor(*st.top.color));
            }
            if (!st.bottom.style.empty()) {
                format_set_bottom(f, lxwBorder(st.bottom.style));
                if (st.bottom.color) format_set_bottom_color(f, lxwColor(*st.bottom.color));
            }
        }
        m_formats.emplace(index, f);
        return f;
    }
    lxw_format* font(const FontStyle& font) {
        // A fresh, uncached format per call, one for each rich text piece that has a font.
        lxw_format* f = workbook_add_format(m_wb);
        if (!f) throw std::bad_alloc();
        applyFont(f, font);
        return f;
    }

private:
    lxw_workbook* m_wb;
    const Workbook& m_book;
    std::unordered_map<std::uint32_t, lxw_format*> m_formats;
};

void check(lxw_error e, const char* what) {
    // Turns a library error into a WorkbookError naming what was being written.
    if (e != LXW_NO_ERROR) throw WorkbookError(std::string("Cannot save: ") + what + ": " + lxw_strerror(e));
}

// Whether libxlsxwriter's text of a number (16 significant digits) reads back as another double.
bool needsAllDigits(double v) {
    char buf[48];
    // In scientific form the digits before the exponent are the significant ones. 0.1 gives
    // "1e-01", one digit. 0.1 + 0.2 gives "3.0000000000000004e-01", 17 digits, so only a later
    // mend keeps its value.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return false;
    int digits = 0;
    for (const char* p = buf; p != end && *p != 'e'; ++p)
        digits += *p >= '0' && *p <= '9';
    return digits > 16;
}

// A cell's start tag with its type attribute set to `t`.
void setCellType(std::string& tag, const char* t) {
    // Example: <c r="A1" s="1" t="str"> becomes <c r="A1" s="1" t="e">. Without a t attribute one
    // is added before the final '>', so the tag must end in '>' and not "/>".
    const std::size_t at = tag.find(" t=\"");
    const std::string attr = std::string(" t=\"") + t + "\"";
    if (at == std::string::npos) {
        tag.insert(tag.size() - 1, attr);
    } else {
        const std::size_t end = tag.find('"', at + 4);
        tag.replace(at, end + 1 - at, attr);
    }
}

// A cell's body with its value set to `value` (already escaped).
void setCellValue(std::string& body, const std::string& value) {
    // The first <v>…</v> has its content replaced, or a <v> element is appended when there is
    // none.
    const std::size_t v = body.find("<v>"), vEnd = body.find("</v>");
    if (v != std::string::npos && vEnd != std::string::npos && v < vEnd) {
        body.replace(v + 3, vEnd - v - 3, value);
    } else {
        body += "<v>" + value + "</v>";
    }
}

// A worksheet that libxlsxwriter wrote, with what it cannot write put right from the model, cell by cell:
// every number (also a formula's result) in the shortest text that reads back as the same double, error
// values (written as formulas of the error first) as error cells, and a formula's cached truth value, error
// or text with its own type (the writer types them all as text, and an array formula's result as 0).
std::string mendWorksheet(std::string_view xml, const Sheet& sheet) {
    constexpr auto npos = std::string_view::npos;
    std::string out;
    out.reserve(xml.size() + xml.size() / 16);
    std::size_t at = 0;
    for (;;) {
        // Cells are found by the exact text `<c r="`, which libxlsxwriter writes without a prefix
        // and with r first.
        const std::size_t open = xml.find("<c r=\"", at);
        if (open == npos) break;
        const std::size_t refStart = open + 6, refEnd = xml.find('"', refStart);
        const std::size_t tagEnd = refEnd == npos ? npos : xml.find('>', refEnd);
        if (tagEnd == npos) break;
        std::uint32_t row = 0, col = 0;
        // Self-closing cells and cells with an unreadable reference are copied unchanged.
        const std::size_t close = xml[tagEnd - 1] == '/' ? npos : xml.find("</c>", tagEnd);
        if (close == npos || !xlsx::parseCellRef(xml.substr(refStart, refEnd - refStart), row, col)) {
            out.append(xml.substr(at, tagEnd + 1 - at));
            at = tagEnd + 1;
            continue;
        }
        out.append(xml.substr(at, open - at));
        std::string tag(xml.substr(open, tagEnd + 1 - open));
        std::string body(xml.substr(tagEnd + 1, close - tagEnd - 1));
        // The model cell at the same position decides what is mended; a cell the model lacks is
        // copied unchanged.
        const CellRef cell = sheet.cell(static_cast<int>(row), static_cast<int>(col));
        const CellType type = cell ? cell.type() : CellType::Empty;
        const CellType result = type == CellType::Formula ? cell.cachedType() : type;
        // A plain error cell loses the formula it was written with: its body becomes only the
        // error value, typed e.
        if (type == CellType::Error) {
            setCellType(tag, "e");
            body = "<v>";
            appendEscaped(body, cell.error(), false);
            body += "</v>";
        } else if (result == CellType::Number) {
            setCellValue(body, numberText(cell.number()));
        } else if (type == CellType::Formula &&
                   (result == CellType::Bool || result == CellType::Error || result == CellType::Text)) {
            std::string value;
            if (result == CellType::Bool)
                value = cell.boolean() ? "1" : "0";
            else
                appendEscaped(value, result == CellType::Error ? cell.error() : cell.text(), false);
            setCellType(tag, result == CellType::Bool ? "b" : result == CellType::Error ? "e" : "str");
            setCellValue(body, value);
        }
        out += tag;
        out += body;
        out += "</c>";
        at = close + 4;
    }
    out.append(xml.substr(at));
    return out;
}

// The workbook part with the 1904 date system named.
std::string mendWorkbookPart(std::string_view xml) {
    // 11 is the length of "<workbookPr", so the attribute goes right after the name: <workbookPr/>
    // becomes <workbookPr date1904="1"/>.
    const std::size_t pr = xml.find("<workbookPr");
    if (pr == std::string_view::npos) throw WorkbookError("Cannot save: the workbook part has no properties");
    std::string out(xml);
    out.insert(pr + 11, " date1904=\"1\"");
    return out;
}

// Rewrites parts of the package libxlsxwriter closed at `path`; the others are copied as they are.
void mendPackage(const std::string& path,
                 const std::map<std::string, std::function<std::string(std::string_view)>>& mends) {
    // Reopens the package libxlsxwriter wrote and replaces each named part by its mended text,
    // deflated ahead of time. Nothing on disk changes before zip_close, and any failure discards
    // the changes.
    if (mends.empty()) return;
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), 0, &error);
    if (!zip) throw WorkbookError("Cannot save " + path + ": cannot reopen the package");
    // reserve keeps push_back from reallocating; each source holds a pointer into this vector
    // until zip_close.
    std::vector<xlsx::DeflatedPart> parts; // zip_close reads them
    parts.reserve(mends.size());
    try {
        for (const auto& [part, mend] : mends) {
            const zip_int64_t index = zip_name_locate(zip, part.c_str(), 0);
            zip_stat_t st;
            // A missing part or a failed stat leaves file null.
            zip_file_t* file = index < 0 || zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &st) != 0
                                   ? nullptr
                                   : zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0);
            if (!file) throw WorkbookError("Cannot save " + path + ": cannot reopen " + part);
            // The whole part is read into memory at its recorded size; a short read fails the
            // save.
            std::string text(static_cast<std::size_t>(st.size), '\0');
            const zip_int64_t n = zip_fread(file, text.data(), st.size);
            zip_fclose(file);
            if (n != static_cast<zip_int64_t>(st.size))
                throw WorkbookError("Cannot save " + path + ": cannot read back " + part);
            text = mend(text);
            // Deflated on every core, as a rewritten worksheet of a source package is.
            const std::size_t blocks = text.size() / xlsx::ParallelDeflate::kBlockSize + 1;
            const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
            xlsx::ParallelDeflate deflate(blocks == 1
                                              ? xlsx::ParallelDeflate::kCallersThread
                                              : static_cast<unsigned>(std::min<std::size_t>(blocks, cores)));
            // Cut into kBlockSize pieces for the deflater, reusing its buffers.
            for (std::size_t at = 0; at < text.size(); at += xlsx::ParallelDeflate::kBlockSize) {
                std::string block = deflate.takeBuffer();
                block.assign(text, at, xlsx::ParallelDeflate::kBlockSize);
                deflate.add(std::move(block));
            }
            // The text's memory is released before the next part is read.
            std::string().swap(text);
            parts.push_back(deflate.finish());
            zip_source_t* source = deflatedSource(zip, parts.back());
            // On failure the source was not taken over and is freed here.
            if (!source || zip_file_replace(zip, static_cast<zip_uint64_t>(index), source, 0) != 0) {
                if (source) zip_source_free(source);
                throw WorkbookError("Cannot save " + path + ": cannot rewrite " + part);
            }
        }
    } catch (...) {
        zip_discard(zip);
        throw;
    }
    if (zip_close(zip) != 0) {
        const zip_error_t* e = zip_get_error(zip);
        const std::string message =
            zip_error_system_type(e) == ZIP_ET_SYS && zip_error_code_system(e) == ENOSPC
                ? saveErrorText(ENOSPC)
                : zip_strerror(zip);
        zip_discard(zip);
        throw WorkbookError("Cannot save " + path + ": " + message);
    }
}

} // namespace

namespace {

// A file in memory that other libraries open by name.
class MemoryFile {
public:
    // memfd_create gives an anonymous file; /proc/self/fd/N is a name other libraries can open it
    // by.
    MemoryFile() : m_fd(::memfd_create("package", MFD_CLOEXEC)) {
        // Without /proc there is no name to open it by.
        if (m_fd >= 0 && ::access(name().c_str(), W_OK) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~MemoryFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    bool made() const { return m_fd >= 0; }
    // Meaningful only when made() is true.
    std::string name() const { return "/proc/self/fd/" + std::to_string(m_fd); }
    // Writes the memory file's whole content to path with writeFileContents. An empty file is
    // written without mapping, since mmap refuses a length of zero.
    void copyTo(const std::string& path) const {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0) throw WorkbookError("Cannot save " + path + ": " + std::strerror(errno));
        const auto size = static_cast<std::size_t>(st.st_size);
        if (size == 0) {
            writeFileContents(path, {});
            return;
        }
        void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, m_fd, 0);
        if (data == MAP_FAILED) throw std::bad_alloc();
        try {
            writeFileContents(path, {static_cast<const char*>(data), size});
        } catch (...) {
            ::munmap(data, size);
            throw;
        }
        ::munmap(data, size);
    }

private:
    int m_fd;
};

} // namespace

namespace {

// libxlsxwriter prints numbers with the C library's locale: under one with a decimal comma (which the
// window's toolkit takes from the desktop) every number would be written as "0,5" and read back as 0. The
// "C" locale is set for this thread while it writes.
class CNumericLocale {
public:
    CNumericLocale() {
        // The rest of the process's locale stays as it is (text encoding included).
        const locale_t base = ::duplocale(LC_GLOBAL_LOCALE);
        // newlocale takes over base on success, so base is freed here only when it fails.
        m_c = base ? ::newlocale(LC_NUMERIC_MASK, "C", base) : nullptr;
        if (!m_c) {
            if (base) ::freelocale(base);
            return;
        }
        // uselocale changes this thread only and returns the locale to restore.
        m_previous = ::uselocale(m_c);
    }
    ~CNumericLocale() {
        // A constructor that failed left m_c null and nothing to undo.
        if (!m_c) return;
        ::uselocale(m_previous);
        ::freelocale(m_c);
    }
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;

private:
    locale_t m_c = nullptr;
    locale_t m_previous = nullptr;
};

} // namespace

void XlsxWriter::writeFromModel(const Workbook& book, const std::string& path) {
    // Must live until workbook_close, where the numbers are printed.
    const CNumericLocale numbersWithAPoint;
    // libxlsxwriter writes the package into memory, and this function writes it into the file: a failed
    // write (a full disk) is then reported as such, and not by the library on stderr.
    const MemoryFile package;
    // Without a memory file the library writes to path directly.
    const std::string written = package.made() ? package.name() : path;
    lxw_workbook* wb = workbook_new(written.c_str());
    if (!wb) throw WorkbookError("Cannot save " + path);
    // Tells the catch below whether workbook_close has already run and freed wb.
    bool closed = false;
    // What libxlsxwriter cannot write is put right in its package afterwards (see mendWorksheet); a 1904
    // workbook keeps its date system, so that dates and durations keep their values.
    std::map<std::string, std::function<std::string(std::string_view)>> mends;
    if (book.date1904()) mends.emplace("xl/workbook.xml", mendWorkbookPart);
    try {
        FormatCache formats(wb, book);
        std::string cellText;
        for (int si = 0; si < book.sheetCount(); ++si) {
            const Sheet& sheet = *book.sheet(si);
            bool mend = false;
            // An empty name lets the library pick its default.
            lxw_worksheet* ws =
                workbook_add_worksheet(wb, sheet.name().empty() ? nullptr : sheet.name().c_str());
            if (!ws) {
                // A name the package format refuses (too long, bad characters, duplicate): keep the content.
                ws = workbook_add_worksheet(wb, nullptr);
                if (!ws) throw WorkbookError("Cannot save " + path + ": cannot add a worksheet");
            }
            // The active sheet is never hidden; the other sheets keep their hidden state.
            if (si == book.activeSheetIndex())
                worksheet_activate(ws);
            else if (sheet.hidden())
                worksheet_hide(ws);
            // A column range without a width keeps the library's default width.
            for (const ColumnInfo& ci : sheet.columns()) {
                lxw_row_col_options opt{};
                opt.hidden = ci.hidden ? 1 : 0;
                check(worksheet_set_column_opt(ws, static_cast<lxw_col_t>(ci.first),
                                               static_cast<lxw_col_t>(ci.last),
                                               ci.width.value_or(LXW_DEF_COL_WIDTH),
                                               ci.style ? formats.get(*ci.style) : nullptr, &opt),
                      "column");
            }
            const Pane pane = sheet.pane();
            if (pane.frozenRows > 0 || pane.frozenCols > 0)
                worksheet_freeze_panes(ws, static_cast<lxw_row_t>(pane.frozenRows),
                                       static_cast<lxw_col_t>(pane.frozenCols));
            // Single-cell merges are skipped. A range is merged with an empty string in its
            // top-left cell's style; that cell's content comes from the row loop below.
            for (const CellRange& m : sheet.merges()) {
                if (m.firstRow == m.lastRow && m.firstCol == m.lastCol) continue;
                check(worksheet_merge_range(
                          ws, static_cast<lxw_row_t>(m.firstRow), static_cast<lxw_col_t>(m.firstCol),
                          static_cast<lxw_row_t>(m.lastRow), static_cast<lxw_col_t>(m.lastCol), "",
                          formats.get(sheet.cell(m.firstRow, m.firstCol).styleIndex())),
                      "merged cells");
            }
            for (int ri = 0; ri < sheet.rowCount(); ++ri) {
                Row* row = sheet.row(ri);
                if (!row) continue;
                const auto r = static_cast<lxw_row_t>(ri);
                // Row options are set only when the row has a height, is hidden or has a style.
                if (row->height() || row->hidden() || row->styleIndex()) {
                    lxw_row_col_options opt{};
                    opt.hidden = row->hidden() ? 1 : 0;
                    check(worksheet_set_row_opt(ws, r, row->height().value_or(LXW_DEF_ROW_HEIGHT),
                                                row->styleIndex() ? formats.get(*row->styleIndex()) : nullptr,
                                                &opt),
                          "row");
                }
                for (CellRef cell : *row) {
                    const auto c = static_cast<lxw_col_t>(cell.column());
                    lxw_format* fmt = formats.get(cell.styleIndex());
                    lxw_error e = LXW_NO_ERROR;
                    switch (cell.type()) {
                    case CellType::Empty:
                        // An empty cell is written only when it has a format.
                        if (fmt) e = worksheet_write_blank(ws, r, c, fmt);
                        break;
                    case CellType::Number:
                        // Once any number needs more digits, the whole sheet is marked for
                        // mending.
                        mend = mend || needsAllDigits(cell.number());
                        e = worksheet_write_number(ws, r, c, cell.number(), fmt);
                        break;
                    case CellType::Text: {
                        cellText.assign(cell.text());
                        const auto* runs = cell.richRuns();
                        // The tuples point into the pieces' strings, which live past the call
                        // below; the list ends with nullptr.
                        if (runs && !runs->empty() && !cellText.empty()) {
                            const auto pieces = richPieces(cellText, *runs);
                            std::vector<lxw_rich_string_tuple> tuples;
                            for (auto& [text, font] : pieces)
                                tuples.push_back(
                                    {font ? formats.font(*font) : nullptr, const_cast<char*>(text.data())});
                            std::vector<lxw_rich_string_tuple*> list;
                            for (auto& t : tuples)
                                list.push_back(&t);
                            list.push_back(nullptr);
                            // Fewer than two fragments fall through to a plain string.
                            if (tuples.size() >= 2) {
                                e = worksheet_write_rich_string(ws, r, c, list.data(), fmt);
                                break;
                            }
                        }
                        e = worksheet_write_string(ws, r, c, cellText.c_str(), fmt);
                        break;
                    }
                    case CellType::Bool:
                        e = worksheet_write_boolean(ws, r, c, cell.boolean() ? 1 : 0, fmt);
                        break;
                    case CellType::Error:
                        // libxlsxwriter has no error cells: the formula of the error stands in until mended.
                        mend = true;
                        // e.g. the error "#N/A" is written as the formula "=#N/A" with "#N/A" as
                        // its result.
                        cellText = "=" + std::string(cell.error());
                        e = worksheet_write_formula_str(ws, r, c, cellText.c_str(), fmt,
                                                        std::string(cell.error()).c_str());
                        break;
                    case CellType::Formula: {
                        cellText = "=" + std::string(cell.formula());
                        // The library takes an array formula in braces, e.g.
                        // "{=SUM(A1:A3*B1:B3)}".
                        if (const auto range = cell.arrayRange()) {
                            // The writer fills the rest of the range with zeros; the cells after this one
                            // write their own cached results over them.
                            cellText = "{" + cellText + "}";
                            // A result that is not a number goes as 0 and marks the sheet for
                            // mending.
                            const double cached = cell.cachedType() == CellType::Number ? cell.number() : 0;
                            mend = mend || cell.cachedType() != CellType::Number || needsAllDigits(cached);
                            e = worksheet_write_array_formula_num(
                                ws, r, c, static_cast<lxw_row_t>(range->lastRow),
                                static_cast<lxw_col_t>(range->lastCol), cellText.c_str(), fmt, cached);
                            break;
                        }
                        switch (cell.cachedType()) {
                        case CellType::Number:
                            mend = mend || needsAllDigits(cell.number());
                            e = worksheet_write_formula_num(ws, r, c, cellText.c_str(), fmt, cell.number());
                            break;
                        case CellType::Text:
                            e = worksheet_write_formula_str(ws, r, c, cellText.c_str(), fmt,
                                                            std::string(cell.text()).c_str());
                            break;
                        // A truth value goes as the text "TRUE" or "FALSE"; the mend types it b
                        // and writes 1 or 0.
                        case CellType::Bool:
                            mend = true;
                            e = worksheet_write_formula_str(ws, r, c, cellText.c_str(), fmt,
                                                            cell.boolean() ? "TRUE" : "FALSE");
                            break;
                        case CellType::Error:
                            mend = true;
                            e = worksheet_write_formula_str(ws, r, c, cellText.c_str(), fmt,
                                                            std::string(cell.error()).c_str());
                            break;
                        default:
                            // No cached result: only the formula is written.
                            e = worksheet_write_formula(ws, r, c, cellText.c_str(), fmt);
                            break;
                        }
                        break;
                    }
                    }
                    check(e, "cell");
                }
            }
            // libxlsxwriter names the worksheet parts by their order.
            if (mend)
                mends.emplace("xl/worksheets/sheet" + std::to_string(si + 1) + ".xml",
                              [&sheet](std::string_view xml) { return mendWorksheet(xml, sheet); });
        }
        // A sheet-scoped name is written as SheetName!Name, with the sheet name quoted as formulas
        // need.
        for (const Workbook::DefinedName& n : book.definedNames()) {
            std::string name = n.name;
            if (n.sheet >= 0 && n.sheet < book.sheetCount())
                name = xlsQuotedSheetName(book.sheet(n.sheet)->name()) + "!" + name;
            // A name the writer refuses is left out rather than costing the user the whole save.
            workbook_define_name(wb, name.c_str(), ("=" + n.formula).c_str());
        }
        // Set before the call, because workbook_close frees wb even when it fails.
        closed = true;
        const lxw_error e = workbook_close(wb);
        if (e != LXW_NO_ERROR) throw WorkbookError("Cannot save " + path + ": " + lxw_strerror(e));
        // The package is copied from memory to path first, and only then mended there.
        if (package.made()) package.copyTo(path);
        mendPackage(path, mends);
    } catch (...) {
        if (!closed) workbook_close(wb); // frees it; the caller removes the partial file
        throw;
    }
}

void writeXlsxWorkbook(const Workbook& book, const std::string& path) {
    // Entry point for saving a workbook as .xlsx.
    XlsxWriter::write(book, path);
}

} // namespace plat
