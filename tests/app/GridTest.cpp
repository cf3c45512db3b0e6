// The spreadsheet grid headless: what its table model shows for a small workbook, how it follows the model's
// update brackets, sheet tabs, the default cell font, and loading and saving real files.

#include "app/SheetTableModel.h"
#include "app/SpreadSheetGrid.h"
#include "platform/workbook/Workbook.h"

#include <QApplication>
#include <QBrush>
#include <QCoreApplication>
#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QProcess>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QTableView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A row without a height of its own: the sheet's default (15 points = 20 pixels), unless one line of the
// default cell font needs more.
int defaultRowPixels(const SpreadSheetGrid& grid) {
    return std::max(20, SpreadSheetGrid::minimumRowPixels(grid.defaultCellFont()));
}

// An absent value converts to an empty string, so "" expectations cover both empty cells and
// places with no cell at all.
QString shown(const SpreadSheetGrid& grid, int row, int col, int role = Qt::DisplayRole) {
    const SheetTableModel* model = grid.tableModel();
    return model->data(model->index(row, col), role).toString();
}

// Returns the raw variant so a test can tell an invalid variant (no value for this role) from a
// value that merely converts to empty or false.
QVariant roleOf(const SpreadSheetGrid& grid, int row, int col, int role) {
    const SheetTableModel* model = grid.tableModel();
    return model->data(model->index(row, col), role);
}

// A small workbook with one of everything the grid renders.
std::unique_ptr<plat::Workbook> makeStyledWorkbook() {
    // createDefault gives one sheet, as NewGridShowsOneEmptySheet expects, so sheet(0) exists
    // here.
    auto book = plat::Workbook::createDefault();
    plat::Sheet* sheet = book->sheet(0);

    // Every property set here is checked in ShowsCellsThroughTheirStyles. Colours are 0xRRGGBB, so
    // 0xFF0000 reads back as QColor(255, 0, 0) and the fill 0xFFFF00 as yellow.
    plat::CellStyle money;
    money.numberFormat = "#,##0.00";
    money.font.name = "DejaVu Sans";
    money.font.size = 14;
    money.font.bold = true;
    money.font.italic = true;
    money.font.underline = true;
    money.font.strike = true;
    money.font.color = 0xFF0000;
    money.fill = 0xFFFF00;
    money.hAlign = plat::HAlign::Center;
    money.vAlign = plat::VAlign::Top;
    money.wrap = true;
    // Only three sides get a style. thin reads back as a one-pixel black solid pen because no
    // colour is given, double as a double line in the given blue, and mediumDashed as a two-pixel
    // dash. The unset right side reads back as width 0.
    money.top.style = "thin";
    money.bottom.style = "double";
    money.bottom.color = 0x0000FF;
    money.left.style = "mediumDashed";
    // addStyle returns the index a cell refers to, and the style takes effect only once a cell is
    // given that index with setStyleIndex.
    const std::uint32_t moneyStyle = book->addStyle(money);

    plat::CellStyle date;
    date.numberFormat = "d/m/yyyy";
    const std::uint32_t dateStyle = book->addStyle(date);
    plat::CellStyle percent;
    percent.numberFormat = "0%";
    const std::uint32_t percentStyle = book->addStyle(percent);
    plat::CellStyle text;
    text.numberFormat = "@";
    const std::uint32_t textStyle = book->addStyle(text);

    plat::Row* header = sheet->createRow(0);
    header->createCell(0).setString("เลขบัตรประชาชน");
    header->createCell(1).setString("Amount");
    plat::Row* row = sheet->createRow(1);
    // A 13-digit number in general format must show all its digits, 3101234567890, not an exponent
    // form.
    row->createCell(0).setNumber(3101234567890.0);
    plat::CellRef amount = row->createCell(1);
    // With #,##0.00 this shows 1,234,567.89, while the edit role keeps 1234567.891.
    amount.setNumber(1234567.891);
    amount.setStyleIndex(moneyStyle);
    plat::CellRef when = row->createCell(2);
    // The serial 44358 under d/m/yyyy is expected to show as 11/6/2021. The editing test stores
    // the same serial for 2021-06-11.
    when.setNumber(44358);
    when.setStyleIndex(dateStyle);
    plat::CellRef share = row->createCell(3);
    // 0.125 under 0% shows 13%, because 12.5 is rounded up.
    share.setNumber(0.125);
    share.setStyleIndex(percentStyle);
    row->createCell(4).setBool(true);
    row->createCell(5).setError("#N/A");
    // A formula with its stored result 42: the grid shows the result and treats it as a number for
    // alignment and NumberRole.
    row->createCell(6).setFormulaNumber("B2*2", 42);
    plat::CellRef id = row->createCell(7);
    // The text format @ keeps the leading zeros of 0012345.
    id.setStyleIndex(textStyle);
    id.setString("0012345");

    // 21.421875 character widths is 150 pixels by columnWidthToPixels, so column A is expected at
    // 150, while B, which has no width, is 64.
    sheet->setColumnWidth(0, 21.421875);
    plat::ColumnInfo hiddenColumn;
    // first and last are the same, so only column 8 is hidden.
    hiddenColumn.first = hiddenColumn.last = 8;
    hiddenColumn.hidden = true;
    sheet->addColumnInfo(hiddenColumn);
    // 30 points is 40 pixels, while row 3 is hidden outright.
    sheet->createRow(2)->setHeight(30);
    sheet->createRow(3)->setHidden(true);
    // The tests read this as rows 4 to 5 and columns 0 to 2 inclusive: rowSpan(4, 0) is 2 and
    // columnSpan(4, 0) is 3.
    sheet->addMerge({4, 0, 5, 2});
    return book;
}

