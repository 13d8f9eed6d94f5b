// The request search against the scripted IMAP server (refusals, faults, forged senders)
// and the apply step on member records.
#include "imap_servers.h"
#include "mail/request_check.h"

#include <QJsonArray>
#include <QTest>

using namespace corvane;
using namespace corvane::testing;

namespace {

// The password holds a space, a double quote and a backslash, so commands_sent can check that
// LOGIN quotes and escapes it.
const QString USER = QStringLiteral("club@example.org");
const QString PASSWORD = QStringLiteral("app pass \"word\\ 42");

QByteArray header(const QByteArray& from, const QByteArray& subject) {
    // Return-Path differs from From. The forged-sender warnings name the From address, which shows
    // the check reads From.
    return "Return-Path: <x@y.z>\r\nFrom: " + from + "\r\nSubject: " + subject + "\r\n\r\n";
}

// The reply to "FETCH n (BODY.PEEK[HEADER])" carrying the header as a literal.
QJsonValue fetch_reply(int n, const QByteArray& hdr) {
    // The literal length is taken from hdr.size(), so the announcement always matches the header
    // bytes.
    const QByteArray reply = "* " + QByteArray::number(n) + " FETCH (BODY[HEADER] {" +
                             QByteArray::number(hdr.size()) + "}\r\n" + hdr +
                             ")\r\n{tag} OK Fetch completed.";
    return QString::fromLatin1(reply);
}

QJsonValue search_reply(const QByteArray& numbers) {
    return QString::fromLatin1("* SEARCH " + numbers + "\r\n{tag} OK Search completed.");
}

// Each command name maps to a list of replies for its successive uses. The rows rely on this: the
// first SEARCH entry answers the UNSUBSCRIBE search and the second the RESUBSCRIBE search.
QJsonObject scenario(std::initializer_list<std::pair<QString, QJsonArray>> replies) {
    QJsonObject r;
    for (const auto& [command, actions] : replies)
        r.insert(command, actions);
    return QJsonObject{{QStringLiteral("replies"), r}};
}

// A QSet has no defined order, so the results are sorted before comparison to make them
// deterministic.
QStringList sorted(const QSet<QString>& set) {
    QStringList list(set.begin(), set.end());
    list.sort();
    return list;
}

// Builds a record with fixed first and last names, the given address, the given status and the
// given selected flag.
MemberPtr member(const QString& email, const QString& status, bool selected) {
    MemberPtr m = MemberRecord::make_new(QStringLiteral("F"), QStringLiteral("L"), email);
    m->set_status(status);
    m->set_selected(selected);
    return m;
}

}  // namespace

class TestRequestCheck : public QObject {
    Q_OBJECT

private slots:
    void check_outcomes_data();
    void check_outcomes();
    void commands_sent();
    void apply_data();
    void apply();
    void apply_keeps_other_keys();
    void summary_line();
};

