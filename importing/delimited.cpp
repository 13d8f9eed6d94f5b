#include "importing/delimited.h"

#include "store/text_rules.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace corvane {

namespace {

bool is_line_end(QChar c) { return c == u'\n' || c == u'\r'; }

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence, -1 if none.
qsizetype first_invalid_utf8(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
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
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n) return i;
        if (p[i + 1] < lo || p[i + 1] > hi) return i;
        for (int k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
        }
        i += len;
    }
    return -1;
}

// Field counts per row of the sample under one dialect; rows without fields are left out.
std::vector<qsizetype> field_counts(QStringView sample, const CsvDialect& dialect) {
    std::vector<qsizetype> counts;
    for (const QStringList& row : parse_delimited(sample, dialect)) {
        if (!row.isEmpty()) counts.push_back(row.size());
    }
    return counts;
}

// True when every field after the first, in every row, begins with a space: the writer
// put a space after each delimiter.
bool spaces_follow_delimiters(QStringView sample, const CsvDialect& dialect) {
    bool any = false;
    for (const QStringList& row : parse_delimited(sample, dialect)) {
        for (qsizetype i = 1; i < row.size(); ++i) {
            if (!row[i].startsWith(u' ')) return false;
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
        if (s[i] != q) continue;
        qsizetype b = i;
        while (b > 0 && s[b - 1] == u' ') --b;
        if (b < i) {  // spaces in front only count after a delimiter
            if (b == 0 || !is_delim(s[b - 1])) continue;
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
        if (!closed) break;
        qsizetype k = j + 1;
        while (k < n && s[k] == u' ') ++k;
        if (k == n || is_delim(s[k]) || is_line_end(s[k])) {
            ++count;
            i = j;  // continue after this field
        }
    }
    return count;
}

}  // namespace

Rows parse_delimited(QStringView text, const CsvDialect& dialect) {
    const QChar D = dialect.delimiter;
    const QChar Q = dialect.quote;
    const qsizetype n = text.size();
    const QChar* data = text.data();
    Rows rows;
    qsizetype i = 0;

    // Index of the next delimiter or line end at or after from (n when none).
    auto field_end = [&](qsizetype from) {
        qsizetype k = from;
        while (k < n) {
            const QChar c = data[k];
            if (c == D || c == u'\n' || c == u'\r') break;
            ++k;
        }
        return k;
    };

    while (i < n) {
        if (data[i] == u'\n') {
            rows.emplace_back();
            ++i;
            continue;
        }
        if (data[i] == u'\r') {
            rows.emplace_back();
            ++i;
            if (i < n && data[i] == u'\n') ++i;
            continue;
        }
        QStringList row;
        bool after_delimiter = false;
        for (;;) {
            if (after_delimiter && dialect.skip_initial_space) {
                while (i < n && data[i] == u' ') ++i;
            }
            if (i < n && data[i] == Q) {
                QString field;
                ++i;
                for (;;) {
                    const qsizetype j = text.indexOf(Q, i);
                    if (j < 0) {  // still open at the end: the field ends there
                        field += text.mid(i);
                        i = n;
                        break;
                    }
                    field += text.mid(i, j - i);
                    i = j + 1;
                    if (dialect.doubling && i < n && data[i] == Q) {
                        field += Q;
                        ++i;
                        continue;
                    }
                    break;
                }
                const qsizetype k = field_end(i);
                if (k > i) field += text.mid(i, k - i);
                i = k;
                row.append(std::move(field));
            } else {
                const qsizetype k = field_end(i);
                row.append(text.mid(i, k - i).toString());
                i = k;
            }
            if (i >= n) break;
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
            if (data[i] == u'\r') {
                ++i;
                if (i < n && data[i] == u'\n') ++i;
            } else {
                ++i;
            }
            break;
        }
        rows.push_back(std::move(row));
    }
    return rows;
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
        if (counts.empty()) continue;
        std::map<qsizetype, int> freq;
        size_t split = 0;
        for (qsizetype c : counts) {
            if (c < 2) continue;
            ++freq[c];
            ++split;
        }
        if (split * 2 <= counts.size()) continue;  // the delimiter does not recur
        int mode_freq = 0;
        for (const auto& [c, f] : freq) mode_freq = std::max(mode_freq, f);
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
        const qsizetype at = first_invalid_utf8(bytes);
        throw ImportError(QStringLiteral("The file is not valid UTF-8 text (invalid byte at "
                                         "offset %1).")
                              .arg(std::max<qsizetype>(at, 0)));
    }
    return text;
}

QString read_utf8_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw ImportError(file.errorString());
    if (file.size() > MAX_TEXT_FILE_BYTES) {
        throw ImportError(QStringLiteral("The file is larger than %1 MiB.")
                              .arg(MAX_TEXT_FILE_BYTES / (1024 * 1024)));
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw ImportError(file.errorString());
    if (bytes.size() > MAX_TEXT_FILE_BYTES) {  // a file that grew, or a device without a size
        throw ImportError(QStringLiteral("The file is larger than %1 MiB.")
                              .arg(MAX_TEXT_FILE_BYTES / (1024 * 1024)));
    }
    return decode_utf8_strict(bytes);
}

Rows csv_rows_from_text(QStringView text) {
    if (text.startsWith(QChar(0xFEFF))) text = text.mid(1);
    QStringView sample = text.left(CSV_SAMPLE_CHARS);
    if (sample.size() < text.size()) {
        // drop the partial last line so that it cannot spoil the consistency count
        qsizetype cut = sample.size();
        while (cut > 0 && !is_line_end(sample[cut - 1])) --cut;
        if (cut > 0) sample = sample.left(cut);
    }
    const CsvDialect dialect = detect_dialect(sample);
    Rows rows = parse_delimited(text, dialect);
    std::erase_if(rows, [](const QStringList& row) {
        return std::all_of(row.cbegin(), row.cend(),
                           [](const QString& field) { return is_blank(field); });
    });
    return rows;
}

Rows read_csv_rows(const QString& path) {
    const QString text = read_utf8_file(path);
    return csv_rows_from_text(text);
}

}  // namespace corvane