// Even with no rows, the model reports kMinRows by kMinColumns, with letter column headers and
// 1-based row headers, so an empty sheet still draws a grid.
TEST(Grid, NewGridShowsOneEmptySheet) {
    SpreadSheetGrid grid;
    ASSERT_EQ(grid.workbook().sheetCount(), 1);
    EXPECT_EQ(grid.workbook().sheet(0)->name(), "Sheet1");
    EXPECT_EQ(grid.workbook().sheet(0)->rowCount(), 0);
    EXPECT_EQ(grid.sheetTabs()->count(), 1);
    EXPECT_EQ(grid.sheetTabs()->tabText(0), "Sheet1");

    const SheetTableModel* model = grid.tableModel();
    EXPECT_EQ(model->rowCount(), SheetTableModel::kMinRows);
    EXPECT_EQ(model->columnCount(), SheetTableModel::kMinColumns);
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), "A");
    EXPECT_EQ(model->headerData(25, Qt::Horizontal).toString(), "Z");
    EXPECT_EQ(model->headerData(0, Qt::Vertical).toString(), "1");
    EXPECT_EQ(model->headerData(99, Qt::Vertical).toString(), "100");
    EXPECT_FALSE(roleOf(grid, 0, 0, Qt::DisplayRole).isValid());
}

// A workbook without sheets leaves the model with a null sheet. It still shows an empty table of
// the minimum size and refuses edits, and setActiveSheet(0) and the default font setter must still
// work without a sheet.
TEST(Grid, AWorkbookWithoutSheetsShowsAnEmptyTable) {
    SpreadSheetGrid grid;
    grid.setWorkbook(std::make_unique<plat::Workbook>());
    ASSERT_EQ(grid.workbook().sheetCount(), 0);
    EXPECT_EQ(grid.sheetTabs()->count(), 0);
    EXPECT_EQ(grid.tableModel()->sheet(), nullptr);
    EXPECT_EQ(grid.tableModel()->rowCount(), SheetTableModel::kMinRows);
    EXPECT_FALSE(roleOf(grid, 0, 0, Qt::DisplayRole).isValid());
    EXPECT_FALSE(grid.tableModel()->setData(grid.tableModel()->index(0, 0), QStringLiteral("x")));
    grid.setActiveSheet(0);
    grid.setDefaultCellFont(QStringLiteral("Tahoma"), 10);
    EXPECT_EQ(grid.defaultCellFont().family(), "Tahoma");
}

