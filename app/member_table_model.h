#pragma once

#include "store/data_document.h"

#include <QAbstractTableModel>
#include <QString>

#include <mutex>
#include <vector>

namespace corvane {

// The member table's rows as of the last redraw: row r is the member that stood at
// position r. Cells are read from the records when shown, so a redraw of a long list
// costs only the list of references.
class MemberTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int COLUMN_COUNT = 6;
    static const int COLUMN_WIDTHS[COLUMN_COUNT];

    MemberTableModel(std::recursive_mutex& document_lock, QObject* parent)
        : QAbstractTableModel(parent), m_lock(document_lock) {}

    // Replaces every row: nothing of the previous rows (or their selection) survives.
    void set_rows(std::vector<MemberPtr> rows);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::recursive_mutex& m_lock;
    std::vector<MemberPtr> m_rows;
};

}  // namespace corvane
