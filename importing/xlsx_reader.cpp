#include "importing/xlsx_reader.h"

#include "importing/xml_parts.h"
#include "store/text_rules.h"

#include <QFile>
#include <QHash>

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

namespace {

QString zip_code_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    QString text = QString::fromLocal8Bit(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// A read-only archive, closed on every path.
class ZipArchive {
public:
    explicit ZipArchive(const QString& path) {
        int code = 0;
        m_zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
        if (!m_zip) {
            throw ImportError(QStringLiteral("The file is not a readable workbook (%1).")
                                  .arg(zip_code_text(code)));
        }
    }
    ~ZipArchive() { zip_discard(m_zip); }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    std::optional<zip_uint64_t> locate(const QString& name) const {
        const zip_int64_t index = zip_name_locate(m_zip, name.toUtf8().constData(), 0);
        if (index < 0)
            return std::nullopt;
        return zip_uint64_t(index);
    }

    // The inflated part, within the size and ratio limits.
    QByteArray read(zip_uint64_t index, const QString& name) const {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(m_zip, index, 0, &st) != 0)
            throw failure(name, zip_strerror(m_zip));
        const qint64 compressed =
            (st.valid & ZIP_STAT_COMP_SIZE)
                ? qint64(std::min<zip_uint64_t>(st.comp_size, zip_uint64_t(XLSX_MAX_PART_BYTES)))
                : 0;
        zip_file_t* file = zip_fopen_index(m_zip, index, 0);
        if (!file)
            throw failure(name, zip_strerror(m_zip));
        struct Closer {
            zip_file_t* f;
            ~Closer() { zip_fclose(f); }
        } closer{file};

        QByteArray out;
        if (st.valid & ZIP_STAT_SIZE) {
            // the header may lie; only a modest reservation is taken on its word
            out.reserve(qsizetype(std::min<zip_uint64_t>(st.size, 64u * 1024 * 1024)));
        }
        constexpr qsizetype chunk = 1 << 18;
        for (;;) {
            const qsizetype used = out.size();
            out.resize(used + chunk);
            const zip_int64_t got = zip_fread(file, out.data() + used, zip_uint64_t(chunk));
            if (got < 0) {
                throw failure(name, zip_file_strerror(file));
            }
            out.resize(used + qsizetype(got));
            if (got == 0)
                break;
            if (out.size() > XLSX_MAX_PART_BYTES) {
                throw ImportError(
                    QStringLiteral("The workbook part %1 is larger than %2 MiB when unpacked.")
                        .arg(name)
                        .arg(XLSX_MAX_PART_BYTES / (1024 * 1024)));
            }
            if (out.size() > XLSX_RATIO_GRACE_BYTES && out.size() > compressed * XLSX_MAX_RATIO) {
                throw ImportError(QStringLiteral("The workbook part %1 unpacks to more than %2 "
                                                 "times its packed size; it is not read.")
                                      .arg(name)
                                      .arg(XLSX_MAX_RATIO));
            }
        }
        return out;
    }

private:
    static ImportError failure(const QString& name, const char* why) {
        return ImportError(QStringLiteral("The workbook part %1 could not be unpacked (%2).")
                               .arg(name, QString::fromLocal8Bit(why)));
    }
    zip_t* m_zip = nullptr;
};

const std::string& m_ns() {
    static const std::string ns = XLSX_NS.m.toString().toStdString() + XML_NS_SEPARATOR;
    return ns;
}
const std::string& rel_id_name() {
    static const std::string name = XLSX_NS.rel.toString().toStdString() + XML_NS_SEPARATOR + "id";
    return name;
}

bool is_m(std::string_view name, std::string_view local) {
    const std::string& ns = m_ns();
    return name.size() == ns.size() + local.size() && name.ends_with(local) && name.starts_with(ns);
}

std::optional<std::string_view> attribute(std::span<const XmlAttribute> attrs,
                                          std::string_view name) {
    for (const XmlAttribute& a : attrs) {
        if (a.name == name)
            return a.value;
    }
    return std::nullopt;
}

// Reads a part with the quick reader, or with the full one when the quick reader declines.
template <class Handler, class... Args>
std::unique_ptr<Handler> read_part(const QByteArray& bytes, const QString& name,
                                   const Args&... args) {
    auto handler = std::make_unique<Handler>(args...);
    if (parse_xml_quick(std::string_view(bytes.constData(), size_t(bytes.size())), *handler)) {
        if (!handler->failure.isEmpty())
            throw ImportError(handler->failure);
        return handler;
    }
    handler = std::make_unique<Handler>(args...);
    parse_xml_full(bytes, name, *handler);
    return handler;
}

// Reads runs of elements of the usual shapes straight from a part's text, for the handlers'
// skim: unprefixed names, plain ASCII text and attribute values without references, white
// space between elements. Each step says whether the text had the expected form; a caller
// that meets anything else leaves the whole element to the reader.
class Skimmer {
public:
    Skimmer(std::string_view doc, size_t pos, const XmlScope& in_scope)
        : s(doc), p(pos), scope(in_scope) {}

