#pragma once
// Shared by the .xls tests: a scratch folder, Debian's python3 (xlwt makes fixtures, xlrd checks files),
// a dump of a workbook's cells in one line per cell, and a builder for hand-made BIFF streams.

#include "platform/workbook/Workbook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>

namespace xlstest {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tesmura-xls-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        m_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a script with Debian's python3 (the one that sees python3-xlwt and python3-xlrd); returns stdout.
inline std::string runPython(const TempDir& dir, const std::string& script, const std::string& args) {
    const std::string scriptPath = dir.file("script.py");
    writeFile(scriptPath, script);
    const std::string cmd = "/usr/bin/python3 " + scriptPath + " " + args;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = ::pclose(p);
    EXPECT_EQ(rc, 0) << "python failed: " << cmd << "\n" << out;
    return out;
}

// xlrd's view of every cell, one line per cell: sheet, row, column, kind, value. Numbers with %.17g so that
// both sides print the same digits; dates are numbers; errors by their text.
inline const char* kXlrdDump = R"PY(
import sys, xlrd
b = xlrd.open_workbook(sys.argv[1], formatting_info=True)
out = []
for s in b.sheets():
    for r in range(s.nrows):
        for c in range(s.ncols):
            cell = s.cell(r, c)
            t = cell.ctype
            if t == xlrd.XL_CELL_EMPTY:
                continue
            if t in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE):
                v = 'N:%.17g' % cell.value
            elif t == xlrd.XL_CELL_TEXT:
                v = 'S:' + cell.value.replace('\\', '\\\\').replace('\n', '\\n').replace('\t', '\\t')
            elif t == xlrd.XL_CELL_BOOLEAN:
                v = 'B:' + ('TRUE' if cell.value else 'FALSE')
            elif t == xlrd.XL_CELL_ERROR:
                v = 'E:' + xlrd.error_text_from_code[cell.value]
            else:
                v = 'blank'
            out.append('%s\t%d\t%d\t%s' % (s.name, r, c, v))
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)PY";

inline std::string dumpModel(const plat::Workbook& book) {
    std::string out;
    char num[64];
    for (int s = 0; s < book.sheetCount(); ++s) {
        plat::Sheet* sheet = book.sheet(s);
        for (int r = 0; r < sheet->rowCount(); ++r) {
            plat::Row* row = sheet->row(r);
            if (!row) continue;
            for (plat::CellRef c : *row) {
                out += sheet->name() + "\t" + std::to_string(r) + "\t" + std::to_string(c.column()) + "\t";
                const auto t = c.type() == plat::CellType::Formula ? c.cachedType() : c.type();
                switch (t) {
                case plat::CellType::Number:
                    std::snprintf(num, sizeof num, "N:%.17g", c.number());
                    out += num;
                    break;
                case plat::CellType::Text: {
                    std::string v;
                    for (char ch : c.text()) {
                        if (ch == '\\')
                            v += "\\\\";
                        else if (ch == '\n')
                            v += "\\n";
                        else if (ch == '\t')
                            v += "\\t";
                        else
                            v += ch;
                    }
                    out += "S:" + v;
                    break;
                }
                case plat::CellType::Bool:
                    out += c.boolean() ? "B:TRUE" : "B:FALSE";
                    break;
                case plat::CellType::Error:
                    out += "E:" + std::string(c.error());
                    break;
                default:
                    out += "blank";
                    break;
                }
                out += "\n";
            }
        }
    }
    return out;
}

// Compares two dumps line by line and reports the first difference only (dumps can be long).
inline ::testing::AssertionResult sameDump(const std::string& actual, const std::string& expected) {
    std::istringstream a(actual), e(expected);
    std::string la, le;
    for (int line = 1;; ++line) {
        const bool ha = static_cast<bool>(std::getline(a, la));
        const bool he = static_cast<bool>(std::getline(e, le));
        if (!ha && !he) return ::testing::AssertionSuccess();
        if (ha != he || la != le)
            return ::testing::AssertionFailure() << "line " << line << ": got \"" << (ha ? la : "<end>")
                                                 << "\", expected \"" << (he ? le : "<end>") << "\"";
    }
}

