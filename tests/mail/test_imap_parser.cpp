// The IMAP reply parser: what it makes of real replies, and that damaged replies end in
// an error instead of a crash or a read past the data.
#include "mail/imap_client.h"
#include "mail/imap_parser.h"

#include <QTest>

using namespace corvane;

// Registers ImapResponse::Kind with Qt's meta-type system so it can be a QTest data column in
// status_replies_data; without it, addColumn<ImapResponse::Kind> would not compile.
Q_DECLARE_METATYPE(ImapResponse::Kind)

class TestImapParser : public QObject {
    Q_OBJECT

private slots:
    // Each slot ending in _data fills a table, and QTest runs the slot of the same name without
    // the suffix once for every row of that table.
    void status_replies_data();
    void status_replies();
    void fetch_with_literal();
    void search_and_flags();
    void malformed_data();
    void malformed();
    void every_truncation_is_refused();
    void damaged_replies_fail_cleanly();
    void literal_announcements_data();
    void literal_announcements();
    void quoting_data();
    void quoting();
    void search_numbers_refuses_junk_data();
    void search_numbers_refuses_junk();
    void fetched_item_picks_the_right_message();
};

// The expected text is everything after the status word with the CRLF removed. A leading bracketed
// response code stays in the text with its brackets, and the greeting row shows this.
void TestImapParser::status_replies_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ImapResponse::Kind>("kind");
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("text");
    using K = ImapResponse::Kind;
    QTest::newRow("greeting with code")
        << QByteArray("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] Dovecot ready.\r\n") << K::Untagged
        << QByteArray() << QByteArray("OK")
        << QByteArray("[CAPABILITY IMAP4rev1 AUTH=PLAIN] Dovecot ready.");
    QTest::newRow("tagged NO") << QByteArray(
                                      "A0001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
                               << K::Tagged << QByteArray("A0001") << QByteArray("NO")
                               << QByteArray("[AUTHENTICATIONFAILED] Authentication failed.");
    // The status word comes back upper-cased, so "bad" becomes "BAD", while the tag "a1" keeps its
    // case.
    QTest::newRow("lower-case status")
        << QByteArray("a1 bad oops\r\n") << K::Tagged << QByteArray("a1") << QByteArray("BAD")
        << QByteArray("oops");
    // A status with nothing after it gives an empty text, not an error.
    QTest::newRow("status without text") << QByteArray("A7 OK\r\n") << K::Tagged << QByteArray("A7")
                                         << QByteArray("OK") << QByteArray();
    QTest::newRow("bye") << QByteArray("* BYE Logging out\r\n") << K::Untagged << QByteArray()
                         << QByteArray("BYE") << QByteArray("Logging out");
    // A continuation starts with "+" and has neither tag nor status. What follows "+ " becomes the
    // text, and a bare "+" gives an empty text.
    QTest::newRow("continuation") << QByteArray("+ go ahead\r\n") << K::Continuation << QByteArray()
                                  << QByteArray() << QByteArray("go ahead");
    QTest::newRow("bare continuation")
        << QByteArray("+\r\n") << K::Continuation << QByteArray() << QByteArray() << QByteArray();
}

// Each QTEST compares one field of the parsed reply with the column of the same name in the
// current row.
void TestImapParser::status_replies() {
    QFETCH(QByteArray, bytes);
    const ImapResponse r = parse_imap_response(bytes);
    QTEST(r.kind, "kind");
    QTEST(r.tag, "tag");
    QTEST(r.status, "status");
    QTEST(r.text, "text");
}

