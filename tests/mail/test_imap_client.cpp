// The IMAP client against a real Dovecot (TLS, LOGIN quoting, PEEK, STORE) and against the
// scripted server for the faults a real server will not produce on demand.
#include "imap_servers.h"
#include "mail/imap_client.h"

#include <QJsonArray>
#include <QTest>

using namespace corvane;
using namespace corvane::testing;

namespace {

// The account made in Dovecot and the name expected in the fake server's LOGIN log.
const QString USER = QStringLiteral("club@example.org");
// Spaces, a double quote and a backslash: all must survive the quoting of LOGIN.
const QString PASSWORD = QStringLiteral("app pass \"word\\ 42");
// Not quotable: goes as a literal.
const QString LITERAL_USER = QStringLiteral("literal@example.org");
const QString LITERAL_PASSWORD = QStringLiteral(u"pässwörd \"ü\"");

// A minimal message with CRLF line ends. The Message-ID is derived from qHash of the subject, so
// different subjects normally get different IDs.
QByteArray message(const QByteArray& from, const QByteArray& subject) {
    return "From: " + from + "\r\nTo: club@example.org\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + QByteArray::number(qHash(subject)) + "@test>\r\n\r\nHello.\r\n";
}

// Replies by command name; an action that is itself an array is carried out step by step.
QJsonObject scenario(std::initializer_list<std::pair<QString, QJsonArray>> replies,
                     const QString& greeting = {}) {
    // Builds {"replies": {command: actions}} and adds "greeting" only when one is given. For
    // example, scenario({{"LOGIN", {"@stall"}}}) gives {"replies":{"LOGIN":["@stall"]}}.
    QJsonObject r;
    for (const auto& [command, actions] : replies)
        r.insert(command, actions);
    QJsonObject s{{QStringLiteral("replies"), r}};
    if (!greeting.isEmpty())
        s.insert(QStringLiteral("greeting"), greeting);
    return s;
}

// Runs f and returns the ImapError message, or "<no error>" when nothing is thrown, so a QCOMPARE
// shows what actually happened. Other exception types are not caught.
QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ImapError& e) {
        return QString::fromStdString(e.what());
    }
    return QStringLiteral("<no error>");
}

}  // namespace

// One Dovecot serves every test of the class; the fault and protocol tests start their own
// FakeImapServer inside the test.
class TestImapClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void login_search_peek_and_store();
    void login_refused_data();
    void login_refused();
    void non_ascii_password_goes_as_literal();
    void certificate_not_trusted();
    void unreadable_ca_file();
    void wrong_host_name();
    void nothing_listening();

    void server_faults_data();
    void server_faults();
    void literal_waits_for_go_ahead();
    void bye_and_close_after_logout();
    void closed_session_refuses_calls();

private:
    DovecotServer m_dovecot;
};

// Both users are added before any login, as add_user requires. Two of the three messages have
// UNSUBSCRIBE in the subject, in different case, for the search test.
void TestImapClient::initTestCase() {
    QVERIFY(m_dovecot.start());
    QVERIFY(m_dovecot.add_user(USER, PASSWORD));
    QVERIFY(m_dovecot.add_user(LITERAL_USER, LITERAL_PASSWORD));
    QVERIFY(m_dovecot.add_message(USER, QStringLiteral("m1"),
                                  message("a@b.com", "UNSUBSCRIBE a@b.com")));
    QVERIFY(m_dovecot.add_message(USER, QStringLiteral("m2"), message("c@d.com", "Club news")));
    QVERIFY(m_dovecot.add_message(USER, QStringLiteral("m3"),
                                  message("e@f.com", "please unsubscribe e@f.com")));
}

void TestImapClient::cleanupTestCase() {
    m_dovecot.stop();
}

