#include "platform/workbook/XlsParser.h"

#include "platform/text/Utf8.h"
#include "platform/workbook/Cfb.h"
#include "platform/workbook/NumberFormat.h"
#include "platform/workbook/XlsFormula.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <optional>
#include <unordered_map>

static_assert(std::endian::native == std::endian::little, "BIFF numbers are read as little-endian");

namespace plat {

namespace {

// Record numbers.
constexpr uint16_t kFormula = 0x0006, kEof = 0x000A, kFilePass = 0x002F, kDateMode = 0x0022, kFont = 0x0031,
                   kContinue = 0x003C, kWindow1 = 0x003D, kPane = 0x0041, kCodePage = 0x0042,
                   kDefColWidth = 0x0055, kColInfo = 0x007D, kBoundSheet = 0x0085, kPalette = 0x0092,
                   kStandardWidth = 0x0099, kMulRk = 0x00BD, kMulBlank = 0x00BE, kRString = 0x00D6,
                   kXf = 0x00E0, kMergedCells = 0x00E5, kSst = 0x00FC, kLabelSst = 0x00FD, kBlank = 0x0201,
                   kNumber = 0x0203, kLabel = 0x0204, kBoolErr = 0x0205, kString = 0x0207, kRow = 0x0208,
                   kDefaultRowHeight = 0x0225, kWindow2 = 0x023E, kRk = 0x027E, kFormat = 0x041E,
                   kBof = 0x0809, kExternSheet = 0x0017, kName = 0x0018, kExternName = 0x0023,
                   kSupBook = 0x01AE, kArray = 0x0221, kShrFmla = 0x04BC;

constexpr uint32_t kMaxRows = 1u << 20;
constexpr uint16_t kMaxCols = 16384;

// Excel 2.x, 3.0 and 4.0 begin their record streams with a BOF record of another number.
bool isOldExcelBof(uint16_t type) {
    return type == 0x0009 || type == 0x0209 || type == 0x0409;
}
constexpr const char* kOldExcel =
    "this old Excel format (Excel 2.x to 4.0) is not read; open the file in a spreadsheet program and save "
    "it as .xlsx";

uint16_t rd16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t rd32(const unsigned char* p) {
    return rd16(p) | (static_cast<uint32_t>(rd16(p + 2)) << 16);
}
double rdDouble(const unsigned char* p) {
    double d;
    std::memcpy(&d, p, 8);
    return d;
}

struct Record {
    uint16_t type = 0;
    const unsigned char* data = nullptr;
    uint16_t size = 0;
    size_t offset = 0;
};

// Byte strings of an ANSI code page to UTF-8.
class CodePageDecoder {
public:
    explicit CodePageDecoder(uint16_t cp) : m_cp(cp) {
        if (isLatin1(cp) || cp == 874) return;
        std::string name;
        if (cp == 32768)
            name = "MACINTOSH";
        else
            name = "CP" + std::to_string(cp);
        m_cd = iconv_open("UTF-8", name.c_str());
    }
    ~CodePageDecoder() {
        if (m_cd != reinterpret_cast<iconv_t>(-1)) iconv_close(m_cd);
    }
    CodePageDecoder(const CodePageDecoder&) = delete;
    CodePageDecoder& operator=(const CodePageDecoder&) = delete;

    static bool isLatin1(uint16_t cp) {
        return cp == 1200 || cp == 0 || cp == 367 || cp == 20127 || cp == 28591 || cp == 32769;
    }

