// The exact text form of data.json: two-space indentation, pure ASCII with lower-case
// \u escapes, solidus unescaped, shortest round-trip fractions, no final line break.
#include "data_document.h"

#include <charconv>

namespace corvane {

namespace {

// Lower-case hex digits indexed by nibble value, so every escape written here comes out in lower
// case.
constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    const char buf[6] = {'\\',
                         'u',
                         HEX[(unit >> 12) & 0xF],
                         HEX[(unit >> 8) & 0xF],
                         HEX[(unit >> 4) & 0xF],
                         HEX[unit & 0xF]};
    out.append(buf, 6);
}

// Strings in the document are valid UTF-8 (parsed JSON, or converted from QString).
void append_string(std::string& out, const std::string& s) {
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // Fast path over plain printable ASCII.
        const auto* run = p;
        // The run stops at any control below 0x20, DEL, quote, backslash or byte from 0x80 up, so
        // whatever is appended in bulk needs no escaping.
        while (p < end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\')
            ++p;
        if (p != run)
            out.append(reinterpret_cast<const char*>(run), size_t(p - run));
        // Reaching the end here means the string ended inside a plain run; otherwise p points at a
        // byte that needs an escape.
        if (p >= end)
            break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    append_u_escape(out, c);
                    break;  // other controls and DEL
            }
            continue;
        }
        char32_t cp = 0;
        int extra = 0;
        if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            // extra stays 0 here, so only this one byte is consumed and a single replacement
            // escape is written.
            cp = 0xFFFD;  // not reachable with valid UTF-8
        }
        ++p;
        // The p < end test stops a sequence cut short by the end of the string from reading past
        // it; cp then simply holds fewer bits.
        for (int i = 0; i < extra && p < end; ++i, ++p)
            cp = (cp << 6) | (*p & 0x3F);
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + unsigned(v >> 10));
            append_u_escape(out, 0xDC00 + unsigned(v & 0x3FF));
        } else {
            append_u_escape(out, unsigned(cp));
        }
    }
    out.push_back('"');
}

// Two spaces per nesting level.
void append_indent(std::string& out, int level) {
    out.append(size_t(level) * 2, ' ');
}

}  // namespace

// Writes one value recursively. Empty containers stay on one line as "{}" or "[]". A non-empty
// container puts each entry on its own line at level + 1, writes the comma straight after the
// previous entry and before the line break, and closes on its own line at level. Object keys
// follow the object's iteration order. No line break is written after the value, so the caller
// decides what follows it.
void write_json_value(std::string& out, const Json& value, int level, std::string_view newline) {
    switch (value.type()) {
        case Json::value_t::object: {
            if (value.empty()) {
                out.append("{}");
                return;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first)
                    out.push_back(',');
                first = false;
                out.append(newline);
                append_indent(out, level + 1);
                append_string(out, it.key());
                out.append(": ");
                write_json_value(out, it.value(), level + 1, newline);
            }
            out.append(newline);
            append_indent(out, level);
            out.push_back('}');
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                out.append("[]");
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first)
                    out.push_back(',');
                first = false;
                out.append(newline);
                append_indent(out, level + 1);
                write_json_value(out, element, level + 1, newline);
            }
            out.append(newline);
            append_indent(out, level);
            out.push_back(']');
            return;
        }
        case Json::value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            return;
        // Integers go through to_chars, so they get no fraction and no exponent. Thirty-two bytes
        // hold any 64-bit value, which needs at most 20 digits plus a sign. Unsigned values are
        // read as uint64 so that values above the int64 range are written unchanged.
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: {
            char buf[32];
            auto res = value.is_number_unsigned()
                           ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>())
                           : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
            out.append(buf, size_t(res.ptr - buf));
            return;
        }
        case Json::value_t::number_float:
            // nlohmann's shortest round-trip form ("4.0", "0.1", "1e+16").
            out.append(value.dump());
            return;
        case Json::value_t::boolean:
            out.append(value.get<bool>() ? "true" : "false");
            return;
        // Null, discarded and binary values are all written as the literal null.
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary:
            out.append("null");
            return;
    }
}

// Builds the top-level object by hand in a fixed order: members, then settings, then every key of
// extra. The members key sits at one level of indentation and each member at level 2. The newline
// argument is used for every line break, and none is written after the closing brace.
std::string document_to_json_text(const DataDocument& doc, std::string_view newline) {
    std::string out;
    // The size is only an estimate of 256 bytes plus 200 per member; if it is too small, the
    // string grows as usual.
    out.reserve(256 + doc.members.size() * 200);
    out.push_back('{');
    out.append(newline);
    // members
    out.append("  \"members\": ");
    if (doc.members.empty()) {
        out.append("[]");
    } else {
        out.push_back('[');
        bool first = true;
        for (const auto& m : doc.members) {
            if (!first)
                out.push_back(',');
            first = false;
            out.append(newline);
            append_indent(out, 2);
            write_json_value(out, m->json(), 2, newline);
        }
        out.append(newline);
        out.append("  ]");
    }
    // settings, never with the password
    out.push_back(',');
    out.append(newline);
    out.append("  \"settings\": ");
    // A filtered copy of the settings: every key except app_password is kept in its iteration
    // order, so the password is left out of the file.
    Json settings = Json::object();
    for (auto it = doc.settings.json().begin(); it != doc.settings.json().end(); ++it)
        if (it.key() != "app_password")
            settings[it.key()] = it.value();
    write_json_value(out, settings, 1, newline);
    // other top-level keys
    for (auto it = doc.extra.begin(); it != doc.extra.end(); ++it) {
        out.push_back(',');
        out.append(newline);
        append_indent(out, 1);
        append_string(out, it.key());
        out.append(": ");
        write_json_value(out, it.value(), 1, newline);
    }
    out.append(newline);
    out.push_back('}');
    return out;
}

}  // namespace corvane
