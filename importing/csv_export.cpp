/*
 * Writes members as comma-separated text. csv_field quotes single values, and export_csv_bytes
 * builds the whole UTF-8 text. write_export_file saves through QSaveFile, so a failure leaves an
 * existing file in place, except after the direct-write fallback.
 */
#include "importing/csv_export.h"

#include <QSaveFile>

namespace corvane {

QString csv_field(const QString& value) {
    const bool needs_quotes = value.contains(u',') || value.contains(u'"') ||
                              value.contains(u'\r') || value.contains(u'\n');
    if (!needs_quotes)
        return value;
    QString quoted = value;
    // Inner quotes are doubled before wrapping, so say "hi" becomes "say ""hi""".
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

QByteArray export_csv_bytes(const std::vector<MemberPtr>& members) {
    QString text = QStringLiteral("first_name,last_name,email\r\n");
    for (const MemberPtr& m : members) {
        text += csv_field(m->first_name()) + u',' + csv_field(m->last_name()) + u',' +
                csv_field(m->email()) + u"\r\n";
    }
    return text.toUtf8();
}

void write_export_csv(const QString& path, const std::vector<MemberPtr>& members) {
    write_export_file(path, export_csv_bytes(members));
}

void write_export_file(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // a folder we may not create files in can still hold a file we may overwrite
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        throw ExportError(file.errorString());
    if (file.write(bytes) != bytes.size()) {
        const QString why = file.errorString();
        // Cancelling keeps a partial write from replacing the old file.
        file.cancelWriting();
        throw ExportError(why);
    }
    if (!file.commit())
        throw ExportError(file.errorString());
}

}  // namespace corvane
