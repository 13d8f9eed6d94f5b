// The form that adds a member or edits one.
#include "app/corvane_app.h"
#include "dialogs/dialog_util.h"
#include "store/text_rules.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include <algorithm>

namespace corvane {

// With a null member the form adds a new record; otherwise it edits that record. The current
// values are copied into the entries when the form opens. Save checks the address, then writes
// under the lock, unless the record has left the list meanwhile.
QWidget* CorvaneApp::_member_form(MemberPtr member) {
    const bool editing = member != nullptr;
    QWidget* form = new_tool_window(
        root, editing ? QStringLiteral("Edit Member") : QStringLiteral("Add Member"),
        "member_form");
    auto* grid = new QGridLayout(form);
    grid->setSizeConstraint(QLayout::SetFixedSize);  // takes the size of its contents
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);

    QString first, last, email;
    if (editing) {
        // The fields are read under the shared lock into locals, so the widgets are filled without
        // holding it.
        std::lock_guard guard(data->lock);
        first = member->first_name();
        last = member->last_name();
        email = member->email();
    }
    // The table drives the three rows, and entries[0..2] are read back in the same order (first,
    // last, email) on save.
    const struct {
        const char* label;
        const char* name;
        QString value;
    } rows[] = {{"First Name:", "first_name_entry", first},
                {"Last Name:", "last_name_entry", last},
                {"Email:", "email_entry", email}};
    QLineEdit* entries[3] = {};
    for (int r = 0; r < 3; ++r) {
        auto* label = new QLabel(QString::fromLatin1(rows[r].label));
        label->setContentsMargins(6, 4, 6, 4);
        grid->addWidget(label, r, 0, Qt::AlignRight | Qt::AlignVCenter);
        // Thirty average digit widths wide.
        entries[r] = entry_of_width(30, rows[r].name);
        entries[r]->setText(rows[r].value);
        auto* cell = new QWidget;
        auto* box = new QGridLayout(cell);
        box->setContentsMargins(6, 4, 6, 4);
        box->addWidget(entries[r]);
        grid->addWidget(cell, r, 1);
    }
    auto* save = new QPushButton(QStringLiteral("Save"));
    save->setObjectName(QStringLiteral("save_button"));
    auto* save_cell = new QWidget;
    auto* save_box = new QGridLayout(save_cell);
    save_box->setContentsMargins(0, 10, 0, 10);
    save_box->addWidget(save, 0, 0, Qt::AlignCenter);
    grid->addWidget(save_cell, 3, 0, 1, 2);

    // save_and_close
    connect(save, &QPushButton::clicked, form, [this, form, member, entries] {
        const QString first_name = trim_text(entries[0]->text());
        const QString last_name = trim_text(entries[1]->text());
        const QString address = trim_text(entries[2]->text());
        // An empty address, or one that email_matches_at_start rejects, stops the save with an
        // error, and the form stays open.
        if (address.isEmpty() || !email_matches_at_start(address)) {
            prompts.error(form, APP_NAME, QStringLiteral("Enter a valid email address."));
            return;
        }
        // Records are matched by pointer identity, not by address.
        bool gone = false;
        {
            std::lock_guard guard(data->lock);
            if (member) {
                const auto& members = data->members;
                gone = std::find(members.begin(), members.end(), member) == members.end();
                if (!gone) {
                    member->set_text("first_name", first_name);
                    member->set_text("last_name", last_name);
                    member->set_text("email", address);
                }
            } else {
                // New records are appended with no check for an address already in the list.
                data->members.push_back(MemberRecord::make_new(first_name, last_name, address));
            }
        }
        if (gone) {
            // Deleted while the form stood open: never write into someone else's record.
            prompts.information(form, APP_NAME,
                                QStringLiteral("This member is no longer in the list, so "
                                               "nothing was saved."));
            form->close();
            return;
        }
        // Saving and redrawing happen outside the lock, and only after a record really changed.
        _save();
        _refresh_tree();
        form->close();
    });

    form->show();
    return form;
}

}  // namespace corvane
