#pragma once

#include "importing/rows.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace corvane {

// The two namespaces the workbook reader matches: SpreadsheetML main (transitional) for
// every element, and the relationships namespace for the sheet's id attribute.
struct XlsxNamespaces {
    QStringView m;
    QStringView rel;
};
inline constexpr XlsxNamespaces XLSX_NS{
    u"http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    u"http://schemas.openxmlformats.org/officeDocument/2006/relationships"};

// Limits against hostile workbooks.
inline constexpr qint64 XLSX_MAX_PART_BYTES = qint64(512) * 1024 * 1024;  // inflated, per part
inline constexpr qint64 XLSX_RATIO_GRACE_BYTES = qint64(16) * 1024 * 1024;
inline constexpr qint64 XLSX_MAX_RATIO = 100;   // inflated : compressed, past the grace
inline constexpr int XLSX_MAX_COLUMNS = 16384;  // A .. XFD
inline constexpr qint64 XLSX_MAX_CELLS = MAX_IMPORT_CELLS;

// "A" = 0, "Z" = 25, "AA" = 26 ... Case-insensitive. Saturates instead of overflowing on
// absurdly long input.
qint64 _col_letters_to_index(QStringView letters);

// Column of a reference such as "C7" (letters then a digit; the rest is not examined);
// fallback when the reference is absent or of any other form.
qint64 _cell_col_index(std::optional<QStringView> ref, qint64 fallback);

// The rows of the first worksheet of a workbook. Throws ImportError.
Rows read_xlsx_rows(const QString& path);

// A worksheet part's rows and a shared-string part's table, read as read_xlsx_rows reads
// them, or by the complete XML reader alone; for tests that set the two against each other.
// Throw ImportError.
Rows _read_sheet_xml(const QByteArray& xml, const std::vector<QString>& shared, bool full_only);
std::vector<QString> _read_shared_strings_xml(const QByteArray& xml, bool full_only);

// Inflates one part of a ZIP file under the same limits; used to compare reading with
// merely inflating. Throws ImportError.
QByteArray read_zip_part(const QString& path, const QString& part);

}  // namespace corvane
