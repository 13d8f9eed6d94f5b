/*
 * Renders the plain and HTML bodies of one recipient's message from a body template that may name
 * only first_name and unsubscribe_link. fill_template reads the template once: doubled braces give
 * literal braces, and any other field form throws TemplateError, carrying a kind and a text, at
 * the first fault. render_bodies fills the template twice. The plain body gets the real link. The
 * HTML body gets UNSUB_MARKER in place of the link, is escaped, and then has the marker swapped
 * for an anchor. build_unsubscribe_link form-encodes the subject and body of a mailto link.
 */
#include "body_rendering.h"

namespace corvane {

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// Letters, digits and _ . - ~ pass through form_encode unchanged; every other byte except space is
// percent-escaped.
bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-' || c == '~';
}

[[noreturn]] void fail(TemplateErrorKind kind, const QString& text) {
    throw TemplateError(kind, text);
}

// Names are quoted so that quotes, backslashes and control characters stay visible.
QString quoted_name(QStringView name) {
    // Each UTF-16 unit is handled on its own, so a surrogate pair is copied as its two units.
    // Example: a name holding U+0001 prints as '\x01' and a quote inside it prints as \'.
    QString out = QStringLiteral("'");
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u == u'\\' || u == u'\'') {
            out += u'\\';
            out += c;
        } else if (u == u'\n') {
            out += QStringLiteral("\\n");
        } else if (u == u'\r') {
            out += QStringLiteral("\\r");
        } else if (u == u'\t') {
            out += QStringLiteral("\\t");
        } else if (u < 0x20 || u == 0x7F) {
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        } else if (c.category() == QChar::Other_Format || c.category() == QChar::Other_Control ||
                   c.category() == QChar::Separator_Line ||
                   c.category() == QChar::Separator_Paragraph) {
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    out += u'\'';
    return out;
}

// The decimal value of a field made of digits only, leading zeros dropped; empty when the
// name holds anything but decimal digits.
QString positional_index(QStringView name) {
    QString digits;
    for (qsizetype i = 0; i < name.size(); ++i) {
        char32_t cp = name[i].unicode();
        // A digit outside the basic plane spans two UTF-16 units, so the pair is joined before its
        // category is read.
        if (QChar::isHighSurrogate(cp) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(name[i], name[i + 1]);
            ++i;
        }
        if (QChar::category(cp) != QChar::Number_DecimalDigit) return {};
        const int value = QChar::digitValue(cp);
        // Some characters in the decimal-digit category may still report no digit value; these
        // make the name non-positional.
        if (value < 0) return {};
        // Leading zeros are skipped, so "007" gives "7", while "000" leaves digits empty and falls
        // to the "0" below; an empty name also gives "0".
        if (!(digits.isEmpty() && value == 0)) digits += QChar(u'0' + value);
    }
    return digits.isEmpty() ? QStringLiteral("0") : digits;
}

}  // namespace

TemplateError::TemplateError(TemplateErrorKind kind, const QString& text)
    : std::runtime_error(text.toStdString()), m_kind(kind), m_text(text) {}

QString form_encode(const QString& value) {
    // Works on UTF-8 bytes, so one non-ASCII character can give several %XX triples. Example: "a
    // b/é" becomes "a+b%2F" followed by two triples for the two bytes of é. The reserve covers the
    // worst case of three characters per byte.
    const QByteArray utf8 = value.toUtf8();
    QString out;
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        if (is_unreserved(c)) {
            out += QLatin1Char(c);
        } else if (c == ' ') {
            out += u'+';
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += u'%';
            out += QLatin1Char(HEX_DIGITS[b >> 4]);
            out += QLatin1Char(HEX_DIGITS[b & 0xF]);
        }
    }
    return out;
}

QString build_unsubscribe_link(const QString& gmail_address, const QString& recipient_email) {
    // The recipient's address appears in both the subject and the body. gmail_address is placed
    // before "?subject=" as it is, without encoding.
    const QString subject = QStringLiteral("UNSUBSCRIBE ") + recipient_email;
    const QString body = QStringLiteral("Please remove ") + recipient_email +
                         QStringLiteral(" from the Pellavant mailing list.");
    return QStringLiteral("mailto:") + gmail_address + QStringLiteral("?subject=") +
           form_encode(subject) + QStringLiteral("&body=") + form_encode(body);
}

