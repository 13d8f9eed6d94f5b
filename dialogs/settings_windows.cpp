// The account settings window and the template editor.
#include "app/corvane_app.h"
#include "dialogs/dialog_util.h"
#include "store/text_rules.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocument>
#include <QVBoxLayout>

#include <limits>

namespace corvane {

// Where the provider lets a user make an app password.
static const QString APP_PASSWORD_PAGE = QStringLiteral("myaccount.google.com/apppasswords");

// Turns the pause text into whole seconds, never below one. After trim_text, anything but an
// optional sign and digits gives 4, so "2.5" or "" yields 4. "0" and "-3" yield 1, and " 7 "
// yields 7.
long long parse_pause_seconds(const QString& text) {
    static const QRegularExpression whole(QStringLiteral("^[+-]?[0-9]+$"));
    const QString t = trim_text(text);
    if (!whole.match(t).hasMatch())
        return 4;
    bool ok = false;
    long long value = t.toLongLong(&ok);
    if (!ok)  // more digits than fit: the sign decides which end it is held at
        value = t.startsWith(u'-') ? 1 : std::numeric_limits<long long>::max();
    return value < 1 ? 1 : value;
}

// Turns the stored pause into entry text. A missing value shows as 4, the parser's own default. A
// string shows as stored, and any other JSON value, such as the number 12, shows as its serialized
// form "12".
static QString pause_text(const Json& value) {
    if (value.is_null())
        return QStringLiteral("4");
    if (value.is_string())
        return json_text(value);
    return QString::fromStdString(value.dump());
}

// Builds the account settings window from a snapshot of the stored address, password and pause.
// The edited values are written back only when Save is clicked.
QWidget* CorvaneApp::open_settings() {
    QWidget* window = new_tool_window(root, QStringLiteral("Gmail Settings"), "settings_window");
    auto* grid = new QGridLayout(window);
    // The fixed-size constraint pins the window to its layout's size hint, so the user cannot
    // resize it.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    QString address, password, pause;
    {
        // The three values are copied under the data lock, so the widgets start from one
        // consistent snapshot and the lock is not held while the window is built.
        std::lock_guard guard(data->lock);
        address = data->settings.gmail_address();
        password = data->settings.app_password();
        pause = pause_text(data->settings.seconds_between_sends());
    }

    // Puts the label right-aligned in column 0 and the entry in a padded cell in column 1. The
    // entry is left-aligned there, so a narrow entry keeps its own width.
    auto add_row = [grid](int row, const QString& text, QLineEdit* edit) {
        auto* label = new QLabel(text);
        label->setContentsMargins(6, 4, 6, 4);
        grid->addWidget(label, row, 0, Qt::AlignRight | Qt::AlignVCenter);
        auto* cell = new QWidget;
        auto* box = new QVBoxLayout(cell);
        box->setContentsMargins(6, 4, 6, 4);
        box->addWidget(edit, 0, Qt::AlignLeft);
        grid->addWidget(cell, row, 1);
    };
    QLineEdit* address_entry = entry_of_width(35, "address_entry");
    address_entry->setText(address);
    QLineEdit* password_entry = entry_of_width(35, "password_entry");
    // The password is only masked; saving without editing writes the same text back, after
    // trimming.
    password_entry->setEchoMode(QLineEdit::Password);
    password_entry->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    password_entry->setText(password);
    QLineEdit* pause_entry = entry_of_width(10, "pause_entry");
    pause_entry->setText(pause);
    add_row(0, QStringLiteral("Gmail Address:"), address_entry);
    add_row(1, QStringLiteral("App Password:"), password_entry);
    add_row(2, QStringLiteral("Seconds Between Sends:"), pause_entry);

    QLabel* note = gray_text(QStringLiteral("App Password: ") + APP_PASSWORD_PAGE +
                             QStringLiteral("\n(requires 2-Step Verification enabled first)"));
    note->setObjectName(QStringLiteral("note"));
    note->setContentsMargins(6, 0, 6, 6);
    grid->addWidget(note, 3, 0, 1, 2);

    auto* save = new QPushButton(QStringLiteral("Save"));
    save->setObjectName(QStringLiteral("save_button"));
    auto* save_cell = new QWidget;
    auto* save_box = new QVBoxLayout(save_cell);
    save_box->setContentsMargins(0, 10, 0, 10);
    save_box->addWidget(save, 0, Qt::AlignCenter);
    grid->addWidget(save_cell, 4, 0, 1, 2);

    // save_and_close
    connect(save, &QPushButton::clicked, window, [=, this] {
        {
            // The lambda holds copies of the widget pointers, and window is the connection's
            // context, so the connection ends with the window. The guard covers only the setters;
            // _save runs after it is released.
            std::lock_guard guard(data->lock);
            data->settings.set_gmail_address(trim_text(address_entry->text()));
            data->settings.set_app_password(trim_text(password_entry->text()));
            // Unparseable pause text is stored as 4 seconds rather than rejected, and the entry is
            // not updated to show the stored value.
            data->settings.set_seconds_between_sends(parse_pause_seconds(pause_entry->text()));
        }
        // On failure the window stays open; memory already holds the new values.
        if (_save())
            window->close();
    });
    window->show();
    return window;
}

// Builds the template editor from a snapshot of subject and body taken under the data lock. Both
// are stored only when Save is clicked.
QWidget* CorvaneApp::open_template_editor() {
    QWidget* window =
        new_tool_window(root, QStringLiteral("Edit Email Template"), "template_window");
    window->resize(520, 620);
    auto* box = new QVBoxLayout(window);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);