void TestRequestCheck::check_outcomes_data() {
    QTest::addColumn<QJsonObject>("script");
    // An empty error means the check connected. The commands column lists the command names,
    // separated by spaces, in the order the server received them.
    QTest::addColumn<QString>("error");  // empty: connected
    QTest::addColumn<QStringList>("unsubscribe");
    QTest::addColumn<QStringList>("resubscribe");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<QString>("commands");

    const QString S = QStringLiteral("SEARCH"), F = QStringLiteral("FETCH"),
                  ST = QStringLiteral("STORE");
    // none answers a SEARCH with no numbers. anna answers the fetch of message 1 with a From that
    // matches the address in its subject only when case is ignored.
    const QJsonValue none = search_reply("");
    const QJsonValue anna =
        fetch_reply(1, header("Anna <anna@example.org>", "UNSUBSCRIBE Anna@Example.org"));

    // A LOGIN failure ends the check before any further command, LOGOUT included. A SELECT failure
    // after a successful login still logs out.
    QTest::newRow("login refused")
        << scenario({{QStringLiteral("LOGIN"),
                      {QStringLiteral("{tag} NO [AUTHENTICATIONFAILED] Authentication failed.")}}})
        << QStringLiteral("LOGIN failed: NO [AUTHENTICATIONFAILED] Authentication failed.")
        << QStringList() << QStringList() << QStringList() << QStringLiteral("LOGIN");
    QTest::newRow("select refused")
        << scenario({{QStringLiteral("SELECT"),
                      {QStringLiteral("{tag} NO Mailbox doesn't exist: inbox")}}})
        << QStringLiteral("SELECT failed: NO Mailbox doesn't exist: inbox") << QStringList()
        << QStringList() << QStringList() << QStringLiteral("LOGIN SELECT LOGOUT");
    // As the rows show, "@drop" makes the server close the connection and "@stall" makes it stop
    // answering.
    QTest::newRow("dropped during login")
        << scenario({{QStringLiteral("LOGIN"), {QStringLiteral("@drop")}}})
        << QStringLiteral("The IMAP server closed the connection") << QStringList() << QStringList()
        << QStringList() << QStringLiteral("LOGIN");

    // Each found message is fetched, and an accepted request is marked read with STORE before the
    // next fetch. Message 2 names no address, so it gets neither a STORE nor a warning.
    QTest::newRow("requests of both kinds")
        << scenario({{S, {search_reply("1 2"), search_reply("3")}},
                     {F,
                      {anna, fetch_reply(2, header("bo@example.org", "UNSUBSCRIBE me please")),
                       fetch_reply(3, header("<cy@example.org>",
                                             "=?utf-8?q?RESUBSCRIBE_cy=40example=2Eorg?="))}}})
        << QString() << QStringList{QStringLiteral("anna@example.org")}
        << QStringList{QStringLiteral("cy@example.org")} << QStringList()
        << QStringLiteral("LOGIN SELECT SEARCH FETCH STORE FETCH SEARCH FETCH STORE LOGOUT");

    // A refused search becomes a warning, and the other search still runs.
    QTest::newRow("one search refused, the other still runs")
        << scenario({{S, {QStringLiteral("{tag} NO Server busy"), search_reply("1")}}, {F, {anna}}})
        << QString() << QStringList() << QStringList{QStringLiteral("anna@example.org")}
        << QStringList{QStringLiteral(
               "  [WARN] IMAP search for UNSUBSCRIBE failed: NO Server busy")}
        << QStringLiteral("LOGIN SELECT SEARCH SEARCH FETCH STORE LOGOUT");
    QTest::newRow("search BAD")
        << scenario({{S, {QStringLiteral("{tag} BAD Error in IMAP command"), none}}}) << QString()
        << QStringList() << QStringList()
        << QStringList{QStringLiteral(
               "  [WARN] IMAP search for UNSUBSCRIBE failed: BAD Error in IMAP command")}
        << QStringLiteral("LOGIN SELECT SEARCH SEARCH LOGOUT");

    // A BAD fetch is warned about and a NO fetch passes silently. Neither gets a STORE, so both
    // stay unseen for a later check.
    QTest::newRow("fetch BAD warned, fetch NO passed over, neither marked read")
        << scenario({{S, {search_reply("1 2 3"), none}},
                     {F,
                      {QStringLiteral("{tag} BAD Invalid messageset"),
                       QStringLiteral("{tag} NO Message expunged"),
                       fetch_reply(3, header("dee@example.org", "UNSUBSCRIBE dee@example.org"))}}})
        << QString() << QStringList{QStringLiteral("dee@example.org")} << QStringList()
        << QStringList{QStringLiteral(
               "  [WARN] IMAP fetch of message 1 failed: BAD Invalid messageset")}
        << QStringLiteral("LOGIN SELECT SEARCH FETCH FETCH FETCH STORE SEARCH LOGOUT");
    // A completed fetch that carries no header gives a warning and no STORE.
    QTest::newRow("fetch without the header")
        << scenario(
               {{S, {search_reply("1"), none}}, {F, {QStringLiteral("{tag} OK Fetch completed.")}}})
        << QString() << QStringList() << QStringList()
        << QStringList{QStringLiteral("  [WARN] IMAP fetch of message 1 returned no header")}
        << QStringLiteral("LOGIN SELECT SEARCH FETCH SEARCH LOGOUT");

    // A SubjectError becomes a warning with its text, and the message is not stored as read. The
    // same address from message 3 is still collected.
    QTest::newRow("unreadable subjects are skipped, not marked read")
        << scenario({{S, {search_reply("1 2 3"), none}},
                     {F,
                      {fetch_reply(1, header("e@example.org",
                                             "UNSUBSCRIBE =?utf-8?b?ZUBle*GFtcGxlLm9yZw==?=")),
                       fetch_reply(2, header("e@example.org",
                                             "UNSUBSCRIBE =?x-martian?q?e=40example.org?=")),
                       fetch_reply(3, header("e@example.org", "UNSUBSCRIBE e@example.org"))}}})
        << QString() << QStringList{QStringLiteral("e@example.org")} << QStringList()
        << QStringList{QStringLiteral(
                           "  [WARN] Could not read the subject of message 1: damaged encoded word "
                           "=?utf-8?b?ZUBle*GFtcGxlLm9yZw==?="),
                       QStringLiteral("  [WARN] Could not read the subject of message 2: unknown "
                                      "character set x-martian")}
        << QStringLiteral("LOGIN SELECT SEARCH FETCH FETCH FETCH STORE SEARCH LOGOUT");

    // A request whose sender does not match the address it names is ignored and warned about. It
    // is still marked read, so it is not picked up again.
    QTest::newRow("forged sender: marked read, counted nowhere")
        << scenario({{S, {search_reply("1"), search_reply("2")}},
                     {F,
                      {fetch_reply(
                           1, header("Eve <eve@evil.example>", "UNSUBSCRIBE victim@example.org")),
                       fetch_reply(2, header("victim@example.org, eve@evil.example",
                                             "RESUBSCRIBE victim@example.org"))}}})
        << QString() << QStringList() << QStringList()
        << QStringList{QStringLiteral("  [WARN] Ignored request for victim@example.org: sent from "
                                      "eve@evil.example"),
                       QStringLiteral("  [WARN] Ignored request for victim@example.org: sent from "
                                      "victim@example.org, "
                                      "eve@evil.example")}
        << QStringLiteral("LOGIN SELECT SEARCH FETCH STORE SEARCH FETCH STORE LOGOUT");
    // A header with no From at all is reported as "(no sender)".
    QTest::newRow("no From at all")
        << scenario({{S, {search_reply("1"), none}},
                     {F, {fetch_reply(1, "Subject: UNSUBSCRIBE victim@example.org\r\n\r\n")}}})
        << QString() << QStringList() << QStringList()
        << QStringList{QStringLiteral(
               "  [WARN] Ignored request for victim@example.org: sent from (no sender)")}
        << QStringLiteral("LOGIN SELECT SEARCH FETCH STORE SEARCH LOGOUT");

    // A refused STORE only warns, and the request still counts.
    QTest::newRow("store refused")
        << scenario({{S, {search_reply("1"), none}},
                     {F, {anna}},
                     {ST, {QStringLiteral("{tag} NO Mailbox is read-only")}}})
        << QString() << QStringList{QStringLiteral("anna@example.org")} << QStringList()
        << QStringList{QStringLiteral(
               "  [WARN] Could not mark message 1 as read: NO Mailbox is read-only")}
        << QStringLiteral("LOGIN SELECT SEARCH FETCH STORE SEARCH LOGOUT");

    // A connection error after login becomes one warning and ends the check without LOGOUT. What
    // was already collected is kept, and connected stays true.
    QTest::newRow("dropped during the second search: the first is kept")
        << scenario({{S, {search_reply("1"), QStringLiteral("@drop")}}, {F, {anna}}}) << QString()
        << QStringList{QStringLiteral("anna@example.org")} << QStringList()
        << QStringList{QStringLiteral(
               "  [WARN] IMAP error during the check: The IMAP server closed the connection")}
        << QStringLiteral("LOGIN SELECT SEARCH FETCH STORE SEARCH");
    // The 0.5 s in the message matches the 500 passed to endpoint in check_outcomes.
    QTest::newRow("a fetch stalls: what came before is kept")
        << scenario({{S, {search_reply("1 2")}}, {F, {anna, QStringLiteral("@stall")}}})
        << QString() << QStringList{QStringLiteral("anna@example.org")} << QStringList()
        << QStringList{QStringLiteral("  [WARN] IMAP error during the check: The IMAP server timed "
                                      "out: no answer within 0.5 s")}
        << QStringLiteral("LOGIN SELECT SEARCH FETCH STORE FETCH");
    // Parser errors end the check the same way and carry the parser's message.
    QTest::newRow("malformed fetch reply")
        << scenario(
               {{S, {search_reply("1 2")}},
                {F, {anna, QStringLiteral("* 2 FETCH (BODY[HEADER] \"unterminated\r\n{tag} OK")}}})
        << QString() << QStringList{QStringLiteral("anna@example.org")} << QStringList()
        << QStringList{QStringLiteral(
               "  [WARN] IMAP error during the check: Malformed reply from the IMAP server: "
               "line break inside a quoted string")}
        << QStringLiteral("LOGIN SELECT SEARCH FETCH STORE FETCH");
    // search_numbers' ImapError also ends the check as a warning.
    QTest::newRow("junk in a SEARCH reply")
        << scenario({{S, {search_reply("1 two")}}}) << QString() << QStringList() << QStringList()
        << QStringList{QStringLiteral("  [WARN] IMAP error during the check: Malformed "
                                      "reply from the IMAP server: bad number in a SEARCH reply")}
        << QStringLiteral("LOGIN SELECT SEARCH");
    // A logout that fails only adds a warning and keeps the results.
    QTest::newRow("logout stalls")
        << scenario({{S, {search_reply("1"), none}},
                     {F, {anna}},
                     {QStringLiteral("LOGOUT"), {QStringLiteral("@stall")}}})
        << QString() << QStringList{QStringLiteral("anna@example.org")} << QStringList()
        << QStringList{QStringLiteral(
               "  [WARN] IMAP logout failed: The IMAP server timed out: no answer within 0.5 s")}
        << QStringLiteral("LOGIN SELECT SEARCH FETCH STORE SEARCH LOGOUT");
}