// Column names count in bijective base 26. A to Z are 0 to 25 and 26 starts AA. Up to two letters
// give 26 + 26 × 26 = 702 names, so 701 is ZZ and 702 is AAA.
TEST(Grid, ColumnNames) {
    const std::pair<int, const char*> cases[] = {{0, "A"},    {1, "B"},     {25, "Z"},
                                                 {26, "AA"},  {51, "AZ"},   {52, "BA"},
                                                 {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
    for (const auto& [column, name] : cases) {
        SCOPED_TRACE(column);
        EXPECT_EQ(SheetTableModel::columnName(column), name);
    }
}

TEST(Grid, WidthsAndHeightsInPixels) {
    // Stored widths as a spreadsheet writes them for 64, 150 and 20 pixels.
    EXPECT_EQ(SheetTableModel::columnWidthToPixels(9.140625), 64);
    EXPECT_EQ(SheetTableModel::columnWidthToPixels(21.421875), 150);
    EXPECT_EQ(SheetTableModel::columnWidthToPixels(2.140625), 15);
    EXPECT_EQ(SheetTableModel::columnWidthToPixels(0), 0);
    // Points convert at 96 pixels per 72 points: 15 × 96 / 72 = 20, and 30 gives 40.
    EXPECT_EQ(SheetTableModel::pointsToPixels(15), 20);
    EXPECT_EQ(SheetTableModel::pointsToPixels(30), 40);
}

// A number that fits is shown as is. One pixel short, it becomes as many # as fit: for example,
// width 89 with a 7-pixel # gives 12. With no room it gives an empty string.
TEST(Grid, ANumberTooWideForItsCellShowsHashes) {
    const QFontMetrics metrics(QFont(QStringLiteral("DejaVu Sans"), 10));
    const QString id = QStringLiteral("3101234567890");
    const int width = metrics.horizontalAdvance(id);
    const int hash = metrics.horizontalAdvance(u'#');
    EXPECT_EQ(SheetTableModel::fitNumberText(id, metrics, width), id);
    EXPECT_EQ(SheetTableModel::fitNumberText(id, metrics, width - 1), QString((width - 1) / hash, u'#'));
    EXPECT_EQ(SheetTableModel::fitNumberText(id, metrics, 0), QString());
}

TEST(Grid, ShowsCellsThroughTheirStyles) {
    SpreadSheetGrid grid;
    grid.setWorkbook(makeStyledWorkbook());

    // {1, 8} lies in the hidden column and {50, 3} beyond the last row, and both are expected
    // blank.
    const struct {
        int row, col;
        const char* text;
    } texts[] = {
        {0, 0, "เลขบัตรประชาชน"},
        {1, 0, "3101234567890"},
        {1, 1, "1,234,567.89"},
        {1, 2, "11/6/2021"},
        {1, 3, "13%"},
        {1, 4, "TRUE"},
        {1, 5, "#N/A"},
        {1, 6, "42"},
        {1, 7, "0012345"},
        {1, 8, ""},
        {50, 3, ""},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(std::to_string(t.row) + "," + std::to_string(t.col));
        EXPECT_EQ(shown(grid, t.row, t.col), QString::fromUtf8(t.text));
    }
    // Editing starts from the stored value, not the displayed one.
    EXPECT_EQ(shown(grid, 1, 1, Qt::EditRole), "1234567.891");

    // The money style's font comes back whole through FontRole, with its point size unchanged.
    const QFont font = roleOf(grid, 1, 1, Qt::FontRole).value<QFont>();
    EXPECT_EQ(font.family(), "DejaVu Sans");
    EXPECT_EQ(font.pointSizeF(), 14);
    EXPECT_TRUE(font.bold());
    EXPECT_TRUE(font.italic());
    EXPECT_TRUE(font.underline());
    EXPECT_TRUE(font.strikeOut());
    EXPECT_EQ(roleOf(grid, 1, 1, Qt::ForegroundRole).value<QBrush>().color(), QColor(255, 0, 0));
    EXPECT_EQ(roleOf(grid, 1, 1, Qt::BackgroundRole).value<QBrush>().color(), QColor(255, 255, 0));
    // An unstyled cell yields no background value at all, rather than a white brush.
    EXPECT_FALSE(roleOf(grid, 1, 0, Qt::BackgroundRole).isValid());
    EXPECT_TRUE(roleOf(grid, 1, 1, SheetTableModel::WrapRole).toBool());
    EXPECT_FALSE(roleOf(grid, 1, 0, SheetTableModel::WrapRole).toBool());

    // bordersAt returns a pointer that is null when a cell has no borders, as the unstyled cell
    // (1, 0) shows below.
    const SheetTableModel::Borders* borders = grid.tableModel()->bordersAt(grid.tableModel()->index(1, 1));
    ASSERT_NE(borders, nullptr);
    EXPECT_EQ(borders->top.width, 1);
    EXPECT_EQ(borders->top.pen, Qt::SolidLine);
    EXPECT_EQ(borders->top.color, QColor(Qt::black));
    EXPECT_TRUE(borders->bottom.isDouble);
    EXPECT_EQ(borders->bottom.color, QColor(0, 0, 255));
    EXPECT_EQ(borders->left.width, 2);
    EXPECT_EQ(borders->left.pen, Qt::DashLine);
    EXPECT_EQ(borders->right.width, 0);
    EXPECT_EQ(grid.tableModel()->bordersAt(grid.tableModel()->index(1, 0)), nullptr);

    // NumberRole is true for stored numbers, dates and formula results included, and false for
    // text and truth values.
    EXPECT_TRUE(roleOf(grid, 1, 0, SheetTableModel::NumberRole).toBool());
    EXPECT_TRUE(roleOf(grid, 1, 2, SheetTableModel::NumberRole).toBool()); // a date
    EXPECT_TRUE(roleOf(grid, 1, 6, SheetTableModel::NumberRole).toBool()); // a formula's number
    EXPECT_FALSE(roleOf(grid, 0, 0, SheetTableModel::NumberRole).toBool());
    EXPECT_FALSE(roleOf(grid, 1, 4, SheetTableModel::NumberRole).toBool());

    const auto align = [&](int row, int col) {
        return roleOf(grid, row, col, Qt::TextAlignmentRole).value<Qt::Alignment>();
    };
    // An explicit horizontal alignment wins. Otherwise general alignment puts numbers right, text
    // left and truth values centred, and the vertical default is bottom.
    EXPECT_EQ(align(1, 1), Qt::AlignHCenter | Qt::AlignTop);
    EXPECT_EQ(align(1, 0), Qt::AlignRight | Qt::AlignBottom);   // a number, general alignment
    EXPECT_EQ(align(0, 0), Qt::AlignLeft | Qt::AlignBottom);    // text
    EXPECT_EQ(align(1, 4), Qt::AlignHCenter | Qt::AlignBottom); // a truth value
    EXPECT_EQ(align(1, 6), Qt::AlignRight | Qt::AlignBottom);   // a formula's number

    // The header sizes show stored widths and heights converted to pixels. The view also shows
    // hidden columns and rows, and the merge as a span.
    QTableView* view = grid.tableView();
    EXPECT_EQ(view->horizontalHeader()->sectionSize(0), 150);
    EXPECT_EQ(view->horizontalHeader()->sectionSize(1), 64);
    EXPECT_TRUE(view->isColumnHidden(8));
    EXPECT_FALSE(view->isColumnHidden(7));
    EXPECT_EQ(view->verticalHeader()->sectionSize(2), 40);
    EXPECT_EQ(view->verticalHeader()->sectionSize(1), defaultRowPixels(grid));
    EXPECT_TRUE(view->isRowHidden(3));
    EXPECT_EQ(view->rowSpan(4, 0), 2);
    EXPECT_EQ(view->columnSpan(4, 0), 3);
    EXPECT_EQ(view->rowSpan(1, 1), 1);
}

// Nested brackets count: only the outermost endUpdate emits, and it emits a single dataChanged
// covering rows 5 to 7 rather than one per cell or a reset.
TEST(Grid, UpdateBracketRefreshesOnlyTheChangedRowsOnce) {
    SpreadSheetGrid grid;
    plat::Sheet* sheet = grid.workbook().activeSheet();
    SheetTableModel* model = grid.tableModel();
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);

    sheet->beginUpdate();
    sheet->beginUpdate();
    sheet->createRow(5)->createCell(3).setText("Invalid CID");
    sheet->createRow(7)->createCell(4).setText("1");
    sheet->endUpdate();
    EXPECT_EQ(changed.count(), 0); // the outer bracket is still open
    sheet->endUpdate();

    ASSERT_EQ(changed.count(), 1);
    // The single signal's top-left index is on row 5 and its bottom-right index on row 7.
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 5);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 7);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(shown(grid, 5, 3), "Invalid CID");
    EXPECT_EQ(shown(grid, 7, 4), "1");
    EXPECT_EQ(roleOf(grid, 7, 4, Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignHorizontal_Mask,
              Qt::AlignRight); // stored as the number 1

    // Rows and columns beyond the table's extent are added, not reset.
    QSignalSpy rowsAdded(model, &QAbstractItemModel::rowsInserted);
    // A cell at row 149, column 29 grows the table to 150 by 30 with exactly one rowsInserted and
    // one columnsInserted, and still no reset.
    QSignalSpy columnsAdded(model, &QAbstractItemModel::columnsInserted);
    sheet->beginUpdate();
    sheet->createRow(149)->createCell(29).setText("far");
    sheet->endUpdate();
    EXPECT_EQ(model->rowCount(), 150);
    EXPECT_EQ(model->columnCount(), 30);
    EXPECT_EQ(rowsAdded.count(), 1);
    EXPECT_EQ(columnsAdded.count(), 1);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(shown(grid, 149, 29), "far");

    // A change outside any bracket shows at once.
    sheet->row(5)->cell(3).setText("2021-06-11");
    // The brackets above may already have emitted more than once, so the test checks only a lower
    // bound on the count and the latest signal's row.
    ASSERT_GE(changed.count(), 3);
    EXPECT_EQ(changed.back()[0].value<QModelIndex>().row(), 5);
    EXPECT_EQ(shown(grid, 5, 3), "2021-06-11");
}

