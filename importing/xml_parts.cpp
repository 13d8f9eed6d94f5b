/*
 * Turns one workbook XML part into XmlHandler events by one of two routes. parse_xml_quick runs
 * QuickReader, a single-pass scanner over UTF-8 bytes that handles only a plain subset: the
 * declaration, comments, elements, attributes, and predefined and numeric references. As soon as
 * the input leaves that subset or is malformed, QuickReader throws Unsupported, and the caller
 * must read the part again with parse_xml_full. parse_xml_full feeds the bytes to expat in
 * namespace mode, routes its callbacks through ExpatContext, refuses entity declarations, and
 * turns failures into ImportError. Both routes name things "uri\nlocal" or "local", stop at
 * MAX_XML_DEPTH, and stop once the handler sets failure.
 */
#include "importing/xml_parts.h"

#include "importing/rows.h"

#include <expat.h>

#include <array>
#include <string>
#include <vector>

namespace corvane {

namespace {

constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";

// True for the code points the XML 1.0 Char rule allows: tab, line feed and carriage return, plus
// the listed ranges. Other control characters, the surrogates D800–DFFF, and FFFE/FFFF are left
// out.
bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Picks the UTF-8 length from the size of the code point. For example, U+00E9 is below 0x800, so
// it becomes 0xC0|(0xE9>>6) = C3, then 0x80|0x29 = A9. Its only caller passes values that have
// already passed is_xml_char, so the four-byte branch never sees more than 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Byte classes, looked up rather than computed: the scanner visits every byte of a sheet.
enum : unsigned char { NAME_START = 1, NAME_CHAR = 2, PLAIN_TEXT = 4, PLAIN_ATTR = 8 };
// Built at compile time. ':' is in no name class; name() handles the colon itself. '\r' is below
// 0x20 and so is not PLAIN_TEXT, which sends text containing it to the line-end normalising path.
// Every byte at 0x80 or above is in no class, so non-ASCII always goes through decode_at.
constexpr std::array<unsigned char, 256> BYTE_CLASS = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool name = letter || (c >= '0' && c <= '9') || c == '-' || c == '.';
        const bool ascii = (c >= 0x20 && c < 0x80) || c == '\t' || c == '\n';
        t[size_t(c)] =
            (letter ? NAME_START : 0) | (name ? NAME_CHAR : 0) |
            (ascii && c != '<' && c != '&' && c != ']' ? PLAIN_TEXT : 0) |
            (c >= 0x20 && c < 0x80 && c != '<' && c != '&' && c != '"' && c != '\'' ? PLAIN_ATTR
                                                                                    : 0);
    }
    return t;
}();
// The cast makes bytes above 0x7F index entries 128–255 instead of a negative position.
bool has(char c, unsigned char cls) {
    return BYTE_CLASS[static_cast<unsigned char>(c)] & cls;
}
bool is_name_start(char c) {
    return has(c, NAME_START);
}
bool is_name_char(char c) {
    return has(c, NAME_CHAR);
}
// The four white-space characters of XML; form feed and vertical tab are not among them.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Shared by both readers, so the depth refusal reads the same whichever one hit it. %L1 prints the
// limit with the locale's digit grouping.
QString too_deep_text() {
    return QStringLiteral("The workbook nests XML elements more than %L1 deep; it is not read.")
        .arg(qulonglong(MAX_XML_DEPTH));
}

// Signals that the quick reader leaves the text to the full one.
struct Unsupported {};

// Walks the input once with the index i. Any malformed or unsupported construct calls give_up,
// which unwinds all the way to parse_xml_quick. A handler failure instead is noticed through
// stopped() after each event and ends run normally. QuickReader is also the XmlScope handed to
// skim, so a skimming handler resolves prefixes against the live bindings.
class QuickReader final : public XmlScope {
public:
    QuickReader(std::string_view in, XmlHandler& handler) : s(in), h(handler) {
        // resolve appends only while size is below capacity, so these 32 slots bound the cache and
        // are what keeps the vector from moving.
        cache.reserve(32);  // never reallocated: views into it are handed out
    }

