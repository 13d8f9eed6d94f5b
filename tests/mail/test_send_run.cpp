// The send-run loop with the real libcurl transport, a real aiosmtpd server and the real
// data file; only the UI side (log pane, table refresh, the pause) is recorded instead.
#include "mail/send_run.h"
#include "store/data_document.h"
#include "tests/mail/smtp_fixture.h"
#include "test_home.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <mutex>

#include <curl/curl.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Runs run_send end to end against a real SMTP test server and the real data file, and records
// only the UI side. hooks_for points every SendRunHooks callback at a Recorder that keeps each
// call as a tagged string: log lines, saves (which also write the document with save_data),
// refreshes, pauses and transport creation. The clock is fixed to NEW_STAMP. fill seeds members
// whose last_sent is OLD_STAMP, so a stamp that becomes NEW_STAMP marks a member the run counted
// as sent. The shared server is started once and cleared before each test, and each test builds
// its own TestHome and DataDocument.
const QString USER = QString::fromLatin1(SmtpTestServer::USER);
const QString PASSWORD = QString::fromLatin1(SmtpTestServer::PASSWORD);
// initTestCase starts the server refusing this address, so any member who has it fails at RCPT
// while the run goes on.
const QString REFUSED = QStringLiteral("nobody@corvane.test");
// Every member starts with this stamp; one that still has it afterwards was not stamped by the
// run.
const QString OLD_STAMP = QStringLiteral("2020-01-01 00:00:00");
// The only value now_text returns, so every stamp the run writes equals it.
const QString NEW_STAMP = QStringLiteral("2030-01-02 03:04:05");

// What the run did to the outside world, in order.
// Stamp saves come from a helper thread, so the list is guarded.
struct Recorder {
    // Mutable so the const readers lines() and others() can lock it too.
    mutable std::mutex mutex;
    QStringList events;  // "log <line>", "save stamp", "save final", "refresh", "sleep <ms>"
    // Counted in make_transport, so the dry-run test can show that no transport was ever built.
    int transports_made = 0;
    // Runs after the pause has been recorded, so the number already includes the current pause.
    std::function<void(int)> on_sleep;  // called with the number of the pause, from 1

    void add(const QString& e) {
        std::lock_guard guard(mutex);
        events << e;
    }
    // Returns the text of the log events in their order, with the four-character "log " prefix
    // removed.
    QStringList lines() const {
        std::lock_guard guard(mutex);
        QStringList out;
        for (const QString& e : events)
            if (e.startsWith(QStringLiteral("log "))) out << e.mid(4);
        return out;
    }
    // Returns every non-log event in its recorded order, so saves, pauses and the refresh can be
    // checked apart from the log text.
    QStringList others() const {
        std::lock_guard guard(mutex);
        QStringList out;
        for (const QString& e : events)
            if (!e.startsWith(QStringLiteral("log "))) out << e;
        return out;
    }
};

// Captures r and doc by reference, so both must outlive the run, and captures endpoint by value so
// a transport can still be built later inside run_send.
SendRunHooks hooks_for(Recorder& r, DataDocument& doc, const MailEndpoint& endpoint) {
    SendRunHooks h;
    h.log = [&r](const QString& line) { r.add(QStringLiteral("log ") + line); };
    // Records the save first and then writes the whole document to disk, so the tests can read the
    // stamps back from DATA_FILE.
    h.save = [&r, &doc](bool final_save) {
        r.add(final_save ? QStringLiteral("save final") : QStringLiteral("save stamp"));
        save_data(doc);
    };
    h.refresh = [&r] { r.add(QStringLiteral("refresh")); };
    // Works out the pause number by counting the "sleep " entries in others(), which already
    // include this one, so the first pause gives 1. add has released the mutex before others()
    // locks it again.
    h.sleep = [&r](std::chrono::milliseconds d) {
        r.add(QStringLiteral("sleep %1").arg(d.count()));
        if (r.on_sleep) r.on_sleep(static_cast<int>(r.others().filter(QStringLiteral("sleep ")).size()));
    };
    // Each call bumps the counter and builds a real curl transport from the credentials that
    // run_send passes in.
    h.make_transport = [&r, endpoint](const QString& user, const QString& password) {
        ++r.transports_made;
        return make_curl_smtp_transport(endpoint, user, password);
    };
    h.now_text = [] { return NEW_STAMP; };
    return h;
}

