// Commands that change the member list by hand.
#include "app/corvane_app.h"
#include "app/member_table_model.h"
#include "store/text_rules.h"

#include <QItemSelectionModel>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QTreeView>

#include <algorithm>

namespace corvane {

// Only a click on the check column toggles; any other column leaves selection to the view. The row
// is checked against the list under the lock because the table shows the pointer list copied at
// the last refresh.
void CorvaneApp::_on_tree_click(QMouseEvent* event) {
    const QModelIndex index = tree->indexAt(event->position().toPoint());
    if (!index.isValid() || index.column() != 0)
        return;
    {
        std::lock_guard guard(data->lock);
        if (index.row() >= int(data->members.size()))
            return;
        MemberRecord& member = *data->members[size_t(index.row())];
        member.set_selected(!member.selected());
    }
    // The save follows the toggle so the check state persists; the refresh redraws the mark and
    // the checked count.
    _save();
    _refresh_tree();
}

void CorvaneApp::_on_tree_right_click(QMouseEvent* event) {
    const QModelIndex index = tree->indexAt(event->position().toPoint());
    if (!index.isValid())
        return;
    QItemSelectionModel* selection = tree->selectionModel();
    // A right-click outside the current selection replaces it with that row. Inside it, the
    // multi-selection is kept so the menu acts on all of it. NoUpdate moves the current index
    // without changing the selection again.
    if (!selection->isRowSelected(index.row(), QModelIndex())) {
        selection->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    }
    tree_menu->popup(event->globalPosition().toPoint());
}

// Only active members are set; inactive ones keep their check state.
void CorvaneApp::set_all_checked(bool value) {
    {
        std::lock_guard guard(data->lock);
        for (const auto& m : data->members)
            if (m->is_active())
                m->set_selected(value);
    }
    _save();
    _refresh_tree();
}

void CorvaneApp::add_member_dialog() {
    _member_form(nullptr);
}

void CorvaneApp::edit_selected_row() {
    const auto positions = _selected_positions();
    // Zero or several selected rows both give the same prompt.
    if (positions.size() != 1) {
        prompts.information(root, APP_NAME, QStringLiteral("Select exactly one member to edit."));
        return;
    }
    MemberPtr member;
    {
        std::lock_guard guard(data->lock);
        // A position past the end, after the list has shrunk, opens no form.
        if (positions.front() < int(data->members.size()))
            member = data->members[size_t(positions.front())];
    }
    if (member)
        _member_form(member);
}

void CorvaneApp::remove_selected_rows() {
    const auto positions = _selected_positions();
    if (positions.empty())
        return;
    // Hold the records themselves: nothing may shift under an open question.
    std::vector<MemberPtr> doomed;
    {
        std::lock_guard guard(data->lock);
        for (int p : positions)
            if (p < int(data->members.size()))
                doomed.push_back(data->members[size_t(p)]);
    }
    if (!prompts.ask_yes_no(
            root, APP_NAME,
            QStringLiteral("Delete %1 member(s) from the list? This cannot be undone.")
                .arg(positions.size())))
        return;
    int removed = 0;
    {
        std::lock_guard guard(data->lock);
        auto& members = data->members;
        // Highest position first, so no removal shifts one still to come.
        for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
            // Records are found by pointer, not by position, so a record already gone from the
            // list is skipped and not counted in removed.
            auto found = std::find(members.begin(), members.end(), *it);
            if (found != members.end()) {
                members.erase(found);
                ++removed;
            }
        }
    }
    _save();
    _refresh_tree();
    log(QStringLiteral("Deleted %1 member(s) from the list.").arg(removed));
}

// Sets status and check together: unsubscribing also unchecks the member, and resubscribing checks
// it again for sending. Positions past the end are skipped.
static void set_subscription(CorvaneApp& app, const std::vector<int>& positions, bool active) {
    std::lock_guard guard(app.data->lock);
    for (int p : positions) {
        if (p >= int(app.data->members.size()))
            continue;
        MemberRecord& m = *app.data->members[size_t(p)];
        m.set_status(active ? QStringLiteral("active") : QStringLiteral("unsubscribed"));
        m.set_selected(active);
    }
}

// The whole change is made under one hold of the lock inside set_subscription, before the save and
// the refresh.
void CorvaneApp::unsubscribe_selected_rows() {
    const auto positions = _selected_positions();
    if (positions.empty())
        return;
    set_subscription(*this, positions, false);
    _save();
    _refresh_tree();
    log(QStringLiteral("Manually unsubscribed %1 member(s).").arg(positions.size()));
}

void CorvaneApp::resubscribe_selected_rows() {
    const auto positions = _selected_positions();
    if (positions.empty())
        return;
    set_subscription(*this, positions, true);
    _save();
    _refresh_tree();
    log(QStringLiteral("Manually resubscribed %1 member(s).").arg(positions.size()));
}

}  // namespace corvane
