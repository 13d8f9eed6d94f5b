/*
 * Parses one complete IMAP server response (the CRLF-ended line with any literals already spliced
 * in) into an ImapResponse that is a continuation, an untagged or a tagged reply, with untagged
 * data held as a tree of atoms, strings and lists. A Cursor walks the bytes and throws ImapError
 * through malformed() on anything unexpected, so parsing either consumes the whole input up to its
 * final CRLF or throws. literal_size_at_line_end tells the reader how many literal bytes follow a
 * line, and imap_quoted builds quoted string arguments for commands.
 */
#include "imap_parser.h"

#include <limits>
#include <string>

namespace corvane {

namespace {

// Deep enough for any real reply (BODYSTRUCTURE nests a few levels), shallow enough
// that a hostile reply cannot exhaust the stack.
constexpr int MAX_LIST_DEPTH = 64;

// The prefix matches the messages the client raises itself.
[[noreturn]] void malformed(const char* what) {
    throw ImapError(std::string("Malformed reply from the IMAP server: ") + what);
}

// Folds only ASCII letters of a, so upper must already be uppercase: ("ok", "OK") is true, ("Ok",
// "ok") is false.
bool equals_upper(QByteArrayView a, QByteArrayView upper) {
    if (a.size() != upper.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (c != upper[i])
            return false;
    }
    return true;
}

QByteArray to_upper(QByteArrayView text) {
    return text.toByteArray().toUpper();
}

// Holds a view, not a copy: the bytes must outlive the cursor. Each read checks bounds and throws
// at the end of the data.
class Cursor {
public:
    explicit Cursor(QByteArrayView bytes) : m_bytes(bytes) {}

    bool at_end() const { return m_pos >= m_bytes.size(); }
    char peek() const {
        if (at_end())
            malformed("unexpected end");
        return m_bytes[m_pos];
    }
    char take() {
        const char c = peek();
        ++m_pos;
        return c;
    }
    void expect(char c, const char* what) {
        if (take() != c)
            malformed(what);
    }
    bool at_line_end() const {
        return m_pos + 2 <= m_bytes.size() && m_bytes[m_pos] == '\r' && m_bytes[m_pos + 1] == '\n';
    }
    // The CRLF must be the last two bytes of the input; anything after it throws.
    void expect_line_end() {
        if (!at_line_end())
            malformed("missing line end");
        m_pos += 2;
        if (!at_end())
            malformed("data after the line end");
    }
    // Everything up to the final CRLF, which must end the reply.
    QByteArray rest_of_line() {
        const qsizetype end = m_bytes.size() - 2;
        if (end < m_pos)
            malformed("missing line end");
        for (qsizetype i = m_pos; i < end; ++i)
            if (m_bytes[i] == '\r' || m_bytes[i] == '\n')
                malformed("line break inside a line");
        QByteArray text = m_bytes.sliced(m_pos, end - m_pos).toByteArray();
        m_pos = end;
        expect_line_end();
        return text;
    }
    QByteArrayView take_bytes(qsizetype n) {
        if (n < 0 || n > m_bytes.size() - m_pos)
            malformed("literal longer than the data");
        const QByteArrayView v = m_bytes.sliced(m_pos, n);
        m_pos += n;
        return v;
    }

private:
    QByteArrayView m_bytes;
    qsizetype m_pos = 0;
};

// Rejects controls, space, DEL and ( ) " {; backslash and ']' are accepted, so a flag such as
// \Seen reads as one atom.
bool is_atom_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F)
        return false;
    return c != '(' && c != ')' && c != '"' && c != '{';
}

