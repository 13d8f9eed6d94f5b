#pragma once

#include "importing/rows.h"
#include "store/data_document.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <span>
#include <vector>

namespace corvane {

// What an import did, row by row.
struct ImportCounts {
    int added = 0;
    int skipped = 0;    // address already in the list (or earlier in the same file)
    int malformed = 0;  // no usable address
    bool operator==(const ImportCounts&) const = default;
};

// Appends members whose address is not known yet. Known addresses are those of the list
// when the merger was made plus every address it appended since. The caller holds the
// document lock for the merger's whole life.
class MemberMerger {
public:
    explicit MemberMerger(std::vector<MemberPtr>& members);
    bool is_known(const QString& email) const;
    // Appends a new member and returns true, or returns false when the address is known.
    bool add_if_new(const QString& first_name, const QString& last_name, const QString& email);

private:
    std::vector<MemberPtr>& m_members;
    QSet<QString> m_known;
};

// --- members.txt ---

// Rows of a members.txt text: ";"-separated, lenient double-quote rules, nothing skipped
// around delimiters; a byte-order mark stays in the first field.
Rows parse_members_text(QStringView text);

// The rows of a members.txt file. Throws ImportError when the file cannot be read or is
// not UTF-8; nothing has been changed then.
Rows read_members_file(const QString& path);

// Applies the members.txt rules to every row: blank first field passed over silently,
// fewer than three fields or no "@" in the address malformed, known addresses skipped.
ImportCounts merge_members_rows(std::vector<MemberPtr>& members, const Rows& rows);

// --- column-mapping import ---

inline const QStringList FIRST_NAME_KEYWORDS{QStringLiteral("first")};
inline const QStringList LAST_NAME_KEYWORDS{QStringLiteral("last")};
inline const QStringList EMAIL_KEYWORDS{QStringLiteral("email"), QStringLiteral("e-mail")};

struct ColumnChoice {
    int first_name = 0;
    int last_name = 0;
    int email = 0;
    bool operator==(const ColumnChoice&) const = default;
};

// Index of the first header that, trimmed and lower-cased, contains one of the keywords.
std::optional<int> guess_column_index(const QStringList& headers, const QStringList& keywords);

// Length of the longest row.
int column_count(const Rows& rows);

// "A".."Z" for 0..25, then the decimal number itself.
QString column_letter(int index);

// Labels of the drop-downs: "{letter} - {header}" (header trimmed, "(blank)" when missing
// or blank) with the header row, "Column {letter}" without.
QStringList column_labels(const Rows& rows, bool header_row);

// Guesses from the header row, or the defaults (0; 1 or 0; 2 or 0) where there is none.
ColumnChoice guess_columns(const Rows& rows, bool header_row);

// The rows after the header row when there is one, otherwise all rows.
std::span<const QStringList> data_rows(const Rows& rows, bool header_row);

// The first three data rows, cells joined with " | ", rows with line feeds, or
// "(no data rows)".
QString preview_text(const Rows& rows, bool header_row);

// Cell of a row, trimmed; "" past the end of the row.
QString cell(const QStringList& row, int column);

// Applies the mapping rules: rows with only blank cells passed over silently, an empty
// address or one without "@" malformed, known addresses skipped.
ImportCounts merge_mapped_rows(std::vector<MemberPtr>& members, std::span<const QStringList> rows,
                               const ColumnChoice& columns);

}  // namespace corvane