TEST(Grid, EditingACellWritesItThroughTheModel) {
    SpreadSheetGrid grid;
    SheetTableModel* model = grid.tableModel();
    // Text that parses as a number is stored as a number, not as a string.
    EXPECT_TRUE(model->setData(model->index(2, 1), QStringLiteral("3101234567890")));
    const plat::CellRef cell = grid.workbook().activeSheet()->cell(2, 1);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell.type(), plat::CellType::Number);
    EXPECT_EQ(shown(grid, 2, 1), "3101234567890");
    // A date is edited in ISO form and stays a date.
    EXPECT_TRUE(model->setData(model->index(3, 1), QStringLiteral("2021-06-11")));
    EXPECT_EQ(grid.workbook().activeSheet()->cell(3, 1).type(), plat::CellType::Number);
    EXPECT_EQ(shown(grid, 3, 1, Qt::EditRole), "2021-06-11");
    EXPECT_TRUE(model->setData(model->index(3, 1), shown(grid, 3, 1, Qt::EditRole)));
    EXPECT_EQ(grid.workbook().activeSheet()->cell(3, 1).asString(), "44358");
    // Clearing a place that has no cell creates none.
    EXPECT_TRUE(model->setData(model->index(9, 9), QString()));
    EXPECT_EQ(grid.workbook().activeSheet()->row(9), nullptr);
}

TEST(Grid, SheetTabsSwitchTheActiveSheet) {
    auto book = plat::Workbook::createDefault();
    book->sheet(0)->createRow(0)->createCell(0).setString("first");
    plat::Sheet* second = book->addSheet("ผลการตรวจ");
    second->createRow(0)->createCell(0).setString("second");
    for (int r = 0; r < 300; ++r)
        second->createRow(r)->createCell(1).setNumber(r);
    SpreadSheetGrid grid;
    // setWorkbook takes ownership, and the grid first shows sheet 0, the book's active sheet.
    grid.setWorkbook(std::move(book));
    QSignalSpy switched(&grid, &SpreadSheetGrid::activeSheetChanged);

    ASSERT_EQ(grid.sheetTabs()->count(), 2);
    EXPECT_EQ(grid.sheetTabs()->tabText(1), "ผลการตรวจ");
    EXPECT_EQ(shown(grid, 0, 0), "first");

    // Changing the tab bar switches the workbook's active sheet and the model's sheet, and emits
    // activeSheetChanged once with the new index.
    grid.sheetTabs()->setCurrentIndex(1); // what a click on the tab does
    EXPECT_EQ(grid.workbook().activeSheetIndex(), 1);
    EXPECT_EQ(grid.tableModel()->sheet(), grid.workbook().sheet(1));
    EXPECT_EQ(shown(grid, 0, 0), "second");
    EXPECT_EQ(grid.tableModel()->rowCount(), 300);
    ASSERT_EQ(switched.count(), 1);
    EXPECT_EQ(switched[0][0].toInt(), 1);

    // Changes to a sheet that is not shown leave the view alone.
    QSignalSpy changed(grid.tableModel(), &QAbstractItemModel::dataChanged);
    // Sheet 0 is not shown, so this emits nothing; the new text appears once the sheet is shown
    // again.
    grid.workbook().sheet(0)->row(0)->cell(0).setText("changed");
    EXPECT_EQ(changed.count(), 0);

    grid.setActiveSheet(0);
    EXPECT_EQ(grid.sheetTabs()->currentIndex(), 0);
    EXPECT_EQ(shown(grid, 0, 0), "changed");
    grid.setActiveSheet(5); // out of range: ignored
    EXPECT_EQ(grid.workbook().activeSheetIndex(), 0);
}

