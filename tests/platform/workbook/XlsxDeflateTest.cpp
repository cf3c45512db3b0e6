// A rewritten worksheet is deflated in blocks on several threads and joined into one deflate stream. These
// tests read what the save wrote with a zip reader and zlib of their own, and let openpyxl, python's zipfile,
// unzip and LibreOffice read it too.

#include "platform/workbook/ParallelDeflate.h"
#include "platform/workbook/Workbook.h"

#include "FixtureDir.h"
#include "ZipTestHelpers.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace plat;
using workbook_test::TempDir;

namespace {

// ---- the deflater alone

std::string xmlLikeText(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(size + 64);
    while (s.size() < size)
        s += "<c r=\"B" + std::to_string(rng() % 100000) + "\"><v>" + std::to_string(rng() % 1000) +
             "</v></c>";
    s.resize(size);
    return s;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

struct DeflateCase {
    const char* name;
    std::vector<std::string> blocks;
    unsigned threads;
};

std::vector<DeflateCase> deflateCases() {
    const std::size_t big = xlsx::ParallelDeflate::kBlockSize;
    return {
        {"nothing", {}, 2},
        {"one short block", {"<sheetData/>"}, 2},
        {"short blocks on the caller's thread",
         {xmlLikeText(10, 19), xmlLikeText(40000, 20), xmlLikeText(70000, 21)},
         xlsx::ParallelDeflate::kCallersThread},
        {"nothing on the caller's thread", {}, xlsx::ParallelDeflate::kCallersThread},
        // Blocks shorter than the 32 kB window: the next block's dictionary reaches back over several.
        {"short blocks around the window",
         {xmlLikeText(10, 1), xmlLikeText(40000, 2), "", xmlLikeText(5, 3), xmlLikeText(70000, 4),
          xmlLikeText(1, 5), xmlLikeText(32768, 6)},
         3},
        {"full blocks on one thread", {xmlLikeText(big, 7), xmlLikeText(big, 8), xmlLikeText(big / 3, 9)}, 1},
        {"full blocks on many threads",
         {xmlLikeText(big, 10), xmlLikeText(big, 11), xmlLikeText(big, 12), xmlLikeText(big, 13),
          xmlLikeText(big, 14), xmlLikeText(17, 15)},
         4},
        // Stored blocks inside, where deflate cannot shrink the text.
        {"incompressible", {randomBytes(300000, 16), randomBytes(300000, 17), randomBytes(100, 18)}, 3},
    };
}

TEST(ParallelDeflate, BlocksJoinIntoOneStreamOfTheWholeText) {
    for (auto& c : deflateCases()) {
        SCOPED_TRACE(c.name);
        std::string whole;
        xlsx::ParallelDeflate deflate(c.threads);
        for (auto block : c.blocks) {
            whole += block;
            deflate.add(std::move(block));
        }
        const xlsx::DeflatedPart part = deflate.finish();
        EXPECT_EQ(part.size, whole.size());
        EXPECT_EQ(part.crc, crc32_z(0, reinterpret_cast<const Bytef*>(whole.data()), whole.size()));
        EXPECT_TRUE(workbook_test::inflateRaw(part.data) == whole) << "the inflated text differs";
    }
}

TEST(ParallelDeflate, BuffersHandedBackAreEmpty) {
    xlsx::ParallelDeflate deflate(2);
    std::string all;
    for (int i = 0; i < 6; ++i) {
        std::string b = deflate.takeBuffer();
        EXPECT_TRUE(b.empty());
        b += xmlLikeText(50000, 30 + static_cast<unsigned>(i));
        all += b;
        deflate.add(std::move(b));
    }
    EXPECT_TRUE(workbook_test::inflateRaw(deflate.finish().data) == all);
}

// ---- a saved workbook

constexpr int kRows = 40000, kCols = 10;

// A sheet several deflate blocks long, written from the model (numbers only, so its text is predictable).
void makeLargeWorkbook(const std::string& path) {
    auto book = Workbook::createDefault();
    Sheet& s = *book->activeSheet();
    for (int r = 0; r < kRows; ++r) {
        Row* row = s.createRow(r);
        for (int c = 0; c < kCols; ++c)
            row->createCell(c).setNumber(r * 10 + c);
    }
    saveWorkbook(*book, path);
}

std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

const std::string kSheet = "xl/worksheets/sheet1.xml";

// Changes D30001 (row index 30000, column 3) of the large workbook and saves it.
void saveWithOneChange(const std::string& source, const std::string& saved) {
    auto book = loadWorkbook(source);
    book->activeSheet()->row(30000)->cell(3).setText("ตรวจแล้ว");
    saveWorkbook(*book, saved);
}

TEST(XlsxSaveDeflate, ALargeRewrittenSheetInflatesToTheSourceWithTheChangedCell) {
    TempDir dir;
    const std::string source = dir.file("source.xlsx"), saved = dir.file("saved.xlsx");
    makeLargeWorkbook(source);
    saveWithOneChange(source, saved);
    const auto before = workbook_test::readZip(workbook_test::readBytes(source));
    const auto after = workbook_test::readZip(workbook_test::readBytes(saved));
    ASSERT_TRUE(before.count(kSheet) && after.count(kSheet));

    const std::string original = workbook_test::entryText(before.at(kSheet));
    ASSERT_GT(original.size(), 3 * xlsx::ParallelDeflate::kBlockSize) << "too short to need several blocks";
    // The changed row loses its "spans" hint; the changed cell becomes an inline string; nothing else moves.
    std::string expected = replaceOnce(original, "<row r=\"30001\" spans=\"1:10\">", "<row r=\"30001\">");
    expected =
        replaceOnce(expected, "<c r=\"D30001\"><v>300003</v></c>",
                    "<c r=\"D30001\" t=\"inlineStr\"><is><t xml:space=\"preserve\">ตรวจแล้ว</t></is></c>");
    const auto& sheet = after.at(kSheet);
    EXPECT_EQ(sheet.method, 8) << "deflated";
    EXPECT_TRUE(workbook_test::entryText(sheet) == expected) << "the saved worksheet differs from the source";
    // Joined blocks: each but the last ends with a sync flush's empty stored block.
    EXPECT_GE(countOf(sheet.raw, std::string("\0\0\xff\xff", 4)), 3u);
}

// The source's worksheet as zip stored it: deflated is read while it is inflated, stored as it is, and any
// other method through libzip whole; the rewritten text is the same.
TEST(XlsxSaveDeflate, ASourceSheetStoredOrBzippedIsRewrittenTheSame) {
    TempDir dir;
    const std::string source = dir.file("source.xlsx");
    makeLargeWorkbook(source);
    const std::string original =
        workbook_test::entryText(workbook_test::readZip(workbook_test::readBytes(source)).at(kSheet));
    std::string expected = replaceOnce(original, "<row r=\"30001\" spans=\"1:10\">", "<row r=\"30001\">");
    expected =
        replaceOnce(expected, "<c r=\"D30001\"><v>300003</v></c>",
                    "<c r=\"D30001\" t=\"inlineStr\"><is><t xml:space=\"preserve\">ตรวจแล้ว</t></is></c>");
    const std::string repack =
        "import sys, zipfile\n"
        "method = getattr(zipfile, sys.argv[3])\n"
        "with zipfile.ZipFile(sys.argv[1]) as a, zipfile.ZipFile(sys.argv[2], 'w') as b:\n"
        "    for i in a.infolist():\n"
        "        sheet = i.filename == 'xl/worksheets/sheet1.xml'\n"
        "        b.writestr(i.filename, a.read(i.filename),\n"
        "                   compress_type=method if sheet else zipfile.ZIP_DEFLATED)\n";
    workbook_test::writeBytes(dir.file("repack.py"), repack);
    for (const char* method : {"ZIP_STORED", "ZIP_BZIP2"}) {
        SCOPED_TRACE(method);
        const std::string repacked = dir.file(std::string(method) + ".xlsx");
        const std::string saved = dir.file(std::string(method) + "-saved.xlsx");
        const std::string cmd = workbook_test::python() + " '" + dir.file("repack.py") + "' '" + source +
                                "' '" + repacked + "' " + method;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        saveWithOneChange(repacked, saved);
        const auto after = workbook_test::readZip(workbook_test::readBytes(saved));
        ASSERT_TRUE(after.count(kSheet));
        EXPECT_TRUE(workbook_test::entryText(after.at(kSheet)) == expected) << "the saved worksheet differs";
    }
}

TEST(XlsxSaveDeflate, UntouchedPartsKeepTheirStoredBytes) {
    TempDir dir;
    const std::string source = dir.file("source.xlsx"), saved = dir.file("saved.xlsx");
    makeLargeWorkbook(source);
    saveWithOneChange(source, saved);
    const auto before = workbook_test::readZip(workbook_test::readBytes(source));
    const auto after = workbook_test::readZip(workbook_test::readBytes(saved));
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [name, entry] : before) {
        if (name == kSheet) continue;
        SCOPED_TRACE(name);
        ASSERT_TRUE(after.count(name));
        const auto& copy = after.at(name);
        EXPECT_EQ(copy.method, entry.method);
        EXPECT_EQ(copy.crc, entry.crc);
        EXPECT_EQ(copy.size, entry.size);
        EXPECT_TRUE(copy.raw == entry.raw) << "the stored bytes differ";
    }
}

std::string commandOutput(const std::string& cmd, int& status) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    status = ::pclose(p);
    return out;
}

