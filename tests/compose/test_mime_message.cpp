/*
 * Tests the MIME builder and serialiser. build_message turns a sender, recipient, subject, a plain
 * and an HTML body and file paths into a MimePart tree, and serialise_message writes that tree as
 * text with LF line ends. The encoders for header values and parameters and the image sniffer are
 * also called directly. Most tests first check the tree's shape or the exact lines written, then
 * hand the text to a Python script via testing::run_python; check_with_python and compare_part
 * match its JSON report, part by part, against the tree. Every fixture file lives in one temporary
 * directory shared by all test slots, and make overwrites a file of the same name.
 */
#include "compose/body_rendering.h"
#include "compose/mime_message.h"
#include "python_oracle.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace corvane;

namespace {

// Sender, recipient and subject for most tests; the worked example expects them unchanged in its
// From, To and Subject lines.
const QString FROM = QStringLiteral("club@example.org");
const QString TO = QStringLiteral("ann@example.org");
const QString SUBJECT = QStringLiteral("Pellavant - Update");

// The length is given explicitly so the array holds exactly the eight signature bytes;
// image_subtype reports png for these bytes alone.
const QByteArray PNG_SIGNATURE("\x89PNG\r\n\x1A\n", 8);

QByteArray filler(qsizetype size, int seed) {
    // Uninitialized is enough because the loop writes every byte.
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) data[i] = char((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return data;
}

// The signature makes the content sniff as png whatever the file is called; different seeds keep
// several images distinct.
QByteArray png_bytes(int seed = 1) { return PNG_SIGNATURE + filler(300, seed); }
QByteArray pdf_bytes() { return QByteArray("%PDF-1.4\n") + filler(1000, 5); }

// Mirrors the serialiser's base64 body layout of 76-character lines, the last one shorter. For
// png_bytes() (308 bytes) the 412 base64 characters give five lines of 76 and one of 32.
QList<QByteArray> base64_lines(const QByteArray& data) {
    const QByteArray b64 = data.toBase64();
    QList<QByteArray> lines;
    for (qsizetype i = 0; i < b64.size(); i += 76) lines << b64.mid(i, 76);
    return lines;
}

// The tree's shape in one line, e.g. "mixed(related(alternative(text/plain,text/html)),...)".
QString shape(const MimePart& part) {
    // A leaf reports its full type, such as "application/pdf".
    QString type = part.content_type();
    if (!part.is_multipart()) return type;
    QStringList children;
    for (const auto& child : part.children) children << shape(child);
    // mid(10) drops the ten characters of "multipart/", so "multipart/mixed" becomes "mixed".
    return type.mid(10) + u'(' + children.join(u',') + u')';
}

// Line breaks as a 7bit or quoted-printable body carries them after decoding.
QByteArray with_lf_breaks(QByteArray text) {
    // CR LF must be replaced before a lone CR; otherwise each CR LF would turn into two line
    // feeds.
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    return text;
}

}  // namespace

// Every slot shares m_dir; QTemporaryDir removes it with everything in it when the object is
// destroyed.
class MimeMessageTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // Writes a fixture and returns its full path. QFile's WriteOnly truncates, so rewriting a name
    // replaces the old content. qFatal stops the whole run, because QVERIFY cannot be used in a
    // function that returns a value.
    QString make(const QString& name, const QByteArray& content) {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            qFatal("cannot write fixture");
        return path;
    }

