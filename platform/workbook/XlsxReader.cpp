/*
 * Loads an .xlsx package into a Workbook model. The package relationships lead to the workbook
 * part, and that part's own relationships name the shared strings, styles, theme and sheet parts.
 * Theme and styles are parsed first because the ColorResolver and style table they yield are
 * needed by both the shared-string and sheet readers. Shared strings may then be parsed on another
 * thread while the sheets are read against a scratch workbook's string pool. When both are done,
 * the scratch texts are appended after the shared strings and the sheet indices are rebased. Every
 * ZipReader shares one atomic inflated-byte counter, and the handlers charge copies of one Budget
 * built on it, so a single expansion ceiling covers the whole load.
 */
#include "platform/workbook/XlsxReader.h"

#include "platform/workbook/Cfb.h"
#include "platform/workbook/XlsxPackage.h"
#include "platform/workbook/XlsxReaderInternal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace plat {

namespace {

// Relationship types that mark the package's main workbook part, in the transitional and strict
// forms; read compares each Relationship Type against them whole.
constexpr std::string_view kRelOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kStrictOfficeDocument =
    "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument";

// True when s ends with suffix; an empty suffix always matches. Relationship types are classified
// by their last segment with it, so any namespace prefix is accepted.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ---- relationships

struct Relationship {
    std::string id, type, target; // target resolved to a part name; empty for external targets
};

// Appends each Relationship element of a .rels part to a vector the caller owns. Elements lacking
// Id, Type or Target are dropped, and elements with other names are ignored.
class RelsHandler : public XmlHandler {
public:
    RelsHandler(std::string sourcePart, std::vector<Relationship>& out)
        : m_source(std::move(sourcePart)), m_out(out) {}
    void start(std::string_view name, const char** a) override {
        if (name != "Relationship") return;
        const char* id = attr(a, "Id");
        const char* type = attr(a, "Type");
        const char* target = attr(a, "Target");
        const char* mode = attr(a, "TargetMode");
        if (!id || !type || !target) return;
        Relationship r{id, type, {}};
        // External targets keep an empty target, and read skips relationships with empty targets;
        // every other target is resolved relative to the source part.
        if (!(mode && std::strcmp(mode, "External") == 0)) r.target = xlsx::resolveTarget(m_source, target);
        m_out.push_back(std::move(r));
    }
    void end(std::string_view) override {}

private:
    std::string m_source;
    std::vector<Relationship>& m_out;
};

// read passes an empty part for the package-level relationships. A missing rels part throws only
// when required is set; otherwise the result is an empty list.
std::vector<Relationship> readRels(const ZipReader& zip, const std::string& part, bool required) {
    std::vector<Relationship> rels;
    const std::string relsPart = xlsx::relsPartFor(part);
    if (zip.find(relsPart) < 0) {
        if (required) throw WorkbookError("Damaged workbook: " + relsPart + " is missing");
        return rels;
    }
    RelsHandler handler(part, rels);
    xlsx::parseXml(zip, relsPart, handler);
    return rels;
}

// ---- workbook part

struct SheetEntry {
    std::string name, relId;
    bool hidden = false;
};

// What one sheet costs before its cells: the entry, the model's sheet, the part's reader.
constexpr std::uint64_t kSheetCost = 2048;

// Collects the sheet list in document order, the 1904 date flag and the active tab from the
// workbook part.
class WorkbookHandler : public XmlHandler {
public:
    std::vector<SheetEntry> sheets;
    bool date1904 = false;
    int activeTab = 0;
    Budget budget;
    void start(std::string_view name, const char** a) override {
        if (name == "sheet") {
            // Each sheet costs a model sheet and a part reader later on.
            budget.charge(kSheetCost);
            SheetEntry e;
            if (const char* n = attr(a, "name")) e.name = n;
            if (const char* id = attr(a, "id")) e.relId = id;
            const char* state = attr(a, "state");
            // A missing state counts as visible; any other value, such as "hidden" or
            // "veryHidden", hides the sheet.
            e.hidden = state && std::strcmp(state, "visible") != 0;
            sheets.push_back(std::move(e));
        } else if (name == "workbookPr") {
            date1904 = truthy(attr(a, "date1904"), false);
        } else if (name == "workbookView" && !m_seenView) {
            m_seenView = true;
            activeTab = static_cast<int>(toLong(attr(a, "activeTab"), 0));
        }
    }
    void end(std::string_view) override {}

private:
    bool m_seenView = false;
};

// ---- colours

ColorSpec parseColor(const char** a) {
    // Precedence is rgb, then theme, then indexed, then auto. When none of these attributes is
    // present, the spec keeps its default kind. The tint is read in every case.
    ColorSpec c;
    c.tint = toDouble(attr(a, "tint"), 0);
    if (const char* rgb = attr(a, "rgb")) {
        std::uint32_t v = 0;
        const std::size_t n = std::strlen(rgb);
        // The text is ARGB hex, and masking drops the alpha byte, so "80123456" gives 0x123456.
        // Text that from_chars cannot parse leaves v at 0.
        std::from_chars(rgb, rgb + n, v, 16);
        c.kind = ColorSpec::Argb;
        c.value = v & 0xFFFFFF;
    } else if (const char* theme = attr(a, "theme")) {
        c.kind = ColorSpec::Theme;
        c.value = static_cast<std::uint32_t>(toLong(theme, 0));
    } else if (const char* indexed = attr(a, "indexed")) {
        c.kind = ColorSpec::Indexed;
        c.value = static_cast<std::uint32_t>(toLong(indexed, 0));
    } else if (truthy(attr(a, "auto"), false)) {
        c.kind = ColorSpec::Auto;
    }
    return c;
}

// Fallback for indexed colours below 64 that the styles part's indexedColors list does not cover;
// ColorResolver reads it only at those indices.
constexpr std::uint32_t kDefaultPalette[64] = {
    0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0x000000, 0xFFFFFF,
    0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0x800000, 0x008000, 0x000080, 0x808000,
    0x800080, 0x008080, 0xC0C0C0, 0x808080, 0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080,
    0x0066CC, 0xCCCCFF, 0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF,
    0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99, 0x3366FF, 0x33CCCC,
    0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699, 0x969696, 0x003366, 0x339966, 0x003300, 0x333300,
    0x993300, 0x993366, 0x333399, 0x333333};

// The tint moves the colour's lightness towards black (negative) or white (positive), in HLS.
std::uint32_t applyTint(std::uint32_t rgb, double tint) {
    // A zero tint returns the input untouched, which avoids rounding through the HLS round trip.
    if (tint == 0) return rgb;
    // Channels are scaled to 0..1 and converted to hue, saturation and lightness. A grey (mx ==
    // mn) keeps hue and saturation at 0.
    const double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    double h = 0, s = 0, l = (mx + mn) / 2;
    if (mx != mn) {
        const double d = mx - mn;
        s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
        if (mx == r)
            h = (g - b) / d + (g < b ? 6 : 0);
        else if (mx == g)
            h = (b - r) / d + 2;
        else
            h = (r - g) / d + 4;
        h /= 6;
    }
    // For example, with l = 0.5 a tint of -0.25 gives 0.5 * 0.75 = 0.375, and a tint of 0.4 gives
    // 0.5 * 0.6 + 0.4 = 0.7.
    l = tint < 0 ? l * (1 + tint) : l * (1 - tint) + tint;
    l = std::clamp(l, 0.0, 1.0);
    // HLS-to-RGB helper: t is wrapped into 0..1, then the channel is read piecewise between p and
    // q over sixths of the hue circle.
    auto hue = [](double p, double q, double t) {
        if (t < 0) t += 1;
        if (t > 1) t -= 1;
        if (t < 1.0 / 6) return p + (q - p) * 6 * t;
        if (t < 0.5) return q;
        if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
        return p;
    };
    double rr = l, gg = l, bb = l;
    // Zero saturation leaves all three channels equal to the lightness, which is a grey.
    if (s != 0) {
        const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
        const double p = 2 * l - q;
        rr = hue(p, q, h + 1.0 / 3);
        gg = hue(p, q, h);
        bb = hue(p, q, h - 1.0 / 3);
    }
    // Values are clamped before rounding, so arithmetic just outside 0..1 cannot spill into a
    // neighbouring channel's bits.
    auto byte = [](double v) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    };
    return (byte(rr) << 16) | (byte(gg) << 8) | byte(bb);
}