void TestRequestCheck::check_outcomes() {
    QFETCH(QJsonObject, script);
    QFETCH(QString, error);
    QFETCH(QString, commands);
    FakeImapServer server;
    QVERIFY(server.start(script));
    ImapClient client(server.endpoint(500, 2000));
    QStringList warnings;
    // Warnings arrive through the callback and are kept in the order they are given.
    const RequestSearch found =
        collect_requests(client, USER, PASSWORD, [&](const QString& line) { warnings << line; });

    QCOMPARE(found.connected, error.isEmpty());
    QCOMPARE(found.error_text, error);
    QTEST(sorted(found.unsubscribe), "unsubscribe");
    QTEST(sorted(found.resubscribe), "resubscribe");
    QTEST(warnings, "warnings");
    QCOMPARE(server.command_names().join(' '), commands.toLatin1());
}

// The tags count up from A0001 across the session, and the mailbox name is quoted. FETCH uses
// BODY.PEEK, which leaves \Seen unchanged, so only the STORE that follows an accepted request
// marks a message read.
void TestRequestCheck::commands_sent() {
    FakeImapServer server;
    QVERIFY(server.start(scenario(
        {{QStringLiteral("SEARCH"), {search_reply("7"), search_reply("")}},
         {QStringLiteral("FETCH"), {fetch_reply(7, header("a@b.org", "UNSUBSCRIBE a@b.org"))}}})));
    ImapClient client(server.endpoint());
    collect_requests(client, USER, PASSWORD, [](const QString&) {});
    const QList<QByteArray> expected{
        "A0001 LOGIN \"club@example.org\" \"app pass \\\"word\\\\ 42\"",
        "A0002 SELECT \"inbox\"",
        "A0003 SEARCH (UNSEEN SUBJECT \"UNSUBSCRIBE\")",
        "A0004 FETCH 7 (BODY.PEEK[HEADER])",
        "A0005 STORE 7 +FLAGS (\\Seen)",
        "A0006 SEARCH (UNSEEN SUBJECT \"RESUBSCRIBE\")",
        "A0007 LOGOUT",
    };
    QCOMPARE(server.commands(), expected);
}

