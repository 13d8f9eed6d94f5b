#include "importing/delimited.h"

#include "store/text_rules.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

namespace {

bool is_line_end(QChar c) {
    return c == u'\n' || c == u'\r';
}

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence, -1 if none.
qsizetype first_invalid_utf8(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        // plain ASCII eight bytes at a time
        while (i + 8 <= n) {
            quint64 word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= n)
            break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n)
            return i;
        if (p[i + 1] < lo || p[i + 1] > hi)
            return i;
        for (int k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF)
                return i;
        }
        i += len;
    }
    return -1;
}

QString invalid_utf8_text(qsizetype offset) {
    return QStringLiteral("The file is not valid UTF-8 text (invalid byte at offset %1).")
        .arg(offset);
}

// Field counts per row of the sample under one dialect; rows without fields are left out.
std::vector<qsizetype> field_counts(QStringView sample, const CsvDialect& dialect) {
    std::vector<qsizetype> counts;
    for (const QStringList& row : parse_delimited(sample, dialect)) {
        if (!row.isEmpty())
            counts.push_back(row.size());
    }
    return counts;
}

// True when every field after the first, in every row, begins with a space: the writer
// put a space after each delimiter.
bool spaces_follow_delimiters(QStringView sample, const CsvDialect& dialect) {
    bool any = false;
    for (const QStringList& row : parse_delimited(sample, dialect)) {
        for (qsizetype i = 1; i < row.size(); ++i) {
            if (!row[i].startsWith(u' '))
                return false;
            any = true;
        }
    }
    return any;
}

// Counts fields in the sample that are quoted with q: q at the start of a field (line start,
// or after a candidate delimiter and optional spaces) and a closing q followed by optional
// spaces and a delimiter, a line end or the end of the sample.
int quoted_field_count(QStringView s, QChar q) {
    auto is_delim = [](QChar c) { return c == u',' || c == u'\t' || c == u';'; };
    int count = 0;
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (s[i] != q)
            continue;
        qsizetype b = i;
        while (b > 0 && s[b - 1] == u' ')
            --b;
        if (b < i) {  // spaces in front only count after a delimiter
            if (b == 0 || !is_delim(s[b - 1]))
                continue;
        } else if (i > 0 && !is_delim(s[i - 1]) && !is_line_end(s[i - 1])) {
            continue;
        }
        // find the closing quote, skipping doubled ones
        qsizetype j = i + 1;
        bool closed = false;
        while (j < n) {
            if (s[j] == q) {
                if (j + 1 < n && s[j + 1] == q) {
                    j += 2;
                    continue;
                }
                closed = true;
                break;
            }
            ++j;
        }
        if (!closed)
            break;
        qsizetype k = j + 1;
        while (k < n && s[k] == u' ')
            ++k;
        if (k == n || is_delim(s[k]) || is_line_end(s[k])) {
            ++count;
            i = j;  // continue after this field
        }
    }
    return count;
}

}  // namespace

namespace {

// The two text forms the reader works on: decoded UTF-16, and UTF-8 bytes already known to
// be valid (delimiters and quotes are ASCII, so they never occur inside a multi-byte form).
struct Utf16Text {
    using Unit = char16_t;
    using Buffer = QString;
    static void append(Buffer& b, const Unit* p, qsizetype n) {
        b.append(reinterpret_cast<const QChar*>(p), n);
    }
    static void append_unit(Buffer& b, Unit c) { b.append(QChar(c)); }
    QString finish(Buffer& b) { return std::move(b); }
    QString make(const Unit* p, qsizetype n) {
        return n == 0 ? QString() : QString(reinterpret_cast<const QChar*>(p), n);
    }
};

struct Utf8Text {
    using Unit = char;
    using Buffer = std::string;
    static void append(Buffer& b, const Unit* p, qsizetype n) { b.append(p, size_t(n)); }
    static void append_unit(Buffer& b, Unit c) { b += c; }
    QString finish(Buffer& b) { return make(b.data(), qsizetype(b.size())); }

