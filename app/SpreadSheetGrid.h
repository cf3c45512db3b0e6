#pragma once
// The window's spreadsheet grid: a workbook (plat::Workbook) shown as a table of its active sheet, with
// column letters and row numbers as headers and a tab per sheet below.
//
// Promises:
// - A new grid holds a default workbook with one empty sheet "Sheet1".
// - loadFromFile replaces the whole content with the file's workbook; when the file cannot be read it
//   throws plat::WorkbookError and the previous workbook stays, shown as before.
// - saveToFile writes the workbook in the format of the file name's extension.
// - Changes made through the workbook model show when the sheet announces them (once per outermost
//   update bracket); only the changed rows are repainted.
// - Picking a sheet tab makes that sheet the workbook's active sheet.

#include <QFont>
#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

#include "platform/workbook/Workbook.h"

#include <QTableView>

#include <array>
#include <utility>

class QTabBar;
class SheetTableModel;

// The grid's table view. With frozen rows or columns, moving to a cell in the frozen part leaves the
// scroll position of that direction alone (the frozen part is always in view). A follower (a view of the
// frozen part) never scrolls to a cell by itself: it follows the main view.
class SheetView : public QTableView {
    Q_OBJECT

public:
    using QTableView::QTableView;
    void setFrozen(int rows, int columns) {
        m_frozenRows = rows;
        m_frozenColumns = columns;
    }
    void setFollower(bool follower) { m_follower = follower; }
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

private:
    int m_frozenRows = 0;
    int m_frozenColumns = 0;
    bool m_follower = false;
};

class SpreadSheetGrid : public QWidget {
    Q_OBJECT

public:
    explicit SpreadSheetGrid(QWidget* parent = nullptr);
    ~SpreadSheetGrid() override;

    plat::Workbook& workbook() { return *m_book; }
    const plat::Workbook& workbook() const { return *m_book; }

    // Loads by extension (.xlsx, .xlsm, .xls). Throws plat::WorkbookError; the shown workbook then stays.
    void loadFromFile(const QString& path);
    // Saves by extension (.xls, else .xlsx). Throws plat::WorkbookError; an existing file then stays.
    void saveToFile(const QString& path);
    // Shows another workbook in place of the current one (what a load does once the file is read).
    void setWorkbook(std::unique_ptr<plat::Workbook> book);

    // The font of the default cell style: what cells without a font of their own show. It belongs to the
    // workbook, so a loaded file brings its own.
    void setDefaultCellFont(const QString& name, int pointSize);
    void setDefaultCellFontSize(int pointSize);
    void setDefaultCellFontName(const QString& name);
    QFont defaultCellFont() const;
    // The least height of a row without a height of its own: one line of the font, Thai marks above and
    // below included. A sheet's default height is measured in the writer's font; where that font is missing
    // here its stand-in may be taller, and the tone marks would be cut off.
    static int minimumRowPixels(const QFont& font);

    // Shows sheet `index` and makes it the workbook's active sheet; an index out of range is ignored.
    void setActiveSheet(int index);
    int activeSheet() const;

    QTableView* tableView() const { return m_view; }
    // The views that keep frozen rows, frozen columns and their corner in place; each is hidden when the
    // sheet freezes none of it.
    QTableView* frozenRowsView() const { return m_frozen[0]; }
    QTableView* frozenColumnsView() const { return m_frozen[1]; }
    QTableView* frozenCornerView() const { return m_frozen[2]; }
    QTabBar* sheetTabs() const { return m_tabs; }
    SheetTableModel* tableModel() const { return m_model; }

signals:
    // Before the shown workbook is destroyed by a load: whoever holds rows or cells of it lets go.
    void workbookAboutToBeReplaced();
    void workbookReplaced();
    void activeSheetChanged(int index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What a sheet asks of the view's headers beyond the defaults.
    struct SheetLayout {
        int rowHeight = 20;
        int columnWidth = 64;
        std::vector<std::pair<int, int>> rowSizes; // row, pixels
        std::vector<int> hiddenRows;
        std::vector<std::pair<int, int>> columnSizes; // column, pixels
        std::vector<int> hiddenColumns;
        std::vector<plat::CellRange> spans;
        int frozenRows = 0;
        int frozenColumns = 0;
    };

    void attachWorkbook();
    void detachWorkbook();
    void showSheet(int index);
    void applySheetLayout();
    SheetLayout computeLayout() const;
    void applyLayout(QTableView* view, const SheetLayout& previous, const SheetLayout& next) const;
    void applyColumns(QTableView* view, const SheetLayout& layout, int first, int last) const;
    QTableView* makeFrozenView();
    void updateFrozenPanes();
    // Connects a frozen part to the model's dataChanged, or not; a part that is not shown needs no telling.
    void hearChanges(std::size_t pane, bool hear);
    void rebuildTabs();

    std::unique_ptr<plat::Workbook> m_book;
    SheetView* m_view = nullptr;
    std::array<QTableView*, 3> m_frozen{}; // rows, columns, corner
    std::array<bool, 3> m_frozenHearsChanges{true, true, true}; // connected to the model's dataChanged
    QTabBar* m_tabs = nullptr;
    SheetTableModel* m_model = nullptr;
    bool m_rebuildingTabs = false;
    bool m_syncing = false;
    bool m_closing = false;
    SheetLayout m_layout;
};
