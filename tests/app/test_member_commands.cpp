/*
 * Drives the member list window with simulated clicks, button presses and context-menu actions,
 * then checks the in-memory members, the tree model's cells, the status line, the log and the data
 * file on disk. Each test builds an AppFixture from a JSON members document. The fixture exposes
 * the app, its root window, the scripted prompts that answer yes/no questions, the log, and
 * data_file() for the saved bytes. Small helpers generate member lists, locate cells in the tree's
 * viewport and send clicks there. init() closes every top-level window before each test, so a form
 * left open by one test is not found by open_window in the next.
 */
#include "app/member_table_model.h"
#include "app_fixture.h"

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeView>
#include <QtTest>

using namespace corvane;
using corvane::testing::AppFixture;

namespace {

QByteArray members_json(int count) {
    QByteArray json = "{\"members\": [";
    for (int i = 0; i < count; ++i) {
        // The comma goes before every record but the first, so the array never ends in a trailing
        // comma: for count 2 the records are joined by exactly one comma.
        if (i)
            json += ',';
        json +=
            QStringLiteral(
                R"({"first_name": "M%1", "last_name": "L%1", "email": "m%1@x.org", "status": "active", "selected": false, "last_sent": null})")
                .arg(i)
                .toUtf8();
    }
    // QByteArray + const char* appends the closing brackets and returns a new array.
    return json + "]}";
}

// Gives the centre of a cell's visual rectangle in viewport coordinates, which is the frame
// press() clicks in; column 0 is the column that shows the check mark in these tests.
QPoint cell_center(const AppFixture& f, int row, int column) {
    return f.app->tree->visualRect(f.app->tree_model->index(row, column)).center();
}

// Clicks go to the tree's viewport rather than the tree itself, because the item view takes its
// mouse events on the viewport.
void press(AppFixture& f, Qt::MouseButton button, QPoint at, Qt::KeyboardModifiers mods = {}) {
    QTest::mouseClick(f.app->tree->viewport(), button, mods, at);
}

// Finds a context-menu action by object name; the tests dereference the result directly, so a
// renamed action crashes the test instead of failing it.
QAction* menu_action(AppFixture& f, const char* name) {
    return f.app->tree_menu->findChild<QAction*>(QString::fromLatin1(name));
}

// Only visible windows count, so a form that has been hidden or closed reads as not open.
QWidget* open_window(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return w;
    return nullptr;
}

}  // namespace

class MemberCommandsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function and every data row, clearing windows a previous test left
    // open.
    void init() { qApp->closeAllWindows(); }

    // Row 0 has no "selected" key and is unsubscribed, and row 1 is active and already checked.
    void click_on_check_mark_flips_and_selects() {
        AppFixture f(
            R"({"members": [{"email": "a@x.org", "status": "unsubscribed"}, {"email": "b@x.org", "status": "active", "selected": true}]})");
        // Column 0 is the check mark column, so this press both toggles the flag and goes on to
        // select the row.
        press(f, Qt::LeftButton, cell_center(f, 0, 0));
        // Absent counts as unchecked, so it becomes true whatever the status.
        QVERIFY(f.app->data->members[0]->selected());
        // The cell now shows the checked-box glyph that stands for selected.
        QCOMPARE(f.app->tree_model->index(0, 0).data().toString(), QStringLiteral("\u2611"));
        // Both members are checked now, yet only one is counted for send: the count takes only
        // members that are both active and checked, which here is b.
        QCOMPARE(f.app->status_var->text(),
                 QStringLiteral("2 members total | 1 active | 1 checked for send"));
        // The key was missing from the first record, so it is written last in that record, just
        // before the closing brace and the comma that leads to the second record.
        QVERIFY(AppFixture::data_file().contains("\"selected\": true\n    },"));
        // The press was not consumed: the row is selected too.
        QCOMPARE(f.app->_selected_positions(), std::vector<int>{0});
    }

    // Three kinds of place that must leave every member's flag and the data file untouched.
    void click_elsewhere_changes_nothing_data() {
        QTest::addColumn<QString>("where");
        QTest::newRow("name cell") << QStringLiteral("name");
        QTest::newRow("heading") << QStringLiteral("heading");
        QTest::newRow("empty area") << QStringLiteral("empty");
    }
    void click_elsewhere_changes_nothing() {
        QFETCH(QString, where);
        // Two rows are loaded, so the viewport has free space below them for the "empty" case.
        AppFixture f(members_json(2));
        const QByteArray before = AppFixture::data_file();
        if (where == QLatin1String("name")) {
            // A click on the name column selects row 1 but, unlike a click in column 0, does not
            // toggle its check mark.
            press(f, Qt::LeftButton, cell_center(f, 1, 1));
            QCOMPARE(f.app->_selected_positions(), std::vector<int>{1});
        } else if (where == QLatin1String("heading")) {
            QHeaderView* header = f.app->tree->header();
            // The click lands in the header's own viewport, 10 pixels into the first section and
            // half-way down, so it hits the heading of the check mark column.
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                              QPoint(header->sectionPosition(0) + 10, header->height() / 2));
        } else {
            // Five pixels above the viewport's bottom edge, well below the two rows, so no item is
            // under the cursor.
            press(f, Qt::LeftButton, QPoint(10, f.app->tree->viewport()->height() - 5));
        }
        // The file is compared byte for byte with the copy taken before the click.
        QCOMPARE(AppFixture::data_file(), before);
        QVERIFY(!f.app->data->members[0]->selected());
        QVERIFY(!f.app->data->members[1]->selected());
    }

    // The second press of a double click arrives as a double-click event and counts.
    void double_click_flips_twice() {
        // One member, unchecked, so two flips must bring it back to unchecked.
        AppFixture f(members_json(1));
        // Through the window, as the window system delivers it: press, release, double-click.
        const QPoint at = f.app->tree->viewport()->mapTo(&f.root, cell_center(f, 0, 0));
        // The point is mapped from viewport into root-window coordinates because the events go to
        // the window handle, not to the viewport.
        QTest::mouseDClick(f.root.windowHandle(), Qt::LeftButton, {}, at);
        // Two flips leave it as it was, and the file was written (by the last flip).
        QVERIFY(!f.app->data->members[0]->selected());
        // The file holds false after two flips; it was unchecked from the start too, so this check
        // relies on the last flip having written it.
        QVERIFY(AppFixture::data_file().contains("\"selected\": false"));
        // One more single click still flips.
        press(f, Qt::LeftButton, cell_center(f, 0, 0));
        // After the double click the view still reacts to a plain press, so no double-click state
        // is left behind.
        QVERIFY(f.app->data->members[0]->selected());
    }

    // Builds a three-row selection with Ctrl-clicks, right-clicks inside it, and deletes through
    // the context menu.
    void right_click_keeps_multi_selection_and_delete_asks_count() {
        AppFixture f(members_json(5));
        // Column 2 is used so the clicks select rows without touching the check marks.
        press(f, Qt::LeftButton, cell_center(f, 1, 2));
        press(f, Qt::LeftButton, cell_center(f, 2, 2), Qt::ControlModifier);
        press(f, Qt::LeftButton, cell_center(f, 4, 2), Qt::ControlModifier);
        QCOMPARE(f.app->_selected_positions(), (std::vector<int>{1, 2, 4}));
        // Row 2 is already in the selection, so the right-click keeps all three rows selected
        // instead of replacing them.
        press(f, Qt::RightButton, cell_center(f, 2, 3));
        QCOMPARE(f.app->_selected_positions(), (std::vector<int>{1, 2, 4}));
        // The menu may open after the click returns, so the check polls until it shows up.
        QTRY_VERIFY(f.app->tree_menu->isVisible());
        f.app->tree_menu->hide();
        // The answer must be queued before the action runs: ask_yes_no dequeues it, and an empty
        // queue answers No.
        f.prompts.yes_no_answers.enqueue(true);
        menu_action(f, "action_delete_selected")->trigger();
        const auto asked = f.prompts.calls_of(QStringLiteral("yes_no"));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QStringLiteral("Corvane"));
        // The count in the question is the number of selected rows, 3.
        QCOMPARE(asked[0].text,
                 QStringLiteral("Delete 3 member(s) from the list? This cannot be undone."));
        QCOMPARE(f.app->tree_model->rowCount(), 2);
        // Removing positions 1, 2 and 4 from M0..M4 leaves M0 and M3, in that order.
        QCOMPARE(f.app->data->members[0]->first_name(), QStringLiteral("M0"));
        QCOMPARE(f.app->data->members[1]->first_name(), QStringLiteral("M3"));
        QCOMPARE(f.log_messages().last(), QStringLiteral("Deleted 3 member(s) from the list."));
        // The deleted rows take their selection with them, leaving none.
        QVERIFY(f.app->_selected_positions().empty());
        // m2 was one of the deleted rows, so its address must be gone from the saved file.
        QVERIFY(!AppFixture::data_file().contains("m2@x.org"));
    }

    // A right-click on an unselected row moves the selection there and opens the menu; a
    // right-click below the rows opens nothing and keeps the selection.
    void right_click_outside_selection_and_below_rows() {
        AppFixture f(members_json(3));
        press(f, Qt::LeftButton, cell_center(f, 0, 1));
        // Row 0 was selected; the right-click on row 2 replaces it, so only position 2 stays.
        press(f, Qt::RightButton, cell_center(f, 2, 1));
        QCOMPARE(f.app->_selected_positions(), std::vector<int>{2});
        QTRY_VERIFY(f.app->tree_menu->isVisible());
        f.app->tree_menu->hide();
        press(f, Qt::RightButton, QPoint(20, f.app->tree->viewport()->height() - 5));
        // Gives a menu time to appear before asserting that it did not.
        QTest::qWait(50);
        QVERIFY(!f.app->tree_menu->isVisible());
        QCOMPARE(f.app->_selected_positions(), std::vector<int>{2});
    }

    // Deletes rows 1 and 3 through the Remove button rather than the menu.
    void delete_positions_one_and_three_of_five() {
        AppFixture f(members_json(5));
        press(f, Qt::LeftButton, cell_center(f, 1, 1));
        press(f, Qt::LeftButton, cell_center(f, 3, 1), Qt::ControlModifier);
        f.prompts.yes_no_answers.enqueue(true);
        // Removal asks for confirmation, which is answered by the Yes queued above.
        QTest::mouseClick(f.root.findChild<QPushButton*>(QStringLiteral("button_remove")),
                          Qt::LeftButton);
        QStringList rows;
        for (int r = 0; r < f.app->tree_model->rowCount(); ++r)
            rows << f.app->tree_model->index(r, 1).data().toString();
        // M1 and M3 are gone, so the name column reads M0, M2, M4.
        QCOMPARE(rows,
                 (QStringList{QStringLiteral("M0"), QStringLiteral("M2"), QStringLiteral("M4")}));
        QCOMPARE(f.log_messages().last(), QStringLiteral("Deleted 2 member(s) from the list."));
    }

    // With nothing selected, Remove asks nothing; with a selection and the answer No, it asks once
    // and deletes nothing.
    void declined_or_empty_delete_changes_nothing() {
        AppFixture f(members_json(2));
        QTest::mouseClick(f.root.findChild<QPushButton*>(QStringLiteral("button_remove")),
                          Qt::LeftButton);
        // The first press of Remove came with no selection, so no prompt was recorded at all.
        QVERIFY(f.prompts.calls.isEmpty());
        press(f, Qt::LeftButton, cell_center(f, 0, 1));
        f.prompts.yes_no_answers.enqueue(false);
        QTest::mouseClick(f.root.findChild<QPushButton*>(QStringLiteral("button_remove")),
                          Qt::LeftButton);
        QCOMPARE(f.prompts.calls_of(QStringLiteral("yes_no")).size(), 1);
        QCOMPARE(f.app->data->members.size(), size_t(2));
        // Either no file was written yet, or it still holds exactly the bytes of the starting
        // document.
        QVERIFY(!QFileInfo::exists(DATA_FILE()) || AppFixture::data_file() == members_json(2));
    }

    // Four records: active and unchecked, unsubscribed, without any status, and active without a
    // "selected" key.
    void select_all_and_none_touch_only_active() {
        AppFixture f(R"({"members": [{"email": "a@x.org", "status": "active", "selected": false},
            {"email": "u@x.org", "status": "unsubscribed", "selected": false},
            {"email": "n@x.org", "selected": false},
            {"email": "s@x.org", "status": "active"}]})");
        // Select All checks only the active records, which are rows 0 and 3.
        QTest::mouseClick(f.root.findChild<QPushButton*>(QStringLiteral("button_select_all")),
                          Qt::LeftButton);
        QVERIFY(f.app->data->members[0]->selected());
        QVERIFY(!f.app->data->members[1]->selected());
        // A record without a status is not treated as active, so Select All leaves it unchecked.
        QVERIFY(!f.app->data->members[2]->selected());
        QVERIFY(f.app->data->members[3]->selected());
        // "selected" joins after the other keys of a record that lacked it.
        QVERIFY(AppFixture::data_file().contains(
            "\"email\": \"s@x.org\",\n      \"status\": \"active\",\n      \"selected\": true\n"));
        // Rows 0 and 3 are the only active members and both are now checked, giving 2 and 2.
        QCOMPARE(f.app->status_var->text(),
                 QStringLiteral("4 members total | 2 active | 2 checked for send"));
        QTest::mouseClick(f.root.findChild<QPushButton*>(QStringLiteral("button_select_none")),
                          Qt::LeftButton);
        // Select None unchecks what Select All checked.
        QVERIFY(!f.app->data->members[0]->selected());
        QVERIFY(!f.app->data->members[3]->selected());
        // The log has the same two lines as before: neither button writes to it.
        QVERIFY(f.log_messages().size() == 2);  // nothing logged
    }

    // A Shift-click selects rows 0 and 1, the menu unsubscribes both, then row 1 is resubscribed
    // on its own.
    void unsubscribe_and_resubscribe_from_menu() {
        AppFixture f(R"({"members": [{"email": "a@x.org", "status": "active", "selected": true},
            {"email": "b@x.org", "status": "unsubscribed", "selected": false}, {"email": "c@x.org", "status": "active", "selected": true}]})");
        press(f, Qt::LeftButton, cell_center(f, 0, 1));
        press(f, Qt::LeftButton, cell_center(f, 1, 1), Qt::ShiftModifier);
        menu_action(f, "action_unsubscribe_selected")->trigger();
        // Row 1 was already unsubscribed, yet it is still counted: the count is the number of
        // selected rows, 2.
        QCOMPARE(f.log_messages().last(), QStringLiteral("Manually unsubscribed 2 member(s)."));
        QCOMPARE(*f.app->data->members[0]->status(), QStringLiteral("unsubscribed"));
        QVERIFY(!f.app->data->members[0]->selected());
        QVERIFY(f.app->_selected_positions().empty());
        QVERIFY(f.prompts.calls.isEmpty());
        // The selection was cleared by the unsubscribe, so row 1 is selected afresh here.
        press(f, Qt::LeftButton, cell_center(f, 1, 1));
        menu_action(f, "action_resubscribe_selected")->trigger();
        QCOMPARE(f.log_messages().last(), QStringLiteral("Manually resubscribed 1 member(s)."));
        // Resubscribing makes b active and checked again, so it is a recipient and its cell shows
        // the check mark.
        QVERIFY(f.app->data->members[1]->is_recipient());
        QCOMPARE(f.app->tree_model->index(1, 0).data().toString(), QStringLiteral("\u2611"));
        // Both the status and the new "selected" key are written, with "selected" after "status".
        QVERIFY(AppFixture::data_file().contains(
            "\"email\": \"b@x.org\",\n      \"status\": \"active\",\n      \"selected\": true"));
        // Nothing selected: nothing happens.
        const int lines = f.log_messages().size();
        // The resubscribe has cleared the selection, so this action finds nothing to act on and
        // logs nothing.
        menu_action(f, "action_unsubscribe_selected")->trigger();
        QCOMPARE(f.log_messages().size(), lines);
    }

    // Edit needs exactly one row: it shows the same message with none selected and with two
    // selected, and opens no form.
    void edit_needs_exactly_one_row() {
        AppFixture f(members_json(3));
        auto* edit = f.root.findChild<QPushButton*>(QStringLiteral("button_edit"));
        // The first press of Edit comes with no selection at all.
        QTest::mouseClick(edit, Qt::LeftButton);
        press(f, Qt::LeftButton, cell_center(f, 0, 1));
        press(f, Qt::LeftButton, cell_center(f, 1, 1), Qt::ControlModifier);
        QTest::mouseClick(edit, Qt::LeftButton);
        const auto infos = f.prompts.calls_of(QStringLiteral("information"));
        QCOMPARE(infos.size(), 2);
        for (const auto& c : infos)
            QCOMPARE(c.text, QStringLiteral("Select exactly one member to edit."));
        QVERIFY(!open_window("member_form"));
    }

    // Rejected: empty, blank, no @, and text before the address. Accepted: surrounding spaces,
    // which are trimmed; text after an address, kept as typed; and an address already in the list.
    void member_form_validation_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("stored");
        QTest::newRow("empty") << QString() << false << QString();
        QTest::newRow("only spaces") << QStringLiteral("   ") << false << QString();
        QTest::newRow("no at") << QStringLiteral("ann.example.com") << false << QString();
        QTest::newRow("text before address")
            << QStringLiteral("mail ann@x.org") << false << QString();
        QTest::newRow("spaces around")
            << QStringLiteral("  ann@x.org \t") << true << QStringLiteral("ann@x.org");
        QTest::newRow("address then text")
            << QStringLiteral("ann@x.org, please") << true << QStringLiteral("ann@x.org, please");
        QTest::newRow("duplicate address")
            << QStringLiteral("m0@x.org") << true << QStringLiteral("m0@x.org");
    }
    // Each row adds one member through the Add form, with a padded first name and the row's email.
    void member_form_validation() {
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        QFETCH(QString, stored);
        AppFixture f(members_json(1));
        QTest::mouseClick(f.root.findChild<QPushButton*>(QStringLiteral("button_add")),
                          Qt::LeftButton);
        QWidget* form = open_window("member_form");
        QVERIFY(form);
        QCOMPARE(form->windowTitle(), QStringLiteral("Add Member"));
        form->findChild<QLineEdit*>(QStringLiteral("first_name_entry"))
            ->setText(QStringLiteral("  Zoë "));
        form->findChild<QLineEdit*>(QStringLiteral("email_entry"))->setText(typed);
        QTest::mouseClick(form->findChild<QPushButton*>(QStringLiteral("save_button")),
                          Qt::LeftButton);
        // A rejection shows one error, keeps the form open with the typed text, and adds nothing.
        if (!accepted) {
            const auto errors = f.prompts.calls_of(QStringLiteral("error"));
            QCOMPARE(errors.size(), 1);
            QCOMPARE(errors[0].title, QStringLiteral("Corvane"));
            QCOMPARE(errors[0].text, QStringLiteral("Enter a valid email address."));
            QVERIFY(form->isVisible());
            QCOMPARE(form->findChild<QLineEdit*>(QStringLiteral("email_entry"))->text(), typed);
            QCOMPARE(f.app->data->members.size(), size_t(1));
            return;
        }
        QVERIFY(f.prompts.calls.isEmpty());
        // The form may close only after the click returns, so its disappearance is polled.
        QTRY_VERIFY(!open_window("member_form"));
        QCOMPARE(f.app->data->members.size(), size_t(2));
        const auto& added = f.app->data->members[1];
        QCOMPARE(added->email(), stored);
        QCOMPARE(added->first_name(), QStringLiteral("Zoë"));
        QVERIFY(AppFixture::data_file().contains(
            "\"first_name\": \"Zo\\u00eb\",\n      \"last_name\": \"\",\n      \"email\": "));
        QCOMPARE(f.app->tree_model->rowCount(), 2);
    }

    // Editing rewrites only what changed: it keeps the record's key order, the unknown key "x" and
    // last_sent, and adds the missing last_name at the end.
    void edit_form_keeps_its_member() {
        AppFixture f(
            R"({"members": [{"email": "a@x.org", "first_name": "A", "status": "unsubscribed", "x": 1, "last_sent": "2020-01-01 00:00:00"}, {"email": "b@x.org", "first_name": "B"}]})");
        press(f, Qt::LeftButton, cell_center(f, 0, 1));
        QTest::mouseClick(f.root.findChild<QPushButton*>(QStringLiteral("button_edit")),
                          Qt::LeftButton);
        QWidget* form = open_window("member_form");
        QVERIFY(form);
        // The same form serves Add and Edit; here it opens filled with row 0's values.
        QCOMPARE(form->windowTitle(), QStringLiteral("Edit Member"));
        auto* email = form->findChild<QLineEdit*>(QStringLiteral("email_entry"));
        QCOMPARE(email->text(), QStringLiteral("a@x.org"));
        email->setText(QStringLiteral("new@x.org"));
        QTest::mouseClick(form->findChild<QPushButton*>(QStringLiteral("save_button")),
                          Qt::LeftButton);
        QVERIFY(AppFixture::data_file().startsWith(
            QByteArray("{\n  \"members\": [\n    {\n      \"email\": \"new@x.org\",\n      "
                       "\"first_name\": \"A\",\n"
                       "      \"status\": \"unsubscribed\",\n      \"x\": 1,\n      \"last_sent\": "
                       "\"2020-01-01 00:00:00\",\n"
                       "      \"last_name\": \"\"\n    },")));
        // Saving the edit leaves no row selected.
        QVERIFY(f.app->_selected_positions().empty());
    }

    // The edited member is deleted while its form is open: Save writes into nobody.
    void edit_form_after_member_was_deleted() {
        // Opens the edit form for row 1, deletes row 1 behind it, then saves the form.
        AppFixture f(members_json(2));
        press(f, Qt::LeftButton, cell_center(f, 1, 1));
        QTest::mouseClick(f.root.findChild<QPushButton*>(QStringLiteral("button_edit")),
                          Qt::LeftButton);
        QWidget* form = open_window("member_form");
        QVERIFY(form);
        // Row 1 is clicked again before the delete, which is called directly and removes the
        // selected rows after the queued Yes.
        press(f, Qt::LeftButton, cell_center(f, 1, 1));
        f.prompts.yes_no_answers.enqueue(true);
        f.app->remove_selected_rows();
        QCOMPARE(f.app->data->members.size(), size_t(1));
        const QByteArray before = AppFixture::data_file();
        form->findChild<QLineEdit*>(QStringLiteral("email_entry"))
            ->setText(QStringLiteral("ghost@x.org"));
        QTest::mouseClick(form->findChild<QPushButton*>(QStringLiteral("save_button")),
                          Qt::LeftButton);
        // The save ends in one information message; the remaining member and the saved file are
        // left as they were.
        const auto infos = f.prompts.calls_of(QStringLiteral("information"));
        QCOMPARE(infos.size(), 1);
        QCOMPARE(infos[0].title, QStringLiteral("Corvane"));
        QCOMPARE(f.app->data->members.size(), size_t(1));
        QCOMPARE(f.app->data->members[0]->email(), QStringLiteral("m0@x.org"));
        QCOMPARE(AppFixture::data_file(), before);
    }
};

// QTEST_MAIN makes a full QApplication, which the widgets under test need.
QTEST_MAIN(MemberCommandsTest)
#include "test_member_commands.moc"