    QString make(const Unit* p, qsizetype n) {
        if (n == 0)
            return QString();
        if (n > MAX_SHARED)
            return decode(p, n);
        // Member lists repeat short values (first names, towns, "paid"): equal short fields
        // share one string instead of each taking an allocation of its own.
        quint32 h = 2166136261u;
        for (qsizetype k = 0; k < n; ++k)
            h = (h ^ static_cast<unsigned char>(p[k])) * 16777619u;
        Slot& slot = m_slots[h & (SLOTS - 1)];
        if (slot.length == n && std::memcmp(slot.bytes, p, size_t(n)) == 0)
            return slot.value;
        slot.length = n;
        std::memcpy(slot.bytes, p, size_t(n));
        slot.value = decode(p, n);
        return slot.value;
    }

private:
    static QString decode(const Unit* p, qsizetype n) {
        // QString::fromUtf8 would drop a leading U+FEFF; a field keeps it
        if (n >= 3 && p[0] == '\xEF' && p[1] == '\xBB' && p[2] == '\xBF') {
            return QChar(0xFEFF) + QString::fromUtf8(p + 3, n - 3);
        }
        return QString::fromUtf8(p, n);
    }
    static constexpr qsizetype MAX_SHARED = 24;
    static constexpr size_t SLOTS = 4096;
    struct Slot {
        qsizetype length = -1;
        char bytes[MAX_SHARED];
        QString value;
    };
    std::vector<Slot> m_slots = std::vector<Slot>(SLOTS);
};

QString too_many_cells_text(qint64 max_cells) {
    return QStringLiteral("The file holds more than %L1 cells, more than can be imported.")
        .arg(max_cells);
}

template <class Text>
Rows parse_units(Text& text, const typename Text::Unit* data, qsizetype n,
                 const CsvDialect& dialect, qint64 max_cells) {
    using Unit = typename Text::Unit;
    const Unit D = Unit(dialect.delimiter.unicode());
    const Unit Q = Unit(dialect.quote.unicode());
    const Unit LF = Unit('\n'), CR = Unit('\r'), SPACE = Unit(' ');
    Rows rows;
    qsizetype i = 0;
    qsizetype last_width = 0;  // rows tend to be alike: saves regrowing each one
    qint64 cells = 0;

    // Index of the next delimiter or line end at or after from (n when none).
    auto field_end = [&](qsizetype from) {
        qsizetype k = from;
        while (k < n) {
            const Unit c = data[k];
            if (c == D || c == LF || c == CR)
                break;
            ++k;
        }
        return k;
    };

    while (i < n) {
        if (data[i] == LF) {
            rows.emplace_back();
            ++i;
            continue;
        }
        if (data[i] == CR) {
            rows.emplace_back();
            ++i;
            if (i < n && data[i] == LF)
                ++i;
            continue;
        }
        QStringList row;
        row.reserve(last_width);
        bool after_delimiter = false;
        for (;;) {
            if (after_delimiter && dialect.skip_initial_space) {
                while (i < n && data[i] == SPACE)
                    ++i;
            }
            if (i < n && data[i] == Q) {
                typename Text::Buffer field;
                ++i;
                for (;;) {
                    const Unit* hit = std::char_traits<Unit>::find(data + i, size_t(n - i), Q);
                    if (!hit) {  // still open at the end: the field ends there
                        Text::append(field, data + i, n - i);
                        i = n;
                        break;
                    }
                    const qsizetype j = hit - data;
                    Text::append(field, data + i, j - i);
                    i = j + 1;
                    if (dialect.doubling && i < n && data[i] == Q) {
                        Text::append_unit(field, Q);
                        ++i;
                        continue;
                    }
                    break;
                }
                const qsizetype k = field_end(i);
                if (k > i)
                    Text::append(field, data + i, k - i);
                i = k;
                row.append(text.finish(field));
            } else {
                const qsizetype k = field_end(i);
                row.append(text.make(data + i, k - i));
                i = k;
            }
            if (++cells > max_cells)
                throw ImportError(too_many_cells_text(max_cells));
            if (i >= n)
                break;
            if (data[i] == D) {
                ++i;
                after_delimiter = true;
                if (i >= n) {  // a delimiter at the very end still opens an empty field
                    row.append(QString());
                    break;
                }
                continue;
            }
            // line end
            if (data[i] == CR) {
                ++i;
                if (i < n && data[i] == LF)
                    ++i;
            } else {
                ++i;
            }
            break;
        }
        last_width = std::min<qsizetype>(row.size(), 256);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Drops rows whose fields are all blank.
void drop_blank_rows(Rows& rows) {
    std::erase_if(rows, [](const QStringList& row) {
        return std::all_of(row.cbegin(), row.cend(),
                           [](const QString& field) { return is_blank(field); });
    });
}

// The sample for detection: the first CSV_SAMPLE_CHARS characters, less a partial last line
// when the text goes on, so that it cannot spoil the consistency count.
QStringView sample_of(QStringView sample, bool text_goes_on) {
    if (text_goes_on) {
        qsizetype cut = sample.size();
        while (cut > 0 && !is_line_end(sample[cut - 1]))
            --cut;
        if (cut > 0)
            return sample.left(cut);
    }
    return sample;
}

}  // namespace

Rows parse_delimited(QStringView text, const CsvDialect& dialect, qint64 max_cells) {
    Utf16Text units;
    return parse_units(units, reinterpret_cast<const char16_t*>(text.utf16()), text.size(), dialect,
                       max_cells);
}

CsvDialect detect_dialect(QStringView sample) {
    const CsvDialect fallback;
    const QStringView s = sample;

    const QChar quote =
        quoted_field_count(s, u'\'') > quoted_field_count(s, u'"') ? QChar(u'\'') : QChar(u'"');

    // Order of preference on equal fit. A delimiter fits when it splits most rows; the better
    // fit splits more rows, then splits more of them into the same number of fields. Ragged
    // rows (a short last column, a stray extra field) do not spoil the choice.
    const std::array<QChar, 3> candidates{QChar(u','), QChar(u'\t'), QChar(u';')};
    std::pair<size_t, int> best_score{0, 0};
    std::optional<CsvDialect> best;
    for (QChar d : candidates) {
        CsvDialect dialect{d, quote, true, false};
        dialect.skip_initial_space = spaces_follow_delimiters(s, dialect);
        const std::vector<qsizetype> counts = field_counts(s, dialect);
        if (counts.empty())
            continue;
        std::map<qsizetype, int> freq;
        size_t split = 0;
        for (qsizetype c : counts) {
            if (c < 2)
                continue;
            ++freq[c];
            ++split;
        }
        if (split * 2 <= counts.size())
            continue;  // the delimiter does not recur
        int mode_freq = 0;
        for (const auto& [c, f] : freq)
            mode_freq = std::max(mode_freq, f);
        const std::pair<size_t, int> score{split, mode_freq};
        if (!best || score > best_score) {
            best = dialect;
            best_score = score;
        }
    }
    return best ? *best : fallback;
}

QString decode_utf8_strict(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom |
                                                     QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw ImportError(invalid_utf8_text(std::max<qsizetype>(first_invalid_utf8(bytes), 0)));
    }
    return text;
}

QString read_utf8_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ImportError(file.errorString());
    if (file.size() > MAX_TEXT_FILE_BYTES) {
        throw ImportError(QStringLiteral("The file is larger than %1 MiB.")
                              .arg(MAX_TEXT_FILE_BYTES / (1024 * 1024)));
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw ImportError(file.errorString());
    if (bytes.size() > MAX_TEXT_FILE_BYTES) {  // a file that grew, or a device without a size
        throw ImportError(QStringLiteral("The file is larger than %1 MiB.")
                              .arg(MAX_TEXT_FILE_BYTES / (1024 * 1024)));
    }
    return decode_utf8_strict(bytes);
}

Rows read_csv_rows(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ImportError(file.errorString());
    if (file.size() > MAX_TEXT_FILE_BYTES) {
        throw ImportError(QStringLiteral("The file is larger than %1 MiB.")
                              .arg(MAX_TEXT_FILE_BYTES / (1024 * 1024)));
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw ImportError(file.errorString());
    if (bytes.size() > MAX_TEXT_FILE_BYTES) {
        throw ImportError(QStringLiteral("The file is larger than %1 MiB.")
                              .arg(MAX_TEXT_FILE_BYTES / (1024 * 1024)));
    }
    // Validated once; then the bytes are read directly, each field decoded on its own, which
    // spares a second copy of a large file.
    const qsizetype bad = first_invalid_utf8(bytes);
    if (bad >= 0)
        throw ImportError(invalid_utf8_text(bad));
    std::string_view text(bytes.constData(), size_t(bytes.size()));
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);

    // the first CSV_SAMPLE_CHARS characters (code points, each counted once)
    size_t end = 0;
    int chars = 0;
    while (end < text.size() && chars < CSV_SAMPLE_CHARS) {
        const auto c = static_cast<unsigned char>(text[end]);
        end += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++chars;
    }
    end = std::min(end, text.size());
    Utf8Text units;
    const QString head = units.make(text.data(), qsizetype(end));
    const CsvDialect dialect = detect_dialect(sample_of(head, end < text.size()));

    Rows rows = parse_units(units, text.data(), qsizetype(text.size()), dialect, MAX_IMPORT_CELLS);
    drop_blank_rows(rows);
    return rows;
}

}  // namespace corvane