    // Parses the text with Python's email package and compares everything it reports with
    // the tree that was serialised.
    void check_with_python(const MimePart& tree, const QByteArray& text) {
        // A single message.eml is reused; Truncate stops a shorter text from keeping the tail of
        // an earlier one.
        const QString file = m_dir.filePath(QStringLiteral("message.eml"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(text), text.size());
        f.close();
        QByteArray out;
        QString error;
        QVERIFY2(testing::run_python(QStringLiteral("email_oracle.py"), {file}, {}, &out, &error),
                 qPrintable(error));
        // The script prints a JSON array with one object per file passed, so one file must give
        // exactly one element.
        const QJsonArray parsed = QJsonDocument::fromJson(out).array();
        QCOMPARE(parsed.size(), 1);
        compare_part(tree, parsed[0].toObject(), QStringLiteral("top"));
    }

    // Recurses along the tree. where names the part as a path such as "top/0/1" in failure
    // messages. Each QCOMPARE returns only from the current call, so the caller keeps going after
    // a failure in a child.
    void compare_part(const MimePart& part, const QJsonObject& seen, const QString& where) {
        const QByteArray at = where.toUtf8();
        // Any defect the parser noted fails the check, and the message prints the list.
        QVERIFY2(seen[u"defects"].toArray().isEmpty(),
                 QByteArray(at + ' ' + QJsonDocument(seen[u"defects"].toArray()).toJson()).constData());
        QCOMPARE(seen[u"type"].toString(), part.content_type());
        // Headers: same names in the same order, unstructured values decoded back to the text.
        const QJsonArray headers = seen[u"decoded_headers"].toArray();
        QCOMPARE(headers.size(), part.headers.size());
        for (qsizetype i = 0; i < headers.size(); ++i) {
            const QJsonArray h = headers[i].toArray();
            QCOMPARE(h[0].toString(), part.headers[i].name);
            // Values are compared only for parameter-free headers of leaf parts. Headers of
            // multipart parts, including the top part's From, To and Subject, are checked by name
            // and order only.
            if (part.headers[i].params.isEmpty() && !part.is_multipart())
                QVERIFY2(h[1].toString() == part.headers[i].value, at.constData());
        }
        // Content-Type parameters, RFC 2231 ones decoded.
        QList<HeaderParam> expected_params;
        // header returns null when the part has no Content-Type, and then no parameters are
        // expected.
        if (const MimeHeader* ct = part.header(u"Content-Type")) expected_params = ct->params;
        QJsonArray params = seen[u"params"].toArray();
        // The boundary exists only in the serialised text, not in the tree. Its name is checked
        // and it is dropped before the comparison.
        if (part.is_multipart()) {
            QCOMPARE(params.size(), 1);
            QCOMPARE(params[0].toArray()[0].toString(), QStringLiteral("boundary"));
            params = {};
        }
        QCOMPARE(params.size(), expected_params.size());
        for (qsizetype i = 0; i < params.size(); ++i) {
            QCOMPARE(params[i].toArray()[0].toString(), expected_params[i].name);
            QCOMPARE(params[i].toArray()[1].toString(), expected_params[i].value);
        }
        // A missing or null filename in the report reads as an empty string, which matches a part
        // without that parameter.
        const QString filename = part.param(u"Content-Disposition", u"filename");
        QCOMPARE(seen[u"filename"].toString(), filename);
        if (part.is_multipart()) {
            const QJsonArray children = seen[u"children"].toArray();
            QCOMPARE(std::size_t(children.size()), part.children.size());
            // A null preamble means nothing was written before the first delimiter line.
            QVERIFY2(seen[u"preamble"].isNull(), at.constData());
            for (std::size_t i = 0; i < part.children.size(); ++i)
                compare_part(part.children[i], children[qsizetype(i)].toObject(),
                             where + u'/' + QString::number(i));
            return;
        }
        // The script reports payloads in base64 so that arbitrary bytes survive JSON.
        const QByteArray payload = QByteArray::fromBase64(seen[u"payload"].toString().toLatin1());
        const bool base64 = part.header_value(u"Content-Transfer-Encoding") == u"base64";
        // Base64 bodies must come back byte for byte; 7bit and quoted-printable bodies are
        // compared after their line breaks are turned into LF.
        QVERIFY2(payload == (base64 ? part.body : with_lf_breaks(part.body)), at.constData());
        // Only text parts are expected to carry a charset.
        if (part.content_type().startsWith(u"text/"))
            QCOMPARE(seen[u"charset"].toString(), part.param(u"Content-Type", u"charset"));
    }

    // Serialised text uses bare LF, ends with one, and keeps each line to at most 998 characters.
    // Splitting on LF leaves an empty last element, which passes.
    static void check_line_limits(const QByteArray& text) {
        QVERIFY(!text.contains('\r'));
        QVERIFY(text.endsWith('\n'));
        for (const QByteArray& line : text.split('\n')) QVERIFY(line.size() <= 998);
    }

private slots:
    // Fails every slot early if the shared directory could not be created.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The worked example: photo.png and report.pdf, line by line, boundaries read back.
    void photo_and_pdf_text_form() {
        const QString photo = make(QStringLiteral("photo.png"), png_bytes());
        const QString report = make(QStringLiteral("report.pdf"), pdf_bytes());
        // The unsubscribe link fills {unsubscribe_link}, and "Ann" fills {first_name} in both
        // rendered bodies.
        const QString link = build_unsubscribe_link(FROM, TO);
        const RenderedBodies bodies = render_bodies(
            QStringLiteral("Hi {first_name},\n\nNews.\n\nUnsubscribe: {unsubscribe_link}\n"),
            QStringLiteral("Ann"), link);
        const MimePart message = build_message(FROM, TO, SUBJECT, bodies.plain, bodies.html,
                                               {photo, report});
        const QByteArray text = serialise_message(message);
        const QList<QByteArray> lines = text.split('\n');
        QVERIFY(lines.size() > 12);

        // Boundaries take the form of fifteen '=' signs, nineteen digits and "==", quoted at the
        // end of the Content-Type line. The capture is empty when a line does not match.
        const QRegularExpression form(QStringLiteral("boundary=\"(={15}\\d{19}==)\"$"));
        const auto boundary_of = [&](qsizetype line) {
            return form.match(QString::fromLatin1(lines[line])).captured(1).toLatin1();
        };
        const QByteArray a = boundary_of(0);
        const QByteArray b = boundary_of(7);
        const QByteArray c = boundary_of(11);
        QVERIFY(!a.isEmpty() && !b.isEmpty() && !c.isEmpty());
        // Each nesting level needs its own boundary, or an inner delimiter would also end the
        // outer part.
        QVERIFY(a != b && b != c && a != c);

        // Every part starts with Content-Type and MIME-Version; only the top adds From, To and
        // Subject. An empty line ends each header block.
        QList<QByteArray> expected = {
            "Content-Type: multipart/mixed; boundary=\"" + a + '"',
            "MIME-Version: 1.0",
            "From: club@example.org",
            "To: ann@example.org",
            "Subject: Pellavant - Update",
            "",
            "--" + a,
            "Content-Type: multipart/related; boundary=\"" + b + '"',
            "MIME-Version: 1.0",
            "",
            "--" + b,
            "Content-Type: multipart/alternative; boundary=\"" + c + '"',
            "MIME-Version: 1.0",
            "",
            "--" + c,
            "Content-Type: text/plain; charset=\"us-ascii\"",
            "MIME-Version: 1.0",
            "Content-Transfer-Encoding: 7bit",
            ""};
        expected << bodies.plain.toLatin1().split('\n');  // ends with "" for the final line feed
        // The HTML part repeats the plain part's header layout, with the same us-ascii and 7bit
        // choice.
        expected << "--" + c << "Content-Type: text/html; charset=\"us-ascii\""
                 << "MIME-Version: 1.0" << "Content-Transfer-Encoding: 7bit" << "";
        // The serialiser appends one tag to the HTML for the single embedded image; cid:img0
        // matches the image part's Content-ID <img0>.
        const QByteArray html_text =
            bodies.html.toLatin1() +
            "<br><img src=\"cid:img0\" alt=\"photo.png\" style=\"max-width:600px;\"><br>";
        expected << html_text.split('\n');
        // After a closing delimiter an empty line comes before the enclosing part's next
        // delimiter.
        expected << "--" + c + "--" << "" << "--" + b
                 << "Content-Type: image/png; name=\"photo.png\"" << "MIME-Version: 1.0"
                 << "Content-Transfer-Encoding: base64" << "Content-ID: <img0>"
                 << "Content-Disposition: inline; filename=\"photo.png\"" << "";
        // The image body is plain base64 lines; an empty line follows before the related part
        // closes.
        expected << base64_lines(png_bytes());
        // Unlike the image, the PDF's Content-Type carries no name parameter, and its disposition
        // is attachment.
        expected << "" << "--" + b + "--" << "" << "--" + a << "Content-Type: application/pdf"
                 << "MIME-Version: 1.0" << "Content-Transfer-Encoding: base64"
                 << "Content-Disposition: attachment; filename=\"report.pdf\"" << "";
        expected << base64_lines(pdf_bytes());
        expected << "" << "--" + a + "--" << "";  // the closing line ends with a line end
        // Comparing up to the shorter length first reports the first differing line, numbered from
        // 1, with its text; the count is checked afterwards.
        for (qsizetype i = 0; i < qMin(lines.size(), expected.size()); ++i)
            QVERIFY2(lines[i] == expected[i],
                     qPrintable(QStringLiteral("line %1: ").arg(i + 1) +
                                QString::fromLatin1(lines[i])));
        // Compared after the loop, so a length mismatch does not hide the first differing line.
        QCOMPARE(lines.size(), expected.size());
        check_with_python(message, text);
    }

    // Columns are file names relative to m_dir, the expected tree shape, and how many warnings the
    // callback must receive. Missing files are dropped with one warning each. Images join the
    // related part after the alternative part, other files follow as children of mixed, and
    // duplicate paths give duplicate parts.
    void tree_shape_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("shape");
        QTest::addColumn<int>("warnings");
        const QString alt = QStringLiteral("alternative(text/plain,text/html)");
        QTest::newRow("no attachments")
            << QStringList{} << QStringLiteral("mixed(related(") + alt + QStringLiteral("))") << 0;
        QTest::newRow("only other files")
            << QStringList{QStringLiteral("report.pdf"), QStringLiteral("notes.txt")}
            << QStringLiteral("mixed(related(") + alt +
                   QStringLiteral("),application/pdf,text/plain)")
            << 0;
        QTest::newRow("only missing files")
            << QStringList{QStringLiteral("gone.png"), QStringLiteral("gone.pdf")}
            << QStringLiteral("mixed(related(") + alt + QStringLiteral("))") << 2;
        // report.pdf comes first in the list yet appears after the related part; gone.doc is never
        // created and gives the one warning.
        QTest::newRow("images and files in list order")
            << QStringList{QStringLiteral("report.pdf"), QStringLiteral("photo.png"),
                           QStringLiteral("gone.doc"), QStringLiteral("pic.gif")}
            << QStringLiteral("mixed(related(") + alt +
                   QStringLiteral(",image/png,image/gif),application/pdf)")
            << 1;
        QTest::newRow("same file twice")
            << QStringList{QStringLiteral("photo.png"), QStringLiteral("photo.png"),
                           QStringLiteral("report.pdf"), QStringLiteral("report.pdf")}
            << QStringLiteral("mixed(related(") + alt +
                   QStringLiteral(",image/png,image/png),application/pdf,application/pdf)")
            << 0;
    }
    void tree_shape() {
        QFETCH(QStringList, names);
        QFETCH(QString, shape);
        QFETCH(int, warnings);
        // Every row writes the same four fixtures again; the gone.* names are never written, so
        // they stay missing.
        make(QStringLiteral("photo.png"), png_bytes());
        make(QStringLiteral("pic.gif"), QByteArray("GIF89a") + filler(40, 2));
        make(QStringLiteral("report.pdf"), pdf_bytes());
        make(QStringLiteral("notes.txt"), "notes\n");
        QStringList paths;
        for (const QString& n : names) paths << m_dir.filePath(n);
        QStringList log;
        const MimePart message = build_message(FROM, TO, SUBJECT, QStringLiteral("p"),
                                               QStringLiteral("h"), paths,
                                               [&](const QString& line) { log << line; });
        QCOMPARE(::shape(message), shape);
        QCOMPARE(log.size(), warnings);
        for (const QString& line : log)
            QVERIFY(line.startsWith(QStringLiteral("  [WARN] Attachment not found on disk, "
                                                   "skipping: ") +
                                    m_dir.path()));
        // Every part carries MIME-Version, and the top part its three address headers.
        std::function<void(const MimePart&)> versions = [&](const MimePart& part) {
            QCOMPARE(part.header_value(u"MIME-Version"), QStringLiteral("1.0"));
            for (const auto& child : part.children) versions(child);
        };
        versions(message);
        // Five headers: Content-Type and MIME-Version at 0 and 1, as in the worked example, then
        // the three address headers.
        QCOMPARE(message.headers.size(), 5);
        QCOMPARE(message.headers[2].name, QStringLiteral("From"));
        QCOMPARE(message.headers[3].name, QStringLiteral("To"));
        QCOMPARE(message.headers[4].name, QStringLiteral("Subject"));
        check_with_python(message, serialise_message(message));
    }

