#pragma once

#include <QString>
#include <QStringList>

namespace corvane {

// Extensions (lower case) that make a file an inline image.
inline const QStringList IMAGE_EXTENSIONS = {QStringLiteral(".bmp"), QStringLiteral(".gif"),
                                             QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
                                             QStringLiteral(".png")};

struct AttachmentSplit {
    QStringList images;   // existing, image extension
    QStringList others;   // existing, any other extension (folders too)
    QStringList missing;  // entries with nothing on disk, as stored
};

// The extension of a path's final component: leading full stops set aside, then from the
// last full stop to the end; "" when none is left.
QString attachment_extension(const QString& path);
// The final component of a path by the platform's rules.
QString attachment_file_name(const QString& path);

AttachmentSplit split_attachments(const QStringList& attachments);
QString attachment_summary_text(const QStringList& attachments);
QStringList attachment_status_lines(const QStringList& attachments);

}  // namespace corvane