TEST(XlsxSaveDeflate, UnzipZipfileAndOpenpyxlReadTheSavedFile) {
    int status = 0;
    commandOutput(workbook_test::python() + " -c 'import openpyxl' 2>/dev/null", status);
    if (status != 0) GTEST_SKIP() << "python3-openpyxl is not installed";
    TempDir dir;
    const std::string source = dir.file("source.xlsx"), saved = dir.file("saved.xlsx");
    makeLargeWorkbook(source);
    saveWithOneChange(source, saved);

    if (std::filesystem::exists("/usr/bin/unzip")) {
        const std::string log = commandOutput("/usr/bin/unzip -tq '" + saved + "' 2>&1", status);
        EXPECT_EQ(status, 0) << log;
    }
    // zipfile's testzip() inflates every entry and checks its CRC; openpyxl reads the cells.
    const std::string script = "import sys, zipfile, openpyxl\n"
                               "print(zipfile.ZipFile(sys.argv[1]).testzip())\n"
                               "ws = openpyxl.load_workbook(sys.argv[1], read_only=True).active\n"
                               "rows = list(ws.iter_rows(values_only=True))\n"
                               "print(len(rows), rows[30000][3], rows[30000][2], rows[39999][9])\n";
    workbook_test::writeBytes(dir.file("check.py"), script);
    const std::string out = commandOutput(
        workbook_test::python() + " '" + dir.file("check.py") + "' '" + saved + "' 2>&1", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "None\n40000 ตรวจแล้ว 300002 399999\n");
}