// Reads the colour slots of the theme's first clrScheme, in document order, into scheme;
// ColorResolver indexes that vector by theme number.
class ThemeHandler : public XmlHandler {
public:
    // In the theme's order: dk1, lt1, dk2, lt2, accent1..6, hlink, folHlink.
    std::vector<std::uint32_t> scheme;
    void start(std::string_view name, const char** a) override {
        if (name == "clrScheme") {
            // A later clrScheme does not reopen reading because m_done stays set once the first
            // one closes.
            m_inScheme = !m_done;
            m_depth = 0;
            return;
        }
        if (!m_inScheme) return;
        // Depth-1 elements are the slots. Each one resets m_pending, so a slot with no recognised
        // child is pushed as 0.
        if (++m_depth == 1) {
            m_pending = 0;
        } else if (m_depth == 2) {
            if (name == "srgbClr") {
                if (const char* v = attr(a, "val"))
                    m_pending = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 16));
            } else if (name == "sysClr") {
                if (const char* v = attr(a, "lastClr"))
                    m_pending = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 16));
                else if (const char* w = attr(a, "val"))
                    m_pending = std::strcmp(w, "window") == 0 ? 0xFFFFFF : 0x000000;
            }
        }
    }
    void end(std::string_view name) override {
        if (!m_inScheme) return;
        if (name == "clrScheme") {
            m_inScheme = false;
            m_done = true;
            return;
        }
        // Only the end of a depth-1 slot pushes a value. The end of one of its children arrives at
        // depth 2 and only steps the depth back.
        if (m_depth == 1) scheme.push_back(m_pending & 0xFFFFFF);
        --m_depth;
    }

private:
    bool m_inScheme = false;
    bool m_done = false;
    int m_depth = 0;
    std::uint32_t m_pending = 0;
};

// ---- styles

// FontSpec is in XlsxReaderInternal.h: the worksheet handler reads the fonts of text runs with it.

struct FillSpec {
    // Pattern type name as written. It stays "none" when the fill has no patternFill or no
    // patternType.
    std::string pattern = "none";
    ColorSpec fg, bg;
};

struct BorderSpec {
    // StylesHandler stores the logical start and end sides in the left and right slots.
    std::string style[4]; // left, right, top, bottom
    ColorSpec color[4];
};

struct XfSpec {
    // numFmt is a format id looked up in numFmts; the others are positions in the fonts, fills and
    // borders tables. read ignores a font, fill or border index past its table and falls back to
    // builtinFormat for an unknown format id.
    std::uint32_t numFmt = 0, font = 0, fill = 0, border = 0;
    HAlign h = HAlign::General;
    VAlign v = VAlign::Bottom;
    bool wrap = false;
    int indent = 0, rotation = 0;
};

// Missing or unknown values give General, just as parseVAlign gives Bottom.
HAlign parseHAlign(const char* v) {
    if (!v) return HAlign::General;
    std::string_view s(v);
    if (s == "left") return HAlign::Left;
    if (s == "center") return HAlign::Center;
    if (s == "right") return HAlign::Right;
    if (s == "fill") return HAlign::Fill;
    if (s == "justify") return HAlign::Justify;
    if (s == "centerContinuous") return HAlign::CenterContinuous;
    if (s == "distributed") return HAlign::Distributed;
    return HAlign::General;
}

VAlign parseVAlign(const char* v) {
    if (!v) return VAlign::Bottom;
    std::string_view s(v);
    if (s == "top") return VAlign::Top;
    if (s == "center") return VAlign::Center;
    if (s == "justify") return VAlign::Justify;
    if (s == "distributed") return VAlign::Distributed;
    return VAlign::Bottom;
}

} // namespace

// Reads <font> children (also the rich-text run properties <rPr>, which use rFont for the name).
bool fontChild(std::string_view name, const char** a, FontSpec& f) {
    // Returns true when name was a font property it applied, so callers can pass other elements
    // on. An unreadable sz keeps the previous size. A u without val means underlined, and only
    // "none" clears it.
    const char* val = attr(a, "val");
    if (name == "b")
        f.font.bold = truthy(val);
    else if (name == "i")
        f.font.italic = truthy(val);
    else if (name == "strike")
        f.font.strike = truthy(val);
    else if (name == "u")
        f.font.underline = !(val && std::strcmp(val, "none") == 0);
    else if (name == "sz")
        f.font.size = toDouble(val, f.font.size);
    else if (name == "name" || name == "rFont") {
        if (val) f.font.name = val;
    } else if (name == "color")
        f.color = parseColor(a);
    else
        return false;
    return true;
}