    // Before the root, only white space and comments are accepted, so an empty document, a DOCTYPE
    // or a processing instruction gives up. After the root closes, only white space and comments
    // may follow until the end of input.
    void run() {
        // Skips a UTF-8 byte-order mark.
        if (s.starts_with("\xEF\xBB\xBF"))
            i = 3;
        // A declaration is recognised only here at the very start. "<?" found later reaches the
        // '?' test in element_tree or the prolog loop and gives up.
        if (s.substr(i).starts_with("<?xml"))
            declaration();
        // prolog: white space and comments
        for (;;) {
            skip_space();
            if (i >= s.size())
                give_up();
            if (s.substr(i).starts_with("<!--")) {
                comment();
                continue;
            }
            if (s[i] == '<' && i + 1 < s.size() && is_name_start(s[i + 1]))
                break;
            give_up();
        }
        element_tree();
        // Set either by the handler or by the depth limit. Both leave element_tree early with
        // input unread, so the epilog check must not run.
        if (stopped())
            return;
        // epilog
        for (;;) {
            skip_space();
            if (i >= s.size())
                return;
            if (s.substr(i).starts_with("<!--")) {
                comment();
                continue;
            }
            give_up();
        }
    }

private:
    // One namespace declaration. They form a stack ordered by depth: lookup searches from the top,
    // so inner declarations shadow outer ones, and closing an element pops the ones it declared.
    struct Binding {
        std::string_view prefix;  // "" for the default namespace; a view into the input
        std::string uri;          // owned: attribute values are decoded into a scratch buffer
        // Depth of the declaring element, with the root at 1.
        size_t depth;
    };
    // Exactly one of plain and the attr_values range carries the value. A decoded value that comes
    // out empty has begin == end and an empty plain, so value_of still yields an empty view.
    struct RawAttr {
        std::string_view qname;
        std::string_view plain;         // the value in the input, when it needs no decoding
        size_t value_begin, value_end;  // otherwise its place in attr_values
    };

    // Throwing lets any nested helper abandon the whole quick read at once. parse_xml_quick turns
    // the throw into a false result.
    [[noreturn]] static void give_up() { throw Unsupported{}; }
    // A handler failure is not a give-up: run returns normally, and parse_xml_quick still reports
    // true with failure set.
    bool stopped() const { return !h.failure.isEmpty(); }

    void skip_space() {
        while (i < s.size() && is_space(s[i]))
            ++i;
    }
    void expect(char c) {
        if (i >= s.size() || s[i] != c)
            give_up();
        ++i;
    }

    // Reads ASCII name characters with at most one colon, and only a colon that has a name-start
    // character after it. "a:b:c" returns "a:b" and leaves i on the second colon, where the
    // caller's next expectation fails. A non-ASCII byte ends the name, or gives up when it is the
    // first byte.
    std::string_view name() {
        const size_t b = i;
        if (i >= s.size() || !is_name_start(s[i]))
            give_up();
        ++i;
        bool colon = false;
        while (i < s.size()) {
            if (is_name_char(s[i])) {
                ++i;
            } else if (s[i] == ':' && !colon && i + 1 < s.size() && is_name_start(s[i + 1])) {
                colon = true;
                ++i;
            } else {
                break;
            }
        }
        return s.substr(b, i - b);
    }

    // <?xml version="1.0" [encoding="UTF-8"] [standalone="yes|no"] ?>
    void declaration() {
        // Steps over "<?xml"; pseudo then demands white space before each key.
        i += 5;
        // Reads one key="value" pair and rewinds to save when the key is absent, so the optional
        // pairs can be tried in turn. The value may not contain '<' or '>' and must close with the
        // quote it opened with.
        auto pseudo = [this](std::string_view key) -> std::optional<std::string_view> {
            const size_t save = i;
            skip_space();
            if (i == save || !s.substr(i).starts_with(key)) {
                i = save;
                return std::nullopt;
            }
            i += key.size();
            skip_space();
            expect('=');
            skip_space();
            if (i >= s.size() || (s[i] != '"' && s[i] != '\''))
                give_up();
            const char q = s[i++];
            const size_t b = i;
            while (i < s.size() && s[i] != q && s[i] != '<' && s[i] != '>')
                ++i;
            if (i >= s.size() || s[i] != q)
                give_up();
            return s.substr(b, i++ - b);
        };
        // The order version, encoding, standalone is fixed. A pair out of that order leaves text
        // before "?>", which gives up.
        const auto version = pseudo("version");
        if (!version || *version != "1.0")
            give_up();
        if (const auto enc = pseudo("encoding")) {
            // Only "utf-8" is accepted, with its three letters in either case; every other
            // encoding name is left to the full reader.
            if (enc->size() != 5)
                give_up();
            const std::string_view e = *enc;
            const bool utf8 = (e[0] | 0x20) == 'u' && (e[1] | 0x20) == 't' &&
                              (e[2] | 0x20) == 'f' && e[3] == '-' && e[4] == '8';
            if (!utf8)
                give_up();
        }
        if (const auto sa = pseudo("standalone")) {
            if (*sa != "yes" && *sa != "no")
                give_up();
        }
        skip_space();
        if (!s.substr(i).starts_with("?>"))
            give_up();
        i += 2;
    }

