/*
 * Builds a MIME message tree and serialises it to bytes with LF line ends. build_message makes
 * multipart/mixed holding multipart/related: an alternative of plain and HTML text plus inline
 * images named cid:imgN in the HTML. Other attachments follow, then image-named files whose bytes
 * are no known image. serialise_message draws one boundary per multipart, and Writer uses them in
 * the same preorder that count_multiparts and expected_delimiters walk. It redraws when a boundary
 * also begins some enclosed line. Headers stay ASCII or become encoded words or RFC 2231
 * parameters, and bodies follow their Content-Transfer-Encoding header.
 */
#include "mime_message.h"

#include "store/attachments.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRandomGenerator>

#include <cstring>

namespace corvane {

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// RFC 5322: at most 998 octets between two line ends.
constexpr qsizetype MAX_LINE_OCTETS = 998;
// 57 input bytes make one 76-character base64 line.
constexpr qsizetype BASE64_LINE_INPUT = 57;

// Tests each UTF-16 unit, so any character above U+007F, surrogates included, makes the text
// non-ASCII.
bool is_ascii(QStringView text) {
    for (const QChar c : text)
        if (c.unicode() > 0x7F) return false;
    return true;
}

// A tab counts as a control character, so a tab in a parameter value forces the RFC 2231 form.
bool has_control(QStringView text) {
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) return true;
    return false;
}

void append_hex(QByteArray& out, unsigned char b, char prefix) {
    out += prefix;
    out += HEX_DIGITS[b >> 4];
    out += HEX_DIGITS[b & 0xF];
}

// In Q-encoding only these bytes stay literal. Space becomes '_' in q_encode, and '_', '=' and
// every other byte become =XX. Example: "a_b" becomes "a=5Fb".
bool is_q_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
}

QByteArray q_encode(const QByteArray& utf8) {
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        if (c == ' ')
            out += '_';
        else if (is_q_safe(c))
            out += c;
        else
            append_hex(out, static_cast<unsigned char>(c), '=');
    }
    return out;
}

bool is_2231_kept(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-' || c == '~';
}

// Each full chunk of 57 bytes takes 76 characters plus a LF, 77 in all. A remainder rounds up to
// whole groups of 4, plus its own LF. Example: n = 60 gives 77 + 4 + 1 = 82, and n = 57 gives
// exactly 77.
qsizetype base64_lines_size(qsizetype n) {
    if (n == 0) return 0;
    const qsizetype rem = n % BASE64_LINE_INPUT;
    return (n / BASE64_LINE_INPUT) * 77 + (rem ? (rem + 2) / 3 * 4 + 1 : 0);
}

// Writes straight into the message buffer: no intermediate copy of the encoded form.
void append_base64_lines(QByteArray& out, QByteArrayView in) {
    const qsizetype n = in.size();
    // The buffer is resized once to the exact final size, so the loops write through a raw pointer
    // without bounds checks; this holds only while base64_lines_size matches this output exactly.
    if (n == 0) return;
    const qsizetype old = out.size();
    out.resize(old + base64_lines_size(n));
    char* o = out.data() + old;
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const auto* const end = s + n;
    // Each pass writes one full line of 19 three-byte groups and its LF.
    while (end - s >= BASE64_LINE_INPUT) {
        for (int g = 0; g < BASE64_LINE_INPUT / 3; ++g, s += 3, o += 4) {
            const unsigned v = (unsigned{s[0]} << 16) | (unsigned{s[1]} << 8) | s[2];
            o[0] = BASE64_ALPHABET[v >> 18];
            o[1] = BASE64_ALPHABET[(v >> 12) & 63];
            o[2] = BASE64_ALPHABET[(v >> 6) & 63];
            o[3] = BASE64_ALPHABET[v & 63];
        }
        *o++ = '\n';
    }
    // An input that is a multiple of 57 bytes ends here, its last line's LF already written.
    if (s == end) return;
    for (; end - s >= 3; s += 3, o += 4) {
        const unsigned v = (unsigned{s[0]} << 16) | (unsigned{s[1]} << 8) | s[2];
        o[0] = BASE64_ALPHABET[v >> 18];
        o[1] = BASE64_ALPHABET[(v >> 12) & 63];
        o[2] = BASE64_ALPHABET[(v >> 6) & 63];
        o[3] = BASE64_ALPHABET[v & 63];
    }
    // Two leftover bytes give three symbols and one '='; a single leftover byte gives two symbols
    // and "==".
    if (end - s == 2) {
        const unsigned v = (unsigned{s[0]} << 16) | (unsigned{s[1]} << 8);
        o[0] = BASE64_ALPHABET[v >> 18];
        o[1] = BASE64_ALPHABET[(v >> 12) & 63];
        o[2] = BASE64_ALPHABET[(v >> 6) & 63];
        o[3] = '=';
        o += 4;
    } else if (end - s == 1) {
        const unsigned v = unsigned{s[0]} << 16;
        o[0] = BASE64_ALPHABET[v >> 18];
        o[1] = BASE64_ALPHABET[(v >> 12) & 63];
        o[2] = '=';
        o[3] = '=';
        o += 4;
    }
    *o = '\n';
}