    void missing_files_reported_on_every_build() {
        // The second path is relative and ends in a space; the warning must repeat it exactly.
        const QStringList paths{QStringLiteral("/nowhere/a.png"), QStringLiteral("rel b.pdf ")};
        QStringList log;
        // Building twice must warn twice: nothing records that a path has already been reported.
        for (int i = 0; i < 2; ++i)
            build_message(FROM, TO, SUBJECT, {}, {}, paths, [&](const QString& l) { log << l; });
        const QString a = QStringLiteral("  [WARN] Attachment not found on disk, skipping: /nowhere/a.png");
        const QString b = QStringLiteral("  [WARN] Attachment not found on disk, skipping: rel b.pdf ");
        QCOMPARE(log, (QStringList{a, b, a, b}));
        // Without a callback they are skipped without a word.
        QCOMPARE(::shape(build_message(FROM, TO, SUBJECT, {}, {}, paths)),
                 QStringLiteral("mixed(related(alternative(text/plain,text/html)))"));
    }

    void images_numbered_in_order() {
        const QString one = make(QStringLiteral("one.png"), png_bytes(1));
        // The length is given explicitly because these bytes contain a NUL.
        const QString two = make(QStringLiteral("two.jpg"),
                                 QByteArray("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) + filler(90, 3));
        // A name with &, an apostrophe and double quotes tests escaping in the HTML and in the
        // header parameter.
        const QString odd = make(QStringLiteral("a&b's \"q\".png"), png_bytes(2));
        const MimePart message = build_message(FROM, TO, SUBJECT, QStringLiteral("p"),
                                               QStringLiteral("<p>Hi</p>"), {one, two, odd});
        const MimePart& related = message.children[0];
        // One alternative part plus three images.
        QCOMPARE(related.children.size(), std::size_t(4));
        // Child 1 of the alternative part is the HTML body. In the alt attributes the double
        // quotes become &quot; while & and the apostrophe stay as written.
        QCOMPARE(QString::fromLatin1(related.children[0].children[1].body),
                 QStringLiteral("<p>Hi</p>"
                                "<br><img src=\"cid:img0\" alt=\"one.png\" style=\"max-width:600px;\"><br>"
                                "<br><img src=\"cid:img1\" alt=\"two.jpg\" style=\"max-width:600px;\"><br>"
                                "<br><img src=\"cid:img2\" alt=\"a&b's &quot;q&quot;.png\" "
                                "style=\"max-width:600px;\"><br>"));
        // Content-IDs count img0, img1, img2 in list order, and each type comes from the content.
        const QStringList ids{QStringLiteral("<img0>"), QStringLiteral("<img1>"),
                              QStringLiteral("<img2>")};
        const QStringList types{QStringLiteral("image/png"), QStringLiteral("image/jpeg"),
                                QStringLiteral("image/png")};
        for (int i = 0; i < 3; ++i) {
            const MimePart& image = related.children[std::size_t(i) + 1];
            QCOMPARE(image.header_value(u"Content-ID"), ids[i]);
            QCOMPARE(image.content_type(), types[i]);
            QCOMPARE(image.header_value(u"Content-Disposition"), QStringLiteral("inline"));
        }
        // The tree holds the raw name; escaping happens only at serialisation, as the next check
        // shows with backslash-escaped quotes.
        QCOMPARE(related.children[3].param(u"Content-Type", u"name"),
                 QStringLiteral("a&b's \"q\".png"));
        const QByteArray text = serialise_message(message);
        QVERIFY(text.contains("Content-Type: image/png; name=\"a&b's \\\"q\\\".png\"\n"));
        check_with_python(message, text);
    }

    void non_ascii_names_and_headers() {
        const QString image = make(QStringLiteral("Gr\u00FC\u00DFe 2024.png"), png_bytes());
        const QString doc = make(QStringLiteral("R\u00E9sum\u00E9 \u6587.pdf"), pdf_bytes());
        // The non-ASCII display name, local part and four-byte character in the subject must all
        // survive as encoded words.
        const MimePart message =
            build_message(QStringLiteral("Club \u00C5 <club@example.org>"),
                          QStringLiteral("j\u00F6rg@example.org"),
                          QStringLiteral("Gr\u00FC\u00DFe aus dem Verein \U0001F426"),
                          QStringLiteral("plain ascii\n"), QStringLiteral("html"), {image, doc});
        const MimePart& alternative = message.children[0].children[0];
        // The plain body is ASCII, so it stays us-ascii.
        QCOMPARE(alternative.children[0].param(u"Content-Type", u"charset"),
                 QStringLiteral("us-ascii"));
        // The HTML is "html" plus the appended tag whose alt holds the non-ASCII file name, so it
        // becomes utf-8 and base64.
        QCOMPARE(alternative.children[1].param(u"Content-Type", u"charset"),
                 QStringLiteral("utf-8"));
        QCOMPARE(alternative.children[1].header_value(u"Content-Transfer-Encoding"),
                 QStringLiteral("base64"));
        const QByteArray text = serialise_message(message);
        // Non-ASCII names use the RFC 2231 utf-8'' percent form. The image carries it on both name
        // and filename; the PDF, as a plain attachment, only on Content-Disposition.
        QVERIFY(text.contains("Content-Type: image/png; name*=utf-8''Gr%C3%BC%C3%9Fe%202024.png\n"));
        QVERIFY(text.contains("Content-Disposition: inline; filename*=utf-8''Gr%C3%BC%C3%9Fe%202024.png\n"));
        QVERIFY(text.contains("Content-Disposition: attachment; filename*=utf-8''R%C3%A9sum%C3%A9%20%E6%96%87.pdf\n"));
        // One encoded word per header, on one line.
        const QRegularExpression subject(QStringLiteral("^Subject: =\\?utf-8\\?[bq]\\?[^?\\s]+\\?=$"),
                                         QRegularExpression::MultilineOption);
        QVERIFY(subject.match(QString::fromLatin1(text)).hasMatch());
        check_with_python(message, text);
    }

    void header_values_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("ASCII unchanged") << QStringLiteral("Hello =?x?= <a@b> \"q\"")
                                         << QByteArray("Hello =?x?= <a@b> \"q\"");
        QTest::newRow("long ASCII not folded")
            << QString(1500, u'x') << QByteArray(1500, 'x');
        QTest::newRow("B shorter") << QStringLiteral("Gr\u00FC\u00DFe")
                                   << QByteArray("=?utf-8?b?R3LDvMOfZQ==?=");
        QTest::newRow("Q shorter") << QStringLiteral("Caf\u00E9 au lait")
                                   << QByteArray("=?utf-8?q?Caf=C3=A9_au_lait?=");
        QTest::newRow("equal lengths give Q") << QStringLiteral("aaaaaa\u00E9")
                                              << QByteArray("=?utf-8?q?aaaaaa=C3=A9?=");
        QTest::newRow("one shorter gives B") << QStringLiteral("aaaaaaa\u00E9")
                                             << QByteArray("=?utf-8?b?YWFhYWFhYcOp?=");
        // In Q form, underscore, '=' and '?' are hex-escaped and a space becomes '_', while
        // "!*+-/" stay as written.
        QTest::newRow("Q escapes its specials")
            << QStringLiteral("x_y=z? \u00E9!*+-/ plain words here")
            << QByteArray("=?utf-8?q?x=5Fy=3Dz=3F_=C3=A9!*+-/_plain_words_here?=");
        // A line break followed by a space or tab is kept as folding, with any CR LF or lone CR
        // written as LF.
        QTest::newRow("folded ASCII kept") << QStringLiteral("a\n b") << QByteArray("a\n b");
        QTest::newRow("CR LF continuation takes LF")
            << QStringLiteral("a\r\n\tb") << QByteArray("a\n\tb");
        QTest::newRow("lone CR continuation takes LF")
            << QStringLiteral("a\r b") << QByteArray("a\n b");
        QTest::newRow("empty") << QString() << QByteArray();
    }
    void header_values() {
        QFETCH(QString, value);
        QFETCH(QByteArray, written);
        QCOMPARE(encode_header_value(QStringLiteral("Subject"), value), written);
    }

    void bare_line_break_refused_data() {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("value");
        QTest::newRow("LF in subject") << QStringLiteral("Subject") << QStringLiteral("a\nb");
        QTest::newRow("CR LF in to") << QStringLiteral("To") << QStringLiteral("a@b\r\nBcc: c@d");
        QTest::newRow("lone CR in from") << QStringLiteral("From") << QStringLiteral("a\rb");
        QTest::newRow("line break at the end") << QStringLiteral("Subject") << QStringLiteral("a\n");
        QTest::newRow("non-ASCII value") << QStringLiteral("Subject") << QStringLiteral("\u00E9\nx");
    }
    // Each row places the value in one header and keeps the defaults in the other two.
    // build_message stays outside the try, so it must accept the value; only serialise_message may
    // throw.
    void bare_line_break_refused() {
        QFETCH(QString, header);
        QFETCH(QString, value);
        const MimePart message =
            build_message(header == u"From" ? value : FROM, header == u"To" ? value : TO,
                          header == u"Subject" ? value : SUBJECT, QStringLiteral("p"),
                          QStringLiteral("h"));
        try {
            serialise_message(message);
            // Reached only if serialisation accepted the bare break.
            QFAIL("serialised");
        } catch (const MessageError& e) {
            // The message names the header that holds the break, which covers a break at the very
            // end and a non-ASCII value too.
            QCOMPARE(e.text(), QStringLiteral("The %1 header holds a line break that is not "
                                              "followed by a space or a tab")
                                   .arg(header));
        }
    }

    // encode_header_param returns the text with its leading "; ". ASCII names are quoted, with
    // backslashes before '"' and '\'. Any other name uses utf-8'' percent encoding, where letters,
    // digits and "_.-~" stay and the apostrophe and parentheses are encoded.
    void file_name_parameters_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("plain") << QStringLiteral("photo.png") << QByteArray("; filename=\"photo.png\"");
        QTest::newRow("quote and backslash")
            << QStringLiteral("a\"b\\c.pdf") << QByteArray("; filename=\"a\\\"b\\\\c.pdf\"");
        QTest::newRow("space and apostrophe")
            << QStringLiteral("it's here.pdf") << QByteArray("; filename=\"it's here.pdf\"");
        QTest::newRow("non-ASCII") << QStringLiteral("Gr\u00FC\u00DFe 1.pdf")
                                   << QByteArray("; filename*=utf-8''Gr%C3%BC%C3%9Fe%201.pdf");
        QTest::newRow("kept characters in RFC 2231 form")
            << QStringLiteral("\u00E9_.-~'()") << QByteArray("; filename*=utf-8''%C3%A9_.-~%27%28%29");
        // A four-byte character becomes four percent-encoded UTF-8 bytes.
        QTest::newRow("four-byte character")
            << QStringLiteral("\U0001F426.png") << QByteArray("; filename*=utf-8''%F0%9F%90%A6.png");
        // A quoted string cannot hold a line break; the encoded form keeps the header intact.
        QTest::newRow("line feed in an ASCII name")
            << QStringLiteral("a\nb.pdf") << QByteArray("; filename*=utf-8''a%0Ab.pdf");
    }
    void file_name_parameters() {
        QFETCH(QString, name);
        QFETCH(QByteArray, written);
        QCOMPARE(encode_header_param({QStringLiteral("filename"), name}), written);
    }

