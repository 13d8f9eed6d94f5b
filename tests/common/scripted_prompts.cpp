/*
 * Stands in for the app's user prompts in tests. Each prompt method records a Call with its kind
 * string, title, text, filters and default suffix in order. It then takes its answer from the
 * matching queue, filled in advance by the test. An empty queue gives No or an empty result, so an
 * unplanned question acts as cancelled.
 */
#include "scripted_prompts.h"

namespace corvane::testing {

// Filters the recorded calls by kind and keeps their order, so tests can index the result, e.g.
// calls_of("yes_no")[0].
QList<ScriptedPrompts::Call> ScriptedPrompts::calls_of(const QString& kind) const {
    QList<Call> out;
    for (const auto& c : calls)
        if (c.kind == kind)
            out << c;
    return out;
}

void ScriptedPrompts::information(QWidget*, const QString& title, const QString& text) {
    calls << Call{QStringLiteral("information"), title, text, {}, {}};
}

void ScriptedPrompts::error(QWidget*, const QString& title, const QString& text) {
    calls << Call{QStringLiteral("error"), title, text, {}, {}};
}

bool ScriptedPrompts::ask_yes_no(QWidget*, const QString& title, const QString& text) {
    calls << Call{QStringLiteral("yes_no"), title, text, {}, {}};
    // Each call takes one queued answer, so two questions need two answers queued; a missing
    // answer counts as No.
    return yes_no_answers.isEmpty() ? false : yes_no_answers.dequeue();
}

QString ScriptedPrompts::open_file(QWidget*, const QString& title,
                                   const QList<FileFilter>& filters) {
    calls << Call{QStringLiteral("open_file"), title, {}, filters, {}};
    return open_file_answers.isEmpty() ? QString() : open_file_answers.dequeue();
}

QStringList ScriptedPrompts::open_files(QWidget*, const QString& title,
                                        const QList<FileFilter>& filters) {
    calls << Call{QStringLiteral("open_files"), title, {}, filters, {}};
    return open_files_answers.isEmpty() ? QStringList() : open_files_answers.dequeue();
}

QString ScriptedPrompts::save_file(QWidget*, const QString& title, const QList<FileFilter>& filters,
                                   const QString& default_suffix) {
    calls << Call{QStringLiteral("save_file"), title, {}, filters, default_suffix};
    return save_file_answers.isEmpty() ? QString() : save_file_answers.dequeue();
}

void ScriptedPrompts::open_url(const QUrl& url) {
    // The URL is stored in the text field because open_url has no title or message.
    calls << Call{QStringLiteral("open_url"), {}, url.toString(), {}, {}};
}

}  // namespace corvane::testing