// The {n} announcement is built from header.size(), so it always matches the bytes that follow.
// The header has CRLF pairs of its own, which the parser must take as literal data and not as the
// end of the reply.
void TestImapParser::fetch_with_literal() {
    const QByteArray header = "Subject: UNSUBSCRIBE a@b.com\r\n\r\n";
    const QByteArray bytes = "* 12 FETCH (FLAGS (\\Recent) BODY[HEADER] {" +
                             QByteArray::number(header.size()) + "}\r\n" + header + " UID 7)\r\n";
    const ImapResponse r = parse_imap_response(bytes);
    QCOMPARE(r.kind, ImapResponse::Kind::Untagged);
    QCOMPARE(r.number, std::optional<std::uint32_t>(12));
    QCOMPARE(r.name, QByteArray("FETCH"));
    QCOMPARE(r.data.size(), size_t(1));
    const auto& items = r.data[0].items;
    // The six items are FLAGS, its list, BODY[HEADER], the literal, UID and 7. The whole literal
    // counts as one String item.
    QCOMPARE(items.size(), size_t(6));
    QVERIFY(items[0].is_atom("FLAGS"));
    QCOMPARE(items[1].kind, ImapValue::Kind::List);
    QVERIFY(items[2].is_atom("BODY[HEADER]"));
    QCOMPARE(items[3].kind, ImapValue::Kind::String);
    QCOMPARE(items[3].text, header);

    // fetched_item looks in reply.untagged for message 12. The item name matches without regard to
    // case, and a name the FETCH does not carry gives nullopt rather than an error.
    ImapReply reply;
    reply.status = "OK";
    reply.untagged.push_back(r);
    QCOMPARE(fetched_item(reply, 12, "BODY[HEADER]"), std::optional<QByteArray>(header));
    QCOMPARE(fetched_item(reply, 12, "body[header]"), std::optional<QByteArray>(header));
    QCOMPARE(fetched_item(reply, 12, "RFC822"), std::nullopt);
}

void TestImapParser::search_and_flags() {
    // SEARCH has no message number before its name, so number stays empty. 4294967295 is the
    // largest value a uint32 can hold, and it must still be accepted.
    const ImapResponse s = parse_imap_response("* SEARCH 3 17 4294967295\r\n");
    QCOMPARE(s.name, QByteArray("SEARCH"));
    QVERIFY(!s.number);
    ImapReply reply;
    reply.status = "OK";
    reply.untagged.push_back(s);
    // The empty SEARCH adds no numbers and the EXISTS response is passed over. The result is
    // therefore only the first response's three numbers, in their order.
    reply.untagged.push_back(parse_imap_response("* SEARCH\r\n"));
    reply.untagged.push_back(parse_imap_response("* 3 EXISTS\r\n"));
    QCOMPARE(search_numbers(reply), (std::vector<std::uint32_t>{3, 17, 4294967295u}));

    const ImapResponse f =
        parse_imap_response("* FLAGS (\\Answered \\Seen \\*) \"quoted \\\"x\\\" \\\\\" NIL\r\n");
    QCOMPARE(f.data.size(), size_t(3));
    QCOMPARE(f.data[0].items.size(), size_t(3));
    // "\*" inside the flag list must stay one atom and not be read as an escape.
    QVERIFY(f.data[0].items[2].is_atom("\\*"));
    QCOMPARE(f.data[1].text, QByteArray("quoted \"x\" \\"));
    QVERIFY(f.data[2].is_nil());

    // A section with spaces and parentheses stays one atom.
    const ImapResponse h =
        parse_imap_response("* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT FROM)] \"x\")\r\n");
    QVERIFY(h.data[0].items[0].is_atom("BODY[HEADER.FIELDS (SUBJECT FROM)]"));
}

