// The preview window on the real application (offscreen): what it shows, the images it
// draws, its template error box, and its send button handing over its own recipients.
#include "compose/body_rendering.h"
#include "tests/app/app_fixture.h"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Builds one member record with its defaults: checked, active and never sent to; the preview tests
// flip `selected` and `status` to control who counts as a recipient.
Json member(const QString& first, const QString& last, const QString& email, bool selected = true,
            const QString& status = QStringLiteral("active")) {
    return Json{{"first_name", first.toStdString()}, {"last_name", last.toStdString()},
                {"email", email.toStdString()},      {"status", status.toStdString()},
                {"selected", selected},              {"last_sent", nullptr}};
}

// Builds a whole data file, members plus settings; each key in `settings_over` replaces the
// default of the same name, so a row needs to give only the settings it varies.
QByteArray document(const Json& members, const Json& settings_over = Json::object()) {
    Json settings = {{"gmail_address", "club@corvane.test"},
                     {"subject", "Club news"},
                     {"body_template", "Hi {first_name},\n\n{unsubscribe_link}\n"},
                     {"seconds_between_sends", 0},
                     {"dry_run", true},
                     {"attachments", Json::array()}};
    for (auto it = settings_over.begin(); it != settings_over.end(); ++it) settings[it.key()] = it.value();
    return QByteArray::fromStdString(Json{{"members", members}, {"settings", settings}}.dump(2));
}

// Returns the first visible preview window, or null when none is showing; the template-error test
// relies on the null to prove that no window opened.
QWidget* preview(AppFixture& f) {
    const auto windows = f.root.findChildren<QWidget*>(QStringLiteral("preview_window"));
    for (QWidget* w : windows)
        if (w->isVisible()) return w;
    return nullptr;
}

// Returns "<absent>" instead of dereferencing a missing label, so a wrong name fails as a readable
// comparison rather than a crash.
QString label_text(QWidget* window, const char* name) {
    auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<absent>");
}

// Writes a striped ARGB image of the given size; a failed save aborts the whole run through
// qFatal, since every later pixel check would be meaningless.
QString save_image(const QString& path, int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32);
    // Even columns blue, odd columns red: keeping every second pixel leaves only blue.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.setPixel(x, y, (x % 2 == 0) ? qRgb(0, 0, 255) : qRgb(255, 0, 0));
    if (!img.save(path)) qFatal("could not write %s", qPrintable(path));
    return path;
}

}  // namespace

class TestPreviewWindow : public QObject {
    Q_OBJECT

private slots:
    // Ann is unchecked and Bo is checked but unsubscribed, so neither counts as a recipient: the
    // preview falls back to the sample member and the send button stays disabled.
    void no_one_checked_shows_the_sample_and_cannot_send() {
        AppFixture f(document(Json::array({member(QStringLiteral("Ann"), QStringLiteral("A"), QStringLiteral("ann@x.test"), false),
                                           member(QStringLiteral("Bo"), QStringLiteral("B"), QStringLiteral("bo@x.test"), true,
                                                  QStringLiteral("unsubscribed"))})));
        f.app->open_preview();
        QWidget* w = preview(f);
        QVERIFY(w);
        QCOMPARE(w->windowTitle(), QStringLiteral("Preview Email"));
        QCOMPARE(label_text(w, "preview_as"),
                 QStringLiteral("Previewing as: Sample Member <sample.member@example.com>  (no one checked - showing sample)"));
        QCOMPARE(label_text(w, "preview_from"), QStringLiteral("From: club@corvane.test"));
        QCOMPARE(label_text(w, "preview_subject"), QStringLiteral("Subject: Club news"));
        // The sample member's first name fills {first_name}, and the link placeholder is shown as
        // bracketed text rather than as a real address.
        QCOMPARE(label_text(w, "preview_body"), QStringLiteral("Hi Sample,\n\n[Unsubscribe link - see below]\n"));
        // Disabled here because there is no one to send to; the next test shows it enabled once a
        // real recipient exists.
        QVERIFY(!w->findChild<QPushButton*>(QStringLiteral("send_now"))->isEnabled());
        // An empty attachment list: the note, and no files row.
        QCOMPARE(label_text(w, "preview_no_attachments"),
                 QStringLiteral("(No attachments configured - Tools > Manage Attachments)"));
        // With no attachments the "no attachments" note replaces the files row, so neither label
        // is expected alongside the other.
        QVERIFY(!w->findChild<QLabel*>(QStringLiteral("preview_files")));
    }

