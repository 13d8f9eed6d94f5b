/*
 * Checks the main window as built by CorvaneApp: title and size, start-up log lines, table cells
 * and counts, menus and toolbar order, and resizing. It also checks that a hand-written data.json
 * survives a Dry Run toggle byte for byte, that a failed save is reported while the table still
 * redraws, and how long a 10,000-row refresh takes. Each test starts from its own AppFixture,
 * optionally seeded with data.json text.
 */
#include "app/member_table_model.h"
#include "app_fixture.h"

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTreeView>
#include <QtTest>

using namespace corvane;
using corvane::testing::AppFixture;

class MainWindowTest : public QObject {
    Q_OBJECT

    static QString cell(const AppFixture& f, int row, int column) {
        // The display text of one table cell.
        return f.app->tree_model->index(row, column).data().toString();
    }

private slots:
    void first_start_without_data_file() {
        AppFixture f;
        QCOMPARE(f.root.windowTitle(), QStringLiteral("Corvane - Brindlehaw"));
        QCOMPARE(f.root.size(), QSize(900, 920));
        const QStringList lines = f.app->log_text->toPlainText().split(u'\n');
        QCOMPARE(lines.size(), 2);
        // Every log line starts with an hh:mm:ss stamp and two spaces, the ten characters that
        // log_messages strips.
        static const QRegularExpression stamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  "));
        for (const auto& line : lines)
            QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
        QCOMPARE(f.log_messages(), (QStringList{QStringLiteral("Loaded data from ") + DATA_FILE(),
                                                QStringLiteral("Attachments configured: none")}));
        // Nothing is written at start-up, but the folder exists.
        QVERIFY(QFileInfo(APP_DIR()).isDir());
        QVERIFY(!QFileInfo::exists(DATA_FILE()));
        QCOMPARE(f.app->status_var->text(),
                 QStringLiteral("0 members total | 0 active | 0 checked for send"));
        QCOMPARE(f.app->attachments_var->text(),
                 QStringLiteral("Attachments: none  (Tools > Manage Attachments...)"));
        QVERIFY(f.app->dry_run_var->isChecked());
    }

    void start_up_lines_with_missing_attachments() {
        AppFixture f(R"({"settings": {"attachments": ["/gone/one.png", "/gone/two.pdf"]}})");
        QCOMPARE(
            f.log_messages(),
            (QStringList{
                QStringLiteral("Loaded data from ") + DATA_FILE(),
                QStringLiteral("Attachments configured: 0 image(s), 0 file(s), 2 missing on disk"),
                QStringLiteral("  [WARN] Not found on disk: /gone/one.png"),
                QStringLiteral("  [WARN] Not found on disk: /gone/two.pdf")}));
        // When any attachment is missing, the summary label shows only the count of missing files.
        QCOMPARE(f.app->attachments_var->text(), QStringLiteral("2 MISSING on disk"));
    }

    // The JSON is cut short. The app starts empty, still logs the load line, and leaves the file
    // exactly as it was.
    void unusable_data_file_starts_from_defaults() {
        AppFixture f("{\"members\": [");
        QCOMPARE(f.log_messages().first(), QStringLiteral("Loaded data from ") + DATA_FILE());
        QCOMPARE(f.app->tree_model->rowCount(), 0);
        QCOMPARE(AppFixture::data_file(), QByteArray("{\"members\": ["));
    }

