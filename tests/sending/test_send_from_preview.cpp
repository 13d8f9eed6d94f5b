// Sending from the preview's button through the confirmation, on the real application
// (offscreen), to a real SMTP server with STARTTLS and AUTH on 127.0.0.1.
#include "store/credential_store.h"
#include "tests/app/app_fixture.h"
#include "tests/mail/smtp_fixture.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <curl/curl.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

const QString USER = QString::fromLatin1(SmtpTestServer::USER);
const QString PASSWORD = QString::fromLatin1(SmtpTestServer::PASSWORD);
const QString REFUSED = QStringLiteral("nobody@corvane.test");
// The expected form of a last_sent stamp: date and time to the second, nothing else.
const QRegularExpression STAMP(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));

// Every member here is checked and active, so all of them count as recipients.
Json member(const QString& first, const QString& last, const QString& email) {
    return Json{{"first_name", first.toStdString()}, {"last_name", last.toStdString()},
                {"email", email.toStdString()},      {"status", "active"},
                {"selected", true},                  {"last_sent", nullptr}};
}

// By default the second member is the refused address; passing any other address makes all three
// deliverable.
Json three_members(const QString& second = REFUSED) {
    return Json::array({member(QStringLiteral("Ann"), QStringLiteral("Archer"), QStringLiteral("ann@corvane.test")),
                        member(QStringLiteral("Bo"), QStringLiteral("Birch"), second),
                        member(QStringLiteral("Cy"), QStringLiteral("Cole"), QStringLiteral("cy@corvane.test"))});
}

// Written compactly, so that any save by the program shows as a changed file.
QByteArray document(const Json& members, bool dry_run, int pause = 0, const QString& address = USER) {
    const Json settings = {{"gmail_address", address.toStdString()},
                           {"subject", "Club news \u2013 May"},
                           {"body_template", "Hi {first_name},\n.A line that starts with a dot\n..and two\n\n{unsubscribe_link}\n"},
                           {"seconds_between_sends", pause},
                           {"dry_run", dry_run},
                           {"attachments", Json::array()}};
    // Compact output differs from the program's own saved form, so any rewrite by the program
    // changes the file's bytes.
    return QByteArray::fromStdString(Json{{"members", members}, {"settings", settings}}.dump());
}

QWidget* open_preview_window(AppFixture& f) {
    f.app->open_preview();
    for (QWidget* w : f.root.findChildren<QWidget*>(QStringLiteral("preview_window")))
        if (w->isVisible()) return w;
    return nullptr;
}

// Presses "Looks Good - Send Now" and answers the question; returns the log lines that
// stood before the press.
int press_send_now(AppFixture& f, bool answer = true) {
    // Aborts the run if no window opened, since every caller goes on to click its button.
    QWidget* w = open_preview_window(f);
    if (!w) qFatal("no preview window");
    const int before = int(f.log_messages().size());
    // Queued before the click, because the confirmation is asked inside the click's handling.
    f.prompts.yes_no_answers.enqueue(answer);
    QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("send_now")), Qt::LeftButton);
    // Callers pass this count to `mid` to get only the lines the run wrote.
    return before;
}

// Polls the shared sending flag every 20 ms for up to `ms`, then waits another 50 ms for lines
// posted to the log; returns true only if the run actually ended.
bool wait_until_idle(AppFixture& f, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (f.app->sending->load() && t.elapsed() < ms) QTest::qWait(20);
    QTest::qWait(50);  // lets the last posted lines arrive
    return !f.app->sending->load();
}

// Reads the stamp under the data lock, by index into the members as they stand now, so a deletion
// shifts the indices.
QString stamp_of(AppFixture& f, int i) {
    std::lock_guard guard(f.app->data->lock);
    return f.app->data->members[size_t(i)]->last_sent();
}

}  // namespace

// One server serves every test; `init` clears what it recorded, so each test sees only its own
// messages and logins.
class TestSendFromPreview : public QObject {
    Q_OBJECT
    SmtpTestServer server;

