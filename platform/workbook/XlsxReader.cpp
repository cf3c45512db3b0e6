#include "platform/workbook/XlsxReader.h"

#include "platform/workbook/Cfb.h"
#include "platform/workbook/XlsxPackage.h"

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

using xlsx::attr;
using xlsx::XmlHandler;
using xlsx::ZipReader;

namespace {

constexpr std::string_view kRelOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kStrictOfficeDocument =
    "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument";

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool truthy(const char* v, bool fallback = true) {
    if (!v) return fallback;
    return !(std::strcmp(v, "0") == 0 || std::strcmp(v, "false") == 0 || std::strcmp(v, "off") == 0);
}

double toDouble(const char* v, double fallback = 0) {
    if (!v) return fallback;
    double d = fallback;
    const char* end = v + std::strlen(v);
    while (v < end && (*v == ' ' || *v == '+'))
        ++v;
    auto [p, ec] = std::from_chars(v, end, d);
    (void)p;
    return ec == std::errc() ? d : fallback;
}

long toLong(const char* v, long fallback = 0) {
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

// ---- relationships

struct Relationship {
    std::string id, type, target; // target resolved to a part name; empty for external targets
};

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
        if (!(mode && std::strcmp(mode, "External") == 0)) r.target = xlsx::resolveTarget(m_source, target);
        m_out.push_back(std::move(r));
    }
    void end(std::string_view) override {}

private:
    std::string m_source;
    std::vector<Relationship>& m_out;
};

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

struct ColorSpec {
    enum Kind : std::uint8_t { None, Argb, Theme, Indexed, Auto } kind = None;
    std::uint32_t value = 0;
    double tint = 0;
};

