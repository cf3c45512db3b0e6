#include "app/SpreadSheetGrid.h"

#include <QFontMetrics>

#include "app/SheetTableModel.h"
#include "platform/workbook/Workbook.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QHeaderView>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

namespace {

// Wraps text per cell, as the cell's style says, instead of for the whole view, and draws cell borders.
class CellDelegate : public QStyledItemDelegate {
public:
    CellDelegate(const SheetTableModel* model, QObject* parent)
        : QStyledItemDelegate(parent), m_model(model) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        const SheetTableModel::Borders* borders = m_model->bordersAt(index);
        if (!borders) return;
        const QRect r = option.rect;
        painter->save();
        drawLine(painter, borders->top, r.topLeft(), r.topRight(), QPoint(0, 1));
        drawLine(painter, borders->bottom, r.bottomLeft(), r.bottomRight(), QPoint(0, -1));
        drawLine(painter, borders->left, r.topLeft(), r.bottomLeft(), QPoint(1, 0));
        drawLine(painter, borders->right, r.topRight(), r.bottomRight(), QPoint(-1, 0));
        painter->restore();
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.data(SheetTableModel::WrapRole).toBool())
            option->features |= QStyleOptionViewItem::WrapText;
        else
            option->features &= ~QStyleOptionViewItem::WrapText;
        // A number too wide for its cell shows as "###", as spreadsheets do.
        if (!option->text.isEmpty() && index.data(SheetTableModel::NumberRole).toBool()) {
            const QStyle* style = option->widget ? option->widget->style() : QApplication::style();
            const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option->widget) + 1;
            option->text = SheetTableModel::fitNumberText(option->text, QFontMetrics(option->font),
                                                          option->rect.width() - 2 * margin);
        }
    }

private:
    // A line along one edge, drawn inside the cell; `inward` points into the cell.
    static void drawLine(QPainter* painter, const SheetTableModel::BorderLine& line, QPoint from, QPoint to,
                         QPoint inward) {
        if (line.width == 0) return;
        QPen pen(line.color);
        pen.setStyle(line.pen);
        pen.setWidth(1);
        painter->setPen(pen);
        const int strokes = line.isDouble ? 2 : line.width;
        for (int i = 0; i < strokes; ++i) {
            // A double line is two strokes with a gap.
            const QPoint shift = inward * (line.isDouble ? 2 * i : i);
            painter->drawLine(from + shift, to + shift);
        }
    }

    const SheetTableModel* m_model;
};

std::string toLocalPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The widest sheet a workbook file can hold.
constexpr int kMaxColumns = 16384;

QAbstractItemView::EditTriggers editTriggers() {
    return QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
           QAbstractItemView::AnyKeyPressed;
}

// Pixels taken by the first `count` sections of a header (hidden ones take none).
int leadingLength(const QHeaderView* header, int count) {
    int length = 0;
    for (int i = 0; i < std::min(count, header->count()); ++i)
        if (!header->isSectionHidden(i)) length += header->sectionSize(i);
    return length;
}

} // namespace

void SheetView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (m_follower) return;
    if (!index.isValid() || (m_frozenRows == 0 && m_frozenColumns == 0))
        return QTableView::scrollTo(index, hint);
    const bool frozenRow = index.row() < m_frozenRows;
    const bool frozenColumn = index.column() < m_frozenColumns;
    if (frozenRow && frozenColumn) return;
    // Scroll only in the direction that is not frozen for this cell.
    const int row = frozenRow ? std::max(rowAt(0), 0) : index.row();
    const int column = frozenColumn ? std::max(columnAt(0), 0) : index.column();
    QTableView::scrollTo(model()->index(row, column), hint);
}