// The search must find m1 and m3. Each is fetched with BODY.PEEK so it stays unread, then only the
// first number is stored \Seen. The test does not assume which number is m1: it reads the sender
// from the first header to tell which Maildir file must carry S.
void TestImapClient::login_search_peek_and_store() {
    ImapClient client(m_dovecot.endpoint());
    client.open();
    const ImapReply login = client.login(USER, PASSWORD);
    QVERIFY2(login.ok(), qPrintable(login.describe()));
    QVERIFY(client.select(QStringLiteral("inbox")).ok());

    const ImapReply search = client.search("(UNSEEN SUBJECT \"UNSUBSCRIBE\")");
    QVERIFY(search.ok());
    const std::vector<std::uint32_t> numbers = search_numbers(search);
    QCOMPARE(numbers.size(), size_t(2));  // case-insensitive substring: m1 and m3

    std::vector<QByteArray> headers;
    for (std::uint32_t n : numbers) {
        const ImapReply fetch = client.fetch(n, "(BODY.PEEK[HEADER])");
        QVERIFY(fetch.ok());
        const auto header = fetched_item(fetch, n, "BODY[HEADER]");
        QVERIFY(header.has_value());
        QVERIFY(header->endsWith("\r\n\r\n"));
        QVERIFY(!header->contains("Hello."));  // the header only, not the body
        headers.push_back(*header);
    }
    QVERIFY(headers[0].contains("Subject:"));

    // Mark only the first one read.
    QVERIFY(client.store(numbers[0], "+FLAGS", "(\\Seen)").ok());
    QVERIFY(client.logout().ok());

    const QString first =
        headers[0].contains("a@b.com") ? QStringLiteral("m1") : QStringLiteral("m3");
    const QString second =
        first == QStringLiteral("m1") ? QStringLiteral("m3") : QStringLiteral("m1");
    QVERIFY(m_dovecot.is_seen(USER, first));
    QCOMPARE(m_dovecot.flags(USER, second),
             std::optional<QString>(QString()));  // peeked, still unread
    // m2 did not match the search, so it must still sit in new, untouched.
    QCOMPARE(m_dovecot.flags(USER, QStringLiteral("m2")), std::optional<QString>(QString()));
}

void TestImapClient::login_refused_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // The second row drops only the backslash from the real password and must be refused. Together
    // with the successful login, this shows the backslash reaches the server as part of the
    // password.
    QTest::newRow("wrong password") << USER << QStringLiteral("app pass \"word\\ 43");
    QTest::newRow("password without its backslash") << USER << QStringLiteral("app pass \"word 42");
    QTest::newRow("unknown user") << QStringLiteral("nobody@example.org") << PASSWORD;
}

// Each row must end in a tagged NO with AUTHENTICATIONFAILED, and the reply's description must not
// reveal the password.
void TestImapClient::login_refused() {
    QFETCH(QString, user);
    QFETCH(QString, password);
    ImapClient client(m_dovecot.endpoint());
    client.open();
    const ImapReply login = client.login(user, password);
    QCOMPARE(login.status, QByteArray("NO"));
    QVERIFY2(login.text.contains(QStringLiteral("AUTHENTICATIONFAILED")), qPrintable(login.text));
    QVERIFY(!login.describe().contains(password));
}

void TestImapClient::non_ascii_password_goes_as_literal() {
    ImapClient client(m_dovecot.endpoint());
    client.open();
    const ImapReply login = client.login(LITERAL_USER, LITERAL_PASSWORD);
    QVERIFY2(login.ok(), qPrintable(login.describe()));
    QVERIFY(client.logout().ok());
}

// With no CA file, open() must throw an error with the handshake prefix and a certificate-related
// reason.
void TestImapClient::certificate_not_trusted() {
    MailEndpoint e = m_dovecot.endpoint();
    e.ca_file.clear();  // the system store does not know the test CA
    ImapClient client(e);
    const QString error = error_of([&] { client.open(); });
    QVERIFY2(error.startsWith(QStringLiteral("TLS handshake with 127.0.0.1 failed: ")),
             qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("certificate"), Qt::CaseInsensitive), qPrintable(error));
}

// An unreadable CA path fails inside open() with an exact message naming the path.
void TestImapClient::unreadable_ca_file() {
    MailEndpoint e = m_dovecot.endpoint();
    e.ca_file = QStringLiteral("/nonexistent/ca.pem");
    ImapClient client(e);
    QCOMPARE(error_of([&] { client.open(); }),
             QStringLiteral("Cannot read CA certificates from /nonexistent/ca.pem"));
}

// The fake server presents the wronghost certificate. The handshake must fail before any command
// is sent, so the command log stays empty.
void TestImapClient::wrong_host_name() {
    FakeImapServer server;
    QVERIFY(server.start(scenario({}), /*wrong_host=*/true));
    ImapClient client(server.endpoint());
    const QString error = error_of([&] { client.open(); });
    QVERIFY2(error.startsWith(QStringLiteral("TLS handshake with 127.0.0.1 failed: ")),
             qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("host name"), Qt::CaseInsensitive), qPrintable(error));
    QVERIFY(server.commands().isEmpty());
}

