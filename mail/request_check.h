#pragma once

#include "mail/imap_client.h"
#include "store/data_document.h"

#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace corvane {

inline const QString UNSUBSCRIBE_KEYWORD = QStringLiteral("UNSUBSCRIBE");
inline const QString RESUBSCRIBE_KEYWORD = QStringLiteral("RESUBSCRIBE");

// Receives finished log lines ("  [WARN] ...").
using LogLine = std::function<void(const QString&)>;

// The value of the first header field of that name (case-insensitive) in a header block,
// unfolded, without the space after the colon; none when there is no such field.
std::optional<QByteArray> first_header_field(QByteArrayView header_block, QByteArrayView name);

// The address of the one mailbox in a From value ("Name <a@b>", "a@b (comment)"); when
// the value holds no single mailbox, the whole value trimmed, which names nobody.
QString sender_address(const QString& from_value);

// What one keyword's search found: the distinct addresses (lower-cased) of requests whose
// sender is the member named, and the text of the error that ended the exchange, if any.
struct FoundRequests {
    QSet<QString> addresses;
    std::optional<QString> connection_error;
};

// One search on a session with a selected mailbox: unread messages whose subject holds
// the keyword; each header is fetched without marking the message read; a message whose
// subject names an address is marked read (STORE +FLAGS (\Seen)), and its address counts
// only when the From address names the same member. Problems go to warn as lines.
FoundRequests find_requests(ImapSession& session, const QString& keyword, const LogLine& warn);

// Both searches of one check.
struct RequestSearch {
    bool connected = false;  // false: error_text is the text of the failed connection
    QString error_text;
    QSet<QString> unsubscribe;
    QSet<QString> resubscribe;
};

// Opens the session, logs in (LOGIN), selects "inbox", runs both searches, logs out.
// A failure before the mailbox is selected gives connected false; later errors are
// warned about and what was found so far is returned.
RequestSearch collect_requests(ImapSession& session, const QString& user, const QString& password,
                               const LogLine& warn);

struct RequestCounts {
    int unsubscribed = 0;
    int resubscribed = 0;
};

// Changes the members named by the two sets (an address in both unsubscribes). The
// caller holds the document lock. Linear in members plus addresses.
RequestCounts apply_requests(const std::vector<MemberPtr>& members,
                             const QSet<QString>& unsubscribe, const QSet<QString>& resubscribe);

QString request_summary_line(const RequestSearch& found, const RequestCounts& counts);

}  // namespace corvane