// A run of atom characters; a "[" inside takes everything up to its "]" (section
// specifiers such as BODY[HEADER.FIELDS (SUBJECT)] hold spaces and parentheses).
QByteArray read_atom(Cursor& in) {
    QByteArray atom;
    while (!in.at_end()) {
        const char c = in.peek();
        if (c == '[') {
            atom += in.take();
            for (;;) {
                const char d = in.take();
                if (d == '\r' || d == '\n')
                    malformed("unclosed '['");
                atom += d;
                if (d == ']')
                    break;
            }
            continue;
        }
        if (!is_atom_char(c))
            break;
        atom += in.take();
    }
    if (atom.isEmpty())
        malformed("empty atom");
    return atom;
}

QByteArray read_quoted(Cursor& in) {
    in.expect('"', "expected a quoted string");
    QByteArray text;
    for (;;) {
        char c = in.take();
        if (c == '"')
            return text;
        if (c == '\r' || c == '\n')
            malformed("line break inside a quoted string");
        if (c == '\\') {
            c = in.take();
            if (c != '\\' && c != '"')
                malformed("bad escape in a quoted string");
        }
        text += c;
    }
}

// Expects the literal bytes right after "{n}\r\n" in the same buffer, which read_response
// provides; "{0}" gives an empty string.
QByteArray read_literal(Cursor& in) {
    in.expect('{', "expected a literal");
    qsizetype size = 0;
    int digits = 0;
    while (in.peek() != '}') {
        const char c = in.take();
        if (c < '0' || c > '9')
            malformed("bad literal length");
        // Keeps size * 10 + 9 within qsizetype, so the next step cannot overflow.
        if (size > (std::numeric_limits<qsizetype>::max() - 9) / 10)
            malformed("literal too long");
        size = size * 10 + (c - '0');
        ++digits;
    }
    in.take();
    if (digits == 0)
        malformed("empty literal length");
    in.expect('\r', "missing line end after a literal length");
    in.expect('\n', "missing line end after a literal length");
    return in.take_bytes(size).toByteArray();
}

// Declared ahead because lists and values call each other.
ImapValue read_value(Cursor& in, int depth);

// With ')' the list ends at its closing parenthesis, which is consumed. With '\r' the values are
// an untagged response's top-level data, and reading stops before the CRLF, leaving it for
// expect_line_end. "(FLAGS (\Seen) UID 4)" gives FLAGS, a list holding \Seen, UID and 4.
std::vector<ImapValue> read_values_until(Cursor& in, char close, int depth) {
    std::vector<ImapValue> items;
    bool first = true;
    for (;;) {
        if (close == ')' && in.peek() == ')') {
            in.take();
            return items;
        }
        if (close == '\r' && (in.at_line_end() || in.at_end()))
            return items;
        if (!first) {
            in.expect(' ', "expected a space between values");
            // Some servers leave a space before the closing parenthesis.
            if (close == ')' && in.peek() == ')')
                continue;
        }
        first = false;
        items.push_back(read_value(in, depth));
    }
}

// depth counts open lists; top-level data starts at 0, so the 65th nested '(' throws. Quoted
// strings and literals both become String, so callers cannot tell them apart.
ImapValue read_value(Cursor& in, int depth) {
    ImapValue v;
    switch (in.peek()) {
        case '(':
            if (depth >= MAX_LIST_DEPTH)
                malformed("lists nested too deeply");
            in.take();
            v.kind = ImapValue::Kind::List;
            v.items = read_values_until(in, ')', depth + 1);
            return v;
        case '"':
            v.kind = ImapValue::Kind::String;
            v.text = read_quoted(in);
            return v;
        case '{':
            v.kind = ImapValue::Kind::String;
            v.text = read_literal(in);
            return v;
        default:
            v.kind = ImapValue::Kind::Atom;
            v.text = read_atom(in);
            return v;
    }
}

// Compared case-insensitively; BYE and PREAUTH are valid only in untagged responses.
bool is_status_word(QByteArrayView word) {
    return equals_upper(word, "OK") || equals_upper(word, "NO") || equals_upper(word, "BAD") ||
           equals_upper(word, "BYE") || equals_upper(word, "PREAUTH");
}