// A freshly probed free port has no listener, so the connection is refused; only the message
// prefix with host and port is fixed.
void TestImapClient::nothing_listening() {
    MailEndpoint e = m_dovecot.endpoint();
    e.port = free_local_port();
    ImapClient client(e);
    const QString error = error_of([&] { client.open(); });
    QVERIFY2(error.startsWith(QStringLiteral("Cannot connect to 127.0.0.1:%1: ").arg(e.port)),
             qPrintable(error));
}

// Each row gives a scenario, the step that must fail, and the exact error. All earlier steps must
// succeed: "dropped during select" needs open and login to work and SELECT to throw. A %1 in an
// error is replaced by the server's port.
void TestImapClient::server_faults_data() {
    QTest::addColumn<QJsonObject>("script");
    QTest::addColumn<int>("failing_step");  // 0 open, 1 login, 2 select, 3 search
    QTest::addColumn<QString>("error");
    // Action strings handed to the fake server. The expected errors show their effect: a stall
    // ends in a timeout, a drop in a closed connection.
    const QString stall = QStringLiteral("@stall");
    const QString drop = QStringLiteral("@drop");
    // This scenario is not built by scenario(); it sets "handshake" to "stall", so open() fails on
    // the 0.5 s connect timeout.
    QTest::newRow("TLS handshake stalls")
        << QJsonObject{{QStringLiteral("handshake"), QStringLiteral("stall")}} << 0
        << QStringLiteral("Connecting to 127.0.0.1:%1 timed out after 0.5 s");
    QTest::newRow("greeting stalls")
        << scenario({}, stall) << 0
        << QStringLiteral("The IMAP server timed out: no answer within 0.5 s");
    QTest::newRow("greeting refuses")
        << scenario({}, QStringLiteral("* BYE Too many connections")) << 0
        << QStringLiteral("The IMAP server refused the connection: Too many connections");
    QTest::newRow("greeting is tagged")
        << scenario({}, QStringLiteral("A1 OK hello")) << 0
        << QStringLiteral("Malformed reply from the IMAP server: no greeting");
    QTest::newRow("login reply stalls")
        << scenario({{QStringLiteral("LOGIN"), {stall}}}) << 1
        << QStringLiteral("The IMAP server timed out: no answer within 0.5 s");
    QTest::newRow("dropped during select")
        << scenario({{QStringLiteral("SELECT"), {drop}}}) << 2
        << QStringLiteral("The IMAP server closed the connection");
    // An inner array is one action done step by step: the BYE line is sent, then the connection
    // drops, and the BYE text ends up in the error.
    QTest::newRow("bye then dropped")
        << scenario({{QStringLiteral("SELECT"),
                      {QJsonValue(QJsonArray{QStringLiteral("* BYE Shutting down"), drop})}}})
        << 2 << QStringLiteral("The IMAP server closed the connection: Shutting down");
    QTest::newRow("unknown tag")
        << scenario({{QStringLiteral("SEARCH"), {QStringLiteral("B9 OK done")}}}) << 3
        << QStringLiteral("Malformed reply from the IMAP server: unknown tag B9");
    QTest::newRow("garbage reply")
        << scenario({{QStringLiteral("SEARCH"), {QStringLiteral("hello there")}}}) << 3
        << QStringLiteral("Malformed reply from the IMAP server: unknown status of a tagged reply");
    // The expected error shows the client rejects the announced literal size without waiting for
    // any of its bytes.
    QTest::newRow("literal announced too large")
        << scenario({{QStringLiteral("SEARCH"),
                      {QStringLiteral("* 1 FETCH (BODY[HEADER] {999999999999}")}}})
        << 3 << QStringLiteral("The IMAP server announced a reply that is too large");
    // Announces 100 bytes but sends only ten before dropping, so the client must report the closed
    // connection instead of returning a short header.
    QTest::newRow("literal cut short by a drop")
        << scenario({{QStringLiteral("SEARCH"),
                      {QJsonValue(QJsonArray{
                          QStringLiteral("* 1 FETCH (BODY[HEADER] {100}\r\nSubject: x"), drop})}}})
        << 3 << QStringLiteral("The IMAP server closed the connection");
    QTest::newRow("unexpected continuation")
        << scenario({{QStringLiteral("SEARCH"), {QStringLiteral("+ more?")}}}) << 3
        << QStringLiteral("Malformed reply from the IMAP server: unexpected continuation");
    // The reply separates its lines with a bare LF, which the client must reject.
    QTest::newRow("line without CRLF")
        << scenario({{QStringLiteral("SEARCH"), {QStringLiteral("* SEARCH 1\n{tag} OK")}}}) << 3
        << QStringLiteral("Malformed reply from the IMAP server: line without CRLF");
}

