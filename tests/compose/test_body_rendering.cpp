/*
 * Tests the compose functions: build_unsubscribe_link, text_to_html, render_bodies and
 * fill_template, including the kind and wording of each TemplateError. Table-driven cases pin
 * exact outputs for link encoding, HTML escaping, placeholder filling and template faults. One
 * randomized test runs 4000 generated templates through fill_template and through a Python helper
 * applying str.format, and requires the same result or fault kind. Another feeds 20000 random
 * templates to render_bodies and requires either two bodies or a TemplateError. No widgets are
 * involved, so the test runs without a GUI application.
 */
#include "compose/body_rendering.h"
#include "python_oracle.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

using namespace corvane;

// Lets QTest store the enum in data rows, which addColumn<TemplateErrorKind> and QFETCH need.
Q_DECLARE_METATYPE(corvane::TemplateErrorKind)

namespace {

// A sample body with one {first_name} and one {unsubscribe_link} and plain text around them.
const QString DEFAULT_TEMPLATE = QStringLiteral(
    "Hi {first_name},\n"
    "\n"
    "[Your message here.]\n"
    "\n"
    "Fraternally,\n"
    "Pellavant\n"
    "\n"
    "---\n"
    "To stop receiving these emails, click here to unsubscribe: {unsubscribe_link}\n");

const QString LINK = QStringLiteral(
    "mailto:club@example.org?subject=UNSUBSCRIBE+ann%40example.org&body=Please+remove+"
    "ann%40example.org+from+the+Pellavant+mailing+list.");
// The HTML body shows the link as this anchor, while the plain body shows LINK as text.
const QString ANCHOR = QStringLiteral("<a href=\"") + LINK + QStringLiteral("\">Unsubscribe</a>");

// Maps each error kind to the short name the Python helper also reports ("undefined", "positional"
// and so on), so both sides compare as readable strings.
QString kind_name(TemplateErrorKind kind) {
    switch (kind) {
        case TemplateErrorKind::UndefinedPlaceholder: return QStringLiteral("undefined");
        case TemplateErrorKind::PositionalField: return QStringLiteral("positional");
        case TemplateErrorKind::MalformedBraces: return QStringLiteral("malformed");
        case TemplateErrorKind::UnsupportedFieldPart: return QStringLiteral("unsupported");
    }
    return {};
}

}  // namespace

class BodyRenderingTest : public QObject {
    Q_OBJECT

private slots:
    // In the member address '+' becomes %2B and '@' becomes %40, while '.' and '-' stay as they
    // are.
    void unsubscribe_link_worked_example() {
        QCOMPARE(build_unsubscribe_link(QStringLiteral("club@example.org"),
                                        QStringLiteral("a.b+c@d-e.f")),
                 QStringLiteral("mailto:club@example.org?subject=UNSUBSCRIBE+a.b%2Bc%40d-e.f"
                                "&body=Please+remove+a.b%2Bc%40d-e.f+from+the+Pellavant+"
                                "mailing+list."));
    }