    // Redirects the app's outgoing mail to the given endpoint instead of the real provider.
    void point_at(AppFixture& f, const MailEndpoint& e) { f.app->smtp_endpoint = e; }

private slots:
    void initTestCase() {
        // libcurl's global setup must run before any transfer, and it is done here once for the
        // whole test run.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        QVERIFY(server.start(SmtpTestServer::Options().with_refuse({REFUSED})));
        // The app password comes from the real credential store, as in the program.
        QCOMPARE(CredentialStore::instance().write_password(PASSWORD), QString());
    }
    void init() { server.clear(); }

    void live_send_with_the_second_recipient_refused() {
        AppFixture f(document(three_members(), false));
        point_at(f, server.endpoint());
        QCOMPARE(f.app->data->settings.app_password(), PASSWORD);
        const int before = press_send_now(f);
        QCOMPARE(f.prompts.calls_of(QStringLiteral("yes_no"))[0].text,
                 QStringLiteral("LIVE SEND: send to 3 checked member(s)?"));
        // The flag is already set when the click returns: the run goes on in the background while
        // the test keeps going.
        QVERIFY(f.app->sending->load());
        QVERIFY(wait_until_idle(f));
        // QTRY is needed because the lines arrive from the background run through posted events.
        QTRY_VERIFY(f.log_messages().last().startsWith(QStringLiteral("Done.")));
        // The refusal logs one FAILED line carrying the server's reply, and the run goes on to the
        // third member instead of stopping.
        QCOMPARE(f.log_messages().mid(before),
                 (QStringList{QStringLiteral("[1/3] Sending to Ann Archer <ann@corvane.test>"),
                              QStringLiteral("[2/3] Sending to Bo Birch <nobody@corvane.test>"),
                              QStringLiteral("  [FAILED] RCPT failed: 550 5.1.1 <nobody@corvane.test>: "
                                             "Recipient address rejected: User unknown"),
                              QStringLiteral("[3/3] Sending to Cy Cole <cy@corvane.test>"),
                              QStringLiteral("Done. Sent: 2, Failed: 1")}));
        QVERIFY2(STAMP.match(stamp_of(f, 0)).hasMatch(), qPrintable(stamp_of(f, 0)));
        QCOMPARE(stamp_of(f, 1), QString());
        QVERIFY(STAMP.match(stamp_of(f, 2)).hasMatch());
        const Json saved = Json::parse(AppFixture::data_file().toStdString());
        QCOMPARE(QString::fromStdString(saved["members"][0]["last_sent"].get<std::string>()), stamp_of(f, 0));
        QVERIFY(saved["members"][1]["last_sent"].is_null());
        // The password lives in the credential store, and the data file written with the stamps
        // must not contain it.
        QVERIFY(!AppFixture::data_file().contains(PASSWORD.toUtf8()));

        // What arrived parses and carries the right headers and bodies.
        const QJsonArray parsed = server.parsed_messages();
        QCOMPARE(parsed.size(), 2);
        const QStringList names{QStringLiteral("Ann"), QStringLiteral("Cy")};
        const QStringList tos{QStringLiteral("ann@corvane.test"), QStringLiteral("cy@corvane.test")};
        for (int i = 0; i < 2; ++i) {
            const QJsonObject m = parsed[i].toObject();
            QCOMPARE(m[QStringLiteral("defects")].toArray().size(), 0);
            QCOMPARE(m[QStringLiteral("to")].toString(), tos[i]);
            QCOMPARE(m[QStringLiteral("from")].toString(), USER);
            QCOMPARE(m[QStringLiteral("subject")].toString(), QStringLiteral("Club news \u2013 May"));
            // The plain part carries a mailto link whose subject ends with the recipient's
            // address, with '@' encoded as %40.
            const QString link = QStringLiteral("mailto:club@corvane.test?subject=UNSUBSCRIBE+") +
                                 QString(tos[i]).replace(QLatin1Char('@'), QStringLiteral("%40"));
            QVERIFY2(m[QStringLiteral("plain")].toString().startsWith(
                         QStringLiteral("Hi %1,\n.A line that starts with a dot\n..and two\n\n%2").arg(names[i], link)),
                     qPrintable(m[QStringLiteral("plain")].toString()));
            // Each line break in the plain text becomes "<br>" followed by a newline in the HTML
            // part.
            QVERIFY(m[QStringLiteral("html")].toString().startsWith(QStringLiteral("Hi %1,<br>\n.A line").arg(names[i])));
            QVERIFY(m[QStringLiteral("html")].toString().contains(QStringLiteral(">Unsubscribe</a>")));
        }
        const auto raw = server.messages();
        QCOMPARE(raw[0].mail_from, USER);
        // The envelope carries the sender's address and exactly one recipient per message.
        QCOMPARE(raw[0].rcpt_tos, QStringList{tos[0]});
    }