// Every line break (LF, CR LF, lone CR) becomes one line end.
void append_7bit(QByteArray& out, QByteArrayView text) {
    // Every other byte, non-ASCII and NUL included, is copied unchanged. Example: "a\r\r\nb"
    // becomes "a\n\nb".
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += '\n';
            if (i + 1 < n && text[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
}

// Quoted-printable with the text's line breaks as hard line ends and soft breaks keeping
// every written line within 76 characters.
void append_quoted_printable(QByteArray& out, QByteArrayView text) {
    const qsizetype n = text.size();
    qsizetype line_len = 0;
    char token[3];
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text[i];
        // CR LF, a lone CR and a lone LF each end the line, and the line length restarts at zero.
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
            out += '\n';
            line_len = 0;
            continue;
        }
        // Only the next byte is checked, so a space or tab becomes =20 or =09 just when a line
        // break or the end of the text follows it.
        const bool at_line_end = i + 1 == n || text[i + 1] == '\r' || text[i + 1] == '\n';
        const auto b = static_cast<unsigned char>(c);
        qsizetype token_len = 1;
        // Printable bytes other than '=' stay as they are; '=' becomes =3D, and bytes outside the
        // printable range become =XX.
        if ((b >= 33 && b <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end)) {
            token[0] = c;
        } else {
            token[0] = '=';
            token[1] = HEX_DIGITS[b >> 4];
            token[2] = HEX_DIGITS[b & 0xF];
            token_len = 3;
        }
        // A token that would push the line past 75 characters is preceded by a soft break "=\n".
        // The '=' then takes the broken line to at most 76. Example: after 74 characters a
        // three-character token starts a new line.
        if (line_len + token_len > 75) {
            out += "=\n";
            line_len = 0;
        }
        out.append(token, token_len);
        line_len += token_len;
    }
}

QByteArray random_boundary() {
    // The form Python's email package uses: 15 "=", 19 random digits, "==".
    const quint64 token = QRandomGenerator::global()->bounded(quint64{0x7FFFFFFFFFFFFFFF});
    return QByteArray(15, '=') + QByteArray::number(token).rightJustified(19, '0') + "==";
}

// Counts multipart nodes, which is the number of distinct boundaries one serialisation needs.
int count_multiparts(const MimePart& part) {
    if (!part.is_multipart()) return 0;
    int n = 1;
    for (const auto& child : part.children) n += count_multiparts(child);
    return n;
}

// Adds one entry per multipart in preorder, the same order in which Writer takes boundaries. Each
// entry is the number of delimiter lines expected: one before each child plus the closing one. Two
// children expect 3.
void expected_delimiters(const MimePart& part, QList<int>& counts) {
    if (!part.is_multipart()) return;
    counts << int(part.children.size()) + 1;
    for (const auto& child : part.children) expected_delimiters(child, counts);
}

enum class BodyEncoding { SevenBit, QuotedPrintable, Base64 };

// The header name matches without regard to case, and the value is lowercased. A missing header or
// any other value is written as 7bit text.
BodyEncoding body_encoding(const MimePart& part) {
    const QString cte = part.header_value(u"Content-Transfer-Encoding").toLower();
    if (cte == u"base64") return BodyEncoding::Base64;
    if (cte == u"quoted-printable") return BodyEncoding::QuotedPrintable;
    return BodyEncoding::SevenBit;
}

qsizetype estimated_size(const MimePart& part) {
    // The estimate is only the capacity reserved. It allows 160 bytes for each header plus one, 48
    // for each delimiter, and 110% of a quoted-printable body. A low guess costs only
    // reallocation.
    qsizetype size = 160 * (part.headers.size() + 1);
    if (part.is_multipart()) {
        for (const auto& child : part.children) size += estimated_size(child) + 48;
        return size + 48;
    }
    switch (body_encoding(part)) {
        case BodyEncoding::Base64: return size + base64_lines_size(part.body.size());
        case BodyEncoding::QuotedPrintable: return size + part.body.size() * 11 / 10;
        case BodyEncoding::SevenBit: return size + part.body.size();
    }
    return size;
}

