/*
 * Adapts the shared list of member records to a flat, read-only, six-column table for the main
 * window's view. set_rows swaps in a new pointer list with a full model reset, so views drop their
 * old rows and selection. rowCount and columnCount report nothing under a valid parent, which
 * keeps the table flat. Each display read takes the lock given to the model, because the records
 * it points to are shared with other threads.
 */
#include "member_table_model.h"

namespace corvane {

// Base pixel widths, summing to 750; _fit_columns adds the spare viewport width to columns 1 to 5.
const int MemberTableModel::COLUMN_WIDTHS[COLUMN_COUNT] = {30, 120, 120, 240, 100, 140};

void MemberTableModel::set_rows(std::vector<MemberPtr> rows) {
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int MemberTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int MemberTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant MemberTableModel::data(const QModelIndex& index, int role) const {
    // A row past the end returns an empty value instead of indexing out of range.
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const int column = index.column();
    if (role == Qt::DisplayRole) {
        std::lock_guard guard(m_lock);
        const MemberRecord& r = *m_rows[size_t(index.row())];
        switch (column) {
            case 0:
                return r.selected() ? QStringLiteral("\u2611") : QStringLiteral("\u2610");
            case 1:
                return r.first_name();
            case 2:
                return r.last_name();
            case 3:
                return r.email();
            case 4:
                return r.status_for_display();
            case 5:
                return r.last_sent();
            default:
                return {};
        }
    }
    if (role == Qt::TextAlignmentRole) {
        // The check, status and last-sent columns are centred; the names and email are
        // left-aligned.
        const bool centred = column == 0 || column == 4 || column == 5;
        return QVariant::fromValue(centred ? Qt::Alignment(Qt::AlignCenter)
                                           : Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    }
    return {};
}

QVariant MemberTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole) {
        static const QString headings[COLUMN_COUNT] = {
            QStringLiteral("\u2713"), QStringLiteral("First Name"), QStringLiteral("Last Name"),
            QStringLiteral("Email"),  QStringLiteral("Status"),     QStringLiteral("Last Sent")};
        if (section >= 0 && section < COLUMN_COUNT)
            return headings[section];
    }
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
    return {};
}

}  // namespace corvane