    std::string_view s;
    size_t p;
    const XmlScope& scope;

    void skip_space() {
        while (p < s.size() && is_ws(s[p]))
            ++p;
    }

private:
    // where the names of the tag's attributes stand, for the duplicate check (kept as
    // plain offsets: the check runs for every tag)
    static constexpr size_t MAX_SKIM_ATTRS = 16;
    std::array<size_t, MAX_SKIM_ATTRS> name_begin{}, name_colon{}, name_end{};

    // byte classes, looked up: every byte of a sheet passes one of these
    enum : unsigned char { WS = 1, NAME_START = 2, NAME_CHAR = 4, ATTR = 8, TEXT = 16 };
    static constexpr std::array<unsigned char, 256> CLASS = [] {
        std::array<unsigned char, 256> t{};
        for (int c = 0; c < 256; ++c) {
            const bool ws = c == ' ' || c == '\n' || c == '\r' || c == '\t';
            const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            const bool name = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
            const bool ascii = c >= 0x20 && c < 0x80;
            const bool attr = ascii && c != '<' && c != '&' && c != '"' && c != '\'';
            const bool text = (ascii && c != '<' && c != '&' && c != ']') || c == '\t' || c == '\n';
            t[size_t(c)] = (ws ? WS : 0) | (start ? NAME_START : 0) | (name ? NAME_CHAR : 0) |
                           (attr ? ATTR : 0) | (text ? TEXT : 0);
        }
        return t;
    }();

public:
    static bool is(char c, unsigned char cls) { return CLASS[static_cast<unsigned char>(c)] & cls; }
    static bool is_ws(char c) { return is(c, WS); }
    static bool is_name_start(char c) { return is(c, NAME_START); }
    static bool is_name_char(char c) { return is(c, NAME_CHAR); }
    static bool is_attr_byte(char c) { return is(c, ATTR); }
    static bool is_text_byte(char c) { return is(c, TEXT); }
    // inline: the names compared are a letter or two long
    static bool same(std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (size_t k = 0; k < a.size(); ++k) {
            if (a[k] != b[k])
                return false;
        }
        return true;
    }

public:
    bool name_at(size_t at, std::string_view name) const {
        for (size_t k = 0; k < name.size(); ++k) {
            if (s[at + k] != name[k])
                return false;
        }
        return true;
    }
    // "<name" followed by white space, '>' or '/'.
    bool open_tag(std::string_view name) {
        if (s.size() - p < name.size() + 2 || s[p] != '<' || !name_at(p + 1, name))
            return false;
        const char after = s[p + 1 + name.size()];
        if (!is_ws(after) && after != '>' && after != '/')
            return false;
        p += 1 + name.size();
        return true;
    }
    // "</name", white space, ">".
    bool close_tag(std::string_view name) {
        if (s.size() - p < name.size() + 3 || s[p] != '<' || s[p + 1] != '/' ||
            !name_at(p + 2, name)) {
            return false;
        }
        size_t q = p + 2 + name.size();
        while (q < s.size() && is_ws(s[q]))
            ++q;
        if (q >= s.size() || s[q] != '>')
            return false;
        p = q + 1;
        return true;
    }
    // ASCII character data up to the next tag.
    bool plain_text(std::string_view* out) {
        const size_t b = p;
        while (p < s.size() && is_text_byte(s[p]))
            ++p;
        if (p >= s.size() || s[p] != '<')
            return false;
        *out = s.substr(b, p - b);
        return true;
    }
    // The attributes up to '>' or "/>", plain values only; r and t are handed back (a view
    // without data when absent). No namespace declarations, no unbound prefixes, no two
    // names that might be one.
    bool attributes(bool* empty, std::string_view* r, std::string_view* t) {
        size_t n = 0;
        for (;;) {
            const size_t before = p;
            skip_space();
            if (p >= s.size())
                return false;
            if (s[p] == '>') {
                ++p;
                *empty = false;
                return true;
            }
            if (s[p] == '/') {
                if (p + 1 >= s.size() || s[p + 1] != '>')
                    return false;
                p += 2;
                *empty = true;
                return true;
            }
            if (p == before || !is_name_start(s[p]))
                return false;
            const size_t b = p++;
            size_t colon = std::string_view::npos;
            while (p < s.size()) {
                if (is_name_char(s[p])) {
                    ++p;
                } else if (s[p] == ':' && colon == std::string_view::npos && p + 1 < s.size() &&
                           is_name_start(s[p + 1])) {
                    colon = p++;
                } else {
                    break;
                }
            }
            const std::string_view qname = s.substr(b, p - b);
            const bool prefixed = colon != std::string_view::npos;
            std::string_view local = qname;
            if (prefixed) {
                const std::string_view prefix = s.substr(b, colon - b);
                if (prefix == "xmlns" || !scope.namespace_of(prefix))
                    return false;
                local = s.substr(colon + 1, p - colon - 1);
            } else if (qname == "xmlns") {
                return false;
            }
            skip_space();
            if (p >= s.size() || s[p] != '=')
                return false;
            ++p;
            skip_space();
            if (p >= s.size() || (s[p] != '"' && s[p] != '\''))
                return false;
            const char quote = s[p];
            size_t k = p + 1;
            while (k < s.size() && is_attr_byte(s[k]))
                ++k;
            if (k >= s.size() || s[k] != quote)
                return false;
            const std::string_view value = s.substr(p + 1, k - p - 1);
            p = k + 1;
            if (n == MAX_SKIM_ATTRS)
                return false;
            for (size_t j = 0; j < n; ++j) {
                const std::string_view other = s.substr(name_begin[j], name_end[j] - name_begin[j]);
                if (same(other, qname))
                    return false;
                // a:x and b:x may be one name when both prefixes are bound alike
                if (prefixed && name_colon[j] != std::string_view::npos &&
                    same(s.substr(name_colon[j] + 1, name_end[j] - name_colon[j] - 1), local)) {
                    return false;
                }
            }
            name_begin[n] = b;
            name_colon[n] = colon;
            name_end[n] = b + qname.size();
            ++n;
            if (qname == "r") {
                *r = value;
            } else if (qname == "t") {
                *t = value;
            }
        }
    }
};

// True when unprefixed element names stand in the main namespace.
bool default_is_main(const XmlScope& scope) {
    const auto default_ns = scope.namespace_of({});
    const std::string& ns = m_ns();
    return default_ns && default_ns->size() + 1 == ns.size() && ns.starts_with(*default_ns);
}

class SharedStringsParser final : public XmlHandler {
public:
    std::vector<QString> table;

private:
    enum Kind : unsigned char { Other, Si, T };
    void start(std::string_view name, std::span<const XmlAttribute>) override {
        Kind kind = Other;
        if (m_stack.size() == 1 && is_m(name, "si")) {
            kind = Si;
            m_in_si = true;
            m_text.clear();
        } else if (m_in_si && is_m(name, "t")) {
            kind = T;
        }
        m_stack.push_back(kind);
        skim_ready = m_stack.size() == 1;
    }
    void end() override {
        if (m_stack.back() == Si) {
            m_in_si = false;
            table.push_back(utf8_text(m_text));
        }
        m_stack.pop_back();
        skim_ready = m_stack.size() == 1;
    }
    void text(std::string_view s) override {
        if (m_stack.back() == T)
            m_text += s;
    }

