/*
 * Turns a workbook model into the bytes of a BIFF8 .xls file: one "Workbook" stream inside a
 * compound file. Writer::run first checks every sheet against the .xls limits, then collectStyles
 * turns each used style into a cell XF and, along the way, fills the font, number format and
 * palette tables. Next it builds each sheet's substream, which gathers the shared strings, and
 * only then the globals, whose BOUNDSHEET offsets are patched in once every size is known. The
 * order matters: cell records need m_xfOf, and the SST can only be written after every sheet has
 * added its strings.
 */
#include "platform/workbook/XlsWriter.h"

#include "platform/workbook/Cfb.h"
#include "platform/workbook/FileReplacement.h"
#include "platform/workbook/XlsParser.h"
#include "platform/workbook/XlsxPackage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <unordered_map>

namespace plat {

namespace {

// Largest data part of one BIFF8 record; longer content has to go on in CONTINUE records.
constexpr size_t kMaxRecordData = 8224;
constexpr int kMaxXlsRows = 65536;
constexpr int kMaxXlsCols = 256;
constexpr size_t kMaxTextUnits = 32767;

// 40000 -> "40,000"
std::string withThousands(size_t n) {
    std::string digits = std::to_string(n);
    // Walks back from the end in steps of three: "40000" gets a comma at position 2, giving
    // "40,000", and the loop stops because the next position is -1.
    for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<size_t>(i), 1, ',');
    return digits;
}

// BIFF numbers are little-endian: low byte first.
void put16(std::string& b, uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v & 0xFFFF));
    put16(b, static_cast<uint16_t>(v >> 16));
}
// Writes the eight bytes of the double exactly as they lie in memory.
void putDouble(std::string& b, double d) {
    char raw[8];
    std::memcpy(raw, &d, 8);
    b.append(raw, 8);
}

// Record layout is a 16-bit type, a 16-bit data length (the size cut to 16 bits), then the data.
void record(std::string& out, uint16_t type, std::string_view data) {
    put16(out, type);
    put16(out, static_cast<uint16_t>(data.size()));
    out.append(data);
}

// UTF-8 to UTF-16 code units; an ill-formed sequence becomes U+FFFD.
std::u16string toUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            // Number of continuation bytes the lead byte calls for; -1 marks a byte that cannot
            // start a sequence.
            int extra = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
            // All continuation bytes must lie inside the input, or the lead byte alone becomes
            // U+FFFD.
            if (extra > 0 && i + static_cast<size_t>(extra) < s.size() + 0) {
                // Keeps the payload bits of the lead byte: 0x1F for two-byte, 0x0F for three-byte
                // and 0x07 for four-byte sequences.
                char32_t v = c & (0x3F >> extra);
                bool ok = true;
                for (int k = 1; k <= extra; ++k) {
                    const auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
                    if ((cc & 0xC0) != 0x80) {
                        ok = false;
                        break;
                    }
                    v = (v << 6) | (cc & 0x3F);
                }
                // Rejects overlong forms, such as 0xC0 0x80 used for U+0000, along with surrogates
                // and values above U+10FFFF; on any rejection len stays 1, so decoding resumes at
                // the next byte.
                const char32_t minimum = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
                if (ok && v >= minimum && v <= 0x10FFFF && !(v >= 0xD800 && v < 0xE000)) {
                    cp = v;
                    len = static_cast<size_t>(extra) + 1;
                }
            }
        }
        i += len;
        // Code points above the BMP become a surrogate pair, e.g. U+1F600: 0xF600 gives 0xD83D
        // then 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// True when every unit fits in one byte, so the string can use the compressed form (option byte
// 0).
bool compressible(const std::u16string& s) {
    for (char16_t c : s)
        if (c > 0xFF) return false;
    return true;
}

void appendChars(std::string& b, const std::u16string& s, size_t from, size_t count, bool high) {
    for (size_t i = from; i < from + count; ++i) {
        if (high)
            put16(b, s[i]);
        else
            b.push_back(static_cast<char>(s[i] & 0xFF));
    }
}

// XLUnicodeString (two-byte count) or ShortXLUnicodeString (one-byte count).
std::string unicodeString(std::string_view utf8, bool longCount) {
    // The count stored is in UTF-16 units, not UTF-8 bytes, and is cut to 8 or 16 bits.
    const auto s = toUtf16(utf8);
    std::string b;
    if (longCount)
        put16(b, static_cast<uint16_t>(s.size()));
    else
        b.push_back(static_cast<char>(s.size()));
    const bool high = !compressible(s);
    b.push_back(high ? 1 : 0);
    appendChars(b, s, 0, s.size(), high);
    return b;
}

bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, 8) == 0;
}

