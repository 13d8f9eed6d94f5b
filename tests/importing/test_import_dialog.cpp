// The import and export commands and the column-mapping dialog, on the real application.
#include "app/member_table_model.h"
#include "importing/xlsx_reader.h"
#include "package_builder.h"
#include "tests/app/app_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Ann and Bo are recipients; Cy is unchecked; Di is checked but unsubscribed.
const QByteArray FOUR_MEMBERS =
    "{\"members\": [\n"
    "  {\"first_name\": \"Ann\", \"last_name\": \"Lee, Jr.\", \"email\": \"Ann@Example.org\", "
    "\"status\": \"active\", \"selected\": true, \"last_sent\": null},\n"
    "  {\"first_name\": \" Bo\", \"last_name\": \"Say \\\"hi\\\"\", \"email\": \"bo@example.org\", "
    "\"status\": \"active\", \"selected\": true, \"last_sent\": null},\n"
    "  {\"first_name\": \"Cy\", \"last_name\": \"Ray\", \"email\": \"cy@example.org\", \"status\": "
    "\"active\", \"selected\": false, \"last_sent\": null},\n"
    "  {\"first_name\": \"Di\", \"last_name\": \"Orr\", \"email\": \"di@example.org\", \"status\": "
    "\"unsubscribed\", \"selected\": true, \"last_sent\": null}\n"
    "]}\n";

// Lists the addresses in document order, so the tests can check both what was added and where it
// went.
QStringList emails(const AppFixture& f) {
    QStringList out;
    for (const MemberPtr& m : f.app->data->members)
        out << m->email();
    return out;
}

// A null dialog yields null instead of a lookup on a null pointer.
template <class W>
W* child(QWidget* dialog, const char* name) {
    return dialog ? dialog->findChild<W*>(QString::fromLatin1(name)) : nullptr;
}

QStringList items(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// The selected column indexes for first name, last name and email, in that order.
QList<int> choices(QWidget* dialog) {
    return {child<QComboBox>(dialog, "first_name_combo")->currentIndex(),
            child<QComboBox>(dialog, "last_name_combo")->currentIndex(),
            child<QComboBox>(dialog, "email_combo")->currentIndex()};
}

// Clicks the centre of the widget, which toggles check boxes and presses buttons.
void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

}  // namespace

// Drives the real application through AppFixture. File answers are queued on f.prompts, and the
// results are read from the document, the tree model, the data file, the log and the recorded
// prompts.
class TestImportDialog : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Writes bytes under the given name in the temporary folder and returns the path, or an empty
    // string if the write failed.
    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = m_dir.filePath(name);
        return write_bytes(path, bytes) ? path : QString();
    }
    // Opens the mapping dialog on a file through the command.
    QWidget* open_mapping(AppFixture& f, const QString& path) {
        // Dialogs left from earlier calls may still exist, so the ones present before the command
        // are noted first.
        const auto before = f.root.findChildren<QWidget*>(QStringLiteral("column_mapping_dialog"));
        // Answers the open-file prompt that open_excel_csv_import raises.
        f.prompts.open_file_answers.enqueue(path);
        f.app->open_excel_csv_import();
        for (QWidget* w : f.root.findChildren<QWidget*>(QStringLiteral("column_mapping_dialog"))) {
            // Returns only a dialog this command created. When the command reported an error or an
            // information message instead, no new dialog exists and null is returned.
            if (!before.contains(w))
                return w;
        }
        return nullptr;
    }

