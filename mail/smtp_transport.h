#pragma once

#include "mail/mail_endpoint.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

namespace corvane {

// A failed SMTP step; text() is what the log shows (the server's reply code and text
// when the server refused something).
class SmtpError : public std::runtime_error {
public:
    explicit SmtpError(const QString& text);
    QString text() const { return m_text; }

private:
    QString m_text;
};

// One authenticated SMTP session. Not thread-safe: one thread uses it from open() to
// close().
class SmtpTransport {
public:
    virtual ~SmtpTransport() = default;

    // Connects, secures and logs in. Throws SmtpError.
    virtual void open() = 0;
    // Sends one message to one envelope recipient. message holds the text form with
    // LF (or CRLF) line ends; line ends and dot-stuffing are the transport's job.
    // Throws SmtpError.
    virtual void send(const QString& from, const QString& to, const QByteArray& message) = 0;
    // Says goodbye (QUIT) and closes. Never throws.
    virtual void close() noexcept = 0;
};

// Returns true (run stops) when the caller wants the transport to give up at once.
using CancelCheck = std::function<bool()>;

// libcurl: STARTTLS required and verified, AUTH CRAM-MD5, then PLAIN, then LOGIN.
std::unique_ptr<SmtpTransport> make_curl_smtp_transport(const MailEndpoint& endpoint,
                                                        const QString& user,
                                                        const QString& password,
                                                        CancelCheck cancelled = {});

// "" when the address may go into an envelope command, else the reason. Refuses control
// characters (CR and LF would start a new command) and anything outside ASCII.
QString envelope_address_problem(const QString& address);

// Every line end (CRLF, lone LF, lone CR) made CRLF.
QByteArray to_crlf(const QByteArray& text);

}  // namespace corvane
