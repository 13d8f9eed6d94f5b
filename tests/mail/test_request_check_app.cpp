// Tools > Check for Unsubscribe/Resubscribe Requests on the real application (offscreen)
// against a private Dovecot: which members change, which messages end up read, what the
// log pane says, and that nothing else in data.json moves.
#include "imap_servers.h"
#include "tests/app/app_fixture.h"

#include "app/member_table_model.h"

#include <QAction>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QTest>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Runs the application's request check against a shared Dovecot inbox and a scripted fake IMAP
// server, then compares the log pane, the saved data file, the member table and the server-side
// read flags with exact expectations. initTestCase fills the Dovecot mailboxes once, so read flags
// set by one test are still there in every later test. Each test builds its own AppFixture from a
// data document, points its imap_endpoint at a server and sets the password. It then starts the
// check either through the menu action, via run_check, or by calling check_subscription_requests
// directly.
const QString CLUB = QStringLiteral("club@example.org");
const QString EMPTY_INBOX = QStringLiteral("quiet@example.org");
const QString TWICE = QStringLiteral("twice@example.org");
// Spaces, a double quote and a backslash.
const QString PASSWORD = QStringLiteral("ab cd \"ef\\ gh");

// Builds a minimal plain-text message with CRLF line endings; the sender goes into both
// Return-Path and From, and the subject is inserted unchanged, so callers can pass already-encoded
// subjects.
QByteArray message(const QByteArray& from, const QByteArray& subject) {
    return "Return-Path: <" + from + ">\r\nFrom: " + from +
           "\r\nTo: club@example.org\r\nSubject: " + subject +
           "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nPlease.\r\n";
}

// data.json: the members of the main scenario, each with a key the program does not use.
QByteArray club_data() {
    // One member per row; the index comments on the entries are the indices that the
    // expected-results loops further down rely on.
    struct M {
        const char* email;
        const char* status;
        bool selected;
    };
    const M members[] = {
        {"anna@example.org", "active", true},         // 0 unsubscribes
        {"carl@example.org", "active", true},         // 1 asks in capitals
        {"dora@example.org", "active", true},         // 2 trailing full stop
        {"eli@example.org", "active", false},         // 3 keyword+address
        {"fay@example.org", "active", true},          // 4 encoded-word subject
        {"gus@example.org", "active", true},          // 5 both keywords
        {"hal@example.org", "active", true},          // 6 same address ...
        {"Hal@Example.org", "active", false},         // 7 ... twice
        {"ivy@example.org", "active", true},          // 8 in both sets
        {"jo@example.org", "active", true},           // 9 forged request
        {"kim@example.org", "active", true},          // 10 subject without an address
        {"mo@example.org", "unsubscribed", false},    // 11 resubscribes
        {"nina@example.org", "unsubscribed", false},  // 12 lower-case keyword
        {"pat@example.org", "active", true},          // 13 request already read
        {"quinn@example.org", "unsubscribed", false}  // 14 untouched
    };
    // Besides the required fields, every member gets a phone key and settings get custom_key, and
    // there is a top-level kept_top_level. The whole-document comparison later proves these
    // survive the check's save.
    Json doc = Json::object();
    doc["members"] = Json::array();
    int i = 0;
    for (const M& m : members) {
        Json j = Json::object();
        j["first_name"] = "First" + std::to_string(i);
        j["last_name"] = "Last";
        j["email"] = m.email;
        j["status"] = m.status;
        j["selected"] = m.selected;
        // Odd indices get a timestamp and even ones null. For i = 9 the day digit is 9 % 9 + 1 =
        // 1, and i % 9 + 1 always lies in 1..9, so the single '0' prefix always yields a two-digit
        // day.
        j["last_sent"] =
            i % 2 ? Json("2024-03-0" + std::to_string(i % 9 + 1) + " 10:00:00") : Json(nullptr);
        j["phone"] = "555-" + std::to_string(i);
        doc["members"].push_back(j);
        ++i;
    }
    doc["settings"] = Json::object();
    doc["settings"]["gmail_address"] = CLUB.toStdString();
    doc["settings"]["subject"] = "News from the club";
    doc["settings"]["custom_key"] = Json::array({1, "two"});
    doc["kept_top_level"] = true;
    return QByteArray::fromStdString(doc.dump(2));
}

// Reads the document back from disk, not from memory, so assertions see what the check actually
// saved.
Json read_json_file() {
    return Json::parse(AppFixture::data_file().toStdString());
}