    // image_subtype reads only the leading bytes. The rows, named for the formats they hold, cover
    // each recognised subtype and the near misses that must give nothing: a truncated signature,
    // one or no bytes, and a container that is not an image.
    void image_sniffing_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("subtype");
        const QByteArray soi("\xFF\xD8\xFF", 3);
        QTest::newRow("JFIF") << soi + QByteArray("\xE0\x00\x10JFIF\x00", 8) << QStringLiteral("jpeg");
        QTest::newRow("Exif") << soi + QByteArray("\xE1\x12\x34" "Exif\x00", 8) << QStringLiteral("jpeg");
        QTest::newRow("quantisation table first") << soi + QByteArray("\xDB\x00\x43", 3)
                                                  << QStringLiteral("jpeg");
        QTest::newRow("ICC profile first") << soi + QByteArray("\xE2\x0C\x58ICC_PROFILE", 14)
                                           << QStringLiteral("jpeg");
        QTest::newRow("Adobe segment first") << soi + QByteArray("\xEE\x00\x0E" "Adobe", 8)
                                             << QStringLiteral("jpeg");
        QTest::newRow("JFIF at 6 without SOI") << QByteArray("xxxxxxJFIF") << QStringLiteral("jpeg");
        QTest::newRow("PNG") << PNG_SIGNATURE + QByteArray("\0\0\0\rIHDR", 8) << QStringLiteral("png");
        QTest::newRow("PNG signature alone") << PNG_SIGNATURE << QStringLiteral("png");
        QTest::newRow("GIF87a") << QByteArray("GIF87a\x01\x00") << QStringLiteral("gif");
        QTest::newRow("GIF89a") << QByteArray("GIF89a") << QStringLiteral("gif");
        QTest::newRow("BMP") << QByteArray("BM\x36\x00") << QStringLiteral("bmp");
        QTest::newRow("TIFF little-endian") << QByteArray("II*\0\x08\0\0\0", 8) << QStringLiteral("tiff");
        QTest::newRow("TIFF big-endian") << QByteArray("MM\0*\0\0\0\x08", 8) << QStringLiteral("tiff");
        QTest::newRow("WebP") << QByteArray("RIFF\x24\0\0\0WEBPVP8 ", 16) << QStringLiteral("webp");
        QTest::newRow("WAVE is not an image") << QByteArray("RIFF\x24\0\0\0WAVEfmt ", 16) << QString();
        QTest::newRow("GIF88a") << QByteArray("GIF88a") << QString();
        QTest::newRow("truncated PNG signature") << PNG_SIGNATURE.left(7) << QString();
        QTest::newRow("SOI without marker") << QByteArray("\xFF\xD8", 2) << QString();
        QTest::newRow("one byte") << QByteArray("B") << QString();
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("text") << QByteArray("hello, world") << QString();
    }
    void image_sniffing() {
        QFETCH(QByteArray, head);
        QFETCH(QString, subtype);
        // value_or turns "no result" into an empty subtype for the comparison.
        QCOMPARE(image_subtype(head).value_or(QString()), subtype);
    }

    // Content decides the subtype; content that is no known image goes out as a file.
    void image_content_decides() {
        // The file name says png but the bytes say jpeg; the bytes must win.
        const QString jpeg_as_png = make(QStringLiteral("really-jpeg.png"),
                                         QByteArray("\xFF\xD8\xFF\xE2\x00\x10", 6) + filler(50, 1));
        const QString tiff_as_png =
            make(QStringLiteral("scan.png"), QByteArray("II*\0", 4) + filler(50, 2));
        // Neither of these passes the sniffer, so both must go out as ordinary attachments with a
        // warning.
        const QString junk_jpg = make(QStringLiteral("junk.jpg"), "this is not a picture");
        const QString empty_gif = make(QStringLiteral("empty.gif"), {});
        const QString pdf = make(QStringLiteral("doc.pdf"), pdf_bytes());
        QStringList log;
        const MimePart message = build_message(
            FROM, TO, SUBJECT, QStringLiteral("p"), QStringLiteral("h"),
            {junk_jpg, jpeg_as_png, empty_gif, tiff_as_png, pdf}, [&](const QString& l) { log << l; });
        // The two refused images stay in the message as files typed by their extensions.
        QCOMPARE(::shape(message),
                 QStringLiteral("mixed(related(alternative(text/plain,text/html),image/jpeg,"
                                "image/tiff),application/pdf,image/jpeg,image/gif)"));
        QCOMPARE(log, (QStringList{
                          QStringLiteral("  [WARN] Not a recognised image, attaching it as a file: ") + junk_jpg,
                          QStringLiteral("  [WARN] Not a recognised image, attaching it as a file: ") + empty_gif}));
        // Numbers follow the embedded images only.
        QCOMPARE(message.children[0].children[2].header_value(u"Content-ID"),
                 QStringLiteral("<img1>"));
        QVERIFY(message.children[0].children[0].children[1].body.endsWith(
            "<img src=\"cid:img1\" alt=\"scan.png\" style=\"max-width:600px;\"><br>"));
        // Child 2 of mixed is junk.jpg, read unchanged as an attachment.
        QCOMPARE(message.children[2].header_value(u"Content-Disposition"),
                 QStringLiteral("attachment"));
        QCOMPARE(message.children[2].body, QByteArray("this is not a picture"));
        check_with_python(message, serialise_message(message));
    }

    // The type comes from the last extension only, matched case-insensitively. Compressed files
    // are declared by their compressed type. A name with no real extension, a leading full stop
    // only, an unknown extension or a trailing full stop gives application/octet-stream.
    void attachment_types_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::newRow("pdf") << QStringLiteral("report.pdf") << QStringLiteral("application/pdf");
        QTest::newRow("upper-case PDF") << QStringLiteral("REPORT.PDF") << QStringLiteral("application/pdf");
        QTest::newRow("mixed-case Pdf") << QStringLiteral("r.Pdf") << QStringLiteral("application/pdf");
        QTest::newRow("text") << QStringLiteral("notes.txt") << QStringLiteral("text/plain");
        QTest::newRow("zip") << QStringLiteral("photos.png.zip") << QStringLiteral("application/zip");
        QTest::newRow("docx") << QStringLiteral("letter.docx")
                              << QStringLiteral("application/vnd.openxmlformats-officedocument."
                                                "wordprocessingml.document");
        QTest::newRow("tiff by name") << QStringLiteral("scan.tiff") << QStringLiteral("image/tiff");
        // The table names compressed files by their own type and reports no compression
        // apart, so the compressed form is declared.
        QTest::newRow("gz") << QStringLiteral("data.gz") << QStringLiteral("application/gzip");
        QTest::newRow("tar.gz") << QStringLiteral("data.tar.gz") << QStringLiteral("application/gzip");
        QTest::newRow("pdf.gz") << QStringLiteral("report.pdf.gz") << QStringLiteral("application/gzip");
        // Names the table knows whole (README, Makefile) have no extension all the same.
        QTest::newRow("no extension") << QStringLiteral("README") << QStringLiteral("application/octet-stream");
        QTest::newRow("Makefile") << QStringLiteral("Makefile") << QStringLiteral("application/octet-stream");
        QTest::newRow("leading full stop only") << QStringLiteral(".pdf") << QStringLiteral("application/octet-stream");
        QTest::newRow("unknown extension") << QStringLiteral("x.qqzz") << QStringLiteral("application/octet-stream");
        QTest::newRow("trailing full stop") << QStringLiteral("x.pdf.") << QStringLiteral("application/octet-stream");
    }
    void attachment_types() {
        QFETCH(QString, name);
        QFETCH(QString, type);
        // The content "data" sniffs as no image, so even scan.tiff goes out as an attachment,
        // typed by its name.
        const QString path = make(name, "data");
        // No callback is passed, so the warning for scan.tiff is dropped silently.
        const MimePart message = build_message(FROM, TO, SUBJECT, {}, {}, {path});
        // The related part plus the one file.
        QCOMPARE(message.children.size(), std::size_t(2));
        QCOMPARE(message.children[1].content_type(), type);
        QCOMPARE(message.children[1].param(u"Content-Disposition", u"filename"), name);
    }

    // ASCII text with lines of at most 998 stays us-ascii 7bit, with line breaks normalised to LF.
    // A longer line or a control character switches to quoted-printable, and non-ASCII switches to
    // utf-8 base64.
    void text_parts_data() {
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("charset");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QByteArray>("written");  // the body as serialised; empty: not checked
        QTest::newRow("ASCII, line breaks normalised")
            << QStringLiteral("a\r\nb\rc\nd\n") << QStringLiteral("us-ascii")
            << QStringLiteral("7bit") << QByteArray("a\nb\nc\nd\n");
        QTest::newRow("line of 998 stays 7bit")
            << QString(998, u'x') << QStringLiteral("us-ascii") << QStringLiteral("7bit")
            << QByteArray(998, 'x');
        QTest::newRow("line of 999 is quoted-printable")
            << QString(999, u'x') + u'\n' << QStringLiteral("us-ascii")
            << QStringLiteral("quoted-printable") << QByteArray();
        // Quoted-printable rules in one body: '=' becomes =3D, a space or tab before a break
        // becomes =20 or =09, and long lines get soft breaks after 75 characters. The 997 y's give
        // 13 lines of 75 with "=\n" and a final 22; the encoded "=\x01" follows on that same line.
        QTest::newRow("quoted-printable details")
            << QStringLiteral("a=b \r\nc\t\n") + QString(997, u'y') + QStringLiteral("=\x01")
            << QStringLiteral("us-ascii") << QStringLiteral("quoted-printable")
            << QByteArray("a=3Db=20\nc=09\n") +
                   [] {
                       QByteArray q;
                       for (int i = 0; i < 997; i += 75)
                           q += QByteArray(qMin(75, 997 - i), 'y') + (i + 75 < 997 ? "=\n" : "");
                       return q;
                   }() +
                   "=3D=01";
        QTest::newRow("NUL is quoted-printable") << QStringLiteral("a") + QChar(0) + u'b'
                                                 << QStringLiteral("us-ascii")
                                                 << QStringLiteral("quoted-printable")
                                                 << QByteArray("a=00b");
        QTest::newRow("non-ASCII is base64")
            << QStringLiteral("Gr\u00FC\u00DFe\r\n") << QStringLiteral("utf-8")
            << QStringLiteral("base64") << QByteArray("R3LDvMOfZQ0K\n");
        QTest::newRow("empty") << QString() << QStringLiteral("us-ascii") << QStringLiteral("7bit")
                               << QByteArray();
    }
    void text_parts() {
        QFETCH(QString, plain);
        QFETCH(QString, charset);
        QFETCH(QString, encoding);
        QFETCH(QByteArray, written);
        const MimePart message = build_message(FROM, TO, SUBJECT, plain, QStringLiteral("h"));
        const MimePart& part = message.children[0].children[0].children[0];
        QCOMPARE(part.param(u"Content-Type", u"charset"), charset);
        QCOMPARE(part.header_value(u"Content-Transfer-Encoding"), encoding);
        const QByteArray text = serialise_message(message);
        // start is just past "Content-Transfer-Encoding: " (27 characters), the encoding name, the
        // line's LF and the blank line's LF: 27 + 2 = 29.
        const qsizetype start = text.indexOf(QByteArray("Content-Transfer-Encoding: " + encoding.toLatin1())) +
                                encoding.size() + 29;
        // The body ends before the LF that precedes the next delimiter.
        const qsizetype end = text.indexOf("\n--", start);
        // An empty expected body is compared only in the row whose plain text is empty.
        if (!written.isEmpty() || plain.isEmpty()) QCOMPARE(text.mid(start, end - start), written);
        check_line_limits(text);
        check_with_python(message, text);
    }

    // Many images put all their tags on one line of the HTML text.
    void many_images_keep_lines_short() {
        QStringList paths;
        // Thirty tags of about ninety characters each, all on one HTML line, far exceed 998, so
        // the HTML must become quoted-printable.
        for (int i = 0; i < 30; ++i)
            paths << make(QStringLiteral("picture-with-a-long-name-%1.png").arg(i), png_bytes(i));
        const MimePart message = build_message(FROM, TO, SUBJECT, QStringLiteral("p"),
                                               QStringLiteral("h"), paths);
        QCOMPARE(message.children[0].children[0].children[1].header_value(
                     u"Content-Transfer-Encoding"),
                 QStringLiteral("quoted-printable"));
        const QByteArray text = serialise_message(message);
        check_line_limits(text);
        check_with_python(message, text);
    }

    void unusable_files_skipped() {
        // A folder whose name ends in .png must be refused before any image check.
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("album.png")));
        const QString folder = m_dir.filePath(QStringLiteral("album.png"));
        const QString good = make(QStringLiteral("good.pdf"), pdf_bytes());
        QStringList paths{folder};
        QStringList expected{QStringLiteral("  [WARN] Attachment is a folder, skipping: ") + folder};
