#pragma once

#include "mail/imap_parser.h"
#include "mail/mail_endpoint.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QSslSocket;

namespace corvane {

// The tagged end of one command, with the untagged replies that came before it.
struct ImapReply {
    QByteArray status;  // OK, NO or BAD
    QString text;       // the server's text after the status
    std::vector<ImapResponse> untagged;

    bool ok() const { return status == "OK"; }
    // "NO [AUTHENTICATIONFAILED] Authentication failed." - for messages to the user.
    QString describe() const;
};

// Sequence numbers of the untagged SEARCH replies, in the order given.
// A number that is not a valid message number throws ImapError.
std::vector<std::uint32_t> search_numbers(const ImapReply& reply);

// The value of one item (e.g. "BODY[HEADER]") of the untagged FETCH reply for a message;
// none when the reply holds no such item. NIL gives an empty value.
std::optional<QByteArray> fetched_item(const ImapReply& reply, std::uint32_t number,
                                       QByteArrayView item);

// The commands the request check needs. Every call either returns the server's reply
// (whose status may be NO or BAD) or throws ImapError when the exchange itself failed
// (connection, TLS, time-out, a reply that cannot be understood); after such an error
// the session is closed and every further call throws.
class ImapSession {
public:
    virtual ~ImapSession() = default;

    // Connects, completes the TLS handshake and reads the greeting.
    virtual void open() = 0;
    virtual ImapReply login(const QString& user, const QString& password) = 0;
    virtual ImapReply select(const QString& mailbox) = 0;
    // criteria is sent as given: callers build it from fixed text and quoted strings.
    virtual ImapReply search(QByteArrayView criteria) = 0;
    virtual ImapReply fetch(std::uint32_t number, QByteArrayView items) = 0;
    virtual ImapReply store(std::uint32_t number, QByteArrayView action, QByteArrayView flags) = 0;
    virtual ImapReply logout() = 0;
    // Drops the connection without a word to the server.
    virtual void close() = 0;
};

// An IMAP client over implicit TLS (QSslSocket), with blocking calls: meant for a worker
// thread. The chain is verified against the system trust store (or the endpoint's CA
// file) and the certificate must name the endpoint's host.
class ImapClient final : public ImapSession {
public:
    explicit ImapClient(MailEndpoint endpoint);
    ~ImapClient() override;
    ImapClient(const ImapClient&) = delete;
    ImapClient& operator=(const ImapClient&) = delete;

    void open() override;
    ImapReply login(const QString& user, const QString& password) override;
    ImapReply select(const QString& mailbox) override;
    ImapReply search(QByteArrayView criteria) override;
    ImapReply fetch(std::uint32_t number, QByteArrayView items) override;
    ImapReply store(std::uint32_t number, QByteArrayView action, QByteArrayView flags) override;
    ImapReply logout() override;
    void close() override;

private:
    // A piece of a command: plain text, or a string sent as a literal.
    struct Part {
        QByteArray bytes;
        bool literal = false;
    };
    static std::vector<Part> string_argument(QByteArrayView bytes);

    ImapReply run(std::vector<Part> parts);
    ImapReply run_plain(QByteArrayView command);
    void send(QByteArrayView bytes);
    ImapResponse read_response();
    QByteArray read_line();
    QByteArray read_exactly(qsizetype n);
    void wait_for_data();
    void ensure_open() const;
    [[noreturn]] void fail(const QString& text);

    MailEndpoint m_endpoint;
    std::unique_ptr<QSslSocket> m_socket;
    QByteArray m_buffer;  // received, not yet consumed from m_head on
    qsizetype m_head = 0;
    unsigned m_next_tag = 1;
    bool m_bye_seen = false;  // the server announced it is closing
    QString m_bye_text;
};

}  // namespace corvane
