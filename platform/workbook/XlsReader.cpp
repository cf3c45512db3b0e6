/*
 * Turns a legacy .xls file into the workbook model. XlsModelBuilder is the parser's sink: it takes
 * the globals, then each worksheet's beginning, rows of cells and end, and writes them into a
 * Workbook it owns until finish() hands it over. Cell formats become model styles, and the file's
 * strings enter the string pool, only when a cell first uses them. buildModel first runs a parse
 * in stored order; if a sheet's cells are out of order, it starts again with a fresh builder in
 * sorted order. It also turns every failure into a WorkbookError. readXlsWorkbook reads a compound
 * file piece by piece and reads anything else whole.
 */
#include "platform/workbook/XlsReader.h"

#include "platform/log/MainLog.h"
#include "platform/workbook/Cfb.h"
#include "platform/workbook/FileDescriptor.h"
#include "platform/workbook/XlsParser.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

Rgb paletteColor(const XlsBook& xls, uint16_t index) {
    // 0x40/0x41 and above are the system's window colours and 0x7FFF "automatic".
    if (index >= 64) return std::nullopt;
    // The palette has 64 entries, so indexes 0..63 always fall inside it.
    return xls.palette[index];
}

const char* borderName(uint8_t style) {
    static const char* names[] = {"",
                                  "thin",
                                  "medium",
                                  "dashed",
                                  "dotted",
                                  "thick",
                                  "double",
                                  "hair",
                                  "mediumDashed",
                                  "dashDot",
                                  "mediumDashDot",
                                  "dashDotDot",
                                  "mediumDashDotDot",
                                  "slantDashDot"};
    // Style 0 maps to "", but toStyle skips it. A code past the table, such as 20, becomes "thin",
    // so a border that is present is still shown.
    return style < std::size(names) ? names[style] : "thin";
}

FontStyle toFont(const XlsBook& xls, const XlsFont& f) {
    FontStyle out;
    out.name = f.name;
    // Twips to points: 200 twips gives 10 pt.
    out.size = f.heightTwips / 20.0;
    // 400 is normal weight and 700 bold; anything from 600 up counts as bold.
    out.bold = f.weight >= 600;
    out.italic = f.italic;
    out.strike = f.strike;
    // Single, double and accounting underlines all become a plain underline.
    out.underline = f.underline != 0;
    out.color = paletteColor(xls, f.colorIndex);
    return out;
}

CellStyle toStyle(const XlsBook& xls, const XlsXf& x) {
    CellStyle s;
    auto fmt = xls.formats.find(x.format);
    // A FORMAT record of the file takes precedence; otherwise the built-in code for the index is
    // used.
    s.numberFormat = fmt != xls.formats.end() ? fmt->second : xlsBuiltinFormat(x.format);
    // A font index past the table falls back to font 0.
    s.font = toFont(xls, x.font < xls.fonts.size() ? xls.fonts[x.font] : xls.fonts[0]);
    const std::string_view pattern = fillPatternName(x.fillPattern);
    // A pattern above solid that has a name keeps both colours and a shade. Solid (1), or a
    // pattern without a name, becomes a plain fill of the foreground colour. Pattern 0 leaves no
    // fill.
    if (x.fillPattern > 1 && !pattern.empty()) {
        s.pattern =
            PatternFill{std::string(pattern), paletteColor(xls, x.fillFore), paletteColor(xls, x.fillBack)};
        s.fill = patternShade(*s.pattern);
    } else if (x.fillPattern != 0) {
        s.fill = paletteColor(xls, x.fillFore);
    }
    // Clamped so the cast stays within the enum: a stored 9 becomes 7 (distributed).
    s.hAlign = static_cast<HAlign>(std::min<uint8_t>(x.hAlign, 7));
    // Bottom (2) and any unknown code fall to the default branch.
    switch (x.vAlign) {
    case 0:
        s.vAlign = VAlign::Top;
        break;
    case 1:
        s.vAlign = VAlign::Center;
        break;
    case 3:
        s.vAlign = VAlign::Justify;
        break;
    case 4:
        s.vAlign = VAlign::Distributed;
        break;
    default:
        s.vAlign = VAlign::Bottom;
        break;
    }
    s.wrap = x.wrap;
    s.indent = x.indent;
    s.rotation = x.rotation;
    // Same order as XlsXf::borderStyle and borderColor: left, right, top, bottom.
    BorderSide* sides[4] = {&s.left, &s.right, &s.top, &s.bottom};
    for (int i = 0; i < 4; ++i) {
        if (x.borderStyle[i] == 0) continue;
        sides[i]->style = borderName(x.borderStyle[i]);
        sides[i]->color = paletteColor(xls, x.borderColor[i]);
    }
    return s;
}

} // namespace