    // The body ends at the first "--". A "--" not followed by '>' gives up instead of being
    // searched past. The body is never reported but must still consist of valid characters.
    void comment() {
        i += 4;
        const size_t close = s.find("--", i);
        if (close == std::string_view::npos || close + 2 >= s.size() || s[close + 2] != '>') {
            give_up();
        }
        validate_chars(s.substr(i, close - i));
        i = close + 3;
    }

    // Checks that raw text is well-formed UTF-8 made of XML characters.
    static void validate_chars(std::string_view t) {
        size_t k = 0;
        while (k < t.size()) {
            const auto c = static_cast<unsigned char>(t[k]);
            if (c >= 0x20 && c < 0x80) {
                ++k;
                continue;
            }
            k = decode_at(t, k, nullptr);
        }
    }

    // Decodes one non-ASCII or control character at k, returns the next position; gives up
    // on anything that is not a well-formed XML character.
    static size_t decode_at(std::string_view t, size_t k, char32_t* out) {
        const auto c = static_cast<unsigned char>(t[k]);
        char32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
        } else {
            give_up();
        }
        // A sequence cut off by the end of the input gives up instead of reading past it.
        if (k + len > t.size())
            give_up();
        for (size_t n = 1; n < len; ++n) {
            const auto cc = static_cast<unsigned char>(t[k + n]);
            if ((cc & 0xC0) != 0x80)
                give_up();
            cp = (cp << 6) | (cc & 0x3F);
        }
        // overlong forms, surrogates and non-characters are refused by is_xml_char and these
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || !is_xml_char(cp)) {
            give_up();
        }
        if (out)
            *out = cp;
        return k + len;
    }

    // &...; at i (pointing at '&'): appends the character(s) to out.
    void reference(std::string& out) {
        ++i;
        const size_t semi = s.find(';', i);
        if (semi == std::string_view::npos || semi - i > 12)
            give_up();
        const std::string_view ref = s.substr(i, semi - i);
        i = semi + 1;
        if (ref == "lt") {
            out += '<';
        } else if (ref == "gt") {
            out += '>';
        } else if (ref == "amp") {
            out += '&';
        } else if (ref == "quot") {
            out += '"';
        } else if (ref == "apos") {
            out += '\'';
        } else if (ref.size() >= 2 && ref[0] == '#') {
            char32_t cp = 0;
            const bool hex = ref[1] == 'x';
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            if (digits.empty())
                give_up();
            for (char d : digits) {
                int v;
                if (d >= '0' && d <= '9') {
                    v = d - '0';
                } else if (hex && (d | 0x20) >= 'a' && (d | 0x20) <= 'f') {
                    v = (d | 0x20) - 'a' + 10;
                } else {
                    give_up();
                }
                cp = cp * (hex ? 16 : 10) + char32_t(v);
                if (cp > 0x10FFFF)
                    give_up();
            }
            if (!is_xml_char(cp))
                give_up();
            append_utf8(out, cp);
        } else {
            give_up();  // another entity: the full reader decides
        }
    }

    // Character data up to the next '<'. Emitted as a view into the input when it needs no
    // decoding, otherwise decoded into a scratch buffer.
    void char_data(size_t depth) {
        const size_t b = i;
        bool plain = true;
        while (i < s.size()) {
            if (has(s[i], PLAIN_TEXT)) {
                ++i;
                continue;
            }
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '<')
                break;
            if (c == ']') {
                if (s.substr(i).starts_with("]]>"))
                    give_up();
                ++i;
                continue;
            }
            if (c == '&' || c == '\r') {
                plain = false;
                break;
            }
            i = decode_at(s, i, nullptr);
        }
        if (plain) {
            // Input ended while an element was still open.
            if (i >= s.size())
                give_up();  // unfinished document
            if (i > b)
                emit_text(s.substr(b, i - b), depth);
            return;
        }
        // slow path: decode references and line ends from b
        scratch.assign(s.substr(b, i - b));
        while (i < s.size() && s[i] != '<') {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '&') {
                reference(scratch);
            } else if (c == '\r') {
                // Line ends are normalised as XML requires: CR LF and a lone CR both become one
                // LF, so "a\r\nb\rc" becomes "a\nb\nc".
                scratch += '\n';
                ++i;
                if (i < s.size() && s[i] == '\n')
                    ++i;
            } else if (c == ']') {
                if (s.substr(i).starts_with("]]>"))
                    give_up();
                scratch += ']';
                ++i;
            } else if ((c >= 0x20 && c < 0x80) || c == '\n' || c == '\t') {
                scratch += char(c);
                ++i;
            } else {
                // decode_at only checks the character; the original bytes are copied unchanged.
                const size_t next = decode_at(s, i, nullptr);
                scratch.append(s.substr(i, next - i));
                i = next;
            }
        }
        if (i >= s.size())
            give_up();
        emit_text(scratch, depth);
    }

    // The view may point into scratch, which the next slow-path text overwrites, so a handler has
    // to copy whatever it keeps.
    void emit_text(std::string_view t, size_t depth) {
        if (depth == 0) {
            // only white space may stand outside the root
            for (char c : t) {
                if (!is_space(c))
                    give_up();
            }
            return;
        }
        h.text(t);
    }

    // Attribute value between quotes, references resolved, white space normalised.
    void attribute_value(std::string& out) {
        if (i >= s.size() || (s[i] != '"' && s[i] != '\''))
            give_up();
        const char q = s[i++];
        while (i < s.size() && s[i] != q) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '<')
                give_up();
            if (c == '&') {
                reference(out);
            } else if (c == '\r') {
                out += ' ';
                ++i;
                if (i < s.size() && s[i] == '\n')
                    ++i;
            } else if (c == '\n' || c == '\t') {
                out += ' ';
                ++i;
            } else if (c >= 0x20 && c < 0x80) {
                // A run of plain bytes is copied at once. A printable byte that is not PLAIN_ATTR
                // can only be the quote that does not close this value.
                const size_t b = i;
                while (i < s.size() && has(s[i], PLAIN_ATTR))
                    ++i;
                if (i == b) {  // the other quote character
                    out += char(c);
                    ++i;
                    continue;
                }
                out.append(s.substr(b, i - b));
            } else {
                const size_t next = decode_at(s, i, nullptr);
                out.append(s.substr(i, next - i));
                i = next;
            }
        }
        if (i >= s.size())
            give_up();
        ++i;
    }

    // Lets a skimming handler resolve names exactly as resolve_uncached does.
    std::optional<std::string_view> namespace_of(std::string_view prefix) const override {
        return lookup(prefix);
    }

    // "xml" is bound everywhere without a declaration. An empty uri can come only from xmlns="",
    // because an empty prefixed binding gives up at parse. It hides an outer default namespace for
    // the rest of its scope.
    std::optional<std::string_view> lookup(std::string_view prefix) const {
        if (prefix == "xml")
            return XML_NAMESPACE;
        for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
            if (it->prefix == prefix) {
                if (it->uri.empty())
                    return std::nullopt;  // default namespace undeclared
                return it->uri;
            }
        }
        return std::nullopt;
    }

    // Resolves a qualified name ("uri\nlocal" or "local"). The few names of a sheet repeat
    // endlessly, so results are kept until the namespace bindings change; scratch holds a
    // result that does not fit the cache. The view lives until the next call.
    std::string_view resolve(std::string_view qname, bool is_element, std::string& scratch) {
        if (cache_generation != generation) {
            cache.clear();
            cache_generation = generation;
        }
        for (const CacheEntry& e : cache) {
            if (e.is_element == is_element && e.qname.size() == qname.size() &&
                e.qname[0] == qname[0] && e.qname == qname) {
                return e.resolved;
            }
        }
        resolve_uncached(qname, is_element, scratch);
        if (cache.size() < cache.capacity()) {
            cache.push_back({std::string(qname), is_element, scratch});
            return cache.back().resolved;
        }
        return scratch;
    }

    // Builds "uri\nlocal" when a namespace applies and just the local part otherwise. With
    // xmlns="U" in scope, element "row" becomes "U\nrow". An unbound prefix leaves the verdict to
    // the full reader.
    void resolve_uncached(std::string_view qname, bool is_element, std::string& out) {
        const size_t colon = qname.find(':');
        std::optional<std::string_view> uri;
        std::string_view local = qname;
        if (colon != std::string_view::npos) {
            uri = lookup(qname.substr(0, colon));
            if (!uri)
                give_up();  // undeclared prefix
            local = qname.substr(colon + 1);
        } else if (is_element) {
            uri = lookup({});
        }
        out.clear();
        if (uri) {
            out.append(*uri);
            out += XML_NS_SEPARATOR;
        }
        out.append(local);
    }

    // Entered at the root's '<'. Each loop handles one tag, offers skim, then reads text up to the
    // next '<', so every pass begins at '<'. The buffers live outside the loop so their storage is
    // reused from tag to tag. open keeps names as written, so <a:x> closed by </b:x> gives up even
    // when both prefixes name one URI.
    void element_tree() {
        std::vector<std::string_view> open;  // qualified names of open elements
        std::vector<RawAttr> raw;
        std::string element_name;
        std::vector<std::string> attr_names;
        std::vector<XmlAttribute> attrs;
        for (;;) {
            // at '<'
            if (i + 1 >= s.size())
                give_up();
            if (s[i + 1] == '/') {
                i += 2;
                const std::string_view n = name();
                skip_space();
                expect('>');
                if (open.empty() || open.back() != n)
                    give_up();
                open.pop_back();
                // After the pop, open.size() is the parent's depth, so any binding deeper than
                // that belongs to the element just closed. Closing a depth-3 element leaves size 2
                // and pops the depth-3 bindings.
                while (!bindings.empty() && bindings.back().depth > open.size()) {
                    bindings.pop_back();
                    ++generation;
                }
                h.end();
                if (stopped())
                    return;
                // The root has closed; run checks the epilog.
                if (open.empty())
                    return;
            } else if (s[i + 1] == '!') {
                if (!s.substr(i).starts_with("<!--"))
                    give_up();  // CDATA, DOCTYPE
                comment();
            } else if (s[i + 1] == '?') {
                give_up();
            } else {
                ++i;
                const std::string_view qname = name();
                const size_t depth = open.size() + 1;
                // Checked before any event, so the handler never sees the too-deep element.
                // Setting failure instead of giving up ends the read with the full reader's
                // message, without a second pass.
                if (depth > MAX_XML_DEPTH) {
                    h.failure = too_deep_text();
                    return;
                }
                raw.clear();
                attr_values.clear();
                bool empty = false;
                for (;;) {
                    // Marks the position so the test below can tell whether white space separated
                    // this attribute from the name or value before it.
                    const size_t before = i;
                    skip_space();
                    if (i >= s.size())
                        give_up();
                    if (s[i] == '>') {
                        ++i;
                        break;
                    }
                    if (s[i] == '/') {
                        ++i;
                        expect('>');
                        empty = true;
                        break;
                    }
                    if (i == before)
                        give_up();  // attributes need white space between
                    const std::string_view an = name();
                    skip_space();
                    expect('=');
                    skip_space();
                    if (raw.size() >= 64)
                        give_up();  // expat checks long lists in linear time
                    for (const RawAttr& r : raw) {
                        if (r.qname == an)
                            give_up();  // duplicate
                    }
                    // most values are plain text between quotes: used where they stand
                    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
                        const char q = s[i];
                        size_t k = i + 1;
                        while (k < s.size() && has(s[k], PLAIN_ATTR))
                            ++k;
                        // Ending on the matching quote means nothing needed decoding or
                        // normalising. Otherwise i still points at the quote, and attribute_value
                        // rereads the value from there.
                        if (k < s.size() && s[k] == q) {
                            raw.push_back({an, s.substr(i + 1, k - i - 1), 0, 0});
                            i = k + 1;
                            continue;
                        }
                    }
                    const size_t vb = attr_values.size();
                    attribute_value(attr_values);
                    raw.push_back({an, {}, vb, attr_values.size()});
                }
                // namespace declarations first: they apply to this element's own names
                auto value_of = [this](const RawAttr& r) {
                    return r.value_end > r.value_begin
                               ? std::string_view(attr_values.data() + r.value_begin,
                                                  r.value_end - r.value_begin)
                               : r.plain;
                };
                for (const RawAttr& r : raw) {
                    const std::string_view v = value_of(r);
                    if (bindings.size() >= 256)
                        give_up();
                    // xmlns="" pushes an empty uri, which lookup treats as no default namespace
                    // within this element.
                    if (r.qname == "xmlns") {
                        bindings.push_back({{}, std::string(v), depth});
                        ++generation;
                    } else if (r.qname.starts_with("xmlns:")) {
                        const std::string_view p = r.qname.substr(6);
                        // An empty prefixed binding, or a rebinding of xml or xmlns, goes to the
                        // full reader.
                        if (v.empty() || p == "xml" || p == "xmlns")
                            give_up();
                        bindings.push_back({p, std::string(v), depth});
                        ++generation;
                    }
                }
                const std::string_view resolved_name = resolve(qname, true, element_name);
                // Each attribute gets its own scratch string, so resolved names already in attrs
                // are not overwritten by the next resolve.
                attr_names.resize(raw.size());
                attrs.clear();
                for (size_t k = 0; k < raw.size(); ++k) {
                    const RawAttr& r = raw[k];
                    // Namespace declarations are consumed here and never reach the handler as
                    // attributes.
                    if (r.qname == "xmlns" || r.qname.starts_with("xmlns:"))
                        continue;
                    // an unprefixed attribute is in no namespace: its name stands as it is
                    const bool prefixed = r.qname.find(':') != std::string_view::npos;
                    attrs.push_back(
                        {prefixed ? resolve(r.qname, false, attr_names[k]) : r.qname, value_of(r)});
                }
                // Checked after resolution: p:a and q:a are the same attribute when p and q name
                // one URI. The quadratic loop is bounded by the limit of 64 attributes.
                for (size_t a = 0; a < attrs.size(); ++a) {
                    for (size_t b = a + 1; b < attrs.size(); ++b) {
                        if (attrs[a].name == attrs[b].name)
                            give_up();
                    }
                }
                // The views in attrs point into the input, attr_values, cache or attr_names, none
                // of which change before the next tag.
                h.start(resolved_name, attrs);
                if (stopped())
                    return;
                // An empty-element tag is never pushed on open, so its own bindings, at its depth,
                // are popped here right after its start and end events.
                if (empty) {
                    while (!bindings.empty() && bindings.back().depth >= depth) {
                        bindings.pop_back();
                        ++generation;
                    }
                    h.end();
                    if (stopped())
                        return;
                    // A root written as an empty-element tag ends the document.
                    if (open.empty())
                        return;
                } else {
                    open.push_back(qname);
                }
            }
            // skim is offered the input only after a complete tag. char_data carries on from
            // whatever position it returns.
            if (h.skim_ready)
                i = h.skim(s, i, *this);
            char_data(open.size());
            if (stopped())
                return;
        }
    }

    struct CacheEntry {
        std::string qname;
        bool is_element;
        std::string resolved;
    };

    std::string_view s;
    XmlHandler& h;
    size_t i = 0;
    std::vector<Binding> bindings;
    unsigned generation = 0;  // changes whenever bindings do
    // Generation the cache was filled under; a mismatch empties it.
    unsigned cache_generation = 0;
    std::vector<CacheEntry> cache;
    std::string scratch;
    // Decoded values of the current tag laid end to end, with RawAttr ranges indexing into it. It
    // is cleared at each start tag, after the previous tag's views are no longer used.
    std::string attr_values;
};

