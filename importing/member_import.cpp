#include "importing/member_import.h"

#include "importing/delimited.h"
#include "store/text_rules.h"

#include <algorithm>

namespace corvane {

MemberMerger::MemberMerger(std::vector<MemberPtr>& members) : m_members(members) {
    m_known.reserve(qsizetype(members.size()));
    for (const MemberPtr& member : members)
        m_known.insert(address_key(member->email()));
}

bool MemberMerger::is_known(const QString& email) const {
    return m_known.contains(address_key(email));
}

bool MemberMerger::add_if_new(const QString& first_name, const QString& last_name,
                              const QString& email) {
    QString key = address_key(email);
    if (m_known.contains(key))
        return false;
    m_members.push_back(MemberRecord::make_new(first_name, last_name, email));
    m_known.insert(std::move(key));
    return true;
}

Rows parse_members_text(QStringView text) {
    return parse_delimited(text, CsvDialect{u';', u'"', true, false});
}

Rows read_members_file(const QString& path) {
    return parse_members_text(read_utf8_file(path));
}

ImportCounts merge_members_rows(std::vector<MemberPtr>& members, const Rows& rows) {
    ImportCounts counts;
    MemberMerger merger(members);
    for (const QStringList& row : rows) {
        if (row.isEmpty() || is_blank(row[0]))
            continue;
        if (row.size() < 3) {
            ++counts.malformed;
            continue;
        }
        const QString email = trim_text(row[2]);
        if (!email.contains(u'@')) {
            ++counts.malformed;
            continue;
        }
        if (merger.add_if_new(trim_text(row[0]), trim_text(row[1]), email)) {
            ++counts.added;
        } else {
            ++counts.skipped;
        }
    }
    return counts;
}

std::optional<int> guess_column_index(const QStringList& headers, const QStringList& keywords) {
    for (int i = 0; i < headers.size(); ++i) {
        const QString header = trim_text(headers[i]).toLower();
        for (const QString& keyword : keywords) {
            if (header.contains(keyword))
                return i;
        }
    }
    return std::nullopt;
}

int column_count(const Rows& rows) {
    qsizetype widest = 0;
    for (const QStringList& row : rows)
        widest = std::max(widest, row.size());
    return int(widest);
}

QString column_letter(int index) {
    if (index >= 0 && index < 26)
        return QString(QChar(u'A' + index));
    return QString::number(index);
}

QStringList column_labels(const Rows& rows, bool header_row) {
    const int count = column_count(rows);
    QStringList labels;
    labels.reserve(count);
    for (int i = 0; i < count; ++i) {
        if (header_row) {
            const QString header = cell(rows.front(), i);
            labels.append(column_letter(i) + u" - " +
                          (header.isEmpty() ? QStringLiteral("(blank)") : header));
        } else {
            labels.append(u"Column " + column_letter(i));
        }
    }
    return labels;
}

ColumnChoice guess_columns(const Rows& rows, bool header_row) {
    const int count = column_count(rows);
    ColumnChoice choice{0, count > 1 ? 1 : 0, count > 2 ? 2 : 0};
    if (header_row && !rows.empty()) {
        const QStringList& headers = rows.front();
        if (auto i = guess_column_index(headers, FIRST_NAME_KEYWORDS))
            choice.first_name = *i;
        if (auto i = guess_column_index(headers, LAST_NAME_KEYWORDS))
            choice.last_name = *i;
        if (auto i = guess_column_index(headers, EMAIL_KEYWORDS))
            choice.email = *i;
    }
    return choice;
}

std::span<const QStringList> data_rows(const Rows& rows, bool header_row) {
    std::span<const QStringList> all(rows);
    if (header_row && !all.empty())
        return all.subspan(1);
    return all;
}

QString preview_text(const Rows& rows, bool header_row) {
    const auto data = data_rows(rows, header_row);
    if (data.empty())
        return QStringLiteral("(no data rows)");
    QStringList lines;
    for (const QStringList& row : data.first(std::min<size_t>(3, data.size()))) {
        lines.append(row.join(u" | "));
    }
    return lines.join(u'\n');
}

QString cell(const QStringList& row, int column) {
    if (column < 0 || column >= row.size())
        return QString();
    return trim_text(row[column]);
}

ImportCounts merge_mapped_rows(std::vector<MemberPtr>& members, std::span<const QStringList> rows,
                               const ColumnChoice& columns) {
    ImportCounts counts;
    MemberMerger merger(members);
    for (const QStringList& row : rows) {
        if (std::all_of(row.cbegin(), row.cend(), [](const QString& c) { return is_blank(c); })) {
            continue;
        }
        const QString email = cell(row, columns.email);
        if (email.isEmpty() || !email.contains(u'@')) {
            ++counts.malformed;
            continue;
        }
        if (merger.add_if_new(cell(row, columns.first_name), cell(row, columns.last_name), email)) {
            ++counts.added;
        } else {
            ++counts.skipped;
        }
    }
    return counts;
}

}  // namespace corvane