// Builds the workbook model from what the parser hands over: cells straight into their rows (the model's
// cell storage, one allocation per row of the exact size), each text of the file put into the string pool
// once, each cell format mapped to a model style once.
class XlsModelBuilder : public XlsSink {
public:
    // The builder owns the workbook until finish() moves it out; after that the builder must not
    // be used.
    XlsModelBuilder() : m_book(std::make_unique<Workbook>()) {}

    void globals(const XlsBook& xls) override {
        m_book->setDate1904(xls.date1904);
        // The "Normal" cell format (XF 15 in files Excel writes) gives the default font.
        const size_t normalXf = xls.xfs.size() > 15 ? 15 : 0;
        // With no cell formats or no fonts, the model keeps its own default font.
        if (!xls.xfs.empty() && !xls.fonts.empty()) {
            const uint16_t f = xls.xfs[normalXf].font;
            const XlsFont& font = f < xls.fonts.size() ? xls.fonts[f] : xls.fonts[0];
            m_book->setDefaultFont(font.name, font.heightTwips / 20.0);
        }
        // Each XF starts unmapped, so styleOf creates model styles only for formats something
        // actually uses.
        m_styleOf.assign(xls.xfs.size(), kNone);
        // Room for the shared strings at once: growing a large pool step by step costs more.
        m_book->strings().reserve(xls.strings.size(), xls.strings.bytes());
    }

    void beginSheet(const XlsBook&, const XlsSheet& sheet) override {
        // Rows and endSheet write into this sheet until the next beginSheet.
        m_sheet = m_book->addSheet(sheet.name);
    }

    void row(const XlsBook& xls, uint32_t index, const XlsCell* cells, size_t count) override {
        Row* row = m_sheet->createRow(static_cast<int>(index));
        std::vector<detail::Cell>& out = row->m_cells;
        // Reserving the final size gives the row one allocation even when it already holds cells.
        out.reserve(out.size() + count);
        for (size_t i = 0; i < count; ++i) {
            const XlsCell& c = cells[i];
            detail::Cell cell;
            cell.col = c.col;
            cell.style = styleOf(xls, c.xf);
            // A formula whose text could not be rendered carries kNoFormula. It fails this test
            // and is stored below as its cached value.
            if (c.kind == XlsCellKind::Formula && c.formula < xls.formulas.size()) {
                out.push_back(formulaCell(xls, c, cell));
                continue;
            }
            // Blank cells, and formulas whose result is an empty string, keep only their column
            // and style.
            switch (c.kind == XlsCellKind::Formula ? c.resultKind : c.kind) {
            case XlsCellKind::Number:
                cell.type = CellType::Number;
                cell.v.num = c.number;
                break;
            case XlsCellKind::Text:
                cell.type = CellType::Text;
                cell.v.idx = poolIndex(xls, c.index);
                break;
            case XlsCellKind::Bool:
                cell.type = CellType::Bool;
                cell.v.idx = 0;
                // The truth value is kept as a flag; v.idx stays 0.
                if (c.index != 0) cell.flags |= detail::Cell::kTrue;
                break;
            case XlsCellKind::Error:
                cell.type = CellType::Error;
                // Error texts are not among the file's strings, so they go straight into the pool
                // rather than through poolIndex.
                cell.v.idx = m_book->strings().add(xlsErrorText(static_cast<uint8_t>(c.index)));
                break;
            default:
                break;
            }
            out.push_back(cell);
        }
    }

    // A formula cell: its text and its cached result, which the grid shows.
    detail::Cell formulaCell(const XlsBook& xls, const XlsCell& c, detail::Cell cell) {
        // The caller has already checked c.formula against the size of book.formulas.
        const XlsFormulaText& src = xls.formulas[c.formula];
        detail::Formula f;
        f.text = src.text;
        f.array = src.array;
        f.arrayLastRow = src.lastRow;
        f.arrayLastCol = src.lastCol;
        // A Blank result leaves the cached type at its default.
        switch (c.resultKind) {
        case XlsCellKind::Number:
            f.cachedType = CellType::Number;
            f.cachedNumber = c.number;
            break;
        case XlsCellKind::Text:
            f.cachedType = CellType::Text;
            f.cachedString = static_cast<std::uint32_t>(poolIndex(xls, c.index));
            break;
        case XlsCellKind::Bool:
            f.cachedType = CellType::Bool;
            f.cachedBool = c.index != 0;
            break;
        case XlsCellKind::Error:
            f.cachedType = CellType::Error;
            f.cachedString = m_book->strings().add(xlsErrorText(static_cast<uint8_t>(c.index)));
            break;
        default:
            break;
        }
        std::vector<detail::Formula>& formulas = m_sheet->m_formulas;
        cell.type = CellType::Formula;
        // The index is taken before push_back, so it is the new entry's position: the sheet's
        // third formula gets 2.
        cell.v.idx = formulas.size();
        formulas.push_back(std::move(f));
        return cell;
    }

