#pragma once

#include "importing/rows.h"

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QStringView>

namespace corvane {

// How a delimited text is read.
struct CsvDialect {
    QChar delimiter = u',';
    QChar quote = u'"';
    bool doubling = true;             // two quotes inside a quoted field stand for one
    bool skip_initial_space = false;  // spaces right after a delimiter are dropped

    bool operator==(const CsvDialect&) const = default;
};

// Text files larger than this are refused rather than read into memory.
inline constexpr qint64 MAX_TEXT_FILE_BYTES = qint64(256) * 1024 * 1024;

// Candidates and how many characters detection looks at.
inline constexpr int CSV_SAMPLE_CHARS = 4096;

// Reads the lenient quoting rules: a field that starts with the quote runs to its closing
// quote, text after that is appended, a quote anywhere else is ordinary, an unclosed quote
// runs to the end. LF, CR LF and a lone CR end rows outside quotes; an empty line gives a
// row without fields. Fields are returned untrimmed. Throws ImportError past max_cells.
Rows parse_delimited(QStringView text, const CsvDialect& dialect,
                     qint64 max_cells = MAX_IMPORT_CELLS);

// Picks delimiter (comma, tab, semicolon; that preference on ties), quote character,
// doubling and space skipping from a sample. Falls back to the comma dialect.
CsvDialect detect_dialect(QStringView sample);

// Whole file as UTF-8. A byte-order mark is kept. Throws ImportError when the file cannot
// be read, is too large, or is not valid UTF-8.
QString read_utf8_file(const QString& path);

// Strict UTF-8 decoding of bytes; throws ImportError naming the first bad byte.
QString decode_utf8_strict(const QByteArray& bytes);

// The rows of a comma-, tab- or semicolon-delimited UTF-8 file, one byte-order mark removed,
// blank rows dropped, fields untrimmed. Throws ImportError.
Rows read_csv_rows(const QString& path);

}  // namespace corvane