    void a_wrong_password_gives_one_line_and_saves_nothing() {
        AppFixture f(document(three_members(QStringLiteral("bo@corvane.test")), false));
        point_at(f, server.endpoint());
        {
            std::lock_guard guard(f.app->data->lock);
            f.app->data->settings.set_app_password(QStringLiteral("not the password"));
        }
        const QByteArray file_before = AppFixture::data_file();
        const int before = press_send_now(f);
        QVERIFY(wait_until_idle(f));
        // Waits for one new line, then a further 200 ms, to prove that no second line follows it.
        QTRY_COMPARE(f.log_messages().size(), before + 1);
        QTest::qWait(200);
        const QStringList after = f.log_messages().mid(before);
        QCOMPARE(after.size(), 1);
        QVERIFY2(after[0].startsWith(QStringLiteral("[ERROR] Could not connect/login: ")) &&
                     after[0].contains(QStringLiteral("535")),
                 qPrintable(after[0]));
        // A login failure ends the run before any member is stamped, so the file stays byte for
        // byte the same.
        QCOMPARE(AppFixture::data_file(), file_before);
        QVERIFY(server.messages().isEmpty());

        // A new send can be confirmed at once.
        {
            std::lock_guard guard(f.app->data->lock);
            f.app->data->settings.set_app_password(PASSWORD);
        }
        // The failed run leaves nothing behind that would block or prompt before the next
        // confirmation, and this time all three arrive.
        press_send_now(f);
        QVERIFY(wait_until_idle(f));
        QTRY_COMPARE(f.log_messages().last(), QStringLiteral("Done. Sent: 3, Failed: 0"));
        QCOMPARE(server.messages().size(), 3);
    }

    void certificate_problems_end_the_run_before_it_starts_data() {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<QString>("expected");
        // The expected texts are libcurl's own certificate errors, passed through into the log
        // line.
        QTest::newRow("untrusted") << "rogue" << "SSL certificate problem";
        QTest::newRow("wrong host name") << "wrongname" << "no alternative certificate subject name matches";
    }
    void certificate_problems_end_the_run_before_it_starts() {
        QFETCH(QString, cert);
        QFETCH(QString, expected);
        // A separate server per row, so the shared server keeps its usual certificate.
        SmtpTestServer s;
        QVERIFY(s.start(SmtpTestServer::Options().with_cert(cert)));
        AppFixture f(document(three_members(QStringLiteral("bo@corvane.test")), false));
        point_at(f, s.endpoint());
        const int before = press_send_now(f);
        QVERIFY(wait_until_idle(f));
        QTRY_COMPARE(f.log_messages().size(), before + 1);
        const QString line = f.log_messages().last();
        QVERIFY2(line.startsWith(QStringLiteral("[ERROR] Could not connect/login: ")) && line.contains(expected),
                 qPrintable(line));
        QVERIFY(s.messages().isEmpty());
        // The TLS failure comes before any AUTH, so the server records no login at all.
        QVERIFY(s.logins().isEmpty());
    }

