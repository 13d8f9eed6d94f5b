/*
 * Finds unsubscribe and resubscribe requests in a mailbox over IMAP and applies them to the
 * members. collect_requests opens the session, logs in and selects the inbox, then calls
 * find_requests once per keyword. find_requests searches for unread messages, fetches each header
 * and reads Subject and From through first_header_field, decode_subject and sender_address. A
 * request counts only when the From address matches the address in the subject. apply_requests
 * then changes members from the two address sets, and request_summary_line reports requests
 * against updated members.
 */
#include "request_check.h"

#include "mail/subject_decoding.h"
#include "store/text_rules.h"

namespace corvane {

namespace {

QString warn_line(const QString& text) {
    return QStringLiteral("  [WARN] ") + text;
}

QString error_text(const ImapError& e) {
    return QString::fromStdString(e.what());
}

bool is_wsp(char c) {
    return c == ' ' || c == '\t';
}

// Strips spaces, tabs, CR and LF from both ends and returns a copy, so " a b\r\n" gives "a b".
QByteArray trimmed_wsp(QByteArrayView v) {
    qsizetype b = 0;
    qsizetype e = v.size();
    while (b < e && (is_wsp(v[b]) || v[b] == '\r' || v[b] == '\n'))
        ++b;
    while (e > b && (is_wsp(v[e - 1]) || v[e - 1] == '\r' || v[e - 1] == '\n'))
        --e;
    return v.sliced(b, e - b).toByteArray();
}

// A From value split at its top-level commas; quoted strings, comments and angle
// addresses are kept whole. Comments are removed.
QStringList split_mailboxes(const QString& value, QStringList* angle_addresses) {
    QStringList entries;
    QString current;
    QString angle;
    bool have_angle = false;
    // Nested parentheses are counted, so "(a (b) c)" is dropped as a whole.
    int comment_depth = 0;
    bool in_quote = false;
    bool in_angle = false;
    // Appends the trimmed entry and, at the same index, its angle address or a null string, so
    // angle_addresses stays aligned with entries.
    auto finish = [&] {
        entries << current.trimmed();
        angle_addresses->append(have_angle ? angle.trimmed() : QString());
        current.clear();
        angle.clear();
        have_angle = false;
    };
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (in_quote) {
            current += c;
            // An escaped character is copied with its backslash, so \" does not end the quoted
            // string.
            if (c == QLatin1Char('\\') && i + 1 < value.size()) {
                current += value[++i];
            } else if (c == QLatin1Char('"')) {
                in_quote = false;
            }
            continue;
        }
        if (comment_depth > 0) {
            // Skips the escaped character, so a \) inside a comment does not close it.
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == QLatin1Char('('))
                ++comment_depth;
            else if (c == QLatin1Char(')'))
                --comment_depth;
            continue;
        }
        // Everything up to '>' goes into angle and also stays in current, so a comma inside angle
        // brackets does not split the entry.
        if (in_angle) {
            current += c;
            if (c == QLatin1Char('>'))
                in_angle = false;
            else
                angle += c;
            continue;
        }
        if (c == QLatin1Char('"'))
            in_quote = true;
        else if (c == QLatin1Char('(')) {
            // The opening parenthesis is not copied; the whole comment disappears from the entry.
            ++comment_depth;
            continue;
        } else if (c == QLatin1Char('<')) {
            // A second angle address in the same entry replaces the first: "<x> <y>" yields y.
            in_angle = true;
            have_angle = true;
            angle.clear();
        } else if (c == QLatin1Char(',')) {
            // The comma is not kept; "a@b," yields the entries "a@b" and "".
            finish();
            continue;
        }
        current += c;
    }
    // The last entry is always appended, so an empty value yields one empty entry.
    finish();
    return entries;
}

}  // namespace

