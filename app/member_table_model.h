#pragma once

#include <QAbstractTableModel>
#include <QString>

#include <vector>

namespace corvane {

// The member table's rows as of the last redraw. Row r is the member at position r.
class MemberTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Row {
        bool checked = false;
        QString first_name, last_name, email, status, last_sent;
    };

    static constexpr int COLUMN_COUNT = 6;
    static const int COLUMN_WIDTHS[COLUMN_COUNT];

    using QAbstractTableModel::QAbstractTableModel;

    // Replaces every row: nothing of the previous rows (or their selection) survives.
    void set_rows(std::vector<Row> rows);
    const Row& row(int r) const { return m_rows[size_t(r)]; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<Row> m_rows;
};

}  // namespace corvane