TEST(XlsxSaveDeflate, LibreOfficeReadsTheSavedFile) {
    if (!std::filesystem::exists("/usr/bin/soffice")) GTEST_SKIP() << "LibreOffice is not installed";
    TempDir dir;
    makeLargeWorkbook(dir.file("source.xlsx"));
    saveWithOneChange(dir.file("source.xlsx"), dir.file("saved.xlsx"));
    const std::string cmd =
        "cd '" + dir.path().string() + "' && HOME='" + dir.path().string() +
        "' timeout 300 /usr/bin/soffice -env:UserInstallation=file://" + dir.file("profile") +
        " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1' --outdir out saved.xlsx"
        " > soffice.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << workbook_test::readBytes(dir.file("soffice.log"));
    const std::string csv = workbook_test::readBytes(dir.file("out/saved.csv"));
    EXPECT_EQ(countOf(csv, "\n"), static_cast<std::size_t>(kRows));
    EXPECT_EQ(csv.rfind("0,1,2,3,4,5,6,7,8,9\n", 0), 0u) << csv.substr(0, 100);
    EXPECT_NE(csv.find("\n300000,300001,300002,\"ตรวจแล้ว\",300004,"), std::string::npos);
    EXPECT_NE(csv.find("\n399990,399991,399992,399993,399994,399995,399996,399997,399998,399999\n"),
              std::string::npos);
}

} // namespace
