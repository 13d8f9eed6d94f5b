/*
 * Tests the text helpers. trim_text and is_blank must agree on which characters count as white
 * space. utf8_text decodes bytes and keeps byte order marks. same_address and address_key compare
 * addresses by full Unicode lower-casing without trimming. email_matches_at_start and EMAIL_RE
 * define the address pattern. Each test is driven by a data table, with one row per case.
 */
#include "store/text_rules.h"

#include <QtTest>

using namespace corvane;

class TextRulesTest : public QObject {
    Q_OBJECT
private slots:
    // The rows give the stripped set: ASCII white space including \v and \f, U+001C to U+001F,
    // U+0085, the no-break spaces, U+1680, U+2000 to U+200A, U+2028, U+2029, U+205F and U+3000.
    // U+FEFF and U+200B are kept, and inner characters are never touched.
    void trimming_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain spaces") << QStringLiteral("  a b  ") << QStringLiteral("a b");
        QTest::newRow("tabs and breaks") << QStringLiteral("\t\r\n a \v\f") << QStringLiteral("a");
        QTest::newRow("information separators")
            << QStringLiteral("\u001c\u001d a \u001e\u001f") << QStringLiteral("a");
        QTest::newRow("next line and nbsp")
            << QStringLiteral("\u0085\u00a0a\u202f\u3000") << QStringLiteral("a");
        QTest::newRow("en quad to hair space")
            << QStringLiteral("\u2000\u200aa\u2028\u2029") << QStringLiteral("a");
        QTest::newRow("ogham and math space")
            << QStringLiteral("\u1680a\u205f") << QStringLiteral("a");
        QTest::newRow("byte-order mark is kept")
            << QStringLiteral("\ufeffa\ufeff") << QStringLiteral("\ufeffa\ufeff");
        QTest::newRow("zero-width space is kept")
            << QStringLiteral("\u200ba\u200b") << QStringLiteral("\u200ba\u200b");
        QTest::newRow("inner white space stays")
            << QStringLiteral(" a \u001c b ") << QStringLiteral("a \u001c b");
        QTest::newRow("only white space") << QStringLiteral(" \u001f\u00a0") << QString();
    }
    void trimming() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(trim_text(input), expected);
        // is_blank must be true exactly when trimming leaves nothing, so the two helpers cannot
        // disagree.
        QCOMPARE(is_blank(input), expected.isEmpty());
    }

    // Leading byte order marks stay in the text as U+FEFF, one for each mark in the input; empty
    // input gives an empty string.
    void utf8_keeps_leading_byte_order_mark() {
        QCOMPARE(utf8_text("\xEF\xBB\xBF"
                           "Eve"),
                 QStringLiteral("\ufeffEve"));
        QCOMPARE(utf8_text("\xEF\xBB\xBF\xEF\xBB\xBFnn@x"), QStringLiteral("\ufeff\ufeffnn@x"));
        QCOMPARE(utf8_text("Zo\xC3\xAB"), QStringLiteral("Zo\u00eb"));
        QCOMPARE(utf8_text(""), QString());
    }

    // The comparison uses full case mapping, so one capital letter can match two lower-case code
    // points.
    void address_comparison_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("case") << QStringLiteral("Ann@Example.COM")
                              << QStringLiteral("ann@example.com") << true;
        QTest::newRow("non-ascii case")
            << QStringLiteral("ÉLODIE@x.fr") << QStringLiteral("élodie@x.fr") << true;
        // Full mapping: U+0130 lower-cases to i + combining dot, not to a plain i.
        QTest::newRow("dotted capital I")
            << QStringLiteral("\u0130@x.tr") << QStringLiteral("i\u0307@x.tr") << true;
        QTest::newRow("dotted capital I is not i")
            << QStringLiteral("\u0130@x.tr") << QStringLiteral("i@x.tr") << false;
        // No trimming is done, so callers must trim before comparing if leading spaces can occur.
        QTest::newRow("no trimming")
            << QStringLiteral(" a@b.c") << QStringLiteral("a@b.c") << false;
        QTest::newRow("different") << QStringLiteral("a@b.c") << QStringLiteral("a@b.d") << false;
    }
    void address_comparison() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(same_address(a, b), same);
        // address_key must give equal keys exactly when same_address is true, so keys and direct
        // comparison always agree.
        QCOMPARE(address_key(a) == address_key(b), same);
    }

    // at_start is true only when a match begins at position 0; text after the address is allowed.
    // first_match is the first match found anywhere. The rows require a dot after the @ and accept
    // Unicode letters, and "leading text" shows a trailing full stop taken into the domain.
    void email_pattern_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("at_start");
        QTest::addColumn<QString>("first_match");
        QTest::newRow("simple") << QStringLiteral("ann@example.com") << true
                                << QStringLiteral("ann@example.com");
        QTest::newRow("plus and dots")
            << QStringLiteral("a.b+c@d-e.f") << true << QStringLiteral("a.b+c@d-e.f");
        QTest::newRow("unicode letters")
            << QStringLiteral("jürgen@bücher.de") << true << QStringLiteral("jürgen@bücher.de");
        QTest::newRow("followed by text")
            << QStringLiteral("ann@x.org and more") << true << QStringLiteral("ann@x.org");
        QTest::newRow("no at") << QStringLiteral("ann.example.com") << false << QString();
        QTest::newRow("no dot after at") << QStringLiteral("ann@localhost") << false << QString();
        QTest::newRow("leading text")
            << QStringLiteral("UNSUBSCRIBE bob@x.io.") << false << QStringLiteral("bob@x.io.");
        QTest::newRow("leading space")
            << QStringLiteral(" ann@x.org") << false << QStringLiteral("ann@x.org");
        QTest::newRow("underscore and digits")
            << QStringLiteral("a_1@b2.c3") << true << QStringLiteral("a_1@b2.c3");
    }
    void email_pattern() {
        QFETCH(QString, input);
        QFETCH(bool, at_start);
        QFETCH(QString, first_match);
        QCOMPARE(email_matches_at_start(input), at_start);
        const auto m = EMAIL_RE().match(input);
        QCOMPARE(m.hasMatch() ? m.captured(0) : QString(), first_match);
    }
};

QTEST_GUILESS_MAIN(TextRulesTest)
#include "test_text_rules.moc"