    // Space is written as '+', reserved and non-ASCII characters as %XX of their UTF-8 bytes in
    // upper-case hex, and letters, digits and _.-~ unchanged.
    void unsubscribe_link_encoding_data() {
        QTest::addColumn<QString>("character");
        QTest::addColumn<QString>("written");
        QTest::newRow("space") << QStringLiteral(" ") << QStringLiteral("+");
        QTest::newRow("at") << QStringLiteral("@") << QStringLiteral("%40");
        QTest::newRow("plus") << QStringLiteral("+") << QStringLiteral("%2B");
        QTest::newRow("ampersand") << QStringLiteral("&") << QStringLiteral("%26");
        QTest::newRow("equals") << QStringLiteral("=") << QStringLiteral("%3D");
        QTest::newRow("percent") << QStringLiteral("%") << QStringLiteral("%25");
        QTest::newRow("apostrophe") << QStringLiteral("'") << QStringLiteral("%27");
        QTest::newRow("slash") << QStringLiteral("/") << QStringLiteral("%2F");
        // One character taking two UTF-8 bytes gives two escapes, %C3%B6.
        QTest::newRow("o umlaut") << QStringLiteral("\u00F6") << QStringLiteral("%C3%B6");
        QTest::newRow("unreserved kept")
            << QStringLiteral("AZaz09_.-~") << QStringLiteral("AZaz09_.-~");
        QTest::newRow("question mark and hash") << QStringLiteral("?#") << QStringLiteral("%3F%23");
        QTest::newRow("line feed") << QStringLiteral("\n") << QStringLiteral("%0A");
        // The character is one code point held as two UTF-16 units, and it is encoded as its four
        // UTF-8 bytes, not unit by unit.
        QTest::newRow("four-byte character")
            << QString::fromUtf8("\xF0\x9F\x90\xA6") << QStringLiteral("%F0%9F%90%A6");
    }
    void unsubscribe_link_encoding() {
        QFETCH(QString, character);
        QFETCH(QString, written);
        // Letters on both sides put the character in the middle of the address.
        const QString address = QStringLiteral("x") + character + QStringLiteral("y");
        const QString encoded = QStringLiteral("x") + written + QStringLiteral("y");
        // The encoded address appears twice, once in the subject and once in the body.
        QCOMPARE(build_unsubscribe_link(QStringLiteral("s@g.com"), address),
                 QStringLiteral("mailto:s@g.com?subject=UNSUBSCRIBE+") + encoded +
                     QStringLiteral("&body=Please+remove+") + encoded +
                     QStringLiteral("+from+the+Pellavant+mailing+list."));
    }

    void unsubscribe_link_edges() {
        // The sending address goes in as it is: not encoded, not trimmed.
        QCOMPARE(build_unsubscribe_link(QStringLiteral(" a b&c@d "), QStringLiteral("m@n.o")),
                 QStringLiteral(" a b&c@d ").prepend(QStringLiteral("mailto:")) +
                     QStringLiteral("?subject=UNSUBSCRIBE+m%40n.o&body=Please+remove+m%40n.o+"
                                    "from+the+Pellavant+mailing+list."));
        // An empty member address leaves its two slots empty: "UNSUBSCRIBE+" and "remove++from".
        QCOMPARE(build_unsubscribe_link(QStringLiteral("s@g.com"), QString()),
                 QStringLiteral("mailto:s@g.com?subject=UNSUBSCRIBE+&body=Please+remove++from+"
                                "the+Pellavant+mailing+list."));
    }