TEST(Grid, DefaultCellFont) {
    SpreadSheetGrid grid;
    grid.workbook().activeSheet()->createRow(0)->createCell(0).setText("x");
    // Size and name, set separately, both end up in the grid's font and in the workbook's default
    // font.
    grid.setDefaultCellFontSize(10);
    grid.setDefaultCellFontName(QStringLiteral("Tahoma"));
    EXPECT_EQ(grid.defaultCellFont().family(), "Tahoma");
    EXPECT_EQ(grid.defaultCellFont().pointSize(), 10);
    EXPECT_EQ(grid.workbook().defaultFont().name, "Tahoma");
    EXPECT_EQ(grid.workbook().defaultFont().size, 10);
    // Unstyled cells, existing or not, show in it.
    for (int col : {0, 5}) {
        const QFont font = roleOf(grid, 0, col, Qt::FontRole).value<QFont>();
        EXPECT_EQ(font.family(), "Tahoma");
        EXPECT_EQ(font.pointSize(), 10);
    }
    // setDefaultCellFont sets name and size together, and the font role follows at once.
    grid.setDefaultCellFont(QStringLiteral("Loma"), 12);
    EXPECT_EQ(roleOf(grid, 0, 0, Qt::FontRole).value<QFont>().family(), "Loma");
    EXPECT_EQ(grid.defaultCellFont().pointSize(), 12);
}

TEST(Grid, SavesAndLoadsByExtension) {
    // Each extension is written by one grid and read back by a fresh one, so nothing carries over
    // in memory.
    for (const char* name : {"list.xls", "list.xlsx"}) {
        SCOPED_TRACE(name);
        QTemporaryDir dir;
        SpreadSheetGrid source;
        plat::Sheet* sheet = source.workbook().activeSheet();
        sheet->createRow(0)->createCell(0).setText("3101234567890");
        sheet->createRow(0)->createCell(1).setText("7 มิถุนายน 2564");
        // ISO date text is stored as the serial 44358 and shown again in ISO form after the round
        // trip.
        sheet->createRow(2)->createCell(0).setText("2021-06-11");
        const QString path = dir.filePath(QString::fromUtf8(name));
        source.saveToFile(path);
        ASSERT_TRUE(QFile::exists(path));

        SpreadSheetGrid grid;
        QSignalSpy replaced(&grid, &SpreadSheetGrid::workbookReplaced);
        grid.loadFromFile(path);
        EXPECT_EQ(replaced.count(), 1);
        EXPECT_EQ(shown(grid, 0, 0), "3101234567890");
        EXPECT_EQ(shown(grid, 0, 1), "7 มิถุนายน 2564");
        EXPECT_EQ(shown(grid, 2, 0), "2021-06-11");
        EXPECT_EQ(grid.workbook().activeSheet()->cell(2, 0).asString(), "44358");

        // The shown workbook follows its sheet after a load.
        grid.workbook().activeSheet()->row(0)->cell(0).setText("Invalid CID");
        EXPECT_EQ(shown(grid, 0, 0), "Invalid CID");
    }
}

// A workbook as spreadsheet software writes it (openpyxl, run at test time).
constexpr const char* kMakeStyledXlsx = R"(
import datetime, sys
import openpyxl
from openpyxl.styles import Alignment, Font, PatternFill
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "รายชื่อ"
ws["A1"] = 3101234567890
ws["B1"] = datetime.datetime(2021, 6, 11)
ws["B1"].number_format = "dd mmm yyyy"
ws["C1"] = 1234.5
ws["C1"].number_format = "#,##0.00"
ws["D1"] = 0.125
ws["D1"].number_format = "0%"
ws["E1"] = "ผลการตรวจ"
ws["E1"].font = Font(name="Tahoma", size=12, bold=True, color="FF0000")
ws["E1"].fill = PatternFill("solid", fgColor="FFFF00")
ws["E1"].alignment = Alignment(horizontal="right", vertical="center")
ws["F1"] = "0012345"
ws["F1"].number_format = "@"
ws["G1"] = datetime.time(18, 0)
ws["G1"].number_format = "h:mm"
ws["H1"] = datetime.datetime(2021, 6, 11)
ws["H1"].number_format = "d/m/yyyy"
ws["A3"] = "merged"
ws.merge_cells("A3:C4")
ws.column_dimensions["A"].width = 20
ws.column_dimensions["I"].hidden = True
ws.row_dimensions[2].height = 30
ws.row_dimensions[5].hidden = True
ws["A6"] = "after"
other = wb.create_sheet("ชีต2")
other["A1"] = "second"
wb.active = 1
wb.save(sys.argv[1])
)";

