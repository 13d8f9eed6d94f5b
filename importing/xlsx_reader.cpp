#include "importing/xlsx_reader.h"

#include <QFile>
#include <QHash>
#include <QXmlStreamReader>

#include <zip.h>

#include <algorithm>
#include <limits>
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
        if (index < 0) return std::nullopt;
        return zip_uint64_t(index);
    }

    // The inflated part, within the size and ratio limits.
    QByteArray read(zip_uint64_t index, const QString& name) const {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(m_zip, index, 0, &st) != 0) throw failure(name, zip_strerror(m_zip));
        const qint64 compressed =
            (st.valid & ZIP_STAT_COMP_SIZE) ? qint64(std::min<zip_uint64_t>(
                                                  st.comp_size, zip_uint64_t(XLSX_MAX_PART_BYTES)))
                                            : 0;
        zip_file_t* file = zip_fopen_index(m_zip, index, 0);
        if (!file) throw failure(name, zip_strerror(m_zip));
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
            if (got == 0) break;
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

// Parser set up the same way for every part; DTD entity declarations are refused so that
// no entity expansion can blow up.
class PartReader {
public:
    PartReader(const QByteArray& bytes, QString name) : xml(bytes), m_name(std::move(name)) {
        xml.setNamespaceProcessing(true);
        xml.setEntityExpansionLimit(1024);
    }

    // Next token; throws on a refused DTD.
    QXmlStreamReader::TokenType next() {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::DTD && !xml.entityDeclarations().isEmpty()) {
            throw ImportError(QStringLiteral("The workbook part %1 declares XML entities, which "
                                             "a workbook never does; it is not read.")
                                  .arg(m_name));
        }
        return token;
    }
    bool done() const { return xml.atEnd(); }
    void finish() const {
        if (xml.hasError()) {
            throw ImportError(QStringLiteral("The workbook part %1 is not well-formed XML: %2 "
                                             "(line %3, column %4).")
                                  .arg(m_name, xml.errorString())
                                  .arg(xml.lineNumber())
                                  .arg(xml.columnNumber()));
        }
    }
    bool is_m(QStringView local) const {
        return xml.name() == local && xml.namespaceUri() == XLSX_NS.m;
    }

    QXmlStreamReader xml;

private:
    QString m_name;
};

// An attribute's value, matched by namespace and local name; the view lives as long as attrs.
std::optional<QStringView> attribute(const QXmlStreamAttributes& attrs, QStringView ns,
                                     QStringView name) {
    for (const QXmlStreamAttribute& a : attrs) {
        if (a.name() == name && a.namespaceUri() == ns) return a.value();
    }
    return std::nullopt;
}

std::vector<QString> read_shared_strings(const QByteArray& bytes) {
    enum Kind : unsigned char { Other, Si, T };
    std::vector<QString> table;
    PartReader p(bytes, QStringLiteral("xl/sharedStrings.xml"));
    std::vector<Kind> stack;
    bool in_si = false;
    while (!p.done()) {
        switch (p.next()) {
            case QXmlStreamReader::StartElement: {
                Kind kind = Other;
                if (stack.size() == 1 && p.is_m(u"si")) {
                    kind = Si;
                    in_si = true;
                    table.emplace_back();
                } else if (in_si && p.is_m(u"t")) {
                    kind = T;
                }
                stack.push_back(kind);
                break;
            }
            case QXmlStreamReader::EndElement:
                if (!stack.empty()) {
                    if (stack.back() == Si) in_si = false;
                    stack.pop_back();
                }
                break;
            case QXmlStreamReader::Characters:
                if (!stack.empty() && stack.back() == T) table.back() += p.xml.text();
                break;
            default:
                break;
        }
    }
    p.finish();
    return table;
}

struct FirstSheet {
    bool found = false;
    std::optional<QString> rel_id;
};

FirstSheet read_first_sheet(const QByteArray& bytes) {
    PartReader p(bytes, QStringLiteral("xl/workbook.xml"));
    std::vector<bool> is_sheets;  // per open element
    FirstSheet first;
    while (!p.done()) {
        switch (p.next()) {
            case QXmlStreamReader::StartElement: {
                if (!first.found && !is_sheets.empty() && is_sheets.back() && p.is_m(u"sheet")) {
                    first.found = true;
                    const auto attrs = p.xml.attributes();
                    if (const auto id = attribute(attrs, XLSX_NS.rel, u"id")) {
                        first.rel_id = id->toString();
                    }
                }
                is_sheets.push_back(p.is_m(u"sheets"));
                break;
            }
            case QXmlStreamReader::EndElement:
                if (!is_sheets.empty()) is_sheets.pop_back();
                break;
            default:
                break;
        }
    }
    p.finish();
    return first;
}

