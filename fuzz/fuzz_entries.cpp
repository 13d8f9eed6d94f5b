/*
 * Drives each parser with fuzzer bytes and checks properties that must hold for any input. Inputs
 * that carry several values are split at NUL bytes. Readers that take a path get the bytes through
 * a per-process scratch file, and workbook parts are first packed into an in-memory ZIP. A caught
 * ImportError, TemplateError, SubjectError or ImapError ends a run normally; a failed check prints
 * what broke and aborts.
 */
#include "fuzz/fuzz_entries.h"

#include "compose/body_rendering.h"
#include "importing/delimited.h"
#include "importing/member_import.h"
#include "importing/xlsx_reader.h"
#include "mail/imap_parser.h"
#include "mail/subject_decoding.h"
#include "store/data_document.h"
#include "store/text_rules.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QList>
#include <QSet>
#include <QString>

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace corvane::fuzz {
namespace {

// A broken invariant: report it and abort so that the fuzzer keeps the input.
[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) finding(what);
}

QByteArrayView bytes_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), qsizetype(size)};
}

// Splits the input at NUL bytes into at most `count` pieces (missing pieces empty).
QList<QByteArray> pieces(const std::uint8_t* data, std::size_t size, int count) {
    // Only the first count-1 NULs split, so the last piece keeps any further NUL bytes. With count
    // 3, "a\0b" gives "a", "b" and "", and "a\0b\0c\0d" gives "a", "b" and "c\0d".
    QList<QByteArray> out;
    QByteArrayView rest = bytes_of(data, size);
    while (out.size() < count - 1) {
        const qsizetype at = rest.indexOf('\0');
        if (at < 0) break;
        out.append(rest.first(at).toByteArray());
        rest = rest.sliced(at + 1);
    }
    out.append(rest.toByteArray());
    while (out.size() < count) out.append(QByteArray());
    return out;
}

// A file of this process for readers that take a path.
QString scratch_file(const char* suffix) {
    // The process id keeps concurrent fuzz processes apart. Within one process, each call with the
    // same suffix names the same file, which the next input overwrites.
    const QString dir = QDir::tempPath();
    return dir + QStringLiteral("/corvane-fuzz-%1%2")
                     .arg(qint64(::getpid()))
                     .arg(QString::fromLatin1(suffix));
}

void write_file(const QString& path, QByteArrayView bytes) {
    QFile file(path);
    // Truncate matters because the scratch file is reused: without it, a shorter input would keep
    // the tail of a longer earlier one.
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "scratch file opens");
    check(file.write(bytes.data(), bytes.size()) == bytes.size(), "scratch file written");
}

// Every new member has an address no other member shares.
void check_distinct_addresses(const std::vector<MemberPtr>& members) {
    QSet<QString> keys;
    for (const auto& m : members) {
        const QString key = address_key(m->email());
        check(!keys.contains(key), "no address is added twice");
        keys.insert(key);
    }
}

// The column-mapping import over rows a reader returned, with every choice of columns the
// dialog could offer for a small sheet.
void mapped_import(const Rows& rows) {
    // Each input is checked twice, first taking the first row as column labels, then as data.
    for (bool header : {true, false}) {
        const int columns = column_count(rows);
        const QStringList labels = column_labels(rows, header);
        check(labels.size() == columns, "one label per column");
        const ColumnChoice guess = guess_columns(rows, header);
        check(guess.first_name >= 0 && guess.last_name >= 0 && guess.email >= 0,
              "guessed columns are indices");
        (void)preview_text(rows, header);
        const auto data = data_rows(rows, header);
        std::vector<MemberPtr> members;
        const ImportCounts counts = merge_mapped_rows(members, data, guess);
        check(counts.added == int(members.size()), "every added row is a member");
        // Each data row may be counted at most once, as added, skipped or malformed. Rows counted
        // in none of them are allowed, hence "<=" rather than equality.
        check(counts.added + counts.skipped + counts.malformed <= int(data.size()),
              "no row counted twice");
        check_distinct_addresses(members);
        for (const auto& m : members) check(m->email().contains(u'@'), "addresses hold an @");
    }
}

}  // namespace

