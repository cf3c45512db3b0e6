// Load time of a 65,535 x 25 .xls workbook in a fresh process, paired with python3-xlrd's open_workbook of
// the same file in a fresh process (the anchor; goal: ours >= 3x faster at the median of the per-pair
// ratios), and our .xls save time. Both load figures are whole-process wall times, start-up and exit
// included. The workbook is made once by python3-xlwt and kept in the temporary folder. Prints figures;
// checks nothing.
//
//   xls_bench [rows] [pairs]   (default 65535 rows, 7 pairs)
//   xls_bench --load FILE      (one load; prints the cell count)
//   xls_bench --save FILE      (one load, then one timed save; prints the save's seconds)

#include "bench/common/PairedRuns.h"
#include "platform/workbook/Workbook.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char* kGenerator = R"PY(
# -*- coding: utf-8 -*-
import sys, datetime, xlwt
rows = int(sys.argv[2])
wb = xlwt.Workbook(encoding='utf-8')
ws = wb.add_sheet(u'รายชื่อ')
date = xlwt.easyxf(num_format_str='d/m/yyyy')
vacc = [u'Pfizer', u'AstraZeneca', u'Sinovac', u'Moderna', u'Sinopharm', u'ไฟเซอร์']
base = datetime.date(2021, 1, 1)
for r in range(rows):
    row = ws.row(r)
    row.write(0, 1100400000000 + r * 7)
    row.write(1, u'นาย ทดสอบ ลำดับที่ %d' % r)
    row.write(2, base + datetime.timedelta(days=r % 700), date)
    for c in range(3, 25):
        k = (r + c) % 4
        if k == 0:
            row.write(c, vacc[(r * c) % 6])
        elif k == 1:
            row.write(c, (r * c) % 1000)
        elif k == 2:
            row.write(c, ((r * 31 + c) % 10000) / 100.0)
        else:
            row.write(c, u'%d มิถุนายน 25%02d' % (1 + (r % 28), 60 + c % 10))
    if r % 1000 == 0:
        ws.flush_row_data()
wb.save(sys.argv[1])
)PY";

// One open_workbook, as a user of xlrd pays for it in a fresh interpreter.
const char* kXlrd = "import sys, xlrd\n"
                    "b = xlrd.open_workbook(sys.argv[1])\n"
                    "print(sum(s.nrows * s.ncols for s in b.sheets()))\n";

std::string writeTemp(const std::string& name, const std::string& text) {
    const auto path = (std::filesystem::temp_directory_path() / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

long long cellCount(const plat::Workbook& book) {
    long long cells = 0;
    for (int i = 0; i < book.sheetCount(); ++i) {
        const plat::Sheet& s = *book.sheet(i);
        for (int r = 0; r < s.rowCount(); ++r)
            if (const plat::Row* row = s.row(r)) cells += static_cast<long long>(row->cellCount());
    }
    return cells;
}

int loadOnce(const std::string& path) {
    const auto book = plat::loadWorkbook(path);
    std::printf("%lld\n", cellCount(*book));
    return 0;
}

int saveOnce(const std::string& path) {
    const auto book = plat::loadWorkbook(path);
    const std::string out = (std::filesystem::temp_directory_path() /
                             ("tesmura-xls-bench-save-" + std::to_string(::getpid()) + ".xls"))
                                .string();
    const auto t0 = std::chrono::steady_clock::now();
    plat::saveWorkbook(*book, out);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::filesystem::remove(out);
    std::printf("%.6f\n", s);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--load") == 0) return loadOnce(argv[2]);
    if (argc > 2 && std::strcmp(argv[1], "--save") == 0) return saveOnce(argv[2]);
    const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 65535;
    const auto tmp = std::filesystem::temp_directory_path();
    const std::string path = (tmp / ("tesmura-xls-bench-" + std::to_string(rows) + "x25.xls")).string();
    if (!std::filesystem::exists(path)) {
        std::printf("making %s with python3-xlwt...\n", path.c_str());
        std::fflush(stdout);
        const auto gen = writeTemp("tesmura-xls-bench-gen.py", kGenerator);
        if (std::system(("/usr/bin/python3 " + gen + " " + path + ".part " + std::to_string(rows)).c_str()) !=
            0) {
            std::fprintf(stderr, "python3-xlwt could not make the workbook\n");
            return 1;
        }
        std::filesystem::rename(path + ".part", path);
    }
    std::printf(".xls file: %s, %d rows x 25 columns, %.1f MB\n\n", path.c_str(), rows,
                static_cast<double>(std::filesystem::file_size(path)) / 1e6);

    bench::Options o;
    o.pairs = argc > 2 ? std::atoi(argv[2]) : 7;
    o.goal = {bench::Goal::AtLeast, 3.0};
    const std::string xlrdScript = writeTemp("tesmura-xls-bench-xlrd.py", kXlrd);
    const bench::Side xlrd{"python3-xlrd open_workbook",
                           "/usr/bin/python3 " + bench::shellQuote(xlrdScript) + " " + bench::shellQuote(path)};
    const bench::Side ours{"Tesmura loadWorkbook", bench::selfCommand({"--load", path})};
    const bench::PairedResult r =
        bench::comparePaired(".xls load, whole process: python3-xlrd (A) against Tesmura (B); A/B is how many "
                             "times faster Tesmura is",
                             xlrd, ours, o);
    if (r.ok) {
        std::vector<double> faults, rss;
        for (const bench::Run& run : r.b) {
            faults.push_back(static_cast<double>(run.minorFaults));
            rss.push_back(static_cast<double>(run.maxRssKb) / 1024);
        }
        std::printf("  Tesmura's load process: median %.0f page faults, peak RSS %.0f MB\n",
                    bench::statsOf(faults).median, bench::statsOf(rss).median);
    }
    std::printf("\n");
    bench::Side save{"Tesmura saveWorkbook .xls", bench::selfCommand({"--save", path}), bench::Figure::Printed};
    bench::repeatFresh(".xls save of the loaded workbook (timed inside the process)", save, 5);
    return r.ok ? 0 : 1;
}