// The RK form of a number when it holds the value exactly.
bool toRk(double v, uint32_t& rk) {
    // RK packs a number into 32 bits; the two low bits say whether the rest is an integer and
    // whether it is divided by 100.
    if (!std::isfinite(v)) return false;
    // Integer form: a 30-bit signed value shifted left by 2 with flag 2, e.g. 42 gives 170;
    // decoding it back must give identical bits.
    if (v == std::floor(v) && v >= -536870912.0 && v < 536870912.0) {
        const uint32_t c = (static_cast<uint32_t>(static_cast<int32_t>(v)) << 2) | 2u;
        if (sameBits(decodeRk(c), v)) return rk = c, true;
    }
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    // Float form keeps the top 30 bits of the double, so the low 34 bits must be zero; 0.5
    // (0x3FE0000000000000) gives 0x3FE00000.
    if ((bits & 0x3FFFFFFFFull) == 0) {
        rk = static_cast<uint32_t>(bits >> 32);
        return true;
    }
    // Integer-over-100 form with flags 3, e.g. 1.25 gives 125, stored as 503; the decode check
    // rejects values whose product with 100 does not map back exactly.
    const double t = v * 100.0;
    if (t == std::floor(t) && t >= -536870912.0 && t < 536870912.0) {
        const uint32_t c = (static_cast<uint32_t>(static_cast<int32_t>(t)) << 2) | 3u;
        if (sameBits(decodeRk(c), v)) return rk = c, true;
    }
    return false;
}

uint8_t borderCode(const std::string& name) {
    static const std::pair<const char*, uint8_t> names[] = {
        {"thin", 1},         {"medium", 2},         {"dashed", 3},      {"dotted", 4},
        {"thick", 5},        {"double", 6},         {"hair", 7},        {"mediumDashed", 8},
        {"dashDot", 9},      {"mediumDashDot", 10}, {"dashDotDot", 11}, {"mediumDashDotDot", 12},
        {"slantDashDot", 13}};
    // An empty name or "none" means no border; any name not in the table falls back to thin (1).
    if (name.empty() || name == "none") return 0;
    for (const auto& [n, c] : names)
        if (name == n) return c;
    return 1;
}

// The 56 changeable colours; exact matches use the default slot, other colours take over slots from the end.
class Palette {
public:
    // Slot i holds the colour for palette index i + 8, starting from the default colours.
    Palette() {
        for (int i = 0; i < 56; ++i)
            m_rgb[i] = xlsDefaultColor(static_cast<uint16_t>(i + 8));
    }
    // First pass: an exact colour match reuses that slot and marks it taken, so later colours
    // cannot overwrite it.
    uint16_t index(uint32_t rgb) {
        for (int i = 0; i < 56; ++i)
            if (m_rgb[i] == rgb && (m_taken[i] || !m_replaced[i])) {
                m_taken[i] = true;
                return static_cast<uint16_t>(i + 8);
            }
        // Second pass: the new colour overwrites the highest free slot, working down from index
        // 63, and the palette becomes modified so a PALETTE record is written.
        for (int i = 55; i >= 0; --i)
            if (!m_taken[i]) {
                m_rgb[i] = rgb;
                m_taken[i] = m_replaced[i] = true;
                m_modified = true;
                return static_cast<uint16_t>(i + 8);
            }
        // All 56 slots taken: the nearest colour by squared RGB distance is used, e.g. 0x010203
        // against 0x000000 is 1 + 4 + 9 = 14.
        int best = 0;
        long bestDist = -1;
        for (int i = 0; i < 56; ++i) {
            const long dr =
                static_cast<long>((m_rgb[i] >> 16) & 0xFF) - static_cast<long>((rgb >> 16) & 0xFF);
            const long dg = static_cast<long>((m_rgb[i] >> 8) & 0xFF) - static_cast<long>((rgb >> 8) & 0xFF);
            const long db = static_cast<long>(m_rgb[i] & 0xFF) - static_cast<long>(rgb & 0xFF);
            const long d = dr * dr + dg * dg + db * db;
            if (bestDist < 0 || d < bestDist) bestDist = d, best = i;
        }
        return static_cast<uint16_t>(best + 8);
    }
    bool modified() const { return m_modified; }
    // PALETTE data: the count 56, then four bytes per colour: red, green, blue and a zero byte.
    std::string record() const {
        std::string d;
        put16(d, 56);
        for (uint32_t c : m_rgb) {
            d.push_back(static_cast<char>((c >> 16) & 0xFF));
            d.push_back(static_cast<char>((c >> 8) & 0xFF));
            d.push_back(static_cast<char>(c & 0xFF));
            d.push_back(0);
        }
        return d;
    }

private:
    // RGB values for indices 8..63.
    std::array<uint32_t, 56> m_rgb{};
    // Slot is already used by some written colour and must not be replaced.
    std::array<bool, 56> m_taken{};
    std::array<bool, 56> m_replaced{};
    bool m_modified = false;
};

class Writer {
public:
    explicit Writer(const Workbook& book) : m_book(book) {}