ColorSpec parseColor(const char** a) {
    ColorSpec c;
    c.tint = toDouble(attr(a, "tint"), 0);
    if (const char* rgb = attr(a, "rgb")) {
        std::uint32_t v = 0;
        const std::size_t n = std::strlen(rgb);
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
    if (tint == 0) return rgb;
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
    l = tint < 0 ? l * (1 + tint) : l * (1 - tint) + tint;
    l = std::clamp(l, 0.0, 1.0);
    auto hue = [](double p, double q, double t) {
        if (t < 0) t += 1;
        if (t > 1) t -= 1;
        if (t < 1.0 / 6) return p + (q - p) * 6 * t;
        if (t < 0.5) return q;
        if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
        return p;
    };
    double rr = l, gg = l, bb = l;
    if (s != 0) {
        const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
        const double p = 2 * l - q;
        rr = hue(p, q, h + 1.0 / 3);
        gg = hue(p, q, h);
        bb = hue(p, q, h - 1.0 / 3);
    }
    auto byte = [](double v) {
        return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    };
    return (byte(rr) << 16) | (byte(gg) << 8) | byte(bb);
}

class ThemeHandler : public XmlHandler {
public:
    // In the theme's order: dk1, lt1, dk2, lt2, accent1..6, hlink, folHlink.
    std::vector<std::uint32_t> scheme;
    void start(std::string_view name, const char** a) override {
        if (name == "clrScheme") {
            m_inScheme = !m_done;
            m_depth = 0;
            return;
        }
        if (!m_inScheme) return;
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

struct FontSpec {
    FontStyle font;
    ColorSpec color;
};

struct FillSpec {
    std::string pattern = "none";
    ColorSpec fg, bg;
};

struct BorderSpec {
    std::string style[4]; // left, right, top, bottom
    ColorSpec color[4];
};

struct XfSpec {
    std::uint32_t numFmt = 0, font = 0, fill = 0, border = 0;
    HAlign h = HAlign::General;
    VAlign v = VAlign::Bottom;
    bool wrap = false;
    int indent = 0, rotation = 0;
};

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

// Reads <font> children (also the rich-text run properties <rPr>, which use rFont for the name).
bool fontChild(std::string_view name, const char** a, FontSpec& f) {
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
                m_side = -1;
            } else if (!borders.empty()) {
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
                    m_side = -1;
                }
            }
        } else if (m_section == "cellXfs") {
            if (name == "xf") {
                // The model's cell style made from it too.
                budget.charge(sizeof(XfSpec) + sizeof(CellStyle));
                XfSpec x;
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
        if (name == m_section) m_section.clear();
    }

private:
    void addNumFmt(const char** a) {
        const char* id = attr(a, "numFmtId");
        const char* code = attr(a, "formatCode");
        if (id && code) numFmts[static_cast<std::uint32_t>(toLong(id, 0))] = code;
    }
    std::string m_section;
    int m_side = -1;
};

class ColorResolver {
public:
    ColorResolver(std::vector<std::uint32_t> theme, std::vector<std::uint32_t> palette)
        : m_theme(std::move(theme)), m_palette(std::move(palette)) {}
    Rgb resolve(const ColorSpec& c) const {
        switch (c.kind) {
        case ColorSpec::None:
        case ColorSpec::Auto:
            return std::nullopt;
        case ColorSpec::Argb:
            return applyTint(c.value, c.tint);
        case ColorSpec::Theme: {
            // Cell colours swap the first two pairs: 0 is lt1 (background), 1 dk1 (text), 2 lt2, 3 dk2.
            static constexpr std::uint32_t kSwap[] = {1, 0, 3, 2};
            const std::uint32_t i = c.value < 4 ? kSwap[c.value] : c.value;
            static constexpr std::uint32_t kOffice[] = {0x000000, 0xFFFFFF, 0x44546A, 0xE7E6E6,
                                                        0x4472C4, 0xED7D31, 0xA5A5A5, 0xFFC000,
                                                        0x5B9BD5, 0x70AD47, 0x0563C1, 0x954F72};
            std::uint32_t base = 0;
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

FontStyle resolveFont(const FontSpec& f, const ColorResolver& colors) {
    FontStyle font = f.font;
    font.color = colors.resolve(f.color);
    return font;
}

// ---- shared strings

class SharedStringsHandler : public XmlHandler {
public:
    SharedStringsHandler(StringPool& pool, const ColorResolver* colors, Budget budget)
        : m_pool(pool), m_colors(colors), m_budget(budget) {}
    void start(std::string_view name, const char** a) override {
        if (name == "si") {
            m_text.clear();
            m_runs.clear();
            m_inSi = true;
        } else if (!m_inSi) {
            if (name == "sst")
                if (const char* n = attr(a, "uniqueCount"))
                    m_pool.reserve(static_cast<std::size_t>(std::clamp<long>(toLong(n, 0), 0, 1 << 20)), 0);
        } else if (name == "rPh") {
            m_inPhonetic = true;
        } else if (name == "t" && !m_inPhonetic) {
            m_inT = true;
            m_tStart = m_text.size();
        } else if (name == "r") {
            m_budget.charge(sizeof(RichRun) + sizeof(FontStyle));
            m_runs.push_back({static_cast<std::uint32_t>(m_text.size()), 0, std::nullopt});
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
                m_runs.back().font = m_colors ? resolveFont(*m_runFont, *m_colors) : m_runFont->font;
            }
        } else if (name == "r" && !m_runs.empty()) {
            m_runs.back().length = static_cast<std::uint32_t>(m_text.size()) - m_runs.back().start;
        }
    }
    void text(const char* s, int n) override {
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
    const std::size_t lead = i + (i < f.size() && f[i] == '$');
    const bool columns = lead < f.size() && std::isalpha(static_cast<unsigned char>(f[lead]));
    auto part = [&](std::size_t at) -> std::optional<Part> {
        Part p;
        if (at < f.size() && f[at] == '$') p.absolute = true, ++at;
        const std::size_t from = at;
        long v = 0;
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
    if (!first || first->end >= f.size() || f[first->end] != ':') return 0;
    const auto second = part(first->end + 1);
    if (!second) return 0;
    if (second->end < f.size()) {
        const char next = f[second->end];
        if (std::isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '.' || next == '(' ||
            next == '!' || next == '$' || static_cast<unsigned char>(next) >= 0x80)
            return 0;
    }
    const int delta = columns ? dCol : dRow;
    const long limit = columns ? 16384 : 1048576;
    std::string text;
    for (const Part& p : {*first, *second}) {
        const long moved = p.index + (p.absolute ? 0 : delta);
        if (moved < 0 || moved >= limit) {
            out += "#REF!";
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
        if (le > ls && de > ds && (j >= f.size() || (!isWordChar(f[j]) && f[j] != '(' && f[j] != '!')) &&
            xlsx::parseCellRef(std::string(f.substr(ls, le - ls)) + std::string(f.substr(ds, de - ds)), r,
                               col)) {
            long nr = static_cast<long>(r) + (rowAbs ? 0 : dRow);
            long nc = static_cast<long>(col) + (colAbs ? 0 : dCol);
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
        out += c;
        ++i;
    }
    return out;
}

namespace {

// "2021-06-07T10:30:00" (t="d" cells) to a serial; nothing when unreadable.
std::optional<double> isoDateTimeSerial(std::string_view s, bool date1904) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double sec = 0;
    std::string str(s);
    // Seconds are read apart with from_chars: %lf would follow the process locale's decimal separator.
    auto seconds = [&](std::size_t from) {
        const auto colon = str.find(':', str.find(':', from) + 1);
        if (colon == std::string::npos) return;
        const char* p = str.c_str() + colon + 1;
        std::from_chars(p, str.c_str() + str.size(), sec);
    };
    int n = std::sscanf(str.c_str(), "%d-%d-%dT%d:%d", &y, &mo, &d, &h, &mi);
    if (n < 3) {
        n = std::sscanf(str.c_str(), "%d:%d", &h, &mi);
        if (n < 2) return std::nullopt;
        seconds(0);
        return (h * 3600 + mi * 60 + sec) / 86400.0;
    }
    if (n == 5) seconds(str.find('T'));
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
    const double serial = static_cast<double>(
        civilDateSerial(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), date1904));
    return serial + (h * 3600 + mi * 60 + sec) / 86400.0;
}

// ---- worksheets

} // namespace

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

// ---- a large worksheet read in pieces

namespace {

// Whether a part's start says UTF-8 (by a declaration, or by having none and no UTF-16 mark): pieces after
// the first are parsed without the declaration, as UTF-8.
bool plainUtf8(std::string_view head) {
    if (head.substr(0, 3) == "\xEF\xBB\xBF") head.remove_prefix(3);
    if (head.size() < 2 || head[0] != '<' || head[1] == 0) return false;
    if (head.substr(0, 5) != "<?xml") return true;
    const auto end = head.find("?>");
    if (end == std::string_view::npos) return false;
    const std::string_view decl = head.substr(0, end);
    const auto at = decl.find("encoding");
    if (at == std::string_view::npos) return true;
    const auto quote = decl.find_first_of("\"'", at);
    if (quote == std::string_view::npos) return false;
    const auto close = decl.find(decl[quote], quote + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view value = decl.substr(quote + 1, close - quote - 1);
    if (value.size() != 5) return false;
    for (std::size_t i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != "utf-8"[i]) return false;
    return true;
}

// The start tag of a part's root element (with its namespace declarations) from the part's start, and its
// qualified name; nothing when the start does not hold it whole.
std::optional<std::pair<std::string, std::string>> rootStartTag(std::string_view head) {
    std::size_t i = head.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    for (;;) {
        while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'))
            ++i;
        if (head.substr(i, 2) == "<?" || head.substr(i, 4) == "<!--") {
            const bool pi = head[i + 1] == '?';
            const auto end = head.find(pi ? "?>" : "-->", i + 2);
            if (end == std::string_view::npos) return std::nullopt;
            i = end + (pi ? 2 : 3);
            continue;
        }
        break;
    }
    if (i >= head.size() || head[i] != '<' || head.substr(i, 2) == "<!") return std::nullopt;
    char quote = 0;
    for (std::size_t j = i + 1; j < head.size(); ++j) {
        const char c = head[j];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            if (head[j - 1] == '/') return std::nullopt;
            const std::string_view tag = head.substr(i, j + 1 - i);
            const auto nameEnd = tag.find_first_of(" \t\r\n/>", 1);
            return std::make_pair(std::string(tag), std::string(tag.substr(1, nameEnd - 1)));
        }
    }
    return std::nullopt;
}

} // namespace

// A large worksheet is cut after "</row>" into pieces of about XlsxLimits::pieceBytes while it is being
// inflated, and each piece is parsed by an expat parser of its own on one of a few threads. A later piece
// is parsed inside the part's own root start tag (its namespaces with it) and a sheetData start tag and,
// unless it is the last, closed with their end tags: both parses of a cut
// succeed only where the reading of the whole part stands between two rows of sheetData, so every piece is
// checked in the context the whole part gives it. The pieces are joined in order. On anything else (an
// error, a limit, a piece that needs what came before it) the charges are taken back and the part is read
// again in one go, which gives the model and the messages of a reading in one go.
class XlsxReader::Pieces {
public:
    Pieces(const SheetContext& context, const std::string& part, Sheet& sheet, bool date1904)
        : m_c(context), m_part(part), m_sheet(sheet), m_date1904(date1904),
          m_pieceBytes(std::max<std::uint64_t>(context.limits->pieceBytes, 1)),
          m_queueCap(context.limits->pieceReaders == XlsxLimits::kPiecesOnTheCallersThread
                         ? std::numeric_limits<std::uint64_t>::max()
                         : std::max<std::uint64_t>(8 * m_pieceBytes, 1u << 20)) {}

    void run() {
        m_pieces.push_back(std::make_unique<Piece>());
        if (m_c.limits->pieceReaders == XlsxLimits::kPiecesOnTheCallersThread) {
            // Nothing waits: the whole part is cut before the first piece is parsed.
            produce();
            work();
            if (m_error) std::rethrow_exception(m_error);
            return;
        }
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned readers = m_c.limits->pieceReaders > 0
                                     ? m_c.limits->pieceReaders
                                     : std::clamp(cores > 1 ? cores - 1 : 1u, 2u, 4u);
        std::vector<std::thread> threads;
        // A thread that cannot be started (a process limit) leaves its work to this one.
        auto start = [&](void (Pieces::*job)()) {
            try {
                threads.emplace_back(job, this);
                return true;
            } catch (const std::system_error&) {
                return false;
            }
        };
        try {
            const bool producing = start(&Pieces::produce);
            if (!producing) {
                // Nothing would take the pieces while this thread cuts them: no cap on what waits.
                m_queueCap = std::numeric_limits<std::uint64_t>::max();
                produce();
            }
            unsigned working = 0;
            for (unsigned i = 0; producing && i < readers; ++i)
                working += start(&Pieces::work) ? 1 : 0;
            if (working == 0) work();
        } catch (...) {
            fail(std::current_exception());
        }
        for (auto& t : threads)
            t.join();
        if (m_error) std::rethrow_exception(m_error);
    }

    // Throws NeedsWholePart, or a limit's WorkbookError, before it changes anything.
    SheetResult join(Workbook& scratch) {
        std::int64_t last = static_cast<std::int64_t>(m_sheet.m_rows.size()) - 1;
        std::uint64_t slots = m_pieces[0]->handler->m_slotsCharged, newSlots = 0;
        for (std::size_t k = 1; k < m_pieces.size(); ++k) {
            const auto& staged = m_pieces[k]->handler->m_staged;
            if (staged.empty()) continue;
            if (static_cast<std::int64_t>(staged.front()->m_index) <= last) throw NeedsWholePart{};
            last = staged.back()->m_index;
            if (static_cast<std::uint64_t>(last) + 1 > slots) {
                newSlots += static_cast<std::uint64_t>(last) + 1 - slots;
                slots = static_cast<std::uint64_t>(last) + 1;
            }
        }
        if (newSlots) {
            m_joinCharged += newSlots * sizeof(std::unique_ptr<Row>);
            Budget{m_c.inflated, m_c.maxExpansion, m_c.name}.charge(newSlots * sizeof(std::unique_ptr<Row>));
        }

        SheetResult result;
        std::unordered_map<long, std::uint32_t> shared; // shared index -> the sheet's latest master
        for (std::size_t k = 0; k < m_pieces.size(); ++k) {
            Piece& piece = *m_pieces[k];
            SheetHandler& h = *piece.handler;
            // The piece's texts into the sheets' pool, as the reading in one go would have added them.
            const StringPool& texts = piece.texts->m_strings;
            std::vector<std::uint32_t> map(texts.size());
            bool same = true;
            for (std::uint32_t i = 0; i < texts.size(); ++i) {
                if (const auto* runs = texts.runs(i)) {
                    map[i] = scratch.m_strings.append(texts.get(i));
                    scratch.m_strings.setRuns(map[i], *runs);
                } else {
                    map[i] = scratch.m_strings.add(texts.get(i));
                }
                same = same && map[i] == i;
            }
            auto& formulas = k == 0 ? m_sheet.m_formulas : piece.own->m_formulas;
            const auto formulaBase = k == 0 ? 0 : m_sheet.m_formulas.size();
            const auto masterBase = static_cast<std::uint32_t>(k == 0 ? 0 : m_sheet.m_sharedMasters.size());
            if (!same || (formulaBase && !formulas.empty())) {
                auto fix = [&](Row& row) {
                    for (auto& cell : row.m_cells) {
                        if (cell.type == CellType::Formula)
                            cell.v.idx += formulaBase;
                        else if ((cell.type == CellType::Text || cell.type == CellType::Error) &&
                                 !(cell.flags & SheetHandler::kSharedString))
                            cell.v.idx = map[cell.v.idx];
                    }
                };
                if (k == 0) {
                    for (auto& row : m_sheet.m_rows)
                        if (row) fix(*row);
                } else {
                    for (auto& row : h.m_staged)
                        fix(*row);
                }
            }
            for (auto& f : formulas) {
                if (f.cachedType == CellType::Text || f.cachedType == CellType::Error)
                    f.cachedString = map[f.cachedString];
                if (k > 0 && f.sharedMaster != detail::Formula::kNotShared) f.sharedMaster += masterBase;
            }
            for (const auto& pending : h.m_pending) {
                auto it = shared.find(pending.sharedIndex);
                if (it != shared.end() && !m_sheet.m_sharedMasters[it->second].text.empty())
                    formulas[pending.formula].sharedMaster = it->second;
            }
            for (const auto& [index, master] : h.m_shared)
                shared[index] = master + masterBase;
            if (k > 0) {
                for (auto& f : formulas)
                    m_sheet.m_formulas.push_back(std::move(f));
                for (auto& m : piece.own->m_sharedMasters)
                    m_sheet.m_sharedMasters.push_back(std::move(m));
                m_sheet.m_merges.insert(m_sheet.m_merges.end(), piece.own->m_merges.begin(),
                                        piece.own->m_merges.end());
                if (!h.m_staged.empty()) {
                    m_sheet.m_rows.resize(h.m_staged.back()->m_index + 1);
                    for (auto& row : h.m_staged) {
                        const auto index = row->m_index;
                        m_sheet.m_rows[index] = std::move(row);
                    }
                }
            }
            result.usesSharedStrings = result.usesSharedStrings || h.usesSharedStrings;
            result.maxSharedString = std::max(result.maxSharedString, h.maxSharedString);
        }
        m_sheet.m_rows.shrink_to_fit();
        return result;
    }

    // Takes back what this reading charged against the package's budgets.
    void undo() {
        std::uint64_t charged = m_tally.load() + m_joinCharged, cells = 0;
        for (auto& piece : m_pieces) {
            if (!piece->handler) continue;
            charged += piece->handler->m_charged;
            cells += piece->handler->m_cellsCounted;
        }
        m_c.inflated->fetch_sub(charged);
        m_c.cellCount->fetch_sub(cells);
    }

private:
    struct Piece {
        std::deque<std::string> chunks;
        bool closed = false, last = false;
        std::unique_ptr<Workbook> texts; // the piece's own texts (inline strings, errors, cached results)
        std::unique_ptr<Sheet> own;      // a later piece's formulas, masters and merges
        std::unique_ptr<SheetHandler> handler;
    };

    void fail(std::exception_ptr e) {
        std::lock_guard lock(m_mutex);
        if (!m_error) m_error = e;
        m_abort = true;
        m_changed.notify_all();
    }

    // Inflates the part and cuts it into pieces (on a thread of its own).
    void produce() {
        try {
            ZipReader zip(*m_c.package, *m_c.name, m_c.inflated, m_c.maxExpansion);
            zip.tallyIn(&m_tally);
            bool first = true, cut = false;
            std::uint64_t inPiece = 0;
            zip.stream(m_part, [&](const char* data, std::size_t n) {
                std::string_view rest(data, n);
                if (first) {
                    const auto root = rootStartTag(rest);
                    cut = plainUtf8(rest) && root;
                    if (root) {
                        // sheetData in the root's namespace, under the root's prefix.
                        const auto colon = root->second.find(':');
                        const std::string prefix =
                            colon == std::string::npos ? std::string() : root->second.substr(0, colon + 1);
                        m_pieceOpen = root->first + "<" + prefix + "sheetData>";
                        m_pieceClose = "</" + prefix + "sheetData></" + root->second + ">";
                    }
                }
                first = false;
                std::unique_lock lock(m_mutex);
                while (cut && inPiece + rest.size() >= m_pieceBytes) {
                    const std::size_t from = m_pieceBytes > inPiece + 6 ? m_pieceBytes - inPiece - 6 : 0;
                    const auto at = rest.find("</row>", from);
                    if (at == std::string_view::npos) break;
                    push(rest.substr(0, at + 6));
                    m_pieces.back()->closed = true;
                    m_pieces.push_back(std::make_unique<Piece>());
                    rest.remove_prefix(at + 6);
                    inPiece = 0;
                }
                if (!rest.empty()) {
                    push(rest);
                    inPiece += rest.size();
                }
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return m_queued <= m_queueCap || m_abort; });
                return !m_abort;
            });
        } catch (...) {
            fail(std::current_exception());
        }
        std::lock_guard lock(m_mutex);
        m_pieces.back()->closed = true;
        m_pieces.back()->last = true;
        m_produced = true;
        m_changed.notify_all();
    }

    void push(std::string_view bytes) {
        m_pieces.back()->chunks.emplace_back(bytes);
        m_queued += bytes.size();
    }

    // Takes the next piece not yet taken and parses it, until there are no more.
    void work() {
        for (;;) {
            std::size_t k = 0;
            Piece* piece = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_abort || m_next < m_pieces.size() || m_produced; });
                if (m_abort || m_next >= m_pieces.size()) return;
                k = m_next++;
                piece = m_pieces[k].get();
            }
            try {
                parse(k, *piece);
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
    }

    void parse(std::size_t k, Piece& piece) {
        piece.texts = std::make_unique<Workbook>();
        piece.texts->m_date1904 = m_date1904;
        Sheet* into = &m_sheet;
        if (k > 0) {
            piece.own = std::make_unique<Sheet>(m_sheet.m_book, m_sheet.name());
            into = piece.own.get();
        }
        piece.handler = std::make_unique<SheetHandler>(*into, *piece.texts, *m_c.cellCount, m_c.maxCells,
                                                       m_c.styleCount, *m_c.inflated, m_c.maxExpansion);
        SheetHandler& h = *piece.handler;
        h.m_colors = m_c.colors;
        h.m_packageName = m_c.name;
        h.m_piece = static_cast<int>(k);
        h.m_target = &m_sheet;
        xlsx::XmlParser parser(h, m_part);
        if (k > 0) parser.feed(m_pieceOpen.data(), m_pieceOpen.size(), false);
        std::string chunk;
        bool last = false;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_abort || !piece.chunks.empty() || piece.closed; });
                if (m_abort) return;
                if (piece.chunks.empty()) {
                    last = piece.last;
                    break;
                }
                chunk.swap(piece.chunks.front());
                piece.chunks.pop_front();
                m_queued -= chunk.size();
                m_changed.notify_all();
            }
            parser.feed(chunk.data(), chunk.size(), false);
        }
        if (last) {
            parser.feed("", 0, true);
        } else {
            if (!h.betweenRows()) throw NeedsWholePart{};
            parser.feed(m_pieceClose.data(), m_pieceClose.size(), true);
        }
        h.finish();
    }

    const SheetContext& m_c;
    const std::string& m_part;
    Sheet& m_sheet;
    const bool m_date1904;
    const std::uint64_t m_pieceBytes;
    std::uint64_t m_queueCap;
    // What a later piece is parsed inside; set from the part's start before the first cut.
    std::string m_pieceOpen, m_pieceClose;
    std::atomic<std::uint64_t> m_tally{0}; // bytes inflated by this reading
    std::uint64_t m_joinCharged = 0;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Piece>> m_pieces; // grows under m_mutex; a Piece stays where it is
    std::size_t m_next = 0;                       // the next piece for a reader
    std::uint64_t m_queued = 0;                   // bytes inflated and not yet parsed
    bool m_produced = false, m_abort = false;
    std::exception_ptr m_error;
};