TEST(Grid, ShowsAWorkbookMadeBySpreadsheetSoftware) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("made.xlsx"));
    // python3 with openpyxl writes the file. If it cannot start, runs past 30 seconds or exits
    // non-zero, the test is skipped with its error output instead of failing.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(kMakeStyledXlsx), path});
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        GTEST_SKIP() << "python3-openpyxl is needed: " << python.readAllStandardError().toStdString();

    SpreadSheetGrid grid;
    grid.loadFromFile(path);
    // The file's active tab is shown first.
    EXPECT_EQ(grid.sheetTabs()->currentIndex(), 1);
    EXPECT_EQ(shown(grid, 0, 0), "second");
    // Switches to the first sheet, which holds the styled cells.
    grid.sheetTabs()->setCurrentIndex(0);
    ASSERT_EQ(grid.workbook().activeSheetIndex(), 0);

    // Each format from the script shows as a spreadsheet shows it: dd mmm yyyy as 11 Jun 2021,
    // h:mm as 18:00, and the text format keeps 0012345.
    const struct {
        int col;
        const char* text;
    } texts[] = {{0, "3101234567890"}, {1, "11 Jun 2021"}, {2, "1,234.50"}, {3, "13%"},
                 {4, "ผลการตรวจ"},     {5, "0012345"},     {6, "18:00"},    {7, "11/6/2021"}};
    for (const auto& t : texts) {
        SCOPED_TRACE(t.col);
        EXPECT_EQ(shown(grid, 0, t.col), QString::fromUtf8(t.text));
    }
    const QFont font = roleOf(grid, 0, 4, Qt::FontRole).value<QFont>();
    EXPECT_EQ(font.family(), "Tahoma");
    EXPECT_EQ(font.pointSize(), 12);
    EXPECT_TRUE(font.bold());
    EXPECT_EQ(roleOf(grid, 0, 4, Qt::ForegroundRole).value<QBrush>().color(), QColor(255, 0, 0));
    EXPECT_EQ(roleOf(grid, 0, 4, Qt::BackgroundRole).value<QBrush>().color(), QColor(255, 255, 0));
    EXPECT_EQ(roleOf(grid, 0, 4, Qt::TextAlignmentRole).value<Qt::Alignment>(),
              Qt::AlignRight | Qt::AlignVCenter);

    // openpyxl rows are 1-based. Its row 2 is index 1 (30 points = 40 pixels), its hidden row 5 is
    // index 4, and A3:C4 starts at (2, 0), spanning 2 rows and 3 columns. The column width of 20
    // is expected as 140 pixels.
    const QTableView* view = grid.tableView();
    EXPECT_EQ(view->horizontalHeader()->sectionSize(0), 140);
    EXPECT_TRUE(view->isColumnHidden(8));
    EXPECT_EQ(view->verticalHeader()->sectionSize(1), 40);
    EXPECT_TRUE(view->isRowHidden(4));
    EXPECT_EQ(view->rowSpan(2, 0), 2);
    EXPECT_EQ(view->columnSpan(2, 0), 3);
    EXPECT_EQ(shown(grid, 5, 0), "after");
}

// Neither a file with garbage content nor a missing file may replace the shown workbook. Both
// throw WorkbookError, the workbook object stays the same, no workbookReplaced is emitted and the
// model still follows the kept sheet.
TEST(Grid, AFailedLoadKeepsTheShownWorkbook) {
    QTemporaryDir dir;
    SpreadSheetGrid grid;
    grid.workbook().activeSheet()->createRow(0)->createCell(0).setText("3101234567890");
    const plat::Workbook* before = &grid.workbook();
    QSignalSpy replaced(&grid, &SpreadSheetGrid::workbookReplaced);

    const QString broken = dir.filePath(QStringLiteral("broken.xlsx"));
    {
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a workbook at all");
    }
    for (const QString& bad : {broken, dir.filePath(QStringLiteral("missing.xlsx"))}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_THROW(grid.loadFromFile(bad), plat::WorkbookError);
        EXPECT_EQ(&grid.workbook(), before);
        EXPECT_EQ(shown(grid, 0, 0), "3101234567890");
    }
    EXPECT_EQ(replaced.count(), 0);
    // Still connected to the kept workbook.
    grid.workbook().activeSheet()->row(0)->cell(0).setText("Invalid CID");
    EXPECT_EQ(shown(grid, 0, 0), "Invalid CID");
}

// 150 rows of 18 points show as 24 pixels and the one 30-point row as 40. Row 160, which does not
// exist, and row 199, created without a height, both get the default row height.
TEST(Grid, TheMostCommonRowHeightIsTheDefault) {
    auto book = plat::Workbook::createDefault();
    plat::Sheet* sheet = book->sheet(0);
    for (int r = 0; r < 150; ++r)
        sheet->createRow(r)->setHeight(18);
    sheet->row(10)->setHeight(30);
    sheet->createRow(199);
    SpreadSheetGrid grid;
    grid.setWorkbook(std::move(book));
    const QHeaderView* rows = grid.tableView()->verticalHeader();
    EXPECT_EQ(rows->sectionSize(5), 24);
    EXPECT_EQ(rows->sectionSize(10), 40);
    EXPECT_EQ(rows->sectionSize(160), defaultRowPixels(grid)); // no row: the sheet's default height
    EXPECT_EQ(rows->sectionSize(199), defaultRowPixels(grid));
}