    void append(std::string& out, std::string_view bytes) {
        if (std::all_of(bytes.begin(), bytes.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            out.append(bytes);
            return;
        }
        if (m_cp == 874) {
            out += fromAnsi(bytes);
            return;
        }
        if (m_cd == reinterpret_cast<iconv_t>(-1)) {
            for (unsigned char c : bytes)
                appendUtf8(out, c);
            return;
        }
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        std::string buf(bytes.size() * 4 + 8, '\0');
        char* in = const_cast<char*>(bytes.data());
        size_t inLeft = bytes.size();
        char* o = buf.data();
        size_t outLeft = buf.size();
        while (inLeft > 0) {
            if (iconv(m_cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) {
                if (outLeft < 3) break;
                // An undefined byte: keep going with a replacement character.
                std::memcpy(o, "\xEF\xBF\xBD", 3);
                o += 3;
                outLeft -= 3;
                ++in;
                --inLeft;
            }
        }
        out.append(buf.data(), static_cast<size_t>(o - buf.data()));
    }

private:
    uint16_t m_cp;
    iconv_t m_cd = reinterpret_cast<iconv_t>(-1);
};

// The stream as the parser reads it: bytes in memory, or a compound-file stream read through a window that
// moves along it. The window's memory is reused, so a large file is never held whole.
class StreamWindow {
public:
    explicit StreamWindow(std::string_view bytes)
        : m_mem(reinterpret_cast<const unsigned char*>(bytes.data())), m_size(bytes.size()) {}
    explicit StreamWindow(const CfbReader::Stream& stream)
        : m_stream(&stream), m_size(static_cast<size_t>(stream.size())) {}

    size_t size() const { return m_size; }
    // Bytes [pos, pos + n) of the stream, pos + n <= size(); valid until the next call.
    const unsigned char* at(size_t pos, size_t n) {
        if (!m_stream) return m_mem + pos;
        if (pos < m_start || pos + n > m_end) fill(pos, n);
        return m_buf.get() + (pos - m_start);
    }

private:
    static constexpr size_t kWindow = 256 * 1024;

    void fill(size_t pos, size_t n) {
        const size_t len = std::min(m_size - pos, std::max(n, kWindow));
        m_start = m_end = 0;
        if (len > m_capacity) {
            m_buf.reset();
            m_buf.reset(new unsigned char[len]);
            m_capacity = len;
        }
        m_stream->read(pos, len, reinterpret_cast<char*>(m_buf.get()));
        m_start = pos;
        m_end = pos + len;
    }

    const unsigned char* m_mem = nullptr;
    const CfbReader::Stream* m_stream = nullptr;
    size_t m_size = 0;
    std::unique_ptr<unsigned char[]> m_buf;
    size_t m_capacity = 0;
    size_t m_start = 0, m_end = 0;
};

// A record's data followed by its CONTINUE records, read as one sequence. Character data that crosses a
// record boundary starts again with an option byte telling whether the rest is compressed or UTF-16.
class Chunks {
public:
    explicit Chunks(std::vector<std::string_view> segs) : m_segs(std::move(segs)) {}

    uint8_t u8() {
        while (m_seg < m_segs.size() && m_pos >= m_segs[m_seg].size())
            nextSeg();
        if (m_seg >= m_segs.size()) fail();
        return static_cast<uint8_t>(m_segs[m_seg][m_pos++]);
    }
    uint16_t u16() {
        const uint16_t a = u8();
        return static_cast<uint16_t>(a | (u8() << 8));
    }
    uint32_t u32() {
        const uint32_t a = u16();
        return a | (static_cast<uint32_t>(u16()) << 16);
    }
    // Whether every byte has been read.
    bool atEnd() {
        while (m_seg < m_segs.size() && m_pos >= m_segs[m_seg].size())
            nextSeg();
        return m_seg >= m_segs.size();
    }
    void skip(uint64_t n) {
        while (n > 0) {
            while (m_seg < m_segs.size() && m_pos >= m_segs[m_seg].size())
                nextSeg();
            if (m_seg >= m_segs.size()) fail();
            const uint64_t take = std::min<uint64_t>(n, m_segs[m_seg].size() - m_pos);
            m_pos += static_cast<size_t>(take);
            n -= take;
        }
    }

    // cch characters; `high` says whether the first part is UTF-16. `cp` decodes compressed bytes.
    void chars(std::string& out, uint32_t cch, bool high, CodePageDecoder* cp) {
        uint32_t need = cch;
        for (;;) {
            if (m_seg >= m_segs.size()) fail();
            const std::string_view seg = m_segs[m_seg];
            const size_t availBytes = seg.size() - std::min(m_pos, seg.size());
            const uint32_t avail =
                static_cast<uint32_t>(std::min<size_t>(high ? availBytes / 2 : availBytes, need));
            const auto* p = reinterpret_cast<const unsigned char*>(seg.data()) + m_pos;
            if (high) {
                appendUtf16(out, p, avail);
                m_pos += 2 * static_cast<size_t>(avail);
            } else {
                if (cp)
                    cp->append(out, std::string_view(reinterpret_cast<const char*>(p), avail));
                else
                    for (uint32_t i = 0; i < avail; ++i)
                        appendUtf8(out, p[i]);
                m_pos += avail;
            }
            need -= avail;
            if (need == 0) return;
            nextSeg();
            if (m_seg >= m_segs.size() || m_segs[m_seg].empty()) fail();
            high = (static_cast<unsigned char>(m_segs[m_seg][0]) & 1) != 0;
            m_pos = 1;
        }
    }

    // XLUnicodeString (two-byte count) or ShortXLUnicodeString (one-byte count), rich/phonetic parts skipped.
    std::string unicodeString(bool longCount, CodePageDecoder* cp) {
        std::string out;
        unicodeStringTo(out, longCount, cp);
        return out;
    }
    // The same, appended to `out`.
    void unicodeStringTo(std::string& out, bool longCount, CodePageDecoder* cp) {
        const uint32_t cch = longCount ? u16() : u8();
        const uint8_t flags = u8();
        uint32_t runs = 0, ext = 0;
        if (flags & 0x08) runs = u16();
        if (flags & 0x04) ext = u32();
        out.reserve(out.size() + cch);
        chars(out, cch, (flags & 1) != 0, cp);
        skip(4ull * runs + ext);
    }

    // BIFF5 byte string in the workbook's code page.
    std::string byteString(bool longCount, CodePageDecoder& cp) {
        const uint32_t cch = longCount ? u16() : u8();
        std::string bytes;
        bytes.reserve(cch);
        for (uint32_t i = 0; i < cch; ++i)
            bytes.push_back(static_cast<char>(u8()));
        std::string out;
        cp.append(out, bytes);
        return out;
    }

private:
    static void appendUtf16(std::string& out, const unsigned char* p, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            char32_t c = rd16(p + 2 * i);
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
                const char32_t lo = rd16(p + 2 * (i + 1));
                if (lo >= 0xDC00 && lo < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                }
            }
            if (c < 0x80)
                out.push_back(static_cast<char>(c));
            else
                appendUtf8(out, c);
        }
    }
    void nextSeg() {
        ++m_seg;
        m_pos = 0;
    }
    [[noreturn]] static void fail() {
        throw XlsError("damaged .xls file: a string runs past the end of its record");
    }

    std::vector<std::string_view> m_segs;
    size_t m_seg = 0;
    size_t m_pos = 0;
};

class Parser {
public:
    Parser(StreamWindow& stream, XlsSink& sink, XlsCellOrder order)
        : m_w(stream), m_sink(sink), m_order(order) {}