    std::string run() {
        if (m_book.sheetCount() == 0) throw WorkbookError("an .xls workbook needs at least one sheet");
        for (int i = 0; i < m_book.sheetCount(); ++i)
            checkSheet(*m_book.sheet(i));
        // Must come before the sheet streams, because cellRecords looks up m_xfOf.
        collectStyles();
        // The sheet shown on opening must be a visible one.
        m_active = std::clamp(m_book.activeSheetIndex(), 0, m_book.sheetCount() - 1);
        // When every sheet is hidden, the clamped index stays as it is.
        if (m_book.sheet(m_active)->hidden())
            for (int i = 0; i < m_book.sheetCount(); ++i)
                if (!m_book.sheet(i)->hidden()) {
                    m_active = i;
                    break;
                }

        // Sheets are built before the globals so that the SST holds every string the cells refer
        // to.
        std::vector<std::string> sheets;
        for (int i = 0; i < m_book.sheetCount(); ++i)
            sheets.push_back(sheetStream(*m_book.sheet(i), i));

        std::string g = globals();
        std::vector<size_t> offsetAt;
        for (int i = 0; i < m_book.sheetCount(); ++i) {
            const Sheet& s = *m_book.sheet(i);
            std::string d;
            // Position of the BOUNDSHEET stream-offset field: the record data starts 4 bytes after
            // its type and length header.
            offsetAt.push_back(g.size() + 4);
            // Placeholder offset, patched below once the size of the globals is final.
            put32(d, 0);
            d.push_back(s.hidden() ? 1 : 0);
            // Sheet type 0: an ordinary worksheet.
            d.push_back(0);
            d += unicodeString(s.name(), false);
            record(g, 0x0085, d);
        }
        sstRecords(g);
        record(g, 0x000A, {});
        // Sheet i starts after the whole globals part plus the sheets before it; the patch writes
        // the 4-byte offset little-endian.
        size_t pos = g.size();
        for (size_t i = 0; i < sheets.size(); ++i) {
            const auto p = static_cast<uint32_t>(pos);
            for (int k = 0; k < 4; ++k)
                g[offsetAt[i] + static_cast<size_t>(k)] = static_cast<char>((p >> (8 * k)) & 0xFF);
            pos += sheets[i].size();
        }
        for (auto& s : sheets)
            g += s;
        return g;
    }

private:
    void checkSheet(const Sheet& s) {
        // The name limit is counted in UTF-16 units, the unit the BOUNDSHEET name is stored in.
        if (s.name().empty() || toUtf16(s.name()).size() > 31)
            throw WorkbookError("the sheet name \"" + s.name() +
                                "\" does not fit an .xls file (1 to 31 characters)");
        if (s.rowCount() > kMaxXlsRows)
            throw WorkbookError(
                "the sheet \"" + s.name() +
                "\" has more than 65,536 rows, which an .xls file cannot hold; save it as .xlsx");
        for (int r = 0; r < s.rowCount(); ++r) {
            Row* row = s.row(r);
            if (!row || row->cellCount() == 0) continue;
            // The last cell of a row is taken as its rightmost one.
            if (row->cellAt(row->cellCount() - 1).column() >= kMaxXlsCols)
                throw WorkbookError(
                    "the sheet \"" + s.name() +
                    "\" has more than 256 columns, which an .xls file cannot hold; save it as .xlsx");
        }
    }

    // Every style in use gets an XF: model style 0 is XF 15 (the default cell format), others follow.
    void collectStyles() {
        // Style 0 is marked unconditionally, so the model needs at least one style.
        std::vector<bool> used(m_book.styles().size(), false);
        used[0] = true;
        // Style indices beyond the style table are ignored here; xfOf later maps them to XF 15.
        auto mark = [&](uint32_t s) {
            if (s < used.size()) used[s] = true;
        };
        for (int i = 0; i < m_book.sheetCount(); ++i) {
            const Sheet& s = *m_book.sheet(i);
            for (const auto& ci : s.columns())
                if (ci.style) mark(*ci.style);
            for (int r = 0; r < s.rowCount(); ++r) {
                Row* row = s.row(r);
                if (!row) continue;
                if (auto st = row->styleIndex()) mark(*st);
                for (CellRef c : *row)
                    mark(c.styleIndex());
            }
        }
        m_xfOf.assign(used.size(), 15);
        const FontStyle& defaultFont = m_book.styles()[0].font;
        m_fonts.push_back(defaultFont);
        // XFs 0..14 are the style XFs written in globals and 15 is model style 0, so other used
        // styles number from 16 in index order; used styles 0, 3 and 7 become XFs 15, 16 and 17.
        uint16_t next = 16;
        for (size_t i = 0; i < used.size(); ++i) {
            if (!used[i]) continue;
            if (i > 0) {
                if (next >= 4000)
                    throw WorkbookError("the workbook has more cell formats than an .xls file can hold");
                m_xfOf[i] = next++;
            }
            // m_xfRecords grows in the same order, so record k is written as XF 15 + k.
            m_xfRecords.push_back(cellXf(m_book.styles()[i]));
        }
    }