    // Entries of plain text, <si><t>text</t></si>, read straight from the text; anything
    // else (rich runs, references, other letters than ASCII) is left to the reader.
    size_t skim(std::string_view doc, size_t pos, const XmlScope& scope) override {
        if (!default_is_main(scope))
            return pos;
        Skimmer k{doc, pos, scope};
        size_t done = pos;
        for (;;) {
            k.skip_space();
            if (!skim_entry(k))
                return done;
            done = k.p;
        }
    }
    bool skim_entry(Skimmer& k) {
        if (!k.open_tag("si"))
            return false;
        bool empty = false;
        std::string_view ignored_r, ignored_t;
        if (!k.attributes(&empty, &ignored_r, &ignored_t))
            return false;
        m_text.clear();
        while (!empty) {
            k.skip_space();
            if (k.close_tag("si"))
                break;
            if (!k.open_tag("t"))
                return false;
            bool t_empty = false;
            if (!k.attributes(&t_empty, &ignored_r, &ignored_t))
                return false;
            std::string_view text;
            if (!t_empty && (!k.plain_text(&text) || !k.close_tag("t")))
                return false;
            m_text += text;
        }
        table.push_back(QString::fromLatin1(m_text.data(), qsizetype(m_text.size())));
        return true;
    }
    std::vector<Kind> m_stack;
    bool m_in_si = false;
    std::string m_text;
};

class WorkbookParser final : public XmlHandler {
public:
    bool found = false;
    std::optional<QString> rel_id;

private:
    void start(std::string_view name, std::span<const XmlAttribute> attrs) override {
        if (!found && !m_is_sheets.empty() && m_is_sheets.back() && is_m(name, "sheet")) {
            found = true;
            if (const auto id = attribute(attrs, rel_id_name()))
                rel_id = utf8_text(*id);
        }
        m_is_sheets.push_back(is_m(name, "sheets"));
    }
    void end() override { m_is_sheets.pop_back(); }
    std::vector<bool> m_is_sheets;
};

// Id -> Target of every child of the root; a later Id replaces an earlier one, and a
// relationship without Target is remembered as such.
class RelationshipsParser final : public XmlHandler {
public:
    QHash<QString, std::optional<QString>> map;

private:
    void start(std::string_view, std::span<const XmlAttribute> attrs) override {
        if (++m_depth != 2)
            return;
        if (const auto id = attribute(attrs, "Id")) {
            std::optional<QString> target;
            if (const auto t = attribute(attrs, "Target"))
                target = utf8_text(*t);
            map.insert(utf8_text(*id), target);
        }
    }
    void end() override { --m_depth; }
    int m_depth = 0;
};

QString part_name_for_target(const QString& target) {
    if (target.startsWith(u'/')) {
        qsizetype i = 0;
        while (i < target.size() && target[i] == u'/')
            ++i;
        return target.mid(i);
    }
    if (target.startsWith(u"xl/"))
        return target;
    return u"xl/" + target;
}

// A shared-string index: decimal, white space around and a sign allowed. -1 for an index
// that names no entry (negative, or past the end); nullopt for text that is no number.
std::optional<qint64> shared_index(QStringView raw, qint64 table_size) {
    const QStringView text = raw.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i >= text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        if (value <= table_size)
            value = value * 10 + (c - u'0');
    }
    if (negative && value != 0)
        return -1;
    return value < table_size ? value : -1;
}

