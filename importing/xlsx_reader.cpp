#include "importing/xlsx_reader.h"

#include "importing/xml_parts.h"

#include <QFile>
#include <QHash>

#include <zip.h>

#include <algorithm>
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

// UTF-8 to QString keeping a leading U+FEFF, which QString::fromUtf8 would drop.
QString from_utf8(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        return QChar(0xFEFF) + QString::fromUtf8(bytes.data() + 3, qsizetype(bytes.size() - 3));
    }
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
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
    }
    void end() override {
        if (m_stack.back() == Si) {
            m_in_si = false;
            table.push_back(from_utf8(m_text));
        }
        m_stack.pop_back();
    }
    void text(std::string_view s) override {
        if (m_stack.back() == T)
            m_text += s;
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
                rel_id = from_utf8(*id);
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
                target = from_utf8(*t);
            map.insert(from_utf8(*id), target);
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
                         .arg(from_utf8(m_ref).left(40)));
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
            for (QString& cell : m_row) row.append(std::move(cell));
            rows.push_back(std::move(row));
            m_row.clear();
        }
    }

    void end_cell() {
        QString value;
        if (m_type == Shared && !m_v.empty()) {
            const auto at = shared_index_of(m_v);
            if (!at) {
                const QString where = m_ref.empty()
                                          ? QString()
                                          : QStringLiteral(" %1").arg(from_utf8(m_ref).left(40));
                fail(QStringLiteral("The shared-string cell%1 holds \"%2\", which is not a whole "
                                    "number.")
                         .arg(where, from_utf8(m_v).left(40)));
                return;
            }
            if (*at >= 0)
                value = m_shared[size_t(*at)];
        } else if (m_type == Inline) {
            value = shared_value(m_is_text);
        } else {
            value = shared_value(m_v);
        }
        if (size_t(m_col) >= m_row.size()) m_row.resize(size_t(m_col) + 1);
        m_row[size_t(m_col)] = std::move(value);
        m_next_col = m_col + 1;
    }

    // Plain digits, the usual form, are read straight from the bytes.
    std::optional<qint64> shared_index_of(std::string_view v) const {
        const qint64 size = qint64(m_shared.size());
        if (v.size() <= 12 &&
            std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            qint64 value = 0;
            for (char c : v)
                value = value * 10 + (c - '0');
            return value < size ? value : -1;
        }
        return shared_index(from_utf8(v), size);
    }

    // Sheets repeat short values (dates, amounts, flags): equal ones share one string
    // instead of each taking an allocation of its own.
    QString shared_value(std::string_view v) {
        if (v.empty())
            return QString();
        if (v.size() > MAX_CACHED)
            return from_utf8(v);
        quint32 h = 2166136261u;
        for (char c : v)
            h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        CacheSlot& slot = m_cache[h & (CACHE_SLOTS - 1)];
        if (slot.length == v.size() && std::memcmp(slot.bytes, v.data(), v.size()) == 0) {
            return slot.value;
        }
        slot.length = v.size();
        std::memcpy(slot.bytes, v.data(), v.size());
        slot.value = from_utf8(v);
        return slot.value;
    }
    static constexpr size_t MAX_CACHED = 24;
    static constexpr size_t CACHE_SLOTS = 4096;
    struct CacheSlot {
        size_t length = size_t(-1);
        char bytes[MAX_CACHED];
        QString value;
    };
    std::vector<CacheSlot> m_cache = std::vector<CacheSlot>(CACHE_SLOTS);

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