namespace {

// Collects the styles part's tables in document order. One section is open at a time, named by the
// element that opened it, and only that section's children are read. While none is open, section
// names match at any depth, so indexedColors is found inside its parent element. Elements of other
// groups, such as the xf entries of cellStyleXfs, are skipped.
class StylesHandler : public XmlHandler {
public:
    std::unordered_map<std::uint32_t, std::string> numFmts;
    std::vector<FontSpec> fonts;
    std::vector<FillSpec> fills;
    std::vector<BorderSpec> borders;
    std::vector<XfSpec> xfs;
    std::vector<std::uint32_t> palette;
    Budget budget;

    void start(std::string_view name, const char** a) override {
        if (m_section.empty()) {
            if (name == "numFmts" || name == "fonts" || name == "fills" || name == "borders" ||
                name == "cellXfs" || name == "indexedColors")
                m_section = std::string(name);
            return;
        }
        if (m_section == "numFmts" && name == "numFmt") {
            addNumFmt(a);
        } else if (m_section == "fonts") {
            if (name == "font") {
                budget.charge(sizeof(FontSpec));
                fonts.emplace_back();
            } else if (!fonts.empty()) {
                fontChild(name, a, fonts.back());
            }
        } else if (m_section == "fills") {
            if (name == "fill") {
                budget.charge(sizeof(FillSpec));
                fills.emplace_back();
            } else if (!fills.empty() && name == "patternFill") {
                const char* p = attr(a, "patternType");
                fills.back().pattern = p ? p : "none";
            } else if (!fills.empty() && name == "fgColor") {
                fills.back().fg = parseColor(a);
            } else if (!fills.empty() && name == "bgColor") {
                fills.back().bg = parseColor(a);
            }
        } else if (m_section == "borders") {
            if (name == "border") {
                budget.charge(sizeof(BorderSpec));
                borders.emplace_back();
                // m_side records the side element opened last, so a following color child lands on
                // that side; a new border starts with no side.
                m_side = -1;
            } else if (!borders.empty()) {
                // start and end are the logical-direction names and share the left and right
                // slots.
                int side = name == "left" || name == "start"  ? 0
                           : name == "right" || name == "end" ? 1
                           : name == "top"                    ? 2
                           : name == "bottom"                 ? 3
                                                              : -1;
                if (side >= 0) {
                    m_side = side;
                    if (const char* st = attr(a, "style")) borders.back().style[side] = st;
                } else if (name == "color" && m_side >= 0) {
                    borders.back().color[m_side] = parseColor(a);
                } else {
                    // Any other element, such as diagonal, resets the side so that its color is
                    // not given to the previous side.
                    m_side = -1;
                }
            }
        } else if (m_section == "cellXfs") {
            if (name == "xf") {
                // The model's cell style made from it too.
                budget.charge(sizeof(XfSpec) + sizeof(CellStyle));
                XfSpec x;
                // A missing id defaults to 0, the first entry of its table.
                x.numFmt = static_cast<std::uint32_t>(toLong(attr(a, "numFmtId"), 0));
                x.font = static_cast<std::uint32_t>(toLong(attr(a, "fontId"), 0));
                x.fill = static_cast<std::uint32_t>(toLong(attr(a, "fillId"), 0));
                x.border = static_cast<std::uint32_t>(toLong(attr(a, "borderId"), 0));
                xfs.push_back(x);
            } else if (name == "alignment" && !xfs.empty()) {
                auto& x = xfs.back();
                x.h = parseHAlign(attr(a, "horizontal"));
                x.v = parseVAlign(attr(a, "vertical"));
                x.wrap = truthy(attr(a, "wrapText"), false);
                x.indent = static_cast<int>(toLong(attr(a, "indent"), 0));
                x.rotation = static_cast<int>(toLong(attr(a, "textRotation"), 0));
            }
        } else if (m_section == "indexedColors" && name == "rgbColor") {
            if (const char* rgb = attr(a, "rgb"))
                palette.push_back(static_cast<std::uint32_t>(std::strtoul(rgb, nullptr, 16)) & 0xFFFFFF);
        }
    }
    void end(std::string_view name) override {
        // Only an end tag with the section's own name closes it; ends of nested elements with
        // other names leave it open.
        if (name == m_section) m_section.clear();
    }

private:
    void addNumFmt(const char** a) {
        const char* id = attr(a, "numFmtId");
        const char* code = attr(a, "formatCode");
        // A later numFmt with the same id overwrites the earlier one; entries without both
        // attributes are skipped.
        if (id && code) numFmts[static_cast<std::uint32_t>(toLong(id, 0))] = code;
    }
    std::string m_section;
    int m_side = -1;
};

} // namespace

