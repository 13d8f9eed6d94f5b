#pragma once

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QWidget>

namespace corvane {

// A top-level window of the main window that is not modal and is freed when closed.
inline QWidget* new_tool_window(QWidget* owner, const QString& title, const char* name) {
    auto* window = new QWidget(owner, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    window->setObjectName(QString::fromLatin1(name));
    return window;
}

// A single-line entry about `chars` average characters wide.
inline QLineEdit* entry_of_width(int chars, const char* name) {
    auto* edit = new QLineEdit;
    edit->setObjectName(QString::fromLatin1(name));
    const QFontMetrics fm(edit->font());
    edit->setFixedWidth(fm.horizontalAdvance(QLatin1Char('0')) * chars + 8);
    return edit;
}

inline QLabel* gray_text(const QString& text) {
    auto* label = new QLabel(text);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, Qt::gray);
    label->setPalette(p);
    return label;
}

}  // namespace corvane
