/*
 * Builds spreadsheet packages and plain files for the import tests. Small string builders produce
 * the workbook, relationship, worksheet and shared-string XML. simple_workbook combines them into
 * the list of parts for a one-sheet workbook, and write_package stores any such list as ZIP
 * entries through libzip. write_bytes covers the delimited-text cases with raw bytes.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <utility>
#include <vector>

#include <zip.h>

namespace corvane::testing {

using Parts = QList<std::pair<QString, QByteArray>>;

// Writes a ZIP package holding exactly the given parts, deflated, in the given order.
inline bool write_package(const QString& path, const Parts& parts) {
    int code = 0;
    // ZIP_TRUNCATE empties any file already at the path, so a reused path never keeps entries from
    // an earlier package.
    zip_t* zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!zip)
        return false;
    std::vector<QByteArray> kept;  // libzip reads the buffers only at zip_close
    kept.reserve(size_t(parts.size()));
    for (const auto& [name, bytes] : parts) {
        kept.push_back(bytes);
        zip_source_t* source =
            zip_source_buffer(zip, kept.back().constData(), zip_uint64_t(kept.back().size()), 0);
        // zip_file_add takes ownership of the source only on success. On failure the source is
        // freed here, and zip_discard closes the archive without writing it.
        if (!source || zip_file_add(zip, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            zip_discard(zip);
            return false;
        }
    }
    // zip_close is where the entries are actually written. kept is still alive at this point, and
    // a write error makes the function return false.
    return zip_close(zip) == 0;
}

// Returns true only if the file opened and every byte was written. Empty bytes give an empty file
// and true.
inline bool write_bytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Parts of a minimal workbook whose first sheet holds sheet_data (the children of
// sheetData), with an optional shared-string part.
inline QByteArray ns_m() {
    // Namespace URIs, inserted as attribute values by the builders below.
    return QByteArrayLiteral("http://schemas.openxmlformats.org/spreadsheetml/2006/main");
}
inline QByteArray ns_r() {
    return QByteArrayLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
}

// sheets goes in verbatim between the sheets tags. An empty value gives a workbook that lists no
// sheets.
inline QByteArray workbook_xml(const QByteArray& sheets) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook xmlns=\"" +
           ns_m() + "\" xmlns:r=\"" + ns_r() + "\"><sheets>" + sheets + "</sheets></workbook>";
}

inline QByteArray rels_xml(const QByteArray& relationships) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"http://"
           "schemas.openxmlformats.org/package/2006/relationships\">" +
           relationships + "</Relationships>";
}

// Every relationship is typed as a worksheet. id has to equal the r:id of a sheet element for that
// sheet to resolve to target.
inline QByteArray rel(const QByteArray& id, const QByteArray& target) {
    return "<Relationship Id=\"" + id +
           "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
           "worksheet\" Target=\"" +
           target + "\"/>";
}

// sheet_data is inserted unescaped, so callers pass well-formed row and cell XML.
inline QByteArray sheet_xml(const QByteArray& sheet_data) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet xmlns=\"" + ns_m() +
           "\"><sheetData>" + sheet_data + "</sheetData></worksheet>";
}

inline QByteArray shared_xml(const QByteArray& items) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sst xmlns=\"" + ns_m() + "\">" + items +
           "</sst>";
}

// The usual layout: one sheet rId1 -> worksheets/sheet1.xml.
inline Parts simple_workbook(const QByteArray& sheet_data, const QByteArray& shared = {}) {
    // Part order here is the entry order in the ZIP: workbook, then its relationships, then the
    // sheet.
    Parts parts{
        {QStringLiteral("xl/workbook.xml"),
         workbook_xml("<sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/>")},
        {QStringLiteral("xl/_rels/workbook.xml.rels"),
         rels_xml(rel("rId1", "worksheets/sheet1.xml"))},
        {QStringLiteral("xl/worksheets/sheet1.xml"), sheet_xml(sheet_data)},
    };
    // This tests for null, not for empty. The default {} adds no shared-string part, while an
    // empty non-null array adds an sst element with no items.
    if (!shared.isNull())
        parts.append({QStringLiteral("xl/sharedStrings.xml"), shared_xml(shared)});
    return parts;
}

}  // namespace corvane::testing
