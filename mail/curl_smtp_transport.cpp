/*
 * Sends mail over SMTP through libcurl behind the SmtpTransport interface. CurlSmtpTransport keeps
 * one easy handle, created lazily by setup, whose connection libcurl keeps between transfers. open
 * performs a command-only transfer that connects, requires TLS and logs in; each send then uploads
 * one message to one recipient on the same handle, and after close the next call sets up a new
 * handle. Server replies are taken from libcurl's debug stream and reassembled, and the last
 * 4xx/5xx reply is added to error texts. Helpers check envelope addresses and convert line ends to
 * CRLF.
 */
#include "mail/smtp_transport.h"

#include <QByteArrayList>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

namespace corvane {

SmtpError::SmtpError(const QString& text) : std::runtime_error(text.toStdString()), m_text(text) {}

// An empty result means the address can be used, and the first offending character decides. Line
// breaks are shown escaped so they cannot split the message, so "a\r\nb" is shown as a\r\nb.
// Non-ASCII is refused because send writes the envelope with toLatin1.
QString envelope_address_problem(const QString& address) {
    for (const QChar c : address) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f)
            return QStringLiteral("the address contains a control character (line break or "
                                  "similar) and cannot be sent: %1")
                .arg(QString(address).replace(QLatin1Char('\r'), QStringLiteral("\\r"))
                         .replace(QLatin1Char('\n'), QStringLiteral("\\n")));
        if (u > 0x7f)
            return QStringLiteral("the address %1 cannot be written as ASCII").arg(address);
    }
    return {};
}

// CR LF, a lone CR and a lone LF each become CR LF, so "a\nb\rc\r\nd" becomes "a\r\nb\r\nc\r\nd".
// The reserve allows for one added byte per 16.
QByteArray to_crlf(const QByteArray& text) {
    QByteArray out;
    out.reserve(text.size() + text.size() / 16 + 2);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\r') {
            out.append("\r\n", 2);
            if (i + 1 < n && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out.append("\r\n", 2);
        } else {
            out.append(c);
        }
    }
    return out;
}

namespace {

class CurlSmtpTransport final : public SmtpTransport {
public:
    CurlSmtpTransport(const MailEndpoint& endpoint, const QString& user, const QString& password,
                      CancelCheck cancelled)
        : m_endpoint(endpoint),
          m_user(user.toUtf8()),
          m_password(password.toUtf8()),
          m_cancelled(std::move(cancelled)) {
        m_url = "smtp://" + endpoint.host.toUtf8() + ':' + QByteArray::number(endpoint.port);
        // Local 8-bit, since it is a file path that libcurl opens.
        m_ca_file = endpoint.ca_file.toLocal8Bit();
    }

    // A transport that is dropped still closes its handle.
    ~CurlSmtpTransport() override { close(); }

