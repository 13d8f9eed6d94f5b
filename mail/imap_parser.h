#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace corvane {

// An error of the IMAP exchange: the connection, the TLS layer, a time-out, or a reply
// that cannot be understood. The text is shown to the user as it is.
class ImapError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One element of an IMAP reply: an atom (NIL, numbers, flags, BODY[HEADER] and the like
// are atoms), a string (quoted or literal, already unescaped) or a parenthesised list.
struct ImapValue {
    enum class Kind { Atom, String, List };
    Kind kind = Kind::Atom;
    QByteArray text;               // Atom and String
    std::vector<ImapValue> items;  // List

    bool is_atom(QByteArrayView name) const;  // case-insensitive
    bool is_nil() const { return is_atom("NIL"); }
};

// One complete server reply line, with the data of its literals.
struct ImapResponse {
    enum class Kind { Continuation, Untagged, Tagged };
    Kind kind = Kind::Untagged;
    QByteArray tag;     // Tagged only
    QByteArray status;  // OK, NO, BAD, BYE or PREAUTH (upper case), empty for data replies
    QByteArray text;    // the human-readable rest of a status reply or a continuation
    std::optional<std::uint32_t> number;  // "* 12 FETCH ...", "* 3 EXISTS"
    QByteArray name;                      // upper case: SEARCH, FETCH, EXISTS, FLAGS, ...
    std::vector<ImapValue> data;          // what follows the name
};

// Parses one reply as framed by the reader: the line, and for every literal its "{n}",
// CRLF and n bytes inline, ending with CRLF. Anything malformed throws ImapError; nothing
// is read beyond the given bytes.
ImapResponse parse_imap_response(QByteArrayView bytes);

// When a received line (ending in CRLF) announces a literal, its length; otherwise none.
// A length above max_size throws ImapError.
std::optional<qsizetype> literal_size_at_line_end(QByteArrayView line, qsizetype max_size);

// A string argument for a command: a quoted string when the bytes allow one, otherwise
// none (the caller sends a literal).
std::optional<QByteArray> imap_quoted(QByteArrayView bytes);

}  // namespace corvane
