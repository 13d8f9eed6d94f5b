#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>
#include <vector>

namespace corvane {

// Rows of text as the readers return them: each row a list of cells, rows of any length.
using Rows = std::vector<QStringList>;

// No reader returns more cells than this (padding included): a hostile file of nothing but
// delimiters or far-right cell references would otherwise exhaust memory.
inline constexpr qint64 MAX_IMPORT_CELLS = 16'000'000;

// A file the importers could not read; text() is shown to the user as it is.
class ImportError : public std::runtime_error {
public:
    explicit ImportError(const QString& text)
        : std::runtime_error(text.toStdString()), m_text(text) {}
    QString text() const { return m_text; }

private:
    QString m_text;
};

// An export file that could not be created or written.
class ExportError : public std::runtime_error {
public:
    explicit ExportError(const QString& text)
        : std::runtime_error(text.toStdString()), m_text(text) {}
    QString text() const { return m_text; }

private:
    QString m_text;
};

}  // namespace corvane