// expat glue. Handlers record failures and the parser is stopped, since exceptions must not
// cross expat's C frames.
struct ExpatContext {
    XML_Parser parser;
    XmlHandler& handler;
    std::vector<XmlAttribute> attrs;
    // Kept apart from handler.failure so parse_xml_full can report entities with a message naming
    // the part.
    QString entity_failure;
    // Counted here to apply MAX_XML_DEPTH, the same limit the quick reader keeps.
    size_t depth = 0;
};

// atts is a null-terminated array of name/value pairs whose names are already "uri\nlocal",
// because the parser was made with XML_NS_SEPARATOR. They are copied so the handler gets the same
// span type as from the quick reader. XML_StopParser with XML_FALSE aborts instead of suspending.
void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* c = static_cast<ExpatContext*>(data);
    if (++c->depth > MAX_XML_DEPTH) {
        c->handler.failure = too_deep_text();
        XML_StopParser(c->parser, XML_FALSE);
        return;
    }
    c->attrs.clear();
    for (int k = 0; atts[k]; k += 2)
        c->attrs.push_back({atts[k], atts[k + 1]});
    c->handler.start(name, c->attrs);
    if (!c->handler.failure.isEmpty())
        XML_StopParser(c->parser, XML_FALSE);
}
void on_end(void* data, const XML_Char*) {
    auto* c = static_cast<ExpatContext*>(data);
    --c->depth;
    c->handler.end();
    if (!c->handler.failure.isEmpty())
        XML_StopParser(c->parser, XML_FALSE);
}
// expat may split one run of text over several calls, so a handler can receive text in pieces.
void on_text(void* data, const XML_Char* text, int len) {
    auto* c = static_cast<ExpatContext*>(data);
    c->handler.text(std::string_view(text, size_t(len)));
    if (!c->handler.failure.isEmpty())
        XML_StopParser(c->parser, XML_FALSE);
}
// Any entity declaration, internal or external, stops the parse, so no declared entity is ever
// expanded.
void on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                    const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* c = static_cast<ExpatContext*>(data);
    c->entity_failure = QStringLiteral("declares XML entities");
    XML_StopParser(c->parser, XML_FALSE);
}

}  // namespace