    void a_dry_run_connects_to_nothing_and_saves() {
        // The "silent" fault server only records connection attempts; the 2 s timeouts bound any
        // wait had the app connected.
        SmtpFaultServer watcher;  // records every connection attempt
        QVERIFY(watcher.start(QStringLiteral("silent")));
        AppFixture f(document(three_members(), true));
        point_at(f, watcher.endpoint(2s, 2s));
        const QByteArray file_before = AppFixture::data_file();
        const int before = press_send_now(f);
        QCOMPARE(f.prompts.calls_of(QStringLiteral("yes_no"))[0].text,
                 QStringLiteral("DRY RUN: send to 3 checked member(s)?"));
        QVERIFY(wait_until_idle(f));
        QTRY_COMPARE(f.log_messages().mid(before),
                     (QStringList{QStringLiteral("[1/3] Would send to Ann Archer <ann@corvane.test>"),
                                  QStringLiteral("[2/3] Would send to Bo Birch <nobody@corvane.test>"),
                                  QStringLiteral("[3/3] Would send to Cy Cole <cy@corvane.test>"),
                                  QStringLiteral("Done. Sent: 3, Failed: 0")}));
        // No event means that the dry run never opened a connection.
        QVERIFY(watcher.events().isEmpty());
        // Written by the program (its own form now), with no stamp.
        const QByteArray file_after = AppFixture::data_file();
        // The file changes because the program saves it in its own form, yet no member gets a
        // stamp.
        QVERIFY(file_after != file_before);
        const Json saved = Json::parse(file_after.toStdString());
        for (int i = 0; i < 3; ++i) QVERIFY(saved["members"][size_t(i)]["last_sent"].is_null());
    }

    void a_member_deleted_during_the_run_is_still_mailed() {
        // A one-second pause between sends leaves time to delete Cy after the first send has
        // started.
        AppFixture f(document(three_members(QStringLiteral("bo@corvane.test")), false, 1));
        point_at(f, server.endpoint());
        press_send_now(f);
        QTRY_VERIFY_WITH_TIMEOUT(f.log_messages().contains(QStringLiteral("[1/3] Sending to Ann Archer <ann@corvane.test>")), 15000);
        {
            std::lock_guard guard(f.app->data->lock);
            f.app->data->members.erase(f.app->data->members.begin() + 2);  // Cy
        }
        // The tree is refreshed as it would be after a deletion from the list; the run still mails
        // Cy from the list it took at confirmation.
        f.app->_refresh_tree();
        QVERIFY(wait_until_idle(f));
        QTRY_COMPARE(f.log_messages().last(), QStringLiteral("Done. Sent: 3, Failed: 0"));
        const auto stored = server.messages();
        QCOMPARE(stored.size(), 3);
        QCOMPARE(stored[2].rcpt_tos, QStringList{QStringLiteral("cy@corvane.test")});
        const Json saved = Json::parse(AppFixture::data_file().toStdString());
        // The saved file reflects the deletion: two members, even though three were mailed.
        QCOMPARE(saved["members"].size(), size_t(2));
    }

    void confirming_while_a_run_is_under_way() {
        AppFixture f(document(three_members(QStringLiteral("bo@corvane.test")), false, 1));
        point_at(f, server.endpoint());
        press_send_now(f);
        QVERIFY(f.app->sending->load());
        QPointer<QWidget> second = open_preview_window(f);
        QVERIFY(second);
        // A second preview's send during a run gets an information box instead of a second
        // question, and the running send is not disturbed.
        QTest::mouseClick(second->findChild<QPushButton*>(QStringLiteral("send_now")), Qt::LeftButton);
        QTRY_VERIFY(second.isNull());
        const auto infos = f.prompts.calls_of(QStringLiteral("information"));
        QCOMPARE(infos.size(), 1);
        QCOMPARE(infos[0].text, QStringLiteral("A send is already in progress."));
        QCOMPARE(f.prompts.calls_of(QStringLiteral("yes_no")).size(), 1);
        QVERIFY(wait_until_idle(f));
        QTRY_COMPARE(f.log_messages().last(), QStringLiteral("Done. Sent: 3, Failed: 0"));
        // Only one "Done." line, so no second run was started.
        QCOMPARE(f.log_messages().filter(QStringLiteral("Done.")).size(), 1);
        QCOMPARE(server.messages().size(), 3);
    }