std::optional<QByteArray> first_header_field(QByteArrayView block, QByteArrayView name) {
    qsizetype pos = 0;
    // Walks the block line by line, splitting at LF and dropping any CR before it.
    while (pos < block.size()) {
        qsizetype eol = block.indexOf('\n', pos);
        if (eol < 0)
            eol = block.size();
        QByteArrayView line = block.sliced(pos, eol - pos);
        if (line.endsWith('\r'))
            line.chop(1);
        pos = eol + 1;
        // Fields after the first empty line belong to the body and are never searched.
        if (line.isEmpty())
            break;  // end of the header
        const qsizetype colon = line.indexOf(':');
        // Skips lines with no colon, lines starting with a colon and continuation lines of other
        // fields.
        if (colon <= 0 || is_wsp(line[0]))
            continue;
        QByteArrayView field = line.first(colon);
        // White space before the colon is ignored, so "Subject :" also matches.
        while (!field.isEmpty() && is_wsp(field.back()))
            field.chop(1);
        if (field.compare(name, Qt::CaseInsensitive) != 0)
            continue;

        QByteArray value = line.sliced(colon + 1).toByteArray();
        // Continuation lines begin with white space; the line break itself is dropped.
        while (pos < block.size() && is_wsp(block[pos])) {
            qsizetype next = block.indexOf('\n', pos);
            if (next < 0)
                next = block.size();
            QByteArrayView more = block.sliced(pos, next - pos);
            if (more.endsWith('\r'))
                more.chop(1);
            value += more;
            pos = next + 1;
        }
        return trimmed_wsp(value);
    }
    return std::nullopt;
}

QString sender_address(const QString& from_value) {
    QStringList angles;
    QStringList entries = split_mailboxes(from_value, &angles);
    // Only exactly one non-empty entry gives a single address; zero or several give the trimmed
    // whole value.
    int non_empty = 0;
    qsizetype which = -1;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (!entries[i].isEmpty()) {
            ++non_empty;
            which = i;
        }
    }
    if (non_empty != 1)
        return from_value.trimmed();
    // The angle address wins, otherwise the entry without its comments: "Ann <a@b>" and "a@b
    // (Ann)" both give "a@b".
    return angles[which].isNull() ? entries[which] : angles[which];
}

FoundRequests find_requests(ImapSession& session, const QString& keyword, const LogLine& warn) {
    FoundRequests found;
    try {
        // For the keyword UNSUBSCRIBE this gives (UNSEEN SUBJECT "UNSUBSCRIBE").
        const QByteArray criteria =
            "(UNSEEN SUBJECT " + imap_quoted(keyword.toUtf8()).value_or(QByteArrayLiteral("\"\"")) +
            ')';
        const ImapReply search = session.search(criteria);
        // A refused search sets no connection_error, so collect_requests still runs the other
        // keyword.
        if (!search.ok()) {
            warn(warn_line(
                QStringLiteral("IMAP search for %1 failed: %2").arg(keyword, search.describe())));
            return found;
        }
        for (const std::uint32_t number : search_numbers(search)) {
            // PEEK: fetching must not mark the message read; only STORE below does.
            const ImapReply fetch = session.fetch(number, "(BODY.PEEK[HEADER])");
            if (!fetch.ok()) {
                // Only a BAD reply is warned about; any other failed fetch skips the message
                // silently.
                if (fetch.status == "BAD")
                    warn(warn_line(QStringLiteral("IMAP fetch of message %1 failed: %2")
                                       .arg(number)
                                       .arg(fetch.describe())));
                continue;
            }
            const std::optional<QByteArray> header = fetched_item(fetch, number, "BODY[HEADER]");
            if (!header) {
                warn(warn_line(
                    QStringLiteral("IMAP fetch of message %1 returned no header").arg(number)));
                continue;
            }

            QString subject;
            try {
                // A missing Subject field is decoded as empty bytes, which then matches no
                // address.
                subject =
                    decode_subject(first_header_field(*header, "Subject").value_or(QByteArray()));
            } catch (const SubjectError& e) {
                warn(warn_line(QStringLiteral("Could not read the subject of message %1: %2")
                                   .arg(number)
                                   .arg(e.text())));
                continue;
            }
            // Only the first address found in the subject is used.
            const QRegularExpressionMatch match = EMAIL_RE().match(subject);
            if (!match.hasMatch())
                continue;
            const QString address = address_key(match.captured(0));

            // Anyone can write any address into a subject; only the member may ask.
            const std::optional<QByteArray> from = first_header_field(*header, "From");
            const QString sender = from ? sender_address(QString::fromUtf8(*from)) : QString();
            // Both a matching and an ignored request fall through to the STORE, so the next UNSEEN
            // search does not find the message again.
            if (same_address(sender, address)) {
                found.addresses.insert(address);
            } else {
                warn(warn_line(
                    QStringLiteral("Ignored request for %1: sent from %2")
                        .arg(address, sender.isEmpty() ? QStringLiteral("(no sender)") : sender)));
            }

            // Only messages whose subject held an address reach this point; the others stay
            // unread.
            const ImapReply store = session.store(number, "+FLAGS", "(\\Seen)");
            if (!store.ok())
                warn(warn_line(QStringLiteral("Could not mark message %1 as read: %2")
                                   .arg(number)
                                   .arg(store.describe())));
        }
    } catch (const ImapError& e) {
        // Any connection error ends the loop, and the addresses found so far are kept.
        found.connection_error = error_text(e);
    }
    return found;
}