// parse_imap_response must throw ImapError for every row. A reply must end in exactly one CRLF, so
// a missing line end, a bare LF, data after the first CRLF and a lone CR inside the text are all
// refused.
void TestImapParser::malformed_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("no line end") << QByteArray("* OK ready");
    QTest::newRow("bare LF") << QByteArray("* OK ready\n");
    QTest::newRow("unknown tagged status") << QByteArray("A1 MAYBE later\r\n");
    QTest::newRow("tag only") << QByteArray("A1\r\n");
    QTest::newRow("star only") << QByteArray("*\r\n");
    QTest::newRow("unclosed list") << QByteArray("* 1 FETCH (FLAGS (\\Seen)\r\n");
    QTest::newRow("extra close") << QByteArray("* 1 FETCH (FLAGS))\r\n");
    QTest::newRow("unclosed quote") << QByteArray("* LIST () \"/ INBOX\r\n");
    QTest::newRow("bad escape") << QByteArray("* LIST () \"\\q\" INBOX\r\n");
    // The announced length of 500 is more than the bytes that remain. The parser has to check the
    // length against the remaining data instead of reading on.
    QTest::newRow("literal beyond data")
        << QByteArray("* 1 FETCH (BODY[HEADER] {500}\r\nshort)\r\n");
    // This length has more digits than any integer type can hold, and it must be refused rather
    // than wrap around.
    QTest::newRow("huge literal length")
        << QByteArray("* 1 FETCH (BODY[HEADER] {99999999999999999999999}\r\nx)\r\n");
    QTest::newRow("literal length not a number")
        << QByteArray("* 1 FETCH (BODY[HEADER] {1x}\r\nx)\r\n");
    QTest::newRow("literal without CRLF") << QByteArray("* 1 FETCH (BODY[HEADER] {1}x)\r\n");
    QTest::newRow("unclosed section") << QByteArray("* 1 FETCH (BODY[HEADER\r\n");
    QTest::newRow("data after line end") << QByteArray("* OK a\r\nmore\r\n");
    QTest::newRow("line break in text") << QByteArray("* OK a\rb\r\n");
    QTest::newRow("number without name") << QByteArray("* 3\r\n");
    // Each of the 200 opening parentheses has a matching close, so the reply is well formed apart
    // from its depth. The parser must still refuse it, which means its nesting limit lies below
    // 200.
    QByteArray deep(200, '(');
    QTest::newRow("nesting too deep")
        << (QByteArray("* X ") + deep + QByteArray(200, ')') + "\r\n");
}

void TestImapParser::malformed() {
    QFETCH(QByteArray, bytes);
    // This check also fails if an exception of any type other than ImapError escapes.
    QVERIFY_THROWS_EXCEPTION(ImapError, parse_imap_response(bytes));
}

void TestImapParser::every_truncation_is_refused() {
    // Cutting a valid reply anywhere must give an error, never a crash or a stray read
    // (run under the address sanitizer to see the latter).
    const QByteArray header = "From: a@b.com\r\nSubject: x\r\n\r\n";
    // The sample has a nested list, a literal that holds CRLF pairs, and a quoted string with an
    // escaped quote. These give prefixes that end inside each construct.
    const QByteArray full = "* 2 FETCH (UID 9 FLAGS (\\Seen) BODY[HEADER] {" +
                            QByteArray::number(header.size()) + "}\r\n" + header +
                            " X \"q\\\"\")\r\n";
    // Proves the full reply parses, so every refusal in the loop comes from the cut and not from
    // the sample.
    QVERIFY(parse_imap_response(full).number == 2u);
    // n runs from 0 to size minus 1, so every proper prefix is tried, the empty one included. Only
    // the final two bytes close the reply, so none of these prefixes is complete.
    for (qsizetype n = 0; n < full.size(); ++n) {
        // A copy of exactly n bytes, so that nothing readable lies behind them.
        const QByteArray cut(full.constData(), n);
        bool refused = false;
        try {
            parse_imap_response(cut);
        } catch (const ImapError&) {
            refused = true;
        }
        // The message names the prefix length, so a failing case can be reproduced on its own.
        QVERIFY2(refused, qPrintable(QStringLiteral("prefix of %1 bytes accepted").arg(n)));
    }
}