// Status of the member at that array index in the saved file; throws inside the JSON library if
// the index or key is missing.
QString stored_status(int member) {
    return QString::fromStdString(
        read_json_file()["members"][size_t(member)]["status"].get<std::string>());
}

}  // namespace

// The Dovecot server lives for the whole run, while each test owns its AppFixture and, in the
// stall case, its FakeImapServer.
class TestRequestCheckApp : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // Runs before every test so windows left by the previous fixture cannot receive actions or log
    // lines.
    void init() { qApp->closeAllWindows(); }

    void requests_change_exactly_the_right_members();
    void empty_inbox_still_saves();
    void connection_failures_data();
    void connection_failures();
    void credentials_missing_data();
    void credentials_missing();
    void two_checks_at_once();
    void stall_during_searches_keeps_what_was_found();

private:
    // Starts the check through its menu entry and waits for its last line.
    static void run_check(AppFixture& f);

    DovecotServer m_dovecot;
};

void TestRequestCheckApp::initTestCase() {
    QVERIFY(m_dovecot.start());
    // Every user before the first login (Dovecot rereads its passwd file once a second).
    QVERIFY(m_dovecot.add_user(CLUB, PASSWORD));
    QVERIFY(m_dovecot.add_user(EMPTY_INBOX, PASSWORD));
    QVERIFY(m_dovecot.add_user(TWICE, PASSWORD));

    const struct {
        const char* id;
        const char* from;
        const char* subject;
    } inbox[] = {
        {"u-anna", "Anna <anna@example.org>", "UNSUBSCRIBE anna@example.org"},
        {"u-carl", "carl@example.org", "UNSUBSCRIBE CARL@EXAMPLE.ORG"},
        {"u-dora", "dora@example.org", "UNSUBSCRIBE dora@example.org."},
        {"u-eli", "eli@example.org", "UNSUBSCRIBE+eli@example.org"},
        {"u-fay", "fay@example.org", "=?utf-8?q?UNSUBSCRIBE_fay=40example=2Eorg?="},
        {"u-gus", "gus@example.org", "UNSUBSCRIBE RESUBSCRIBE gus@example.org"},
        {"u-hal", "hal@example.org", "UNSUBSCRIBE hal@example.org"},
        {"u-ivy", "ivy@example.org", "UNSUBSCRIBE ivy@example.org"},
        {"r-ivy", "ivy@example.org", "RESUBSCRIBE ivy@example.org"},
        {"u-forged", "Eve <eve@evil.example>", "UNSUBSCRIBE jo@example.org"},
        {"u-kim", "kim@example.org", "UNSUBSCRIBE me please"},
        {"news", "lee@example.org", "Club newsletter for lee@example.org"},
        {"r-mo", "mo@example.org", "RESUBSCRIBE mo@example.org"},
        {"r-nina", "nina@example.org", "resubscribe nina@example.org"},
        {"r-zed", "zed@example.org", "RESUBSCRIBE zed@example.org"},
    };
    // Every message here starts unread; only u-pat below is stored with the seen flag, so it is
    // the one request a check must skip.
    for (const auto& m : inbox)
        QVERIFY(m_dovecot.add_message(CLUB, QString::fromLatin1(m.id), message(m.from, m.subject)));
    QVERIFY(m_dovecot.add_message(CLUB, QStringLiteral("u-pat"),
                                  message("pat@example.org", "UNSUBSCRIBE pat@example.org"),
                                  /*seen=*/true));

    // A mailbox whose only message has no keyword, used to show that a check with nothing to do
    // still saves.
    QVERIFY(m_dovecot.add_message(EMPTY_INBOX, QStringLiteral("news"),
                                  message("lee@example.org", "Hello")));
    // A separate mailbox for the concurrent-check test, so the main inbox's flags stay out of that
    // test.
    QVERIFY(m_dovecot.add_message(TWICE, QStringLiteral("u-anna"),
                                  message("anna@example.org", "UNSUBSCRIBE anna@example.org")));
}

void TestRequestCheckApp::cleanupTestCase() {
    m_dovecot.stop();
}

void TestRequestCheckApp::run_check(AppFixture& f) {
    // Found by object name, so renaming the action breaks every test that calls this helper.
    auto* action = f.root.findChild<QAction*>(QStringLiteral("action_check_requests"));
    QVERIFY(action);
    // Waits for at least two new lines, the start line plus a final one, and requires the final
    // line to be a completion or error line. A QVERIFY failure here only leaves this helper, which
    // is why callers check currentTestFailed.
    const qsizetype start = f.log_messages().size();
    action->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(
        f.log_messages().size() > start + 1 &&
            (f.log_messages().last().startsWith(QStringLiteral("Check complete: ")) ||
             f.log_messages().last().startsWith(QStringLiteral("[ERROR] "))),
        20000);
}