    void open() override {
        if (!m_curl)
            setup();
        // A command-only transfer makes libcurl connect, secure and log in, and keeps the
        // connection for the messages that follow.
        curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 0L);
        // With no recipients and no upload, libcurl sends the custom command instead of a mail
        // transaction.
        curl_easy_setopt(m_curl, CURLOPT_MAIL_RCPT, nullptr);
        curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, "NOOP");
        // take_reply_line sets this on a 235 reply, so each open must start without it.
        m_saw_auth_ok = false;
        const CURLcode code = perform();
        // Cleared even on failure, so a later transfer does not send NOOP again.
        curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, nullptr);
        if (code != CURLE_OK)
            throw SmtpError(error_text(code));
        // libcurl carries on without logging in when the server offers no AUTH at all.
        if (!m_saw_auth_ok)
            throw SmtpError(QStringLiteral("SMTP AUTH extension not supported by server."));
    }

    // Addresses and message are checked before the connection is touched, so a refusal costs no
    // round trip. The message must be 7-bit ASCII.
    void send(const QString& from, const QString& to, const QByteArray& message) override {
        for (const QString* address : {&from, &to}) {
            const QString problem = envelope_address_problem(*address);
            if (!problem.isEmpty())
                throw SmtpError(QStringLiteral("Not sent: %1").arg(problem));
        }
        if (std::any_of(message.begin(), message.end(),
                        [](char c) { return static_cast<unsigned char>(c) > 0x7f; }))
            throw SmtpError(QStringLiteral("Not sent: the message text is not ASCII"));
        if (!m_curl)
            setup();

        // read_cb serves this buffer during perform, starting from position 0.
        m_upload = to_crlf(message);
        m_upload_pos = 0;
        // toLatin1 loses nothing here, since both addresses were checked to be ASCII.
        const QByteArray mail_from = '<' + from.toLatin1() + '>';
        const QByteArray rcpt_to = '<' + to.toLatin1() + '>';
        curl_slist* rcpt = curl_slist_append(nullptr, rcpt_to.constData());
        curl_easy_setopt(m_curl, CURLOPT_MAIL_FROM, mail_from.constData());
        curl_easy_setopt(m_curl, CURLOPT_MAIL_RCPT, rcpt);
        curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(m_upload.size()));
        const CURLcode code = perform();
        // Restores the command-only state so a later open sends its NOOP, not another message. The
        // recipient list is freed only after perform has finished with it.
        curl_easy_setopt(m_curl, CURLOPT_MAIL_RCPT, nullptr);
        curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 0L);
        curl_slist_free_all(rcpt);
        m_upload.clear();
        if (code != CURLE_OK)
            throw SmtpError(error_text(code));
    }

    // noexcept because the destructor calls it. m_curl is set back to null so open and send set up
    // a fresh handle.
    void close() noexcept override {
        if (m_curl) {
            curl_easy_cleanup(m_curl);  // sends QUIT on a live connection
            m_curl = nullptr;
        }
    }