    void table_cells_and_counts() {
        AppFixture f(R"({"members": [
            {"first_name": "Ann", "last_name": "Lee", "email": "ann@x.org", "status": "active", "selected": true, "last_sent": "2026-01-02 03:04:05"},
            {"first_name": "NoStatus", "email": "n@x.org", "selected": true},
            {"first_name": "Gone", "email": "g@x.org", "status": "unsubscribed", "selected": true, "last_sent": null},
            {"email": "quiet@x.org", "status": "active", "selected": false, "last_sent": ""},
            {}
        ]})");
        const auto* model = f.app->tree_model;
        QCOMPARE(model->rowCount(), 5);
        QCOMPARE(model->columnCount(), 6);
        const QStringList headings{QStringLiteral("\u2713"),    QStringLiteral("First Name"),
                                   QStringLiteral("Last Name"), QStringLiteral("Email"),
                                   QStringLiteral("Status"),    QStringLiteral("Last Sent")};
        for (int c = 0; c < 6; ++c)
            QCOMPARE(model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), headings[c]);

        const QStringList row0{QStringLiteral("\u2611"), QStringLiteral("Ann"),
                               QStringLiteral("Lee"),    QStringLiteral("ann@x.org"),
                               QStringLiteral("active"), QStringLiteral("2026-01-02 03:04:05")};
        for (int c = 0; c < 6; ++c)
            QCOMPARE(cell(f, 0, c), row0[c]);
        QCOMPARE(cell(f, 1, 4), QStringLiteral("active"));  // shown active without status
        QCOMPARE(cell(f, 2, 0), QStringLiteral("\u2611"));  // checked though unsubscribed
        QCOMPARE(cell(f, 2, 5), QString());                 // null last_sent
        QCOMPARE(cell(f, 3, 0), QStringLiteral("\u2610"));
        QCOMPARE(cell(f, 4, 1), QString());  // absent names and address
        QCOMPARE(cell(f, 4, 3), QString());
        QCOMPARE(f.app->status_var->text(),
                 QStringLiteral("5 members total | 2 active | 1 checked for send"));

        // Alignment: check mark, status and last sent centred; the rest left.
        for (int c = 0; c < 6; ++c) {
            const auto align =
                model->index(0, c).data(Qt::TextAlignmentRole).value<Qt::Alignment>();
            // Columns 0, 4 and 5 are centred.
            QCOMPARE(bool(align & Qt::AlignHCenter), c == 0 || c >= 4);
        }
        QCOMPARE(f.app->tree->header()->sectionSize(0), 30);
        QCOMPARE(f.app->tree->selectionMode(), QAbstractItemView::ExtendedSelection);
    }

    void menus_and_toolbar_in_order() {
        AppFixture f;
        QStringList menus;
        for (QAction* a : f.root.menuBar()->actions())
            menus << a->text();
        QCOMPARE(menus, (QStringList{QStringLiteral("File"), QStringLiteral("Tools")}));
        auto entries = [](QMenu* m) {
            QStringList out;
            for (QAction* a : m->actions())
                out << (a->isSeparator() ? QStringLiteral("-") : a->text());
            return out;
        };
        QCOMPARE(entries(f.root.menuBar()->actions()[0]->menu()),
                 (QStringList{QStringLiteral("Import members.txt..."),
                              QStringLiteral("Import from Excel/CSV..."),
                              QStringLiteral("Export selected to CSV..."), QStringLiteral("-"),
                              QStringLiteral("Exit")}));
        QCOMPARE(entries(f.root.menuBar()->actions()[1]->menu()),
                 (QStringList{QStringLiteral("Gmail Settings..."),
                              QStringLiteral("Edit Email Template..."),
                              QStringLiteral("Manage Attachments..."),
                              QStringLiteral("Check for Unsubscribe/Resubscribe Requests")}));
        QCOMPARE(entries(f.app->tree_menu),
                 (QStringList{QStringLiteral("Unsubscribe Selected"),
                              QStringLiteral("Resubscribe Selected"), QStringLiteral("-"),
                              QStringLiteral("Delete Selected")}));
        QWidget* toolbar = f.root.findChild<QWidget*>(QStringLiteral("toolbar"));
        QVERIFY(toolbar);
        QList<QWidget*> items;
        for (auto* b : toolbar->findChildren<QAbstractButton*>())
            items << b;
        std::sort(items.begin(), items.end(),
                  [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
        QStringList texts;
        for (auto* w : items)
            texts << static_cast<QAbstractButton*>(w)->text();
        QCOMPARE(texts,
                 (QStringList{
                     QStringLiteral("Add Member"), QStringLiteral("Edit"), QStringLiteral("Remove"),
                     QStringLiteral("Select All"), QStringLiteral("Select None"),
                     QStringLiteral("Dry Run (no emails sent)"), QStringLiteral("Preview...")}));
    }

    // Only the table grows in height when the window does.
    void resizing_grows_only_the_table() {
        AppFixture f;
        QVERIFY(QTest::qWaitForWindowExposed(&f.root));
        const int log_height = f.app->log_text->height();
        const int tree_height = f.app->tree->height();
        // The window grows from 900x920 to 1000x1100. All 180 extra pixels of height go to the
        // table, and the column widths must still add up to the viewport width, with column 0
        // fixed at 30.
        f.root.resize(1000, 1100);
        QTRY_COMPARE(f.app->tree->height(), tree_height + 180);
        QCOMPARE(f.app->log_text->height(), log_height);
        int total = 0;
        for (int c = 0; c < 6; ++c)
            total += f.app->tree->header()->sectionSize(c);
        QCOMPARE(f.app->tree->header()->sectionSize(0), 30);
        QCOMPARE(total, f.app->tree->viewport()->width());
    }

    // A hand-made file with unknown keys survives start-up and a Dry Run click with only
    // dry_run changed.
    void dry_run_click_changes_only_dry_run() {
        // Written in the exact form the writer produces, with two-space indentation, no final line
        // break and key order members, settings, x_top. The unknown keys x_member, x_setting and
        // x_top must therefore survive a rewrite unchanged.
        const QByteArray original = R"({
  "members": [
    {
      "email": "a@b.c",
      "first_name": "A",
      "x_member": [
        1,
        2
      ]
    }
  ],
  "settings": {
    "gmail_address": "club@x.org",
    "subject": "S",
    "body_template": "B",
    "seconds_between_sends": 7,
    "dry_run": true,
    "attachments": [],
    "x_setting": {}
  },
  "x_top": "kept"
})";
        AppFixture f(original);
        // Start-up leaves the file unchanged.
        QCOMPARE(AppFixture::data_file(), original);
        // Each click saves, so the file must differ only in the dry_run value, and a second click
        // restores the original bytes.
        QTest::mouseClick(f.app->dry_run_var, Qt::LeftButton);
        QVERIFY(!f.app->dry_run_var->isChecked());
        QByteArray expected = original;
        expected.replace("\"dry_run\": true", "\"dry_run\": false");
        QCOMPARE(AppFixture::data_file(), expected);
        QTest::mouseClick(f.app->dry_run_var, Qt::LeftButton);
        QCOMPARE(AppFixture::data_file(), original);
        QVERIFY(f.prompts.calls.isEmpty());
    }

    void failed_save_is_reported_and_table_still_redrawn() {
        AppFixture f(R"({"members": [{"email": "a@b.c", "status": "active", "selected": false}]})");
        // A folder where data.json must go makes every save fail.
        QVERIFY(QFile::remove(DATA_FILE()));
        QVERIFY(QDir().mkpath(DATA_FILE()));
        const QRect rect = f.app->tree->visualRect(f.app->tree_model->index(0, 0));
        // Clicking the check-mark cell toggles the member's selected flag and triggers a save that
        // fails.
        QTest::mouseClick(f.app->tree->viewport(), Qt::LeftButton, {}, rect.center());
        const auto errors = f.prompts.calls_of(QStringLiteral("error"));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0].title, QStringLiteral("Corvane"));
        QVERIFY2(errors[0].text.contains(DATA_FILE()), qPrintable(errors[0].text));
        // The change stays in memory and the table shows it.
        QVERIFY(f.app->data->members[0]->selected());
        QCOMPARE(cell(f, 0, 0), QStringLiteral("\u2611"));
        QCOMPARE(f.app->status_var->text(),
                 QStringLiteral("1 members total | 1 active | 1 checked for send"));
    }

    void refresh_of_ten_thousand_members_is_quick() {
        QByteArray json = "{\"members\": [";
        for (int i = 0; i < 10000; ++i) {
            if (i)
                json += ',';
            json +=
                QStringLiteral(
                    R"({"first_name": "F%1", "last_name": "L", "email": "m%1@x.org", "status": "active", "selected": true, "last_sent": null})")
                    .arg(i)
                    .toUtf8();
        }
        json += "]}";
        AppFixture f(json);
        QElapsedTimer t;
        t.start();
        // Times a direct refresh, and processEvents lets queued view work count toward the time.
        f.app->_refresh_tree();
        QApplication::processEvents();
        // Generous bound for a loaded CI machine; the benchmark measures it properly.
        QVERIFY2(t.elapsed() < 500, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(f.app->tree_model->rowCount(), 10000);
    }
};

QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