void data_json(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    DataDocument doc = document_from_json_text(text);
    // An input the reader rejects as unusable is an ordinary outcome; every other one must survive
    // writing and reading back.
    if (!doc.unusable_file_reason.isEmpty()) return;
    // What is written must read back to the same document and be written the same way.
    const std::string written = document_to_json_text(doc);
    DataDocument again = document_from_json_text(written);
    check(again.unusable_file_reason.isEmpty(), "a written file reads back");
    // The second writing is compared with the first, not with the input. So input formatting may
    // differ, but the writer must reach a fixed point after one pass.
    check(document_to_json_text(again) == written, "writing is stable");
    check(again.members.size() == doc.members.size(), "members survive a round trip");
    (void)doc.recipients();
}

void members_text(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(bytes_of(data, size));
    const Rows rows = parse_members_text(text);
    std::vector<MemberPtr> members;
    const ImportCounts counts = merge_members_rows(members, rows);
    check(counts.added == int(members.size()), "every added row is a member");
    check(counts.added + counts.skipped + counts.malformed <= int(rows.size()),
          "no row counted twice");
    check_distinct_addresses(members);
    // A second pass over the same rows adds nobody.
    const ImportCounts second = merge_members_rows(members, rows);
    // Each row that could be added was added by the first pass, so the second must find every such
    // address already present.
    check(second.added == 0, "a second import adds nobody");
}

void csv_rows(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView bytes = bytes_of(data, size);
    const QString path = scratch_file(".csv");
    write_file(path, bytes);
    Rows rows;
    // An ImportError is an ordinary outcome for bad bytes; any other exception escapes the entry
    // and counts as a finding.
    try {
        rows = read_csv_rows(path);
    } catch (const ImportError&) {
        return;
    }
    mapped_import(rows);
    // The detected dialect read over the decoded text directly.
    const QString text = decode_utf8_strict(bytes.toByteArray());
    const CsvDialect dialect = detect_dialect(QStringView(text).left(CSV_SAMPLE_CHARS));
    (void)parse_delimited(text, dialect);
}

