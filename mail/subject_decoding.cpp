/*
 * Turns a raw Subject header value into text. unfold drops CR and LF. split_words cuts the result
 * into plain runs and RFC 2047 encoded words, decoding each B or Q payload to bytes as it goes.
 * decode_subject then drops blank runs lying between two encoded words and joins consecutive
 * encoded words that share a charset. It hands each group, and each plain run as UTF-8, to
 * decode_charset, which tries Qt's QStringDecoder first, falls back to iconv where the header
 * exists, and removes U+0000 from either result. A damaged B payload or a charset neither
 * converter accepts raises SubjectError, which aborts the whole subject.
 */
#include "subject_decoding.h"

#include <QStringDecoder>

#include <optional>
#include <vector>

#if __has_include(<iconv.h>)
#include <iconv.h>
#include <cerrno>
// Set only when <iconv.h> is found. It guards both iconv_decode and its use in decode_charset, so
// without it a charset Qt does not know throws at once.
#define CORVANE_HAVE_ICONV 1
#endif

namespace corvane {

namespace {

// Characters a charset name may hold (RFC 2978); anything else is not handed to a
// converter.
bool valid_charset_name(QByteArrayView name) {
    // Empty names and names over 64 bytes are rejected before any character is looked at, and the
    // caller then throws "unknown character set".
    if (name.isEmpty() || name.size() > 64)
        return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || QByteArrayView("!#$%&'+-^_`{}~.:").contains(c);
        if (!ok)
            return false;
    }
    return true;
}

#ifdef CORVANE_HAVE_ICONV
// Converts with glibc's iconv, skipping every byte that does not convert.
std::optional<QString> iconv_decode(QByteArrayView bytes, const QByteArray& charset) {
    // The target is UTF-8 so the collected bytes can go through QString::fromUtf8. A charset iconv
    // does not know gives (iconv_t)-1 and nullopt, which makes decode_charset throw.
    iconv_t cd = iconv_open("UTF-8", charset.constData());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    QByteArray out;
    char buffer[4096];
    // iconv advances in and shrinks in_left as it consumes input, which lets each round of the
    // loop resume where the previous one stopped.
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = size_t(bytes.size());
    while (in_left > 0) {
        char* o = buffer;
        size_t o_left = sizeof buffer;
        const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        // Output produced before an error is kept, on failing rounds too. With a 4096-byte buffer
        // and 100 bytes left free, 3996 bytes are appended.
        out.append(buffer, qsizetype(sizeof buffer - o_left));
        if (r != size_t(-1))
            break;
        // E2BIG only means the output buffer filled up, so the next round starts with an empty
        // buffer.
        if (errno == E2BIG)
            continue;
        if (errno == EILSEQ) {
            // An invalid input byte is stepped over one byte at a time, so a bad three-byte run
            // costs three rounds and yields nothing.
            ++in;
            --in_left;
            continue;
        }
        break;  // EINVAL: an incomplete sequence at the end, dropped
    }
    char* o = buffer;
    size_t o_left = sizeof buffer;
    // Null input flushes the converter, so a stateful charset can emit its closing shift sequence
    // into the buffer.
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buffer, qsizetype(sizeof buffer - o_left));
    iconv_close(cd);
    return QString::fromUtf8(out);
}
#endif

// "=?charset?B?text?=" with its decoded bytes; the charset keeps no RFC 2231 language.
struct Piece {
    bool encoded = false;
    QByteArray bytes;
    QByteArray charset;
};

bool is_wsp(char c) {
    return c == ' ' || c == '\t';
}

bool is_blank_run(QByteArrayView bytes) {
    for (char c : bytes)
        if (!is_wsp(c))
            return false;
    return true;
}

// Folding is undone by deleting every CR and LF while keeping the white space after them, so
// "a\r\n b" becomes "a b".
QByteArray unfold(QByteArrayView raw) {
    QByteArray out;
    out.reserve(raw.size());
    for (char c : raw)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

// Returns -1 for anything outside 0-9, A-F and a-f, which decode_q takes as "not an escape".
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Underscore is a space, and "=" followed by two hex digits is one byte. "caf=C3=A9_x" gives c, a,
// f, 0xC3, 0xA9, space, x.
QByteArray decode_q(QByteArrayView text) {
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;  // a stray "=" is kept as it is
        }
    }
    return out;
}

// word is used only for the error text.
QByteArray decode_b(QByteArrayView text, QByteArrayView word) {
    qsizetype end = text.size();
    // Trailing padding is stripped here and re-added below, so "QQ==" and an unpadded "QQ" both
    // decode to one byte.
    while (end > 0 && text[end - 1] == '=')
        --end;
    const QByteArrayView data = text.first(end);
    for (char c : data) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok)
            throw SubjectError(
                QStringLiteral("damaged encoded word %1").arg(QString::fromUtf8(word)));
    }
    // A remainder of 1 can never be valid base64, because one character carries only 6 bits.
    // Remainders of 2 and 3 are padded to a full quartet.
    if (data.size() % 4 == 1)
        throw SubjectError(QStringLiteral("damaged encoded word %1").arg(QString::fromUtf8(word)));
    QByteArray padded = data.toByteArray();
    while (padded.size() % 4 != 0)
        padded += '=';
    // Any remaining decoding problem comes back as an empty result and raises the same
    // SubjectError.
    auto result = QByteArray::fromBase64Encoding(padded, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        throw SubjectError(QStringLiteral("damaged encoded word %1").arg(QString::fromUtf8(word)));
    return *result;
}