// Column of a reference given as bytes; -1 when it is not letters followed by a digit.
qint64 ref_column(std::string_view ref) {
    size_t i = 0;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z')))
        ++i;
    if (i == 0 || i >= ref.size() || ref[i] < '0' || ref[i] > '9')
        return -1;
    constexpr qint64 cap = std::numeric_limits<qint64>::max() / 64;
    qint64 value = 0;
    for (size_t k = 0; k < i; ++k)
        value = std::min(cap, value * 26 + ((ref[k] | 0x20) - 'a' + 1));
    return value - 1;
}

class SheetParser final : public XmlHandler {
public:
    explicit SheetParser(const std::vector<QString>& shared) : m_shared(shared) {
        m_stack.reserve(16);
    }
    Rows rows;

private:
    enum Kind : unsigned char { Other, SheetData, Row, Cell, V, Is, T };
    enum CellType : unsigned char { Plain, Shared, Inline };

    void start(std::string_view name, std::span<const XmlAttribute> attrs) override {
        const Kind parent = m_stack.empty() ? Other : m_stack.back();
        Kind kind = Other;
        if (parent == SheetData && is_m(name, "row")) {
            kind = Row;
            m_in_row = true;
            m_row.clear();
            m_next_col = 0;
        } else if (parent == Row && is_m(name, "c")) {
            kind = Cell;
            start_cell(attrs);
        } else if (parent == Cell && !m_seen_v && is_m(name, "v")) {
            kind = V;
            m_seen_v = true;
        } else if (parent == Cell && !m_seen_is && is_m(name, "is")) {
            kind = Is;
            m_seen_is = true;
            m_in_is = true;
        } else if (m_in_is && is_m(name, "t")) {
            kind = T;
        } else if (!m_in_row && is_m(name, "sheetData")) {
            kind = SheetData;
        }
        m_stack.push_back(kind);
        skim_ready = kind == SheetData && m_stack.size() < SKIM_MAX_DEPTH;
    }