    void endSheet(const XlsBook& xls, const XlsSheet& src) override {
        Sheet& sheet = *m_sheet;
        for (const XlsRowInfo& ri : src.rows) {
            const uint32_t rowStyle = ri.hasXf ? styleOf(xls, ri.xf) : 0;
            // A row is created only when it has a custom height, is hidden or has a style. styleOf
            // gives 0 for an XF it cannot map, and 0 counts as no style.
            if (!ri.customHeight && !ri.hidden && rowStyle == 0) continue;
            Row* r = sheet.createRow(static_cast<int>(ri.row));
            // 255 twips is 12.75 pt.
            if (ri.customHeight) r->setHeight(ri.heightTwips / 20.0);
            if (ri.hidden) r->setHidden(true);
            if (rowStyle != 0) r->setStyleIndex(rowStyle);
        }
        for (const XlsColInfo& ci : src.colInfos) {
            ColumnInfo info;
            info.first = ci.first;
            info.last = ci.last;
            // Width in 1/256 of a character: 2560 gives 10 characters.
            info.width = ci.width / 256.0;
            info.hidden = ci.hidden;
            const uint32_t style = styleOf(xls, ci.xf);
            if (style != 0) info.style = style;
            sheet.addColumnInfo(info);
        }
        // STANDARDWIDTH wins. A DEFCOLWIDTH of 8 characters is treated as the default and not set.
        if (src.standardWidth > 0)
            sheet.setDefaultColumnWidth(src.standardWidth / 256.0);
        else if (src.defaultColWidthChars > 0 && src.defaultColWidthChars != 8)
            sheet.setDefaultColumnWidth(src.defaultColWidthChars);
        if (src.defaultRowHeightTwips > 0) sheet.setDefaultRowHeight(src.defaultRowHeightTwips / 20.0);
        for (const XlsMerge& m : src.merges)
            sheet.addMerge(
                CellRange{static_cast<int>(m.firstRow), m.firstCol, static_cast<int>(m.lastRow), m.lastCol});
        // Set even without a freeze, as a 0/0 pane.
        sheet.setPane(Pane{static_cast<int>(src.frozenRows), src.frozenCols});
        // Both hidden (1) and very hidden (2) become hidden.
        sheet.setHidden(src.visibility != 0);
    }