    uint16_t fontIndex(const FontStyle& f) {
        for (size_t i = 0; i < m_fonts.size(); ++i)
            if (m_fonts[i] == f) return static_cast<uint16_t>(i == 0 ? 0 : i + 4); // BIFF skips index 4
        m_fonts.push_back(f);
        return static_cast<uint16_t>(m_fonts.size() - 1 + 4);
    }

    uint16_t formatIndex(const std::string& code) {
        if (code.empty() || code == "General") return 0;
        // Codes equal to a built-in format 1..49 reuse that number; others get numbers from 164
        // upward in order of first use.
        for (uint16_t i = 1; i <= 49; ++i)
            if (xlsBuiltinFormat(i) == code) return i;
        auto it = m_formats.find(code);
        if (it != m_formats.end()) return it->second;
        const auto index = static_cast<uint16_t>(164 + m_formats.size());
        m_formats.emplace(code, index);
        m_formatOrder.push_back(code);
        return index;
    }

    uint16_t colorIndex(const Rgb& c, uint16_t automatic) {
        // Only the low 24 RGB bits go to the palette; an absent colour gets the caller's automatic
        // index.
        return c ? m_palette.index(*c & 0xFFFFFF) : automatic;
    }

    std::string cellXf(const CellStyle& s) {
        std::string d;
        put16(d, fontIndex(s.font));
        put16(d, formatIndex(s.numberFormat));
        // Protection and type word: only the locked bit is set, with the Normal style XF as
        // parent.
        put16(d, 0x0001); // locked, cell format, parent: the Normal style
        uint8_t v = 2;
        switch (s.vAlign) {
        case VAlign::Top:
            v = 0;
            break;
        case VAlign::Center:
            v = 1;
            break;
        case VAlign::Justify:
            v = 3;
            break;
        case VAlign::Distributed:
            v = 4;
            break;
        default:
            v = 2;
            break;
        }
        // Alignment byte: horizontal alignment in bits 0-2, wrap in bit 3, vertical alignment in
        // bits 4-6, with bottom (2) as the default.
        d.push_back(static_cast<char>((static_cast<uint8_t>(s.hAlign) & 7) | (s.wrap ? 8 : 0) | (v << 4)));
        d.push_back(static_cast<char>(std::clamp(s.rotation, 0, 255)));
        d.push_back(static_cast<char>(std::clamp(s.indent, 0, 15)));
        d.push_back(static_cast<char>(0xFC)); // every attribute group is set here, not inherited
        const BorderSide* sides[4] = {&s.left, &s.right, &s.top, &s.bottom};
        uint16_t dg = 0;
        uint16_t icv[4];
        for (int i = 0; i < 4; ++i) {
            const uint8_t code = borderCode(sides[i]->style);
            // Four border styles, four bits each, in the order left, right, top, bottom; thin left
            // and medium bottom give 0x2001.
            dg = static_cast<uint16_t>(dg | (code << (4 * i)));
            icv[i] = code ? colorIndex(sides[i]->color, 0x40) : 0;
        }
        put16(d, dg);
        put16(d, static_cast<uint16_t>((icv[0] & 0x7F) | ((icv[1] & 0x7F) << 7)));
        const int patternNumber = s.pattern ? fillPatternNumber(s.pattern->type) : 0;
        // The pattern goes in the top six bits; a plain fill colour without a pattern becomes
        // pattern 1, the solid fill.
        const uint32_t fill = patternNumber > 0 ? static_cast<uint32_t>(patternNumber) : s.fill ? 1u : 0u;
        put32(d, (icv[2] & 0x7Fu) | ((icv[3] & 0x7Fu) << 7) | (fill << 26));
        // With a pattern, the pattern's own colours are used; with a plain fill, that colour is
        // the foreground. 0x40 and 0x41 are the automatic fore and back colours.
        const uint16_t fore = patternNumber > 0 ? colorIndex(s.pattern->fore, 0x40)
                              : s.fill          ? colorIndex(s.fill, 0x40)
                                                : 0x40;
        const uint16_t back = patternNumber > 0 ? colorIndex(s.pattern->back, 0x41) : 0x41;
        put16(d, static_cast<uint16_t>((fore & 0x7F) | ((back & 0x7F) << 7)));
        return d;
    }