// Sets a 3-second pause, which the tests expect to see as "sleep 3000". First names cycle through
// four entries, so i = 5 gives "Bo Last6".
void fill(DataDocument& doc, const QStringList& emails) {
    doc.settings.set_gmail_address(USER);
    doc.settings.set_app_password(PASSWORD);
    doc.settings.set_subject(QStringLiteral("Club news"));
    doc.settings.set_seconds_between_sends(3);
    const QStringList firsts{QStringLiteral("Ann"), QStringLiteral("Bo"), QStringLiteral("Cy"), QStringLiteral("Di")};
    for (int i = 0; i < emails.size(); ++i) {
        auto m = MemberRecord::make_new(firsts[i % 4], QStringLiteral("Last%1").arg(i + 1), emails[i]);
        m->set_text("last_sent", OLD_STAMP);
        doc.members.push_back(m);
    }
}

// Builds the progress line the run is expected to log. For example, progress(2, 3, false, m) gives
// "[2/3] Sending to Bo Last2 <email>", and dry runs say "Would send" instead.
QString progress(int i, int n, bool dry, const MemberPtr& m) {
    return QStringLiteral("[%1/%2] %3 to %4 %5 <%6>")
        .arg(i)
        .arg(n)
        .arg(dry ? QStringLiteral("Would send") : QStringLiteral("Sending"), m->first_name(),
             m->last_name(), m->email());
}

// Reads the members array straight from the data file and returns an empty Json if the file cannot
// be opened.
Json saved_members() {
    QFile f(DATA_FILE());
    if (!f.open(QIODevice::ReadOnly)) return Json();
    return Json::parse(f.readAll().toStdString())["members"];
}

}  // namespace