    XlsBook run() {
        size_t pos = 0;
        Record bof = next(pos);
        if (isOldExcelBof(bof.type)) throw XlsError(kOldExcel);
        if (bof.type != kBof || bof.size < 4)
            throw XlsError("not an .xls workbook: the stream does not start with BOF");
        const uint16_t vers = rd16(bof.data);
        if (vers == 0x0600)
            m_book.biffVersion = 8;
        else if (vers == 0x0500)
            m_book.biffVersion = 5;
        else
            throw XlsError("unsupported .xls version (only Excel 95 and 97-2003 workbooks are read)");
        if (rd16(bof.data + 2) != 0x0005)
            throw XlsError("not an .xls workbook: the first part is not the globals");
        m_book.codePage = m_book.biffVersion == 8 ? 1200 : 1252;
        setupDecoder();
        for (int i = 0; i < 64; ++i)
            m_book.palette[i] = xlsDefaultColor(static_cast<uint16_t>(i));

        struct Bound {
            uint32_t offset;
            uint8_t visibility, type;
            std::string name;
        };
        std::vector<Bound> bounds;
        bool sawEof = false;
        while (pos < m_w.size()) {
            Record r = next(pos);
            if (r.type == kEof) {
                sawEof = true;
                break;
            }
            switch (r.type) {
            case kFilePass:
                throw XlsError("the .xls workbook is password-protected (encrypted); it cannot be read");
            case kCodePage:
                need(r, 2);
                m_book.codePage = rd16(r.data);
                setupDecoder();
                break;
            case kDateMode:
                need(r, 2);
                m_book.date1904 = rd16(r.data) != 0;
                break;
            case kWindow1:
                if (r.size >= 12) m_book.activeSheet = rd16(r.data + 10);
                break;
            case kFont:
                parseFont(r);
                break;
            case kFormat:
                parseFormat(r, pos);
                break;
            case kXf:
                parseXf(r);
                break;
            case kPalette: {
                need(r, 2);
                const uint16_t n = rd16(r.data);
                if (2u + 4u * n > r.size) throw XlsError("damaged .xls file: PALETTE record too short");
                for (uint16_t i = 0; i < n && 8 + i < 64; ++i) {
                    const unsigned char* c = r.data + 2 + 4 * i;
                    m_book.palette[8 + i] = (static_cast<uint32_t>(c[0]) << 16) | (c[1] << 8) | c[2];
                }
                break;
            }
            case kBoundSheet: {
                need(r, 6);
                Bound b{rd32(r.data), static_cast<uint8_t>(r.data[4] & 3), r.data[5], {}};
                Chunks c(withContinues(r, pos));
                c.skip(6);
                b.name = m_book.biffVersion == 8 ? c.unicodeString(false, m_decoder8())
                                                 : c.byteString(false, *m_cp);
                bounds.push_back(std::move(b));
                break;
            }
            case kSst:
                parseSst(r, pos);
                break;
            case kExternSheet:
                if (m_book.biffVersion == 8) parseExternSheet(r, pos);
                break;
            case kSupBook:
                parseSupBook(r);
                break;
            case kExternName:
                parseExternName(r);
                break;
            case kName:
                parseName(r, pos);
                break;
            default:
                break;
            }
        }
        if (!sawEof) throw XlsError("damaged .xls file: the workbook globals end without EOF");
        m_formulaBudget = 16u * 1024 * 1024 + 32 * m_w.size();
        m_workBudget = 64u * 1024 * 1024 + 256 * m_w.size();
        for (const Bound& b : bounds)
            m_ctx.sheetNames.push_back(b.name);
        prepareNames(bounds.size(), [&](size_t i) { return bounds[i].type == 0; });

        if (m_book.fonts.empty()) m_book.fonts.push_back(XlsFont{"Arial", 200, 400, false, false, 0, 0x7FFF});
        m_sink.globals(m_book);
        for (size_t i = 0; i < bounds.size(); ++i) {
            if (bounds[i].type != 0) continue; // chart, macro and module sheets have no cells for the model
            XlsSheet sheet;
            sheet.name = bounds[i].name;
            sheet.visibility = bounds[i].visibility;
            m_sheetOrdinal = static_cast<int>(i);
            m_sink.beginSheet(m_book, sheet);
            parseSheet(bounds[i].offset, sheet);
            m_sink.endSheet(m_book, sheet);
            m_book.sheets.push_back(std::move(sheet));
            m_book.sheetOrdinal.push_back(static_cast<int>(i));
        }
        return std::move(m_book);
    }

private:
    Record next(size_t& pos) {
        if (m_w.size() - pos < 4) throw XlsError("damaged .xls file: truncated record header");
        const unsigned char* p = m_w.at(pos, 4);
        Record r;
        r.type = rd16(p);
        r.size = rd16(p + 2);
        r.offset = pos;
        if (m_w.size() - pos - 4 < r.size)
            throw XlsError("damaged .xls file: a record runs past the end of the stream");
        r.data = m_w.at(pos, 4 + static_cast<size_t>(r.size)) + 4;
        pos += 4 + static_cast<size_t>(r.size);
        return r;
    }

    static void need(const Record& r, size_t n) {
        if (r.size < n) throw XlsError("damaged .xls file: record 0x" + hex(r.type) + " is too short");
    }
    static std::string hex(uint16_t v) {
        static const char* digits = "0123456789ABCDEF";
        std::string s(4, '0');
        for (int i = 3; i >= 0; --i, v >>= 4)
            s[i] = digits[v & 15];
        return s;
    }

    // The record's data plus any CONTINUE records right after it, as views into one block of the stream that
    // stays valid until the stream is read again (r.data is moved into it); advances pos past them.
    std::vector<std::string_view> withContinues(Record& r, size_t& pos) {
        std::vector<std::pair<size_t, uint16_t>> parts; // each CONTINUE's data: position and size
        while (m_w.size() - pos >= 4) {
            const unsigned char* p = m_w.at(pos, 4);
            if (rd16(p) != kContinue) break;
            Record c = next(pos);
            parts.emplace_back(c.offset + 4, c.size);
        }
        const unsigned char* block = m_w.at(r.offset, pos - r.offset);
        r.data = block + 4;
        std::vector<std::string_view> segs{{reinterpret_cast<const char*>(r.data), r.size}};
        for (const auto& [at, size] : parts)
            segs.emplace_back(reinterpret_cast<const char*>(block + (at - r.offset)), size);
        return segs;
    }

    void setupDecoder() {
        m_cp = std::make_unique<CodePageDecoder>(m_book.codePage);
        // BIFF8 writes compressed strings as Latin-1; writers that name another code page put that page's
        // bytes there instead (Excel itself always names UTF-16 here).
        m_cp8 = CodePageDecoder::isLatin1(m_book.codePage) || m_book.codePage == 1252 ? nullptr : m_cp.get();
    }
    CodePageDecoder* m_decoder8() { return m_cp8; }

    // ---- what formulas refer to: sheets of this and other workbooks, add-in functions, defined names

    void parseExternSheet(Record& r, size_t& pos) {
        need(r, 2);
        Chunks c(withContinues(r, pos));
        const uint16_t n = c.u16();
        for (uint16_t i = 0; i < n; ++i) {
            XlsExternSheet x;
            x.supBook = c.u16();
            x.firstSheet = c.u16();
            x.lastSheet = c.u16();
            m_ctx.externSheets.push_back(x);
        }
    }

    void parseSupBook(const Record& r) {
        XlsSupBook b;
        if (r.size >= 4 && rd16(r.data + 2) == 0x0401)
            b.kind = XlsSupBook::Kind::Self;
        else if (r.size >= 4 && rd16(r.data + 2) == 0x3A01)
            b.kind = XlsSupBook::Kind::AddIn;
        m_ctx.supBooks.push_back(std::move(b));
    }