    void fail(const QString& text) {
        if (failure.isEmpty())
            failure = text;
    }

    void start_cell(std::span<const XmlAttribute> attrs) {
        std::optional<std::string_view> r;
        m_type = Plain;
        for (const XmlAttribute& a : attrs) {
            if (a.name == "r") {
                r = a.value;
            } else if (a.name == "t") {
                const std::string_view t = a.value;
                m_type = t == "s" ? Shared : t == "inlineStr" ? Inline : Plain;
            }
        }
        m_ref = r ? std::string(*r) : std::string();
        const qint64 from_ref = r ? ref_column(*r) : -1;
        m_col = from_ref >= 0 ? from_ref : m_next_col;
        if (m_col >= XLSX_MAX_COLUMNS) {
            if (from_ref >= 0) {
                fail(QStringLiteral("The cell reference \"%1\" lies beyond column XFD, the last "
                                    "column a worksheet can have.")
                         .arg(utf8_text(m_ref).left(40)));
            } else {
                fail(
                    QStringLiteral("A row has cells beyond column XFD, the last column a "
                                   "worksheet can have."));
            }
        }
        m_v.clear();
        m_is_text.clear();
        m_seen_v = m_seen_is = m_in_is = false;
    }

    void text(std::string_view s) override {
        const Kind top = m_stack.empty() ? Other : m_stack.back();
        if (top == V) {
            m_v += s;
        } else if (top == T) {
            m_is_text += s;
        }
    }

    void end() override {
        const Kind kind = m_stack.back();
        m_stack.pop_back();
        skim_ready =
            !m_stack.empty() && m_stack.back() == SheetData && m_stack.size() < SKIM_MAX_DEPTH;
        if (kind == Is) {
            m_in_is = false;
        } else if (kind == Cell) {
            end_cell();
        } else if (kind == Row) {
            m_in_row = false;
            m_total_cells += qint64(m_row.size());
            if (m_total_cells > XLSX_MAX_CELLS) {
                fail(QStringLiteral("The worksheet holds more than %L1 cells, more than can be "
                                    "imported.")
                         .arg(XLSX_MAX_CELLS));
                return;
            }
            // one allocation per row: the cells were gathered in a reused buffer
            QStringList row;
            row.reserve(qsizetype(m_row.size()));
            for (QString& cell : m_row)
                row.append(std::move(cell));
            rows.push_back(std::move(row));
            m_row.clear();
        }
    }

    void end_cell() {
        QString value;
        if (m_type == Shared && !m_v.empty()) {
            const qint64 at = shared_index_of(m_v);
            if (at == NOT_A_NUMBER) {
                const QString where = m_ref.empty()
                                          ? QString()
                                          : QStringLiteral(" %1").arg(utf8_text(m_ref).left(40));
                fail(QStringLiteral("The shared-string cell%1 holds \"%2\", which is not a whole "
                                    "number.")
                         .arg(where, utf8_text(m_v).left(40)));
                return;
            }
            if (at >= 0)
                value = m_shared[size_t(at)];
        } else if (m_type == Inline) {
            value = shared_value(m_is_text);
        } else {
            value = shared_value(m_v);
        }
        if (size_t(m_col) >= m_row.size())
            m_row.resize(size_t(m_col) + 1);
        m_row[size_t(m_col)] = std::move(value);
        m_next_col = m_col + 1;
    }