void TestImapParser::damaged_replies_fail_cleanly() {
    // Random damage to real replies: each must parse or throw ImapError, nothing else
    // (with the address sanitizer this also catches any read outside the bytes).
    const QByteArray header = "Subject: x\r\n\r\n";
    // The seeds cover a literal, SEARCH numbers, a tagged status with a code, a quoted string with
    // escapes, and an empty {0} literal.
    const QList<QByteArray> seeds{
        "* 2 FETCH (UID 9 FLAGS (\\Seen) BODY[HEADER] {" + QByteArray::number(header.size()) +
            "}\r\n" + header + ")\r\n",
        "* SEARCH 1 2 3\r\n",
        "A0001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
        "* LIST (\\HasNoChildren) \"/\" \"a \\\"b\\\"\"\r\n",
        "* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {0}\r\n)\r\n",
    };
    // The alphabet holds the characters the parser treats as syntax, plus digits and the letters
    // of OK and NIL, so edits tend to hit structure. sizeof alphabet - 1 leaves out the
    // terminating NUL.
    const char alphabet[] = "(){}[]\"\\ \r\n*+0123456789AOKNIL";
    // The fixed seed makes every run produce the same 20000 inputs, so a failure repeats.
    std::uint32_t state = 12345;
    auto next = [&state] {
        // This is a linear congruential step. Shifting right by 8 drops the low bits, which have
        // the shortest cycles in a generator of this form.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    int parsed = 0;
    int refused = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray bytes = seeds[qsizetype(next() % std::uint32_t(seeds.size()))];
        const int edits = 1 + int(next() % 3);
        // The isEmpty check keeps the modulo on the next line from dividing by zero once deletions
        // have emptied the bytes.
        for (int e = 0; e < edits && !bytes.isEmpty(); ++e) {
            const qsizetype at = qsizetype(next() % std::uint32_t(bytes.size()));
            const char c = alphabet[next() % (sizeof alphabet - 1)];
            // The edit replaces, inserts or deletes one byte at a position below the current size.
            switch (next() % 3) {
                case 0:
                    bytes[at] = c;
                    break;
                case 1:
                    bytes.insert(at, c);
                    break;
                default:
                    bytes.remove(at, 1);
                    break;
            }
        }
        try {
            // The bytes are copied into a buffer of exactly their size, so the sanitizer can flag
            // any read past the end.
            parse_imap_response(QByteArray(bytes.constData(), bytes.size()));
            ++parsed;
        } catch (const ImapError&) {
            ++refused;
        }
    }
    // Both outcomes occur: the damage reaches the parser's checks without killing every reply.
    QVERIFY(refused > 1000);
    QVERIFY(parsed > 100);
}

// The expected column of -1 stands for "no literal" because the test compares value_or(-1).
void TestImapParser::literal_announcements_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<qsizetype>("expected");  // -1: no literal
    QTest::newRow("literal") << QByteArray("* 1 FETCH (BODY[HEADER] {42}\r\n") << qsizetype(42);
    QTest::newRow("zero") << QByteArray("* 1 FETCH (BODY[HEADER] {0}\r\n") << qsizetype(0);
    QTest::newRow("plain line") << QByteArray("* OK done\r\n") << qsizetype(-1);
    // Empty braces, non-digits inside braces, or a lone closing brace are not an announcement.
    // Each gives nullopt rather than an error.
    QTest::newRow("empty braces") << QByteArray("* OK {}\r\n") << qsizetype(-1);
    QTest::newRow("not digits") << QByteArray("* OK {a1}\r\n") << qsizetype(-1);
    QTest::newRow("only braces") << QByteArray("}\r\n") << qsizetype(-1);
}

void TestImapParser::literal_announcements() {
    QFETCH(QByteArray, line);
    QFETCH(qsizetype, expected);
    // The 1000 passed here is larger than every size in the table.
    const auto size = literal_size_at_line_end(line, 1000);
    QCOMPARE(size.value_or(-1), expected);
}

// imap_quoted wraps its input in double quotes and escapes " and \. It gives nullopt for input
// that a quoted string cannot carry, such as line breaks or 8-bit bytes. The empty input still
// quotes to "", so it cannot be mistaken for the empty column. The line-break row carries a second
// command, and refusing it keeps that command from reaching the server.
void TestImapParser::quoting_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("quoted");  // empty: needs a literal
    QTest::newRow("plain") << QByteArray("member@example.com")
                           << QByteArray("\"member@example.com\"");
    QTest::newRow("spaces quote backslash")
        << QByteArray("a b\"c\\d") << QByteArray("\"a b\\\"c\\\\d\"");
    QTest::newRow("empty") << QByteArray("") << QByteArray("\"\"");
    QTest::newRow("line break") << QByteArray("a\r\nA2 DELETE inbox") << QByteArray();
    QTest::newRow("non-ASCII") << QByteArray("p\xc3\xa4ss") << QByteArray();
}

