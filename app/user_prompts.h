#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

class QWidget;

namespace corvane {

// One named file-type filter of a file dialog, e.g. {"Text files", "*.txt"}.
struct FileFilter {
    QString name;
    QString patterns;  // space-separated glob patterns
};

// Every message box, file dialog and URL opening goes through here, so that tests can
// answer them in advance and see what was asked.
class UserPrompts {
public:
    virtual ~UserPrompts() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;

    // "" when cancelled.
    virtual QString open_file(QWidget* parent, const QString& title,
                              const QList<FileFilter>& filters) = 0;
    // Empty when cancelled.
    virtual QStringList open_files(QWidget* parent, const QString& title,
                                   const QList<FileFilter>& filters) = 0;
    // Asks before overwriting; adds default_suffix (e.g. ".csv") to a name typed without
    // one. "" when cancelled.
    virtual QString save_file(QWidget* parent, const QString& title,
                              const QList<FileFilter>& filters, const QString& default_suffix) = 0;

    virtual void open_url(const QUrl& url) = 0;
};

// The real dialogs.
class QtUserPrompts : public UserPrompts {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    QString open_file(QWidget* parent, const QString& title,
                      const QList<FileFilter>& filters) override;
    QStringList open_files(QWidget* parent, const QString& title,
                           const QList<FileFilter>& filters) override;
    QString save_file(QWidget* parent, const QString& title, const QList<FileFilter>& filters,
                      const QString& default_suffix) override;
    void open_url(const QUrl& url) override;
};

// "Name (a b)" entries joined by ";;", as Qt's file dialogs take them.
QString qt_filter_string(const QList<FileFilter>& filters);

}  // namespace corvane