    // Plain digits, the usual form, are read straight from the bytes.
    // -1 for an index that names no entry, NOT_A_NUMBER for text that is no number.
    static constexpr qint64 NOT_A_NUMBER = -2;
    qint64 shared_index_of(std::string_view v) const {
        const qint64 size = qint64(m_shared.size());
        if (v.size() <= 12 &&
            std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            qint64 value = 0;
            for (char c : v)
                value = value * 10 + (c - '0');
            return value < size ? value : -1;
        }
        return shared_index(utf8_text(v), size).value_or(NOT_A_NUMBER);
    }

    // Sheets repeat short values (dates, amounts, flags): one seen twice is kept, and equal
    // ones then share one string instead of each taking an allocation of its own. A value seen
    // once only costs its bytes in the slot, so columns of unique numbers do not churn it.
    QString shared_value(std::string_view v, bool ascii = false) {
        auto make = [ascii](std::string_view bytes) {
            return ascii ? QString::fromLatin1(bytes.data(), qsizetype(bytes.size()))
                         : utf8_text(bytes);
        };
        if (v.empty())
            return QString();
        if (v.size() > MAX_CACHED)
            return make(v);
        quint32 h = 2166136261u;
        for (char c : v)
            h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        CacheSlot& slot = m_cache[h & (CACHE_SLOTS - 1)];
        if (slot.length == v.size() && same_bytes(slot.bytes, v)) {
            if (slot.value.isNull())
                slot.value = make(v);
            return slot.value;
        }
        slot.length = unsigned(v.size());
        std::memcpy(slot.bytes, v.data(), v.size());
        if (!slot.value.isNull())
            slot.value = QString();
        return make(v);
    }
    static bool same_bytes(const char* a, std::string_view b) {
        for (size_t k = 0; k < b.size(); ++k) {
            if (a[k] != b[k])
                return false;
        }
        return true;
    }
    static constexpr size_t MAX_CACHED = 20;
    static constexpr size_t CACHE_SLOTS = 1024;
    struct CacheSlot {
        unsigned length = unsigned(-1);
        char bytes[MAX_CACHED];
        QString value;
    };
    std::vector<CacheSlot> m_cache = std::vector<CacheSlot>(CACHE_SLOTS);

    // Rows of the usual shape are read straight from the text: unprefixed row, c, v and f
    // elements in the main namespace, plain ASCII values without references, white space
    // between elements. A row that differs in any way, or that would fail, is left to the
    // reader, which reports the failure or reads the row through the events.
    static constexpr size_t SKIM_MAX_DEPTH = 256;
    struct SkimCell {
        std::string_view ref;  // no data when the cell has no r
        std::string_view v;
        CellType type = Plain;
        qint64 col = 0;
        qint64 index = -1;
    };
    std::vector<SkimCell> m_skim_cells;

    size_t skim(std::string_view doc, size_t pos, const XmlScope& scope) override {
        if (!default_is_main(scope))
            return pos;
        Skimmer k{doc, pos, scope};
        size_t done = pos;
        for (;;) {
            k.skip_space();
            if (!skim_row(k, m_skim_cells) || !commit_skimmed_row())
                return done;
            done = k.p;
        }
    }