// Holds a reference to the caller's boundary list. next advances each time a multipart is entered,
// so the recursion consumes boundaries in the same preorder as count_multiparts.
struct Writer {
    QByteArray out;
    const QList<QByteArray>& boundaries;
    int next = 0;

    void write_part(const MimePart& part) {
        const bool multipart = part.is_multipart();
        // The boundary is taken before the children are written, so a parent always holds a lower
        // index than its descendants.
        const QByteArray boundary = multipart ? boundaries[next++] : QByteArray();
        for (const MimeHeader& h : part.headers) {
            out += h.name.toLatin1();
            out += ": ";
            out += encode_header_value(h.name, h.value);
            for (const HeaderParam& p : h.params) out += encode_header_param(p);
            // The boundary parameter goes only on a multipart's Content-Type header, after that
            // header's own parameters.
            if (multipart && h.name.compare(u"Content-Type", Qt::CaseInsensitive) == 0) {
                out += "; boundary=\"";
                out += boundary;
                out += '"';
            }
            out += '\n';
        }
        out += '\n';
        if (multipart) {
            for (std::size_t i = 0; i < part.children.size(); ++i) {
                // The line end before a delimiter belongs to the delimiter, so a LF is added even
                // after a body that already ends with one. The first delimiter instead follows the
                // blank line after the headers.
                if (i > 0) out += '\n';
                out += "--";
                out += boundary;
                out += '\n';
                write_part(part.children[i]);
            }
            if (part.children.empty()) {
                out += "--";
                out += boundary;
                out += '\n';
            }
            // The closing delimiter also gets its own leading LF and ends with "--" and a LF.
            out += "\n--";
            out += boundary;
            out += "--\n";
            return;
        }
        switch (body_encoding(part)) {
            case BodyEncoding::Base64: append_base64_lines(out, part.body); break;
            case BodyEncoding::QuotedPrintable: append_quoted_printable(out, part.body); break;
            case BodyEncoding::SevenBit: append_7bit(out, part.body); break;
        }
    }
};

// True when each boundary begins exactly the lines that delimit its own parts: no line of
// any enclosed text starts with "--" and a boundary (RFC 2046).
bool boundaries_unused(const QByteArray& text, const QList<QByteArray>& boundaries,
                       const QList<int>& expected) {
    // seen[k] counts the lines that start with "--" followed by boundary k. It must equal expected
    // exactly, so a matching line inside any body or header raises a count and rejects the draw.
    QList<int> seen(boundaries.size(), 0);
    const char* const begin = text.constData();
    const char* const end = begin + text.size();
    const auto count_line = [&](const char* line) {
        if (end - line < 2 || line[0] != '-' || line[1] != '-') return;
        const QByteArrayView rest(line + 2, end - line - 2);
        for (qsizetype k = 0; k < boundaries.size(); ++k)
            if (rest.startsWith(boundaries[k])) ++seen[k];
    };
    // The first line is checked on its own because no LF comes before it.
    count_line(begin);
    // Base64 never holds "-", so memchr skips the bulk of the message quickly.
    for (const char* p = begin; p < end;) {
        const void* hit = std::memchr(p, '-', std::size_t(end - p));
        if (!hit) break;
        const char* dash = static_cast<const char*>(hit);
        // Only a dash directly after a LF can start a delimiter line.
        if (dash > begin && dash[-1] == '\n') count_line(dash);
        p = dash + 1;
        while (p < end && *p == '-') ++p;
    }
    return seen == expected;
}

// Each part, nested ones included, gets its own MIME-Version header.
MimeHeader mime_version() { return {QStringLiteral("MIME-Version"), QStringLiteral("1.0"), {}}; }

MimePart multipart(const QString& subtype) {
    MimePart part;
    part.headers << MimeHeader{QStringLiteral("Content-Type"),
                               QStringLiteral("multipart/") + subtype, {}}
                 << mime_version();
    return part;
}

