// Damaged and hostile .xls input: truncated files, records running past their stream, loops in sector
// chains and directory links, huge counts and indexes. Each must end in WorkbookError, never a crash, a
// hang or a partly read workbook.

#include "XlsTestHelpers.h"

#include "platform/workbook/Cfb.h"
#include "platform/workbook/XlsReader.h"
#include "platform/workbook/XlsWriter.h"

#include <gtest/gtest.h>

#include <random>

using namespace plat;
using namespace xlstest;

namespace {

std::string validSheet() {
    Biff s;
    s.rec(0x0203, Biff::cell(0, 0) + Biff::f64(1234567890123));
    s.rec(0x00FD, Biff::cell(0, 1) + Biff::u32(0));
    s.rec(0x00E5, Biff::u16(1) + Biff::u16(2) + Biff::u16(3) + Biff::u16(0) + Biff::u16(1));
    return s.bytes;
}
std::string validGlobals() {
    Biff g;
    g.rec(0x00FC, Biff::u32(1) + Biff::u32(1) + Biff::u16(5) + std::string("\x00", 1) + "hello");
    return g.bytes;
}

// What reading gives, the cells or the error's text: from the bytes in memory, or from a file holding them
// (a compound file on disk is read piece by piece, not whole).
std::string outcomeFromBytes(const std::string& bytes) {
    try {
        return dumpModel(*readXlsWorkbookFromBytes(bytes));
    } catch (const WorkbookError& e) {
        return std::string("error: ") + e.what();
    }
}
std::string outcomeFromFile(const std::string& bytes) {
    static const TempDir dir;
    const std::string path = dir.file("case.xls");
    writeFile(path, bytes);
    try {
        return dumpModel(*readXlsWorkbook(path));
    } catch (const WorkbookError& e) {
        const std::string what = e.what(), prefix = "Cannot load " + path + ": ";
        return "error: " + (what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what);
    }
}

void expectRejected(const std::string& bytes) {
    try {
        auto book = readXlsWorkbookFromBytes(bytes);
        ADD_FAILURE() << "damaged input accepted";
    } catch (const WorkbookError& e) {
        EXPECT_STRNE(e.what(), "");
    }
    EXPECT_EQ(outcomeFromFile(bytes), outcomeFromBytes(bytes));
}

TEST(XlsHostile, TheValidBaseReads) {
    auto book =
        readXlsWorkbookFromBytes(buildCfb({{"Workbook", oneSheetStream(validGlobals(), validSheet())}}));
    EXPECT_EQ(book->sheet(0)->cell(0, 0).asString(), "1234567890123");
    EXPECT_EQ(book->sheet(0)->cell(0, 1).asString(), "hello");
    auto mini = readXlsWorkbookFromBytes(miniCfb(oneSheetStream(validGlobals(), validSheet())));
    EXPECT_EQ(mini->sheet(0)->cell(0, 1).asString(), "hello");
}

TEST(XlsHostile, DamagedRecords) {
    const std::string sheet = validSheet();
    const std::string globals = validGlobals();
    struct Case {
        const char* what;
        std::string stream;
    } cases[] = {
        {"record length past the end",
         oneSheetStream(globals, sheet).substr(0, 40) + Biff::u16(0x0203) + Biff::u16(1000)},
        {"globals without EOF", Biff().rec(0x0809, Biff::bof(5)).bytes},
        {"first record not BOF", Biff().rec(0x0203, std::string(14, '\0')).bytes},
        {"unknown BIFF version",
         Biff().rec(0x0809, Biff::u16(0x0400) + Biff::u16(5) + std::string(12, '\0')).bytes},
        {"sheet without EOF",
         oneSheetStream(globals, sheet).substr(0, oneSheetStream(globals, sheet).size() - 4)},
        {"shared string index out of range",
         oneSheetStream(globals, Biff().rec(0x00FD, Biff::cell(0, 0) + Biff::u32(7)).bytes)},
        {"merge count past the record",
         oneSheetStream(globals, Biff().rec(0x00E5, Biff::u16(0xFFFF) + std::string(8, '\0')).bytes)},
        {"palette count past the record",
         oneSheetStream(Biff().rec(0x0092, Biff::u16(56) + std::string(8, '\0')).bytes, "")},
        {"short NUMBER record", oneSheetStream(globals, Biff().rec(0x0203, std::string(6, '\0')).bytes)},
        {"STRING with a huge count",
         oneSheetStream(globals, Biff().rec(0x0207, Biff::u16(0xFFFF) + std::string("\x01", 1)).bytes)},
        {"chart substream never closed", oneSheetStream(globals, Biff().rec(0x0809, Biff::bof(0x20)).bytes)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectRejected(buildCfb({{"Workbook", c.stream}}));
    }
    // MULRK whose columns run past the last column.
    expectRejected(buildCfb(
        {{"Workbook", oneSheetStream(globals, Biff()
                                                  .rec(0x00BD, Biff::u16(0) + Biff::u16(16380) +
                                                                   std::string(60, '\0') + Biff::u16(16389))
                                                  .bytes)}}));
    // Many sheets that all claim the same part of the stream (work and memory would multiply).
    {
        std::string one = oneSheetStream(globals, sheet);
        const size_t bound = one.find(std::string("\x85\x00", 2));
        const std::string record = one.substr(bound, 4 + 8 + 1);
        std::string many = one.substr(0, bound);
        for (int i = 0; i < 400; ++i)
            many += record;
        const size_t shift = 399 * record.size();
        many += one.substr(bound + record.size());
        // Every BOUNDSHEET points at the one sheet, now further on.
        uint32_t offset;
        std::memcpy(&offset, one.data() + bound + 4, 4);
        for (int i = 0; i < 400; ++i)
            many.replace(bound + i * record.size() + 4, 4, Biff::u32(offset + static_cast<uint32_t>(shift)));
        expectRejected(buildCfb({{"Workbook", many}}));
    }
    // A sheet whose BOUNDSHEET points past the end of the stream.
    std::string s = oneSheetStream(globals, sheet);
    const size_t at = s.find(std::string("\x85\x00", 2)) + 4;
    s.replace(at, 4, Biff::u32(0x7FFFFFF0));
    expectRejected(buildCfb({{"Workbook", s}}));
}

// Offsets inside the compound file that buildCfb lays out for one stream of 4096 bytes: sectors 0-7 hold
// the stream, 8 the directory, 9 the allocation table.
constexpr size_t sectorAt(size_t s) {
    return (s + 1) * 512;
}

TEST(XlsHostile, DamagedCompoundFiles) {
    const std::string stream = oneSheetStream(validGlobals(), validSheet());
    const std::string good = buildCfb({{"Workbook", stream}});
    ASSERT_EQ(good.size(), 11u * 512);
    auto patched = [&](size_t at, uint32_t v) {
        std::string b = good;
        b.replace(at, 4, Biff::u32(v));
        return b;
    };
    const size_t fat = sectorAt(9), dir = sectorAt(8);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"loop in the stream's sector chain", patched(fat + 4 * 3, 1)},
        {"chain into a free sector", patched(fat + 4 * 3, 0xFFFFFFFF)},
        {"chain past the file", patched(fat + 4 * 3, 5000)},
        {"stream size past the file", patched(dir + 128 + 120, 0xFFFFFFF0)},
        {"stream start past the file", patched(dir + 128 + 116, 0x00FFFFFF)},
        {"directory start past the file", patched(48, 0x00FFFFFF)},
        {"allocation table count past the file", patched(44, 0x7FFFFFFF)},
        {"allocation table sector past the file", patched(76, 0x00FFFFFF)},
        {"DIFAT chain claimed but absent", patched(44, 9) /* more FAT sectors than the header lists */},
        {"directory loop", patched(dir + 128 + 68, 1)},
        {"root child out of range", patched(dir + 76, 77)},
        {"bad signature", good.substr(1)},
        {"only the header", good.substr(0, 512)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectRejected(c.bytes);
    }

    // The mini stream's own chains.
    const std::string mini = miniCfb(stream);
    auto patchedMini = [&](size_t at, uint32_t v) {
        std::string b = mini;
        b.replace(at, 4, Biff::u32(v));
        return b;
    };
    expectRejected(patchedMini(sectorAt(2), 0));                // loop in the mini chain
    expectRejected(patchedMini(sectorAt(2), 100000));           // mini sector past the mini stream
    expectRejected(patchedMini(sectorAt(1) + 128 + 120, 4000)); // size beyond the mini chain
    // A loop in the chain of the mini stream's container (declared larger so that the chain is followed).
    std::string loop = patchedMini(sectorAt(1) + 120, 4000);
    loop.replace(sectorAt(0) + 4 * 3, 4, Biff::u32(3));
    expectRejected(loop);
}

TEST(XlsHostile, EveryTruncationFails) {
    auto book = Workbook::createDefault();
    for (int r = 0; r < 400; ++r) {
        book->sheet(0)->createRow(r)->createCell(0).setNumber(1100400000000.0 + r);
        book->sheet(0)->row(r)->createCell(1).setString("ชื่อ " + std::to_string(r));
    }
    const std::string bytes = buildXlsBytes(*book);
    for (size_t len = 0; len < bytes.size(); len += (len < 1024 ? 1 : 97)) {
        SCOPED_TRACE(len);
        EXPECT_THROW(readXlsWorkbookFromBytes(bytes.substr(0, len)), WorkbookError);
        EXPECT_EQ(outcomeFromFile(bytes.substr(0, len)), outcomeFromBytes(bytes.substr(0, len)));
    }
}

// Random byte damage must end in a clean error or a workbook, never a crash (the sanitizer build checks),
// and the same one whether the bytes are read from memory or from a file.
TEST(XlsHostile, RandomDamageNeverCrashes) {
    auto book = Workbook::createDefault();
    Row* row = book->sheet(0)->createRow(0);
    row->createCell(0).setString("สวัสดี");
    row->createCell(1).setNumber(0.5);
    row->createCell(2).setBool(true);
    book->sheet(0)->addMerge(CellRange{0, 0, 0, 1});
    const std::string bytes = buildXlsBytes(*book);
    std::mt19937 rng(12345);
    int rejected = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string damaged = bytes;
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < flips; ++k)
            damaged[rng() % damaged.size()] = static_cast<char>(rng() & 0xFF);
        const std::string fromBytes = outcomeFromBytes(damaged);
        if (fromBytes.rfind("error: ", 0) == 0) ++rejected;
        EXPECT_EQ(outcomeFromFile(damaged), fromBytes) << "case " << i;
    }
    EXPECT_GT(rejected, 0);
}

} // namespace