SpreadSheetGrid::SpreadSheetGrid(QWidget* parent) : QWidget(parent), m_book(plat::Workbook::createDefault()) {
    m_model = new SheetTableModel(this);
    m_view = new SheetView(this);
    m_view->setObjectName(QStringLiteral("SpreadSheetView"));
    m_view->setModel(m_model);
    m_view->setItemDelegate(new CellDelegate(m_model, m_view));
    m_view->setWordWrap(false);
    m_view->setCornerButtonEnabled(true);
    m_view->horizontalHeader()->setMinimumSectionSize(0);
    m_view->verticalHeader()->setMinimumSectionSize(0);
    m_view->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_view->setEditTriggers(editTriggers());

    // Frozen panes: views laid over the main one that show the frozen rows, columns and their corner and
    // follow its scrolling in the other direction.
    for (QTableView*& frozen : m_frozen)
        frozen = makeFrozenView();
    m_frozen[0]->setObjectName(QStringLiteral("FrozenRowsView"));
    m_frozen[0]->horizontalHeader()->hide();
    m_frozen[1]->setObjectName(QStringLiteral("FrozenColumnsView"));
    m_frozen[2]->setObjectName(QStringLiteral("FrozenCornerView"));
    m_view->installEventFilter(this);
    connect(m_view->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!m_closing) m_frozen[0]->horizontalScrollBar()->setValue(value);
    });
    connect(m_view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!m_closing) m_frozen[1]->verticalScrollBar()->setValue(value);
    });
    // The overlays scroll only where the main view does; anything else (a click that scrolls a cell into
    // view) is put back.
    connect(m_frozen[0]->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!m_closing) m_view->horizontalScrollBar()->setValue(value);
    });
    connect(m_frozen[1]->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!m_closing) m_view->verticalScrollBar()->setValue(value);
    });
    for (QScrollBar* fixed : {m_frozen[0]->verticalScrollBar(), m_frozen[1]->horizontalScrollBar(),
                              m_frozen[2]->verticalScrollBar(), m_frozen[2]->horizontalScrollBar()})
        connect(fixed, &QScrollBar::valueChanged, fixed, [fixed](int value) {
            if (value != 0) fixed->setValue(0);
        });
    // Section sizes stay the same in all views, whichever header the user drags.
    std::vector<QTableView*> all{m_view, m_frozen[0], m_frozen[1], m_frozen[2]};
    for (QTableView* from : all) {
        for (Qt::Orientation orientation : {Qt::Horizontal, Qt::Vertical}) {
            QHeaderView* header =
                orientation == Qt::Horizontal ? from->horizontalHeader() : from->verticalHeader();
            connect(header, &QHeaderView::sectionResized, this,
                    [this, all, orientation](int section, int, int size) {
                        if (m_syncing || m_closing) return;
                        m_syncing = true;
                        for (QTableView* to : all) {
                            QHeaderView* other =
                                orientation == Qt::Horizontal ? to->horizontalHeader() : to->verticalHeader();
                            if (section < other->count() && other->sectionSize(section) != size && size > 0)
                                other->resizeSection(section, size);
                        }
                        m_syncing = false;
                        updateFrozenPanes();
                    });
        }
    }
    // Columns that appear when cells are written further right take the widths the sheet gives them.
    connect(m_model, &QAbstractItemModel::columnsInserted, this,
            [this](const QModelIndex&, int first, int last) {
                if (m_closing) return;
                m_syncing = true;
                applyColumns(m_view, m_layout, first, last);
                for (QTableView* frozen : m_frozen)
                    applyColumns(frozen, m_layout, first, last);
                m_syncing = false;
                updateFrozenPanes();
            });
    connect(m_view->verticalHeader(), &QHeaderView::geometriesChanged, this, [this] { updateFrozenPanes(); });
    connect(m_view->horizontalHeader(), &QHeaderView::geometriesChanged, this,
            [this] { updateFrozenPanes(); });

    m_tabs = new QTabBar(this);
    m_tabs->setObjectName(QStringLiteral("SheetTabs"));
    m_tabs->setShape(QTabBar::RoundedSouth);
    m_tabs->setExpanding(false);
    m_tabs->setDrawBase(false);
    connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) {
        if (!m_rebuildingTabs && index >= 0) setActiveSheet(index);
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_view, 1);
    layout->addWidget(m_tabs, 0, Qt::AlignLeft);

    attachWorkbook();
}

SpreadSheetGrid::~SpreadSheetGrid() {
    detachWorkbook();
    // The views go first, while this grid is still whole; what they signal on the way out is ignored.
    m_closing = true;
    delete m_view;
    m_view = nullptr;
}

void SpreadSheetGrid::loadFromFile(const QString& path) {
    // Read completely before touching what is shown: a failed load leaves the current workbook.
    std::unique_ptr<plat::Workbook> book = plat::loadWorkbook(toLocalPath(path));
    setWorkbook(std::move(book));
}

void SpreadSheetGrid::saveToFile(const QString& path) {
    plat::saveWorkbook(*m_book, toLocalPath(path));
}