    std::string fontRecord(const FontStyle& f) {
        std::string d;
        // Height in twentieths of a point, kept within 20..8191; an 11 pt font gives 220.
        put16(d, static_cast<uint16_t>(std::clamp(std::lround(f.size * 20), 20L, 8191L)));
        put16(d, static_cast<uint16_t>((f.bold ? 0x01 : 0) | (f.italic ? 0x02 : 0) | (f.strike ? 0x08 : 0)));
        // 0x7FFF is the automatic font colour; a set colour may take over a palette slot.
        put16(d, colorIndex(f.color, 0x7FFF));
        put16(d, f.bold ? 700 : 400);
        put16(d, 0); // no super- or subscript
        d.push_back(f.underline ? 1 : 0);
        d.push_back(0); // family
        d.push_back(0); // character set
        d.push_back(0);
        auto name = toUtf16(f.name.empty() ? std::string_view("Arial") : std::string_view(f.name));
        // The font name is cut to at most 31 UTF-16 units; an empty name is written as Arial.
        name.resize(std::min<size_t>(name.size(), 31)); // Excel's limit for font names
        const bool high = !compressible(name);
        d.push_back(static_cast<char>(name.size()));
        d.push_back(high ? 1 : 0);
        appendChars(d, name, 0, name.size(), high);
        return d;
    }

    std::string globals() {
        std::string g, d;
        auto rec16 = [&](uint16_t type, uint16_t v) {
            std::string x;
            put16(x, v);
            record(g, type, x);
        };
        d.clear();
        // BOF: BIFF8 version 0x0600 and substream type 5, the workbook globals.
        put16(d, 0x0600);
        put16(d, 0x0005);
        put16(d, 0x0DBB);
        put16(d, 0x07CC);
        put32(d, 0);
        put32(d, 0x0006);
        record(g, 0x0809, d);
        rec16(0x00E1, 0x04B0); // INTERFACEHDR
        rec16(0x00C1, 0);      // MMS
        record(g, 0x00E2, {}); // INTERFACEEND
        d = unicodeString("Tesmura", true);
        // The user name is padded with spaces to the fixed 112 bytes of the record.
        d.resize(112, ' ');
        record(g, 0x005C, d);  // WRITEACCESS
        rec16(0x0042, 0x04B0); // CODEPAGE: UTF-16
        rec16(0x0161, 0);      // DSF
        d.clear();
        for (int i = 0; i < m_book.sheetCount(); ++i)
            put16(d, static_cast<uint16_t>(i + 1));
        record(g, 0x013D, d);  // TABID
        rec16(0x009C, 0x000E); // FNGROUPCOUNT
        // A run of globals records, each written with the value 0.
        for (uint16_t t : {0x0019, 0x0012, 0x0063, 0x0013, 0x01AF, 0x01BC, 0x0040, 0x008D})
            rec16(t, 0);
        d.clear();
        put16(d, 0x0168);
        put16(d, 0x005A);
        put16(d, 0x3FCF);
        put16(d, 0x2A4E);
        put16(d, 0x0038);
        // Index of the sheet shown when the workbook opens.
        put16(d, static_cast<uint16_t>(m_active));
        put16(d, 0);
        put16(d, 1);
        put16(d, 0x0258);
        record(g, 0x003D, d); // WINDOW1
        // A value of 1 selects the 1904 date system.
        rec16(0x0022, m_book.date1904() ? 1 : 0);
        rec16(0x000E, 1); // PRECISION
        rec16(0x01B7, 0); // REFRESHALL
        rec16(0x00DA, 0); // BOOKBOOL

        // Font records are built here, and their colours can still change the palette; that is why
        // the PALETTE record comes after them.
        std::vector<std::string> fonts;
        for (const auto& f : m_fonts)
            fonts.push_back(fontRecord(f));
        // Four copies of the default font fill indices 0..3.
        for (int i = 0; i < 4; ++i)
            record(g, 0x0031, fonts[0]);
        for (size_t i = 1; i < fonts.size(); ++i)
            record(g, 0x0031, fonts[i]);
        for (const auto& code : m_formatOrder) {
            d.clear();
            put16(d, m_formats[code]);
            d += unicodeString(code, true);
            record(g, 0x041E, d);
        }
        // Style formats 0..14 as Excel writes them, then the cell formats.
        for (int i = 0; i < 15; ++i) {
            d.clear();
            put16(d, 0);
            put16(d, 0);
            put16(d, 0xFFF5);
            d.push_back(0x20);
            d.push_back(0);
            d.push_back(0);
            // The first of the 15 style XFs is the Normal style; the other 14 carry the 0xF4
            // attribute flags.
            d.push_back(static_cast<char>(i == 0 ? 0x00 : 0xF4));
            put16(d, 0);
            put16(d, 0);
            put32(d, 0);
            put16(d, 0x20C0);
            record(g, 0x00E0, d);
        }
        // Cell XFs start at index 15, matching the numbers handed out in collectStyles.
        for (const auto& xf : m_xfRecords)
            record(g, 0x00E0, xf);
        d.clear();
        // Built-in style flag with XF 0, built-in style 0 (Normal), level 0xFF.
        put16(d, 0x8000);
        d.push_back(0);
        d.push_back(static_cast<char>(0xFF));
        record(g, 0x0293, d); // STYLE: Normal
        if (m_palette.modified()) record(g, 0x0092, m_palette.record());
        rec16(0x0160, 1); // USESELFS
        return g;
    }