// Turns a ColorSpec into an RGB value, or into no colour, using the theme scheme and indexed
// palette given at construction; tint is applied last.
class ColorResolver {
public:
    ColorResolver(std::vector<std::uint32_t> theme, std::vector<std::uint32_t> palette)
        : m_theme(std::move(theme)), m_palette(std::move(palette)) {}
    Rgb resolve(const ColorSpec& c) const {
        switch (c.kind) {
        case ColorSpec::None:
        // None and Auto give no colour, leaving the choice to whatever draws the cell.
        case ColorSpec::Auto:
            return std::nullopt;
        case ColorSpec::Argb:
            return applyTint(c.value, c.tint);
        case ColorSpec::Theme: {
            // Cell colours swap the first two pairs: 0 is lt1 (background), 1 dk1 (text), 2 lt2, 3 dk2.
            static constexpr std::uint32_t kSwap[] = {1, 0, 3, 2};
            // Indices from 4 up are used unchanged, so theme 5 reads scheme[5] with its tint
            // applied.
            const std::uint32_t i = c.value < 4 ? kSwap[c.value] : c.value;
            static constexpr std::uint32_t kOffice[] = {0x000000, 0xFFFFFF, 0x44546A, 0xE7E6E6,
                                                        0x4472C4, 0xED7D31, 0xA5A5A5, 0xFFC000,
                                                        0x5B9BD5, 0x70AD47, 0x0563C1, 0x954F72};
            std::uint32_t base = 0;
            // Slots the theme part did not supply come from the 12-entry built-in table; with no
            // theme entry, index 12 and above give no colour.
            if (i < m_theme.size())
                base = m_theme[i];
            else if (i < 12)
                base = kOffice[i];
            else
                return std::nullopt;
            return applyTint(base, c.tint);
        }
        case ColorSpec::Indexed: {
            if (c.value == 64 || c.value == 65) return std::nullopt; // system foreground / background
            std::uint32_t base;
            // A 10-entry custom palette, for example, covers indices 0..9, and 10..63 then come
            // from kDefaultPalette; indices from 66 up give no colour.
            if (c.value < m_palette.size())
                base = m_palette[c.value];
            else if (c.value < 64)
                base = kDefaultPalette[c.value];
            else
                return std::nullopt;
            return applyTint(base, c.tint);
        }
        }
        return std::nullopt;
    }

private:
    std::vector<std::uint32_t> m_theme;
    std::vector<std::uint32_t> m_palette;
};

// Copies the parsed font style and sets its colour to the resolved one; None or Auto colours
// become nullopt.
FontStyle resolveFont(const FontSpec& f, const ColorResolver& colors) {
    FontStyle font = f.font;
    font.color = colors.resolve(f.color);
    return font;
}

namespace {

// ---- shared strings

class SharedStringsHandler : public XmlHandler {
public:
    // Each completed si is appended to pool, and the index that append returns carries that
    // string's runs. colors may be null.
    SharedStringsHandler(StringPool& pool, const ColorResolver* colors, Budget budget)
        : m_pool(pool), m_colors(colors), m_budget(budget) {}
    void start(std::string_view name, const char** a) override {
        // si starts a fresh string; the previous one's text and runs were already handed to the
        // pool at its end.
        if (name == "si") {
            m_text.clear();
            m_runs.clear();
            m_inSi = true;
        } else if (!m_inSi) {
            // uniqueCount only sizes a reservation, clamped to 0..1048576. A declared 5000000
            // reserves 1048576, and a negative or unreadable value reserves 0; the strings
            // themselves still append past it.
            if (name == "sst")
                if (const char* n = attr(a, "uniqueCount"))
                    m_pool.reserve(static_cast<std::size_t>(std::clamp<long>(toLong(n, 0), 0, 1 << 20)), 0);
        } else if (name == "rPh") {
            // Phonetic hints carry their own t elements. Inside rPh a t is never opened, so its
            // text stays out of the string.
            m_inPhonetic = true;
        } else if (name == "t" && !m_inPhonetic) {
            m_inT = true;
            // m_tStart marks where this t's raw text begins, so its escapes can be decoded on
            // their own when it closes.
            m_tStart = m_text.size();
        } else if (name == "r") {
            m_budget.charge(sizeof(RichRun) + sizeof(FontStyle));
            // The run starts at the current decoded text length. Its length is set when r closes
            // and its font when rPr closes. For example, with "ab" before a run holding "cd", the
            // run has start 2 and length 2.
            m_runs.push_back({static_cast<std::uint32_t>(m_text.size()), 0, std::nullopt});
            // Reset so a run without rPr does not inherit the previous run's font.
            m_runFont.reset();
        } else if (name == "rPr") {
            m_runFont = FontSpec{};
        } else if (m_runFont) {
            fontChild(name, a, *m_runFont);
        }
    }
    void end(std::string_view name) override {
        if (name == "si") {
            m_budget.charge(sizeof(std::uint64_t));
            const auto index = m_pool.append(m_text);
            if (!m_runs.empty()) m_pool.setRuns(index, std::move(m_runs));
            m_runs.clear();
            m_inSi = false;
        } else if (name == "t" && m_inT) {
            // Escapes are decoded per piece so that run offsets count decoded bytes.
            std::string piece = m_text.substr(m_tStart);
            xlsx::decodeEscapes(piece);
            m_text.replace(m_tStart, std::string::npos, piece);
            m_inT = false;
        } else if (name == "rPh") {
            m_inPhonetic = false;
        } else if (name == "rPr") {
            if (!m_runs.empty() && m_runFont) {
                // Without a resolver the run keeps the parsed FontStyle. The colour of a color
                // child is only applied through resolveFont.
                m_runs.back().font = m_colors ? resolveFont(*m_runFont, *m_colors) : m_runFont->font;
            }
        } else if (name == "r" && !m_runs.empty()) {
            // Text only grows within an si, so the end is never below the start.
            m_runs.back().length = static_cast<std::uint32_t>(m_text.size()) - m_runs.back().start;
        }
    }
    void text(const char* s, int n) override {
        // Text outside a t, such as whitespace between elements, is ignored.
        if (m_inT) m_text.append(s, static_cast<std::size_t>(n));
    }

private:
    StringPool& m_pool;
    const ColorResolver* m_colors;
    Budget m_budget;
    std::string m_text;
    std::vector<RichRun> m_runs;
    std::optional<FontSpec> m_runFont;
    bool m_inSi = false, m_inT = false, m_inPhonetic = false;
    std::size_t m_tStart = 0;
};

// ---- shared formulas

// "[$]F:[$]G" or "[$]6:[$]7" at f[i] (whole columns or whole rows), moved as cell references are: the
// characters read, 0 when there is no such range.
std::size_t shiftWholeRange(std::string_view f, std::size_t i, int dRow, int dCol, std::string& out) {
    struct Part {
        bool absolute = false;
        long index = 0; // 0-based
        std::size_t end = 0;
    };
    // lead skips an optional '$' to look at the first real character. A letter makes it a column
    // range and a digit a row range, and both ends must then be of that kind, so "A:3" is refused.
    const std::size_t lead = i + (i < f.size() && f[i] == '$');
    const bool columns = lead < f.size() && std::isalpha(static_cast<unsigned char>(f[lead]));
    auto part = [&](std::size_t at) -> std::optional<Part> {
        Part p;
        if (at < f.size() && f[at] == '$') p.absolute = true, ++at;
        const std::size_t from = at;
        long v = 0;
        // At most 7 characters are read per end. Columns are then held to 3 letters and 16384, so
        // "XFD" (24*676 + 6*26 + 4 = 16384) is the last accepted column and "XFE" is refused. Rows
        // are held to 1048576.
        while (at < f.size() && at - from < 7) {
            const char ch = f[at];
            if (columns && std::isalpha(static_cast<unsigned char>(ch)))
                v = v * 26 + (std::toupper(static_cast<unsigned char>(ch)) - 'A' + 1);
            else if (!columns && ch >= '0' && ch <= '9')
                v = v * 10 + (ch - '0');
            else
                break;
            ++at;
        }
        if (at == from || v < 1 || v > (columns ? 16384 : 1048576) || (columns && at - from > 3)) return {};
        p.index = v - 1;
        p.end = at;
        return p;
    };
    const auto first = part(i);
    // The first end must be followed directly by ':'; "A:C", for example, reads A as index 0 and C
    // as index 2.
    if (!first || first->end >= f.size() || f[first->end] != ':') return 0;
    const auto second = part(first->end + 1);
    if (!second) return 0;
    // A following letter, digit, '_', '.', '(', '!', '$' or non-ASCII byte means the text
    // continues into something else, so "A:B2" is refused here and left to the caller's other
    // rules.
    if (second->end < f.size()) {
        const char next = f[second->end];
        if (std::isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '.' || next == '(' ||
            next == '!' || next == '$' || static_cast<unsigned char>(next) >= 0x80)
            return 0;
    }
    // "A:$C" with dCol 1 gives "B:$C". "3:5" with dRow -3 moves row 3 to index -1, so the whole
    // range becomes "#REF!".
    const int delta = columns ? dCol : dRow;
    const long limit = columns ? 16384 : 1048576;
    std::string text;
    for (const Part& p : {*first, *second}) {
        const long moved = p.index + (p.absolute ? 0 : delta);
        if (moved < 0 || moved >= limit) {
            out += "#REF!";
            // The same count is returned in both cases, so the caller skips the whole original
            // range text.
            return second->end - i;
        }
        if (!text.empty()) text += ':';
        if (p.absolute) text += '$';
        text += columns ? xlsx::columnLetters(static_cast<std::uint32_t>(moved)) : std::to_string(moved + 1);
    }
    out += text;
    return second->end - i;
}

} // namespace