namespace {

// Packs parts into a ZIP held in memory.
QByteArray zip_of(const QList<std::pair<const char*, QByteArray>>& parts) {
    // The archive is written into a growable memory buffer. zip_source_keep adds a reference, so
    // the buffer outlives zip_close and can be read back.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    check(buffer != nullptr, "zip buffer");
    zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    check(zip != nullptr, "zip opens");
    zip_source_keep(buffer);
    for (const auto& [name, bytes] : parts) {
        // With 0 as the last argument, each source borrows the bytes without freeing them. libzip
        // reads them during zip_close, while parts is still alive.
        zip_source_t* source = zip_source_buffer(zip, bytes.constData(), bytes.size(), 0);
        check(source != nullptr && zip_file_add(zip, name, source, ZIP_FL_OVERWRITE) >= 0,
              "zip part added");
    }
    check(zip_close(zip) == 0, "zip written");
    QByteArray out;
    check(zip_source_open(buffer) == 0, "zip buffer opens");
    zip_stat_t st;
    zip_stat_init(&st);
    check(zip_source_stat(buffer, &st) == 0, "zip buffer size");
    out.resize(qsizetype(st.size));
    check(zip_source_read(buffer, out.data(), st.size) == zip_int64_t(st.size), "zip read");
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

}  // namespace

// Input starting with "PK" is the workbook file itself; anything else is the four parts of
// a workbook, separated by NUL bytes, so that mutations reach the XML behind the deflate.
void xlsx_rows(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView bytes = bytes_of(data, size);
    QByteArray file;
    // Input that already starts as a ZIP archive is passed to the reader unchanged.
    if (bytes.startsWith("PK")) {
        file = bytes.toByteArray();
    } else {
        const QList<QByteArray> p = pieces(data, size, 4);
        file = zip_of({{"xl/workbook.xml", p[0]},
                       {"xl/_rels/workbook.xml.rels", p[1]},
                       {"xl/worksheets/sheet1.xml", p[2]},
                       {"xl/sharedStrings.xml", p[3]}});
    }
    const QString path = scratch_file(".xlsx");
    write_file(path, file);
    Rows rows;
    try {
        rows = read_xlsx_rows(path);
    } catch (const ImportError&) {
        return;
    }
    mapped_import(rows);
}

// Template, first name and recipient address, separated by NUL bytes.
void render(const std::uint8_t* data, std::size_t size) {
    const QList<QByteArray> p = pieces(data, size, 3);
    const QString tpl = QString::fromUtf8(p[0]);
    const QString first = QString::fromUtf8(p[1]);
    // Only the recipient varies. Whatever bytes it holds, the link must contain no double quote,
    // angle bracket or space, since it is placed inside href="...".
    const QString link =
        build_unsubscribe_link(QStringLiteral("club@example.org"), QString::fromUtf8(p[2]));
    check(!link.contains(u'"') && !link.contains(u'<') && !link.contains(u' '),
          "the link is safe in an attribute");
    RenderedBodies bodies;
    try {
        bodies = render_bodies(tpl, first, link);
    } catch (const TemplateError& e) {
        check(!e.text().isEmpty(), "template errors say what is wrong");
        return;
    }
    if (!tpl.contains(u'{') && !tpl.contains(u'}'))
        check(bodies.plain == tpl, "a template without fields is the plain body");
    // The only markup in the HTML body is what the program put there.
    QString html = bodies.html;
    // Removing the one anchor and every <br> leaves only text taken from the template and the
    // name. Any < or > still there was inserted unescaped.
    html.remove(QStringLiteral("<a href=\"") + link + QStringLiteral("\">Unsubscribe</a>"));
    html.remove(QStringLiteral("<br>"));
    check(!html.contains(u'<') && !html.contains(u'>'), "inserted text is escaped");
}

void subject(const std::uint8_t* data, std::size_t size) {
    try {
        const QByteArrayView raw = bytes_of(data, size);
        const QString text = decode_subject(raw);
        // Printable ASCII on one line without encoded words reads as itself.
        bool plain = !raw.contains("=?");
        for (char c : raw) plain = plain && c >= 0x20 && c < 0x7f;
        if (plain) check(text == QString::fromLatin1(raw), "plain subjects are kept");
    } catch (const SubjectError& e) {
        check(!e.text().isEmpty(), "subject errors say what is wrong");
    }
    // A charset name and bytes.
    const QList<QByteArray> p = pieces(data, size, 2);
    if (p[0].size() > 40) return;
    try {
        (void)decode_charset(p[1], p[0]);
    } catch (const SubjectError&) {
    }
}

void imap_reply(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView bytes = bytes_of(data, size);
    try {
        const ImapResponse r = parse_imap_response(bytes);
        if (r.kind == ImapResponse::Kind::Tagged) check(!r.tag.isEmpty(), "tagged has a tag");
    } catch (const ImapError&) {
    }
    try {
        // The parser is given the bound 1 << 20, which is 1048576, and any size it returns must
        // lie between 0 and that bound.
        const auto n = literal_size_at_line_end(bytes, 1 << 20);
        if (n) check(*n >= 0 && *n <= (1 << 20), "literal size within bounds");
    } catch (const ImapError&) {
    }
    // A quoted argument reads back as the same bytes.
    if (const auto quoted = imap_quoted(bytes)) {
        const QByteArray line = "* SEARCH " + *quoted + "\r\n";
        ImapResponse r;
        try {
            r = parse_imap_response(line);
        } catch (const ImapError&) {
            finding("a quoted string parses");
        }
        check(r.data.size() == 1 && r.data[0].kind == ImapValue::Kind::String &&
                  r.data[0].text == bytes.toByteArray(),
              "a quoted string reads back");
    }
}

Entry entry_named(const char* name) {
    struct Named {
        const char* name;
        Entry entry;
    };
    static const Named all[] = {{"data_json", data_json},   {"members_text", members_text},
                                {"csv_rows", csv_rows},     {"xlsx_rows", xlsx_rows},
                                {"render", render},         {"subject", subject},
                                {"imap_reply", imap_reply}};
    // A linear strcmp over the seven names; an unknown name gives nullptr.
    for (const auto& n : all)
        if (std::strcmp(n.name, name) == 0) return n.entry;
    return nullptr;
}

}  // namespace corvane::fuzz
