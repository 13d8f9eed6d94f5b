#pragma once

#include "importing/rows.h"
#include "store/data_document.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace corvane {

// One field, quoted only when it holds a comma, a double quote, CR or LF.
QString csv_field(const QString& value);

// The export text: header row, then first name, last name and address of each member;
// CR LF after every row; UTF-8 without a byte-order mark.
QByteArray export_csv_bytes(const std::vector<MemberPtr>& members);

// Writes bytes to path, replacing any file there only once everything is written.
// Throws ExportError with the reason.
void write_export_file(const QString& path, const QByteArray& bytes);

// export_csv_bytes written with write_export_file.
void write_export_csv(const QString& path, const std::vector<MemberPtr>& members);

}  // namespace corvane