std::string xlsx::shiftFormula(std::string_view f, int dRow, int dCol) {
    // A zero shift returns the text unchanged without scanning it.
    if (dRow == 0 && dCol == 0) return std::string(f);
    std::string out;
    out.reserve(f.size() + 4);
    auto isWordChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || static_cast<unsigned char>(c) >= 0x80;
    };
    std::size_t i = 0;
    while (i < f.size()) {
        const char c = f[i];
        // String literals and quoted sheet names are copied verbatim. A doubled quote inside is an
        // escaped quote and does not end them, and an unclosed quote copies the rest of the
        // formula.
        if (c == '"' || c == '\'') {
            const char q = c;
            std::size_t j = i + 1;
            while (j < f.size()) {
                if (f[j] == q) {
                    if (j + 1 < f.size() && f[j + 1] == q) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            const std::size_t end = std::min(j + 1, f.size());
            out.append(f.substr(i, end - i));
            i = end;
            continue;
        }
        // A character after a word character lies inside a name or number and is copied as is. In
        // "X_A1" the A1 is not shifted; in "SUM(A1)" each letter of SUM is only tried at its
        // start.
        if (i > 0 && isWordChar(f[i - 1])) {
            out += c;
            ++i;
            continue;
        }
        if (const std::size_t n = shiftWholeRange(f, i, dRow, dCol, out)) {
            i += n;
            continue;
        }
        // Try [$]LETTERS[$]DIGITS not followed by a word character or '('.
        std::size_t j = i;
        const bool colAbs = j < f.size() && f[j] == '$';
        if (colAbs) ++j;
        const std::size_t ls = j;
        // Up to three letters are read, then an optional '$', then digits.
        while (j < f.size() && ((f[j] >= 'A' && f[j] <= 'Z') || (f[j] >= 'a' && f[j] <= 'z')) && j - ls < 3)
            ++j;
        const std::size_t le = j;
        const bool rowAbs = j < f.size() && f[j] == '$';
        if (rowAbs) ++j;
        const std::size_t ds = j;
        while (j < f.size() && f[j] >= '0' && f[j] <= '9')
            ++j;
        const std::size_t de = j;
        std::uint32_t r = 0, col = 0;
        // A reference needs letters and digits and must not be followed by a word character, '('
        // (a function name like LOG10) or '!' (a sheet named like a cell, as in Q1!A1);
        // parseCellRef has the final say.
        if (le > ls && de > ds && (j >= f.size() || (!isWordChar(f[j]) && f[j] != '(' && f[j] != '!')) &&
            xlsx::parseCellRef(std::string(f.substr(ls, le - ls)) + std::string(f.substr(ds, de - ds)), r,
                               col)) {
            // "A1+B$2" with dRow 1 and dCol 1 becomes "B2+C$2". A1 (row 0, column 0) moves to row
            // 1, column 1, and B$2 keeps its absolute row while its column moves to C.
            long nr = static_cast<long>(r) + (rowAbs ? 0 : dRow);
            long nc = static_cast<long>(col) + (colAbs ? 0 : dCol);
            // A reference pushed off the sheet becomes "#REF!" in place, and its whole text is
            // consumed.
            if (nr < 0 || nc < 0 || nr >= 1048576 || nc >= 16384) {
                out += "#REF!";
            } else {
                if (colAbs) out += '$';
                out += xlsx::columnLetters(static_cast<std::uint32_t>(nc));
                if (rowAbs) out += '$';
                out += std::to_string(nr + 1);
            }
            i = j;
            continue;
        }
        // Anything else, including the first character of a rejected candidate, is copied one
        // character at a time, so matching is retried at the next position.
        out += c;
        ++i;
    }
    return out;
}

// "2021-06-07T10:30:00" (t="d" cells) to a serial; nothing when unreadable.
std::optional<double> isoDateTimeSerial(std::string_view s, bool date1904) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double sec = 0;
    std::string str(s);
    // Seconds are read apart with from_chars: %lf would follow the process locale's decimal separator.
    auto seconds = [&](std::size_t from) {
        // Starting from from, the first colon separates hour and minute and the next one precedes
        // the seconds; without that second colon sec stays 0.
        const auto colon = str.find(':', str.find(':', from) + 1);
        if (colon == std::string::npos) return;
        const char* p = str.c_str() + colon + 1;
        std::from_chars(p, str.c_str() + str.size(), sec);
    };
    // A full date-time fills all 5 fields and a date alone fills 3. Fewer than 3 is tried as a
    // time of day: "10:30" stops at the ':' after one field.
    int n = std::sscanf(str.c_str(), "%d-%d-%dT%d:%d", &y, &mo, &d, &h, &mi);
    if (n < 3) {
        n = std::sscanf(str.c_str(), "%d:%d", &h, &mi);
        if (n < 2) return std::nullopt;
        seconds(0);
        // "10:30:15" gives (36000 + 1800 + 15) / 86400 ≈ 0.4377, a fraction of one day with no
        // date part.
        return (h * 3600 + mi * 60 + sec) / 86400.0;
    }
    // When n is 4 (an hour but no minutes), h still counts and mi stays 0; seconds are read only
    // when hour and minute were both read.
    if (n == 5) seconds(str.find('T'));
    // Days are only checked against 31; how many days a given month has is left to
    // civilDateSerial.
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    const double serial = static_cast<double>(
        civilDateSerial(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), date1904));
    return serial + (h * 3600 + mi * 60 + sec) / 86400.0;
}