void TestRequestCheck::apply_data() {
    QTest::addColumn<QStringList>("emails");
    // An empty status means the status key is removed. Each expected entry is written as
    // status/selected, with selected shown as 0 or 1.
    QTest::addColumn<QStringList>("statuses");  // before, "" for no status key
    QTest::addColumn<QStringList>("unsubscribe");
    QTest::addColumn<QStringList>("resubscribe");
    QTest::addColumn<QStringList>("expected");  // status/selected after
    QTest::addColumn<int>("unsubscribed");
    QTest::addColumn<int>("resubscribed");
    const QString a = QStringLiteral("active"), u = QStringLiteral("unsubscribed");

    QTest::newRow("nothing found")
        << QStringList{QStringLiteral("x@y.org")} << QStringList{a} << QStringList()
        << QStringList() << QStringList{QStringLiteral("active/0")} << 0 << 0;
    // Unsubscribing clears selected and resubscribing sets it.
    QTest::newRow("each kind") << QStringList{QStringLiteral("x@y.org"), QStringLiteral("z@y.org")}
                               << QStringList{a, u} << QStringList{QStringLiteral("x@y.org")}
                               << QStringList{QStringLiteral("z@y.org")}
                               << QStringList{QStringLiteral("unsubscribed/0"),
                                              QStringLiteral("active/1")}
                               << 1 << 1;
    // The stored address is lower-cased before it is compared with the requested addresses.
    QTest::newRow("stored in capitals")
        << QStringList{QStringLiteral("Anna@Example.ORG")} << QStringList{a}
        << QStringList{QStringLiteral("anna@example.org")} << QStringList()
        << QStringList{QStringLiteral("unsubscribed/0")} << 1 << 0;
    // Every matching record changes and is counted, so the counts are of records, not of
    // addresses.
    QTest::newRow("same address twice: both change, both counted")
        << QStringList{QStringLiteral("d@y.org"), QStringLiteral("D@y.org")} << QStringList{u, u}
        << QStringList() << QStringList{QStringLiteral("d@y.org")}
        << QStringList{QStringLiteral("active/1"), QStringLiteral("active/1")} << 0 << 2;
    // An address found in both sets ends unsubscribed, and no resubscription is counted.
    QTest::newRow("in both sets: unsubscribes")
        << QStringList{QStringLiteral("b@y.org")} << QStringList{a}
        << QStringList{QStringLiteral("b@y.org")} << QStringList{QStringLiteral("b@y.org")}
        << QStringList{QStringLiteral("unsubscribed/0")} << 1 << 0;
    // A record already in the target state is still counted.
    QTest::newRow("already so: still counted")
        << QStringList{QStringLiteral("c@y.org")} << QStringList{a} << QStringList()
        << QStringList{QStringLiteral("c@y.org")} << QStringList{QStringLiteral("active/1")} << 0
        << 1;
    QTest::newRow("no status key")
        << QStringList{QStringLiteral("n@y.org")} << QStringList{QString()}
        << QStringList{QStringLiteral("n@y.org")} << QStringList()
        << QStringList{QStringLiteral("unsubscribed/0")} << 1 << 0;
    // Apart from case, nothing is normalised: a trailing full stop in a request, or a leading
    // space in a stored address, prevents the match.
    QTest::newRow("trailing full stop names nobody")
        << QStringList{QStringLiteral("f@y.org")} << QStringList{a}
        << QStringList{QStringLiteral("f@y.org.")} << QStringList()
        << QStringList{QStringLiteral("active/0")} << 0 << 0;
    QTest::newRow("stored with a space is compared as stored")
        << QStringList{QStringLiteral(" s@y.org")} << QStringList{a}
        << QStringList{QStringLiteral("s@y.org")} << QStringList()
        << QStringList{QStringLiteral("active/0")} << 0 << 0;
    // Lower-casing uses the full Unicode mapping: U+0130 becomes "i" followed by U+0307, which
    // equals the two code points of the request.
    QTest::newRow("full lower-case mapping")
        << QStringList{QStringLiteral(u"\u0130a@y.org")} << QStringList{a}
        << QStringList{QStringLiteral(u"i\u0307a@y.org")} << QStringList()
        << QStringList{QStringLiteral("unsubscribed/0")} << 1 << 0;
}