    // Each string is stored once; every call, repeated or new, counts one reference, which the SST
    // header reports next to the unique count.
    uint32_t sstIndex(std::string_view text) {
        auto it = m_sstIndex.find(text);
        if (it != m_sstIndex.end()) {
            ++m_sstRefs;
            return it->second;
        }
        const auto index = static_cast<uint32_t>(m_sst.size());
        m_sst.push_back(text);
        m_sstIndex.emplace(text, index);
        ++m_sstRefs;
        return index;
    }

    // SST with CONTINUE records; character data split at a record boundary restarts with its option byte.
    void sstRecords(std::string& g) {
        std::string cur;
        // SST header: total references, then the number of unique strings.
        put32(cur, m_sstRefs);
        put32(cur, static_cast<uint32_t>(m_sst.size()));
        uint16_t type = 0x00FC;
        // The first flush writes the SST record itself, and every later one writes a CONTINUE.
        auto flush = [&] {
            record(g, type, cur);
            cur.clear();
            type = 0x003C;
        };
        for (std::string_view text : m_sst) {
            const auto s = toUtf16(text);
            const bool high = !compressible(s);
            const size_t unit = high ? 2 : 1;
            // A string's count and option byte must not be split, so a new record starts unless
            // there is room for them plus one character unit (an empty string needs only the 3
            // bytes).
            if (kMaxRecordData - cur.size() < 3 + (s.empty() ? 0 : unit)) flush();
            put16(cur, static_cast<uint16_t>(s.size()));
            cur.push_back(high ? 1 : 0);
            size_t done = 0;
            // A 5000-unit two-byte string in a fresh SST fills 4106 units ((8224 - 11) / 2); the
            // remaining 894 go into a CONTINUE after a repeated option byte.
            while (done < s.size()) {
                size_t avail = (kMaxRecordData - cur.size()) / unit;
                if (avail == 0) {
                    flush();
                    cur.push_back(high ? 1 : 0);
                    // The repeated option byte takes one byte of the new record's room.
                    avail = (kMaxRecordData - 1) / unit;
                }
                const size_t take = std::min(avail, s.size() - done);
                appendChars(cur, s, done, take, high);
                done += take;
            }
        }
        flush();
    }