#ifdef Q_OS_UNIX
        const QString fifo = m_dir.filePath(QStringLiteral("pipe.pdf"));
        // A FIFO is not a regular file and must be skipped without being read.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        paths << fifo;
        expected << QStringLiteral("  [WARN] Attachment is not a regular file, skipping: ") + fifo;
#endif
#ifdef Q_OS_LINUX
        // A regular file whose read fails (reading a process's memory at offset 0 gives EIO).
        const QString unreadable = QStringLiteral("/proc/self/mem");
        // Placed after the FIFO so its warning comes last in the log.
        paths << unreadable;
#endif
        paths << good;
        QStringList log;
        const MimePart message = build_message(FROM, TO, SUBJECT, {}, {}, paths,
                                               [&](const QString& l) { log << l; });
#ifdef Q_OS_LINUX
        // The read failure adds one more warning; it ends with an error text in parentheses, so
        // only its prefix is compared before it is removed.
        QCOMPARE(log.size(), expected.size() + 1);
        QVERIFY2(log.last().startsWith(
                     QStringLiteral("  [WARN] Attachment could not be read, skipping: /proc/self/mem (")),
                 qPrintable(log.last()));
        log.removeLast();
#endif
        QCOMPARE(log, expected);
        QCOMPARE(::shape(message),
                 QStringLiteral("mixed(related(alternative(text/plain,text/html)),application/pdf)"));
        // The one usable file arrives whole after the unusable ones.
        QCOMPARE(message.children[1].body, pdf_bytes());
    }

    void empty_file_gives_empty_body() {
        const QString empty = make(QStringLiteral("empty.pdf"), {});
        const MimePart message = build_message(FROM, TO, SUBJECT, QStringLiteral("p\n"),
                                               QStringLiteral("h"), {empty});
        const QByteArray text = serialise_message(message);
        // The boundary is taken from the first line, between its quotes. The three LFs are the
        // header line's end, the blank separator, and the LF before the closing delimiter, with no
        // body bytes between them.
        QVERIFY(text.endsWith(QByteArray("Content-Disposition: attachment; filename=\"empty.pdf\"\n\n\n--" +
                                         text.split('\n')[0].split('"')[1] + "--\n")));
        check_with_python(message, text);
    }

    // A boundary must not begin any line it encloses; a colliding one is drawn again.
    void colliding_boundary_drawn_again() {
        QList<QByteArray> offered{"AAA", "BBB", "CCC", "DDD", "EEE", "FFF"};
        qsizetype next = 0;
        const BoundaryFn source = [&] { return offered[next++]; };
        const MimePart message = build_message(FROM, TO, SUBJECT,
                                               QStringLiteral("before\n--BBB-- looks like one\nafter"),
                                               QStringLiteral("h"));
        const QByteArray text = serialise_message(message, source);
        // The count pins how many values the serialiser draws for this tree, the rejected BBB
        // included, and the top part ends up with DDD.
        QCOMPARE(next, qsizetype(6));
        QVERIFY(text.startsWith("Content-Type: multipart/mixed; boundary=\"DDD\"\n"));
        QVERIFY(text.contains("\n--BBB-- looks like one\n"));
        check_with_python(message, text);

        // A source that keeps repeating itself ends in an error, not a loop.
        const BoundaryFn same = [] { return QByteArray("ZZZ"); };
        // Nested parts would enclose lines starting with "--ZZZ", so every later draw collides;
        // the test expects MessageError instead of an endless loop.
        QVERIFY_THROWS_EXCEPTION(MessageError, serialise_message(message, same));
    }

    void random_boundaries_differ_between_messages() {
        const MimePart message = build_message(FROM, TO, SUBJECT, {}, {});
        // The same const tree is serialised twice with the default source, so each serialisation
        // draws its own boundaries.
        const QByteArray first = serialise_message(message).split('\n')[0];
        const QByteArray second = serialise_message(message).split('\n')[0];
        QVERIFY(first != second);
    }

    // Random bodies, names and subjects: every message keeps its lines short and parses
    // back to exactly what went in.
    void random_messages_parse_cleanly() {
        // A fixed seed makes every run build the same 40 messages.
        QRandomGenerator gen(4711);
        // Quotes, backslash, CR, LF, tab, non-ASCII, braces and HTML specials exercise every
        // quoting path.
        const QString alphabet = QStringLiteral("ab -=_.?\"\\'\r\n\t\u00E9\u00FC\u4E2D{}<>&");
        // Long lines only in bodies: headers are never folded, and names have a length limit.
        const auto random_text = [&](int max_len, bool long_lines) {
            QString text;
            // In each step, a pick below 2 adds a run of up to 1499 'L' when long_lines is set.
            // Otherwise a pick below 4 (or below 2 when long lines are off) adds a control
            // character, so control characters come at 2 or 4 percent.
            const int n = int(gen.bounded(max_len));
            for (int i = 0; i < n; ++i) {
                const quint32 pick = gen.bounded(100);
                if (pick < 2 && long_lines)
                    text += QString(int(gen.bounded(1500)), u'L');  // a long line now and then
                else if (pick < 4)
                    text += QChar(char16_t(gen.bounded(0x20)));  // control characters, NUL too
                else
                    text += alphabet[gen.bounded(int(alphabet.size()))];
            }
            return text;
        };
        QStringList files;
        QList<MimePart> messages;
        for (int m = 0; m < 40; ++m) {
            QStringList paths;
            const int count = int(gen.bounded(4));
            for (int k = 0; k < count; ++k) {
                QString stem = random_text(12, false);
                stem.remove(u'/');
                stem.remove(u'\0');
                stem.remove(u'\r');  // keeps names valid and readable on every file system
                stem.remove(u'\n');
                const QStringList extensions{QStringLiteral(".png"), QStringLiteral(".pdf"),
                                             QStringLiteral(".jpg"), QString()};
                // The r<m>-<k> prefix keeps file names distinct across messages and never empty.
                const QString name = QStringLiteral("r%1-%2 ").arg(m).arg(k) + stem +
                                     extensions[gen.bounded(int(extensions.size()))];
                // Up to 2999 random bytes; about half get the PNG signature and so embed as png
                // whatever the extension.
                QByteArray content(int(gen.bounded(3000)), Qt::Uninitialized);
                for (char& c : content) c = char(gen.bounded(256));
                if (gen.bounded(2)) content.prepend(PNG_SIGNATURE);
                paths << make(name, content);
            }
            QString subject = random_text(40, false);
            // A bare line break in a header makes serialisation throw, as bare_line_break_refused
            // shows, so subjects lose theirs.
            subject.replace(u'\r', u' ');
            subject.replace(u'\n', u' ');
            messages << build_message(FROM, TO, subject, random_text(200, true), random_text(200, true),
                                      paths);
            const QByteArray text = serialise_message(messages.last());
            check_line_limits(text);
            const QString file = m_dir.filePath(QStringLiteral("random-%1.eml").arg(m));
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(text), text.size());
            files << file;
        }
        QByteArray out;
        QString error;
        // One Python run parses all 40 files; the array comes back in file order.
        QVERIFY2(testing::run_python(QStringLiteral("email_oracle.py"), files, {}, &out, &error),
                 qPrintable(error));
        const QJsonArray parsed = QJsonDocument::fromJson(out).array();
        QCOMPARE(parsed.size(), messages.size());
        for (qsizetype m = 0; m < messages.size(); ++m) {
            compare_part(messages[m], parsed[m].toObject(), QStringLiteral("message %1").arg(m));
            // Stops at the first failing message so one fault does not bury the report under
            // cascading failures.
            if (QTest::currentTestFailed()) return;
        }
    }

    // Messages of every kind through the second parser.
    void second_parser_agrees_data() {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("html");
        QTest::addColumn<QStringList>("names");
        // The name with & and angle brackets exercises escaping in the rendered HTML.
        const RenderedBodies ann = render_bodies(
            QStringLiteral("Hi {first_name},\n\n---\nLeave: {unsubscribe_link}\n"),
            QStringLiteral("Ann & <Bo>"), build_unsubscribe_link(FROM, TO));
        QTest::newRow("rendered bodies, files of every kind")
            << SUBJECT << ann.plain << ann.html
            << QStringList{QStringLiteral("photo.png"), QStringLiteral("report.pdf"),
                           QStringLiteral("empty.bin"), QStringLiteral("README"),
                           QStringLiteral("pic.gif"), QStringLiteral("a\"b\\c.txt")};
        QTest::newRow("non-ASCII everywhere")
            << QStringLiteral("\u00C9t\u00E9 \u2014 \u6e2c\u8a66 \U0001F426")
            << QStringLiteral("H\u00E9llo\r\nw\u00F6rld\n") << QStringLiteral("<p>\u00FC</p>")
            << QStringList{QStringLiteral("\u00FCbersicht.png"), QStringLiteral("d\u00E9j\u00E0 vu.pdf")};
        // Body lines that look like delimiters, dot lines and "From " lines must come back
        // unchanged.
        QTest::newRow("delimiter-like and dot lines")
            << QStringLiteral("=?utf-8?q?not_decoded?= plain ASCII")
            << QStringLiteral("--\n--==============\n.\n..\nFrom here\n---\n")
            << QStringLiteral("--x--") << QStringList{};
        // A 3000-character plain line, a NUL, and HTML with a 1200-character line ending in a lone
        // CR.
        QTest::newRow("long lines and control characters")
            << QString(400, u's') << QString(3000, u'p') + QStringLiteral("\n\t \n") + QChar(0)
            << QStringLiteral("<td>") + QString(1200, u'h') + QStringLiteral(" </td>\r")
            << QStringList{QStringLiteral("report.pdf")};
        QTest::newRow("empty bodies") << QString() << QString() << QString() << QStringList{};
    }
    void second_parser_agrees() {
        QFETCH(QString, subject);
        QFETCH(QString, plain);
        QFETCH(QString, html);
        QFETCH(QStringList, names);
        QStringList paths;
        for (const QString& n : names) {
            // Content depends only on the name: filler by default, png_bytes for .png, a GIF87a
            // prefix for .gif, and nothing for names starting with "empty".
            QByteArray content = filler(n.size() * 97 + 5, int(n.size()));
            if (n.endsWith(u".png")) content = png_bytes(int(n.size()));
            if (n.endsWith(u".gif")) content = QByteArray("GIF87a") + content;
            if (n.startsWith(u"empty")) content.clear();
            paths << make(n, content);
        }
        const MimePart message = build_message(FROM, TO, subject, plain, html, paths);
        // What went in is what the tree holds.
        QStringList leaves;
        // Every leaf with a filename must hold the exact bytes of the file of that name in m_dir.
        // The count check then proves that no file was dropped.
        std::function<void(const MimePart&)> collect = [&](const MimePart& part) {
            for (const auto& child : part.children) collect(child);
            const QString name = part.param(u"Content-Disposition", u"filename");
            if (!name.isEmpty()) {
                QFile f(m_dir.filePath(name));
                QVERIFY(f.open(QIODevice::ReadOnly));
                QCOMPARE(part.body, f.readAll());
                leaves << name;
            }
        };
        collect(message);
        QCOMPARE(leaves.size(), names.size());
        // The tree keeps the subject as given; encoding happens only at serialisation.
        QCOMPARE(message.header_value(u"Subject"), subject);
        const QByteArray text = serialise_message(message);
        // Only the long-lines row, whose subject starts with 's', skips the line checks.
        if (!subject.startsWith(u's')) check_line_limits(text);
        check_with_python(message, text);
    }
};

// Runs the slots without a GUI application; the .moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(MimeMessageTest)
#include "test_mime_message.moc"
