// The .xlsx figures of a 100,001 x 25 workbook (a styled header, 13-digit numbers, Thai text, dates):
//   - our load as a whole fresh process (start-up, page faults and exit included), paired with the lower
//     bound: `unzip -p` of the worksheet piped into xml_count (expat counting elements and attributes,
//     nothing more), a fresh pipeline each run; goal: ours <= 1.3x at the median of the per-pair ratios,
//   - the peak memory our load takes per cell, from the same runs,
//   - python3-openpyxl's load of the same file, paired with ours (whole processes; goal >= 15x),
//   - our save after changing 1,000 cells, paired with a single-threaded re-zip of the unpacked package
//     (`zip -r`, a new archive each run): ours is the save alone, timed inside a fresh process that loaded
//     the file and changed the cells first (a printed figure); the re-zip is its whole process.
// The workbook is made once with our writer and kept in the temporary folder. Prints figures; checks nothing.
//
//   workbook_bench [rows] [pairs]  (default 100001 rows, 7 pairs)
//   workbook_bench --load-only [rows] [pairs]   (the load comparison with the lower bound alone)
//   workbook_bench --save-only [rows] [pairs]   (the save comparison alone)
//   workbook_bench --load FILE     (one load; prints seconds, peak and starting RSS in kB, cells)
//   workbook_bench --save FILE     (one load, 1,000 cells changed, one timed save; prints the save's seconds
//                                   and the saved file's size)

#include "bench/common/PairedRuns.h"
#include "platform/workbook/Workbook.h"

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

// ---- load

// The cells of the --load output ("seconds peakKb baseKb cells"), and its bytes per cell above the start.
bool loadFiguresOf(const std::string& output, LoadFigures& f) {
    return std::sscanf(output.c_str(), "%lf %ld %ld %lld", &f.seconds, &f.peakKb, &f.baseKb, &f.cells) == 4;
}

// Our load against the lower bound, then against openpyxl; every figure a whole fresh process.
void compareLoad(const std::string& file, int pairs, bool withOpenpyxl) {
    const bench::Side ours{"our load (workbook_bench --load)", bench::selfCommand({"--load", file})};
    const std::string counter =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xml_count").string();
    const bench::Side lower{"unzip -p sheet1.xml | xml_count",
                            "unzip -p " + bench::shellQuote(file) + " xl/worksheets/sheet1.xml | " +
                                bench::shellQuote(counter) + " >/dev/null"};
    bench::Options o;
    o.pairs = pairs;
    o.goal = {bench::Goal::AtMost, 1.3};
    const auto r = bench::comparePaired(".xlsx load, whole process: ours (A) against the lower bound (B)",
                                        ours, lower, o);
    if (!r.ok) return;
    // Memory from the same runs: the largest peak above the process's start, per cell loaded.
    double worstPerCell = 0, worstMb = 0;
    long long cells = 0;
    std::vector<double> inside, faultsA, faultsB;
    for (const bench::Run& run : r.a) {
        LoadFigures f;
        if (!loadFiguresOf(run.output, f) || f.cells == 0) continue;
        cells = f.cells;
        inside.push_back(f.seconds);
        worstMb = std::max(worstMb, (f.peakKb - f.baseKb) / 1024.0);
        worstPerCell = std::max(worstPerCell, (f.peakKb - f.baseKb) * 1024.0 / static_cast<double>(f.cells));
        faultsA.push_back(static_cast<double>(run.minorFaults));
    }
    for (const bench::Run& run : r.b)
        faultsB.push_back(static_cast<double>(run.minorFaults));
    std::printf("  cells loaded %lld; the load inside our process: median %.3f s; page faults: ours %.0f, "
                "lower bound %.0f (medians)\n",
                cells, bench::statsOf(inside).median, bench::statsOf(faultsA).median,
                bench::statsOf(faultsB).median);
    std::printf("  peak memory while loading: %.1f MB above start, %.1f bytes per cell (largest of the runs; "
                "goal <= 64): %s\n",
                worstMb, worstPerCell, worstPerCell <= 64 ? "met" : "MISSED");
    std::fflush(stdout);
    if (!withOpenpyxl) return;

    // openpyxl takes half a minute a load: five pairs, and the warm-up is the runs above.
    const bench::Side openpyxl{
        "python3-openpyxl load_workbook",
        "/usr/bin/python3 -c 'import openpyxl,sys; openpyxl.load_workbook(sys.argv[1])' " +
            bench::shellQuote(file)};
    bench::Options slow;
    slow.pairs = 5;
    slow.warmups = 0;
    slow.goal = {bench::Goal::AtLeast, 15};
    std::printf("\n");
    bench::comparePaired(".xlsx load, whole process: openpyxl (A) against ours (B); A/B is how many times "
                         "faster ours is",
                         openpyxl, ours, slow);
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
    if (argc > 2 && std::strcmp(argv[1], "--load") == 0) return loadOnce(argv[2]);
    if (argc > 2 && std::strcmp(argv[1], "--save") == 0) return saveOnce(argv[2]);
    const bool loadOnly = argc > 1 && std::strcmp(argv[1], "--load-only") == 0;
    const bool saveOnly = argc > 1 && std::strcmp(argv[1], "--save-only") == 0;
    if (loadOnly || saveOnly) --argc, ++argv;
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100001;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 7;
    const auto dir = std::filesystem::temp_directory_path() / "tesmura-workbook-bench";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / ("rows-" + std::to_string(rows) + ".xlsx")).string();
    if (!std::filesystem::exists(file)) {
        std::printf("making %s ...\n", file.c_str());
        std::fflush(stdout);
        const auto t0 = Clock::now();
        // Made under a name of its own and renamed: another bench run may be reading the folder.
        const std::string part = file + "." + std::to_string(::getpid()) + ".xlsx";
        makeWorkbook(part, rows);
        std::filesystem::rename(part, file);
        std::printf("  made in %.2f s (written from the model with libxlsxwriter)\n",
                    seconds(t0, Clock::now()));
    }
    std::printf("workbook: %s, %d rows x 25 columns, %.1f MB\n\n", file.c_str(), rows,
                std::filesystem::file_size(file) / 1e6);
    if (saveOnly) {
        compareSave(file, dir, pairs);
        return 0;
    }

    compareLoad(file, pairs, !loadOnly);
    if (loadOnly) return 0;
    std::printf("\n");

    compareSave(file, dir, pairs);
    return 0;
}
