// The spreadsheet grid on a sheet of 100,001 rows x 25 columns (13-digit IDs, Thai text, dates, decimals):
// showing it, painting and scrolling, the cost of one data() call (figures of this process), and what the
// grid adds to the row loop's writes (19 cells per row, one update bracket per row, events served every
// 100 rows): the writes with the grid showing (A) paired with the same writes and events with no grid (B),
// alternating in fresh processes (bench/common/PairedRuns.h), the median of the per-pair ratios A/B.
// Usage: bench_grid [pairs]
// One side alone (what the comparison starts; the last line is the figure in ms):
//   bench_grid --writes grid|plain

#include "app/SheetTableModel.h"
#include "app/SpreadSheetGrid.h"
#include "bench/common/PairedRuns.h"
#include "platform/workbook/Workbook.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int kRows = 100001;
constexpr int kColumns = 25;

std::unique_ptr<plat::Workbook> makeBook(bool rowHeights) {
    auto book = plat::Workbook::createDefault();
    plat::CellStyle date;
    date.numberFormat = "d/m/yyyy";
    const std::uint32_t dateStyle = book->addStyle(date);
    plat::CellStyle amount;
    amount.numberFormat = "#,##0.00";
    const std::uint32_t amountStyle = book->addStyle(amount);
    plat::Sheet* sheet = book->sheet(0);
    for (int r = 0; r < kRows; ++r) {
        plat::Row* row = sheet->createRow(r);
        if (rowHeights) row->setHeight(18);
        for (int c = 0; c < kColumns; ++c) {
            plat::CellRef cell = row->createCell(c);
            if (c == 0) {
                cell.setNumber(3101234567890.0 + r);
            } else if (c % 3 == 0) {
                cell.setNumber(44358 + r % 1000);
                cell.setStyleIndex(dateStyle);
            } else if (c % 3 == 1) {
                cell.setNumber(r * 1.25);
                cell.setStyleIndex(amountStyle);
            } else {
                cell.setString("ไม่พบข้อมูล");
            }
        }
    }
    return book;
}

// The row loop's writes: one bracket per row, 19 cells created and set, events served as the loop does.
double writeRows(plat::Sheet* sheet, QApplication* app) {
    QElapsedTimer t;
    t.start();
    for (int r = 0; r < kRows; ++r) {
        sheet->beginUpdate();
        plat::Row* row = sheet->row(r);
        for (int c = kColumns; c < kColumns + 19; ++c)
            row->createCell(c).setText(c == 30 ? "1" : "7 มิถุนายน 2564");
        sheet->endUpdate();
        if (r % 100 == 0) app->processEvents();
    }
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// One side of the writes comparison, in this fresh process: the same book and writes, shown in a grid or not.
int writesOnly(QApplication& app, bool withGrid) {
    {
        // Both sides first write a book of the same size and free it, so that the timed writes reuse that
        // memory instead of faulting in fresh pages, whose cost on a shared machine would swamp the grid's.
        auto warm = makeBook(false);
        writeRows(warm->sheet(0), &app);
    }
    double ms = 0;
    if (withGrid) {
        SpreadSheetGrid grid;
        grid.resize(1200, 800);
        grid.show();
        grid.setWorkbook(makeBook(false));
        app.processEvents();
        ms = writeRows(grid.workbook().activeSheet(), &app);
        if (grid.tableModel()->columnCount() != kColumns + 19) return 1;
    } else {
        auto plain = makeBook(false);
        app.processEvents();
        ms = writeRows(plain->sheet(0), &app);
    }
    std::printf("row loop writes %.1f ms\n", ms);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "--writes") == 0)
        return writesOnly(app, std::strcmp(argv[2], "grid") == 0);
    const int pairs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
    QElapsedTimer t;

    SpreadSheetGrid grid;
    grid.resize(1200, 800);
    grid.show();
    app.processEvents();

    for (bool heights : {false, true}) {
        auto book = makeBook(heights);
        t.start();
        grid.setWorkbook(std::move(book));
        app.processEvents();
        std::printf("show %d x %d sheet%s: %.1f ms\n", kRows, kColumns,
                    heights ? " (every row 18 pt high)" : "", static_cast<double>(t.nsecsElapsed()) / 1e6);
    }

    t.start();
    grid.grab();
    std::printf("first paint: %.1f ms\n", static_cast<double>(t.nsecsElapsed()) / 1e6);

    constexpr int kSteps = 50;
    t.start();
    for (int i = 0; i < kSteps; ++i) {
        grid.tableView()->verticalScrollBar()->setValue(i * (kRows / kSteps));
        app.processEvents(); // repaints the view at its new place
    }
    std::printf("jump 2,000 rows and repaint: %.1f ms per step (frame budget 16.7 ms)\n",
                static_cast<double>(t.nsecsElapsed()) / 1e6 / kSteps);

    const SheetTableModel* model = grid.tableModel();
    long long calls = 0;
    qsizetype sink = 0;
    t.start();
    for (int r = 0; r < kRows; r += 2)
        for (int c = 0; c < kColumns; c += 5, ++calls)
            sink += model->data(model->index(r, c)).toString().size();
    const double perCall = static_cast<double>(t.nsecsElapsed()) / static_cast<double>(calls);
    std::printf("data(DisplayRole): %.0f ns per call over %lld calls (%lld chars)\n", perCall, calls,
                static_cast<long long>(sink));

    std::printf("\n");
    bench::Options o;
    o.pairs = pairs;
    o.unit = "ms";
    const bench::Side withGrid{"writes, grid showing", bench::selfCommand({"--writes", "grid"}),
                               bench::Figure::Printed};
    const bench::Side noGrid{"writes, no grid", bench::selfCommand({"--writes", "plain"}),
                             bench::Figure::Printed};
    const std::string title = "Row loop writes, " + std::to_string(kRows) +
                              " rows x 19 cells: with the grid showing (A) against no grid (B)";
    return bench::comparePaired(title, withGrid, noGrid, o).ok ? 0 : 1;
}