XlsxReader::SheetResult XlsxReader::readSheetWhole(const ZipReader& zip, const std::string& part,
                                                   Sheet& sheet, Workbook& scratch, const SheetContext& c) {
    SheetHandler handler(sheet, scratch, *c.cellCount, c.maxCells, c.styleCount, *c.inflated, c.maxExpansion);
    handler.m_colors = c.colors;
    handler.m_packageName = c.name;
    xlsx::parseXml(zip, part, handler);
    handler.finish();
    return {handler.usesSharedStrings, handler.maxSharedString};
}

XlsxReader::SheetResult XlsxReader::readSheet(const ZipReader& zip, const std::string& part,
                                              std::unique_ptr<Sheet>& sheet, Workbook& scratch,
                                              const SheetContext& c) {
    if (c.limits->pieceBytes > 0 && zip.size(part) >= c.limits->piecesFromBytes) {
        {
            Pieces pieces(c, part, *sheet, scratch.m_date1904);
            try {
                pieces.run();
                return pieces.join(scratch);
            } catch (...) {
                pieces.undo();
            }
        }
        auto fresh = std::make_unique<Sheet>(sheet->m_book, sheet->name());
        fresh->setHidden(sheet->hidden());
        sheet = std::move(fresh);
    }
    return readSheetWhole(zip, part, *sheet, scratch, c);
}

