#include "text_rules.h"

#include <QStringDecoder>

namespace corvane {

QString utf8_text(std::string_view bytes) {
    // ConvertInitialBom: a leading U+FEFF is text like any other, not a mark to skip.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

bool is_white_space(char32_t c) {
    if (c >= 0x09 && c <= 0x0D)
        return true;  // tab, line feed, vertical tab, form feed, CR
    if (c >= 0x1C && c <= 0x20)
        return true;  // information separators and space
    if (c >= 0x2000 && c <= 0x200A)
        return true;  // en quad .. hair space
    return c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

QString trim_text(QStringView text) {
    // Every white-space character is in the BMP, so code units suffice.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_white_space(text[begin].unicode()))
        ++begin;
    while (end > begin && is_white_space(text[end - 1].unicode()))
        --end;
    return text.sliced(begin, end - begin).toString();
}

bool is_blank(QStringView text) {
    for (QChar c : text)
        if (!is_white_space(c.unicode()))
            return false;
    return true;
}

QString address_key(const QString& address) {
    return address.toLower();
}

bool same_address(const QString& a, const QString& b) {
    return a.toLower() == b.toLower();
}

const QRegularExpression& EMAIL_RE() {
    // Written out instead of \w so that the meaning does not depend on the PCRE2 version.
    static const QRegularExpression re(
        QStringLiteral(R"([\p{L}\p{N}_.+-]+@[\p{L}\p{N}_-]+\.[\p{L}\p{N}_.-]+)"),
        QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

bool email_matches_at_start(const QString& text) {
    return EMAIL_RE()
        .match(text, 0, QRegularExpression::NormalMatch,
               QRegularExpression::AnchorAtOffsetMatchOption)
        .hasMatch();
}

}  // namespace corvane