// Id -> Target of every child of the root; a later Id replaces an earlier one, and a
// relationship without Target is remembered as such.
QHash<QString, std::optional<QString>> read_relationships(const QByteArray& bytes) {
    PartReader p(bytes, QStringLiteral("xl/_rels/workbook.xml.rels"));
    QHash<QString, std::optional<QString>> map;
    int depth = 0;
    while (!p.done()) {
        switch (p.next()) {
            case QXmlStreamReader::StartElement:
                ++depth;
                if (depth == 2) {
                    const auto attrs = p.xml.attributes();
                    if (const auto id = attribute(attrs, {}, u"Id")) {
                        std::optional<QString> target;
                        if (const auto t = attribute(attrs, {}, u"Target")) target = t->toString();
                        map.insert(id->toString(), target);
                    }
                }
                break;
            case QXmlStreamReader::EndElement:
                --depth;
                break;
            default:
                break;
        }
    }
    p.finish();
    return map;
}

QString part_name_for_target(const QString& target) {
    if (target.startsWith(u'/')) {
        qsizetype i = 0;
        while (i < target.size() && target[i] == u'/') ++i;
        return target.mid(i);
    }
    if (target.startsWith(u"xl/")) return target;
    return u"xl/" + target;
}

// Reads a shared-string index: decimal, white space around and a sign allowed. Returns -1
// for an index that can name no entry (negative, or too large to matter).
qint64 shared_index(QStringView raw, qint64 table_size, const QString& ref) {
    const QStringView text = raw.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i >= text.size()) i = -1;
    qint64 value = 0;
    for (qsizetype k = i; k >= 0 && k < text.size(); ++k) {
        const char16_t c = text[k].unicode();
        if (c < u'0' || c > u'9') {
            i = -1;
            break;
        }
        if (value <= table_size) value = value * 10 + (c - u'0');
    }
    if (i < 0) {
        const QString where = ref.isEmpty() ? QString() : QStringLiteral(" %1").arg(ref);
        throw ImportError(QStringLiteral("The shared-string cell%1 holds \"%2\", which is not a "
                                         "whole number.")
                              .arg(where, raw.left(40).toString()));
    }
    if (negative && value != 0) return -1;
    return value < table_size ? value : -1;
}