    // &, < and > are escaped, and each \n becomes <br> followed by the \n. Quotes, tabs, \r and
    // non-ASCII pass through unchanged.
    void text_to_html_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("html");
        QTest::newRow("ampersand") << QStringLiteral("a & b") << QStringLiteral("a &amp; b");
        QTest::newRow("angle brackets") << QStringLiteral("<b>x</b>")
                                        << QStringLiteral("&lt;b&gt;x&lt;/b&gt;");
        // Input that already looks like an entity is escaped again: & of &lt; becomes &amp;.
        QTest::newRow("entity escaped once")
            << QStringLiteral("&lt;") << QStringLiteral("&amp;lt;");
        QTest::newRow("line feeds") << QStringLiteral("a\nb\n") << QStringLiteral("a<br>\nb<br>\n");
        // In a\r\nb\rc the \r before \n stays ahead of the <br>, and the lone \r adds no break.
        QTest::newRow("carriage return kept")
            << QStringLiteral("a\r\nb\rc") << QStringLiteral("a\r<br>\nb\rc");
        QTest::newRow("quotes, tabs, non-ASCII kept")
            << QStringLiteral("\"q\" 'a'\t\u00E9\u2028") << QStringLiteral("\"q\" 'a'\t\u00E9\u2028");
        QTest::newRow("empty") << QString() << QString();
    }
    void text_to_html() {
        QFETCH(QString, text);
        QFETCH(QString, html);
        QCOMPARE(corvane::text_to_html(text), html);
    }

    // The plain body gets the link as text, while the HTML body gets escaped text with a <br> per
    // line and the link as ANCHOR.
    void default_template_for_ann() {
        const QString link = build_unsubscribe_link(QStringLiteral("club@example.org"),
                                                    QStringLiteral("ann@example.org"));
        QCOMPARE(link, LINK);
        const RenderedBodies bodies = corvane::render_bodies(DEFAULT_TEMPLATE, QStringLiteral("Ann"), link);
        QCOMPARE(bodies.plain,
                 QStringLiteral("Hi Ann,\n\n[Your message here.]\n\nFraternally,\nPellavant\n\n"
                                "---\nTo stop receiving these emails, click here to "
                                "unsubscribe: ") +
                     LINK + u'\n');
        QCOMPARE(bodies.html,
                 QStringLiteral("Hi Ann,<br>\n<br>\n[Your message here.]<br>\n<br>\n"
                                "Fraternally,<br>\nPellavant<br>\n<br>\n---<br>\n"
                                "To stop receiving these emails, click here to unsubscribe: ") +
                     ANCHOR + QStringLiteral("<br>\n"));
    }

    void render_bodies_data() {
        QTest::addColumn<QString>("tpl");
        QTest::addColumn<QString>("first_name");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("html");
        const QString ann = QStringLiteral("Ann");
        QTest::newRow("no placeholders")
            << QStringLiteral("Hello\nthere") << ann << QStringLiteral("Hello\nthere")
            << QStringLiteral("Hello<br>\nthere");
        QTest::newRow("link twice")
            << QStringLiteral("{unsubscribe_link} {unsubscribe_link}") << ann
            << LINK + u' ' + LINK << ANCHOR + u' ' + ANCHOR;
        // Doubled braces stand for literal braces and are not a field, so {{first_name}} yields
        // {first_name}.
        QTest::newRow("doubled braces") << QStringLiteral("{{first_name}}") << ann
                                        << QStringLiteral("{first_name}")
                                        << QStringLiteral("{first_name}");
        // {{{first_name}}} reads as a literal brace, the field, and a literal brace, giving {Ann}.
        QTest::newRow("tripled braces") << QStringLiteral("{{{first_name}}}") << ann
                                        << QStringLiteral("{Ann}") << QStringLiteral("{Ann}");
        QTest::newRow("name repeated") << QStringLiteral("{first_name}/{first_name}") << ann
                                       << QStringLiteral("Ann/Ann") << QStringLiteral("Ann/Ann");
        QTest::newRow("markup in first name")
            << QStringLiteral("Hi {first_name}") << QStringLiteral("Ann & <Bo>")
            << QStringLiteral("Hi Ann & <Bo>") << QStringLiteral("Hi Ann &amp; &lt;Bo&gt;");
        // Substituted values are not scanned again: a first name that looks like a placeholder
        // stays as typed.
        QTest::newRow("placeholder text in first name")
            << QStringLiteral("{first_name}") << QStringLiteral("{unsubscribe_link}")
            << QStringLiteral("{unsubscribe_link}") << QStringLiteral("{unsubscribe_link}");
        // Braces inside the first name cause no template error, since only the template is parsed.
        QTest::newRow("lone braces in first name")
            << QStringLiteral("{first_name}!") << QStringLiteral("}{") << QStringLiteral("}{!")
            << QStringLiteral("}{!");
        QTest::newRow("marker in template")
            << QStringLiteral("x %%UNSUBSCRIBE_LINK%% y") << ann
            << QStringLiteral("x %%UNSUBSCRIBE_LINK%% y") << QStringLiteral("x ") + ANCHOR + QStringLiteral(" y");
        QTest::newRow("marker in first name")
            << QStringLiteral("Hi {first_name}") << QStringLiteral("%%UNSUBSCRIBE_LINK%%")
            << QStringLiteral("Hi %%UNSUBSCRIBE_LINK%%") << QStringLiteral("Hi ") + ANCHOR;
        QTest::newRow("overlapping markers")
            << QStringLiteral("%%UNSUBSCRIBE_LINK%%UNSUBSCRIBE_LINK%%") << ann
            << QStringLiteral("%%UNSUBSCRIBE_LINK%%UNSUBSCRIBE_LINK%%")
            << ANCHOR + QStringLiteral("UNSUBSCRIBE_LINK%%");
        QTest::newRow("bold tag shows as text")
            << QStringLiteral("<b>{first_name}</b>") << ann << QStringLiteral("<b>Ann</b>")
            << QStringLiteral("&lt;b&gt;Ann&lt;/b&gt;");
        // CR LF pairs survive in plain text, and in HTML the \r stays ahead of the inserted <br>.
        QTest::newRow("CR LF pairs")
            << QStringLiteral("a\r\n{first_name}\r\n") << ann << QStringLiteral("a\r\nAnn\r\n")
            << QStringLiteral("a\r<br>\nAnn\r<br>\n");
        QTest::newRow("empty first name")
            << QStringLiteral("Hi {first_name},\n") << QString() << QStringLiteral("Hi ,\n")
            << QStringLiteral("Hi ,<br>\n");
        // An empty template yields two empty bodies rather than an error.
        QTest::newRow("empty template") << QString() << ann << QString() << QString();
    }
    void render_bodies() {
        QFETCH(QString, tpl);
        QFETCH(QString, first_name);
        QFETCH(QString, plain);
        QFETCH(QString, html);
        const RenderedBodies bodies = corvane::render_bodies(tpl, first_name, LINK);
        QCOMPARE(bodies.plain, plain);
        QCOMPARE(bodies.html, html);
    }

    // Undefined names are reported as the name in quotes with quotes, backslashes and control
    // characters escaped. Digits alone, or an empty field, are a positional index, with leading
    // zeros dropped. When there are several faults, the first one in reading order decides.
    void template_errors_data() {
        QTest::addColumn<QString>("tpl");
        QTest::addColumn<TemplateErrorKind>("kind");
        QTest::addColumn<QString>("text");
        const auto undefined = TemplateErrorKind::UndefinedPlaceholder;
        const auto positional = TemplateErrorKind::PositionalField;
        const auto malformed = TemplateErrorKind::MalformedBraces;
        const auto unsupported = TemplateErrorKind::UnsupportedFieldPart;
        // Builds the positional-field message for index n; both {} and {0} give index 0.
        const auto index = [](int n) {
            return QStringLiteral("Replacement index %1 is out of range: the template has no "
                                  "numbered fields")
                .arg(n);
        };
        const QString single_open = QStringLiteral("Single '{' encountered in the template");
        const QString single_close = QStringLiteral("Single '}' encountered in the template");
        const QString unclosed = QStringLiteral("Expected '}' before the end of the template");
        const QString brace_in_name = QStringLiteral("Unexpected '{' in a field name");

        QTest::newRow("case matters") << QStringLiteral("Hi {First_Name}") << undefined
                                      << QStringLiteral("'First_Name'");
        QTest::newRow("spaces are part of the name")
            << QStringLiteral("{ first_name }") << undefined << QStringLiteral("' first_name '");
        // The template {it's\} reports 'it\'s\\': the quote and the backslash are each escaped.
        QTest::newRow("quote and backslash in name")
            << QStringLiteral("{it's\\}") << undefined << QStringLiteral("'it\\'s\\\\'");
        // The newline in the name is shown as \n and the 0x01 character as \x01.
        QTest::newRow("control character in name")
            << QStringLiteral("{a\nb\x01}") << undefined << QStringLiteral("'a\\nb\\x01'");
        QTest::newRow("empty field") << QStringLiteral("{}") << positional << index(0);
        QTest::newRow("index 0") << QStringLiteral("{0}") << positional << index(0);
        QTest::newRow("index 2") << QStringLiteral("x {2} y") << positional << index(2);
        // {007} is read as index 7.
        QTest::newRow("leading zeros") << QStringLiteral("{007}") << positional << index(7);
        // A letter after the digits makes it a name, so {0x} is an undefined name, not an index.
        QTest::newRow("digits and a letter") << QStringLiteral("{0x}") << undefined
                                             << QStringLiteral("'0x'");
        QTest::newRow("lone opening brace at end") << QStringLiteral("Hi {") << malformed
                                                   << single_open;
        QTest::newRow("lone closing brace") << QStringLiteral("Hi } there") << malformed
                                            << single_close;
        QTest::newRow("unclosed field") << QStringLiteral("Hi {first_name") << malformed
                                        << unclosed;
        QTest::newRow("brace inside field name") << QStringLiteral("{a{b}c}") << malformed
                                                 << brace_in_name;
        // {{ is a literal brace, so the closing brace after first_name has no partner.
        QTest::newRow("escaped open then lone close")
            << QStringLiteral("{{first_name}") << malformed << single_close;
        // The first fault in reading order decides.
        QTest::newRow("field x before lone brace")
            << QStringLiteral("{x}{") << undefined << QStringLiteral("'x'");
        // The first { opens a field whose name is a space, then meets a second { inside that name.
        QTest::newRow("lone brace before field")
            << QStringLiteral("{ {first_name}") << malformed << brace_in_name;
        QTest::newRow("positional before undefined")
            << QStringLiteral("{1}{x}") << positional << index(1);
        QTest::newRow("lone close before field")
            << QStringLiteral("} {x}") << malformed << single_close;
        // The whole template is checked: a valid field first does not excuse the lone brace after
        // it.
        QTest::newRow("good field then lone close")
            << QStringLiteral("{first_name} }") << malformed << single_close;
        // Attribute, index, conversion and format parts are refused after a known name;
        // an unknown name is reported as such first.
        QTest::newRow("attribute") << QStringLiteral("{first_name.upper}") << unsupported
                                   << QStringLiteral("Unsupported text after the field name in "
                                                     "{first_name.upper}: write {first_name} alone");
        QTest::newRow("index part") << QStringLiteral("{first_name[0]}") << unsupported
                                    << QStringLiteral("Unsupported text after the field name in "
                                                      "{first_name[0]}: write {first_name} alone");
        QTest::newRow("conversion") << QStringLiteral("{unsubscribe_link!r}") << unsupported
                                    << QStringLiteral("Unsupported text after the field name in "
                                                      "{unsubscribe_link!r}: write "
                                                      "{unsubscribe_link} alone");
        QTest::newRow("format with nested field")
            << QStringLiteral("{first_name:{unsubscribe_link}}") << unsupported
            << QStringLiteral("Unsupported text after the field name in "
                              "{first_name:{unsubscribe_link}}: write {first_name} alone");
        // The unknown name is reported before the attribute part, so {x.y} gives 'x'.
        QTest::newRow("unknown name with attribute")
            << QStringLiteral("{x.y}") << undefined << QStringLiteral("'x'");
        QTest::newRow("index with attribute") << QStringLiteral("{0.a}") << positional << index(0);
        // {:>3} has an empty name, which counts as index 0 before the format part is looked at.
        QTest::newRow("empty name with format") << QStringLiteral("{:>3}") << positional << index(0);
    }
    // The kind, text() and what() must all agree with the row; a template that renders without
    // throwing fails the test.
    void template_errors() {
        QFETCH(QString, tpl);
        QFETCH(TemplateErrorKind, kind);
        QFETCH(QString, text);
        try {
            corvane::render_bodies(tpl, QStringLiteral("Ann"), LINK);
            QFAIL("no template error");
        } catch (const TemplateError& e) {
            QCOMPARE(kind_name(e.kind()), kind_name(kind));
            QCOMPARE(e.text(), text);
            QCOMPARE(QString::fromStdString(e.what()), text);
        }
    }

    // The template language is Python's format language cut down to two names; on templates
    // without attribute, index, conversion or format parts both must agree on every result
    // and on the kind of every fault.
    void template_language_agrees_with_python_format() {
        // Single and doubled braces, digits, letters, the two known names and one non-ASCII
        // letter, so random joins yield fields, escapes and faults.
        const QStringList pieces = {QStringLiteral("{"),  QStringLiteral("}"),
                                    QStringLiteral("{{"), QStringLiteral("}}"),
                                    QStringLiteral("a"),  QStringLiteral(" "),
                                    QStringLiteral("0"),  QStringLiteral("7"),
                                    QStringLiteral("x"),  QStringLiteral("first_name"),
                                    QStringLiteral("unsubscribe_link"), QStringLiteral("\u00E9")};
        // A fixed seed gives the same 4000 templates on every run, so a failing template can be
        // reproduced.
        QRandomGenerator gen(20240517);
        QStringList templates;
        QJsonArray json;
        for (int i = 0; i < 4000; ++i) {
            QString tpl;
            // Each template is 1 to 8 pieces long.
            const int n = 1 + int(gen.bounded(8));
            for (int k = 0; k < n; ++k) tpl += pieces[gen.bounded(int(pieces.size()))];
            templates << tpl;
            json.append(tpl);
        }
        QByteArray out;
        QString error;
        // The templates go to the helper on stdin as one compact JSON array; it must answer with
        // one [kind, text] pair per template, in the same order.
        QVERIFY2(testing::run_python(QStringLiteral("format_oracle.py"), {},
                                     QJsonDocument(json).toJson(QJsonDocument::Compact), &out,
                                     &error),
                 qPrintable(error));
        const QJsonArray results = QJsonDocument::fromJson(out).array();
        QCOMPARE(results.size(), templates.size());
        // Python's wording for each malformed-brace fault, and ours.
        const QList<std::pair<QString, QString>> faults = {
            {QStringLiteral("Single '{' encountered in format string"),
             QStringLiteral("Single '{' encountered in the template")},
            {QStringLiteral("Single '}' encountered in format string"),
             QStringLiteral("Single '}' encountered in the template")},
            {QStringLiteral("expected '}' before end of string"),
             QStringLiteral("Expected '}' before the end of the template")},
            {QStringLiteral("unexpected '{' in field name"),
             QStringLiteral("Unexpected '{' in a field name")}};
        int errors = 0;
        for (qsizetype i = 0; i < templates.size(); ++i) {
            const QString& tpl = templates[i];
            const QString expected_kind = results[i].toArray()[0].toString();
            const QString expected_text = results[i].toArray()[1].toString();
            QString kind = QStringLiteral("ok");
            QString text;
            try {
                // The substituted values contain braces, so any second pass over substituted text
                // would change the result and show up as a mismatch.
                text = fill_template(tpl, QStringLiteral("F{n}"), QStringLiteral("L}"));
            } catch (const TemplateError& e) {
                kind = kind_name(e.kind());
                text = e.text();
                ++errors;
            }
            const QByteArray where = tpl.toUtf8();
            QVERIFY2(kind == expected_kind, where.constData());
            // Results and undefined-name texts must match exactly; for positional faults only the
            // index is compared, taken as the third space-separated word of the helper's message,
            // e.g. "2" from "Replacement index 2 ...".
            if (kind == u"ok" || kind == u"undefined") {
                QVERIFY2(text == expected_text, where.constData());
            } else if (kind == u"positional") {
                const QString n = expected_text.section(u' ', 2, 2);
                QVERIFY2(text.startsWith(QStringLiteral("Replacement index ") + n +
                                         QStringLiteral(" is out of range")),
                         where.constData());
            } else {
                // The helper's message must be one of the four listed, and ours must be its
                // partner; any other message leaves matched false.
                bool matched = false;
                for (const auto& [python, ours] : faults)
                    if (expected_text == python) matched = text == ours;
                QVERIFY2(matched, where.constData());
            }
        }
        // Both outcomes must have been exercised in earnest.
        QVERIFY(errors > 500 && errors < 3500);
    }

    // Whatever the template holds, the result is two bodies or a template error.
    void arbitrary_templates_never_escape() {
        // Fixed seed, so the same 20000 templates come up on every run.
        QRandomGenerator gen(7);
        const QString alphabet = QStringLiteral("{}{}.[]!:0 _afirst_nameunsubscribe_link\n\u00E9");
        for (int i = 0; i < 20000; ++i) {
            QString tpl;
            // Lengths run from 0 to 23 units, so the empty template is included.
            const int n = int(gen.bounded(24));
            for (int k = 0; k < n; ++k) {
                // Mostly the language's own characters, sometimes any UTF-16 unit at all
                // (lone surrogates included).
                tpl += gen.bounded(10) == 0 ? QChar(char16_t(gen.bounded(0x10000)))
                                            : alphabet[gen.bounded(int(alphabet.size()))];
            }
            try {
                const RenderedBodies bodies = corvane::render_bodies(tpl, QStringLiteral("A"), LINK);
                // Without any brace there is nothing to fill, so the plain body must equal the
                // template.
                if (!tpl.contains(u'{') && !tpl.contains(u'}')) QCOMPARE(bodies.plain, tpl);
            } catch (const TemplateError& e) {
                QVERIFY(!e.text().isEmpty());
                // An error always has a message, and only a template containing a brace may throw
                // one.
                QVERIFY(tpl.contains(u'{') || tpl.contains(u'}'));
            }
        }
    }
};

// Runs with a core application only, since nothing here needs widgets.
QTEST_GUILESS_MAIN(BodyRenderingTest)
#include "test_body_rendering.moc"