MimePart text_part(const QString& text, const QString& subtype) {
    MimePart part;
    QString charset;
    QString cte;
    if (is_ascii(text)) {
        // toLatin1 loses nothing here because the text was just found to be ASCII. Non-ASCII text
        // instead always goes out as UTF-8 in base64.
        part.body = text.toLatin1();
        charset = QStringLiteral("us-ascii");
        cte = ascii_text_transfer_encoding(part.body);
    } else {
        part.body = text.toUtf8();
        charset = QStringLiteral("utf-8");
        cte = QStringLiteral("base64");
    }
    part.headers << MimeHeader{QStringLiteral("Content-Type"), QStringLiteral("text/") + subtype,
                               {HeaderParam{QStringLiteral("charset"), charset}}}
                 << mime_version()
                 << MimeHeader{QStringLiteral("Content-Transfer-Encoding"), cte, {}};
    return part;
}

// The whole file, or nothing with a warning: a file may vanish or change kind after the
// existence test, and one bad file must not stop the message.
std::optional<QByteArray> read_attachment(const QString& path, const LogFn& log_fn) {
    const auto warn = [&](const QString& text) {
        if (log_fn) log_fn(QStringLiteral("  [WARN] ") + text);
    };
    const QFileInfo info(path);
    if (!info.exists()) {
        warn(QStringLiteral("Attachment not found on disk, skipping: ") + path);
        return std::nullopt;
    }
    if (info.isDir()) {
        warn(QStringLiteral("Attachment is a folder, skipping: ") + path);
        return std::nullopt;
    }
    // Pipes and devices could block or never end.
    if (!info.isFile()) {
        warn(QStringLiteral("Attachment is not a regular file, skipping: ") + path);
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        warn(QStringLiteral("Attachment could not be read, skipping: ") + path +
             QStringLiteral(" (") + file.errorString() + u')');
        return std::nullopt;
    }
    // readAll may return partial data on a failing read, so the error is checked after it and the
    // data is then dropped.
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        warn(QStringLiteral("Attachment could not be read, skipping: ") + path +
             QStringLiteral(" (") + file.errorString() + u')');
        return std::nullopt;
    }
    return data;
}

MimePart attachment_part(const QString& path, QByteArray data) {
    // The Content-Type comes from the file name alone; the body is always base64.
    const QString name = attachment_file_name(path);
    MimePart part;
    part.headers << MimeHeader{QStringLiteral("Content-Type"), attachment_mime_type(name), {}}
                 << mime_version()
                 << MimeHeader{QStringLiteral("Content-Transfer-Encoding"),
                               QStringLiteral("base64"),
                               {}}
                 << MimeHeader{QStringLiteral("Content-Disposition"),
                               QStringLiteral("attachment"),
                               {HeaderParam{QStringLiteral("filename"), name}}};
    part.body = std::move(data);
    return part;
}

}  // namespace

MessageError::MessageError(const QString& text)
    : std::runtime_error(text.toStdString()), m_text(text) {}

const MimeHeader* MimePart::header(QStringView name) const {
    for (const MimeHeader& h : headers)
        if (QStringView(h.name).compare(name, Qt::CaseInsensitive) == 0) return &h;
    return nullptr;
}

QString MimePart::header_value(QStringView name) const {
    const MimeHeader* h = header(name);
    // A missing header gives a null QString, which callers compare as empty.
    return h ? h->value : QString();
}

QString MimePart::param(QStringView header_name, QStringView param_name) const {
    // Looks for the parameter only in the first header of that name; a missing header or parameter
    // gives an empty string.
    if (const MimeHeader* h = header(header_name))
        for (const HeaderParam& p : h->params)
            if (QStringView(p.name).compare(param_name, Qt::CaseInsensitive) == 0) return p.value;
    return {};
}

QByteArray encode_header_value(const QString& name, const QString& value) {
    const qsizetype n = value.size();
    bool folded = false;
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = value[i];
        if (c != u'\r' && c != u'\n') continue;
        // CR LF counts as one break. Each break must be followed by a space or a tab, so "A\r\n B"
        // is accepted while "A\nB" and a trailing "A\n" throw.
        const qsizetype after = (c == u'\r' && i + 1 < n && value[i + 1] == u'\n') ? i + 2 : i + 1;
        if (after >= n || (value[after] != u' ' && value[after] != u'\t'))
            throw MessageError(
                QStringLiteral("The %1 header holds a line break that is not followed by a "
                               "space or a tab")
                    .arg(name));
        folded = true;
        // The loop resumes at the continuation's first space or tab, which is allowed through.
        i = after - 1;
    }
    if (is_ascii(value)) {
        QByteArray out = value.toLatin1();
        if (!folded) return out;
        // A continuation keeps its place; its line end takes the message's form.
        QByteArray normalised;
        append_7bit(normalised, out);
        return normalised;
    }
    // A non-ASCII value becomes one encoded word in base64 or Q, whichever is shorter, with ties
    // going to Q. Example: a single two-byte UTF-8 character gives 4 base64 characters against 6
    // for Q, so base64 is used.
    const QByteArray utf8 = value.toUtf8();
    const QByteArray b = utf8.toBase64();
    const QByteArray q = q_encode(utf8);
    if (b.size() < q.size()) return "=?utf-8?b?" + b + "?=";
    return "=?utf-8?q?" + q + "?=";
}