    void the_first_recipient_and_the_link_label_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("body_template");
        QTest::addColumn<QString>("from_row");
        QTest::addColumn<QString>("link_sender");
        QTest::addColumn<QString>("body");
        QTest::newRow("address set, link twice")
            << "club@corvane.test" << "A {unsubscribe_link} B {unsubscribe_link}" << "From: club@corvane.test"
            << "club@corvane.test" << "A [Unsubscribe link - see below] B [Unsubscribe link - see below]";
        // With no sender address the From row reads "(not set)", and the link is built from a
        // placeholder sender instead of from the empty string.
        QTest::newRow("address empty: placeholder sender")
            << "" << "Hi {first_name} {unsubscribe_link}" << "From: (not set)"
            << "your.address@example.com" << "Hi Bo [Unsubscribe link - see below]";
        QTest::newRow("no link in the template, markup stays text")
            << "club@corvane.test" << "<b>Hi</b> {first_name} & co" << "From: club@corvane.test"
            << "club@corvane.test" << "<b>Hi</b> Bo & co";
    }
    void the_first_recipient_and_the_link_label() {
        QFETCH(QString, address);
        QFETCH(QString, body_template);
        QFETCH(QString, from_row);
        QFETCH(QString, link_sender);
        QFETCH(QString, body);
        // Al is unchecked, so the first recipient is Bo Berg; the plus sign in his address checks
        // that it survives into both the heading and the link.
        AppFixture f(document(Json::array({member(QStringLiteral("Al"), QStringLiteral("A"), QStringLiteral("al@x.test"), false),
                                           member(QStringLiteral("Bo"), QStringLiteral("Berg"), QStringLiteral("bo+x@y.test")),
                                           member(QStringLiteral("Cy"), QStringLiteral("C"), QStringLiteral("cy@x.test"))}),
                              Json{{"gmail_address", address.toStdString()}, {"body_template", body_template.toStdString()}}));
        f.app->open_preview();
        QWidget* w = preview(f);
        QVERIFY(w);
        QCOMPARE(label_text(w, "preview_as"), QStringLiteral("Previewing as: Bo Berg <bo+x@y.test>"));
        QCOMPARE(label_text(w, "preview_from"), from_row);
        auto* body_label = w->findChild<QLabel*>(QStringLiteral("preview_body"));
        QCOMPARE(body_label->text(), body);
        // Plain-text format is what keeps the markup row from being interpreted by the label.
        QCOMPARE(body_label->textFormat(), Qt::PlainText);
        QVERIFY(w->findChild<QPushButton*>(QStringLiteral("send_now"))->isEnabled());

        auto* link = w->findChild<QLabel*>(QStringLiteral("preview_unsubscribe"));
        QVERIFY(link);
        QCOMPARE(link->text(), QStringLiteral("\u2192 Unsubscribe"));
        QVERIFY(link->font().underline());
        QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
        // A right click must not open anything; only the left button, checked next, opens the
        // link.
        QTest::mouseClick(link, Qt::RightButton);
        QVERIFY(f.prompts.calls_of(QStringLiteral("open_url")).isEmpty());
        QTest::mouseClick(link, Qt::LeftButton);
        const auto opened = f.prompts.calls_of(QStringLiteral("open_url"));
        QCOMPARE(opened.size(), 1);
        // The expected link comes from the same build_unsubscribe_link the program uses, so the
        // test checks which sender and recipient were passed in, not how the link is spelled.
        QCOMPARE(opened[0].text, build_unsubscribe_link(link_sender, QStringLiteral("bo+x@y.test")));
    }

    // Four attachments in mixed order: a wide PNG, an unreadable file named .png, a JPEG, and a
    // square file with an upper-case .PNG extension. Two images and two captions should result,
    // laid out in list order.
    void images_are_drawn_reduced_or_captioned() {
        AppFixture f(document(Json::array({member(QStringLiteral("Ann"), QStringLiteral("A"), QStringLiteral("ann@x.test"))})));
        const QString wide = save_image(f.home.file(QStringLiteral("wide.png")), 1000, 400);
        const QString square = save_image(f.home.file(QStringLiteral("square.PNG")), 999, 999);
        const QString bad = f.home.file(QStringLiteral("bad.png"));
        {
            QFile b(bad);
            QVERIFY(b.open(QIODevice::WriteOnly));
            // Text bytes under a .png name, so decoding fails; this is the only entry expected to
            // log a warning.
            b.write("this is not a PNG");
        }
        const QString photo = save_image(f.home.file(QStringLiteral("photo.jpg")), 20, 20);
        {
            std::lock_guard guard(f.app->data->lock);
            // Attachments are set under the data lock, as the program's own threads read the
            // settings under it; the list order here sets the layout order checked below.
            f.app->data->settings.set_attachments({wide, bad, photo, square});
        }
        f.app->open_preview();
        QWidget* w = preview(f);
        QVERIFY(w);
        const auto images = w->findChildren<QLabel*>(QStringLiteral("preview_image"));
        QCOMPARE(images.size(), 2);
        const QImage first = images[0]->pixmap().toImage();
        QCOMPARE(first.size(), QSize(500, 200));
        // Every second pixel kept, not smoothed: only the blue columns are left.
        QCOMPARE(first.pixel(0, 0), qRgb(0, 0, 255));
        // Pixel (1,0) is still blue: the reduced image takes source columns 0, 2, 4 … with no
        // blending, so the red odd columns leave no trace.
        QCOMPARE(first.pixel(1, 0), qRgb(0, 0, 255));
        QCOMPARE(first.pixel(499, 199), qRgb(0, 0, 255));
        QCOMPARE(images[1]->pixmap().size(), QSize(999, 999));

        const auto captions = w->findChildren<QLabel*>(QStringLiteral("preview_caption"));
        QCOMPARE(captions.size(), 2);
        QCOMPARE(captions[0]->text(),
                 QStringLiteral("[Image embedded in email: bad.png - preview not available for this file type]"));
        // The JPEG gets a caption without a decoding attempt; only bad.png appears among the
        // warnings.
        QCOMPARE(captions[1]->text(),
                 QStringLiteral("[Image embedded in email: photo.jpg - preview not available for this file type]"));
        const QStringList warnings = f.log_messages().filter(QStringLiteral("  [WARN] Could not render preview for "));
        QCOMPARE(warnings.size(), 1);
        // The prefix up to "bad.png: " is 47 characters, so requiring a size above 48 demands a
        // reason of at least two characters after it.
        QVERIFY2(warnings[0].startsWith(QStringLiteral("  [WARN] Could not render preview for bad.png: ")) &&
                     warnings[0].size() > 48,
                 qPrintable(warnings[0]));
        // In list order in the frame: wide image, bad caption, jpg caption, square image.
        QVERIFY(images[0]->y() < captions[0]->y() && captions[0]->y() < captions[1]->y() &&
                captions[1]->y() < images[1]->y());
        QVERIFY(!w->findChild<QLabel*>(QStringLiteral("preview_no_attachments")));
        // The app holds the two drawn images while the window is open; the QPointer turns null
        // only once the window is destroyed, after which the list must be empty.
        QCOMPARE(f.app->_preview_images.size(), 2);
        QPointer<QWidget> guard(w);
        w->close();
        QTRY_VERIFY(guard.isNull());
        QCOMPARE(f.app->_preview_images.size(), 0);
    }

    void the_files_row_data() {
        QTest::addColumn<bool>("with_others");
        QTest::addColumn<bool>("with_missing");
        // An empty expected string means that no files row should appear.
        QTest::addColumn<QString>("expected");  // "" = no row
        QTest::newRow("others and missing") << true << true
                                            << "File attachment(s): report.pdf, notes.txt   MISSING on disk: gone.pdf, lost/x.png";
        QTest::newRow("only missing") << false << true << "MISSING on disk: gone.pdf, lost/x.png";
        QTest::newRow("only others") << true << false << "File attachment(s): report.pdf, notes.txt";
    }
    void the_files_row() {
        QFETCH(bool, with_others);
        QFETCH(bool, with_missing);
        QFETCH(QString, expected);
        AppFixture f(document(Json::array({member(QStringLiteral("Ann"), QStringLiteral("A"), QStringLiteral("ann@x.test"))})));
        QStringList list;
        for (const char* name : {"report.pdf", "notes.txt"}) {
            QFile file(f.home.file(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
            // The full path goes into the list, but the row shows only the file name; the QFile
            // closes when the loop body ends.
            if (with_others) list << file.fileName();
        }
        // Missing entries are shown as stored (relative to nothing that exists here).
        if (with_missing) list << QStringLiteral("gone.pdf") << QStringLiteral("lost/x.png");
        {
            std::lock_guard guard(f.app->data->lock);
            f.app->data->settings.set_attachments(list);
        }
        f.app->open_preview();
        QWidget* w = preview(f);
        QVERIFY(w);
        QCOMPARE(label_text(w, "preview_files"), expected);
        // Any configured attachment, even a missing one, suppresses the "no attachments" note.
        QVERIFY(!w->findChild<QLabel*>(QStringLiteral("preview_no_attachments")));
    }

    void template_errors_give_the_box_and_no_window_data() {
        QTest::addColumn<QString>("body_template");
        QTest::addColumn<QString>("error_end");
        // Placeholder names are matched exactly, so {First_Name} is unknown, and the message ends
        // with that name quoted. The other rows only require some detail after the prefix.
        QTest::newRow("undefined placeholder") << "Hi {First_Name}" << "'First_Name'";
        QTest::newRow("positional field") << "Hi {0}" << "";
        QTest::newRow("empty field") << "Hi {}" << "";
        QTest::newRow("lone brace") << "Hi { there" << "";
        QTest::newRow("closing brace") << "Hi } there" << "";
    }
    void template_errors_give_the_box_and_no_window() {
        QFETCH(QString, body_template);
        QFETCH(QString, error_end);
        AppFixture f(document(Json::array({member(QStringLiteral("Ann"), QStringLiteral("A"), QStringLiteral("ann@x.test"))}),
                              Json{{"body_template", body_template.toStdString()}}));
        const QStringList log_before = f.log_messages();
        f.app->open_preview();
        QVERIFY(!preview(f));
        const auto errors = f.prompts.calls_of(QStringLiteral("error"));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0].title, QStringLiteral("Corvane"));
        // The prefix is 42 characters, so a size above 42 means some detail follows it; an empty
        // `error_end` matches any ending.
        QVERIFY2(errors[0].text.startsWith(QStringLiteral("Template error - check your placeholders: ")) &&
                     errors[0].text.size() > 42 && errors[0].text.endsWith(error_end),
                 qPrintable(errors[0].text));
        // A template error produces the box alone and adds nothing to the log.
        QCOMPARE(f.log_messages(), log_before);
    }

    void send_now_closes_and_confirms_its_own_recipients() {
        AppFixture f(document(Json::array({member(QStringLiteral("Ann"), QStringLiteral("A"), QStringLiteral("ann@x.test")),
                                           member(QStringLiteral("Bo"), QStringLiteral("B"), QStringLiteral("bo@x.test"))})));
        {
            std::lock_guard guard(f.app->data->lock);
            // A password is set because the confirmation checks credentials before it asks
            // anything, even in a dry run.
            f.app->data->settings.set_app_password(QStringLiteral("secret"));
        }
        f.app->open_preview();
        QPointer<QWidget> w = preview(f);
        QVERIFY(w);
        // The list changes after the preview opened: the preview keeps what it took.
        {
            std::lock_guard guard(f.app->data->lock);
            // Bo is unchecked and Cy added after the preview opened; the question still says 2 and
            // both Ann and Bo are mailed, so the preview sends the list it captured when it
            // opened.
            f.app->data->members[1]->set_selected(false);
            f.app->data->members.push_back(MemberRecord::make_new(QStringLiteral("Cy"), QStringLiteral("C"), QStringLiteral("cy@x.test")));
        }
        // The answer is queued before the click because the yes/no prompt is asked while the click
        // is being handled.
        f.prompts.yes_no_answers.enqueue(true);
        QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("send_now")), Qt::LeftButton);
        // The send button closes its own preview window before the run goes on.
        QTRY_VERIFY(w.isNull());
        const auto questions = f.prompts.calls_of(QStringLiteral("yes_no"));
        QCOMPARE(questions.size(), 1);
        QCOMPARE(questions[0].text, QStringLiteral("DRY RUN: send to 2 checked member(s)?"));
        QTRY_VERIFY(f.log_messages().contains(QStringLiteral("Done. Sent: 2, Failed: 0")));
        QVERIFY(f.log_messages().contains(QStringLiteral("[1/2] Would send to Ann A <ann@x.test>")));
        QVERIFY(f.log_messages().contains(QStringLiteral("[2/2] Would send to Bo B <bo@x.test>")));
        // The sending flag is cleared once the dry run finishes.
        QVERIFY(!f.app->sending->load());
    }

    void close_only_closes() {
        AppFixture f(document(Json::array({member(QStringLiteral("Ann"), QStringLiteral("A"), QStringLiteral("ann@x.test"))})));
        f.app->open_preview();
        // Each call opens a new window rather than reusing an open one.
        f.app->open_preview();  // two may stand open at once
        QCOMPARE(f.root.findChildren<QWidget*>(QStringLiteral("preview_window")).size(), 2);
        QPointer<QWidget> w = preview(f);
        // `preview` returns the first visible window; its close button destroys that window alone
        // and raises no prompt, leaving the other standing.
        QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("preview_close")), Qt::LeftButton);
        QTRY_VERIFY(w.isNull());
        QVERIFY(f.prompts.calls.isEmpty());
        QCOMPARE(f.root.findChildren<QWidget*>(QStringLiteral("preview_window")).size(), 1);
    }
};

QTEST_MAIN(TestPreviewWindow)
#include "test_preview_window.moc"