class TestSendRun : public QObject {
    Q_OBJECT
    SmtpTestServer server;

private slots:
    // curl_global_init runs once before any transport is built. One server, refusing REFUSED, then
    // serves every test.
    void initTestCase() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        QVERIFY(server.start(SmtpTestServer::Options().with_refuse({REFUSED})));
    }
    // Runs before each test, so server.messages() and logins() only show what the current test
    // did.
    void init() { server.clear(); }

    // Three members with the refused address in the middle. This checks the order of the log, the
    // pauses and the saves, the stamps in memory and on disk, and what the server stored and
    // parsed.
    void live_run_with_a_refused_recipient() {
        TestHome home;
        DataDocument doc;
        fill(doc, {QStringLiteral("ann@corvane.test"), REFUSED, QStringLiteral("cy@corvane.test")});
        // The line that begins with a full stop must reach the recipient unchanged, and
        // {unsubscribe_link} must be filled in for each member.
        doc.settings.set_body_template(QStringLiteral("Hi {first_name},\n.leading dot line\n\n{unsubscribe_link}\n"));
        Recorder r;
        const auto result = run_send(doc, doc.members, false, hooks_for(r, doc, server.endpoint()));

        QCOMPARE(result.sent, 2);
        QCOMPARE(result.failed, 1);
        // The failure line comes right after the refused member's progress line, and the third
        // member is still processed.
        const QStringList expected{
            progress(1, 3, false, doc.members[0]),
            progress(2, 3, false, doc.members[1]),
            QStringLiteral("  [FAILED] RCPT failed: 550 5.1.1 <nobody@corvane.test>: Recipient address "
                           "rejected: User unknown"),
            progress(3, 3, false, doc.members[2]),
            QStringLiteral("Done. Sent: 2, Failed: 1"),
        };
        QCOMPARE(r.lines(), expected);
        // Accepted messages are saved as they come (two stamps may share one save when
        // there is no real pause); the pause follows a failure too.
        const QStringList others = r.others();
        // Three members give two pauses, one between each pair. The second one follows the failed
        // send.
        QCOMPARE(others.filter(QStringLiteral("sleep ")),
                 (QStringList{QStringLiteral("sleep 3000"), QStringLiteral("sleep 3000")}));
        const auto stamp_saves = others.count(QStringLiteral("save stamp"));
        QVERIFY2(stamp_saves >= 1 && stamp_saves <= 2, qPrintable(others.join(u',')));
        // The final save and the refresh are the last two non-log events.
        QCOMPARE(others.mid(others.size() - 2), (QStringList{QStringLiteral("save final"), QStringLiteral("refresh")}));
        // The Done line is the very last event of all, logged after the refresh.
        QCOMPARE(r.events.last(), QStringLiteral("log Done. Sent: 2, Failed: 1"));
        QCOMPARE(doc.members[0]->last_sent(), NEW_STAMP);
        // The refused member keeps the old stamp in memory, and the check below shows the same on
        // disk.
        QCOMPARE(doc.members[1]->last_sent(), OLD_STAMP);
        QCOMPARE(doc.members[2]->last_sent(), NEW_STAMP);
        const Json on_disk = saved_members();
        QCOMPARE(on_disk[0]["last_sent"].get<std::string>(), NEW_STAMP.toStdString());
        QCOMPARE(on_disk[1]["last_sent"].get<std::string>(), OLD_STAMP.toStdString());

        // Only the two accepted recipients reach the server, each in its own envelope from the
        // configured address.
        const auto stored = server.messages();
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored[0].mail_from, USER);
        QCOMPARE(stored[0].rcpt_tos, QStringList{QStringLiteral("ann@corvane.test")});
        QCOMPARE(stored[1].rcpt_tos, QStringList{QStringLiteral("cy@corvane.test")});
        // The server's parsed view of each message. An empty defects list means the message parsed
        // cleanly.
        const QJsonArray parsed = server.parsed_messages();
        QCOMPARE(parsed.size(), 2);
        const QJsonObject first = parsed[0].toObject();
        QCOMPARE(first[QStringLiteral("to")].toString(), QStringLiteral("ann@corvane.test"));
        QCOMPARE(first[QStringLiteral("from")].toString(), USER);
        QCOMPARE(first[QStringLiteral("subject")].toString(), QStringLiteral("Club news"));
        QCOMPARE(first[QStringLiteral("defects")].toArray().size(), 0);
        const QString plain = first[QStringLiteral("plain")].toString();
        // The unsubscribe placeholder becomes a mailto link whose subject carries the member's
        // address with "@" percent-encoded as %40.
        QVERIFY2(plain.startsWith(QStringLiteral("Hi Ann,\n.leading dot line\n\nmailto:club@corvane.test?subject=UNSUBSCRIBE+ann%40corvane.test")),
                 qPrintable(plain));
        // The HTML part carries the same link as an anchor.
        QVERIFY(first[QStringLiteral("html")].toString().contains(QStringLiteral(">Unsubscribe</a>")));
    }

    // In a dry run every member counts as sent, no transport is created, and the log says "Would
    // send".
    void dry_run_opens_nothing_and_saves_once() {
        TestHome home;
        DataDocument doc;
        fill(doc, {QStringLiteral("ann@corvane.test"), REFUSED, QStringLiteral("cy@corvane.test")});
        Recorder r;
        const auto result = run_send(doc, doc.members, true, hooks_for(r, doc, server.endpoint()));
        QCOMPARE(r.transports_made, 0);
        QCOMPARE(result.sent, 3);
        QCOMPARE(result.failed, 0);
        QCOMPARE(r.lines(), (QStringList{progress(1, 3, true, doc.members[0]), progress(2, 3, true, doc.members[1]),
                                         progress(3, 3, true, doc.members[2]),
                                         QStringLiteral("Done. Sent: 3, Failed: 0")}));
        // The pauses still happen and there is one final save, but no stamp saves.
        QCOMPARE(r.others(), (QStringList{QStringLiteral("sleep 3000"), QStringLiteral("sleep 3000"),
                                          QStringLiteral("save final"), QStringLiteral("refresh")}));
        // No stamps change, yet the data file exists because the final save still writes it.
        for (const auto& m : doc.members) QCOMPARE(m->last_sent(), OLD_STAMP);
        QVERIFY(QFile::exists(DATA_FILE()));
        QVERIFY(server.messages().isEmpty());
        QVERIFY(server.logins().isEmpty());
    }

    // A login refused by the server yields one log event and nothing else: no progress lines, no
    // saves and no refresh.
    void refused_login_is_the_only_line() {
        TestHome home;
        DataDocument doc;
        fill(doc, {QStringLiteral("ann@corvane.test")});
        doc.settings.set_app_password(QStringLiteral("wrong"));
        Recorder r;
        const auto result = run_send(doc, doc.members, false, hooks_for(r, doc, server.endpoint()));
        QVERIFY(!result.connected);
        QCOMPARE(r.events.size(), 1);
        // The error line carries the server's 535 reply code.
        QVERIFY2(r.events[0].startsWith(QStringLiteral("log [ERROR] Could not connect/login: ")) &&
                     r.events[0].contains(QStringLiteral("535")),
                 qPrintable(r.events[0]));
        // No save happened, so the data file was never written.
        QVERIFY(!QFile::exists(DATA_FILE()));
        QCOMPARE(doc.members[0]->last_sent(), OLD_STAMP);
    }

    // The middle address holds CR LF and a second RCPT command. Only that member should fail, and
    // no message may reach the address in the embedded command.
    void a_bad_address_fails_only_its_recipient() {
        TestHome home;
        DataDocument doc;
        const QString evil = QStringLiteral("bo@corvane.test>\r\nRCPT TO:<victim@corvane.test");
        fill(doc, {QStringLiteral("ann@corvane.test"), evil, QStringLiteral("cy@corvane.test")});
        // A zero pause keeps the test quick.
        doc.settings.set_seconds_between_sends(0);
        Recorder r;
        const auto result = run_send(doc, doc.members, false, hooks_for(r, doc, server.endpoint()));
        QCOMPARE(result.sent, 2);
        QCOMPARE(result.failed, 1);
        const QStringList lines = r.lines();
        // Five lines: three progress lines, one failure line after the second member, and the Done
        // line.
        QCOMPARE(lines.size(), 5);
        QVERIFY2(lines[2].startsWith(QStringLiteral("  [FAILED] ")), qPrintable(lines[2]));
        QCOMPARE(doc.members[1]->last_sent(), OLD_STAMP);
        const auto stored = server.messages();
        QCOMPARE(stored.size(), 2);
        // Neither stored message went to the address from the embedded RCPT command.
        for (const auto& m : stored) QVERIFY(!m.rcpt_tos.contains(QStringLiteral("victim@corvane.test")));
    }

    // Runs the template test both as a dry run and as a live run.
    void a_template_error_fails_each_recipient_and_the_run_goes_on_data() {
        QTest::addColumn<bool>("dry");
        QTest::newRow("dry run") << true;
        QTest::newRow("live") << false;
    }
    void a_template_error_fails_each_recipient_and_the_run_goes_on() {
        QFETCH(bool, dry);
        TestHome home;
        DataDocument doc;
        fill(doc, {QStringLiteral("ann@corvane.test"), QStringLiteral("bo@corvane.test")});
        // The placeholder's case differs from {first_name}, so rendering fails, and the failure
        // line quotes the unknown name.
        doc.settings.set_body_template(QStringLiteral("Hi {First_Name}"));
        Recorder r;
        const auto result = run_send(doc, doc.members, dry, hooks_for(r, doc, server.endpoint()));
        // A rendering failure counts as failed even in a dry run, and no member is counted as
        // sent.
        QCOMPARE(result.sent, 0);
        QCOMPARE(result.failed, 2);
        const QStringList lines = r.lines();
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines[0], progress(1, 2, dry, doc.members[0]));
        QCOMPARE(lines[1], QStringLiteral("  [FAILED] Template error - check your placeholders: 'First_Name'"));
        QCOMPARE(lines[2], progress(2, 2, dry, doc.members[1]));
        // Each member gets the same failure line.
        QCOMPARE(lines[3], lines[1]);
        QCOMPARE(lines[4], QStringLiteral("Done. Sent: 0, Failed: 2"));
        QVERIFY(server.messages().isEmpty());
    }

    // A listed attachment that is missing is warned about before each member's progress line and
    // does not stop the sends.
    void a_missing_attachment_is_warned_before_each_progress_line() {
        TestHome home;
        DataDocument doc;
        fill(doc, {QStringLiteral("ann@corvane.test"), QStringLiteral("bo@corvane.test")});
        // A path under the test home that this test never creates.
        const QString missing = home.file(QStringLiteral("gone.pdf"));
        doc.settings.set_attachments({missing});
        Recorder r;
        run_send(doc, doc.members, true, hooks_for(r, doc, server.endpoint()));
        const QString warn = QStringLiteral("  [WARN] Attachment not found on disk, skipping: ") + missing;
        QCOMPARE(r.lines(), (QStringList{warn, progress(1, 2, true, doc.members[0]), warn,
                                         progress(2, 2, true, doc.members[1]),
                                         QStringLiteral("Done. Sent: 2, Failed: 0")}));
    }

    // An absent key gives the 4-second default with no warning. Numbers are seconds, so 0.25
    // becomes 250 ms. A negative value or any non-number falls back to 4000 ms with one warning.
    void the_pause_comes_from_the_settings_data() {
        QTest::addColumn<QByteArray>("json");  // "" = key absent
        QTest::addColumn<int>("ms");
        QTest::addColumn<bool>("warned");
        QTest::newRow("absent") << QByteArray() << 4000 << false;
        QTest::newRow("whole number") << QByteArray("7") << 7000 << false;
        QTest::newRow("zero") << QByteArray("0") << 0 << false;
        QTest::newRow("fraction") << QByteArray("0.25") << 250 << false;
        QTest::newRow("negative") << QByteArray("-2") << 4000 << true;
        QTest::newRow("text") << QByteArray("\"5\"") << 4000 << true;
        QTest::newRow("null") << QByteArray("null") << 4000 << true;
        QTest::newRow("boolean") << QByteArray("true") << 4000 << true;
        QTest::newRow("list") << QByteArray("[1]") << 4000 << true;
    }
    // Two members give exactly one pause, so one sleep entry shows the chosen length.
    void the_pause_comes_from_the_settings() {
        QFETCH(QByteArray, json);
        QFETCH(int, ms);
        QFETCH(bool, warned);
        TestHome home;
        DataDocument doc;
        fill(doc, {QStringLiteral("ann@corvane.test"), QStringLiteral("bo@corvane.test")});
        // Edits the raw settings JSON, bypassing the setter, so values of the wrong type reach
        // run_send.
        if (json.isEmpty())
            doc.settings.json().erase("seconds_between_sends");
        else
            doc.settings.json()["seconds_between_sends"] = Json::parse(json.toStdString());
        Recorder r;
        run_send(doc, doc.members, true, hooks_for(r, doc, server.endpoint()));
        QCOMPARE(r.events.filter(QStringLiteral("sleep ")), QStringList{QStringLiteral("sleep %1").arg(ms)});
        const QStringList warnings = r.lines().filter(QStringLiteral("  [WARN] "));
        QCOMPARE(warnings.size(), warned ? 1 : 0);
        // The fallback warning names the 4-second default.
        if (warned) QVERIFY2(warnings[0].contains(QStringLiteral("4 seconds")), qPrintable(warnings[0]));
    }

    // At the first pause the hook changes Bo's address and removes Cy from the document. The
    // recipients were copied beforehand, so Cy stays on the run's list.
    void edits_before_a_turn_reach_the_run_and_removed_members_are_still_mailed() {
        TestHome home;
        DataDocument doc;
        fill(doc, {QStringLiteral("ann@corvane.test"), QStringLiteral("bo@corvane.test"), QStringLiteral("cy@corvane.test")});
        const std::vector<MemberPtr> recipients = doc.members;
        Recorder r;
        // Edits the document only during the first pause, holding doc.lock.
        r.on_sleep = [&doc](int pause) {
            if (pause != 1) return;
            std::lock_guard guard(doc.lock);
            doc.members[1]->set_text("email", QStringLiteral("bo.new@corvane.test"));
            doc.members.erase(doc.members.begin() + 2);  // Cy leaves the list
        };
        const auto result = run_send(doc, recipients, false, hooks_for(r, doc, server.endpoint()));
        QCOMPARE(result.sent, 3);
        const auto stored = server.messages();
        QCOMPARE(stored.size(), 3);
        // Bo is mailed at the new address, so the address is read when Bo's turn comes, not when
        // the run starts.
        QCOMPARE(stored[1].rcpt_tos, QStringList{QStringLiteral("bo.new@corvane.test")});
        // Cy is still mailed because he remains in the copied recipient list.
        QCOMPARE(stored[2].rcpt_tos, QStringList{QStringLiteral("cy@corvane.test")});
        // The saved file has only two members, because the removal was written by a later save.
        QCOMPARE(saved_members().size(), size_t(2));
    }

    // The fault server hangs up after the first message. The run must still deliver all three
    // without counting a failure.
    void a_dropped_connection_does_not_fail_the_rest() {
        TestHome home;
        SmtpFaultServer fault;
        QVERIFY(fault.start(QStringLiteral("drop-after-first")));
        DataDocument doc;
        fill(doc, {QStringLiteral("ann@corvane.test"), QStringLiteral("bo@corvane.test"), QStringLiteral("cy@corvane.test")});
        Recorder r;
        // A short real wait at each pause lets the hang-up arrive before the next send.
        r.on_sleep = [](int) { QTest::qWait(100); };  // let the hang-up arrive
        const auto result = run_send(doc, doc.members, false, hooks_for(r, doc, fault.endpoint(5s, 5s)));
        QCOMPARE(result.sent, 3);
        QCOMPARE(result.failed, 0);
        // The fault server itself saw three messages.
        QCOMPARE(fault.events().filter(QStringLiteral("message ")).size(), 3);
    }

    // The server stops answering after DATA. Each send must fail within the short time limits set
    // here instead of blocking the run.
    void a_server_that_stops_answering_fails_recipients_instead_of_hanging() {
        TestHome home;
        SmtpFaultServer fault;
        QVERIFY(fault.start(QStringLiteral("stall-after-data")));
        DataDocument doc;
        fill(doc, {QStringLiteral("ann@corvane.test"), QStringLiteral("bo@corvane.test")});
        Recorder r;
        QElapsedTimer t;
        t.start();
        const auto result = run_send(doc, doc.members, false, hooks_for(r, doc, fault.endpoint(5s, 1s)));
        // The pauses are only recorded, not slept, so the elapsed time comes from the time limits
        // on the two sends.
        QVERIFY2(t.elapsed() < 12000, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(result.failed, 2);
        QCOMPARE(r.lines().filter(QStringLiteral("  [FAILED] ")).size(), 2);
        QCOMPARE(r.lines().last(), QStringLiteral("Done. Sent: 0, Failed: 2"));
        // A failed send leaves the member's stamp unchanged.
        QCOMPARE(doc.members[0]->last_sent(), OLD_STAMP);
    }

    // A server that never greets gives only the connect error line, once the time limit has
    // passed.
    void a_silent_server_gives_the_error_line() {
        TestHome home;
        SmtpFaultServer fault;
        QVERIFY(fault.start(QStringLiteral("silent")));
        DataDocument doc;
        fill(doc, {QStringLiteral("ann@corvane.test")});
        Recorder r;
        const auto result = run_send(doc, doc.members, false, hooks_for(r, doc, fault.endpoint(1s, 1s)));
        QVERIFY(!result.connected);
        QCOMPARE(r.events.size(), 1);
        QVERIFY2(r.events[0].startsWith(QStringLiteral("log [ERROR] Could not connect/login: ")), qPrintable(r.events[0]));
    }

    // The cancel flag is set during the first pause. The run stops after the first member with no
    // Done line, no final save and no refresh, but keeps the stamp it had already saved.
    void a_cancelled_run_stops_quietly_with_its_stamps_saved() {
        TestHome home;
        DataDocument doc;
        fill(doc, {QStringLiteral("ann@corvane.test"), QStringLiteral("bo@corvane.test"), QStringLiteral("cy@corvane.test")});
        Recorder r;
        bool cancel = false;
        SendRunHooks hooks = hooks_for(r, doc, server.endpoint());
        hooks.cancelled = [&cancel] { return cancel; };
        r.on_sleep = [&cancel](int) { cancel = true; };
        const auto result = run_send(doc, doc.members, false, hooks);
        QVERIFY(result.cancelled);
        QCOMPARE(r.lines(), QStringList{progress(1, 3, false, doc.members[0])});
        QStringList others = r.others();
        // Sorted because the stamp save comes from a helper thread and may be recorded before or
        // after the pause.
        others.sort();
        QCOMPARE(others, (QStringList{QStringLiteral("save stamp"), QStringLiteral("sleep 3000")}));
        // The first member's stamp is on disk even though the run was cancelled.
        QCOMPARE(saved_members()[0]["last_sent"].get<std::string>(), NEW_STAMP.toStdString());
        QCOMPARE(server.messages().size(), 1);
    }
};

// Runs the test slots without creating a GUI application.
QTEST_GUILESS_MAIN(TestSendRun)
#include "test_send_run.moc"
