/*
 * Builds the dialog the History command shows: a chart of the generations on top, a read-only
 * single-selection table of them below, and Restore and Cancel buttons. The table keeps the rows
 * in the caller's order (newest first), so the row chosen() reports is an index into the caller's
 * vector. NightsChart keeps its own copy of the rows and repaints from it, reversing them so that
 * time runs from left to right.
 */
#include "app/HistoryDialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPainter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString megabytes(std::uint64_t bytes) {
    // Values are decimal megabytes with two decimals, so 1,500,000 bytes gives "1.50 MB".
    return QString::number(static_cast<double>(bytes) / 1e6, 'f', 2) + " MB";
}

// Bars of the bytes each night added, oldest on the left, and the total size as a line over them.
class NightsChart final : public QWidget {
  public:
    NightsChart(const std::vector<GenerationRow>& rows, QWidget* parent) : QWidget(parent), rows_(rows) {
        setMinimumHeight(120);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().base());
        if (rows_.empty()) return;
        // The top 18 pixels are left free for the caption drawn at the end.
        const QRect area = rect().adjusted(8, 18, -8, -8);
        // Starting at 1 keeps the divisions below defined when every size or added count is zero.
        // The bars and the line each scale to their own largest value.
        std::uint64_t mostAdded = 1, mostSize = 1;
        for (const auto& row : rows_) {
            mostAdded = std::max(mostAdded, row.added);
            mostSize = std::max(mostSize, row.size);
        }
        // Each generation gets an equal slot. A 480-pixel area with 4 rows gives 120-pixel slots:
        // each bar starts 18 pixels into its slot and is 84 wide, and each line point sits at 60.
        const double step = static_cast<double>(area.width()) / static_cast<double>(rows_.size());
        QPolygonF sizes;
        for (size_t i = 0; i < rows_.size(); ++i) {
            const auto& row = rows_[rows_.size() - 1 - i]; // the rows come newest first
            // Slot 0 therefore holds the last row, which is the oldest generation.
            const double x = area.left() + step * static_cast<double>(i);
            const double height =
                area.height() * static_cast<double>(row.added) / static_cast<double>(mostAdded);
            painter.fillRect(QRectF(x + step * 0.15, area.bottom() - height, step * 0.7, height),
                             QColor(90, 140, 200));
            sizes << QPointF(x + step / 2, area.bottom() - area.height() * static_cast<double>(row.size) /
                                                               static_cast<double>(mostSize));
        }
        painter.setPen(QPen(QColor(200, 90, 40), 2));
        painter.drawPolyline(sizes);
        painter.setPen(palette().text().color());
        painter.drawText(rect().adjusted(8, 2, -8, 0), Qt::AlignLeft | Qt::AlignTop,
                         tr("New bytes per night (bars), size (line); largest night ") +
                             megabytes(mostAdded));
    }

  private:
    std::vector<GenerationRow> rows_;
};

} // namespace

HistoryDialog::HistoryDialog(QWidget* owner, const std::string& company,
                             const std::vector<GenerationRow>& rows)
    : QDialog(owner), table_(new QTableWidget(static_cast<int>(rows.size()), 4, this)) {
    setWindowTitle(tr("History of %1").arg(QString::fromStdString(company)));
    table_->setHorizontalHeaderLabels({tr("Date"), tr("Generation"), tr("Size"), tr("New")});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    // The rows are put into the table unsorted and in the same order, so a table row index is also
    // the index into rows.
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const int r = static_cast<int>(i);
        table_->setItem(r, 0, new QTableWidgetItem(QString::fromStdString(row.date)));
        table_->setItem(r, 1, new QTableWidgetItem(QString::fromStdString(row.id)));
        table_->setItem(r, 2, new QTableWidgetItem(megabytes(row.size)));
        table_->setItem(r, 3, new QTableWidgetItem(megabytes(row.added)));
    }
    table_->resizeColumnsToContents();
    // The newest generation is preselected, so pressing Restore without clicking a row picks it.
    if (!rows.empty()) table_->selectRow(0);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(tr("&Restore"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A double-click on any cell accepts the dialog, with that cell's row selected by the click.
    connect(table_, &QTableWidget::cellDoubleClicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new NightsChart(rows, this));
    layout->addWidget(table_);
    layout->addWidget(buttons);
    resize(520, 420);
}

std::optional<size_t> HistoryDialog::chosen() const {
    const auto selected = table_->selectionModel()->selectedRows();
    // Cancel, closing the window and an empty table all give no choice.
    if (result() != QDialog::Accepted || selected.isEmpty()) return std::nullopt;
    return static_cast<size_t>(selected.front().row());
}