void TestRequestCheck::apply() {
    QFETCH(QStringList, emails);
    QFETCH(QStringList, statuses);
    QFETCH(QStringList, unsubscribe);
    QFETCH(QStringList, resubscribe);
    QFETCH(QStringList, expected);
    std::vector<MemberPtr> members;
    for (qsizetype i = 0; i < emails.size(); ++i) {
        MemberPtr m = member(emails[i], statuses[i], false);
        if (statuses[i].isEmpty())
            m->json().erase("status");
        members.push_back(m);
    }
    const RequestCounts counts =
        apply_requests(members, QSet<QString>(unsubscribe.begin(), unsubscribe.end()),
                       QSet<QString>(resubscribe.begin(), resubscribe.end()));
    QStringList after;
    for (const MemberPtr& m : members)
        after << m->status().value_or(QStringLiteral("<none>")) + QLatin1Char('/') +
                     QString::number(m->selected());
    QCOMPARE(after, expected);
    QTEST(counts.unsubscribed, "unsubscribed");
    QTEST(counts.resubscribed, "resubscribed");
}

// Only status and selected may change. The other keys, including a timestamp string and a nested
// object, must survive untouched, and comparing the serialised JSON checks all of them.
void TestRequestCheck::apply_keeps_other_keys() {
    Json fields =
        Json::parse(R"({"first_name":"A","email":"a@y.org","status":"active","selected":true,
                                  "last_sent":"2024-01-02 03:04:05","note":{"x":[1,2]}})");
    auto m = std::make_shared<MemberRecord>(fields);
    apply_requests({m}, {QStringLiteral("a@y.org")}, {});
    Json expected = fields;
    expected["status"] = "unsubscribed";
    expected["selected"] = false;
    QCOMPARE(QString::fromStdString(m->json().dump()), QString::fromStdString(expected.dump()));
}

void TestRequestCheck::summary_line() {
    RequestSearch found;
    found.unsubscribe = {QStringLiteral("a@b.c"), QStringLiteral("d@e.f")};
    found.resubscribe = {QStringLiteral("a@b.c")};
    // The request counts are the sizes of the two sets, 2 and 1, while the member counts are taken
    // from RequestCounts as given, here 3 and 0.
    QCOMPARE(request_summary_line(found, RequestCounts{3, 0}),
             QStringLiteral("Check complete: 2 unsubscribe request(s) -> 3 member(s) updated, "
                            "1 resubscribe request(s) -> 0 member(s) updated."));
}

// Builds main() with a QCoreApplication only, since no GUI is needed.
QTEST_GUILESS_MAIN(TestRequestCheck)
#include "test_request_check.moc"
