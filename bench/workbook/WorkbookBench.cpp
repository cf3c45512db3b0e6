// The .xlsx figures of a 100,001 x 25 workbook (a styled header, 13-digit numbers, Thai text, dates):
//   - our load time and the peak memory it takes per cell (each load in a child process of its own),
//   - the lower bound: `unzip -p` of the worksheet piped into an expat parse that only counts cells,
//   - python3-openpyxl's load time of the same file,
//   - our save after changing 1,000 cells, paired with a single-threaded re-zip of the unpacked package
//     (`zip -r`, a new archive each run): ours is the save alone, timed inside a fresh process that loaded
//     the file and changed the cells first (a printed figure); the re-zip is its whole process.
// The workbook is made once with our writer and kept in the temporary folder. Prints figures; checks nothing.
//
//   workbook_bench [rows] [pairs]  (default 100001 rows, 7 pairs)
//   workbook_bench --save-only [rows] [pairs]   (the save comparison alone)
//   workbook_bench --count-cells   (reads XML on stdin, prints the number of <c> elements)
//   workbook_bench --load FILE     (one load; prints seconds, peak and starting RSS in kB, cells)
//   workbook_bench --save FILE     (one load, 1,000 cells changed, one timed save; prints the save's seconds
//                                   and the saved file's size)

#include "bench/common/PairedRuns.h"
#include "platform/workbook/Workbook.h"

#include <expat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

int countCells() {
    XML_Parser p = XML_ParserCreate(nullptr);
    long long cells = 0;
    XML_SetUserData(p, &cells);
    XML_SetElementHandler(
        p,
        [](void* d, const XML_Char* name, const XML_Char**) {
            if (name[0] == 'c' && name[1] == 0) ++*static_cast<long long*>(d);
        },
        nullptr);
    static char buf[1 << 16];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
        if (XML_Parse(p, buf, static_cast<int>(n), n == 0) == XML_STATUS_ERROR) {
            std::fprintf(stderr, "parse error\n");
            return 1;
        }
        if (n == 0) break;
    }
    XML_ParserFree(p);
    std::printf("%lld\n", cells);
    return 0;
}

long rssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

void makeWorkbook(const std::string& path, int rows) {
    auto book = plat::Workbook::createDefault();
    plat::Sheet& s = *book->activeSheet();
    s.setName("รายชื่อ");
    plat::CellStyle head;
    head.font.name = "Tahoma";
    head.font.bold = true;
    head.font.color = 0xFFFFFF;
    head.fill = 0x4472C4;
    head.hAlign = plat::HAlign::Center;
    const auto headStyle = book->addStyle(head);
    plat::CellStyle date;
    date.numberFormat = "d/m/yyyy";
    const auto dateStyle = book->addStyle(date);
    const char* vaccines[] = {"Pfizer", "AstraZeneca", "Sinovac", "Moderna", "Sinopharm", "ไฟเซอร์"};
    plat::Row* header = s.createRow(0);
    for (int c = 0; c < 25; ++c) {
        plat::CellRef cell = header->createCell(c);
        cell.setString(c == 0 ? "CID" : c == 1 ? "ชื่อ-สกุล" : "คอลัมน์ " + std::to_string(c + 1));
        cell.setStyleIndex(headStyle);
    }
    s.setPane({1, 0});
    char text[128];
    for (int r = 1; r < rows; ++r) {
        plat::Row* row = s.createRow(r);
        row->createCell(0).setNumber(1100400000000.0 + r * 7.0);
        std::snprintf(text, sizeof text, "นาย ทดสอบ ลำดับที่ %d", r);
        row->createCell(1).setString(text);
        plat::CellRef d = row->createCell(2);
        d.setNumber(44197 + r % 700);
        d.setStyleIndex(dateStyle);
        for (int c = 3; c < 25; ++c) {
            switch ((r + c) % 4) {
            case 0:
                row->createCell(c).setString(vaccines[(r * c) % 6]);
                break;
            case 1:
                row->createCell(c).setNumber((r * c) % 1000);
                break;
            case 2:
                row->createCell(c).setNumber(((r * 31 + c) % 10000) / 100.0);
                break;
            default:
                std::snprintf(text, sizeof text, "%d มิถุนายน 25%02d", 1 + r % 28, 60 + c % 10);
                row->createCell(c).setString(text);
            }
        }
    }
    plat::saveWorkbook(*book, path);
}