// Little-endian BIFF records for hand-made streams.
struct Biff {
    std::string bytes;
    static std::string u16(uint16_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    }
    static std::string u32(uint32_t v) {
        return u16(static_cast<uint16_t>(v & 0xFFFF)) + u16(static_cast<uint16_t>(v >> 16));
    }
    static std::string f64(double d) {
        std::string s(8, '\0');
        std::memcpy(s.data(), &d, 8);
        return s;
    }
    Biff& rec(uint16_t type, const std::string& data) {
        bytes += u16(type) + u16(static_cast<uint16_t>(data.size())) + data;
        return *this;
    }
    static std::string bof(uint16_t kind) {
        return u16(0x0600) + u16(kind) + u16(0x0DBB) + u16(0x07CC) + u32(0) + u32(6);
    }
    static std::string cell(uint16_t row, uint16_t col, uint16_t xf = 15) {
        return u16(row) + u16(col) + u16(xf);
    }
};

// A one-sheet BIFF8 workbook stream: `globals` go between the globals' BOF and the BOUNDSHEET, `sheet`
// between the sheet's BOF and EOF.
inline std::string oneSheetStream(const std::string& globals, const std::string& sheet,
                                  const std::string& name = "S") {
    Biff g;
    g.rec(0x0809, Biff::bof(0x0005));
    g.bytes += globals;
    const size_t offsetAt = g.bytes.size() + 4;
    g.rec(0x0085, Biff::u32(0) + std::string{0, 0} + std::string{static_cast<char>(name.size()), 0} + name);
    g.rec(0x000A, "");
    const uint32_t pos = static_cast<uint32_t>(g.bytes.size());
    g.bytes.replace(offsetAt, 4, Biff::u32(pos));
    Biff s;
    s.rec(0x0809, Biff::bof(0x0010));
    s.bytes += sheet;
    s.rec(0x000A, "");
    return g.bytes + s.bytes;
}

// A compound file whose single "Workbook" stream (under 4096 bytes) lives in the mini stream: sector 0 is
// the allocation table, 1 the directory, 2 the mini allocation table, 3.. the mini stream.
// The fixed start of a compound file's header: signature, version 3, little-endian, 512-byte sectors and
// 64-byte mini sectors.
inline void putCfbSignature(std::string& f) {
    f.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    for (const auto& [at, value] :
         {std::pair<size_t, uint16_t>{24, 0x3E}, {26, 3}, {28, 0xFFFE}, {30, 9}, {32, 6}})
        f.replace(at, 2, Biff::u16(value));
}

// One 128-byte directory entry of a compound file at `at`: an ASCII name, no siblings, its child, first
// sector and size.
inline void putCfbEntry(std::string& f, size_t at, const std::string& name, uint8_t type, uint32_t child,
                        uint32_t start, uint32_t size) {
    auto put32 = [&](size_t where, uint32_t v) { f.replace(where, 4, Biff::u32(v)); };
    auto put16 = [&](size_t where, uint16_t v) { f.replace(where, 2, Biff::u16(v)); };
    for (size_t i = 0; i < name.size(); ++i)
        put16(at + 2 * i, static_cast<uint16_t>(name[i]));
    put16(at + 64, static_cast<uint16_t>(name.empty() ? 0 : 2 * (name.size() + 1)));
    f[at + 66] = static_cast<char>(type);
    f[at + 67] = 1;
    put32(at + 68, 0xFFFFFFFF);
    put32(at + 72, 0xFFFFFFFF);
    put32(at + 76, child);
    put32(at + 116, start);
    put32(at + 120, size);
}

