#pragma once

#include <QString>
#include <QStringView>

#include <stdexcept>

namespace corvane {

// Stands in for the link while the HTML body is escaped; escaping leaves it unchanged.
inline const QString UNSUB_MARKER = QStringLiteral("%%UNSUBSCRIBE_LINK%%");

enum class TemplateErrorKind {
    UndefinedPlaceholder,  // a field name other than first_name / unsubscribe_link
    PositionalField,       // "{}" or a field of digits only
    MalformedBraces,       // lone brace, unclosed field, brace inside a field
    UnsupportedFieldPart,  // attribute, index, conversion or format part after a known name
};

// A fault in the body template. text() is meant to follow
// "Template error - check your placeholders: " in a message box or a log line.
class TemplateError : public std::runtime_error {
public:
    TemplateError(TemplateErrorKind kind, const QString& text);
    TemplateErrorKind kind() const noexcept { return m_kind; }
    const QString& text() const noexcept { return m_text; }

private:
    TemplateErrorKind m_kind;
    QString m_text;
};

struct RenderedBodies {
    QString plain;
    QString html;
};

// mailto: link back to the sending account with a pre-filled UNSUBSCRIBE request.
QString build_unsubscribe_link(const QString& gmail_address, const QString& recipient_email);

// Form encoding of one query value: unreserved ASCII kept, space as "+", the rest as %XX of UTF-8.
QString form_encode(const QString& value);

// "&", "<", ">" escaped (in that order) and every line feed preceded by "<br>".
QString text_to_html(const QString& text);

// One pass over the template; inserted values are never read as template text.
// Throws TemplateError at the first fault in reading order.
QString fill_template(QStringView body_template, const QString& first_name,
                      const QString& unsubscribe_link);

// Plain body with the raw link, HTML body with an "Unsubscribe" anchor in its place.
RenderedBodies render_bodies(const QString& body_template, const QString& first_name,
                             const QString& unsubscribe_link);

}  // namespace corvane