struct LoadFigures {
    double seconds = 0;
    long peakKb = 0, baseKb = 0;
    long long cells = 0;
};

// One load in this process, printed for the parent: seconds, peak RSS (kB), RSS before loading (kB), cells.
int loadOnce(const std::string& path) {
    LoadFigures f;
    f.baseKb = rssKb();
    const auto t0 = Clock::now();
    auto book = plat::loadWorkbook(path);
    f.seconds = seconds(t0, Clock::now());
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    f.peakKb = ru.ru_maxrss;
    for (int i = 0; i < book->sheetCount(); ++i) {
        plat::Sheet& s = *book->sheet(i);
        for (int r = 0; r < s.rowCount(); ++r)
            if (plat::Row* row = s.row(r)) f.cells += static_cast<long long>(row->cellCount());
    }
    std::printf("%.6f %ld %ld %lld\n", f.seconds, f.peakKb, f.baseKb, f.cells);
    return 0;
}

std::string self() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Loads in a fresh process so that its peak memory is the load's alone.
LoadFigures loadInChild(const std::string& path) {
    LoadFigures f;
    FILE* p = ::popen(("'" + self() + "' --load '" + path + "'").c_str(), "r");
    if (!p) return f;
    if (std::fscanf(p, "%lf %ld %ld %lld", &f.seconds, &f.peakKb, &f.baseKb, &f.cells) != 4) f = {};
    ::pclose(p);
    return f;
}

double timeCommand(const std::string& cmd) {
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return seconds(t0, Clock::now());
}

// ---- save

// The cells a user changes before saving: 1,000 of them, spread over the sheet, half text and half numbers.
void changeCells(plat::Workbook& book) {
    plat::Sheet& s = *book.activeSheet();
    const int rows = s.rowCount();
    std::mt19937 rng(7);
    for (int i = 0; i < 1000 && rows > 1; ++i) {
        const int r = 1 + static_cast<int>(rng() % static_cast<unsigned>(rows - 1));
        s.row(r)->createCell(1 + static_cast<int>(rng() % 24)).setText(i % 2 ? "1" : "ตรวจแล้ว");
    }
}

// One save in this process, after the load and the changes; prints its seconds, then the file's size.
int saveOnce(const std::string& path) {
    auto book = plat::loadWorkbook(path);
    changeCells(*book);
    const std::string out = (std::filesystem::temp_directory_path() /
                             ("tesmura-workbook-bench-save-" + std::to_string(::getpid()) + ".xlsx"))
                                .string();
    const auto t0 = Clock::now();
    plat::saveWorkbook(*book, out);
    const double s = seconds(t0, Clock::now());
    const auto size = std::filesystem::file_size(out);
    std::filesystem::remove(out);
    std::printf("saved %ju bytes\n%.6f\n", static_cast<std::uintmax_t>(size), s);
    return 0;
}

