// The libcurl SMTP transport against a real aiosmtpd server (STARTTLS and AUTH required)
// and, for faults, the scripted server.
#include "mail/smtp_transport.h"
#include "tests/mail/smtp_fixture.h"

#include <QElapsedTimer>
#include <QTest>

#include <curl/curl.h>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Tests the curl SMTP transport directly: open logs in, send hands over envelope addresses and a
// message, close ends the session, and failures are thrown as SmtpError whose text the tests
// compare. send_error and open_error turn a thrown SmtpError into its text and return an empty
// string on success, so each outcome can be checked in one line. A shared SmtpTestServer refusing
// REFUSED is started once and cleared before each test. Tests that need other mechanisms,
// certificates, body rules or faults start their own SmtpTestServer or SmtpFaultServer.
const QString USER = QString::fromLatin1(SmtpTestServer::USER);
const QString PASSWORD = QString::fromLatin1(SmtpTestServer::PASSWORD);
// The shared server is started refusing this recipient.
const QString REFUSED = QStringLiteral("nobody@corvane.test");

// Catches only SmtpError. Any other exception escapes and fails the test.
QString send_error(SmtpTransport& t, const QString& from, const QString& to, const QByteArray& msg) {
    try {
        t.send(from, to, msg);
    } catch (const SmtpError& e) {
        return e.text();
    }
    return {};
}

QString open_error(SmtpTransport& t) {
    try {
        t.open();
    } catch (const SmtpError& e) {
        return e.text();
    }
    return {};
}

// Uses bare LF line ends so that every send also exercises the conversion to CR LF. For example,
// message_to("a@x", "hi\n") gives "From: USER\nTo: a@x\nSubject: test\n\nhi\n".
QByteArray message_to(const QString& to, const QByteArray& body) {
    return "From: " + USER.toLatin1() + "\nTo: " + to.toLatin1() + "\nSubject: test\n\n" + body;
}

}  // namespace