inline std::string miniCfb(const std::string& stream) {
    const uint32_t minis = static_cast<uint32_t>((stream.size() + 63) / 64);
    const uint32_t containerSectors = (minis * 64 + 511) / 512;
    std::string f(512 * (4 + containerSectors), '\0');
    auto put32 = [&](size_t at, uint32_t v) { f.replace(at, 4, Biff::u32(v)); };
    putCfbSignature(f);
    put32(44, 1);
    put32(48, 1);
    put32(56, 4096);
    put32(60, 2);
    put32(64, 1);
    put32(68, 0xFFFFFFFE);
    for (int i = 0; i < 109; ++i)
        put32(76 + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
    const size_t fat = 512, dir = 1024, minifat = 1536;
    for (int i = 0; i < 128; ++i)
        put32(fat + 4 * i, 0xFFFFFFFF);
    put32(fat + 0, 0xFFFFFFFD);
    put32(fat + 4, 0xFFFFFFFE);
    put32(fat + 8, 0xFFFFFFFE);
    for (uint32_t k = 0; k < containerSectors; ++k)
        put32(fat + 4 * (3 + k), k + 1 < containerSectors ? 3 + k + 1 : 0xFFFFFFFE);
    for (int i = 0; i < 128; ++i)
        put32(minifat + 4 * i, 0xFFFFFFFF);
    for (uint32_t k = 0; k < minis; ++k)
        put32(minifat + 4 * k, k + 1 < minis ? k + 1 : 0xFFFFFFFE);
    auto entry = [&](int index, const std::string& name, uint8_t type, uint32_t child, uint32_t start,
                     uint32_t size) {
        putCfbEntry(f, dir + 128 * static_cast<size_t>(index), name, type, child, start, size);
    };
    for (int i = 2; i < 4; ++i)
        entry(i, "", 0, 0xFFFFFFFF, 0, 0);
    entry(0, "Root Entry", 5, 1, 3, minis * 64);
    entry(1, "Workbook", 2, 0xFFFFFFFF, 0, static_cast<uint32_t>(stream.size()));
    f.replace(512 * 4, stream.size(), stream);
    return f;
}

// A compound file whose single "Workbook" stream lies in regular sectors in reverse order (the allocation
// table chains them backwards), so that no two consecutive parts of the stream are neighbours in the file.
// Sectors 0.. hold the allocation table, then the directory, then the stream. A stream under 4096 bytes is
// padded with zero bytes to stay out of the mini stream.
inline std::string scatteredCfb(std::string stream) {
    if (stream.size() < 4096) stream.resize(4096, '\0');
    const uint32_t n = static_cast<uint32_t>((stream.size() + 511) / 512);
    uint32_t fats = 1;
    while (fats * 128 < fats + 1 + n)
        ++fats;
    if (fats > 109) throw std::runtime_error("scatteredCfb: stream too large");
    const uint32_t dirSector = fats, first = fats + 1;
    auto physical = [&](uint32_t k) { return first + (n - 1 - k); };
    std::string f(512 * (1 + static_cast<size_t>(first) + n), '\0');
    auto put32 = [&](size_t at, uint32_t v) { f.replace(at, 4, Biff::u32(v)); };
    auto sectorAt = [](uint32_t s) { return (static_cast<size_t>(s) + 1) * 512; };
    putCfbSignature(f);
    put32(44, fats);
    put32(48, dirSector);
    put32(56, 4096);
    put32(60, 0xFFFFFFFE);
    put32(64, 0);
    put32(68, 0xFFFFFFFE);
    put32(72, 0);
    for (uint32_t i = 0; i < 109; ++i)
        put32(76 + 4 * i, i < fats ? i : 0xFFFFFFFF);
    auto fat = [&](uint32_t sector, uint32_t next) {
        put32(sectorAt(sector / 128) + 4 * (sector % 128), next);
    };
    for (uint32_t s = 0; s < fats * 128; ++s)
        fat(s, 0xFFFFFFFF);
    for (uint32_t s = 0; s < fats; ++s)
        fat(s, 0xFFFFFFFD);
    fat(dirSector, 0xFFFFFFFE);
    for (uint32_t k = 0; k < n; ++k) {
        fat(physical(k), k + 1 < n ? physical(k + 1) : 0xFFFFFFFE);
        const size_t take = std::min<size_t>(512, stream.size() - 512 * static_cast<size_t>(k));
        f.replace(sectorAt(physical(k)), take, stream, 512 * static_cast<size_t>(k), take);
    }
    auto entry = [&](int index, const std::string& name, uint8_t type, uint32_t child, uint32_t start,
                     uint32_t size) {
        putCfbEntry(f, sectorAt(dirSector) + 128 * static_cast<size_t>(index), name, type, child, start,
                    size);
    };
    entry(0, "Root Entry", 5, 1, 0xFFFFFFFE, 0);
    entry(1, "Workbook", 2, 0xFFFFFFFF, physical(0), static_cast<uint32_t>(stream.size()));
    for (int i = 2; i < 4; ++i)
        entry(i, "", 0, 0xFFFFFFFF, 0, 0);
    return f;
}

} // namespace xlstest