RequestSearch collect_requests(ImapSession& session, const QString& user, const QString& password,
                               const LogLine& warn) {
    RequestSearch result;
    try {
        // An exception from open, login or select leads to the catch below, which closes the
        // session and leaves connected false.
        session.open();
        const ImapReply login = session.login(user, password);
        if (!login.ok()) {
            // When the login is refused, the session is closed without a LOGOUT.
            session.close();
            result.error_text = QStringLiteral("LOGIN failed: ") + login.describe();
            return result;
        }
        const ImapReply select = session.select(QStringLiteral("inbox"));
        if (!select.ok()) {
            result.error_text = QStringLiteral("SELECT failed: ") + select.describe();
            try {
                session.logout();
            } catch (const ImapError&) {
                // The check has already failed; its own error is the one to report.
            }
            session.close();
            return result;
        }
    } catch (const ImapError& e) {
        session.close();
        result.error_text = error_text(e);
        return result;
    }
    // From here on the result counts as connected, even if a later search fails.
    result.connected = true;

    FoundRequests unsubscribe = find_requests(session, UNSUBSCRIBE_KEYWORD, warn);
    result.unsubscribe = std::move(unsubscribe.addresses);
    std::optional<QString> lost = unsubscribe.connection_error;
    // The second search runs only while the connection holds; a drop during the first leaves
    // resubscribe empty.
    if (!lost) {
        FoundRequests resubscribe = find_requests(session, RESUBSCRIBE_KEYWORD, warn);
        result.resubscribe = std::move(resubscribe.addresses);
        lost = resubscribe.connection_error;
    }
    // After a lost connection no LOGOUT is tried, only close.
    if (lost) {
        warn(warn_line(QStringLiteral("IMAP error during the check: %1").arg(*lost)));
    } else {
        try {
            session.logout();
        } catch (const ImapError& e) {
            warn(warn_line(QStringLiteral("IMAP logout failed: %1").arg(error_text(e))));
        }
    }
    session.close();
    return result;
}

RequestCounts apply_requests(const std::vector<MemberPtr>& members,
                             const QSet<QString>& unsubscribe, const QSet<QString>& resubscribe) {
    RequestCounts counts;
    // With no requests, no member is touched.
    if (unsubscribe.isEmpty() && resubscribe.isEmpty())
        return counts;
    for (const MemberPtr& member : members) {
        // The member's address goes through the same address_key as the found addresses, so both
        // sides compare in the same form.
        const QString key = address_key(member->email());
        if (unsubscribe.contains(key)) {
            member->set_status(QStringLiteral("unsubscribed"));
            member->set_selected(false);
            // Counts members, not addresses: two members with one address both count.
            ++counts.unsubscribed;
        } else if (resubscribe.contains(key)) {
            member->set_status(QStringLiteral("active"));
            member->set_selected(true);
            ++counts.resubscribed;
        }
    }
    return counts;
}

QString request_summary_line(const RequestSearch& found, const RequestCounts& counts) {
    // Requests are distinct addresses; an address that matches no member counts as a request with
    // no member updated.
    return QStringLiteral(
               "Check complete: %1 unsubscribe request(s) -> %2 member(s) updated, "
               "%3 resubscribe request(s) -> %4 member(s) updated.")
        .arg(found.unsubscribe.size())
        .arg(counts.unsubscribed)
        .arg(found.resubscribe.size())
        .arg(counts.resubscribed);
}

}  // namespace corvane