QByteArray encode_header_param(const HeaderParam& param) {
    QByteArray out = "; " + param.name.toLatin1();
    // A quoted string cannot carry line breaks or non-ASCII text; the RFC 2231 form can.
    if (is_ascii(param.value) && !has_control(param.value)) {
        out += "=\"";
        for (const QChar c : param.value) {
            if (c == u'\\' || c == u'"') out += '\\';
            out += char(c.unicode());
        }
        out += '"';
        return out;
    }
    // Otherwise the name gets a '*' and the UTF-8 value is percent-escaped except for letters,
    // digits and _ . - ~. Example: a file name with an accented letter keeps its dot and ASCII
    // letters but escapes the accented letter's bytes.
    out += "*=utf-8''";
    for (const char c : param.value.toUtf8()) {
        if (is_2231_kept(c))
            out += c;
        else
            append_hex(out, static_cast<unsigned char>(c), '%');
    }
    return out;
}

std::optional<QString> image_subtype(QByteArrayView head) {
    // A check on data shorter than offset plus the pattern fails instead of reading past the end.
    // The checks run in order, and the first match wins.
    const auto at = [&](qsizetype offset, QByteArrayView what) {
        return head.size() >= offset + what.size() && head.sliced(offset, what.size()) == what;
    };
    // Any JPEG: SOI followed by a marker, whatever segment comes first (JFIF, Exif, ICC, Adobe).
    if (at(6, "JFIF") || at(6, "Exif") || at(0, "\xFF\xD8\xFF")) return QStringLiteral("jpeg");
    if (at(0, QByteArrayView("\x89PNG\r\n\x1A\n", 8))) return QStringLiteral("png");
    if (at(0, "GIF87a") || at(0, "GIF89a")) return QStringLiteral("gif");
    if (at(0, "BM")) return QStringLiteral("bmp");
    if (at(0, QByteArrayView("II*\0", 4)) || at(0, QByteArrayView("MM\0*", 4)))
        return QStringLiteral("tiff");
    if (at(0, "RIFF") && at(8, "WEBP")) return QStringLiteral("webp");
    return std::nullopt;
}

QString attachment_mime_type(const QString& file_name) {
    // By the extension alone: the table also knows some whole names (README, Makefile),
    // which have no extension. Its glob patterns ignore case.
    const QString extension = attachment_extension(file_name);
    // An extension shorter than two characters skips the lookup and gives
    // application/octet-stream.
    if (extension.size() < 2) return QStringLiteral("application/octet-stream");
    const QMimeDatabase db;
    const QList<QMimeType> types = db.mimeTypesForFileName(QStringLiteral("attachment") + extension);
    // The database's default type means nothing was matched, so it is reported as
    // application/octet-stream too.
    if (types.isEmpty() || types.first().isDefault())
        return QStringLiteral("application/octet-stream");
    return types.first().name();
}

QString ascii_text_transfer_encoding(QByteArrayView text) {
    // The count restarts at each CR or LF. Example: 998 bytes on one line stay 7bit, while 999
    // bytes or any NUL switch to quoted-printable.
    qsizetype line = 0;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            line = 0;
            continue;
        }
        // Servers refuse longer lines, and a NUL is not allowed in 7bit text.
        if (c == '\0' || ++line > MAX_LINE_OCTETS) return QStringLiteral("quoted-printable");
    }
    return QStringLiteral("7bit");
}