// Parses a whole worksheet part in one pass into sheet, with its texts going to scratch's pool.
// finish runs after the parse, and the returned flag and highest shared-string index let read
// check the indices once the shared strings are in.
XlsxReader::SheetResult XlsxReader::readSheetWhole(const ZipReader& zip, const std::string& part,
                                                   Sheet& sheet, Workbook& scratch, const SheetContext& c) {
    SheetHandler handler(sheet, scratch, *c.cellCount, c.maxCells, c.styleCount, *c.inflated, c.maxExpansion);
    handler.m_colors = c.colors;
    handler.m_packageName = c.name;
    xlsx::parseXml(zip, part, handler);
    handler.finish();
    return {handler.usesSharedStrings, handler.maxSharedString};
}

namespace {

// A large buffer about to be filled is faulted in by huge pages where the system offers them on request:
// a page fault per 4 KiB is most of the cost of filling it on some machines (virtual ones above all).
void adviseHugePages(void* data, std::size_t size) {
    // kHuge is 2 MiB, and buffers under 4 MiB are left alone.
    constexpr std::uintptr_t kHuge = 2u << 20;
    if (size < 2 * kHuge) return;
    // Only whole aligned huge pages inside the buffer are advised: the start is rounded up and the
    // end rounded down. A 5 MiB buffer starting 0.5 MiB past a boundary, for example, advises the
    // 2 MiB between the next two boundaries.
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE); // only a hint
}

// The whole file in one buffer of its size: growing a string chunk by chunk copies it over and over and
// touches twice the pages.
std::string readFile(const std::string& path, std::uint64_t maxBytes) {
    // O_CLOEXEC keeps the descriptor out of processes that other threads may start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw WorkbookError("Cannot open " + path + ": " + std::strerror(errno));
    // Closer closes the descriptor on every way out, throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw WorkbookError("Cannot read " + path + ": " + std::strerror(errno));
    // An oversized file is refused before any buffer is allocated.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
        throw WorkbookError("Workbook " + path + " is too large");
    std::string bytes;
    // The size is a hint (the file may change while it is read); reading goes on to the end either way.
    const std::size_t size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    bytes.reserve(size);
    // The advice comes between reserve and resize because reserve only allocates, while resize
    // writes zeros and so touches every page.
    adviseHugePages(bytes.data(), size);
    bytes.resize(size);
    std::size_t have = 0;
    char more[1 << 16];
    for (;;) {
        // Into the buffer while it has room; past its end through a small one (EOF is the usual answer).
        const bool inside = have < bytes.size();
        const ssize_t n =
            inside ? ::read(fd, bytes.data() + have, bytes.size() - have) : ::read(fd, more, sizeof more);
        // An interrupted read is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw WorkbookError("Cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        if (!inside) bytes.append(more, static_cast<std::size_t>(n));
        have += static_cast<std::size_t>(n);
        // The limit is checked as bytes arrive, so a file that grows past its fstat size is still
        // capped.
        if (have > maxBytes) throw WorkbookError("Workbook " + path + " is too large");
    }
    // Trims the buffer when the file turned out shorter than its reported size.
    bytes.resize(have);
    return bytes;
}

// A password-protected .xlsx is not a zip package but a compound file that holds the encrypted package.
bool encryptedPackage(const std::string& bytes) {
    // A compound file that cannot be parsed counts as not encrypted, so the caller gives the
    // general not-a-workbook message.
    if (!CfbReader::looksLikeCfb(bytes)) return false;
    try {
        return CfbReader(bytes).hasStream("EncryptedPackage");
    } catch (const CfbError&) {
        return false;
    }
}

} // namespace