    void parseExternName(const Record& r) {
        if (m_book.biffVersion != 8 || m_ctx.supBooks.empty() || r.size < 7) return;
        Chunks c({{reinterpret_cast<const char*>(r.data), r.size}});
        c.skip(6);
        std::string name;
        try {
            name = c.unicodeString(false, m_cp8);
        } catch (const XlsError&) {
        }
        m_ctx.supBooks.back().externNames.push_back(std::move(name));
    }

    struct RawName {
        std::string name;
        uint16_t grbit = 0;
        int sheet = -1; // among all BOUNDSHEET entries
        std::string rgce, extra;
    };

    void parseName(Record& r, size_t& pos) {
        const bool biff8 = m_book.biffVersion == 8;
        need(r, 14);
        const uint16_t grbit = rd16(r.data);
        const uint8_t cch = r.data[3];
        const uint16_t cce = rd16(r.data + 4);
        const uint16_t itab = rd16(r.data + 8);
        std::string flat;
        for (std::string_view seg : withContinues(r, pos))
            flat.append(seg);
        RawName n;
        n.grbit = grbit;
        n.sheet = itab == 0 ? -1 : itab - 1;
        size_t at = 14;
        if (biff8) {
            if (flat.size() < at + 1) return pushName(std::move(n));
            const bool high = flat[at] & 1;
            ++at;
            const size_t bytes = high ? 2u * cch : cch;
            if (flat.size() < at + bytes) return pushName(std::move(n));
            Chunks c({std::string_view(flat).substr(at, bytes)});
            c.chars(n.name, cch, high, m_cp8);
            at += bytes;
        } else {
            if (flat.size() < at + cch) return pushName(std::move(n));
            m_cp->append(n.name, std::string_view(flat).substr(at, cch));
            at += cch;
        }
        if (grbit & 0x0020) n.name = "\x01"; // a built-in name (print area...): not a name formulas can use
        if (flat.size() >= at + cce) {
            n.rgce = flat.substr(at, cce);
            n.extra = flat.substr(at + cce);
        } else {
            n.grbit |= 0x8000; // its formula is cut short
        }
        pushName(std::move(n));
    }
    void pushName(RawName n) { m_rawNames.push_back(std::move(n)); }

    // Decides which names formulas may use and renders their formulas. A name is usable when its own
    // formula renders (names may use names: repeated until nothing changes).
    template <class IsWorksheet> void prepareNames(size_t sheetCount, const IsWorksheet& isWorksheet) {
        m_ctx.biffVersion = m_book.biffVersion;
        m_ctx.decodeBytes = [this](std::string& out, std::string_view bytes) {
            if (m_book.biffVersion == 8 && !m_cp8) {
                for (unsigned char ch : bytes)
                    appendUtf8(out, ch);
            } else {
                (m_book.biffVersion == 8 ? *m_cp8 : *m_cp).append(out, bytes);
            }
        };
        std::vector<int> worksheetIndex(sheetCount, -1);
        for (size_t i = 0, w = 0; i < sheetCount; ++i)
            if (isWorksheet(i)) worksheetIndex[i] = static_cast<int>(w++);
        const size_t n = m_rawNames.size();
        m_ctx.names.assign(n, {});
        std::vector<std::optional<std::string>> texts(n);
        for (size_t i = 0; i < n; ++i) {
            const RawName& raw = m_rawNames[i];
            XlsNameRef& ref = m_ctx.names[i];
            ref.sheet = raw.sheet;
            const bool macro = raw.grbit & 0x000E; // function, command or VBA procedure
            if (raw.name.rfind("_xlfn.", 0) == 0 && raw.name.size() > 6 && raw.sheet < 0) {
                ref.name = raw.name;
                ref.function = true;
                continue;
            }
            const bool scopeOk = raw.sheet < 0 || (static_cast<size_t>(raw.sheet) < sheetCount &&
                                                   worksheetIndex[static_cast<size_t>(raw.sheet)] >= 0);
            if (!macro && !(raw.grbit & 0x8000) && scopeOk && xlsPlainName(raw.name)) ref.name = raw.name;
        }
        std::unordered_map<std::string, size_t> global; // upper-case name -> its workbook-wide entry
        for (size_t i = 0; i < n; ++i)
            if (m_rawNames[i].sheet < 0) global.emplace(upperAscii(m_rawNames[i].name), i);
        for (size_t i = 0; i < n; ++i) {
            if (m_rawNames[i].sheet < 0) continue;
            const auto it = global.find(upperAscii(m_rawNames[i].name));
            if (it != global.end()) m_ctx.names[it->second].shadowedOn.push_back(m_rawNames[i].sheet);
        }
        // Chains of names that use names take a round each; a file with longer chains keeps none.
        bool changed = true;
        for (int round = 0; changed; ++round) {
            if (round == 64) {
                for (XlsNameRef& ref : m_ctx.names)
                    if (!ref.function) ref.name.clear();
                return;
            }
            changed = false;
            for (size_t i = 0; i < n; ++i) {
                XlsNameRef& ref = m_ctx.names[i];
                if (ref.function || ref.name.empty()) continue;
                const RawName& raw = m_rawNames[i];
                texts[i] = render(raw.rgce, raw.extra, XlsFormulaPlace{0, 0, true, raw.sheet});
                if (!texts[i]) {
                    ref.name.clear();
                    changed = true;
                }
            }
        }
        for (size_t i = 0; i < n; ++i) {
            const XlsNameRef& ref = m_ctx.names[i];
            if (ref.function || ref.name.empty() || !texts[i]) continue;
            const RawName& raw = m_rawNames[i];
            m_book.definedNames.push_back(
                {ref.name, raw.sheet < 0 ? -1 : worksheetIndex[static_cast<size_t>(raw.sheet)], *texts[i],
                 (raw.grbit & 0x0001) != 0});
        }
        m_rawNames.clear();
    }

    // ---- formula cells

    // Renders within the workbook's budget of work (bounded by the stream's size): past it, nothing.
    std::optional<std::string> render(std::string_view rgce, std::string_view extra,
                                      const XlsFormulaPlace& place) {
        if (m_work > m_workBudget) return std::nullopt;
        size_t work = 0;
        auto text = renderXlsFormula(rgce, extra, m_ctx, place, &work);
        m_work += work;
        return text;
    }