void TestRequestCheckApp::requests_change_exactly_the_right_members() {
    AppFixture f(club_data());
    f.app->imap_endpoint = m_dovecot.endpoint();
    {
        // The setting is changed under the document's lock, the same lock the check's worker would
        // hold.
        std::lock_guard guard(f.app->data->lock);
        f.app->data->settings.set_app_password(PASSWORD);
    }
    // Saving first makes before match the program's own formatting, so the later comparison
    // catches content changes only.
    QVERIFY(f.app->_save());  // the file in the program's own form, before the check
    const Json before = read_json_file();
    const qsizetype start_lines = f.log_messages().size();

    run_check(f);
    if (QTest::currentTestFailed())
        return;

    // Only lines added by this check are inspected; the fixture may already have logged earlier
    // lines.
    const QStringList lines = f.log_messages().mid(start_lines);
    QCOMPARE(lines.first(),
             QStringLiteral("Checking inbox for unsubscribe/resubscribe requests..."));
    QCOMPARE(lines.last(),
             QStringLiteral("Check complete: 6 unsubscribe request(s) -> 7 member(s) updated, "
                            "4 resubscribe request(s) -> 2 member(s) updated."));
    // The warnings are everything between the first and last line. They are sorted so the
    // comparison does not depend on the order in which they are logged.
    QStringList warnings = lines.mid(1, lines.size() - 2);
    warnings.sort();
    QCOMPARE(warnings,
             (QStringList{
                 QStringLiteral(
                     "  [WARN] Ignored request for dora@example.org.: sent from dora@example.org"),
                 QStringLiteral(
                     "  [WARN] Ignored request for jo@example.org: sent from eve@evil.example"),
                 QStringLiteral("  [WARN] Ignored request for unsubscribe+eli@example.org: sent "
                                "from eli@example.org"),
             }));

    // data.json: the expected members changed, nothing else.
    Json expected = before;
    // Seven members change for six unsubscribe requests because entries 6 and 7 differ only in
    // letter case and both match one request. Unsubscribing also clears selected, and
    // resubscribing (11, 12) sets it.
    for (int i : {0, 1, 4, 5, 6, 7, 8}) {
        expected["members"][i]["status"] = "unsubscribed";
        expected["members"][i]["selected"] = false;
    }
    for (int i : {11, 12}) {
        expected["members"][i]["status"] = "active";
        expected["members"][i]["selected"] = true;
    }
    const Json after = read_json_file();
    // Comparing the dumps as strings means a failure prints both documents.
    QCOMPARE(QString::fromStdString(after.dump(1)), QString::fromStdString(expected.dump(1)));
    // The app password must never be written into the data file.
    QVERIFY(!AppFixture::data_file().contains(PASSWORD.toUtf8()));

    // The table was redrawn from the changed document.
    QCOMPARE(f.app->status_var->text(),
             QStringLiteral("15 members total | 7 active | 6 checked for send"));
    QStringList shown;
    // Column 4 of the table model holds the status text, one row per member in file order.
    for (int row = 0; row < f.app->tree_model->rowCount(); ++row)
        shown << f.app->tree_model->index(row, 4).data().toString();
    QCOMPARE(shown.join(QLatin1Char(' ')),
             QStringLiteral(
                 "unsubscribed unsubscribed active active unsubscribed unsubscribed unsubscribed "
                 "unsubscribed unsubscribed active active active active active unsubscribed"));

    // Handled requests are read on the server, everything else is still unread.
    for (const char* id : {"u-anna", "u-carl", "u-dora", "u-eli", "u-fay", "u-gus", "u-hal",
                           "u-ivy", "r-ivy", "u-forged", "r-mo", "r-nina", "r-zed", "u-pat"})
        QVERIFY2(m_dovecot.is_seen(CLUB, QString::fromLatin1(id)), id);
    // flags returns an optional; it must exist and lack the S letter, so these two messages stayed
    // unread.
    for (const char* id : {"u-kim", "news"}) {
        const auto flags = m_dovecot.flags(CLUB, QString::fromLatin1(id));
        QVERIFY2(flags && !flags->contains(QLatin1Char('S')), id);
    }

    // A second check finds the unread subject without an address again, and nothing else.
    const qsizetype second_start = f.log_messages().size();
    // The unread subject without an address is looked at again but yields no request, no warning
    // and no change to the file.
    run_check(f);
    QCOMPARE(f.log_messages().mid(second_start),
             (QStringList{
                 QStringLiteral("Checking inbox for unsubscribe/resubscribe requests..."),
                 QStringLiteral("Check complete: 0 unsubscribe request(s) -> 0 member(s) updated, "
                                "0 resubscribe request(s) -> 0 member(s) updated.")}));
    QCOMPARE(QString::fromStdString(read_json_file().dump(1)),
             QString::fromStdString(expected.dump(1)));
}