// Runs every step before failing_step normally, then expects the failing step to throw exactly
// error. It must do so within 3 s even though the timeouts are 0.5 s, and a later call must report
// the closed session.
void TestImapClient::server_faults() {
    QFETCH(QJsonObject, script);
    QFETCH(int, failing_step);
    QFETCH(QString, error);
    FakeImapServer server;
    QVERIFY(server.start(script));
    ImapClient client(server.endpoint(500, 500));
    // Fills in the port for rows whose error names host and port, such as the handshake stall.
    if (error.contains(QStringLiteral("%1")))
        error = error.arg(server.endpoint().port);

    const std::function<void()> steps[] = {
        [&] { client.open(); },
        [&] { QVERIFY(client.login(USER, PASSWORD).ok()); },
        [&] { QVERIFY(client.select(QStringLiteral("inbox")).ok()); },
        [&] { search_numbers(client.search("ALL")); },
    };
    for (int i = 0; i < failing_step; ++i) {
        steps[i]();
        // A failing QVERIFY inside a step lambda returns only from that lambda, so the test's
        // failed state has to be checked here.
        if (QTest::currentTestFailed())
            return;
    }
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(error_of(steps[failing_step]), error);
    // A limit well above the 0.5 s timeouts that still catches a client waiting far longer than it
    // should.
    QVERIFY(timer.elapsed() < 3000);
    // After the error the session is closed for good.
    QCOMPARE(error_of([&] { client.search("ALL"); }),
             QStringLiteral("The IMAP connection is closed"));
}

void TestImapClient::literal_waits_for_go_ahead() {
    // A password that cannot be quoted goes as a literal, sent after the server's "+".
    FakeImapServer server;
    QVERIFY(server.start(scenario({})));
    ImapClient client(server.endpoint());
    client.open();
    // The ä and the double quote rule out a quoted string. The literal's length {6} counts UTF-8
    // bytes: p, two bytes for ä, the quote, s and s.
    QVERIFY(client.login(USER, QStringLiteral(u"pä\"ss")).ok());
    const QList<QByteArray> commands = server.commands();
    // A single entry: the server's go-ahead and the literal bytes do not start a new command.
    QCOMPARE(commands.size(), 1);  // the literal is part of the command
    QCOMPARE(commands[0], QByteArray("A0001 LOGIN \"club@example.org\" {6}\r\np\xc3\xa4\"ss"));
}

void TestImapClient::bye_and_close_after_logout() {
    // Some servers hang up right after their BYE, without the tagged OK.
    FakeImapServer server;
    QVERIFY(
        server.start(scenario({{QStringLiteral("LOGOUT"), {QStringLiteral("* BYE see you")}}})));
    ImapClient client(server.endpoint());
    client.open();
    // The reply counts as OK although the server sent only the untagged BYE and then closed.
    const ImapReply reply = client.logout();
    QCOMPARE(reply.status, QByteArray("OK"));
    // LOGOUT is the only command logged, so open() itself sent none.
    QCOMPARE(server.command_names(), QList<QByteArray>{"LOGOUT"});
}

void TestImapClient::closed_session_refuses_calls() {
    FakeImapServer server;
    QVERIFY(server.start(scenario({})));
    ImapClient client(server.endpoint());
    client.open();
    QVERIFY(client.login(USER, PASSWORD).ok());
    // Pins the quoted-string form of LOGIN: the first tag is A0001, and the double quote and the
    // backslash in PASSWORD are each preceded by a backslash.
    QCOMPARE(server.commands().value(0),
             QByteArray("A0001 LOGIN \"club@example.org\" \"app pass \\\"word\\\\ 42\""));
    // After close(), any further call must throw the closed-connection error instead of sending.
    client.close();
    QCOMPARE(error_of([&] { client.select(QStringLiteral("inbox")); }),
             QStringLiteral("The IMAP connection is closed"));
}

QTEST_GUILESS_MAIN(TestImapClient)
#include "test_imap_client.moc"
