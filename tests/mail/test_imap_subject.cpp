// Reading request headers: subjects with RFC 2047 encoded words, header fields, senders.
#include "mail/request_check.h"
#include "mail/subject_decoding.h"

#include <QTest>

using namespace corvane;

class TestImapSubject : public QObject {
    Q_OBJECT

private slots:
    void decode_subject_data();
    void decode_subject();
    void damaged_subjects_data();
    void damaged_subjects();
    void charsets_data();
    void charsets();
    void header_fields_data();
    void header_fields();
    void sender_addresses_data();
    void sender_addresses();
};

void TestImapSubject::decode_subject_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("decoded");
    // Plain text passes through unchanged, including doubled and trailing spaces. Raw bytes are
    // read as UTF-8, and bytes that are not valid UTF-8 are dropped, not replaced.
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("plain text unchanged")
        << QByteArray("UNSUBSCRIBE  a@b.com ") << QStringLiteral("UNSUBSCRIBE  a@b.com ");
    QTest::newRow("raw UTF-8") << QByteArray("UNSUBSCRIBE j\xc3\xb8rn@b.com")
                               << QStringLiteral(u"UNSUBSCRIBE jørn@b.com");
    QTest::newRow("raw bytes that are not UTF-8 are dropped")
        << QByteArray(
               "UNSUB\xff"
               "SCRIBE a\xe9@b.com")
        << QStringLiteral("UNSUBSCRIBE a@b.com");
    // In Q encoding an underscore stands for a space and =XX for a hex byte. B words are base64
    // and decode with or without the closing padding.
    QTest::newRow("Q word") << QByteArray("=?utf-8?q?UNSUBSCRIBE_a=40b.com?=")
                            << QStringLiteral("UNSUBSCRIBE a@b.com");
    QTest::newRow("B word") << QByteArray("=?UTF-8?B?VU5TVUJTQ1JJQkUgYUBiLmNvbQ==?=")
                            << QStringLiteral("UNSUBSCRIBE a@b.com");
    QTest::newRow("B word without padding") << QByteArray("=?UTF-8?B?VU5TVUJTQ1JJQkUgYUBiLmNvbQ?=")
                                            << QStringLiteral("UNSUBSCRIBE a@b.com");
    // Whitespace between plain text and an encoded word is kept. Whitespace between two encoded
    // words, a folded CRLF included, is dropped.
    QTest::newRow("text then word keeps the space")
        << QByteArray("UNSUBSCRIBE =?utf-8?q?a=40b.com?=") << QStringLiteral("UNSUBSCRIBE a@b.com");
    QTest::newRow("space between words dropped")
        << QByteArray("=?utf-8?q?UNSUB?= \t =?utf-8?q?SCRIBE_a=40b.com?=")
        << QStringLiteral("UNSUBSCRIBE a@b.com");
    QTest::newRow("folded between words")
        << QByteArray("=?utf-8?q?UNSUBSCRIBE_?=\r\n =?utf-8?q?a=40b.com?=")
        << QStringLiteral("UNSUBSCRIBE a@b.com");
    // Adjacent words are joined as bytes before decoding, so a character split across words still
    // decodes whole. Words in different charsets are each decoded with their own.
    QTest::newRow("character split across two words")
        << QByteArray("=?utf-8?b?w6Q=?= =?utf-8?q?=C3?= =?utf-8?q?=B6x?=")
        << QStringLiteral(u"äöx");
    QTest::newRow("different charsets")
        << QByteArray("=?iso-8859-1?q?=E9?= =?utf-8?q?=C3=A9?=") << QStringLiteral(u"éé");
    QTest::newRow("text between words kept")
        << QByteArray("=?utf-8?q?a?= and =?utf-8?q?b?=") << QStringLiteral("a and b");
    // A language suffix after "*" in the charset is ignored.
    QTest::newRow("language suffix")
        << QByteArray("=?utf-8*en?q?hello?=") << QStringLiteral("hello");
    QTest::newRow("lower-case encoding and hex")
        << QByteArray("=?utf-8?q?=c3=a4?=") << QStringLiteral(u"ä");
    // In Q encoding, an "=" not followed by two hex digits is kept as it stands.
    QTest::newRow("stray equals kept in Q")
        << QByteArray("=?utf-8?q?a=zz=4?=") << QStringLiteral("a=zz=4");
    // An unknown encoding letter or an unclosed "=?" leaves the text untouched instead of failing.
    QTest::newRow("not an encoded word")
        << QByteArray("=?utf-8?x?abc?= =?") << QStringLiteral("=?utf-8?x?abc?= =?");
    // Inside a word, invalid UTF-8 is dropped just as it is in raw text, and so is the incomplete
    // byte at the end.
    QTest::newRow("invalid UTF-8 inside a word dropped")
        << QByteArray("=?utf-8?q?a=FFb=C3?=") << QStringLiteral("ab");
    QTest::newRow("encoded address in capitals")
        << QByteArray("RESUBSCRIBE =?UTF-8?Q?ANNA=2EBERG=40EXAMPLE=2EORG?=")
        << QStringLiteral("RESUBSCRIBE ANNA.BERG@EXAMPLE.ORG");
}