// Only Unsupported yields false. A handler failure still returns true with failure set, and other
// exceptions pass through.
bool parse_xml_quick(std::string_view bytes, XmlHandler& handler) {
    try {
        QuickReader(bytes, handler).run();
        return true;
    } catch (const Unsupported&) {
        return false;
    }
}

void parse_xml_full(const QByteArray& bytes, const QString& part, XmlHandler& handler) {
    // A namespace-aware parser, so names arrive joined by the same separator the quick reader
    // uses.
    XML_Parser parser = XML_ParserCreateNS(nullptr, XML_NS_SEPARATOR);
    if (!parser)
        throw ImportError(QStringLiteral("Out of memory."));
    // Frees the parser on every exit, including each throw below.
    struct Free {
        XML_Parser p;
        ~Free() { XML_ParserFree(p); }
    } guard{parser};
    ExpatContext context{parser, handler, {}, {}, 0};
    XML_SetUserData(parser, &context);
    // Parameter entities are never parsed, so an external DTD subset is not fetched.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetEntityDeclHandler(parser, &on_entity_decl);
    XML_SetElementHandler(parser, &on_start, &on_end);
    XML_SetCharacterDataHandler(parser, &on_text);
    // The whole part in one call, marked final.
    const auto status = XML_Parse(parser, bytes.constData(), int(bytes.size()), XML_TRUE);
    // Stopping the parser also makes the status an error, so the specific causes are checked
    // first: entities, then handler failure, then malformed XML.
    if (!context.entity_failure.isEmpty()) {
        throw ImportError(QStringLiteral("The workbook part %1 declares XML entities, which a "
                                         "workbook never does; it is not read.")
                              .arg(part));
    }
    if (!handler.failure.isEmpty())
        throw ImportError(handler.failure);
    if (status != XML_STATUS_OK) {
        throw ImportError(
            QStringLiteral("The workbook part %1 is not well-formed XML: %2 (line %3, column %4).")
                .arg(part, QString::fromUtf8(XML_ErrorString(XML_GetErrorCode(parser))))
                .arg(qulonglong(XML_GetCurrentLineNumber(parser)))
                .arg(qulonglong(XML_GetCurrentColumnNumber(parser)) + 1));
    }
}

}  // namespace corvane
