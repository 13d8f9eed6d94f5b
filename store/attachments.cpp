/*
 * Sorts a list of attachment paths by whether something exists on disk and by extension, then
 * renders that sorting as a one-line summary or as status lines. split_attachments is the single
 * place the sorting happens. Both text functions call it afresh on every call and use only the
 * counts and names it returns.
 */
#include "attachments.h"

#include <QFileInfo>

namespace corvane {

QString attachment_file_name(const QString& path) {
    return QFileInfo(path).fileName();
}

QString attachment_extension(const QString& path) {
    const QString name = attachment_file_name(path);
    // Leading full stops are skipped, so ".png" has no extension, while "a.tar.gz" gives ".gz" and
    // "x." gives ".".
    qsizetype start = 0;
    while (start < name.size() && name[start] == u'.')
        ++start;
    const qsizetype dot = name.lastIndexOf(u'.');
    // lastIndexOf gives -1 when there is no dot at all, which is also below start.
    if (dot < start)
        return {};
    return name.mid(dot);
}

AttachmentSplit split_attachments(const QStringList& attachments) {
    AttachmentSplit split;
    for (const QString& entry : attachments) {
        // Anything that exists counts, a folder included; no caching, so a file moved
        // away shows up as missing at the next call.
        if (entry.isEmpty() || !QFileInfo::exists(entry)) {
            // An empty entry is reported as missing without being tested on disk.
            split.missing << entry;
        } else if (IMAGE_EXTENSIONS.contains(attachment_extension(entry).toLower())) {
            split.images << entry;
        } else {
            split.others << entry;
        }
    }
    return split;
}

// Only the final component of each path is shown, joined by ", ". Duplicate names are kept.
static QString joined_names(const QStringList& paths) {
    QStringList names;
    names.reserve(paths.size());
    for (const auto& p : paths)
        names << attachment_file_name(p);
    return names.join(QStringLiteral(", "));
}

QString attachment_summary_text(const QStringList& attachments) {
    if (attachments.isEmpty())
        return QStringLiteral("Attachments: none  (Tools > Manage Attachments...)");
    const AttachmentSplit split = split_attachments(attachments);
    QStringList pieces;
    if (!split.images.isEmpty())
        pieces << QStringLiteral("%1 image(s) embedded inline: %2")
                      .arg(split.images.size())
                      .arg(joined_names(split.images));
    if (!split.others.isEmpty())
        pieces << QStringLiteral("%1 file attachment(s): %2")
                      .arg(split.others.size())
                      .arg(joined_names(split.others));
    if (!split.missing.isEmpty())
        pieces << QStringLiteral("%1 MISSING on disk").arg(split.missing.size());
    // Sections whose list is empty are left out. Two images and one missing entry give "2 image(s)
    // embedded inline: a.png, b.png | 1 MISSING on disk".
    return pieces.join(QStringLiteral(" | "));
}

QStringList attachment_status_lines(const QStringList& attachments) {
    if (attachments.isEmpty())
        return {QStringLiteral("Attachments configured: none")};
    const AttachmentSplit split = split_attachments(attachments);
    QStringList lines;
    // The counts line always comes first and each missing entry follows as stored. Images and
    // other files are counted but not listed.
    lines << QStringLiteral("Attachments configured: %1 image(s), %2 file(s), %3 missing on disk")
                 .arg(split.images.size())
                 .arg(split.others.size())
                 .arg(split.missing.size());
    for (const auto& entry : split.missing)
        lines << QStringLiteral("  [WARN] Not found on disk: ") + entry;
    return lines;
}

}  // namespace corvane