    void the_confirmation_boxes_come_in_order_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("dry_run");
        QTest::addColumn<bool>("no_recipients");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        const QString set_first = QStringLiteral("Set your Gmail address and App Password in Tools > Gmail Settings first.");
        // The checks come in order: credentials first, even for a dry run and even with no
        // recipients; then the recipient count; then the question itself.
        QTest::newRow("no address, even in a dry run") << "" << "pw" << true << false << "error" << set_first;
        QTest::newRow("no password") << "club@corvane.test" << "" << false << false << "error" << set_first;
        QTest::newRow("credentials before recipients") << "" << "pw" << false << true << "error" << set_first;
        QTest::newRow("no recipients") << "club@corvane.test" << "pw" << false << true << "information"
                                       << "No members are checked for sending.";
        QTest::newRow("answered no") << "club@corvane.test" << "pw" << false << false << "yes_no"
                                     << "LIVE SEND: send to 3 checked member(s)?";
    }
    void the_confirmation_boxes_come_in_order() {
        QFETCH(QString, address);
        QFETCH(QString, password);
        QFETCH(bool, dry_run);
        QFETCH(bool, no_recipients);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        AppFixture f(document(three_members(), dry_run, 0, address));
        point_at(f, server.endpoint());
        {
            std::lock_guard guard(f.app->data->lock);
            f.app->data->settings.set_app_password(password);
        }
        // If the question is reached it is answered no, so no row ever starts a run.
        f.prompts.yes_no_answers.enqueue(false);
        std::vector<MemberPtr> recipients;
        // The three members are all checked and active; an empty vector stands for "no one
        // checked".
        if (!no_recipients) recipients = f.app->data->recipients();
        const int before = int(f.log_messages().size());
        // Called directly, without a preview, so the recipients are exactly the vector passed in.
        f.app->_confirm_and_send(recipients);
        // Exactly one prompt: the first failing check ends the sequence before any later box.
        QCOMPARE(f.prompts.calls.size(), 1);
        QCOMPARE(f.prompts.calls[0].kind, kind);
        QCOMPARE(f.prompts.calls[0].title, QStringLiteral("Corvane"));
        QCOMPARE(f.prompts.calls[0].text, text);
        QVERIFY(!f.app->sending->load());
        // Gives any stray posted log line time to arrive before the count is compared.
        QTest::qWait(100);
        QCOMPARE(int(f.log_messages().size()), before);
        QVERIFY(server.logins().isEmpty());
    }

    void closing_the_application_during_a_run() {
        // Held in a unique_ptr so the app can be destroyed partway through the test, while the
        // fixture around it remains.
        auto f = std::make_unique<AppFixture>(document(three_members(QStringLiteral("bo@corvane.test")), false, 30));
        point_at(*f, server.endpoint());
        press_send_now(*f);
        QTRY_VERIFY_WITH_TIMEOUT(f->log_messages().contains(QStringLiteral("[1/3] Sending to Ann Archer <ann@corvane.test>")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(server.messages().size() == 1, 10000);
        // Gives the stamp written after the first message time to reach the disk.
        QTest::qWait(300);  // the stamp's save
        QElapsedTimer t;
        t.start();
        // The path is taken before the app is destroyed, for reading the file afterwards.
        const QString data_file = DATA_FILE();
        // The flag handle is copied first, so the flag can still be read after the app is reset.
        auto sending = f->app->sending;
        f->app.reset();  // in the middle of the 30 s pause
        // Destruction must return within 3 s, so it does not wait out the 30 s pause between
        // sends.
        QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
        QTRY_VERIFY(!sending->load());
        // The record of who was mailed is on disk, whole.
        QFile file(data_file);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Json saved = Json::parse(file.readAll().toStdString());
        // The first member's stamp is on disk in full, the second has none, and no further message
        // was sent after the app closed.
        QVERIFY(STAMP.match(QString::fromStdString(saved["members"][0]["last_sent"].get<std::string>())).hasMatch());
        QVERIFY(saved["members"][1]["last_sent"].is_null());
        QCOMPARE(server.messages().size(), 1);
    }
};

QTEST_MAIN(TestSendFromPreview)
#include "test_send_from_preview.moc"