namespace {

// A large buffer about to be filled is faulted in by huge pages where the system offers them on request:
// a page fault per 4 KiB is most of the cost of filling it on some machines (virtual ones above all).
void adviseHugePages(void* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = 2u << 20;
    if (size < 2 * kHuge) return;
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE); // only a hint
}

// The whole file in one buffer of its size: growing a string chunk by chunk copies it over and over and
// touches twice the pages.
std::string readFile(const std::string& path, std::uint64_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw WorkbookError("Cannot open " + path + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw WorkbookError("Cannot read " + path + ": " + std::strerror(errno));
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
        throw WorkbookError("Workbook " + path + " is too large");
    std::string bytes;
    // The size is a hint (the file may change while it is read); reading goes on to the end either way.
    const std::size_t size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    bytes.reserve(size);
    adviseHugePages(bytes.data(), size);
    bytes.resize(size);
    std::size_t have = 0;
    char more[1 << 16];
    for (;;) {
        // Into the buffer while it has room; past its end through a small one (EOF is the usual answer).
        const bool inside = have < bytes.size();
        const ssize_t n =
            inside ? ::read(fd, bytes.data() + have, bytes.size() - have) : ::read(fd, more, sizeof more);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw WorkbookError("Cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        if (!inside) bytes.append(more, static_cast<std::size_t>(n));
        have += static_cast<std::size_t>(n);
        if (have > maxBytes) throw WorkbookError("Workbook " + path + " is too large");
    }
    bytes.resize(have);
    return bytes;
}

// A password-protected .xlsx is not a zip package but a compound file that holds the encrypted package.
bool encryptedPackage(const std::string& bytes) {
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
    if (bytes.size() > limits.maxPackageBytes) throw WorkbookError("Workbook " + name + " is too large");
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
    auto source = std::make_unique<Workbook::Source>();
    source->package = std::move(bytes);
    std::atomic<std::uint64_t> inflated{0};
    std::atomic<std::uint64_t> cellCount{0};
    const Budget budget{&inflated, maxExpansion, &name};
    ZipReader zip(source->package, name, &inflated, maxExpansion);

    // The main part from the package relationships.
    std::string mainPart;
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
        const auto policy = zip.size(sharedStringsPart) >= limits.stringsThreadFromBytes
                                ? std::launch::async
                                : std::launch::deferred;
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
    std::exception_ptr sheetError;
    Workbook scratch; // owns the sheet-level texts during the parallel phase
    scratch.m_date1904 = book->m_date1904;
    const SheetContext context{&cellCount, limits.maxCells, styleCount, &inflated,       maxExpansion,
                               &colors,    &name,           &limits,    &source->package};
    try {
        for (auto& entry : wb.sheets) {
            auto sheet = std::make_unique<Sheet>(book.get(), entry.name);
            sheet->setHidden(entry.hidden);
            auto it = sheetTargets.find(entry.relId);
            std::string part = it == sheetTargets.end() ? std::string() : it->second;
            if (it == sheetTargets.end() || (!part.empty() && zip.find(part) < 0))
                throw WorkbookError("Damaged workbook " + name + ": sheet \"" + entry.name +
                                    "\" has no part");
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
            stringsDone.get();
        } catch (...) {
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
    for (std::uint32_t i = 0; i < extra.size(); ++i) {
        const auto index = book->m_strings.append(extra.get(i));
        if (const auto* runs = extra.runs(i)) book->m_strings.setRuns(index, *runs);
    }
    for (std::size_t si = 0; si < book->m_sheets.size(); ++si) {
        const SheetResult& result = results[si];
        if (result.usesSharedStrings && result.maxSharedString >= sharedCount)
            throw WorkbookError("Damaged workbook " + name + ": a cell refers to a missing shared string");
        Sheet& sheet = *book->m_sheets[si];
        // Shared-string cells keep their index; every other text points into the scratch pool.
        for (auto& row : sheet.m_rows) {
            if (!row) continue;
            row->m_changed = false;
            for (auto& c : row->m_cells) {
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
    if (extra.size() > 0 || !haveStrings) book->m_strings.shrinkToFit();

    book->m_active = std::clamp(wb.activeTab, 0, static_cast<int>(book->m_sheets.size()) - 1);
    source->sheetCount = book->m_sheets.size();
    source->workbookPart = mainPart;
    book->m_source = std::move(source);
    book->m_structureChanged = false;
    return book;
}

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
    return readXlsxWorkbookFromBytes(readFile(path, limits.maxPackageBytes), path, limits);
}

std::unique_ptr<Workbook> readXlsxWorkbook(const std::string& path) {
    return readXlsxWorkbook(path, XlsxLimits{});
}

} // namespace plat