    // Keeps a rendered formula for the cell, or counts it as kept as a value.
    void setFormula(XlsCell& cell, std::optional<std::string> text, bool array = false, uint32_t lastRow = 0,
                    uint16_t lastCol = 0) {
        if (!text || m_formulaBytes + text->size() > m_formulaBudget) {
            ++m_book.formulasKeptAsValues;
            return;
        }
        m_formulaBytes += text->size();
        cell.formula = static_cast<uint32_t>(m_book.formulas.size());
        m_book.formulas.push_back({std::move(*text), array, lastRow, lastCol});
    }

    void parseFormulaTokens(XlsCell& cell, const Record& r) {
        const unsigned char* d = r.data;
        const uint16_t cce = rd16(d + 20);
        if (22u + cce > r.size) {
            ++m_book.formulasKeptAsValues;
            return;
        }
        const std::string_view rgce(reinterpret_cast<const char*>(d + 22), cce);
        // A cell of a shared or array formula points at the cell whose SHRFMLA or ARRAY record holds it;
        // that record may still follow.
        if ((cce == 5 || cce == 4) && d[22] == 0x01) {
            m_pendingExp.push_back(
                {m_cells.size() - 1, rd16(d + 23), cce == 5 ? rd16(d + 25) : uint32_t{d[25]}});
            return;
        }
        const std::string_view extra(reinterpret_cast<const char*>(d + 22 + cce), r.size - 22u - cce);
        setFormula(cell, render(rgce, extra, XlsFormulaPlace{cell.row, cell.col, false, m_sheetOrdinal}));
    }

    // A SHRFMLA or ARRAY record: the formula of a range of cells, kept until the sheet ends.
    void parseSharedDefinition(const Record& r, bool array) {
        const size_t head = array ? 14 : 10;
        need(r, head);
        const unsigned char* d = r.data;
        const uint16_t cce = rd16(d + head - 2);
        if (head + cce > r.size) return;
        SharedDef def;
        def.array = array;
        def.firstRow = rd16(d);
        def.lastRow = rd16(d + 2);
        def.firstCol = d[4];
        def.lastCol = d[5];
        def.rgce.assign(reinterpret_cast<const char*>(d + head), cce);
        def.extra.assign(reinterpret_cast<const char*>(d + head + cce), r.size - head - cce);
        m_sharedBytes += r.size;
        if (m_sharedBytes > m_w.size()) throw XlsError("damaged .xls file: shared formulas repeat");
        m_shared[key(def.firstRow, def.firstCol)] = std::move(def);
    }
    static uint64_t key(uint32_t row, uint32_t col) { return (static_cast<uint64_t>(row) << 16) | col; }

    // Gives the cells that point at a shared or array formula their text; before the cells are handed over.
    void resolveSharedFormulas() {
        for (const PendingExp& p : m_pendingExp) {
            if (p.cell >= m_cells.size()) continue;
            XlsCell& cell = m_cells[p.cell];
            const auto it = m_shared.find(key(p.row, p.col));
            if (it == m_shared.end() || cell.row < it->second.firstRow || cell.row > it->second.lastRow ||
                cell.col < it->second.firstCol || cell.col > it->second.lastCol) {
                ++m_book.formulasKeptAsValues;
                continue;
            }
            const SharedDef& def = it->second;
            if (def.array) {
                // The other cells of an array formula hold its results only.
                if (cell.row == def.firstRow && cell.col == def.firstCol)
                    setFormula(cell,
                               render(def.rgce, def.extra,
                                      XlsFormulaPlace{cell.row, cell.col, false, m_sheetOrdinal}),
                               true, def.lastRow, def.lastCol);
                continue;
            }
            setFormula(
                cell, render(def.rgce, def.extra, XlsFormulaPlace{cell.row, cell.col, true, m_sheetOrdinal}));
        }
        m_pendingExp.clear();
    }

    void parseFont(const Record& r) {
        need(r, 14);
        XlsFont f;
        f.heightTwips = rd16(r.data);
        const uint16_t grbit = rd16(r.data + 2);
        f.italic = grbit & 0x02;
        f.strike = grbit & 0x08;
        f.colorIndex = rd16(r.data + 4);
        f.weight = rd16(r.data + 6);
        f.underline = r.data[10];
        Chunks c({{reinterpret_cast<const char*>(r.data), r.size}});
        c.skip(14);
        f.name = m_book.biffVersion == 8 ? c.unicodeString(false, m_cp8) : c.byteString(false, *m_cp);
        m_book.fonts.push_back(std::move(f));
    }

    void parseFormat(Record& r, size_t& pos) {
        need(r, 3);
        const uint16_t index = rd16(r.data);
        Chunks c(withContinues(r, pos));
        c.skip(2);
        m_book.formats[index] =
            m_book.biffVersion == 8 ? c.unicodeString(true, m_cp8) : c.byteString(false, *m_cp);
    }

    void parseXf(const Record& r) {
        // Excel itself stops at about 4,000 cell formats; the cap keeps style mapping cheap.
        if (m_book.xfs.size() >= 16384) throw XlsError("damaged .xls file: too many cell formats");
        XlsXf x;
        need(r, m_book.biffVersion == 8 ? 20 : 16);
        const unsigned char* d = r.data;
        uint16_t font = rd16(d);
        x.font = font >= 4 ? static_cast<uint16_t>(font - 1) : font;
        x.format = rd16(d + 2);
        x.isStyle = rd16(d + 4) & 0x04;
        x.hAlign = d[6] & 7;
        x.wrap = d[6] & 8;
        x.vAlign = (d[6] >> 4) & 7;
        if (m_book.biffVersion == 8) {
            x.rotation = d[7];
            x.indent = d[8] & 0x0F;
            const uint16_t dg = rd16(d + 10);
            x.borderStyle = {static_cast<uint8_t>(dg & 15), static_cast<uint8_t>((dg >> 4) & 15),
                             static_cast<uint8_t>((dg >> 8) & 15), static_cast<uint8_t>((dg >> 12) & 15)};
            const uint16_t lr = rd16(d + 12);
            const uint32_t tb = rd32(d + 14);
            x.borderColor = {static_cast<uint16_t>(lr & 0x7F), static_cast<uint16_t>((lr >> 7) & 0x7F),
                             static_cast<uint16_t>(tb & 0x7F), static_cast<uint16_t>((tb >> 7) & 0x7F)};
            x.fillPattern = static_cast<uint8_t>((tb >> 26) & 0x3F);
            const uint16_t fill = rd16(d + 18);
            x.fillFore = fill & 0x7F;
            x.fillBack = (fill >> 7) & 0x7F;
        } else {
            const uint32_t a = rd32(d + 8), b = rd32(d + 12);
            x.fillFore = a & 0x7F;
            x.fillBack = (a >> 7) & 0x7F;
            x.fillPattern = static_cast<uint8_t>((a >> 16) & 0x3F);
            x.borderStyle = {static_cast<uint8_t>((b >> 3) & 7), static_cast<uint8_t>((b >> 6) & 7),
                             static_cast<uint8_t>(b & 7), static_cast<uint8_t>((a >> 22) & 7)};
            x.borderColor = {static_cast<uint16_t>((b >> 16) & 0x7F), static_cast<uint16_t>((b >> 23) & 0x7F),
                             static_cast<uint16_t>((b >> 9) & 0x7F), static_cast<uint16_t>((a >> 25) & 0x7F)};
        }
        m_book.xfs.push_back(x);
    }