private:
    void setup() {
        m_curl = curl_easy_init();
        if (!m_curl)
            throw SmtpError(QStringLiteral("Could not start the SMTP client"));
        // Rounds milliseconds up to whole seconds, with at least 1: 1500 ms gives 2, and 0 gives
        // 1.
        const auto seconds = [](std::chrono::milliseconds ms) {
            return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
        };
        curl_easy_setopt(m_curl, CURLOPT_URL, m_url.constData());
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // With no file set, libcurl's default CA store is used.
        if (!m_ca_file.isEmpty())
            curl_easy_setopt(m_curl, CURLOPT_CAINFO, m_ca_file.constData());
        curl_easy_setopt(m_curl, CURLOPT_USERNAME, m_user.constData());
        curl_easy_setopt(m_curl, CURLOPT_PASSWORD, m_password.constData());
        // Only these three, best first among those the server offers.
        curl_easy_setopt(m_curl, CURLOPT_LOGIN_OPTIONS, "AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN");
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(m_endpoint.connect_timeout.count()));
        curl_easy_setopt(m_curl, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                         seconds(m_endpoint.io_timeout));
        // A transfer is aborted when it moves less than one byte per second for io_timeout
        // seconds.
        curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, seconds(m_endpoint.io_timeout));
        curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_errbuf);
        curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &CurlSmtpTransport::read_cb);
        curl_easy_setopt(m_curl, CURLOPT_READDATA, this);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CurlSmtpTransport::write_cb);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
        // The server's reply texts are only visible here; the error buffer has the code.
        curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, &CurlSmtpTransport::debug_cb);
        curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, this);
        // Progress callbacks must be on for progress_cb to poll the cancel check.
        curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CurlSmtpTransport::progress_cb);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
    }

    // Clears the state kept per transfer, so an error cites only replies from this transfer.
    CURLcode perform() {
        m_errbuf[0] = '\0';
        m_reply_lines.clear();
        m_reply_done = true;
        m_last_refusal.clear();
        return curl_easy_perform(m_curl);
    }

    // A cancel overrides any other text. When libcurl's text already ends in the reply code, the
    // code is cut so it does not appear twice: "failed: 550" plus reply "550 no such user" gives
    // "failed: 550 no such user".
    QString error_text(CURLcode code) const {
        QString text = m_errbuf[0] ? QString::fromUtf8(m_errbuf).trimmed()
                                   : QString::fromUtf8(curl_easy_strerror(code));
        if (code == CURLE_ABORTED_BY_CALLBACK)
            return QStringLiteral("Cancelled");
        // Only a refusal by the server adds its reply.
        if (!m_last_refusal.isEmpty()) {
            const QString reply = QString::fromUtf8(m_last_refusal);
            const QString code_only = reply.left(3);
            if (text.endsWith(QLatin1Char(' ') + code_only))
                text.chop(3);
            else
                text += QStringLiteral(": ");
            text += reply;
        }
        return text;
    }

    // In SMTP replies, continued lines have '-' after the code and the last line has a space.
    // Lines gather until the last one and are then joined, so "250-first" and "250 second" become
    // "250 first second".
    void take_reply_line(QByteArray line) {
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            return;
        // The first line after a finished reply starts a new one.
        if (m_reply_done) {
            m_reply_lines.clear();
            m_reply_done = false;
        }
        m_reply_lines.append(line);
        // A bare three-digit line also ends a reply.
        const bool last = line.size() == 3 || (line.size() > 3 && line[3] != '-');
        if (!last)
            return;
        m_reply_done = true;
        // One line: the code, then the texts of all lines of the reply.
        QByteArray joined = line.left(3);
        for (const QByteArray& l : std::as_const(m_reply_lines)) {
            const QByteArray t = l.mid(4).trimmed();
            if (!t.isEmpty())
                joined += ' ' + t;
        }
        // libcurl says QUIT after a failed transfer; its 221 must not hide the refusal.
        if (joined[0] == '4' || joined[0] == '5')
            m_last_refusal = joined;
        // 235 is the reply to a successful AUTH.
        if (line.startsWith("235"))
            m_saw_auth_ok = true;
    }

    // A chunk may hold several reply lines; the empty piece after the final '\n' is dropped by
    // take_reply_line.
    static int debug_cb(CURL*, curl_infotype type, char* data, size_t size, void* self) {
        // Only what the server says is looked at; what we send (with the login) is not.
        if (type != CURLINFO_HEADER_IN)
            return 0;
        auto* t = static_cast<CurlSmtpTransport*>(self);
        const QByteArray chunk(data, static_cast<qsizetype>(size));
        for (const QByteArray& line : chunk.split('\n'))
            t->take_reply_line(line);
        return 0;
    }

    // Returns 0 once the buffer is used up, which libcurl takes as the end of the upload.
    static size_t read_cb(char* buffer, size_t size, size_t count, void* self) {
        auto* t = static_cast<CurlSmtpTransport*>(self);
        const size_t room = size * count;
        const size_t left = static_cast<size_t>(t->m_upload.size() - t->m_upload_pos);
        const size_t n = std::min(room, left);
        std::memcpy(buffer, t->m_upload.constData() + t->m_upload_pos, n);
        t->m_upload_pos += static_cast<qsizetype>(n);
        return n;
    }

    // The response data is discarded; returning the full size tells libcurl it was taken, and
    // anything less would abort.
    static size_t write_cb(char*, size_t size, size_t count, void*) { return size * count; }

    // A nonzero return aborts perform with CURLE_ABORTED_BY_CALLBACK, which error_text reports as
    // "Cancelled".
    static int progress_cb(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<CurlSmtpTransport*>(self);
        return (t->m_cancelled && t->m_cancelled()) ? 1 : 0;
    }

    MailEndpoint m_endpoint;
    QByteArray m_user;
    QByteArray m_password;
    QByteArray m_url;
    QByteArray m_ca_file;
    CancelCheck m_cancelled;
    CURL* m_curl = nullptr;
    // libcurl writes its error text here during perform; perform empties it first.
    char m_errbuf[CURL_ERROR_SIZE] = {};

    QByteArrayList m_reply_lines;
    // True when the next reply line starts a new reply.
    bool m_reply_done = true;
    QByteArray m_last_refusal;  // the latest 4xx/5xx reply of this transfer
    bool m_saw_auth_ok = false;

    QByteArray m_upload;
    qsizetype m_upload_pos = 0;
};

}  // namespace

std::unique_ptr<SmtpTransport> make_curl_smtp_transport(const MailEndpoint& endpoint,
                                                        const QString& user,
                                                        const QString& password,
                                                        CancelCheck cancelled) {
    // Nothing connects yet; the first open or send creates the handle.
    return std::make_unique<CurlSmtpTransport>(endpoint, user, password, std::move(cancelled));
}

}  // namespace corvane