    std::string sheetStream(const Sheet& s, int sheetIndex) {
        // Kept for rowRecord, which falls back to it for rows without their own height.
        m_defaultRowHeight = s.defaultRowHeight();
        std::string out, d;
        auto rec16 = [&](uint16_t type, uint16_t v) {
            std::string x;
            put16(x, v);
            record(out, type, x);
        };
        put16(d, 0x0600);
        // Substream type 0x0010: a worksheet.
        put16(d, 0x0010);
        put16(d, 0x0DBB);
        put16(d, 0x07CC);
        put32(d, 0);
        put32(d, 0x0006);
        record(out, 0x0809, d);
        rec16(0x000D, 1);   // CALCMODE automatic
        rec16(0x000C, 100); // CALCCOUNT
        rec16(0x000F, 1);   // REFMODE A1
        rec16(0x0011, 0);   // ITERATION
        d.clear();
        putDouble(d, 0.001);
        record(out, 0x0010, d); // DELTA
        rec16(0x005F, 1);       // SAVERECALC
        d.clear();
        put16(d, 0);
        // Default row height in twips: 15 points gives 300.
        put16(d, static_cast<uint16_t>(std::lround(s.defaultRowHeight() * 20)));
        record(out, 0x0225, d); // DEFAULTROWHEIGHT
        rec16(0x0081, 0x04C1);  // WSBOOL
        if (auto w = s.defaultColumnWidth())
            rec16(0x0055, static_cast<uint16_t>(std::clamp(std::lround(*w), 0L, 255L)));
        for (const auto& ci : s.columns()) {
            // Ranges starting outside the 256 columns, or reversed, are dropped; the end is cut to
            // column 255.
            if (ci.first < 0 || ci.first >= kMaxXlsCols || ci.last < ci.first) continue;
            d.clear();
            put16(d, static_cast<uint16_t>(ci.first));
            put16(d, static_cast<uint16_t>(std::min(ci.last, kMaxXlsCols - 1)));
            const double w = ci.width.value_or(s.defaultColumnWidth().value_or(8.43));
            // Width in 1/256 of a character: 8.43 gives 2158.
            put16(d, static_cast<uint16_t>(std::clamp(std::lround(w * 256), 0L, 65535L)));
            put16(d, ci.style ? xfOf(*ci.style) : 15);
            // Bit 0 hides the columns; bit 1 marks a width set explicitly.
            put16(d, static_cast<uint16_t>((ci.hidden ? 1 : 0) | (ci.width ? 2 : 0)));
            put16(d, 0);
            record(out, 0x007D, d);
        }

        int firstRow = -1, lastRow = -1, firstCol = kMaxXlsCols, lastCol = -1;
        for (int r = 0; r < s.rowCount(); ++r) {
            Row* row = s.row(r);
            if (!row || row->cellCount() == 0) continue;
            if (firstRow < 0) firstRow = r;
            lastRow = r;
            firstCol = std::min(firstCol, row->cellAt(0).column());
            lastCol = std::max(lastCol, row->cellAt(row->cellCount() - 1).column());
        }
        d.clear();
        put32(d, firstRow < 0 ? 0 : static_cast<uint32_t>(firstRow));
        // Row and column ends are exclusive (last + 1); a sheet without cells writes all zeros.
        put32(d, firstRow < 0 ? 0 : static_cast<uint32_t>(lastRow + 1));
        put16(d, static_cast<uint16_t>(firstRow < 0 ? 0 : firstCol));
        put16(d, static_cast<uint16_t>(firstRow < 0 ? 0 : lastCol + 1));
        put16(d, 0);
        record(out, 0x0200, d); // DIMENSIONS

        // Rows in blocks of 32: the ROW records, then the cells of those rows.
        for (int block = 0; block < s.rowCount(); block += 32) {
            const int end = std::min(block + 32, s.rowCount());
            for (int r = block; r < end; ++r)
                if (Row* row = s.row(r)) rowRecord(out, *row);
            for (int r = block; r < end; ++r)
                if (Row* row = s.row(r)) cellRecords(out, *row);
        }

        const auto& merges = s.merges();
        for (size_t i = 0; i < merges.size();) {
            std::vector<const CellRange*> chunk;
            // At most 1026 ranges per MERGEDCELLS record, keeping 2 + 1026 × 8 = 8210 bytes within
            // the record limit; ranges outside the .xls grid are skipped but still advance i.
            for (; i < merges.size() && chunk.size() < 1026; ++i) {
                const CellRange& m = merges[i];
                if (m.firstRow < 0 || m.firstCol < 0 || m.lastRow >= kMaxXlsRows || m.lastCol >= kMaxXlsCols)
                    continue;
                chunk.push_back(&m);
            }
            if (chunk.empty()) continue;
            d.clear();
            put16(d, static_cast<uint16_t>(chunk.size()));
            for (const CellRange* m : chunk) {
                put16(d, static_cast<uint16_t>(m->firstRow));
                put16(d, static_cast<uint16_t>(m->lastRow));
                put16(d, static_cast<uint16_t>(m->firstCol));
                put16(d, static_cast<uint16_t>(m->lastCol));
            }
            record(out, 0x00E5, d);
        }

        const Pane pane = s.pane();
        // A pane is frozen only with at least one frozen row or column, and both counts must lie
        // within the .xls limits.
        const bool frozen = (pane.frozenRows > 0 || pane.frozenCols > 0) && pane.frozenRows < kMaxXlsRows &&
                            pane.frozenCols < kMaxXlsCols;
        const bool active = sheetIndex == m_active;
        d.clear();
        // Frozen panes and the active sheet each add their own WINDOW2 option bits to the base
        // flags.
        put16(d, static_cast<uint16_t>(0x00B6 | (frozen ? 0x0108 : 0) | (active ? 0x0600 : 0)));
        put16(d, 0);
        put16(d, 0);
        put32(d, 0x40);
        put16(d, 0);
        put16(d, 0);
        put32(d, 0);
        record(out, 0x023E, d); // WINDOW2
        if (frozen) {
            d.clear();
            // The split position and the top-left cell of the scrolling pane both equal the frozen
            // column and row counts.
            put16(d, static_cast<uint16_t>(std::max(0, pane.frozenCols)));
            put16(d, static_cast<uint16_t>(std::max(0, pane.frozenRows)));
            put16(d, static_cast<uint16_t>(std::max(0, pane.frozenRows)));
            put16(d, static_cast<uint16_t>(std::max(0, pane.frozenCols)));
            // Active pane: 0 when frozen both ways, 2 for frozen rows only, 1 for frozen columns
            // only.
            d.push_back(pane.frozenRows > 0 && pane.frozenCols > 0 ? 0 : pane.frozenRows > 0 ? 2 : 1);
            d.push_back(0);
            record(out, 0x0041, d); // PANE
        }
        record(out, 0x000A, {});
        return out;
    }

    // Style indices not known to collectStyles fall back to the default cell XF 15.
    uint16_t xfOf(uint32_t style) const { return style < m_xfOf.size() ? m_xfOf[style] : 15; }