void TestImapParser::quoting() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, quoted);
    const auto result = imap_quoted(input);
    QCOMPARE(result.value_or(QByteArray()), quoted);
    // What was quoted reads back as the input.
    if (result) {
        // This round trip ties imap_quoted to the parser's unescaping: the quoted output, placed
        // in a reply, must parse back to exactly the input.
        const ImapResponse r = parse_imap_response(QByteArray("* X " + *result + "\r\n"));
        QCOMPARE(r.data.at(0).text, input);
    }
}

// Each line parses without error. The throw must come from search_numbers, which accepts only
// positive numbers that fit in a uint32: 4294967296 is one past the maximum, and 0, signs, words,
// strings and lists are refused.
void TestImapParser::search_numbers_refuses_junk_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("zero") << QByteArray("* SEARCH 0\r\n");
    QTest::newRow("word") << QByteArray("* SEARCH 1 two\r\n");
    QTest::newRow("too big") << QByteArray("* SEARCH 4294967296\r\n");
    QTest::newRow("negative") << QByteArray("* SEARCH -1\r\n");
    QTest::newRow("string") << QByteArray("* SEARCH \"1\"\r\n");
    QTest::newRow("list") << QByteArray("* SEARCH (1)\r\n");
}

void TestImapParser::search_numbers_refuses_junk() {
    QFETCH(QByteArray, line);
    ImapReply reply;
    reply.status = "OK";
    reply.untagged.push_back(parse_imap_response(line));
    QVERIFY_THROWS_EXCEPTION(ImapError, search_numbers(reply));
}

void TestImapParser::fetched_item_picks_the_right_message() {
    ImapReply reply;
    reply.status = "OK";
    // An unsolicited flag update for another message comes first.
    reply.untagged.push_back(parse_imap_response("* 4 FETCH (FLAGS (\\Seen))\r\n"));
    // A NIL value for the item gives a present but empty QByteArray, which is distinct from the
    // nullopt for message 4, whose FETCH lacks the item.
    reply.untagged.push_back(parse_imap_response("* 5 FETCH (BODY[HEADER] NIL)\r\n"));
    reply.untagged.push_back(parse_imap_response("* 6 FETCH (BODY[HEADER] \"Subject: x\")\r\n"));
    // The lookup goes by message number, not by position, so the flag update for message 4 placed
    // first is not taken for another message's header.
    QCOMPARE(fetched_item(reply, 4, "BODY[HEADER]"), std::nullopt);
    QCOMPARE(fetched_item(reply, 5, "BODY[HEADER]"), std::optional<QByteArray>(QByteArray()));
    QCOMPARE(fetched_item(reply, 6, "BODY[HEADER]"),
             std::optional<QByteArray>(QByteArray("Subject: x")));

    ImapReply odd;
    // A name with no value after it, or FETCH data that is not a parenthesised list, makes
    // fetched_item throw. The reply's status is never set here.
    odd.untagged.push_back(parse_imap_response("* 1 FETCH (BODY[HEADER])\r\n"));
    QVERIFY_THROWS_EXCEPTION(ImapError, fetched_item(odd, 1, "BODY[HEADER]"));
    ImapReply not_list;
    not_list.untagged.push_back(parse_imap_response("* 1 FETCH BODY[HEADER] x\r\n"));
    QVERIFY_THROWS_EXCEPTION(ImapError, fetched_item(not_list, 1, "BODY[HEADER]"));
}

// Builds main() with a QCoreApplication only, since no GUI is needed.
QTEST_GUILESS_MAIN(TestImapParser)
#include "test_imap_parser.moc"
