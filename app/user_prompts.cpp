/*
 * Puts the prompt interface onto real Qt dialogs: message methods go to QMessageBox, file choices
 * to QFileDialog and URL opening to QDesktopServices. Every file dialog gets its filters through
 * qt_filter_string. save_file builds its own dialog rather than using a static helper, so it can
 * switch on save mode, keep the overwrite question and set a default suffix.
 */
#include "user_prompts.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace corvane {

// Example: {"Text files", "*.txt *.csv"} and {"All", "*"} give "Text files (*.txt *.csv);;All
// (*)"; an empty list gives an empty string.
QString qt_filter_string(const QList<FileFilter>& filters) {
    QStringList parts;
    for (const auto& f : filters)
        parts << f.name + u" (" + f.patterns + u')';
    return parts.join(u";;");
}

void QtUserPrompts::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtUserPrompts::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

// True only for the Yes button; any other result of the box counts as no.
bool QtUserPrompts::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

QString QtUserPrompts::open_file(QWidget* parent, const QString& title,
                                 const QList<FileFilter>& filters) {
    return QFileDialog::getOpenFileName(parent, title, QString(), qt_filter_string(filters));
}

QStringList QtUserPrompts::open_files(QWidget* parent, const QString& title,
                                      const QList<FileFilter>& filters) {
    return QFileDialog::getOpenFileNames(parent, title, QString(), qt_filter_string(filters));
}

QString QtUserPrompts::save_file(QWidget* parent, const QString& title,
                                 const QList<FileFilter>& filters, const QString& default_suffix) {
    QFileDialog dialog(parent, title, QString(), qt_filter_string(filters));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    QString suffix = default_suffix;
    // Dropping one leading dot turns ".csv" into "csv" and leaves "csv" unchanged.
    if (suffix.startsWith(u'.'))
        suffix.remove(0, 1);
    dialog.setDefaultSuffix(suffix);
    // Cancelling, or accepting with no file chosen, yields an empty string.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

void QtUserPrompts::open_url(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

}  // namespace corvane
