#pragma once

#include "app/user_prompts.h"

#include <QList>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace corvane::testing {

// Answers every prompt from queues filled in advance and records each question.
// An unexpected question (nothing queued) gets the "cancel"/"No" answer and is recorded.
class ScriptedPrompts : public UserPrompts {
public:
    struct Call {
        QString kind;  // information, error, yes_no, open_file, open_files, save_file, open_url
        QString title;
        QString text;  // message text, or the URL
        QList<FileFilter> filters;
        QString default_suffix;
    };

    QQueue<bool> yes_no_answers;
    QQueue<QString> open_file_answers;
    QQueue<QStringList> open_files_answers;
    QQueue<QString> save_file_answers;
    QList<Call> calls;

    QList<Call> calls_of(const QString& kind) const;
    void clear() { calls.clear(); }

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

}  // namespace corvane::testing