// Our save against `zip -r` of the unpacked package, paired; goal: ours <= 1.5x the re-zip at the median.
void compareSave(const std::string& file, const std::filesystem::path& dir, int pairs) {
    // Named after this process: another bench run may share the folder.
    const std::string tag = std::to_string(::getpid());
    const auto unpacked = dir / ("save-unpacked-" + tag);
    const std::string rezipFile = (dir / ("save-rezip-" + tag + ".xlsx")).string();
    std::filesystem::remove_all(unpacked);
    if (std::system(("unzip -q -o " + bench::shellQuote(file) + " -d " + bench::shellQuote(unpacked.string()))
                        .c_str()) != 0) {
        std::printf("cannot unpack %s: no re-zip to compare with\n", file.c_str());
        return;
    }
    bench::Side ours{"our save (1,000 cells changed)", bench::selfCommand({"--save", file}),
                     bench::Figure::Printed};
    // zip is single-threaded at level 6; removing the archive first makes every run write a new one.
    bench::Side rezip{"zip -r of the unpacked package",
                      "rm -f " + bench::shellQuote(rezipFile) + " && cd " +
                          bench::shellQuote(unpacked.string()) + " && zip -q -r -X " +
                          bench::shellQuote(rezipFile) + " .",
                      bench::Figure::WholeProcess};
    bench::Options o;
    o.pairs = pairs;
    o.goal = {bench::Goal::AtMost, 1.5};
    const auto r = bench::comparePaired(
        ".xlsx save after 1,000 changed cells: the save alone (printed, fresh process each) vs a re-zip "
        "(whole process)",
        ours, rezip, o);
    if (r.ok && !r.a.empty()) {
        // Sizes, so that a faster save cannot hide a worse compression.
        unsigned long long saved = 0;
        std::sscanf(r.a.back().output.c_str(), "saved %llu", &saved);
        std::printf("  sizes: our saved file %.1f MB, re-zip %.1f MB\n", static_cast<double>(saved) / 1e6,
                    static_cast<double>(std::filesystem::file_size(rezipFile)) / 1e6);
    }
    std::filesystem::remove(rezipFile);
    std::filesystem::remove_all(unpacked);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--count-cells") == 0) return countCells();
    if (argc > 2 && std::strcmp(argv[1], "--load") == 0) return loadOnce(argv[2]);
    if (argc > 2 && std::strcmp(argv[1], "--save") == 0) return saveOnce(argv[2]);
    const bool saveOnly = argc > 1 && std::strcmp(argv[1], "--save-only") == 0;
    if (saveOnly) --argc, ++argv;
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100001;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 7;
    const auto dir = std::filesystem::temp_directory_path() / "tesmura-workbook-bench";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / ("rows-" + std::to_string(rows) + ".xlsx")).string();
    if (!std::filesystem::exists(file)) {
        std::printf("making %s ...\n", file.c_str());
        std::fflush(stdout);
        const auto t0 = Clock::now();
        makeWorkbook(file, rows);
        std::printf("  made in %.2f s (written from the model with libxlsxwriter)\n",
                    seconds(t0, Clock::now()));
    }
    std::printf("workbook: %s, %d rows x 25 columns, %.1f MB\n", file.c_str(), rows,
                std::filesystem::file_size(file) / 1e6);
    if (saveOnly) {
        compareSave(file, dir, pairs);
        return 0;
    }

    // Our load: best of three, each in its own process.
    LoadFigures best;
    for (int i = 0; i < 3; ++i) {
        LoadFigures f = loadInChild(file);
        if (i == 0 || f.seconds < best.seconds) best.seconds = f.seconds;
        best.peakKb = std::max(best.peakKb, f.peakKb);
        best.baseKb = f.baseKb;
        best.cells = f.cells;
    }
    const double perCell =
        best.cells ? (best.peakKb - best.baseKb) * 1024.0 / static_cast<double>(best.cells) : 0;

    // Lower bound: inflate the worksheet and let expat count its cells.
    const std::string counter =
        "unzip -p '" + file + "' xl/worksheets/sheet1.xml | '" + self() + "' --count-cells >/dev/null";
    double lower = 1e9;
    for (int i = 0; i < 3; ++i)
        lower = std::min(lower, timeCommand(counter));

    // openpyxl (once: it is slow).
    const std::string py =
        "/usr/bin/python3 -c \"import openpyxl,sys; openpyxl.load_workbook(sys.argv[1])\" '" + file + "'";
    const double openpyxl = timeCommand(py);

    std::printf("cells loaded:                  %lld\n", best.cells);
    std::printf("our load:                      %.3f s\n", best.seconds);
    std::printf("lower bound (unzip | expat):   %.3f s   ratio %.2f (goal <= 1.5)\n", lower,
                best.seconds / lower);
    std::printf("openpyxl load:                 %.3f s   %.1f x slower than ours (goal >= 15)\n", openpyxl,
                openpyxl / best.seconds);
    std::printf("peak memory while loading:     %.1f MB above start, %.1f bytes per cell (goal <= 64)\n",
                (best.peakKb - best.baseKb) / 1024.0, perCell);

    std::printf("\n");
    compareSave(file, dir, pairs);
    return 0;
}
