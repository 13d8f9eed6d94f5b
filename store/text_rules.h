#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <string_view>

namespace corvane {

inline const QString APP_NAME = QStringLiteral("Corvane");

// UTF-8 to text keeping a leading U+FEFF, which QString::fromUtf8 would silently drop.
QString utf8_text(std::string_view bytes);

// White space for trimming: Unicode White_Space plus the information separators
// U+001C..U+001F. U+FEFF and U+200B are deliberately not white space.
bool is_white_space(char32_t c);

// Both ends trimmed by the rule above.
QString trim_text(QStringView text);

// True when nothing is left after trimming.
bool is_blank(QStringView text);

// The full Unicode lower-case form used to compare addresses.
QString address_key(const QString& address);

// Two addresses name the same member when their full lower-case forms are equal.
bool same_address(const QString& a, const QString& b);

// "[\w.+-]+@[\w-]+\.[\w.-]+" where \w is any Unicode letter or digit, or the underscore.
const QRegularExpression& EMAIL_RE();

// True when EMAIL_RE matches at the very start of the text.
bool email_matches_at_start(const QString& text);

}  // namespace corvane