    void rowRecord(std::string& out, Row& row) {
        const auto height = row.height();
        const auto rowStyle = row.styleIndex();
        // A row with no cells, height, hidden state or style needs no ROW record.
        if (row.cellCount() == 0 && !height && !row.hidden() && !rowStyle) return;
        std::string d;
        put16(d, static_cast<uint16_t>(row.index()));
        put16(d, static_cast<uint16_t>(row.cellCount() ? row.cellAt(0).column() : 0));
        put16(d, static_cast<uint16_t>(row.cellCount() ? row.cellAt(row.cellCount() - 1).column() + 1 : 0));
        // Row height in twips, kept within 0..8192.
        put16(d, static_cast<uint16_t>(
                     std::clamp(std::lround(height.value_or(m_defaultRowHeight) * 20), 0L, 8192L)));
        put16(d, 0);
        put16(d, 0);
        uint32_t flags = 0x0100;
        if (row.hidden()) flags |= 0x20;
        if (height) flags |= 0x40;
        // Bit 0x80 says the row has its own format, and the XF goes in bits 16-27; XF 17 gives
        // 0x00110180. Unstyled rows still carry XF 15.
        if (rowStyle)
            flags |= 0x80 | (static_cast<uint32_t>(xfOf(*rowStyle)) << 16);
        else
            flags |= 15u << 16;
        put32(d, flags);
        record(out, 0x0208, d);
    }

    void cellRecords(std::string& out, Row& row) {
        std::string d;
        for (CellRef c : row) {
            const auto r = static_cast<uint16_t>(row.index());
            const auto col = static_cast<uint16_t>(c.column());
            const uint16_t xf = xfOf(c.styleIndex());
            d.clear();
            put16(d, r);
            put16(d, col);
            put16(d, xf);
            // A formula cell is written as its cached value only, as an ordinary value cell.
            CellType t = c.type() == CellType::Formula ? c.cachedType() : c.type();
            switch (t) {
            case CellType::Number: {
                uint32_t rk;
                // RK record when the number packs exactly, otherwise the full 8-byte NUMBER
                // record.
                if (toRk(c.number(), rk)) {
                    put32(d, rk);
                    record(out, 0x027E, d);
                } else {
                    putDouble(d, c.number());
                    record(out, 0x0203, d);
                }
                break;
            }
            case CellType::Text: {
                const std::string_view text = c.text();
                // The length is checked in UTF-16 units, the unit an .xls cell's text limit
                // counts.
                if (const auto length = toUtf16(text).size(); length > kMaxTextUnits)
                    throw WorkbookError("the cell " + xlsx::cellRefText(r, col) + " of sheet \"" +
                                        row.sheet().name() + "\" holds " + withThousands(length) +
                                        " characters, more than the 32,767 an .xls cell can hold; "
                                        "save the workbook as .xlsx");
                put32(d, sstIndex(text));
                record(out, 0x00FD, d);
                break;
            }
            case CellType::Bool:
                d.push_back(c.boolean() ? 1 : 0);
                d.push_back(0);
                record(out, 0x0205, d);
                break;
            case CellType::Error: {
                // Boolean and error cells share one record; the second byte is 0 for a truth value
                // and 1 for an error code. A code of 0xFF from xlsErrorCode is written as 0x2A.
                uint8_t code = xlsErrorCode(c.error());
                d.push_back(static_cast<char>(code == 0xFF ? 0x2A : code));
                d.push_back(1);
                record(out, 0x0205, d);
                break;
            }
            default:
                record(out, 0x0201, d); // an existing empty cell stays a cell (merged areas, formats)
                break;
            }
        }
    }

    const Workbook& m_book;
    // Fonts by list position; position 0 is the default font, and fontIndex turns positions into
    // BIFF font indices.
    std::vector<FontStyle> m_fonts;
    // Custom number format codes mapped to their numbers from 164 upward.
    std::map<std::string, uint16_t> m_formats;
    // The custom codes in order of first use, the order their FORMAT records are written in.
    std::vector<std::string> m_formatOrder;
    // XF number for each model style index.
    std::vector<uint16_t> m_xfOf;
    std::vector<std::string> m_xfRecords;
    Palette m_palette;
    // Unique shared strings in SST order; m_sstIndex maps each one back to its position.
    std::vector<std::string_view> m_sst;
    std::unordered_map<std::string_view, uint32_t> m_sstIndex;
    uint32_t m_sstRefs = 0;
    int m_active = 0;
    double m_defaultRowHeight = 15;
};

} // namespace

std::string buildXlsBytes(const Workbook& book) {
    // The BIFF stream is stored as the single "Workbook" stream of a compound file.
    return buildCfb({{"Workbook", Writer(book).run()}});
}

void writeXlsWorkbook(const Workbook& book, const std::string& path) {
    writeFileContents(path, buildXlsBytes(book));
}

} // namespace plat