// At most ten digits and no more than 4294967295; "4294967296" gives nullopt, so such a word is
// taken as a response name. Leading zeros pass here.
std::optional<std::uint32_t> as_number(QByteArrayView atom) {
    if (atom.isEmpty() || atom.size() > 10)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : atom) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
    }
    if (n > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return std::uint32_t(n);
}

// "OK text", "NO [CODE] text", or just "OK" at the end of the line.
void read_status_rest(Cursor& in, ImapResponse& r) {
    if (in.at_line_end()) {
        in.expect_line_end();
        return;
    }
    in.expect(' ', "expected a space after the status");
    r.text = in.rest_of_line();
}

}  // namespace

bool ImapValue::is_atom(QByteArrayView name) const {
    return kind == Kind::Atom && to_upper(text) == to_upper(name);
}

// '+' starts a continuation and '*' an untagged response; anything else is tagged, with the first
// atom as its tag. "* 3 FETCH (...)" gives number 3, name FETCH and the list as data; "* SEARCH 2
// 5" gives name SEARCH and data 2, 5; "* 5 EXISTS" has no data.
ImapResponse parse_imap_response(QByteArrayView bytes) {
    Cursor in(bytes);
    ImapResponse r;
    if (in.peek() == '+') {
        in.take();
        r.kind = ImapResponse::Kind::Continuation;
        if (in.at_line_end()) {
            in.expect_line_end();
        } else {
            in.expect(' ', "expected a space after '+'");
            r.text = in.rest_of_line();
        }
        return r;
    }
    if (in.peek() == '*') {
        in.take();
        in.expect(' ', "expected a space after '*'");
        r.kind = ImapResponse::Kind::Untagged;
        const QByteArray first = read_atom(in);
        if (is_status_word(first)) {
            r.status = to_upper(first);
            read_status_rest(in, r);
            return r;
        }
        if (const auto n = as_number(first)) {
            r.number = n;
            in.expect(' ', "expected a space after a message number");
            r.name = to_upper(read_atom(in));
        } else {
            r.name = to_upper(first);
        }
        if (!in.at_line_end()) {
            in.expect(' ', "expected a space before the reply data");
            r.data = read_values_until(in, '\r', 0);
        }
        in.expect_line_end();
        return r;
    }
    r.kind = ImapResponse::Kind::Tagged;
    r.tag = read_atom(in);
    in.expect(' ', "expected a space after the tag");
    const QByteArray status = read_atom(in);
    if (!equals_upper(status, "OK") && !equals_upper(status, "NO") && !equals_upper(status, "BAD"))
        malformed("unknown status of a tagged reply");
    r.status = to_upper(status);
    read_status_rest(in, r);
    return r;
}

// Only digits may stand between '{' and "}\r\n": "{1234}\r\n" gives 1234, while "{}" or "{+5}"
// give nullopt. The size is compared with max_size after each digit, so it throws before the value
// can grow past that bound.
std::optional<qsizetype> literal_size_at_line_end(QByteArrayView line, qsizetype max_size) {
    if (!line.endsWith("}\r\n"))
        return std::nullopt;
    const qsizetype close = line.size() - 3;
    qsizetype open = close - 1;
    while (open >= 0 && line[open] >= '0' && line[open] <= '9')
        --open;
    if (open < 0 || line[open] != '{' || open == close - 1)
        return std::nullopt;
    qsizetype size = 0;
    for (qsizetype i = open + 1; i < close; ++i) {
        size = size * 10 + (line[i] - '0');
        if (size > max_size)
            throw ImapError("The IMAP server announced a reply that is too large");
    }
    return size;
}

// Returns nullopt on NUL, CR, LF or any byte of 0x80 or more, sending such text as a literal
// instead; quotes and backslashes get a backslash, so a"b becomes "a\"b" and empty input gives "".
std::optional<QByteArray> imap_quoted(QByteArrayView bytes) {
    QByteArray out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u == 0 || u == '\r' || u == '\n' || u >= 0x80)
            return std::nullopt;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace corvane
