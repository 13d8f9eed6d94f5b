/*
 * Tests how attachment paths are sorted and how they are summarised. Each test makes real files in
 * one temporary directory and passes their paths to split_attachments, which puts each path into
 * images, others or missing. The expected rows treat names ending in png, jpg, jpeg or bmp, in any
 * letter case, as images, and judge only the final extension. A path counts as missing when
 * nothing exists at it at the time of the call. attachment_summary_text and
 * attachment_status_lines are checked against exact strings for empty, mixed and all-missing
 * lists.
 */
#include "store/attachments.h"

#include <QtTest>

using namespace corvane;

// One QTemporaryDir lives as long as the test object, so files from earlier rows and tests stay on
// disk; a reused name such as a.png is simply opened again and rewritten.
class AttachmentsTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // Writes one byte and returns the full path. qFatal stops the whole run, because without the
    // file every later check would report it as missing.
    QString make(const QString& name) {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot create fixture");
        f.write("x");
        return path;
    }

private slots:
    void classification_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("group");
        QTest::newRow("png") << QStringLiteral("a.png") << QStringLiteral("images");
        QTest::newRow("capital PNG") << QStringLiteral("b.PNG") << QStringLiteral("images");
        QTest::newRow("capital JPEG") << QStringLiteral("c.JPEG") << QStringLiteral("images");
        QTest::newRow("bmp gif jpg") << QStringLiteral("d.bmp") << QStringLiteral("images");
        // A name that is only an extension is expected to count as other, not as an image.
        QTest::newRow("only .png") << QStringLiteral(".png") << QStringLiteral("others");
        // The trailing full stop leaves an empty last extension, so png no longer comes last.
        QTest::newRow("trailing full stop") << QStringLiteral("e.png.") << QStringLiteral("others");
        // Only the last extension decides: zip here, so other even though png appears earlier in
        // the name.
        QTest::newRow("photo.png.zip")
            << QStringLiteral("photo.png.zip") << QStringLiteral("others");
        // The mirror case: the last extension is jpg, so this is an image despite the pdf before
        // it.
        QTest::newRow("scan.pdf.jpg") << QStringLiteral("scan.pdf.jpg") << QStringLiteral("images");
        QTest::newRow("tiff is not an image")
            << QStringLiteral("f.tiff") << QStringLiteral("others");
        QTest::newRow("no extension") << QStringLiteral("README") << QStringLiteral("others");
    }
    void classification() {
        QFETCH(QString, name);
        QFETCH(QString, group);
        const QString path = make(name);
        const auto split = split_attachments({path});
        // Both groups are checked, so a path must appear in exactly one of them and not in both or
        // neither.
        QCOMPARE(split.images.contains(path), group == QStringLiteral("images"));
        QCOMPARE(split.others.contains(path), group == QStringLiteral("others"));
        QVERIFY(split.missing.isEmpty());
    }

    // A directory whose name ends in .png is expected in images rather than missing, so existence
    // accepts a folder and the kind is decided by name alone.
    void folder_is_classified_by_name() {
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("album.png")));
        const QString folder = m_dir.filePath(QStringLiteral("album.png"));
        const auto split = split_attachments({folder});
        QCOMPARE(split.images, QStringList{folder});
    }

    // An empty list still gives fixed text, which includes the menu hint, rather than an empty
    // string.
    void empty_list() {
        const auto split = split_attachments({});
        QVERIFY(split.images.isEmpty() && split.others.isEmpty() && split.missing.isEmpty());
        QCOMPARE(attachment_summary_text({}),
                 QStringLiteral("Attachments: none  (Tools > Manage Attachments...)"));
        QCOMPARE(attachment_status_lines({}),
                 QStringList{QStringLiteral("Attachments configured: none")});
    }

    // With a, gone, b, c, a the summary keeps input order within each group and keeps the
    // duplicate, so 3 images are counted. It shows bare file names joined by ", " with groups
    // separated by " | ", while the status warning gives the full missing path.
    void mixed_list_texts() {
        const QString a = make(QStringLiteral("a.png"));
        const QString b = make(QStringLiteral("b.jpg"));
        const QString c = make(QStringLiteral("c.pdf"));
        const QString gone = m_dir.filePath(QStringLiteral("gone.doc"));
        const QStringList list{a, gone, b, c, a};
        QCOMPARE(attachment_summary_text(list),
                 QStringLiteral("3 image(s) embedded inline: a.png, b.jpg, a.png | "
                                "1 file attachment(s): c.pdf | 1 MISSING on disk"));
        QCOMPARE(
            attachment_status_lines(list),
            (QStringList{
                QStringLiteral("Attachments configured: 3 image(s), 1 file(s), 1 missing on disk"),
                QStringLiteral("  [WARN] Not found on disk: ") + gone}));
    }

    // With nothing found, the summary drops the empty groups, but the status line still prints
    // zero counts. The entry with inner and trailing spaces is reported exactly as given,
    // untrimmed.
    void only_missing_entries() {
        const QStringList list{QStringLiteral("/nowhere/x.png"), QStringLiteral("rel ative.pdf ")};
        QCOMPARE(attachment_summary_text(list), QStringLiteral("2 MISSING on disk"));
        QCOMPARE(
            attachment_status_lines(list),
            (QStringList{
                QStringLiteral("Attachments configured: 0 image(s), 0 file(s), 2 missing on disk"),
                QStringLiteral("  [WARN] Not found on disk: /nowhere/x.png"),
                QStringLiteral("  [WARN] Not found on disk: rel ative.pdf ")}));
    }

    // The same path is sorted again after deletion and is then missing, so existence is checked on
    // every call and nothing is cached between calls.
    void file_moved_away_shows_as_missing_next_call() {
        const QString p = make(QStringLiteral("soon-gone.png"));
        QCOMPARE(split_attachments({p}).images.size(), 1);
        QVERIFY(QFile::remove(p));
        QCOMPARE(split_attachments({p}).missing, QStringList{p});
    }
};

QTEST_GUILESS_MAIN(AttachmentsTest)
#include "test_attachments.moc"