    void parseSst(Record& r, size_t& pos) {
        const std::vector<std::string_view> segs = withContinues(r, pos);
        size_t stored = 0;
        for (std::string_view seg : segs)
            stored += seg.size();
        Chunks c(segs);
        c.u32(); // total references
        const uint32_t unique = c.u32();
        XlsStrings& strings = m_book.strings;
        const size_t base = strings.size();
        // UTF-8 takes at most one and a half times the bytes of UTF-16 text (compressed text may take more;
        // the buffer then grows).
        strings.reserve(base + std::min<size_t>(unique, m_w.size() / 3), strings.bytes() + stored / 2 * 3);
        // Some writers declare more strings than they store: those that are there are read, the last one as
        // far as it goes, as other readers do.
        for (uint32_t i = 0; i < unique && !c.atEnd(); ++i) {
            try {
                c.unicodeStringTo(strings.buffer(), true, m_cp8);
            } catch (const XlsError&) {
                strings.endText();
                break;
            }
            strings.endText();
        }
        m_sstSize = strings.size() - base;
        m_sstBase = base;
    }

    // The text of a LABEL, RSTRING or STRING record: a Unicode string in BIFF8, a byte string in the
    // workbook's code page before.
    std::string cellText(Chunks& c, bool biff8) {
        std::string text;
        if (biff8) {
            const uint32_t cch = c.u16();
            const uint8_t flags = c.u8();
            c.chars(text, cch, flags & 1, m_cp8);
        } else {
            text = c.byteString(true, *m_cp);
        }
        return text;
    }

    uint32_t addString(std::string_view s) { return m_book.strings.add(s); }

    // A cell record's cell. In stored order the cells gathered so far are one row's, handed to the sink when
    // the next row begins.
    XlsCell& addCell(uint32_t row, size_t col, uint16_t xf, XlsCellKind kind) {
        if (row >= kMaxRows || col >= kMaxCols)
            throw XlsError("damaged .xls file: a cell lies outside the sheet");
        if (m_order == XlsCellOrder::AsStored && !m_cells.empty()) {
            const XlsCell& last = m_cells.back();
            if (row != last.row) {
                if (row < last.row) throw XlsCellsOutOfOrder{};
                handOverRow();
            } else if (col < last.col) {
                throw XlsCellsOutOfOrder{};
            }
        }
        XlsCell& c = m_cells.emplace_back();
        c.row = row;
        c.col = static_cast<uint16_t>(col);
        c.xf = xf;
        c.kind = kind;
        return c;
    }

    // Hands the gathered cells, all of one row in column order, to the sink; of equal columns the last.
    void handOverRow() {
        if (m_cells.empty()) return;
        resolveSharedFormulas();
        size_t out = 0;
        for (size_t i = 0; i < m_cells.size(); ++i) {
            if (i + 1 < m_cells.size() && m_cells[i + 1].col == m_cells[i].col) continue;
            m_cells[out++] = m_cells[i];
        }
        m_sink.row(m_book, m_cells[0].row, m_cells.data(), out);
        m_cells.clear();
        m_book.formulas.clear();
    }

    // Hands a whole sheet's gathered cells to the sink: sorted by row and column unless they already are,
    // the later of equal positions kept.
    void handOverSorted() {
        resolveSharedFormulas();
        auto less = [](const XlsCell& x, const XlsCell& y) {
            return x.row != y.row ? x.row < y.row : x.col < y.col;
        };
        if (!std::is_sorted(m_cells.begin(), m_cells.end(), less))
            std::stable_sort(m_cells.begin(), m_cells.end(), less);
        size_t out = 0;
        for (size_t i = 0; i < m_cells.size(); ++i) {
            const XlsCell& c = m_cells[i];
            if (i + 1 < m_cells.size() && m_cells[i + 1].row == c.row && m_cells[i + 1].col == c.col)
                continue;
            m_cells[out++] = c;
        }
        for (size_t first = 0; first < out;) {
            size_t end = first + 1;
            while (end < out && m_cells[end].row == m_cells[first].row)
                ++end;
            m_sink.row(m_book, m_cells[first].row, m_cells.data() + first, end - first);
            first = end;
        }
        m_cells.clear();
        m_book.formulas.clear();
    }

