/*
 * Runs a blocking IMAP conversation over an implicit-TLS QSslSocket, plus two helpers that pull
 * SEARCH numbers and FETCH items out of a finished reply. open() must come first: it resets the
 * receive state, completes the handshake and reads the greeting. Each command then goes through
 * run(), which tags it, sends it with send() (pausing for the server's go-ahead before any
 * literal) and gathers untagged responses until the tagged one. Reading flows read_response →
 * read_line/read_exactly → wait_for_data, all consuming m_buffer from m_head. Every transport or
 * parse failure goes through fail(), which drops the socket, so later calls throw from
 * ensure_open().
 */
#include "imap_client.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QStringList>

#include <algorithm>
#include <limits>

namespace corvane {

namespace {

// Limits against a server that never ends a line or announces absurd literals.
constexpr qsizetype MAX_LINE = 8 * 1024 * 1024;
// MAX_LITERAL bounds one announced literal; MAX_RESPONSE bounds a whole response with all its
// literals, checked in read_response before each literal is read.
constexpr qsizetype MAX_LITERAL = 32 * 1024 * 1024;
constexpr qsizetype MAX_RESPONSE = 64 * 1024 * 1024;

// Clamps the count to [1, INT_MAX]: 0 ms becomes 1 ms and a huge duration becomes INT_MAX, so the
// int handed to Qt's waitFor calls never wraps or turns negative (Qt treats -1 as waiting
// forever).
int to_msecs(std::chrono::milliseconds ms) {
    return int(std::clamp<long long>(ms.count(), 1, std::numeric_limits<int>::max()));
}

// Three significant digits: 1500 ms gives "1.5", 30000 ms gives "30".
QString seconds_text(std::chrono::milliseconds ms) {
    return QString::number(double(ms.count()) / 1000.0, 'g', 3);
}

QString reply_text(const QByteArray& bytes) {
    return QString::fromUtf8(bytes);
}

}  // namespace

QString ImapReply::describe() const {
    const QString s = QString::fromLatin1(status);
    return text.isEmpty() ? s : s + QLatin1Char(' ') + text;
}

// Only untagged SEARCH lines without a message number count; an empty SEARCH adds nothing. Each
// value must be an atom that converts to a positive number, and a leading '+' or '0' is rejected
// so "007" or "+7" cannot pass as 7.
std::vector<std::uint32_t> search_numbers(const ImapReply& reply) {
    std::vector<std::uint32_t> numbers;
    for (const ImapResponse& r : reply.untagged) {
        if (r.name != "SEARCH" || r.number)
            continue;
        for (const ImapValue& v : r.data) {
            bool ok = false;
            const uint n = v.kind == ImapValue::Kind::Atom ? v.text.toUInt(&ok) : 0;
            if (!ok || n == 0 || v.text.startsWith('+') || v.text.startsWith('0'))
                throw ImapError(
                    "Malformed reply from the IMAP server: bad number in a SEARCH reply");
            numbers.push_back(n);
        }
    }
    return numbers;
}

// Only the FETCH for the given number is searched, and its data must be one list of alternating
// name/value items. For "* 3 FETCH (FLAGS (\Seen) BODY[HEADER] {12}...)" the items are FLAGS,
// (\Seen), BODY[HEADER], the 12 bytes; the header is found at index 2. Names match
// case-insensitively, the first match wins, NIL yields an empty array, and nullopt means the item
// is absent.
std::optional<QByteArray> fetched_item(const ImapReply& reply, std::uint32_t number,
                                       QByteArrayView item) {
    for (const ImapResponse& r : reply.untagged) {
        if (r.name != "FETCH" || r.number != number)
            continue;
        if (r.data.size() != 1 || r.data[0].kind != ImapValue::Kind::List)
            throw ImapError("Malformed reply from the IMAP server: FETCH data is not a list");
        const auto& items = r.data[0].items;
        if (items.size() % 2 != 0)
            throw ImapError("Malformed reply from the IMAP server: FETCH item without a value");
        for (size_t i = 0; i + 1 < items.size(); i += 2) {
            if (!items[i].is_atom(item))
                continue;
            const ImapValue& value = items[i + 1];
            if (value.is_nil())
                return QByteArray();
            if (value.kind != ImapValue::Kind::String)
                throw ImapError("Malformed reply from the IMAP server: FETCH item is not a string");
            return value.text;
        }
    }
    return std::nullopt;
}

ImapClient::ImapClient(MailEndpoint endpoint) : m_endpoint(std::move(endpoint)) {}

ImapClient::~ImapClient() {
    if (m_socket)
        m_socket->abort();
}

// Marked noreturn: callers such as read_until's switch rely on control never coming back.
// Resetting the pointer makes every later call fail in ensure_open().
void ImapClient::fail(const QString& text) {
    if (m_socket)
        m_socket->abort();
    m_socket.reset();
    throw ImapError(text.toStdString());
}

void ImapClient::ensure_open() const {
    if (!m_socket)
        throw ImapError("The IMAP connection is closed");
}

// Clears the buffer, read position and BYE state so nothing from an earlier connection is parsed
// again; m_next_tag keeps counting across reopenings.
void ImapClient::open() {
    if (m_socket)
        m_socket->abort();
    m_buffer.clear();
    m_head = 0;
    m_bye_seen = false;
    m_bye_text.clear();
    m_socket = std::make_unique<QSslSocket>();

    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    // A configured CA file replaces the default trust store; if it yields no certificates the
    // connection fails instead of quietly using the defaults.
    if (!m_endpoint.ca_file.isEmpty()) {
        const QList<QSslCertificate> cas = QSslCertificate::fromPath(m_endpoint.ca_file);
        if (cas.isEmpty())
            fail(QStringLiteral("Cannot read CA certificates from %1").arg(m_endpoint.ca_file));
        conf.setCaCertificates(cas);
    }
    m_socket->setSslConfiguration(conf);
    m_socket->setPeerVerifyName(m_endpoint.host);
    m_socket->connectToHostEncrypted(m_endpoint.host, quint16(m_endpoint.port));
    // Failure messages are chosen in order: handshake errors if any, then a time-out, then the
    // socket's own error text.
    if (!m_socket->waitForEncrypted(to_msecs(m_endpoint.connect_timeout))) {
        QStringList tls;
        for (const QSslError& e : m_socket->sslHandshakeErrors())
            tls << e.errorString();
        if (!tls.isEmpty())
            fail(QStringLiteral("TLS handshake with %1 failed: %2")
                     .arg(m_endpoint.host, tls.join(QStringLiteral("; "))));
        if (m_socket->error() == QAbstractSocket::SocketTimeoutError)
            fail(QStringLiteral("Connecting to %1:%2 timed out after %3 s")
                     .arg(m_endpoint.host)
                     .arg(m_endpoint.port)
                     .arg(seconds_text(m_endpoint.connect_timeout)));
        fail(QStringLiteral("Cannot connect to %1:%2: %3")
                 .arg(m_endpoint.host)
                 .arg(m_endpoint.port)
                 .arg(m_socket->errorString()));
    }

    // The first response must be an untagged OK or PREAUTH; an untagged BYE reports the server's
    // text, and anything else, including a tagged reply or a continuation, counts as a missing
    // greeting.
    const ImapResponse greeting = read_response();
    if (greeting.kind != ImapResponse::Kind::Untagged ||
        (greeting.status != "OK" && greeting.status != "PREAUTH")) {
        if (greeting.status == "BYE")
            fail(QStringLiteral("The IMAP server refused the connection: %1")
                     .arg(reply_text(greeting.text)));
        fail(QStringLiteral("Malformed reply from the IMAP server: no greeting"));
    }
}

// Text that imap_quoted accepts (no NUL, CR, LF or non-ASCII byte) is sent quoted; anything else
// becomes a literal that run() sends only after the server's continuation.
std::vector<ImapClient::Part> ImapClient::string_argument(QByteArrayView bytes) {
    if (auto quoted = imap_quoted(bytes))
        return {Part{*quoted, false}};
    return {Part{bytes.toByteArray(), true}};
}

ImapReply ImapClient::login(const QString& user, const QString& password) {
    // A non-ASCII password is sent as a literal, e.g. LOGIN "bob" {7} followed by its seven UTF-8
    // bytes once the server answers with '+'.
    std::vector<Part> parts{Part{QByteArrayLiteral("LOGIN "), false}};
    for (Part& p : string_argument(user.toUtf8()))
        parts.push_back(std::move(p));
    parts.push_back(Part{QByteArrayLiteral(" "), false});
    for (Part& p : string_argument(password.toUtf8()))
        parts.push_back(std::move(p));
    return run(std::move(parts));
}

ImapReply ImapClient::select(const QString& mailbox) {
    std::vector<Part> parts{Part{QByteArrayLiteral("SELECT "), false}};
    for (Part& p : string_argument(mailbox.toUtf8()))
        parts.push_back(std::move(p));
    return run(std::move(parts));
}

// search, fetch and store splice their arguments unescaped; run_plain only refuses CR and LF.
ImapReply ImapClient::search(QByteArrayView criteria) {
    return run_plain(QByteArray(QByteArrayLiteral("SEARCH ") + criteria.toByteArray()));
}

ImapReply ImapClient::fetch(std::uint32_t number, QByteArrayView items) {
    return run_plain(QByteArray("FETCH " + QByteArray::number(number) + ' ' + items.toByteArray()));
}

ImapReply ImapClient::store(std::uint32_t number, QByteArrayView action, QByteArrayView flags) {
    return run_plain(QByteArray("STORE " + QByteArray::number(number) + ' ' + action.toByteArray() +
                                ' ' + flags.toByteArray()));
}

ImapReply ImapClient::logout() {
    // Checked outside the try so that a closed session throws here rather than being caught below.
    ensure_open();
    try {
        ImapReply reply = run_plain("LOGOUT");
        close();
        return reply;
    } catch (const ImapError&) {
        // A server may hang up right after its BYE, before the tagged OK.
        if (!m_bye_seen)
            throw;
        // fail() has already dropped the socket on this path; a BYE seen during the exchange turns
        // the error into an OK reply carrying the BYE text.
        ImapReply reply;
        reply.status = "OK";
        reply.text = m_bye_text;
        return reply;
    }
}

void ImapClient::close() {
    if (m_socket)
        m_socket->abort();
    m_socket.reset();
}

ImapReply ImapClient::run_plain(QByteArrayView command) {
    if (command.contains('\r') || command.contains('\n'))
        throw ImapError("Refusing to send an IMAP command with a line break");
    return run({Part{command.toByteArray(), false}});
}

ImapReply ImapClient::run(std::vector<Part> parts) {
    ensure_open();
    // Tags are 'A' plus the counter padded to four digits: the first command is A0001;
    // rightJustified does not truncate, so the 12345th is A12345.
    const QByteArray tag = 'A' + QByteArray::number(m_next_tag++).rightJustified(4, '0');
    ImapReply reply;

    // Reads until the tagged reply, or (when waiting to send a literal) until the
    // server's go-ahead. Returns true when the tagged reply arrived.
    auto read_until = [&](bool want_continuation) {
        for (;;) {
            ImapResponse r = read_response();
            switch (r.kind) {
                case ImapResponse::Kind::Tagged:
                    if (r.tag != tag)
                        fail(QStringLiteral("Malformed reply from the IMAP server: unknown tag %1")
                                 .arg(reply_text(r.tag)));
                    reply.status = r.status;
                    reply.text = reply_text(r.text);
                    return true;
                case ImapResponse::Kind::Continuation:
                    if (want_continuation)
                        return false;
                    fail(QStringLiteral(
                        "Malformed reply from the IMAP server: unexpected continuation"));
                case ImapResponse::Kind::Untagged:
                    if (r.status == "BYE") {
                        m_bye_seen = true;
                        m_bye_text = reply_text(r.text);
                    }
                    reply.untagged.push_back(std::move(r));
                    break;
            }
        }
    };

    // Text parts collect in pending; at a literal, everything so far plus "{size}\r\n" is sent and
    // the server's go-ahead awaited. The literal bytes then start the next pending, so they leave
    // together with the following text and the final CRLF. If the tagged reply arrives instead,
    // the command was refused and the literal is never sent.
    QByteArray pending = tag + ' ';
    for (const Part& part : parts) {
        if (!part.literal) {
            pending += part.bytes;
            continue;
        }
        // The size is a byte count, which matches because string_argument received UTF-8 bytes.
        pending += '{' + QByteArray::number(part.bytes.size()) + "}\r\n";
        send(pending);
        pending.clear();
        if (read_until(true))
            return reply;  // refused before the literal
        pending = part.bytes;
    }
    pending += "\r\n";
    send(pending);
    read_until(false);
    return reply;
}

// A write that buffers fewer bytes than given counts as failure. The loop waits until Qt has
// flushed everything; each wait may take up to io_timeout, so a large send can take longer in
// total.
void ImapClient::send(QByteArrayView bytes) {
    ensure_open();
    if (m_socket->write(bytes.data(), bytes.size()) != bytes.size())
        fail(QStringLiteral("Cannot send to the IMAP server: %1").arg(m_socket->errorString()));
    while (m_socket->bytesToWrite() > 0) {
        if (!m_socket->waitForBytesWritten(to_msecs(m_endpoint.io_timeout))) {
            if (m_socket->error() == QAbstractSocket::SocketTimeoutError)
                fail(QStringLiteral("The IMAP server timed out: data not accepted within %1 s")
                         .arg(seconds_text(m_endpoint.io_timeout)));
            fail(QStringLiteral("Cannot send to the IMAP server: %1").arg(m_socket->errorString()));
        }
    }
}

// Waits only when the socket holds no unread bytes. A disconnected socket is reported as closed by
// the server, with the BYE text when one arrived.
void ImapClient::wait_for_data() {
    ensure_open();
    auto closed = [this] {
        if (m_bye_seen)
            fail(QStringLiteral("The IMAP server closed the connection: %1").arg(m_bye_text));
        fail(QStringLiteral("The IMAP server closed the connection"));
    };
    if (m_socket->bytesAvailable() == 0) {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            closed();
        if (!m_socket->waitForReadyRead(to_msecs(m_endpoint.io_timeout))) {
            if (m_socket->state() != QAbstractSocket::ConnectedState ||
                m_socket->error() == QAbstractSocket::RemoteHostClosedError)
                closed();
            if (m_socket->error() == QAbstractSocket::SocketTimeoutError)
                fail(QStringLiteral("The IMAP server timed out: no answer within %1 s")
                         .arg(seconds_text(m_endpoint.io_timeout)));
            fail(QStringLiteral("IMAP connection error: %1").arg(m_socket->errorString()));
        }
    }
    // Consumed bytes are dropped only once m_head reaches half the buffer, so each byte is moved a
    // bounded number of times; with 100 bytes buffered and m_head at 60, the first 60 are removed
    // and m_head becomes 0.
    if (m_head > 0 && m_head >= m_buffer.size() / 2) {
        m_buffer.remove(0, m_head);
        m_head = 0;
    }
    m_buffer += m_socket->readAll();
}

QByteArray ImapClient::read_line() {
    // The search resumes where the previous scan stopped, so a long line arriving in pieces is not
    // rescanned from m_head each time.
    qsizetype scanned = 0;  // bytes after m_head known to hold no line feed
    for (;;) {
        const qsizetype lf = m_buffer.indexOf('\n', m_head + scanned);
        if (lf >= 0) {
            // A line feed must follow a carriage return; a bare LF, or one at m_head, fails the
            // session.
            if (lf == m_head || m_buffer[lf - 1] != '\r')
                fail(QStringLiteral("Malformed reply from the IMAP server: line without CRLF"));
            // The returned line keeps its CRLF, which the parser requires.
            QByteArray line = m_buffer.mid(m_head, lf + 1 - m_head);
            m_head = lf + 1;
            return line;
        }
        // The limit is checked only after a search finds no line feed, so a line is refused once
        // more than MAX_LINE unconsumed bytes hold none.
        scanned = m_buffer.size() - m_head;
        if (scanned > MAX_LINE)
            fail(QStringLiteral("The IMAP server sent a line that is too long"));
        wait_for_data();
    }
}

// The bytes may include CR and LF; the caller bounds n, here via MAX_LITERAL and MAX_RESPONSE.
QByteArray ImapClient::read_exactly(qsizetype n) {
    while (m_buffer.size() - m_head < n)
        wait_for_data();
    QByteArray bytes = m_buffer.mid(m_head, n);
    m_head += n;
    return bytes;
}

// A line ending in "{n}\r\n" announces n literal bytes followed by more of the same response, so
// literals and the lines after them are stitched into one buffer: "* 1 FETCH (BODY[] {5}\r\n" +
// "hello" + ")\r\n". The loop ends at a line that announces no literal.
ImapResponse ImapClient::read_response() {
    QByteArray line = read_line();
    QByteArray whole = line;
    try {
        while (const auto size = literal_size_at_line_end(line, MAX_LITERAL)) {
            if (whole.size() + *size > MAX_RESPONSE)
                fail(QStringLiteral("The IMAP server sent a reply that is too large"));
            whole += read_exactly(*size);
            line = read_line();
            whole += line;
        }
        return parse_imap_response(whole);
    } catch (const ImapError& e) {
        fail(QString::fromStdString(e.what()));
    }
}

}  // namespace corvane
