// members.txt import, CSV export and the spreadsheet import command.
#include "app/corvane_app.h"
#include "importing/csv_export.h"
#include "importing/delimited.h"
#include "importing/member_import.h"
#include "importing/xlsx_reader.h"
#include "store/text_rules.h"

#include <QFileInfo>
#include <QMainWindow>

#include <new>
#include <optional>

namespace corvane {

namespace {

// Builds the text for the result box. malformed_line is itself a template whose %1 receives the
// malformed count, so added 3, skipped 2 and malformed 1 gives three lines ending "1 line(s)
// skipped (malformed)."
QString counts_box_text(const ImportCounts& counts, const QString& malformed_line) {
    return QStringLiteral("Added %1 new member(s).\n%2 were already in your list.\n")
               .arg(counts.added)
               .arg(counts.skipped) +
           malformed_line.arg(counts.malformed);
}

}  // namespace

void CorvaneApp::import_members_file() {
    const QString path = prompts.open_file(
        root, QStringLiteral("Select members.txt (semicolon-separated: FirstName;LastName;Email)"),
        {{QStringLiteral("Text files"), QStringLiteral("*.txt")},
         {QStringLiteral("All files"), QStringLiteral("*.*")}});
    // An empty path ends the command with nothing read or changed.
    if (path.isEmpty())
        return;

    // The whole file is read before anything changes: a file that cannot be read adds nothing.
    Rows rows;
    try {
        rows = read_members_file(path);
    } catch (const ImportError& e) {
        prompts.error(root, APP_NAME, QStringLiteral("Could not read that file:\n") + e.text());
        return;
    } catch (const std::bad_alloc&) {
        prompts.error(root, APP_NAME,
                      QStringLiteral("Could not read that file:\nNot enough memory."));
        return;
    }

    ImportCounts counts;
    // The merge runs inside _save's hold of the lock and writes its counts into the local through
    // the reference capture. The tree is refreshed afterwards, outside the lock.
    _save([&] { counts = merge_members_rows(data->members, rows); });
    _refresh_tree();
    log(QStringLiteral("Import complete: %1 added, %2 already in list, %3 malformed lines "
                       "skipped.")
            .arg(counts.added)
            .arg(counts.skipped)
            .arg(counts.malformed));
    prompts.information(root, APP_NAME,
                        counts_box_text(counts, QStringLiteral("%1 line(s) skipped (malformed).")));
}

// Writes the document's recipients, as recipients() returns them, to a chosen CSV file. A write
// failure shows the path and error text and logs nothing.
void CorvaneApp::export_selected_csv() {
    const QString path = prompts.save_file(root, QStringLiteral("Export checked members"),
                                           {{QStringLiteral("CSV files"), QStringLiteral("*.csv")}},
                                           QStringLiteral(".csv"));
    if (path.isEmpty())
        return;

    // The text is made under the lock: a worker may be changing these very records.
    QByteArray bytes;
    size_t count = 0;
    {
        std::lock_guard guard(data->lock);
        const std::vector<MemberPtr> recipients = data->recipients();
        count = recipients.size();
        bytes = export_csv_bytes(recipients);
    }
    // Writing happens after the lock is released, so a slow disk does not hold up other threads
    // waiting on the document.
    try {
        write_export_file(path, bytes);
    } catch (const ExportError& e) {
        prompts.error(root, APP_NAME,
                      QStringLiteral("Could not export to %1:\n%2").arg(path, e.text()));
        return;
    }
    // The count is of the members exported, taken from the same list the bytes were made from.
    log(QStringLiteral("Exported %1 checked member(s) to %2").arg(count).arg(path));
}

void CorvaneApp::open_excel_csv_import() {
    const QString path = prompts.open_file(
        root, QStringLiteral("Select Excel (.xlsx), CSV, or tab-delimited text file"),
        {{QStringLiteral("Excel/CSV/Text files"), QStringLiteral("*.xlsx *.csv *.txt")},
         {QStringLiteral("Excel files"), QStringLiteral("*.xlsx")},
         {QStringLiteral("CSV files"), QStringLiteral("*.csv")},
         {QStringLiteral("Text files"), QStringLiteral("*.txt")},
         {QStringLiteral("All files"), QStringLiteral("*.*")}});
    if (path.isEmpty())
        return;

    const QString file_name = QFileInfo(path).fileName();
    // The extension is taken from the last dot and lower-cased, so "List.XLSX" is read as a
    // workbook. A name with no dot, or with any other extension, goes to the delimited reader.
    const qsizetype dot = file_name.lastIndexOf(u'.');
    const QString extension = dot >= 0 ? file_name.mid(dot).toLower() : QString();

    Rows rows;
    try {
        rows = extension == u".xlsx" ? read_xlsx_rows(path) : read_csv_rows(path);
    } catch (const ImportError& e) {
        prompts.error(root, APP_NAME, QStringLiteral("Could not read that file:\n") + e.text());
        return;
    } catch (const std::bad_alloc&) {
        prompts.error(root, APP_NAME,
                      QStringLiteral("Could not read that file:\nNot enough memory."));
        return;
    }
    // Rows that all lack cells give no columns to map: nothing usable either.
    if (rows.empty() || column_count(rows) == 0) {
        prompts.information(root, APP_NAME, QStringLiteral("No rows were found in that file."));
        return;
    }
    // The rows are moved into the mapping dialog; the command does not wait for the dialog to
    // close.
    _open_column_mapping_dialog(std::move(rows), file_name);
}

}  // namespace corvane