void TestRequestCheckApp::empty_inbox_still_saves() {
    // A hand-written file: the check writes it back in the program's own form.
    const QByteArray written =
        R"({"members":[{"email":"a@b.org","status":"active","selected":true}],"settings":{"gmail_address":"quiet@example.org"}})";
    AppFixture f(written);
    f.app->imap_endpoint = m_dovecot.endpoint();
    f.app->data->settings.set_app_password(PASSWORD);
    run_check(f);
    QCOMPARE(f.log_messages().last(),
             QStringLiteral("Check complete: 0 unsubscribe request(s) -> 0 member(s) updated, "
                            "0 resubscribe request(s) -> 0 member(s) updated."));
    // Differing bytes prove the file was rewritten even though no member changed.
    QVERIFY(AppFixture::data_file() != written);
    QCOMPARE(stored_status(0), QStringLiteral("active"));
    // An empty flag string, not an absent optional: the message exists and the check left it with
    // no flags at all.
    QCOMPARE(m_dovecot.flags(EMPTY_INBOX, QStringLiteral("news")),
             std::optional<QString>(QString()));
}

void TestRequestCheckApp::connection_failures_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("trust_test_ca");
    QTest::addColumn<QString>("error_start");
    // The same as PASSWORD without its backslash, so only the credentials differ.
    QTest::newRow("wrong password")
        << QStringLiteral("ab cd \"ef gh") << true
        << QStringLiteral(
               "[ERROR] IMAP connection failed: LOGIN failed: NO [AUTHENTICATIONFAILED] "
               "Authentication failed.");
    // Only the prefix is fixed because the TLS library's reason follows it.
    QTest::newRow("untrusted certificate")
        << PASSWORD << false
        << QStringLiteral("[ERROR] IMAP connection failed: TLS handshake with 127.0.0.1 failed: ");
}

void TestRequestCheckApp::connection_failures() {
    QFETCH(QString, password);
    QFETCH(bool, trust_test_ca);
    QFETCH(QString, error_start);
    AppFixture f(club_data());
    f.app->imap_endpoint = m_dovecot.endpoint();
    // Clearing ca_file drops the test CA, so the server's certificate cannot be verified.
    if (!trust_test_ca)
        f.app->imap_endpoint.ca_file.clear();
    f.app->data->settings.set_app_password(password);
    const QByteArray file_before = AppFixture::data_file();
    const qsizetype start_lines = f.log_messages().size();
    run_check(f);
    const QStringList lines = f.log_messages().mid(start_lines);
    // Exactly the start line and the error line, with no warnings in between.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("Checking inbox for unsubscribe/resubscribe requests..."));
    QVERIFY2(lines[1].startsWith(error_start), qPrintable(lines[1]));
    // Give a stray refresh or save the chance to show up: there must be none.
    QTest::qWait(200);
    QCOMPARE(f.log_messages().size(), start_lines + 2);
    QCOMPARE(AppFixture::data_file(), file_before);
    // A connection failure is reported in the log only, never through a prompt.
    QVERIFY(f.prompts.calls.isEmpty());
    // Still unread, as in the main test, so a failed login changed nothing on the server either.
    QVERIFY(!m_dovecot.is_seen(CLUB, QStringLiteral("u-kim")));
}

void TestRequestCheckApp::credentials_missing_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("password");
    QTest::newRow("no address") << QString() << PASSWORD;
    QTest::newRow("no password") << CLUB << QString();
}