void SpreadSheetGrid::setWorkbook(std::unique_ptr<plat::Workbook> book) {
    if (!book) return;
    emit workbookAboutToBeReplaced();
    detachWorkbook();
    m_model->setSheet(nullptr);
    m_book = std::move(book);
    attachWorkbook();
    emit workbookReplaced();
}

void SpreadSheetGrid::attachWorkbook() {
    for (int i = 0; i < m_book->sheetCount(); ++i) {
        plat::Sheet* sheet = m_book->sheet(i);
        sheet->setChangeListener([this, sheet](int firstRow, int lastRow) {
            if (m_model->sheet() == sheet) m_model->refreshRows(firstRow, lastRow);
        });
    }
    rebuildTabs();
    showSheet(m_book->activeSheetIndex());
}

void SpreadSheetGrid::detachWorkbook() {
    if (!m_book) return;
    for (int i = 0; i < m_book->sheetCount(); ++i)
        m_book->sheet(i)->setChangeListener({});
}

void SpreadSheetGrid::rebuildTabs() {
    m_rebuildingTabs = true;
    while (m_tabs->count() > 0)
        m_tabs->removeTab(m_tabs->count() - 1);
    for (int i = 0; i < m_book->sheetCount(); ++i) {
        const plat::Sheet* sheet = m_book->sheet(i);
        m_tabs->addTab(QString::fromStdString(sheet->name()));
        m_tabs->setTabVisible(i, !sheet->hidden());
    }
    m_tabs->setCurrentIndex(m_book->activeSheetIndex());
    m_rebuildingTabs = false;
}

void SpreadSheetGrid::setActiveSheet(int index) {
    if (index < 0 || index >= m_book->sheetCount()) return;
    const bool changed = index != m_book->activeSheetIndex() || m_model->sheet() != m_book->sheet(index);
    m_book->setActiveSheetIndex(index);
    if (m_tabs->currentIndex() != index) {
        m_rebuildingTabs = true;
        m_tabs->setCurrentIndex(index);
        m_rebuildingTabs = false;
    }
    if (!changed) return;
    showSheet(index);
    emit activeSheetChanged(index);
}

int SpreadSheetGrid::activeSheet() const {
    return m_book->activeSheetIndex();
}

void SpreadSheetGrid::showSheet(int index) {
    m_model->setSheet(m_book->sheet(index));
    applySheetLayout();
}

int SpreadSheetGrid::minimumRowPixels(const QFont& font) {
    const QFontMetrics metrics(font);
    return std::max(metrics.height(), metrics.boundingRect(QStringLiteral("ชื่อปุ๋ยฎูญ Ág")).height()) + 2;
}

SpreadSheetGrid::SheetLayout SpreadSheetGrid::computeLayout() const {
    SheetLayout layout;
    const plat::Sheet* sheet = m_model->sheet();
    const int rowTotal = m_model->rowCount();
    const int columnTotal = m_model->columnCount();
    const int sheetRowHeight = sheet ? std::max(minimumRowPixels(defaultCellFont()),
                                                SheetTableModel::pointsToPixels(sheet->defaultRowHeight()))
                                     : 20;
    layout.columnWidth = sheet ? SheetTableModel::defaultColumnPixels(*sheet) : 64;
    layout.rowHeight = sheetRowHeight;
    if (!sheet) return layout;

    // Sizing one header section costs time in proportion to all sections, so the most common row height
    // becomes the default and only the other rows are sized: a sheet whose 100,000 rows all carry the same
    // height costs no more than a plain one.
    std::unordered_map<int, int> heights;
    int sized = 0;
    for (int r = 0; r < sheet->rowCount(); ++r) {
        const plat::Row* row = sheet->row(r);
        if (row && row->height()) {
            ++heights[SheetTableModel::pointsToPixels(*row->height())];
            ++sized;
        }
    }
    heights[sheetRowHeight] += rowTotal - sized;
    int best = 0;
    for (const auto& [pixels, count] : heights) {
        if (count > best || (count == best && pixels == sheetRowHeight)) {
            best = count;
            layout.rowHeight = pixels;
        }
    }
    for (int r = 0; r < rowTotal; ++r) {
        const plat::Row* row = r < sheet->rowCount() ? sheet->row(r) : nullptr;
        const auto height = row ? row->height() : std::nullopt;
        const int pixels = height ? SheetTableModel::pointsToPixels(*height) : sheetRowHeight;
        if (pixels != layout.rowHeight) layout.rowSizes.emplace_back(r, pixels);
        if (row && row->hidden()) layout.hiddenRows.push_back(r);
    }
    // Column information comes in ranges; a later range overrides an earlier one.
    std::map<int, bool> hiddenColumns;
    for (const plat::ColumnInfo& info : sheet->columns()) {
        // Also columns the table does not reach yet: the row loop may write there.
        const int last = std::min(info.last, kMaxColumns - 1);
        for (int c = std::max(0, info.first); c <= last; ++c) {
            if (info.width)
                layout.columnSizes.emplace_back(c, SheetTableModel::columnWidthToPixels(*info.width));
            hiddenColumns[c] = info.hidden;
        }
    }
    for (const auto& [c, hidden] : hiddenColumns)
        if (hidden) layout.hiddenColumns.push_back(c);
    for (const plat::CellRange& merge : sheet->merges()) {
        if (merge.firstRow >= 0 && merge.firstCol >= 0 && merge.lastRow >= merge.firstRow &&
            merge.lastCol >= merge.firstCol &&
            (merge.lastRow > merge.firstRow || merge.lastCol > merge.firstCol))
            layout.spans.push_back(merge);
    }
    const plat::Pane pane = sheet->pane();
    layout.frozenRows = std::clamp(pane.frozenRows, 0, rowTotal);
    layout.frozenColumns = std::clamp(pane.frozenCols, 0, columnTotal);
    return layout;
}