// The pane {1, 2} freezes one row and two columns, as the expected sizes show. The frozen rows
// view is one default row high, and the frozen columns view is the row header plus two 64-pixel
// columns.
TEST(Grid, FrozenRowsAndColumnsStayInView) {
    auto book = plat::Workbook::createDefault();
    plat::Sheet* sheet = book->sheet(0);
    for (int r = 0; r < 500; ++r)
        for (int c = 0; c < 40; ++c)
            sheet->createRow(r)->createCell(c).setNumber(r * 100 + c);
    sheet->setPane({1, 2});
    book->addSheet("Plain")->createRow(0)->createCell(0).setNumber(1);
    SpreadSheetGrid grid;
    // The frozen views only have geometry to compare once the grid is sized, shown and laid out,
    // hence resize, show and processEvents.
    grid.resize(800, 600);
    grid.setWorkbook(std::move(book));
    grid.show();
    QCoreApplication::processEvents();

    QTableView* view = grid.tableView();
    QTableView* rows = grid.frozenRowsView();
    QTableView* columns = grid.frozenColumnsView();
    ASSERT_TRUE(rows->isVisible());
    ASSERT_TRUE(columns->isVisible());
    ASSERT_TRUE(grid.frozenCornerView()->isVisible());
    EXPECT_EQ(rows->geometry().top(), view->viewport()->geometry().top());
    EXPECT_EQ(rows->height(), defaultRowPixels(grid));
    EXPECT_EQ(columns->width(), view->verticalHeader()->width() + 2 * 64);
    EXPECT_EQ(columns->height(), view->horizontalHeader()->height() + view->viewport()->height());

    // Scrolling moves the frozen parts only along their free direction.
    view->verticalScrollBar()->setValue(300);
    view->horizontalScrollBar()->setValue(10);
    // After scrolling to 300 and 10, the columns view follows to 300 vertically but stays at 0
    // horizontally, and the rows view the reverse, so row 0 and column 0 stay first in them.
    EXPECT_EQ(columns->verticalScrollBar()->value(), 300);
    EXPECT_EQ(columns->horizontalScrollBar()->value(), 0);
    EXPECT_EQ(rows->horizontalScrollBar()->value(), 10);
    EXPECT_EQ(rows->verticalScrollBar()->value(), 0);
    EXPECT_EQ(rows->rowAt(0), 0);
    EXPECT_EQ(columns->columnAt(0), 0);

    // Picking a cell in the frozen row keeps the sheet where it was scrolled to.
    view->setCurrentIndex(grid.tableModel()->index(0, 15));
    EXPECT_EQ(view->verticalScrollBar()->value(), 300);
    // Likewise, a cell in a frozen column keeps the horizontal position.
    view->setCurrentIndex(grid.tableModel()->index(310, 1));
    EXPECT_EQ(view->horizontalScrollBar()->value(), 10);

    // A column resized in one view is resized in all.
    view->horizontalHeader()->resizeSection(0, 90);
    EXPECT_EQ(columns->horizontalHeader()->sectionSize(0), 90);
    EXPECT_EQ(rows->horizontalHeader()->sectionSize(0), 90);
    EXPECT_EQ(columns->width(), view->verticalHeader()->width() + 90 + 64);
    columns->horizontalHeader()->resizeSection(1, 30);
    EXPECT_EQ(view->horizontalHeader()->sectionSize(1), 30);

    // The second sheet has no pane, so all three frozen views are hidden.
    grid.setActiveSheet(1);
    EXPECT_FALSE(rows->isVisible());
    EXPECT_FALSE(columns->isVisible());
    EXPECT_FALSE(grid.frozenCornerView()->isVisible());
}

TEST(Grid, AFrozenPartShownAgainRepaintsTheCellsWrittenInIt) {
    auto book = plat::Workbook::createDefault();
    plat::Sheet* sheet = book->sheet(0);
    for (int r = 0; r < 50; ++r)
        sheet->createRow(r)->createCell(0).setNumber(r);
    sheet->setPane({1, 1});
    book->addSheet("Plain")->createRow(0)->createCell(0).setNumber(1);
    SpreadSheetGrid grid;
    grid.resize(800, 600);
    grid.setWorkbook(std::move(book));
    grid.show();
    // Switching to a sheet without a pane hides the frozen parts, and switching back shows them
    // again. Afterwards, a bracketed change to cell (0, 0), which all three frozen parts show,
    // must repaint each of them.
    grid.setActiveSheet(1); // no frozen parts: they are hidden
    QCoreApplication::processEvents();
    grid.setActiveSheet(0); // and shown again
    QCoreApplication::processEvents();

    struct PaintCount : QObject {
        int paints = 0;
        // Counts paint events and returns false, so the viewport still paints as usual.
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    };
    const std::vector<QTableView*> parts{grid.frozenRowsView(), grid.frozenColumnsView(),
                                         grid.frozenCornerView()};
    // The vector is sized once and never grows, so the counters' addresses given to
    // installEventFilter stay valid.
    std::vector<PaintCount> counts(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        ASSERT_TRUE(parts[i]->isVisible()) << i;
        parts[i]->viewport()->installEventFilter(&counts[i]);
    }
    sheet->beginUpdate();
    sheet->row(0)->cell(0).setText("changed");
    sheet->endUpdate();
    QCoreApplication::processEvents();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(parts[i]->objectName().toStdString());
        EXPECT_GE(counts[i].paints, 1);
        parts[i]->viewport()->removeEventFilter(&counts[i]);
    }
    EXPECT_EQ(shown(grid, 0, 0), "changed");
}