void TestRequestCheckApp::credentials_missing() {
    QFETCH(QString, address);
    QFETCH(QString, password);
    // The default fixture document; address and password are then set from the data row, one of
    // them empty.
    AppFixture f;
    f.app->imap_endpoint = m_dovecot.endpoint();
    f.app->data->settings.set_gmail_address(address);
    f.app->data->settings.set_app_password(password);
    const QStringList log_before = f.log_messages();
    // Called directly, because the menu helper would wait for a log line that never comes.
    f.app->check_subscription_requests();
    QCOMPARE(f.prompts.calls.size(), 1);
    QCOMPARE(f.prompts.calls[0].kind, QStringLiteral("error"));
    QCOMPARE(f.prompts.calls[0].title, QStringLiteral("Corvane"));
    QCOMPARE(f.prompts.calls[0].text,
             QStringLiteral("Set your Gmail address and App Password first."));
    // Gives a late worker a chance to log; the log must stay exactly as it was.
    QTest::qWait(100);
    QCOMPARE(f.log_messages(), log_before);
}

void TestRequestCheckApp::two_checks_at_once() {
    AppFixture f(R"({"members":[{"email":"anna@example.org","status":"active","selected":true}],
                    "settings":{"gmail_address":"twice@example.org"}})");
    f.app->imap_endpoint = m_dovecot.endpoint();
    f.app->data->settings.set_app_password(PASSWORD);
    f.app->check_subscription_requests();
    f.app->check_subscription_requests();  // no guard: a second, independent check
    // Both checks must finish and both must log a start line. Whichever handles the one request,
    // the member ends unsubscribed and the message read.
    QTRY_COMPARE_WITH_TIMEOUT(f.log_messages().filter(QStringLiteral("Check complete: ")).size(), 2,
                              20000);
    QCOMPARE(f.log_messages().filter(QStringLiteral("Checking inbox for")).size(), 2);
    QCOMPARE(stored_status(0), QStringLiteral("unsubscribed"));
    QVERIFY(m_dovecot.is_seen(TWICE, QStringLiteral("u-anna")));
}

void TestRequestCheckApp::stall_during_searches_keeps_what_was_found() {
    // The first search finds a request; the second never gets an answer.
    const QByteArray header =
        "From: anna@example.org\r\nSubject: UNSUBSCRIBE anna@example.org\r\n\r\n";
    // The literal's byte count comes from header.size(); the header is ASCII, so the Latin-1
    // conversion keeps that count exact.
    const QString fetch =
        QString::fromLatin1("* 1 FETCH (BODY[HEADER] {" + QByteArray::number(header.size()) +
                            "}\r\n" + header + ")\r\n{tag} OK done");
    FakeImapServer server;
    // The first SEARCH gets a hit on message 1 and the second gets @stall. FETCH returns the
    // header above, which drives the STORE before the stalled search.
    QVERIFY(server.start(QJsonObject{
        {QStringLiteral("replies"),
         QJsonObject{
             {QStringLiteral("SEARCH"),
              QJsonArray{QStringLiteral("* SEARCH 1\r\n{tag} OK done"), QStringLiteral("@stall")}},
             {QStringLiteral("FETCH"), QJsonArray{fetch}}}}}));
    AppFixture f(R"({"members":[{"email":"anna@example.org","status":"active","selected":true}],
                    "settings":{"gmail_address":"club@example.org"}})");
    // 500 ms of I/O timeout is what the warning renders as 0.5 s.
    f.app->imap_endpoint = server.endpoint(/*io_timeout_ms=*/500);
    f.app->data->settings.set_app_password(PASSWORD);
    const qsizetype start = f.log_messages().size();
    QElapsedTimer t;
    t.start();
    run_check(f);
    // Well below run_check's 20 s limit, so the check must give up because of the I/O timeout and
    // not wait on the connection.
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(f.log_messages().mid(start),
             (QStringList{
                 QStringLiteral("Checking inbox for unsubscribe/resubscribe requests..."),
                 QStringLiteral("  [WARN] IMAP error during the check: The IMAP server timed out: "
                                "no answer within 0.5 s"),
                 QStringLiteral("Check complete: 1 unsubscribe request(s) -> 1 member(s) updated, "
                                "0 resubscribe request(s) -> 0 member(s) updated.")}));
    // The request found before the stall is still applied both on disk and in the table.
    QCOMPARE(stored_status(0), QStringLiteral("unsubscribed"));
    QCOMPARE(f.app->tree_model->index(0, 4).data().toString(), QStringLiteral("unsubscribed"));
    // The connection was given up: no LOGOUT after the stall.
    QCOMPARE(server.command_names().join(' '),
             QByteArray("LOGIN SELECT SEARCH FETCH STORE SEARCH"));
}

QTEST_MAIN(TestRequestCheckApp)
#include "test_request_check_app.moc"