private slots:
    // Runs before each test so that windows from the previous test do not stay open.
    void init() { qApp->closeAllWindows(); }

    void membersImportCountsSavesAndReports() {
        AppFixture f(FOUR_MEMBERS);
        const QString path = file("members.txt",
                                  "\xef\xbb\xbf"
                                  "Eve;Ng;eve@example.org\r\n"
                                  "FirstName;LastName;Email\n"
                                  ";No;first@example.org\n"
                                  "  Fay ; Fox ; ANN@example.ORG \n"
                                  "\"Gil;\nJr\";Hart;gil@example.org;extra\r"
                                  "Hal;Ito\n"
                                  "Ivy;Jo;eve@EXAMPLE.org\n");
        // The queued path answers the single open-file prompt of import_members_file.
        f.prompts.open_file_answers.enqueue(path);
        f.app->import_members_file();

        const auto open = f.prompts.calls_of("open_file");
        QCOMPARE(open.size(), 1);
        QCOMPARE(
            open[0].title,
            QStringLiteral("Select members.txt (semicolon-separated: FirstName;LastName;Email)"));
        QCOMPARE(open[0].filters.size(), 2);
        QCOMPARE(open[0].filters[0].name + open[0].filters[0].patterns,
                 QStringLiteral("Text files*.txt"));
        QCOMPARE(open[0].filters[1].name + open[0].filters[1].patterns,
                 QStringLiteral("All files*.*"));

        // The first four are the fixture's members. Fay and Ivy count as already listed: their
        // addresses match Ann and the Eve added just before, ignoring case and surrounding spaces.
        QCOMPARE(emails(f).mid(4), (QStringList{"eve@example.org", "gil@example.org"}));
        // The byte-order mark at the start of this file stays in Eve's first name.
        QCOMPARE(f.app->data->members[4]->first_name(), QStringLiteral("\uFEFFEve"));
        // Quotes keep the semicolon and the line break in Gil's first name, and the fourth field
        // does not stop the row from being added.
        QCOMPARE(f.app->data->members[5]->first_name(), QStringLiteral("Gil;\nJr"));
        QCOMPARE(f.app->tree_model->rowCount(), 6);
        QVERIFY(f.data_file().contains("gil@example.org"));
        QCOMPARE(f.log_messages().last(),
                 QStringLiteral("Import complete: 2 added, 2 already in list, 2 malformed lines "
                                "skipped."));
        const auto info = f.prompts.calls_of("information");
        QCOMPARE(info.size(), 1);
        QCOMPARE(info[0].title, QStringLiteral("Corvane"));
        QCOMPARE(info[0].text, QStringLiteral("Added 2 new member(s).\n2 were already in your "
                                              "list.\n2 line(s) skipped (malformed)."));
    }

    void membersImportEmptyFileStillSaves() {
        AppFixture f(FOUR_MEMBERS);
        // The data file is deleted first, so its presence afterward shows that an import adding
        // nothing still saves.
        QVERIFY(QFile::remove(DATA_FILE()));
        f.prompts.open_file_answers.enqueue(file("empty.txt", QByteArray()));
        f.app->import_members_file();
        QVERIFY(QFile::exists(DATA_FILE()));
        QCOMPARE(f.prompts.calls_of("information").value(0).text,
                 QStringLiteral("Added 0 new member(s).\n0 were already in your list.\n0 "
                                "line(s) skipped (malformed)."));
    }

    void membersImportCancelledLeavesNoTrace() {
        AppFixture f(FOUR_MEMBERS);
        const QStringList log_before = f.log_messages();
        f.app->import_members_file();
        // No answer is queued, so the open-file prompt is the only prompt recorded, and the
        // document and the log stay as they were.
        QCOMPARE(f.prompts.calls.size(), 1);
        QCOMPARE(f.app->data->members.size(), size_t(4));
        QCOMPARE(f.log_messages(), log_before);
    }

    // A file that cannot be read adds nothing, even from the rows before the bad byte.
    void membersImportUnreadableAddsNothing_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not UTF-8")
            << "latin1.txt" << QByteArray("Eve;Ng;eve@x.org\nZo\xeb;X;z@x\n");
        // An empty name stands for a path that was never written.
        QTest::newRow("missing") << "" << QByteArray();
    }
    void membersImportUnreadableAddsNothing() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        AppFixture f(FOUR_MEMBERS);
        // The saved bytes are kept so that the test can show the file was not rewritten.
        const QByteArray saved = f.data_file();
        const QStringList log_before = f.log_messages();
        f.prompts.open_file_answers.enqueue(name.isEmpty() ? m_dir.filePath("none.txt")
                                                           : file(name, bytes));
        f.app->import_members_file();
        const auto errors = f.prompts.calls_of("error");
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].text.startsWith("Could not read that file:\n"),
                 qPrintable(errors[0].text));
        // The error text goes on past the fixed prefix, carrying a reason.
        QVERIFY(errors[0].text.size() > QStringLiteral("Could not read that file:\n").size());
        QCOMPARE(f.app->data->members.size(), size_t(4));
        QCOMPARE(f.data_file(), saved);
        QCOMPARE(f.log_messages(), log_before);
        QVERIFY(f.prompts.calls_of("information").isEmpty());
    }

    // Only Ann and Bo are exported: Cy is unchecked and Di is unsubscribed.
    void exportWritesRecipientsInListOrder() {
        AppFixture f(FOUR_MEMBERS);
        const QString path = m_dir.filePath("export.csv");
        f.prompts.save_file_answers.enqueue(path);
        f.app->export_selected_csv();
        const auto save = f.prompts.calls_of("save_file");
        QCOMPARE(save.size(), 1);
        QCOMPARE(save[0].title, QStringLiteral("Export checked members"));
        QCOMPARE(save[0].default_suffix, QStringLiteral(".csv"));
        QCOMPARE(save[0].filters.size(), 1);
        QCOMPARE(save[0].filters[0].name + save[0].filters[0].patterns,
                 QStringLiteral("CSV files*.csv"));
        QFile out(path);
        QVERIFY(out.open(QIODevice::ReadOnly));
        // Lines end in CR LF. The comma in Ann's last name gets quotes, Bo's quotes are doubled
        // inside quotes, and Bo's leading space is kept without quoting.
        QCOMPARE(out.readAll(), QByteArray("first_name,last_name,email\r\n"
                                           "Ann,\"Lee, Jr.\",Ann@Example.org\r\n"
                                           " Bo,\"Say \"\"hi\"\"\",bo@example.org\r\n"));
        QCOMPARE(f.log_messages().last(), "Exported 2 checked member(s) to " + path);
        // A successful export is only logged; no information prompt is shown.
        QVERIFY(f.prompts.calls_of("information").isEmpty());
    }

    void exportNobodyWritesHeaderOnly() {
        // A fixture with no data has no members, so the export holds just the header.
        AppFixture f;
        const QString path = m_dir.filePath("none.csv");
        f.prompts.save_file_answers.enqueue(path);
        f.app->export_selected_csv();
        QFile out(path);
        QVERIFY(out.open(QIODevice::ReadOnly));
        QCOMPARE(out.readAll(), QByteArray("first_name,last_name,email\r\n"));
        QCOMPARE(f.log_messages().last(), "Exported 0 checked member(s) to " + path);
    }

    void exportFailureIsReportedNotLogged() {
        AppFixture f(FOUR_MEMBERS);
        // blocker is an ordinary file, so no file can be created beneath it and the export has to
        // fail.
        const QString blocker = file("blocker", "x");
        f.prompts.save_file_answers.enqueue(blocker + "/export.csv");
        const QStringList log_before = f.log_messages();
        f.app->export_selected_csv();
        const auto errors = f.prompts.calls_of("error");
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].text.startsWith("Could not export to " + blocker + "/export.csv:\n"),
                 qPrintable(errors[0].text));
        QCOMPARE(f.log_messages(), log_before);
    }

    void spreadsheetReaderFailures_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        // A binary .xls file is read as delimited text and fails there.
        QTest::newRow("old .xls read as text")
            << "old.xls" << QByteArray("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8);
        // The bytes open like a ZIP file but are not a readable package. The upper-case extension
        // still routes them to the workbook reader.
        QTest::newRow("damaged .XLSX") << "Damaged.XLSX" << QByteArray("PK\x03\x04 not really");
        QTest::newRow("missing file") << "" << QByteArray();
    }
    void spreadsheetReaderFailures() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        AppFixture f(FOUR_MEMBERS);
        const QString path = name.isEmpty() ? m_dir.filePath("gone.csv") : file(name, bytes);
        // A file that cannot be read opens no mapping dialog.
        QVERIFY(!open_mapping(f, path));
        const auto open = f.prompts.calls_of("open_file");
        QCOMPARE(open[0].title,
                 QStringLiteral("Select Excel (.xlsx), CSV, or tab-delimited text file"));
        QStringList filters;
        for (const FileFilter& ff : open[0].filters)
            filters << ff.name + " (" + ff.patterns + ")";
        QCOMPARE(filters,
                 (QStringList{"Excel/CSV/Text files (*.xlsx *.csv *.txt)", "Excel files (*.xlsx)",
                              "CSV files (*.csv)", "Text files (*.txt)", "All files (*.*)"}));
        const auto errors = f.prompts.calls_of("error");
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].text.startsWith("Could not read that file:\n"),
                 qPrintable(errors[0].text));
        QCOMPARE(f.app->data->members.size(), size_t(4));
    }

    void noRowsFound_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty CSV") << "empty.csv" << QByteArray();
        QTest::newRow("blank lines only") << "blank.txt" << QByteArray("\r\n , \n\t\n");
        // The bytes of both workbook rows go unused: their packages are built with write_package
        // below.
        QTest::newRow("workbook without sheets") << "nosheet.xlsx" << QByteArray();
        QTest::newRow("workbook rows without cells") << "nocells.xlsx" << QByteArray();
    }
    void noRowsFound() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        AppFixture f;
        QString path;
        if (name == "nosheet.xlsx") {
            path = m_dir.filePath(name);
            // A package holding only a workbook that lists no sheets.
            QVERIFY(write_package(path, {{"xl/workbook.xml", workbook_xml("")}}));
        } else if (name == "nocells.xlsx") {
            path = m_dir.filePath(name);
            // Two rows, one self-closed and one empty, neither with any cells.
            QVERIFY(write_package(path, simple_workbook("<row r=\"1\"/><row r=\"2\"></row>")));
        } else {
            path = file(name, bytes);
        }
        QVERIFY(!open_mapping(f, path));
        const auto info = f.prompts.calls_of("information");
        QCOMPARE(info.size(), 1);
        // Finding no rows is reported as information, not as an error.
        QCOMPARE(info[0].text, QStringLiteral("No rows were found in that file."));
        QVERIFY(f.prompts.calls_of("error").isEmpty());
    }

    // The program's own export: guessed as 0, 1, 2, and every member is already listed.
    void reimportingTheExportFindsEveryoneListed() {
        AppFixture f(FOUR_MEMBERS);
        const QString path = m_dir.filePath("own.csv");
        f.prompts.save_file_answers.enqueue(path);
        f.app->export_selected_csv();

        QWidget* dialog = open_mapping(f, path);
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        // The title ends with the file name, and equal minimum and maximum sizes fix the dialog at
        // 500 by 420.
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Import Members - own.csv"));
        QCOMPARE(dialog->size(), QSize(500, 420));
        QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
        // The count includes the header row: one header plus the two exported members.
        QCOMPARE(child<QLabel>(dialog, "loaded_label")->text(),
                 QStringLiteral("Loaded 3 row(s) from own.csv."));
        QVERIFY(child<QCheckBox>(dialog, "header_check")->isChecked());
        // With the header on, each column is labelled with its letter and its header text.
        QCOMPARE(items(child<QComboBox>(dialog, "email_combo")),
                 (QStringList{"A - first_name", "B - last_name", "C - email"}));
        QCOMPARE(choices(dialog), (QList<int>{0, 1, 2}));
        // Only data rows are previewed, with fields joined by " | ". Bo's leading space and his
        // unescaped quotes are shown as read.
        QCOMPARE(
            child<QLabel>(dialog, "preview_label")->text(),
            QStringLiteral("Ann | Lee, Jr. | Ann@Example.org\n Bo | Say \"hi\" | bo@example.org"));

        // QPointer turns null if the dialog deletes itself on close, so the wait below never
        // touches a deleted widget.
        QPointer<QWidget> guard(dialog);
        click(child<QPushButton>(dialog, "import_button"));
        QTRY_VERIFY(guard.isNull() || !guard->isVisible());
        // Both exported addresses match existing members, so nothing is added and the document
        // still has four members.
        QCOMPARE(f.app->data->members.size(), size_t(4));
        QCOMPARE(f.log_messages().last(),
                 QStringLiteral("Excel/CSV import (own.csv): 0 added, 2 already in list, 0 row(s) "
                                "skipped (missing/invalid email)."));
        QCOMPARE(f.prompts.calls_of("information").value(0).text,
                 QStringLiteral("Added 0 new member(s).\n2 were already in your list.\n0 row(s) "
                                "skipped (missing/invalid email)."));
    }

    // Columns 0 to 25 are labelled A to Z, and from index 26 the label is the plain number.
    void thirtyColumnsAreLabelledByNumberFrom26() {
        AppFixture f;
        QByteArray header, data;
        for (int i = 0; i < 30; ++i) {
            header += (i ? "," : "") + QByteArray("h") + QByteArray::number(i);
            data += (i ? "," : "") + QByteArray("v") + QByteArray::number(i);
        }
        QWidget* dialog = open_mapping(f, file("wide.csv", header + "\n" + data + "\n"));
        QVERIFY(dialog);
        const QStringList labels = items(child<QComboBox>(dialog, "first_name_combo"));
        QCOMPARE(labels.size(), 30);
        QCOMPARE(labels.mid(24), (QStringList{"Y - h24", "Z - h25", "26 - h26", "27 - h27",
                                              "28 - h28", "29 - h29"}));
        // With the header off, the labels lose the header text: "Column Z" at index 25, then
        // "Column 26".
        click(child<QCheckBox>(dialog, "header_check"));
        QCOMPARE(items(child<QComboBox>(dialog, "last_name_combo")).mid(25, 2),
                 (QStringList{"Column Z", "Column 26"}));
    }

    // Toggling the header row rebuilds the labels and brings back the guesses, not the
    // choices made by hand.
    void headerToggleReappliesGuesses() {
        AppFixture f;
        QWidget* dialog = open_mapping(
            f, file("people.csv", "Surname;E-Mail Address;Given first\nLee;a@x.org;Ann\n"));
        QVERIFY(dialog);
        // "Given first" holds "first"; no header holds "last": the default
        QCOMPARE(choices(dialog), (QList<int>{2, 1, 1}));
        auto* first = child<QComboBox>(dialog, "first_name_combo");
        // A choice made by hand, which the header toggles below are expected to discard.
        first->setCurrentIndex(0);
        auto* header = child<QCheckBox>(dialog, "header_check");
        auto* preview = child<QLabel>(dialog, "preview_label");
        // With the header on, only the data row is previewed.
        QCOMPARE(preview->text(), QStringLiteral("Lee | a@x.org | Ann"));

        click(header);
        QVERIFY(!header->isChecked());
        QCOMPARE(items(first), (QStringList{"Column A", "Column B", "Column C"}));
        // Without a header there is nothing to guess from, so the columns map in order: 0, 1, 2.
        QCOMPARE(choices(dialog), (QList<int>{0, 1, 2}));
        // The header row now counts as data and appears first in the preview.
        QCOMPARE(preview->text(),
                 QStringLiteral("Surname | E-Mail Address | Given first\nLee | a@x.org | Ann"));

        click(header);
        QCOMPARE(items(first),
                 (QStringList{"A - Surname", "B - E-Mail Address", "C - Given first"}));
        // Turning the header back on brings back the guessed 2, 1, 1, not the 0 chosen by hand.
        QCOMPARE(choices(dialog), (QList<int>{2, 1, 1}));
    }

    // With the header row off it is a data row; short rows, blank rows, duplicates and stray
    // text are each counted their own way.
    void importCountsEachKindOfRow() {
        AppFixture f(FOUR_MEMBERS);
        // With the header off there are seven data rows. The three skipped are the old header,
        // whose email "email" is invalid, "Bo" with no email column, and the stray row with an
        // empty email. Eva and Old are already listed, matching the Eve added from this same file
        // and Ann.
        QWidget* dialog = open_mapping(f, file("list.txt",
                                               "first\tlast\temail\n"
                                               "Eve\tNg\teve@example.org\n"
                                               "Bo\n"
                                               "\t\t\tstray text\n"
                                               "\t\tnameless@example.org\n"
                                               "Eva\tNg\tEVE@example.org\n"
                                               "Old\tAnn\tann@example.ORG\n"));
        QVERIFY(dialog);
        click(child<QCheckBox>(dialog, "header_check"));  // header becomes a data row
        QCOMPARE(choices(dialog), (QList<int>{0, 1, 2}));
        click(child<QPushButton>(dialog, "import_button"));
        // The nameless row is added even though both name fields are empty.
        QCOMPARE(emails(f).mid(4), (QStringList{"eve@example.org", "nameless@example.org"}));
        // A new member is active and selected, so it becomes a recipient at once.
        QCOMPARE(f.app->data->members[5]->first_name(), QString());
        QCOMPARE(f.app->data->members[5]->status(), std::optional<QString>("active"));
        QVERIFY(f.app->data->members[5]->selected());
        QCOMPARE(f.app->tree_model->rowCount(), 6);
        QVERIFY(f.data_file().contains("nameless@example.org"));
        QCOMPARE(f.log_messages().last(),
                 QStringLiteral("Excel/CSV import (list.txt): 2 added, 2 already in list, 3 row(s) "
                                "skipped (missing/invalid email)."));
        QCOMPARE(f.prompts.calls_of("information").value(0).text,
                 QStringLiteral("Added 2 new member(s).\n2 were already in your list.\n3 row(s) "
                                "skipped (missing/invalid email)."));
    }

    // An upper-case .XLSX is a workbook; empty rows count as loaded, show as empty preview
    // lines and are passed over at import.
    void workbookWithEmptyRows() {
        AppFixture f;
        const QString path = m_dir.filePath("Members.XLSX");
        // Four rows: a header, an empty self-closed row, one address, and an empty row.
        QVERIFY(write_package(
            path, simple_workbook("<row><c t=\"inlineStr\"><is><t>Email</t></is></c></row>"
                                  "<row/>"
                                  "<row><c t=\"inlineStr\"><is><t>a@x.org</t></is></c></row>"
                                  "<row></row>")));
        QWidget* dialog = open_mapping(f, path);
        QVERIFY(dialog);
        // Empty rows are counted as loaded.
        QCOMPARE(child<QLabel>(dialog, "loaded_label")->text(),
                 QStringLiteral("Loaded 4 row(s) from Members.XLSX."));
        // The file has only one column, so all three fields map to column A.
        QCOMPARE(choices(dialog), (QList<int>{0, 0, 0}));
        QCOMPARE(child<QLabel>(dialog, "preview_label")->text(), QStringLiteral("\na@x.org\n"));
        click(child<QPushButton>(dialog, "import_button"));
        QCOMPARE(emails(f), QStringList{"a@x.org"});
        // The first name also maps to column A, so it holds the address.
        QCOMPARE(f.app->data->members[0]->first_name(), QStringLiteral("a@x.org"));
    }

    void headerOnlyFileImportsNothingButSaves() {
        AppFixture f(FOUR_MEMBERS);
        QWidget* dialog = open_mapping(f, file("header.csv", "first_name,last_name,email\r\n"));
        QVERIFY(dialog);
        // A file with only a header shows a placeholder instead of an empty preview.
        QCOMPARE(child<QLabel>(dialog, "preview_label")->text(), QStringLiteral("(no data rows)"));
        // Deleting the data file here shows that importing zero rows still saves.
        QVERIFY(QFile::remove(DATA_FILE()));
        click(child<QPushButton>(dialog, "import_button"));
        QVERIFY(QFile::exists(DATA_FILE()));
        QCOMPARE(f.prompts.calls_of("information").value(0).text,
                 QStringLiteral("Added 0 new member(s).\n0 were already in your list.\n0 row(s) "
                                "skipped (missing/invalid email)."));
    }

    // Members added elsewhere while the dialog is open are known at Import.
    void knownAddressesAreTakenAtImport() {
        AppFixture f;
        // Both dialogs are open at the same time, and their addresses differ only in case.
        QWidget* first = open_mapping(f, file("a.csv", "email\nx@example.org\n"));
        QWidget* second = open_mapping(f, file("b.csv", "email\nX@example.org\n"));
        QVERIFY(first && second && first != second);
        click(child<QPushButton>(second, "import_button"));
        click(child<QPushButton>(first, "import_button"));
        QCOMPARE(emails(f), QStringList{"X@example.org"});
        QCOMPARE(f.log_messages().last(),
                 QStringLiteral("Excel/CSV import (a.csv): 0 added, 1 already in list, 0 row(s) "
                                "skipped (missing/invalid email)."));
    }

    // The file name goes into the log line as it is, "%" sequences included.
    void fileNameWithPercentSignsIsLoggedAsIs() {
        AppFixture f;
        // The file name contains "%2" and "%1", which a placeholder-substituting format would
        // replace.
        QWidget* dialog = open_mapping(f, file("odd %2 %1.csv", "email\nx@example.org\n"));
        QVERIFY(dialog);
        click(child<QPushButton>(dialog, "import_button"));
        // The name appears in the log line exactly as it was given.
        QCOMPARE(f.log_messages().last(),
                 QStringLiteral("Excel/CSV import (odd %2 %1.csv): 1 added, 0 already in list, "
                                "0 row(s) skipped (missing/invalid email)."));
    }
};

QTEST_MAIN(TestImportDialog)
#include "test_import_dialog.moc"