class TestSmtpTransport : public QObject {
    Q_OBJECT
    SmtpTestServer server;

private slots:
    // Initialises libcurl once before any transport is built, then starts the shared server.
    void initTestCase() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        QVERIFY(server.start(SmtpTestServer::Options().with_refuse({REFUSED})));
    }
    void init() { server.clear(); }

    // Three messages over one open and close must need only one login.
    void sends_several_messages_over_one_login() {
        auto t = make_curl_smtp_transport(server.endpoint(), USER, PASSWORD);
        t->open();
        // Lines beginning with a full stop must arrive intact; LF and CR LF both become CR LF.
        const QByteArray body = ".starts with a dot\n..two dots\n.\nmiddle\r\nlast line without end";
        for (int i = 0; i < 3; ++i)
            t->send(USER, QStringLiteral("r%1@corvane.test").arg(i), message_to(QStringLiteral("r%1@corvane.test").arg(i), body));
        t->close();

        const auto messages = server.messages();
        QCOMPARE(messages.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(messages[i].mail_from, USER);
            QCOMPARE(messages[i].rcpt_tos, QStringList{QStringLiteral("r%1@corvane.test").arg(i)});
            // Every line end arrives as CR LF, lines that begin with full stops arrive unchanged,
            // and the last line gains a final CR LF.
            QCOMPARE(messages[i].content,
                     QByteArray("From: " + USER.toLatin1() + "\r\nTo: r" + QByteArray::number(i) +
                                "@corvane.test\r\nSubject: test\r\n\r\n.starts with a dot\r\n..two dots\r\n.\r\n"
                                "middle\r\nlast line without end\r\n"));
        }
        QCOMPARE(server.logins().size(), 1);
    }

    // The server offers the listed mechanisms, and the transport must pick CRAM-MD5 over PLAIN
    // over LOGIN.
    void prefers_cram_md5_then_plain_then_login_data() {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("used");
        QTest::newRow("all three") << "CRAM-MD5,PLAIN,LOGIN" << "CRAM-MD5";
        QTest::newRow("plain and login") << "PLAIN,LOGIN" << "PLAIN";
        QTest::newRow("login only") << "LOGIN" << "LOGIN";
    }
    void prefers_cram_md5_then_plain_then_login() {
        QFETCH(QString, offered);
        QFETCH(QString, used);
        SmtpTestServer s;
        QVERIFY(s.start(SmtpTestServer::Options().with_mechanisms(offered)));
        auto t = make_curl_smtp_transport(s.endpoint(), USER, PASSWORD);
        t->open();
        t->send(USER, QStringLiteral("a@corvane.test"), message_to(QStringLiteral("a@corvane.test"), "hi\n"));
        t->close();
        const QStringList logins = s.logins();
        QCOMPARE(logins.size(), 1);
        // The second space-separated field of the login record names the mechanism that was used.
        QCOMPARE(logins[0].section(QLatin1Char(' '), 1, 1), used);
        QCOMPARE(s.messages().size(), 1);
    }

    // The error text carries the server's 535 reply, and the server records no successful login.
    void wrong_password_gives_the_server_reply() {
        auto t = make_curl_smtp_transport(server.endpoint(), USER, QStringLiteral("wrong"));
        const QString error = open_error(*t);
        QVERIFY2(error.contains(QStringLiteral("535 5.7.8 Authentication credentials invalid")), qPrintable(error));
        QVERIFY(server.logins().isEmpty());
    }

    // The error quotes the server's 550 reply in full, and the same session then sends the next
    // message.
    void refused_recipient_gives_reply_and_next_message_still_goes() {
        auto t = make_curl_smtp_transport(server.endpoint(), USER, PASSWORD);
        t->open();
        const QString error = send_error(*t, USER, REFUSED, message_to(REFUSED, "x\n"));
        QCOMPARE(error, QStringLiteral("RCPT failed: 550 5.1.1 <nobody@corvane.test>: Recipient address "
                                       "rejected: User unknown"));
        QCOMPARE(send_error(*t, USER, QStringLiteral("ok@corvane.test"), message_to(QStringLiteral("ok@corvane.test"), "y\n")),
                 QString());
        t->close();
        const auto messages = server.messages();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].rcpt_tos, QStringList{QStringLiteral("ok@corvane.test")});
    }

    // This server rejects any body containing FORBIDDEN. The error ends with its 554 reply, and
    // nothing is stored.
    void refused_message_gives_reply() {
        SmtpTestServer s;
        QVERIFY(s.start(SmtpTestServer::Options().with_reject_body(QStringLiteral("FORBIDDEN"))));
        auto t = make_curl_smtp_transport(s.endpoint(), USER, PASSWORD);
        t->open();
        const QString error = send_error(*t, USER, QStringLiteral("a@corvane.test"), "Subject: x\n\nFORBIDDEN\n");
        QVERIFY2(error.endsWith(QStringLiteral("554 5.6.0 Message refused: content not accepted")), qPrintable(error));
        t->close();
        QVERIFY(s.messages().isEmpty());
    }

    // One server certificate has an untrusted issuer and one names another host. Both must be
    // refused before any login.
    void certificate_problems_refuse_the_connection_data() {
        QTest::addColumn<QString>("cert");
        QTest::addColumn<QString>("expected");
        QTest::newRow("untrusted issuer") << "rogue" << "SSL certificate problem";
        QTest::newRow("wrong host name") << "wrongname" << "no alternative certificate subject name matches";
    }
    void certificate_problems_refuse_the_connection() {
        QFETCH(QString, cert);
        QFETCH(QString, expected);
        SmtpTestServer s;
        QVERIFY(s.start(SmtpTestServer::Options().with_cert(cert)));
        auto t = make_curl_smtp_transport(s.endpoint(), USER, PASSWORD);
        const QString error = open_error(*t);
        QVERIFY2(error.contains(expected), qPrintable(error));
        QVERIFY(s.logins().isEmpty());
    }

    // With ca_file cleared only the system trust store is used. It does not contain the test CA,
    // so open fails on the certificate.
    void system_trust_store_does_not_know_the_test_ca() {
        MailEndpoint e = server.endpoint();
        e.ca_file.clear();
        auto t = make_curl_smtp_transport(e, USER, PASSWORD);
        const QString error = open_error(*t);
        QVERIFY2(error.contains(QStringLiteral("SSL certificate problem")), qPrintable(error));
    }

    // Each address holds a line break, a control character, DEL or a non-ASCII letter. The last
    // row puts CR LF in the sender instead of the recipient.
    void unsafe_envelope_addresses_never_reach_the_server_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        const QString ok = QStringLiteral("ok@corvane.test");
        QTest::newRow("CR LF and a second RCPT in to")
            << USER << QStringLiteral("a@corvane.test>\r\nRCPT TO:<b@corvane.test");
        QTest::newRow("lone LF in to") << USER << QStringLiteral("a@corvane.test\nDATA");
        QTest::newRow("lone CR in to") << USER << QStringLiteral("a@corvane.test\rQUIT");
        QTest::newRow("other control character") << USER << QStringLiteral("a\x01@corvane.test");
        QTest::newRow("DEL") << USER << QStringLiteral("a\x7f@corvane.test");
        QTest::newRow("not ASCII") << USER << QStringLiteral("j\u00fcrgen@corvane.test");
        QTest::newRow("CR LF in from") << QStringLiteral("club@corvane.test\r\nRSET") << ok;
    }
    void unsafe_envelope_addresses_never_reach_the_server() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        auto t = make_curl_smtp_transport(server.endpoint(), USER, PASSWORD);
        t->open();
        // The message itself is harmless, so only the envelope address can cause the refusal.
        const QString error = send_error(*t, from, to, message_to(QStringLiteral("x@corvane.test"), "z\n"));
        // The transport refuses with its own "Not sent: " text, which has no CR or LF in it.
        QVERIFY2(error.startsWith(QStringLiteral("Not sent: ")), qPrintable(error));
        QVERIFY(!error.contains(QLatin1Char('\n')) && !error.contains(QLatin1Char('\r')));
        // The session stays usable.
        t->send(USER, QStringLiteral("ok@corvane.test"), message_to(QStringLiteral("ok@corvane.test"), "fine\n"));
        t->close();
        const auto messages = server.messages();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].rcpt_tos, QStringList{QStringLiteral("ok@corvane.test")});
        // Still one login, so the refusal did not end the session.
        QCOMPARE(server.logins().size(), 1);
    }

    // Message bytes outside ASCII are refused before sending, and the server stores nothing.
    void message_text_outside_ascii_is_refused() {
        auto t = make_curl_smtp_transport(server.endpoint(), USER, PASSWORD);
        t->open();
        const QString error = send_error(*t, USER, QStringLiteral("a@corvane.test"), "Subject: caf\xc3\xa9\n\nx\n");
        QVERIFY2(error.startsWith(QStringLiteral("Not sent: ")), qPrintable(error));
        t->close();
        QVERIFY(server.messages().isEmpty());
    }

    // The fault server hangs up after the first message. The second send must reconnect, which
    // shows up as a second login.
    void a_dropped_connection_is_reopened_for_the_next_message() {
        SmtpFaultServer fault;
        QVERIFY(fault.start(QStringLiteral("drop-after-first")));
        auto t = make_curl_smtp_transport(fault.endpoint(5s, 5s), USER, PASSWORD);
        t->open();
        t->send(USER, QStringLiteral("a@corvane.test"), "Subject: 1\n\none\n");
        QTest::qWait(200);  // the server has hung up by now
        t->send(USER, QStringLiteral("b@corvane.test"), "Subject: 2\n\ntwo\n");
        t->close();
        const QStringList events = fault.events();
        QCOMPARE(events.filter(QStringLiteral("message ")),
                 (QStringList{QStringLiteral("message 1 <a@corvane.test>"), QStringLiteral("message 2 <b@corvane.test>")}));
        QCOMPARE(events.filter(QStringLiteral("login ")).size(), 2);
    }

    // A server that never greets must produce a time-out error well before 6 s.
    void a_silent_server_ends_in_a_time_out() {
        SmtpFaultServer fault;
        QVERIFY(fault.start(QStringLiteral("silent")));
        auto t = make_curl_smtp_transport(fault.endpoint(1500ms, 1s), USER, PASSWORD);
        QElapsedTimer timer;
        timer.start();
        const QString error = open_error(*t);
        QVERIFY2(error.contains(QStringLiteral("timed out"), Qt::CaseInsensitive) ||
                     error.contains(QStringLiteral("timeout"), Qt::CaseInsensitive),
                 qPrintable(error));
        QVERIFY2(timer.elapsed() < 6000, qPrintable(QString::number(timer.elapsed())));
    }

    // The server stops answering after DATA. The send must fail within 6 s, and the server logs
    // that it stalled.
    void a_server_that_stops_answering_ends_in_a_time_out() {
        SmtpFaultServer fault;
        QVERIFY(fault.start(QStringLiteral("stall-after-data")));
        auto t = make_curl_smtp_transport(fault.endpoint(5s, 1s), USER, PASSWORD);
        t->open();
        QElapsedTimer timer;
        timer.start();
        const QString error = send_error(*t, USER, QStringLiteral("a@corvane.test"), "Subject: 1\n\none\n");
        QVERIFY2(!error.isEmpty(), "the send did not fail");
        QVERIFY2(timer.elapsed() < 6000, qPrintable(QString::number(timer.elapsed())));
        t->close();
        QVERIFY(fault.events().contains(QStringLiteral("stalled 1")));
    }

    // The cancel callback always returns true, so open must report "Cancelled" within 3 s despite
    // the 30 s limits.
    void a_cancelled_transport_gives_up_at_once() {
        SmtpFaultServer fault;
        QVERIFY(fault.start(QStringLiteral("silent")));
        auto t = make_curl_smtp_transport(fault.endpoint(30s, 30s), USER, PASSWORD, [] { return true; });
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(open_error(*t), QStringLiteral("Cancelled"));
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    }

    // A lone LF or a lone CR becomes CR LF, and an existing CR LF is kept. The "crlf kept" row
    // shows that to_crlf does not add a missing final line break.
    void crlf_conversion_data() {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("lf") << QByteArray("a\nb\n") << QByteArray("a\r\nb\r\n");
        QTest::newRow("crlf kept") << QByteArray("a\r\nb") << QByteArray("a\r\nb");
        QTest::newRow("lone cr") << QByteArray("a\rb\r") << QByteArray("a\r\nb\r\n");
        // "\n\r\n\r" gives three CR LF pairs: the LF is converted, the CR LF is kept and the
        // trailing CR is converted.
        QTest::newRow("blank lines") << QByteArray("\n\r\n\r") << QByteArray("\r\n\r\n\r\n");
    }
    void crlf_conversion() {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        QCOMPARE(to_crlf(in), out);
    }
};

// Runs the test slots without creating a GUI application.
QTEST_GUILESS_MAIN(TestSmtpTransport)
#include "test_smtp_transport.moc"