void SpreadSheetGrid::applyLayout(QTableView* view, const SheetLayout& previous,
                                  const SheetLayout& next) const {
    view->clearSpans();
    QHeaderView* columns = view->horizontalHeader();
    QHeaderView* rows = view->verticalHeader();
    const int rowTotal = m_model->rowCount();
    const int columnTotal = m_model->columnCount();
    rows->setDefaultSectionSize(next.rowHeight);
    columns->setDefaultSectionSize(next.columnWidth);
    // The headers keep hidden marks and sizes across a model reset: undo the previous sheet's.
    for (const auto& [c, width] : previous.columnSizes)
        if (c < columnTotal) columns->resizeSection(c, next.columnWidth);
    for (int c : previous.hiddenColumns)
        if (c < columnTotal) view->setColumnHidden(c, false);
    for (const auto& [r, height] : previous.rowSizes)
        if (r < rowTotal) rows->resizeSection(r, next.rowHeight);
    for (int r : previous.hiddenRows)
        if (r < rowTotal) view->setRowHidden(r, false);

    applyColumns(view, next, 0, columnTotal - 1);
    for (const auto& [r, height] : next.rowSizes)
        rows->resizeSection(r, height);
    for (int r : next.hiddenRows)
        view->setRowHidden(r, true);
    for (const plat::CellRange& span : next.spans)
        view->setSpan(span.firstRow, span.firstCol, span.lastRow - span.firstRow + 1,
                      span.lastCol - span.firstCol + 1);
}

void SpreadSheetGrid::applyColumns(QTableView* view, const SheetLayout& layout, int first, int last) const {
    for (const auto& [c, width] : layout.columnSizes)
        if (c >= first && c <= last) view->horizontalHeader()->resizeSection(c, width);
    for (int c : layout.hiddenColumns)
        if (c >= first && c <= last) view->setColumnHidden(c, true);
}

void SpreadSheetGrid::applySheetLayout() {
    SheetLayout next = computeLayout();
    m_syncing = true; // every view gets the same sizes here
    applyLayout(m_view, m_layout, next);
    for (QTableView* frozen : m_frozen)
        applyLayout(frozen, m_layout, next);
    m_syncing = false;
    m_layout = std::move(next);
    updateFrozenPanes();
}

QTableView* SpreadSheetGrid::makeFrozenView() {
    auto* view = new SheetView(m_view);
    view->setFollower(true);
    view->setModel(m_model);
    QItemSelectionModel* own = view->selectionModel();
    view->setSelectionModel(m_view->selectionModel());
    delete own;
    view->setItemDelegate(new CellDelegate(m_model, view));
    view->setWordWrap(false);
    view->setFrameShape(QFrame::NoFrame);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setFocusPolicy(Qt::NoFocus);
    view->setEditTriggers(editTriggers());
    view->horizontalHeader()->setMinimumSectionSize(0);
    view->verticalHeader()->setMinimumSectionSize(0);
    view->viewport()->installEventFilter(this);
    view->hide();
    return view;
}