    void parseSheet(uint32_t offset, XlsSheet& sheet) {
        m_cells.clear();
        m_book.formulas.clear();
        m_pendingExp.clear();
        m_shared.clear();
        if (offset >= m_w.size())
            throw XlsError("damaged .xls file: a sheet starts past the end of the stream");
        size_t pos = offset;
        Record bof = next(pos);
        if (bof.type != kBof) throw XlsError("damaged .xls file: a sheet does not start with BOF");
        const bool biff8 = m_book.biffVersion == 8;
        long pendingString = -1; // cell waiting for the STRING record of its formula
        int depth = 0;           // embedded chart substreams inside the sheet
        bool frozen = false;
        for (;;) {
            if (pos >= m_w.size()) throw XlsError("damaged .xls file: a sheet ends without EOF");
            Record r = next(pos);
            if (depth > 0) {
                if (r.type == kBof)
                    ++depth;
                else if (r.type == kEof)
                    --depth;
                continue;
            }
            const unsigned char* d = r.data;
            switch (r.type) {
            case kEof:
                // Sheets occupy separate parts of the stream; sheets that claim the same bytes over and over
                // would multiply the work and the memory.
                m_sheetBytes += pos - offset;
                if (m_sheetBytes > m_w.size())
                    throw XlsError("damaged .xls file: sheets overlap in the stream");
                if (m_order == XlsCellOrder::AsStored)
                    handOverRow();
                else
                    handOverSorted();
                return;
            case kBof:
                ++depth;
                break;
            case kLabelSst: {
                need(r, 10);
                const uint32_t isst = rd32(d + 6);
                if (isst >= m_sstSize) throw XlsError("damaged .xls file: shared string index out of range");
                addCell(rd16(d), rd16(d + 2), rd16(d + 4), XlsCellKind::Text).index =
                    static_cast<uint32_t>(m_sstBase + isst);
                break;
            }
            case kLabel:
            case kRString: {
                need(r, 8);
                Chunks c(withContinues(r, pos));
                d = r.data;
                c.skip(6);
                const uint32_t idx = addString(cellText(c, biff8));
                addCell(rd16(d), rd16(d + 2), rd16(d + 4), XlsCellKind::Text).index = idx;
                break;
            }
            case kNumber:
                need(r, 14);
                addCell(rd16(d), rd16(d + 2), rd16(d + 4), XlsCellKind::Number).number = rdDouble(d + 6);
                break;
            case kRk:
                need(r, 10);
                addCell(rd16(d), rd16(d + 2), rd16(d + 4), XlsCellKind::Number).number =
                    decodeRk(rd32(d + 6));
                break;
            case kMulRk: {
                need(r, 6);
                const uint32_t row = rd16(d);
                const uint16_t first = rd16(d + 2);
                const size_t n = (r.size - 6u) / 6u;
                for (size_t i = 0; i < n; ++i) {
                    const unsigned char* e = d + 4 + 6 * i;
                    addCell(row, first + i, rd16(e), XlsCellKind::Number).number = decodeRk(rd32(e + 2));
                }
                break;
            }
            case kBoolErr: {
                need(r, 8);
                const bool isError = d[7] != 0;
                addCell(rd16(d), rd16(d + 2), rd16(d + 4), isError ? XlsCellKind::Error : XlsCellKind::Bool)
                    .index = isError ? d[6] : (d[6] ? 1u : 0u);
                break;
            }
            case kBlank:
                need(r, 6);
                addCell(rd16(d), rd16(d + 2), rd16(d + 4), XlsCellKind::Blank);
                break;
            case kMulBlank: {
                need(r, 6);
                const uint32_t row = rd16(d);
                const uint16_t first = rd16(d + 2);
                const size_t n = (r.size - 6u) / 2u;
                for (size_t i = 0; i < n; ++i)
                    addCell(row, first + i, rd16(d + 4 + 2 * i), XlsCellKind::Blank);
                break;
            }
            case kFormula: {
                need(r, 20);
                XlsCell& c = addCell(rd16(d), rd16(d + 2), rd16(d + 4), XlsCellKind::Formula);
                parseFormulaTokens(c, r);
                const unsigned char* v = d + 6;
                if (v[6] == 0xFF && v[7] == 0xFF) {
                    switch (v[0]) {
                    case 0:
                        c.resultKind = XlsCellKind::Text;
                        c.index = addString({});
                        pendingString = static_cast<long>(m_cells.size() - 1);
                        continue;
                    case 1:
                        c.resultKind = XlsCellKind::Bool;
                        c.index = v[2] ? 1 : 0;
                        break;
                    case 2:
                        c.resultKind = XlsCellKind::Error;
                        c.index = v[2];
                        break;
                    default:
                        c.resultKind = XlsCellKind::Text;
                        c.index = addString({});
                        break;
                    }
                } else {
                    c.resultKind = XlsCellKind::Number;
                    c.number = rdDouble(v);
                }
                break;
            }
            case kShrFmla:
                parseSharedDefinition(r, false);
                break;
            case kArray:
                parseSharedDefinition(r, true);
                break;
            case kString: {
                Chunks c(withContinues(r, pos));
                std::string text = cellText(c, biff8);
                if (pendingString >= 0) m_cells[static_cast<size_t>(pendingString)].index = addString(text);
                pendingString = -1;
                break;
            }
            case kColInfo: {
                need(r, 10);
                XlsColInfo ci;
                ci.first = rd16(d);
                ci.last = rd16(d + 2);
                ci.width = rd16(d + 4);
                ci.xf = rd16(d + 6);
                ci.hidden = rd16(d + 8) & 1;
                if (ci.first <= ci.last && ci.first < kMaxCols) {
                    ci.last = std::min<uint16_t>(ci.last, kMaxCols - 1);
                    sheet.colInfos.push_back(ci);
                }
                break;
            }
            case kRow: {
                need(r, 16);
                XlsRowInfo ri;
                ri.row = rd16(d);
                const uint16_t h = rd16(d + 6);
                ri.heightTwips = h & 0x7FFF;
                const uint32_t flags = rd32(d + 12);
                ri.hidden = flags & 0x20;
                ri.customHeight = flags & 0x40;
                ri.hasXf = flags & 0x80;
                ri.xf = static_cast<uint16_t>((flags >> 16) & 0x0FFF);
                sheet.rows.push_back(ri);
                break;
            }
            case kDefColWidth:
                need(r, 2);
                sheet.defaultColWidthChars = rd16(d);
                break;
            case kStandardWidth:
                need(r, 2);
                sheet.standardWidth = rd16(d);
                break;
            case kDefaultRowHeight:
                need(r, 4);
                sheet.defaultRowHeightTwips = rd16(d + 2);
                break;
            case kMergedCells: {
                need(r, 2);
                const size_t n = rd16(d);
                if (2 + 8 * n > r.size) throw XlsError("damaged .xls file: MERGEDCELLS record too short");
                for (size_t i = 0; i < n; ++i) {
                    const unsigned char* e = d + 2 + 8 * i;
                    XlsMerge m{rd16(e), rd16(e + 2), rd16(e + 4), rd16(e + 6)};
                    if (m.firstRow <= m.lastRow && m.firstCol <= m.lastCol && m.lastCol < kMaxCols)
                        sheet.merges.push_back(m);
                }
                break;
            }
            case kWindow2: {
                need(r, 2);
                const uint16_t g = rd16(d);
                frozen = g & 0x0008;
                sheet.selected = g & 0x0200;
                sheet.displayed = g & 0x0400;
                break;
            }
            case kPane:
                need(r, 4);
                if (frozen) {
                    sheet.frozenCols = rd16(d);
                    sheet.frozenRows = rd16(d + 2);
                }
                break;
            default:
                break;
            }
            switch (r.type) {
            case kLabelSst:
            case kLabel:
            case kRString:
            case kNumber:
            case kRk:
            case kMulRk:
            case kBoolErr:
            case kBlank:
            case kMulBlank:
            case kFormula:
                pendingString = -1;
                break;
            default:
                break;
            }
        }
    }