    QString subject, body;
    {
        std::lock_guard guard(data->lock);
        subject = data->settings.subject();
        body = data->settings.body_template();
    }

    auto* subject_label = new QLabel(QStringLiteral("Subject:"));
    subject_label->setContentsMargins(6, 6, 6, 0);
    box->addWidget(subject_label, 0, Qt::AlignLeft);
    auto* subject_entry = new QLineEdit(subject);
    subject_entry->setObjectName(QStringLiteral("subject_entry"));
    // The minimum width is sixty widths of the digit zero in the entry's own font, so it follows
    // the font size.
    subject_entry->setMinimumWidth(
        subject_entry->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 60);
    auto* subject_cell = new QWidget;
    auto* subject_box = new QVBoxLayout(subject_cell);
    subject_box->setContentsMargins(6, 0, 6, 0);
    subject_box->addWidget(subject_entry);
    box->addWidget(subject_cell);

    auto* body_label = new QLabel(
        QStringLiteral("Body (use {first_name} and {unsubscribe_link} as placeholders):"));
    body_label->setContentsMargins(6, 10, 6, 0);
    box->addWidget(body_label, 0, Qt::AlignLeft);
    auto* body_edit = new QPlainTextEdit;
    body_edit->setObjectName(QStringLiteral("body_edit"));
    body_edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    body_edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    body_edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_edit->setPlainText(body);
    auto* body_cell = new QWidget;
    auto* body_box = new QVBoxLayout(body_cell);
    body_box->setContentsMargins(6, 6, 6, 6);
    body_box->addWidget(body_edit);
    box->addWidget(body_cell, 1);

    QLabel* note = gray_text(
        QStringLiteral("{unsubscribe_link} renders as a clickable \"Unsubscribe\" link in the\n"
                       "email. Images added under Tools > Manage Attachments are embedded\n"
                       "automatically after this text - no placeholder needed for them."));
    note->setObjectName(QStringLiteral("note"));
    note->setContentsMargins(6, 0, 6, 4);
    box->addWidget(note, 0, Qt::AlignLeft);

    auto* save = new QPushButton(QStringLiteral("Save"));
    save->setObjectName(QStringLiteral("save_button"));
    auto* save_cell = new QWidget;
    auto* save_box = new QVBoxLayout(save_cell);
    save_box->setContentsMargins(0, 6, 0, 6);
    save_box->addWidget(save, 0, Qt::AlignCenter);
    box->addWidget(save_cell);

    // save_and_close
    connect(save, &QPushButton::clicked, window, [=, this] {
        // The raw text keeps no-break spaces that toPlainText() would turn into spaces.
        QString text = body_edit->document()->toRawText();
        // The raw text separates paragraphs with U+2029, so each one becomes LF; "Hi", U+2029,
        // "Bye" is stored as "Hi\nBye".
        text.replace(QChar::ParagraphSeparator, u'\n');
        {
            std::lock_guard guard(data->lock);
            // Only the subject is trimmed; the body is stored as typed, leading and trailing blank
            // lines included.
            data->settings.set_subject(trim_text(subject_entry->text()));
            data->settings.set_body_template(text);
        }
        // As in the settings window, a failed _save leaves the editor open with the new values
        // already in memory.
        if (_save())
            window->close();
    });
    window->show();
    return window;
}

}  // namespace corvane