void SpreadSheetGrid::hearChanges(std::size_t pane, bool hear) {
    if (m_frozenHearsChanges[pane] == hear) return;
    m_frozenHearsChanges[pane] = hear;
    const char* signal = SIGNAL(dataChanged(QModelIndex,QModelIndex,QList<int>));
    const char* slot = SLOT(dataChanged(QModelIndex,QModelIndex,QList<int>));
    if (hear) {
        connect(m_model, signal, m_frozen[pane], slot);
        m_frozen[pane]->viewport()->update();
    } else {
        disconnect(m_model, signal, m_frozen[pane], slot);
    }
}

void SpreadSheetGrid::updateFrozenPanes() {
    if (m_closing) return;
    const int rows = m_layout.frozenRows;
    const int columns = m_layout.frozenColumns;
    m_view->setFrozen(rows, columns);
    const QRect viewport = m_view->viewport()->geometry();
    const int frame = m_view->frameWidth();
    const int headerWidth = m_view->verticalHeader()->isVisible() ? m_view->verticalHeader()->width() : 0;
    const int headerHeight =
        m_view->horizontalHeader()->isVisible() ? m_view->horizontalHeader()->height() : 0;
    const int rowsHeight = std::min(leadingLength(m_view->verticalHeader(), rows), viewport.height());
    const int columnsWidth = std::min(leadingLength(m_view->horizontalHeader(), columns), viewport.width());
    const QRect areas[3] = {
        QRect(frame, viewport.y(), headerWidth + viewport.width(), rowsHeight),
        QRect(frame, frame, headerWidth + columnsWidth, headerHeight + viewport.height()),
        QRect(frame, frame, headerWidth + columnsWidth, headerHeight + rowsHeight),
    };
    const bool shown[3] = {rows > 0, columns > 0, rows > 0 && columns > 0};
    for (int i = 0; i < 3; ++i) {
        QTableView* view = m_frozen[static_cast<std::size_t>(i)];
        // A hidden part need not hear of every changed cell (the row loop changes a row at a time); it
        // paints afresh when shown.
        hearChanges(static_cast<std::size_t>(i), shown[i] && !areas[i].isEmpty());
        if (!shown[i] || areas[i].isEmpty()) {
            view->hide();
            continue;
        }
        view->verticalHeader()->setFixedWidth(headerWidth);
        view->horizontalHeader()->setFixedHeight(headerHeight);
        view->setGeometry(areas[i]);
        view->show();
        view->raise();
    }
    m_frozen[0]->horizontalScrollBar()->setValue(m_view->horizontalScrollBar()->value());
    m_frozen[1]->verticalScrollBar()->setValue(m_view->verticalScrollBar()->value());
}

bool SpreadSheetGrid::eventFilter(QObject* watched, QEvent* event) {
    if (m_closing) return false;
    if (watched == m_view && event->type() == QEvent::Resize) {
        // The view lays out its viewport after this event: place the frozen parts afterwards.
        QMetaObject::invokeMethod(this, &SpreadSheetGrid::updateFrozenPanes, Qt::QueuedConnection);
    } else if (event->type() == QEvent::Wheel && watched != m_view) {
        // Wheeling over a frozen part scrolls the sheet.
        QCoreApplication::sendEvent(m_view->viewport(), event);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void SpreadSheetGrid::setDefaultCellFont(const QString& name, int pointSize) {
    m_book->setDefaultFont(name.toStdString(), pointSize);
    m_model->refreshStyles();
}

void SpreadSheetGrid::setDefaultCellFontSize(int pointSize) {
    m_book->setDefaultFont(m_book->defaultFont().name, pointSize);
    m_model->refreshStyles();
}

void SpreadSheetGrid::setDefaultCellFontName(const QString& name) {
    m_book->setDefaultFont(name.toStdString(), m_book->defaultFont().size);
    m_model->refreshStyles();
}

QFont SpreadSheetGrid::defaultCellFont() const {
    const plat::FontStyle& font = m_book->defaultFont();
    QFont result(QString::fromStdString(font.name));
    if (font.size > 0) result.setPointSizeF(font.size);
    result.setBold(font.bold);
    result.setItalic(font.italic);
    return result;
}