QString text_to_html(const QString& text) {
    // One pass gives the same result as the four replacements in order: entities made
    // for "<" and ">" are never looked at again.
    QString out;
    // The reserve allows one character in eight to grow; longer growth only costs reallocation.
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
            case u'&': out += QStringLiteral("&amp;"); break;
            case u'<': out += QStringLiteral("&lt;"); break;
            case u'>': out += QStringLiteral("&gt;"); break;
            case u'\n': out += QStringLiteral("<br>\n"); break;
            default: out += c;
        }
    }
    return out;
}

QString fill_template(QStringView tpl, const QString& first_name,
                      const QString& unsubscribe_link) {
    QString out;
    out.reserve(tpl.size() + first_name.size() + unsubscribe_link.size());
    const qsizetype n = tpl.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = tpl[i];
        // A '}' outside a field must be doubled: "}}" gives one '}', and a lone one throws.
        if (c == u'}') {
            if (i + 1 < n && tpl[i + 1] == u'}') {
                out += u'}';
                i += 2;
                continue;
            }
            fail(TemplateErrorKind::MalformedBraces,
                 QStringLiteral("Single '}' encountered in the template"));
        }
        if (c != u'{') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < n && tpl[i + 1] == u'{') {
            out += u'{';
            i += 2;
            continue;
        }
        // A '{' as the very last character cannot open a field.
        if (i + 1 == n)
            fail(TemplateErrorKind::MalformedBraces,
                 QStringLiteral("Single '{' encountered in the template"));
        // A brace in the name is a fault at once; after a conversion or format part nested
        // braces are counted so that the field ends where its own closing brace stands.
        qsizetype depth = 1;
        qsizetype j = i + 1;
        bool in_name = true;
        for (; j < n; ++j) {
            const QChar f = tpl[j];
            if (in_name && f == u'{')
                fail(TemplateErrorKind::MalformedBraces,
                     QStringLiteral("Unexpected '{' in a field name"));
            // After ':' or '!', braces count depth. In {first_name:{x}} the inner pair takes depth
            // to 2 and back to 1, so the field ends at the last '}'. That field is still rejected
            // below as an unsupported part.
            if (f == u':' || f == u'!') in_name = false;
            if (f == u'{') {
                ++depth;
            } else if (f == u'}' && --depth == 0) {
                break;
            }
        }
        if (j == n)
            fail(TemplateErrorKind::MalformedBraces,
                 QStringLiteral("Expected '}' before the end of the template"));
        // The field is the text between the braces, and its name stops at the first '.', '[', '!'
        // or ':'.
        const QStringView field = tpl.mid(i + 1, j - i - 1);
        qsizetype name_end = 0;
        while (name_end < field.size()) {
            const QChar f = field[name_end];
            if (f == u'.' || f == u'[' || f == u'!' || f == u':') break;
            ++name_end;
        }
        const QStringView name = field.left(name_end);
        // The checks run in a fixed order: positional, then unknown name, then trailing part. "{}"
        // reports index 0, "{01}" reports index 1, and "{x.y}" reports the unknown name 'x' rather
        // than its attribute.
        const QString index = positional_index(name);
        if (!index.isEmpty())
            fail(TemplateErrorKind::PositionalField,
                 QStringLiteral("Replacement index %1 is out of range: the template has no "
                                "numbered fields")
                     .arg(index));
        const bool is_first = name == u"first_name";
        if (!is_first && name != u"unsubscribe_link")
            fail(TemplateErrorKind::UndefinedPlaceholder, quoted_name(name));
        if (name_end < field.size())
            fail(TemplateErrorKind::UnsupportedFieldPart,
                 QStringLiteral("Unsupported text after the field name in {") + field +
                     QStringLiteral("}: write {") + name + QStringLiteral("} alone"));
        out += is_first ? first_name : unsubscribe_link;
        // Scanning resumes after the field's closing brace. The inserted value is never read
        // again, so a first name of "{x}" is copied as text.
        i = j + 1;
    }
    return out;
}

RenderedBodies render_bodies(const QString& body_template, const QString& first_name,
                             const QString& unsubscribe_link) {
    RenderedBodies bodies;
    bodies.plain = fill_template(body_template, first_name, unsubscribe_link);
    // The first name is escaped along with the template text, while the link is added only after
    // escaping. Example: the name "A<B" appears as "A&lt;B" in the HTML body but unchanged in the
    // plain body.
    QString html = text_to_html(fill_template(body_template, first_name, UNSUB_MARKER));
    const QString anchor =
        QStringLiteral("<a href=\"") + unsubscribe_link + QStringLiteral("\">Unsubscribe</a>");
    // QString::replace works left to right and never rescans what it inserted.
    html.replace(UNSUB_MARKER, anchor);
    bodies.html = std::move(html);
    return bodies;
}

}  // namespace corvane