    StreamWindow& m_w;
    XlsSink& m_sink;
    XlsCellOrder m_order;
    std::vector<XlsCell> m_cells; // the current row's cells, or in sorted order the whole sheet's
    XlsBook m_book;
    std::unique_ptr<CodePageDecoder> m_cp = std::make_unique<CodePageDecoder>(1200);
    CodePageDecoder* m_cp8 = nullptr;
    size_t m_sstSize = 0;
    size_t m_sstBase = 0;
    size_t m_sheetBytes = 0;

    XlsFormulaContext m_ctx;
    std::vector<RawName> m_rawNames;
    int m_sheetOrdinal = -1;
    struct PendingExp {
        size_t cell;
        uint32_t row, col;
    };
    std::vector<PendingExp> m_pendingExp;
    struct SharedDef {
        bool array = false;
        uint32_t firstRow = 0, lastRow = 0;
        uint16_t firstCol = 0, lastCol = 0;
        std::string rgce, extra;
    };
    std::unordered_map<uint64_t, SharedDef> m_shared; // by the defining cell
    size_t m_sharedBytes = 0;
    size_t m_formulaBytes = 0, m_formulaBudget = 0;
    size_t m_work = 0, m_workBudget = 0;
};

} // namespace

XlsBook parseXlsStream(std::string_view stream, XlsSink& sink, XlsCellOrder order) {
    StreamWindow window(stream);
    return Parser(window, sink, order).run();
}

namespace {

// The workbook's stream among the compound file's streams.
const char* workbookStreamName(const CfbReader& cfb) {
    if (cfb.hasStream("Workbook")) return "Workbook";
    if (cfb.hasStream("Book")) return "Book";
    if (cfb.hasStream("EncryptedPackage"))
        throw XlsError("the workbook is password-protected (encrypted); it cannot be read");
    throw XlsError("not an .xls workbook: the compound file holds no Workbook stream");
}

} // namespace

std::string xlsWorkbookStream(std::string fileBytes) {
    if (!CfbReader::looksLikeCfb(fileBytes)) {
        // Some tools write the bare BIFF stream without the compound-file envelope.
        if (fileBytes.size() >= 8 && static_cast<unsigned char>(fileBytes[0]) == 0x09 &&
            static_cast<unsigned char>(fileBytes[1]) == 0x08)
            return fileBytes;
        if (fileBytes.size() >= 4 &&
            isOldExcelBof(static_cast<uint16_t>(static_cast<unsigned char>(fileBytes[0]) |
                                                (static_cast<unsigned char>(fileBytes[1]) << 8))))
            throw XlsError(kOldExcel);
        const auto start = fileBytes.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
        if (start != std::string::npos && fileBytes[start] == '<')
            throw XlsError("not an .xls workbook: the file is a web page (HTML or XML) named .xls");
        throw XlsError("not an .xls workbook (no compound-file signature)");
    }
    try {
        // The container (and the file's bytes with it) is released before the records are parsed.
        CfbReader cfb(std::move(fileBytes));
        return cfb.readStream(workbookStreamName(cfb));
    } catch (const CfbError& e) {
        throw XlsError(std::string("damaged .xls file: ") + e.what());
    }
}

XlsBook parseXlsCompoundFile(int fd, uint64_t fileSize, XlsSink& sink, XlsCellOrder order) {
    try {
        CfbReader cfb(fd, fileSize);
        const CfbReader::Stream stream = cfb.openStream(workbookStreamName(cfb));
        StreamWindow window(stream);
        return Parser(window, sink, order).run();
    } catch (const CfbError& e) {
        throw XlsError(std::string("damaged .xls file: ") + e.what());
    }
}

double decodeRk(uint32_t v) {
    double d;
    if (v & 2) {
        d = static_cast<double>(static_cast<int32_t>(v) >> 2);
    } else {
        const uint64_t bits = static_cast<uint64_t>(v & 0xFFFFFFFCu) << 32;
        std::memcpy(&d, &bits, 8);
    }
    return (v & 1) ? d / 100.0 : d;
}

std::string xlsBuiltinFormat(uint16_t index) {
    const std::string_view code = builtinNumberFormatCode(index);
    return code.empty() ? std::string("General") : std::string(code);
}

uint32_t xlsDefaultColor(uint16_t index) {
    static constexpr uint32_t palette[56] = {
        0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0x800000, 0x008000,
        0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080, 0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF,
        0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF, 0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000,
        0x008080, 0x0000FF, 0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99,
        0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699, 0x969696, 0x003366, 0x339966,
        0x003300, 0x333300, 0x993300, 0x993366, 0x333399, 0x333333};
    static constexpr uint32_t first8[8] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00,
                                           0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF};
    if (index < 8) return first8[index];
    if (index < 64) return palette[index - 8];
    return index == 65 ? 0xFFFFFF : 0x000000; // 64 system text, 65 system background, 0x7FFF automatic
}

std::string xlsErrorText(uint8_t code) {
    switch (code) {
    case 0x00:
        return "#NULL!";
    case 0x07:
        return "#DIV/0!";
    case 0x0F:
        return "#VALUE!";
    case 0x17:
        return "#REF!";
    case 0x1D:
        return "#NAME?";
    case 0x24:
        return "#NUM!";
    case 0x2A:
        return "#N/A";
    default:
        return "#N/A";
    }
}

uint8_t xlsErrorCode(std::string_view text) {
    static const std::pair<std::string_view, uint8_t> codes[] = {
        {"#NULL!", 0x00}, {"#DIV/0!", 0x07}, {"#VALUE!", 0x0F}, {"#REF!", 0x17},
        {"#NAME?", 0x1D}, {"#NUM!", 0x24},   {"#N/A", 0x2A}};
    for (const auto& [t, c] : codes)
        if (t == text) return c;
    return 0xFF;
}

} // namespace plat