    std::unique_ptr<Workbook> finish(const XlsBook& xls) {
        // WINDOW1 counts every BOUNDSHEET entry, worksheets or not. For example, ordinals {0, 2}
        // with activeSheet 2 select worksheet 1. If no worksheet matches, the sheet WINDOW2 marks
        // as displayed is used, then sheet 0.
        int active = -1;
        for (size_t i = 0; i < xls.sheetOrdinal.size(); ++i)
            if (xls.sheetOrdinal[i] == xls.activeSheet) active = static_cast<int>(i);
        for (size_t i = 0; active < 0 && i < xls.sheets.size(); ++i)
            if (xls.sheets[i].displayed) active = static_cast<int>(i);
        m_book->setActiveSheetIndex(active < 0 ? 0 : active);
        for (const XlsDefinedName& n : xls.definedNames)
            m_book->addDefinedName({n.name, n.sheet, n.formula, n.hidden});
        if (xls.formulasKeptAsValues > 0)
            LogMessage("Workbook: " + std::to_string(xls.formulasKeptAsValues) +
                       " formula(s) of the .xls file kept as values only: their formulas refer to what an "
                       ".xlsx file cannot hold (other workbooks, add-in or macro functions) or are damaged");
        // Marked unchanged so that a freshly loaded workbook does not count as edited.
        m_book->markUnchanged();
        return std::move(m_book);
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;

    uint32_t styleOf(const XlsBook& xls, uint16_t xf) {
        // An XF index past the table has no style (0).
        if (xf >= m_styleOf.size()) return 0;
        uint32_t& slot = m_styleOf[xf];
        if (slot == kNone) slot = m_book->addStyle(toStyle(xls, xls.xfs[xf]));
        return slot;
    }

    uint32_t poolIndex(const XlsBook& xls, uint32_t index) {
        // A cell may carry any string index, so it is checked here. The XlsError becomes a
        // WorkbookError in buildModel.
        if (index >= xls.strings.size()) throw XlsError("damaged .xls file: string index out of range");
        // The file's string table grows while sheets are read (LABEL and STRING texts), so the map
        // grows whenever an index reaches past it.
        if (index >= m_poolIndex.size()) m_poolIndex.resize(xls.strings.size(), kNone);
        uint32_t& slot = m_poolIndex[index];
        if (slot == kNone) slot = m_book->strings().add(xls.strings[index]);
        return slot;
    }

    std::unique_ptr<Workbook> m_book;
    Sheet* m_sheet = nullptr;
    std::vector<uint32_t> m_styleOf;   // XF index -> model style
    std::vector<uint32_t> m_poolIndex; // the file's string index -> string pool index
};

namespace {

// Runs a parse into a fresh model; a sheet whose cells are out of order sends the whole parse round again,
// its cells gathered and sorted first.
template <class Parse> std::unique_ptr<Workbook> buildModel(const Parse& parse) {
    try {
        try {
            XlsModelBuilder builder;
            // If this pass throws XlsCellsOutOfOrder, this builder and its half-built model are
            // dropped, and the sorted pass starts from nothing.
            const XlsBook xls = parse(builder, XlsCellOrder::AsStored);
            return builder.finish(xls);
        } catch (const XlsCellsOutOfOrder&) {
        }
        XlsModelBuilder builder;
        const XlsBook xls = parse(builder, XlsCellOrder::Sorted);
        return builder.finish(xls);
    } catch (const WorkbookError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw WorkbookError("the .xls workbook is too large to load");
    } catch (const std::exception& e) {
        throw WorkbookError(e.what());
    }
}

} // namespace

std::unique_ptr<Workbook> readXlsWorkbookFromBytes(std::string bytes) {
    std::string stream;
    try {
        // Extracting the stream fails the same ways as parsing it, so the same conversions apply.
        stream = xlsWorkbookStream(std::move(bytes));
    } catch (const std::bad_alloc&) {
        throw WorkbookError("the .xls workbook is too large to load");
    } catch (const std::exception& e) {
        throw WorkbookError(e.what());
    }
    // The stream is captured by reference, so both passes parse the same bytes without copying
    // them.
    return buildModel([&](XlsSink& sink, XlsCellOrder order) { return parseXlsStream(stream, sink, order); });
}

std::unique_ptr<Workbook> readXlsWorkbook(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw WorkbookError("Cannot open " + path + ": " + std::strerror(errno));
    // A compound file is read piece by piece: its bytes are never held whole beside the model built from
    // them. Anything else (a bare record stream, an .xlsx package or a web page under an .xls name) is read
    // whole first.
    struct stat st {};
    // A compound file has a 512-byte header, so smaller or non-regular files skip the piecewise
    // path. The header is also probed with pread, which leaves the file offset untouched.
    if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 512) {
        char head[512];
        if (::pread(file.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
            CfbReader::looksLikeCfb(std::string_view(head, sizeof head))) {
            try {
                return buildModel([&](XlsSink& sink, XlsCellOrder order) {
                    return parseXlsCompoundFile(file.get(), static_cast<uint64_t>(st.st_size), sink, order);
                });
            } catch (const WorkbookError& e) {
                // Only WorkbookError reaches here, because buildModel converts everything else;
                // the path is added in front of its message.
                throw WorkbookError("Cannot load " + path + ": " + e.what());
            }
        }
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WorkbookError("Cannot open " + path + ": " + std::strerror(errno));
    // The size comes from seeking to the end; a failed tellg gives -1 and is rejected below.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0) throw WorkbookError("Cannot read " + path);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (!in.read(bytes.data(), size)) throw WorkbookError("Cannot read " + path);
    in.close();
    // Files saved by other programs as ".xls" are sometimes .xlsx packages (zip) inside.
    if (bytes.rfind("PK\x03\x04", 0) == 0) return readXlsxWorkbook(path);
    try {
        // The bytes are moved, so the whole file is not held twice while the stream is extracted.
        return readXlsWorkbookFromBytes(std::move(bytes));
    } catch (const WorkbookError& e) {
        throw WorkbookError("Cannot load " + path + ": " + e.what());
    }
}

} // namespace plat