void TestImapSubject::decode_subject() {
    QFETCH(QByteArray, raw);
    QTEST(corvane::decode_subject(raw), "decoded");
}

// Unlike the dropped bytes above, these cases throw SubjectError. Only a fragment of the message
// is checked, so text after it may vary. The first row shows that the message names the charset.
void TestImapSubject::damaged_subjects_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("error_part");
    QTest::newRow("unknown charset") << QByteArray("UNSUBSCRIBE =?x-no-such-set?q?a=40b.com?=")
                                     << QStringLiteral("unknown character set x-no-such-set");
    QTest::newRow("charset with odd characters")
        << QByteArray("=?a/b?q?x?=") << QStringLiteral("unknown character set");
    QTest::newRow("base64 with junk")
        << QByteArray("=?utf-8?b?VU5T*VUJT?=") << QStringLiteral("damaged encoded word");
    // Five base64 characters is a length no padding can complete.
    QTest::newRow("base64 of impossible length")
        << QByteArray("=?utf-8?b?VU5TV?=") << QStringLiteral("damaged encoded word");
    QTest::newRow("padding inside base64")
        << QByteArray("=?utf-8?b?VU==VU5T?=") << QStringLiteral("damaged encoded word");
}

// QFAIL runs only if decode_subject returns. Any other exception type escapes and fails the test.
void TestImapSubject::damaged_subjects() {
    QFETCH(QByteArray, raw);
    QFETCH(QString, error_part);
    try {
        corvane::decode_subject(raw);
        QFAIL("no error");
    } catch (const SubjectError& e) {
        QVERIFY2(e.text().contains(error_part), qPrintable(e.text()));
    }
}

void TestImapSubject::charsets_data() {
    // Every row is decoded twice: directly through decode_charset, and again through a B word
    // built from the same bytes.
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("ISO-8859-2") << QByteArray("iso-8859-2") << QByteArray("\xb1\xe6")
                                << QStringLiteral(u"ąć");
    QTest::newRow("windows-1252") << QByteArray("windows-1252") << QByteArray("\x80 x")
                                  << QStringLiteral(u"€ x");
    QTest::newRow("KOI8-R") << QByteArray("koi8-r") << QByteArray("\xf0\xd2\xc9")
                            << QStringLiteral(u"При");
    QTest::newRow("Shift_JIS with a bad byte")
        << QByteArray("shift_jis") << QByteArray("a\x82\xa0\xff\x82\xa0z")
        << QStringLiteral(u"aああz");
    QTest::newRow("ISO-2022-JP") << QByteArray("iso-2022-jp") << QByteArray("\x1b$B$\"\x1b(Bz")
                                 << QStringLiteral(u"あz");
    QTest::newRow("GB2312 cut short")
        << QByteArray("gb2312") << QByteArray("a\xb0\xa1\xb0") << QStringLiteral(u"a啊");
    QTest::newRow("US-ASCII drops 8-bit")
        << QByteArray("us-ascii") << QByteArray("a\xe9z") << QStringLiteral("az");
    // Known to glibc's iconv but not to Qt's converters.
    QTest::newRow("VISCII through iconv")
        << QByteArray("viscii") << QByteArray("Vi\xaet") << QStringLiteral(u"Việt");
    QTest::newRow("ISO-8859-16 through iconv")
        << QByteArray("iso-8859-16") << QByteArray("\xaa") << QStringLiteral(u"Ș");
}

