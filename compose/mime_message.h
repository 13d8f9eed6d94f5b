#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace corvane {

// A message that cannot be put into its text form (a header value that would break the
// header section). text() is fit for the send run's failure line.
class MessageError : public std::runtime_error {
public:
    explicit MessageError(const QString& text);
    const QString& text() const noexcept { return m_text; }

private:
    QString m_text;
};

struct HeaderParam {
    QString name;
    QString value;
};

// One header line. Values are kept as text; encoded words and RFC 2231 parameters are made
// when the message is serialised.
struct MimeHeader {
    QString name;
    QString value;
    QList<HeaderParam> params;
};

// One part of a message: headers in the order written and either a body or child parts.
// A multipart's boundary is chosen when the message is serialised, never stored.
struct MimePart {
    QList<MimeHeader> headers;
    QByteArray body;  // bytes before transfer encoding (text parts: their US-ASCII or UTF-8 form)
    std::vector<MimePart> children;

    const MimeHeader* header(QStringView name) const;  // first with that name, any case
    QString header_value(QStringView name) const;      // "" when absent
    QString param(QStringView header_name, QStringView param_name) const;
    QString content_type() const { return header_value(u"Content-Type"); }
    bool is_multipart() const { return content_type().startsWith(u"multipart/"); }
};

using LogFn = std::function<void(const QString&)>;

// The whole message for one recipient: mixed( related( alternative(plain, html), images...),
// other files...). Files are read on every call; problems with single files are reported
// through log_fn as "  [WARN] " lines and never stop the message.
MimePart build_message(const QString& from_addr, const QString& to_addr, const QString& subject,
                       const QString& plain_body, const QString& html_body,
                       const QStringList& attachment_paths = {}, const LogFn& log_fn = {});

// Source of multipart boundaries; the default draws random ones.
using BoundaryFn = std::function<QByteArray()>;

// The exact text form with LF line ends. Throws MessageError for a header value holding a
// line break not followed by a space or a tab.
QByteArray serialise_message(const MimePart& message, const BoundaryFn& next_boundary = {});

// --- Pieces of the text form, public so that their rules can be checked one by one. ---

// A header value as written: ASCII unchanged, anything else one RFC 2047 word (B only when
// strictly shorter than Q). Throws MessageError for a bare line break.
QByteArray encode_header_value(const QString& name, const QString& value);

// "; name=..." as written: quoted ASCII, or the RFC 2231 form.
QByteArray encode_header_param(const HeaderParam& param);

// Image subtype by content ("jpeg", "png", "gif", "bmp", "tiff", "webp"), nothing when the
// bytes are none of these.
std::optional<QString> image_subtype(QByteArrayView head);

// MIME type of a file by its name's extension in the platform's table (case ignored),
// application/octet-stream when the table has no entry.
QString attachment_mime_type(const QString& file_name);

// "Content-Transfer-Encoding" chosen for an ASCII text: "7bit", or "quoted-printable" when a
// line is longer than SMTP allows or the text holds a NUL.
QString ascii_text_transfer_encoding(QByteArrayView ascii_text);

}  // namespace corvane