    // One row element; false when it is not of the usual shape.
    // The cell as nearly every writer lays it out, <c r="B7" t="s"><v>12</v></c> with or
    // without t, matched literally; anything else leaves the position as it was.
    static bool quick_cell(Skimmer& k, std::string_view* ref, std::string_view* type,
                           std::string_view* v) {
        const std::string_view s = k.s;
        const size_t n = s.size();
        size_t p = k.p;
        auto literal = [&](std::string_view text) {
            if (n - p < text.size())
                return false;
            for (size_t i = 0; i < text.size(); ++i) {
                if (s[p + i] != text[i])
                    return false;
            }
            p += text.size();
            return true;
        };
        auto run = [&](auto accept) {
            const size_t b = p;
            while (p < n && accept(s[p]))
                ++p;
            return s.substr(b, p - b);
        };
        if (!literal("<c r=\""))
            return false;
        const size_t ref_begin = p;
        if (run([](char c) { return c >= 'A' && c <= 'Z'; }).empty() ||
            run([](char c) { return c >= '0' && c <= '9'; }).empty()) {
            return false;
        }
        const std::string_view r = s.substr(ref_begin, p - ref_begin);
        if (!literal("\""))
            return false;
        std::string_view t;
        if (literal(" t=\"")) {
            t = run([](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
            if (t.empty() || !literal("\""))
                return false;
        }
        if (!literal("><v>"))
            return false;
        const std::string_view text = run([](char c) { return Skimmer::is_text_byte(c); });
        if (!literal("</v></c>"))
            return false;
        *ref = r;
        *type = t;
        *v = text;
        k.p = p;
        return true;
    }

    static bool skim_row(Skimmer& k, std::vector<SkimCell>& cells) {
        cells.clear();
        if (!k.open_tag("row"))
            return false;
        bool empty = false;
        std::string_view r, t;
        if (!k.attributes(&empty, &r, &t))
            return false;
        if (empty)
            return true;
        for (;;) {
            k.skip_space();
            if (k.close_tag("row"))
                return true;
            SkimCell& cell = cells.emplace_back();
            std::string_view type;
            if (!quick_cell(k, &cell.ref, &type, &cell.v)) {
                if (!k.open_tag("c"))
                    return false;
                if (!k.attributes(&empty, &cell.ref, &type))
                    return false;
            } else {
                empty = true;  // read whole
            }
            if (type == "s")
                cell.type = Shared;
            else if (type == "inlineStr")
                cell.type = Inline;
            bool seen_v = false;
            while (!empty) {
                k.skip_space();
                if (k.close_tag("c"))
                    break;
                const bool is_v = k.open_tag("v");
                if (!is_v && !k.open_tag("f"))
                    return false;
                bool child_empty = false;
                std::string_view ignored_r, ignored_t;
                if (!k.attributes(&child_empty, &ignored_r, &ignored_t))
                    return false;
                std::string_view text;
                if (!child_empty && (!k.plain_text(&text) || !k.close_tag(is_v ? "v" : "f")))
                    return false;
                if (is_v && !seen_v) {
                    seen_v = true;
                    cell.v = text;
                }
            }
        }
    }

    bool commit_skimmed_row() {
        qint64 next = 0;
        qint64 width = 0;
        bool in_order = true;
        for (SkimCell& c : m_skim_cells) {
            const qint64 from_ref = c.ref.data() ? ref_column(c.ref) : -1;
            c.col = from_ref >= 0 ? from_ref : next;
            in_order = in_order && c.col == next;
            if (c.col >= XLSX_MAX_COLUMNS)
                return false;
            if (c.type == Shared && !c.v.empty()) {
                c.index = shared_index_of(c.v);
                if (c.index == NOT_A_NUMBER)
                    return false;
            }
            next = c.col + 1;
            width = std::max(width, next);
        }
        if (m_total_cells + width > XLSX_MAX_CELLS)
            return false;
        m_total_cells += width;
        auto value_of = [this](const SkimCell& c) {
            if (c.type == Shared && !c.v.empty())
                return c.index >= 0 ? m_shared[size_t(c.index)] : QString();
            if (c.type == Inline)
                return QString();            // an inline string without its is child
            return shared_value(c.v, true);  // skimmed text is ASCII
        };
        QStringList row;
        if (in_order) {
            // the usual case: every column once, left to right
            row.reserve(width);
            for (const SkimCell& c : m_skim_cells)
                row.emplaceBack(value_of(c));
        } else {
            row.resize(width);
            QString* cells = row.data();
            for (const SkimCell& c : m_skim_cells)
                cells[c.col] = value_of(c);
        }
        rows.push_back(std::move(row));
        return true;
    }

    const std::vector<QString>& m_shared;
    std::vector<Kind> m_stack;
    std::vector<QString> m_row;  // the row being read
    bool m_in_row = false;
    qint64 m_next_col = 0;
    qint64 m_total_cells = 0;
    // the cell being read
    qint64 m_col = 0;
    CellType m_type = Plain;
    std::string m_ref, m_v, m_is_text;
    bool m_seen_v = false, m_seen_is = false, m_in_is = false;
};

}  // namespace

qint64 _col_letters_to_index(QStringView letters) {
    constexpr qint64 cap = std::numeric_limits<qint64>::max() / 64;
    qint64 value = 0;
    for (QChar ch : letters) {
        const char16_t c = ch.unicode();
        const int place = (c >= u'a' && c <= u'z') ? c - u'a' + 1 : c - u'A' + 1;
        value = std::min(cap, value * 26 + place);
    }
    return value - 1;
}

qint64 _cell_col_index(std::optional<QStringView> ref, qint64 fallback) {
    if (!ref)
        return fallback;
    const QStringView r = *ref;
    qsizetype i = 0;
    auto is_letter = [](QChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    while (i < r.size() && is_letter(r[i]))
        ++i;
    if (i == 0 || i >= r.size() || r[i] < u'0' || r[i] > u'9')
        return fallback;
    return _col_letters_to_index(r.left(i));
}

Rows _read_sheet_xml(const QByteArray& xml, const std::vector<QString>& shared, bool full_only) {
    const QString name = QStringLiteral("sheet");
    if (!full_only)
        return std::move(read_part<SheetParser>(xml, name, shared)->rows);
    SheetParser handler(shared);
    parse_xml_full(xml, name, handler);
    return std::move(handler.rows);
}

std::vector<QString> _read_shared_strings_xml(const QByteArray& xml, bool full_only) {
    const QString name = QStringLiteral("sharedStrings");
    if (!full_only)
        return std::move(read_part<SharedStringsParser>(xml, name)->table);
    SharedStringsParser handler;
    parse_xml_full(xml, name, handler);
    return std::move(handler.table);
}

QByteArray read_zip_part(const QString& path, const QString& part) {
    const ZipArchive zip(path);
    const auto index = zip.locate(part);
    if (!index)
        throw ImportError(QStringLiteral("The archive has no part %1.").arg(part));
    return zip.read(*index, part);
}

Rows read_xlsx_rows(const QString& path) {
    const ZipArchive zip(path);
    auto required = [&zip](const QString& name) {
        const auto index = zip.locate(name);
        if (!index) {
            throw ImportError(
                QStringLiteral("The file is not an Excel workbook: it has no part %1.").arg(name));
        }
        return zip.read(*index, name);
    };

    const QString shared_name = QStringLiteral("xl/sharedStrings.xml");
    std::vector<QString> shared;
    if (const auto index = zip.locate(shared_name)) {
        shared = std::move(
            read_part<SharedStringsParser>(zip.read(*index, shared_name), shared_name)->table);
    }

    const QString workbook_name = QStringLiteral("xl/workbook.xml");
    const auto workbook = read_part<WorkbookParser>(required(workbook_name), workbook_name);
    if (!workbook->found)
        return {};

    const QString rels_name = QStringLiteral("xl/_rels/workbook.xml.rels");
    const auto rels = read_part<RelationshipsParser>(required(rels_name), rels_name);
    QString target = QStringLiteral("worksheets/sheet1.xml");
    if (workbook->rel_id) {
        const auto it = rels->map.constFind(*workbook->rel_id);
        if (it != rels->map.cend()) {
            if (!it.value()) {
                throw ImportError(QStringLiteral("The workbook's relationship %1 for its first "
                                                 "sheet has no target.")
                                      .arg(*workbook->rel_id));
            }
            target = *it.value();
        }
    }
    const QString part = part_name_for_target(target);
    const auto index = zip.locate(part);
    if (!index) {
        throw ImportError(
            QStringLiteral("The workbook has no part %1 for its first sheet.").arg(part));
    }
    auto sheet = read_part<SheetParser>(zip.read(*index, part), part, shared);
    return std::move(sheet->rows);
}

}  // namespace corvane