std::unique_ptr<Workbook> XlsxReader::read(std::string bytes, const std::string& name,
                                           const XlsxLimits& limits) {
    // The size limit also applies to bytes handed in directly, not only to those read from a path.
    if (bytes.size() > limits.maxPackageBytes) throw WorkbookError("Workbook " + name + " is too large");
    // A zip package begins with "PK"; fewer than 4 bytes cannot be one.
    if (bytes.size() < 4 || bytes.compare(0, 2, "PK") != 0) {
        if (encryptedPackage(bytes))
            throw WorkbookError("Cannot load " + name +
                                ": the workbook is password-protected (encrypted); it cannot be read");
        throw WorkbookError("Not an Excel workbook (.xlsx): " + name);
    }
    // What the package may expand into grows with its size (see XlsxLimits).
    const std::uint64_t maxExpansion =
        std::min(limits.maxInflatedBytes,
                 std::max(limits.minExpansionBytes, bytes.size() * limits.expansionPerPackageByte));
    // The package lives in a heap-allocated Source, so its bytes, which the zip readers refer to,
    // stay in place when ownership later passes to the book.
    auto source = std::make_unique<Workbook::Source>();
    source->package = std::move(bytes);
    // inflated totals the bytes every ZipReader decompresses; cellCount totals cells across all
    // sheets against maxCells.
    std::atomic<std::uint64_t> inflated{0};
    std::atomic<std::uint64_t> cellCount{0};
    const Budget budget{&inflated, maxExpansion, &name};
    ZipReader zip(source->package, name, &inflated, maxExpansion);

    // The main part from the package relationships.
    std::string mainPart;
    // If several relationships match, the last one wins.
    for (auto& r : readRels(zip, "", true))
        if (r.type == kRelOfficeDocument || r.type == kStrictOfficeDocument) mainPart = r.target;
    if (mainPart.empty() || zip.find(mainPart) < 0)
        throw WorkbookError("Damaged workbook " + name + ": no workbook part");

    auto book = std::make_unique<Workbook>();
    WorkbookHandler wb;
    wb.budget = budget;
    xlsx::parseXml(zip, mainPart, wb);
    book->m_date1904 = wb.date1904;

    std::string sharedStringsPart, stylesPart, themePart;
    std::unordered_map<std::string, std::string> sheetTargets;
    for (auto& r : readRels(zip, mainPart, true)) {
        if (r.target.empty()) continue;
        if (endsWith(r.type, "/sharedStrings"))
            sharedStringsPart = r.target;
        else if (endsWith(r.type, "/styles"))
            stylesPart = r.target;
        else if (endsWith(r.type, "/theme"))
            themePart = r.target;
        else if (endsWith(r.type, "/worksheet") || endsWith(r.type, "/chartsheet") ||
                 endsWith(r.type, "/dialogsheet") || endsWith(r.type, "/macrosheet"))
            sheetTargets[r.id] = endsWith(r.type, "/worksheet") ? r.target : std::string();
    }

    std::vector<std::uint32_t> theme;
    if (!themePart.empty() && zip.find(themePart) >= 0) {
        ThemeHandler th;
        xlsx::parseXml(zip, themePart, th);
        // Without a theme part, ColorResolver falls back to its built-in table for the theme
        // slots.
        theme = th.scheme;
    }

    // Styles: the model's style table mirrors the source's cell formats one to one.
    StylesHandler st;
    st.budget = budget;
    if (!stylesPart.empty() && zip.find(stylesPart) >= 0) xlsx::parseXml(zip, stylesPart, st);
    ColorResolver colors(theme, st.palette);
    book->m_styles.clear();
    for (auto& x : st.xfs) {
        CellStyle s;
        auto fmt = st.numFmts.find(x.numFmt);
        // A custom format with the xf's id wins; otherwise the built-in format for that id is
        // used.
        s.numberFormat = fmt != st.numFmts.end() ? fmt->second : xlsx::builtinFormat(x.numFmt);
        if (x.font < st.fonts.size()) s.font = resolveFont(st.fonts[x.font], colors);
        if (x.fill < st.fills.size()) {
            const FillSpec& f = st.fills[x.fill];
            if (f.pattern == "solid") {
                s.fill = colors.resolve(f.fg);
            } else if (fillPatternNumber(f.pattern) > 1) {
                // Shown as its two colours mixed by the pattern's density, as an .xls pattern is.
                s.pattern = PatternFill{f.pattern, colors.resolve(f.fg), colors.resolve(f.bg)};
                s.fill = patternShade(*s.pattern);
            }
        }
        if (x.border < st.borders.size()) {
            auto& b = st.borders[x.border];
            BorderSide* sides[4] = {&s.left, &s.right, &s.top, &s.bottom};
            for (int i = 0; i < 4; ++i) {
                // A "none" style is stored as empty, and colours are only resolved for sides that
                // are drawn.
                sides[i]->style = b.style[i] == "none" ? "" : b.style[i];
                if (!sides[i]->style.empty()) sides[i]->color = colors.resolve(b.color[i]);
            }
        }
        s.hAlign = x.h;
        s.vAlign = x.v;
        s.wrap = x.wrap;
        s.indent = x.indent;
        s.rotation = x.rotation;
        book->m_styles.push_back(std::move(s));
    }
    // A styles part without cellXfs still gives the book one default style, so index 0 is always
    // valid; source->styleCount stays 0 to record that the source had none.
    if (book->m_styles.empty()) book->m_styles.emplace_back();
    const auto styleCount = static_cast<std::uint32_t>(book->m_styles.size());
    source->stylesPart = stylesPart;
    source->styleCount = st.xfs.empty() ? 0 : styleCount;

    // A worksheet part read for two sheets would be read, held and saved twice: such a package is malformed
    // (and thousands of sheets on one part would expand a small file without bound).
    {
        std::unordered_map<std::string, const SheetEntry*> sheetOfPart;
        for (const auto& entry : wb.sheets) {
            auto it = sheetTargets.find(entry.relId);
            if (it == sheetTargets.end() || it->second.empty()) continue;
            // Only ASCII letters are lowered, so "Sheet1.xml" and "SHEET1.XML" collide while
            // non-ASCII case differences do not.
            std::string key = it->second; // part names compare without regard to case
            for (auto& c : key)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            auto [seen, fresh] = sheetOfPart.emplace(std::move(key), &entry);
            if (!fresh)
                throw WorkbookError("Damaged workbook " + name + ": sheets \"" + seen->second->name +
                                    "\" and \"" + entry.name + "\" share one worksheet part (" + it->second +
                                    ")");
        }
    }

    // Shared strings in parallel with the sheets: cells hold only indices, checked when both are done.
    const bool haveStrings = !sharedStringsPart.empty() && zip.find(sharedStringsPart) >= 0;
    std::future<void> stringsDone;
    if (haveStrings) {
        // Parts at or above stringsThreadFromBytes get their own thread. Smaller ones are deferred
        // and run on this thread when get() is called after the sheets.
        const auto policy = zip.size(sharedStringsPart) >= limits.stringsThreadFromBytes
                                ? std::launch::async
                                : std::launch::deferred;
        // The task uses its own ZipReader over the same package bytes and shares only the inflated
        // counter with the sheet reader. It refers to book, colors and source by reference, which
        // is why it must finish before this function leaves.
        auto readStrings = [&] {
            ZipReader own(source->package, name, &inflated, maxExpansion);
            SharedStringsHandler handler(book->m_strings, &colors, budget);
            xlsx::parseXml(own, sharedStringsPart, handler);
            // Here rather than after the sheets: a copy of the whole pool off the critical path.
            book->m_strings.shrinkToFit();
        };
        try {
            stringsDone = std::async(policy, readStrings);
        } catch (const std::system_error&) {
            // No thread can be started (a process limit): read them after the sheets on this thread.
            stringsDone = std::async(std::launch::deferred, readStrings);
        }
    }
    // Texts the sheets add (inline strings, errors) go to a pool of their own while the shared strings
    // part fills the book's pool; they are appended after it.
    std::vector<SheetResult> results;
    // Errors are held rather than thrown at once, so the strings task is always waited on before
    // anything it refers to is destroyed.
    std::exception_ptr sheetError;
    // Sheets append texts here instead of to book->m_strings, which the strings task may be
    // filling at the same time.
    Workbook scratch; // owns the sheet-level texts during the parallel phase
    scratch.m_date1904 = book->m_date1904;
    const SheetContext context{&cellCount, limits.maxCells, styleCount, &inflated,       maxExpansion,
                               &colors,    &name,           &limits,    &source->package};
    try {
        for (auto& entry : wb.sheets) {
            auto sheet = std::make_unique<Sheet>(book.get(), entry.name);
            sheet->setHidden(entry.hidden);
            auto it = sheetTargets.find(entry.relId);
            // Non-worksheet sheets have an empty part, get an empty SheetResult and are not
            // parsed.
            std::string part = it == sheetTargets.end() ? std::string() : it->second;
            if (it == sheetTargets.end() || (!part.empty() && zip.find(part) < 0))
                throw WorkbookError("Damaged workbook " + name + ": sheet \"" + entry.name +
                                    "\" has no part");
            // sheetParts stays index-aligned with m_sheets, with an empty entry for each
            // non-worksheet sheet.
            source->sheetParts.push_back(part);
            // Sheets are parsed against the scratch book's pool; indices are rebased below.
            results.push_back(part.empty() ? SheetResult{} : readSheet(zip, part, sheet, scratch, context));
            book->m_sheets.push_back(std::move(sheet));
        }
    } catch (...) {
        sheetError = std::current_exception();
    }
    if (stringsDone.valid()) {
        try {
            // get() either runs the deferred task here or waits for its thread, rethrowing any
            // exception it raised.
            stringsDone.get();
        } catch (...) {
            // A sheet error came first, so it is the one reported.
            if (!sheetError) sheetError = std::current_exception();
        }
    }
    if (sheetError) std::rethrow_exception(sheetError);
    if (book->m_sheets.empty()) throw WorkbookError("Damaged workbook " + name + ": it has no sheets");

    // Rebase texts added by the sheets (inline strings, errors, cached formula texts) after the shared
    // strings, and check the shared-string indices.
    const std::uint64_t sharedCount = book->m_strings.size();
    const StringPool& extra = scratch.m_strings;
    const auto base = static_cast<std::uint32_t>(sharedCount);
    // Scratch texts are appended in order, so scratch index i becomes base + i, along with its
    // rich runs.
    for (std::uint32_t i = 0; i < extra.size(); ++i) {
        const auto index = book->m_strings.append(extra.get(i));
        if (const auto* runs = extra.runs(i)) book->m_strings.setRuns(index, *runs);
    }
    for (std::size_t si = 0; si < book->m_sheets.size(); ++si) {
        const SheetResult& result = results[si];
        // maxSharedString only means something when the sheet used shared strings at all.
        if (result.usesSharedStrings && result.maxSharedString >= sharedCount)
            throw WorkbookError("Damaged workbook " + name + ": a cell refers to a missing shared string");
        Sheet& sheet = *book->m_sheets[si];
        // Shared-string cells keep their index; every other text points into the scratch pool.
        for (auto& row : sheet.m_rows) {
            if (!row) continue;
            // Change flags are cleared so that freshly loaded content does not count as edited.
            row->m_changed = false;
            for (auto& c : row->m_cells) {
                // The shared-string flag only matters during loading and is dropped once the index
                // is known to be final.
                if (c.flags & SheetHandler::kSharedString)
                    c.flags &= static_cast<std::uint8_t>(~SheetHandler::kSharedString);
                else if (c.type == CellType::Text || c.type == CellType::Error)
                    c.v.idx += base;
            }
        }
        sheet.m_changed = false;
        for (auto& f : sheet.m_formulas)
            if (f.cachedType == CellType::Text || f.cachedType == CellType::Error) f.cachedString += base;
    }
    // The pool is shrunk again only if it grew after the strings task shrank it, or if there was
    // no strings task.
    if (extra.size() > 0 || !haveStrings) book->m_strings.shrinkToFit();

    // activeTab 7 with 3 sheets, for example, gives 2; the sheet list is non-empty here, so the
    // upper bound is at least 0.
    book->m_active = std::clamp(wb.activeTab, 0, static_cast<int>(book->m_sheets.size()) - 1);
    source->sheetCount = book->m_sheets.size();
    source->workbookPart = mainPart;
    book->m_source = std::move(source);
    book->m_structureChanged = false;
    return book;
}

// Every failure that derives from std::exception leaves as a WorkbookError: existing ones pass
// unchanged, allocation failure gets its own message, and others are wrapped with their text.
std::unique_ptr<Workbook> readXlsxWorkbookFromBytes(std::string bytes, const std::string& name,
                                                    const XlsxLimits& limits) {
    try {
        return XlsxReader::read(std::move(bytes), name, limits);
    } catch (const WorkbookError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw WorkbookError("Not enough memory to read " + name);
    } catch (const std::exception& e) {
        throw WorkbookError("Cannot read " + name + ": " + e.what());
    }
}

std::unique_ptr<Workbook> readXlsxWorkbook(const std::string& path, const XlsxLimits& limits) {
    // readFile enforces maxPackageBytes while reading, before read checks the size again.
    return readXlsxWorkbookFromBytes(readFile(path, limits.maxPackageBytes), path, limits);
}

std::unique_ptr<Workbook> readXlsxWorkbook(const std::string& path) {
    // Reads with the default XlsxLimits.
    return readXlsxWorkbook(path, XlsxLimits{});
}

} // namespace plat