// Splits the unfolded subject into plain runs and decoded encoded words.
std::vector<Piece> split_words(const QByteArray& text) {
    std::vector<Piece> pieces;
    qsizetype plain_start = 0;
    qsizetype pos = 0;
    // Each "=?" is a candidate start. A candidate that fails a check is skipped by advancing two
    // bytes, so it stays inside the current plain run.
    while ((pos = text.indexOf("=?", pos)) >= 0) {
        // =?charset?enc?text?=
        const qsizetype q1 = text.indexOf('?', pos + 2);
        // Without a further "?", no later candidate can be complete either, so scanning stops and
        // the rest becomes plain text.
        if (q1 < 0)
            break;
        const QByteArrayView charset_spec = QByteArrayView(text).sliced(pos + 2, q1 - pos - 2);
        const bool charset_ok =
            !charset_spec.isEmpty() && !charset_spec.contains(' ') && !charset_spec.contains('\t');
        // The charset must be non-empty and free of blanks, and exactly one encoding letter must
        // sit between two question marks.
        if (!charset_ok || q1 + 2 >= text.size() || text[q1 + 2] != '?') {
            pos += 2;
            continue;
        }
        const char enc = text[q1 + 1];
        if (enc != 'B' && enc != 'b' && enc != 'Q' && enc != 'q') {
            pos += 2;
            continue;
        }
        // The search for "?=" starts at the first payload byte, so the "?" after the encoding
        // letter cannot be taken for it. With no closing "?=", everything from plain_start on
        // stays plain text.
        const qsizetype end = text.indexOf("?=", q1 + 3);
        if (end < 0)
            break;
        const QByteArrayView encoded = QByteArrayView(text).sliced(q1 + 3, end - q1 - 3);
        const QByteArrayView word = QByteArrayView(text).sliced(pos, end + 2 - pos);

        // The preceding plain run is pushed only when non-empty, so two adjacent words produce no
        // empty piece between them.
        if (pos > plain_start)
            pieces.push_back(Piece{false, text.mid(plain_start, pos - plain_start), {}});
        Piece piece;
        piece.encoded = true;
        // An RFC 2231 language suffix, as in "utf-8*en", is cut at "*" before lower-casing.
        const qsizetype star = charset_spec.indexOf('*');
        piece.charset =
            (star >= 0 ? charset_spec.first(star) : charset_spec).toByteArray().toLower();
        // Decoding happens here, so a damaged B word throws out of split_words before any text is
        // produced.
        piece.bytes = (enc == 'B' || enc == 'b') ? decode_b(encoded, word) : decode_q(encoded);
        pieces.push_back(std::move(piece));
        pos = end + 2;
        plain_start = pos;
    }
    if (plain_start < text.size())
        pieces.push_back(Piece{false, text.mid(plain_start), {}});
    return pieces;
}

}  // namespace

QString decode_charset(QByteArrayView bytes, QByteArrayView charset) {
    const QByteArray name = charset.toByteArray();
    if (valid_charset_name(name)) {
        // ConvertInvalidToNull makes bad input show up as U+0000, which the next lines delete. A
        // U+0000 present in the input itself is deleted too.
        QStringDecoder decoder(name.constData(), QStringConverter::Flag::ConvertInvalidToNull);
        if (decoder.isValid()) {
            // Invalid input becomes U+0000 and an unfinished sequence at the end stays in
            // the decoder's state: both are dropped.
            QString text = decoder.decode(bytes);
            text.remove(QChar(0));
            return text;
        }
#ifdef CORVANE_HAVE_ICONV
        // Reached only when Qt does not know the charset. iconv's result also has U+0000 removed,
        // matching the Qt path.
        if (auto text = iconv_decode(bytes, name)) {
            text->remove(QChar(0));
            return *text;
        }
#endif
    }
    throw SubjectError(QStringLiteral("unknown character set %1").arg(QString::fromLatin1(name)));
}

QString decode_subject(QByteArrayView raw) {
    // Empty input returns an empty string without touching either converter.
    if (raw.isEmpty())
        return {};
    const QByteArray text = unfold(raw);
    std::vector<Piece> pieces = split_words(text);

    // White space between two encoded words is not part of the text.
    std::vector<Piece> kept;
    kept.reserve(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        // A plain piece is dropped only when it is all spaces or tabs and has encoded words on
        // both sides. Pieces [word, " ", word, " x"] keep [word, word, " x"].
        const bool between_words = !pieces[i].encoded && i > 0 && i + 1 < pieces.size() &&
                                   pieces[i - 1].encoded && pieces[i + 1].encoded &&
                                   is_blank_run(pieces[i].bytes);
        if (!between_words)
            kept.push_back(std::move(pieces[i]));
    }

    // Adjacent words in one charset are joined before decoding: mailers split multi-byte
    // characters across words.
    QString result;
    for (size_t i = 0; i < kept.size();) {
        if (!kept[i].encoded) {
            // Plain text goes through decode_charset as UTF-8, so invalid bytes there are dropped
            // rather than thrown on.
            result += decode_charset(kept[i].bytes, "UTF-8");
            ++i;
            continue;
        }
        QByteArray joined = kept[i].bytes;
        size_t j = i + 1;
        // Only consecutive encoded pieces with equal charsets are joined; a kept plain run or a
        // different charset ends the group. Two utf-8 words holding 0xC3 and 0xA9 join into one
        // sequence that decodes to a single character. Decoded apart, each byte would be dropped.
        while (j < kept.size() && kept[j].encoded && kept[j].charset == kept[i].charset)
            joined += kept[j++].bytes;
        result += decode_charset(joined, kept[i].charset);
        i = j;
    }
    return result;
}

}  // namespace corvane
