#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <stdexcept>

namespace corvane {

// A subject that cannot be read: a damaged encoded word or an unknown character set.
class SubjectError : public std::runtime_error {
public:
    explicit SubjectError(const QString& text)
        : std::runtime_error(text.toStdString()), m_text(text) {}
    QString text() const { return m_text; }

private:
    QString m_text;
};

// Decodes text in a named character set (ICU through Qt, else iconv). Bytes that do not
// decode are dropped. An unknown character set throws SubjectError.
QString decode_charset(QByteArrayView bytes, QByteArrayView charset);

// The raw value of a Subject header (possibly folded, possibly empty) as text: RFC 2047
// encoded words decoded, adjacent ones joined, the rest read as UTF-8. Bytes that do not
// decode are dropped; a damaged encoded word or an unknown charset throws SubjectError.
QString decode_subject(QByteArrayView raw);

}  // namespace corvane