MimePart build_message(const QString& from_addr, const QString& to_addr, const QString& subject,
                       const QString& plain_body, const QString& html_body,
                       const QStringList& attachment_paths, const LogFn& log_fn) {
    const AttachmentSplit split = split_attachments(attachment_paths);
    // Files found missing before reading are only logged. Files that vanish later are caught by
    // read_attachment.
    if (log_fn)
        for (const QString& path : split.missing)
            log_fn(QStringLiteral("  [WARN] Attachment not found on disk, skipping: ") + path);

    MimePart top = multipart(QStringLiteral("mixed"));
    top.headers << MimeHeader{QStringLiteral("From"), from_addr, {}}
                << MimeHeader{QStringLiteral("To"), to_addr, {}}
                << MimeHeader{QStringLiteral("Subject"), subject, {}};

    std::vector<MimePart> image_parts;
    std::vector<MimePart> demoted;  // image names whose content is no image we know
    QString html_text = html_body;
    for (const QString& path : split.images) {
        std::optional<QByteArray> data = read_attachment(path, log_fn);
        if (!data) continue;
        const std::optional<QString> subtype = image_subtype(*data);
        if (!subtype) {
            if (log_fn)
                log_fn(QStringLiteral("  [WARN] Not a recognised image, attaching it as a file: ") +
                       path);
            demoted.push_back(attachment_part(path, std::move(*data)));
            continue;
        }
        // The number is the count of images already accepted, so unreadable or demoted files leave
        // no gap: the recognised images are always img0, img1 and so on.
        const QString number = QString::number(image_parts.size());
        const QString name = attachment_file_name(path);
        // A double quote would end the attribute early; everything else stays as named.
        QString alt = name;
        alt.replace(u'"', QStringLiteral("&quot;"));
        // Image tags are appended after the rendered HTML, so images appear at the end in the
        // order they were given.
        html_text += QStringLiteral("<br><img src=\"cid:img") + number + QStringLiteral("\" alt=\"") +
                     alt + QStringLiteral("\" style=\"max-width:600px;\"><br>");
        MimePart image;
        image.headers << MimeHeader{QStringLiteral("Content-Type"),
                                    QStringLiteral("image/") + *subtype,
                                    {HeaderParam{QStringLiteral("name"), name}}}
                      << mime_version()
                      << MimeHeader{QStringLiteral("Content-Transfer-Encoding"),
                                    QStringLiteral("base64"),
                                    {}}
                      << MimeHeader{QStringLiteral("Content-ID"),
                                    QStringLiteral("<img") + number + u'>',
                                    {}}
                      << MimeHeader{QStringLiteral("Content-Disposition"),
                                    QStringLiteral("inline"),
                                    {HeaderParam{QStringLiteral("filename"), name}}};
        image.body = std::move(*data);
        image_parts.push_back(std::move(image));
    }

    MimePart alternative = multipart(QStringLiteral("alternative"));
    // The plain part comes before the HTML part inside the alternative.
    alternative.children.push_back(text_part(plain_body, QStringLiteral("plain")));
    alternative.children.push_back(text_part(html_text, QStringLiteral("html")));

    MimePart related = multipart(QStringLiteral("related"));
    related.children.push_back(std::move(alternative));
    for (auto& image : image_parts) related.children.push_back(std::move(image));
    top.children.push_back(std::move(related));

    // Other attachments are added after the related part, and demoted image files come after them;
    // unreadable files are skipped with a warning.
    for (const QString& path : split.others) {
        std::optional<QByteArray> data = read_attachment(path, log_fn);
        if (data) top.children.push_back(attachment_part(path, std::move(*data)));
    }
    for (auto& part : demoted) top.children.push_back(std::move(part));
    return top;
}

QByteArray serialise_message(const MimePart& message, const BoundaryFn& next_boundary) {
    const int multiparts = count_multiparts(message);
    QList<int> expected;
    expected_delimiters(message, expected);
    const qsizetype estimate = estimated_size(message);
    // A collision with random boundaries is all but impossible; the bound only guards a
    // boundary source that keeps repeating itself.
    for (int attempt = 0; attempt < 64; ++attempt) {
        QList<QByteArray> boundaries;
        for (int i = 0; i < multiparts; ++i) {
            // A next_boundary supplied by the caller replaces the random source for every boundary
            // of every attempt.
            QByteArray b = next_boundary ? next_boundary() : random_boundary();
            // A repeated boundary within one draw abandons that draw, and it still uses up one of
            // the 64 attempts.
            if (boundaries.contains(b)) break;
            boundaries << b;
        }
        if (boundaries.size() != multiparts) continue;
        Writer writer{QByteArray(), boundaries};
        writer.out.reserve(estimate);
        writer.write_part(message);
        // Only a draw whose boundaries appear exactly where the writer placed them is returned;
        // after 64 failed draws MessageError is thrown.
        if (boundaries_unused(writer.out, boundaries, expected)) return std::move(writer.out);
    }
    throw MessageError(QStringLiteral("No multipart boundary could be found that the message "
                                      "text does not already contain"));
}

}  // namespace corvane