// Column 30 has a width and column 31 is hidden, but both lie beyond the table's first columns.
// Writing column 32 adds them, and they must take their sheet settings (150 pixels, hidden), while
// column 29 stays at the default 64.
TEST(Grid, ColumnsAddedByWritingTakeTheirSheetWidths) {
    auto book = plat::Workbook::createDefault();
    plat::Sheet* sheet = book->sheet(0);
    sheet->setColumnWidth(30, 21.421875);
    plat::ColumnInfo hidden;
    hidden.first = hidden.last = 31;
    hidden.hidden = true;
    sheet->addColumnInfo(hidden);
    SpreadSheetGrid grid;
    grid.setWorkbook(std::move(book));
    ASSERT_EQ(grid.tableModel()->columnCount(), SheetTableModel::kMinColumns);

    sheet->beginUpdate();
    sheet->createRow(0)->createCell(32).setText("x");
    sheet->endUpdate();
    ASSERT_EQ(grid.tableModel()->columnCount(), 33);
    EXPECT_EQ(grid.tableView()->horizontalHeader()->sectionSize(30), 150);
    EXPECT_TRUE(grid.tableView()->isColumnHidden(31));
    EXPECT_EQ(grid.tableView()->horizontalHeader()->sectionSize(29), 64);
}

// The first sheet's hidden row, merge and row height must all be cleared when the second sheet,
// which has none of them, is shown.
TEST(Grid, HiddenRowsAndSpansDoNotLeakIntoTheNextSheet) {
    auto book = plat::Workbook::createDefault();
    book->sheet(0)->createRow(3)->setHidden(true);
    book->sheet(0)->addMerge({0, 0, 1, 1});
    book->sheet(0)->createRow(6)->setHeight(45);
    book->addSheet("Other")->createRow(0)->createCell(0).setNumber(1);
    SpreadSheetGrid grid;
    grid.setWorkbook(std::move(book));
    ASSERT_TRUE(grid.tableView()->isRowHidden(3));
    ASSERT_EQ(grid.tableView()->rowSpan(0, 0), 2);

    grid.setActiveSheet(1);
    EXPECT_FALSE(grid.tableView()->isRowHidden(3));
    EXPECT_EQ(grid.tableView()->rowSpan(0, 0), 1);
    EXPECT_EQ(grid.tableView()->verticalHeader()->sectionSize(6), defaultRowPixels(grid));
}

// An .xls pattern fill (python3-xlwt, run at test time) shows as its two colours mixed by the pattern's
// density: 12.5 % black dots on white are light grey, not black.
TEST(Grid, AnXlsPatternFillShowsItsMixedColour) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("patterns.xls"));
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import sys, xlwt
st = xlwt.XFStyle()
st.pattern = xlwt.Pattern()
st.pattern.pattern, st.pattern.pattern_fore_colour, st.pattern.pattern_back_colour = 17, 8, 9
wb = xlwt.Workbook()
wb.add_sheet('P').write(0, 0, 'dots', st)
wb.save(sys.argv[1])
)"),
                                                      path});
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        GTEST_SKIP() << "python3-xlwt is needed: " << python.readAllStandardError().toStdString();
    SpreadSheetGrid grid;
    grid.loadFromFile(path);
    // The background role carries the mixed colour rather than either of the pattern's two
    // colours.
    EXPECT_EQ(roleOf(grid, 0, 0, Qt::BackgroundRole).value<QBrush>().color(), QColor(0xDF, 0xDF, 0xDF));
}

// A row without a height must be at least as tall as the text's bounding box, which for Thai with
// stacked marks can exceed a plain line, and never below the 20-pixel default.
TEST(Grid, RowsWithoutAHeightFitThaiTextWithStackedMarks) {
    auto book = plat::Workbook::createDefault();
    book->sheet(0)->createRow(0)->createCell(0).setString("ชื่อปุ๋ย");
    SpreadSheetGrid grid;
    grid.setWorkbook(std::move(book));
    const QFontMetrics metrics(grid.defaultCellFont());
    EXPECT_GE(grid.tableView()->verticalHeader()->sectionSize(0),
              metrics.boundingRect(QStringLiteral("ชื่อปุ๋ย")).height());
    EXPECT_GE(grid.tableView()->verticalHeader()->sectionSize(0), 20);
}

} // namespace

int main(int argc, char** argv) {
    // The offscreen platform is set before QApplication is built, so the widgets need no display.
    // QApplication also removes its own arguments before Google Test parses the rest.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