Rows read_sheet_rows(const QByteArray& bytes, const QString& name,
                     const std::vector<QString>& shared) {
    enum Kind : unsigned char { Other, SheetData, Row, Cell, V, Is, T };
    enum CellType : unsigned char { Plain, Shared, Inline };
    PartReader p(bytes, name);
    std::vector<Kind> stack;
    stack.reserve(16);
    Rows rows;
    QStringList row;
    bool in_row = false;
    qint64 next_col = 0;
    qint64 total_cells = 0;

    // the cell being read
    qint64 col = 0;
    CellType type = Plain;
    QString ref;
    QString v_text, is_text;
    bool seen_v = false, seen_is = false, in_is = false;

    while (!p.done()) {
        switch (p.next()) {
            case QXmlStreamReader::StartElement: {
                const Kind parent = stack.empty() ? Other : stack.back();
                Kind kind = Other;
                if (parent == SheetData && p.is_m(u"row")) {
                    kind = Row;
                    in_row = true;
                    row = QStringList();
                    next_col = 0;
                } else if (parent == Row && p.is_m(u"c")) {
                    kind = Cell;
                    const auto attrs = p.xml.attributes();
                    std::optional<QStringView> r;
                    type = Plain;
                    for (const QXmlStreamAttribute& a : attrs) {
                        if (!a.namespaceUri().isEmpty()) continue;
                        if (a.name() == u"r") {
                            r = a.value();
                        } else if (a.name() == u"t") {
                            type = a.value() == u"s"           ? Shared
                                   : a.value() == u"inlineStr" ? Inline
                                                               : Plain;
                        }
                    }
                    ref = r ? r->toString() : QString();
                    const qint64 from_ref = _cell_col_index(r, -1);
                    col = from_ref >= 0 ? from_ref : next_col;
                    if (col >= XLSX_MAX_COLUMNS) {
                        if (from_ref >= 0) {
                            throw ImportError(QStringLiteral(
                                                  "The cell reference \"%1\" lies beyond column "
                                                  "XFD, the last column a worksheet can have.")
                                                  .arg(r->left(40).toString()));
                        }
                        throw ImportError(QStringLiteral("A row has cells beyond column XFD, the "
                                                         "last column a worksheet can have."));
                    }
                    v_text.clear();
                    is_text.clear();
                    seen_v = seen_is = in_is = false;
                } else if (parent == Cell && !seen_v && p.is_m(u"v")) {
                    kind = V;
                    seen_v = true;
                } else if (parent == Cell && !seen_is && p.is_m(u"is")) {
                    kind = Is;
                    seen_is = true;
                    in_is = true;
                } else if (in_is && p.is_m(u"t")) {
                    kind = T;
                } else if (!in_row && p.is_m(u"sheetData")) {
                    kind = SheetData;
                }
                stack.push_back(kind);
                break;
            }
            case QXmlStreamReader::Characters: {
                const Kind top = stack.empty() ? Other : stack.back();
                if (top == V) {
                    v_text += p.xml.text();
                } else if (top == T) {
                    is_text += p.xml.text();
                }
                break;
            }
            case QXmlStreamReader::EndElement: {
                if (stack.empty()) break;
                const Kind kind = stack.back();
                stack.pop_back();
                if (kind == Is) {
                    in_is = false;
                } else if (kind == Cell) {
                    QString value;
                    if (type == Shared && !v_text.isEmpty()) {
                        const qint64 at = shared_index(v_text, qint64(shared.size()), ref);
                        if (at >= 0) value = shared[size_t(at)];
                    } else if (type == Inline) {
                        value = is_text;
                    } else {
                        value = v_text;
                    }
                    if (col >= row.size()) row.resize(qsizetype(col) + 1);
                    row[qsizetype(col)] = std::move(value);
                    next_col = col + 1;
                } else if (kind == Row) {
                    in_row = false;
                    total_cells += row.size();
                    if (total_cells > XLSX_MAX_CELLS) {
                        throw ImportError(QStringLiteral("The worksheet holds more than %L1 "
                                                         "cells, more than can be imported.")
                                              .arg(XLSX_MAX_CELLS));
                    }
                    rows.push_back(std::move(row));
                    row = QStringList();
                }
                break;
            }
            default:
                break;
        }
    }
    p.finish();
    return rows;
}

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
    if (!ref) return fallback;
    const QStringView r = *ref;
    qsizetype i = 0;
    auto is_letter = [](QChar c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
    };
    while (i < r.size() && is_letter(r[i])) ++i;
    if (i == 0 || i >= r.size() || r[i] < u'0' || r[i] > u'9') return fallback;
    return _col_letters_to_index(r.left(i));
}

QByteArray read_zip_part(const QString& path, const QString& part) {
    const ZipArchive zip(path);
    const auto index = zip.locate(part);
    if (!index) throw ImportError(QStringLiteral("The archive has no part %1.").arg(part));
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

    std::vector<QString> shared;
    const QString shared_name = QStringLiteral("xl/sharedStrings.xml");
    if (const auto index = zip.locate(shared_name)) {
        shared = read_shared_strings(zip.read(*index, shared_name));
    }

    const FirstSheet sheet = read_first_sheet(required(QStringLiteral("xl/workbook.xml")));
    if (!sheet.found) return {};

    const auto rels = read_relationships(required(QStringLiteral("xl/_rels/workbook.xml.rels")));
    QString target = QStringLiteral("worksheets/sheet1.xml");
    if (sheet.rel_id) {
        const auto it = rels.constFind(*sheet.rel_id);
        if (it != rels.cend()) {
            if (!it.value()) {
                throw ImportError(QStringLiteral("The workbook's relationship %1 for its first "
                                                 "sheet has no target.")
                                      .arg(*sheet.rel_id));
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
    return read_sheet_rows(zip.read(*index, part), part, shared);
}

}  // namespace corvane