void TestImapSubject::charsets() {
    QFETCH(QByteArray, charset);
    QFETCH(QByteArray, bytes);
    QTEST(decode_charset(bytes, charset), "text");
    // The same through an encoded word.
    const QByteArray word = "=?" + charset + "?b?" + bytes.toBase64() + "?=";
    QTEST(corvane::decode_subject(word), "text");
}

// Names are compared without regard to case, and the first matching field wins. Continuation lines
// are joined with their CRLF removed and their leading tab kept, as the folded row shows.
void TestImapSubject::header_fields_data() {
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");  // "<none>": absent
    const QByteArray none("<none>");
    QTest::newRow("simple") << QByteArray("From: a@b.com\r\nSubject: UNSUBSCRIBE a@b.com\r\n\r\n")
                            << QByteArray("Subject") << QByteArray("UNSUBSCRIBE a@b.com");
    QTest::newRow("first of two") << QByteArray("Subject: one\r\nSubject: two\r\n\r\n")
                                  << QByteArray("subject") << QByteArray("one");
    QTest::newRow("folded") << QByteArray("Subject: UNSUBSCRIBE\r\n\ta@b.com\r\nX: y\r\n\r\n")
                            << QByteArray("Subject") << QByteArray("UNSUBSCRIBE\ta@b.com");
    // LF-only line ends and a space before the colon are both accepted.
    QTest::newRow("LF only and space before colon")
        << QByteArray("SUBJECT : hi\nX: y\n\n") << QByteArray("Subject") << QByteArray("hi");
    QTest::newRow("empty value") << QByteArray("Subject:\r\n\r\n") << QByteArray("Subject")
                                 << QByteArray("");
    QTest::newRow("absent") << QByteArray("From: a@b.com\r\n\r\n") << QByteArray("Subject") << none;
    // The search stops at the blank line that ends the header, so a Subject line in the body is
    // not found.
    QTest::newRow("only in the body")
        << QByteArray("From: a\r\n\r\nSubject: body\r\n") << QByteArray("Subject") << none;
    // A field whose name only begins with the wanted name does not match, and neither does
    // "Subject:" inside another field's continuation line.
    QTest::newRow("a prefix is not the name")
        << QByteArray("Subjects: no\r\n\r\n") << QByteArray("Subject") << none;
    QTest::newRow("continuation of another field")
        << QByteArray("X-Note: a\r\n Subject: no\r\n\r\n") << QByteArray("Subject") << none;
    // The last field is read even without a closing line break.
    QTest::newRow("no final line break")
        << QByteArray("Subject: last") << QByteArray("Subject") << QByteArray("last");
}

void TestImapSubject::header_fields() {
    QFETCH(QByteArray, block);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QCOMPARE(first_header_field(block, name).value_or("<none>"), value);
}

// sender_address prefers the address inside angle brackets and keeps its case. Brackets within a
// quoted display name and comments in parentheses are ignored. A value with two mailboxes comes
// back whole, so it can never equal one requested address.
void TestImapSubject::sender_addresses_data() {
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("address");
    QTest::newRow("bare") << QStringLiteral("anna@example.org")
                          << QStringLiteral("anna@example.org");
    QTest::newRow("name and angle")
        << QStringLiteral("Anna Berg <Anna@Example.org>") << QStringLiteral("Anna@Example.org");
    QTest::newRow("quoted name with angle inside")
        << QStringLiteral("\"x <victim@example.org>, y\" <anna@example.org>")
        << QStringLiteral("anna@example.org");
    QTest::newRow("comment removed")
        << QStringLiteral("anna@example.org (Anna, at home)") << QStringLiteral("anna@example.org");
    QTest::newRow("two mailboxes name nobody")
        << QStringLiteral("victim@example.org, eve@example.org")
        << QStringLiteral("victim@example.org, eve@example.org");
    QTest::newRow("empty") << QString() << QString();
}

void TestImapSubject::sender_addresses() {
    QFETCH(QString, from);
    QTEST(sender_address(from), "address");
}

QTEST_GUILESS_MAIN(TestImapSubject)
#include "test_imap_subject.moc"
