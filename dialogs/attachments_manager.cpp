// The window that edits the attachment list; every change is saved at once.
#include "app/corvane_app.h"
#include "dialogs/dialog_util.h"
#include "store/text_rules.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollBar>

namespace corvane {

// Builds a non-modal window over the saved attachment paths with Add and Remove buttons. Each add
// or remove that changes something rewrites the whole stored list at once through persist. The
// window frees itself when closed, and the returned pointer is only valid until then.
QWidget* CorvaneApp::open_attachments_manager() {
    QWidget* window =
        new_tool_window(root, QStringLiteral("Manage Attachments"), "attachments_window");
    window->setFixedSize(520, 940);
    auto* grid = new QGridLayout(window);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    auto* intro = new QLabel(
        QStringLiteral("Images (.png/.jpg/.jpeg/.gif/.bmp) are embedded inline in the email.\n"
                       "Other files (PDF, docs, etc.) are added as regular attachments.\n"
                       "Changes here save immediately."));
    intro->setContentsMargins(8, 8, 8, 4);
    grid->addWidget(intro, 0, 0, 1, 2, Qt::AlignLeft);

    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("attachment_list"));
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Ten text lines plus the frame on both sides and four pixels; e.g. line spacing 16 and frame
    // 1 give 160 + 2 + 4 = 166.
    list->setFixedHeight(list->fontMetrics().lineSpacing() * 10 + 2 * list->frameWidth() + 4);
    {
        // The list is copied from the settings once, under the shared lock; later changes made
        // elsewhere do not show until the window is opened again.
        std::lock_guard guard(data->lock);
        list->addItems(data->settings.attachments());
    }
    auto* list_cell = new QWidget;
    auto* list_box = new QGridLayout(list_cell);
    list_box->setContentsMargins(8, 4, 0, 4);
    list_box->addWidget(list);
    grid->addWidget(list_cell, 1, 0);
    // The list's own bar is hidden, and this separate bar in the second column mirrors it. The
    // three connections keep range and value in step both ways, and setValue with an unchanged
    // value emits nothing, so they do not loop.
    auto* scroll = new QScrollBar(Qt::Vertical);
    QScrollBar* inner = list->verticalScrollBar();
    connect(inner, &QScrollBar::rangeChanged, scroll, &QScrollBar::setRange);
    connect(inner, &QScrollBar::valueChanged, scroll, &QScrollBar::setValue);
    connect(scroll, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    auto* scroll_cell = new QWidget;
    auto* scroll_box = new QGridLayout(scroll_cell);
    scroll_box->setContentsMargins(0, 4, 8, 4);
    scroll_box->addWidget(scroll);
    grid->addWidget(scroll_cell, 1, 1);

    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(0);
    auto* add = new QPushButton(QStringLiteral("Add File(s)..."));
    add->setObjectName(QStringLiteral("add_button"));
    auto* remove = new QPushButton(QStringLiteral("Remove Selected"));
    remove->setObjectName(QStringLiteral("remove_button"));
    row->addStretch(1);
    row->addSpacing(4);
    row->addWidget(add);
    row->addSpacing(8);
    row->addWidget(remove);
    row->addSpacing(4);
    row->addStretch(1);
    grid->addWidget(buttons, 2, 0, 1, 2);

    auto* close = new QPushButton(QStringLiteral("Close"));
    close->setObjectName(QStringLiteral("close_button"));
    auto* close_cell = new QWidget;
    auto* close_box = new QHBoxLayout(close_cell);
    close_box->setContentsMargins(0, 6, 0, 6);
    close_box->addWidget(close, 0, Qt::AlignCenter);
    grid->addWidget(close_cell, 3, 0, 1, 2);
    // The empty row takes all spare height, so the rows above stay packed at the top.
    grid->setRowStretch(4, 1);

    // Reads the rows in display order and hands the whole list to the settings. Then it saves and
    // updates the main window's label and log. Every handler that changes the list must call this,
    // or the change lives only in the widget.
    auto persist = [this, list] {
        QStringList rows;
        for (int i = 0; i < list->count(); ++i)
            rows << list->item(i)->text();
        {
            std::lock_guard guard(data->lock);
            data->settings.set_attachments(rows);  // replaced whole, never changed in place
        }
        _save();
        _refresh_attachments_label();
        _log_attachment_status();
    };

    // add_file
    connect(add, &QPushButton::clicked, window, [this, window, list, persist] {
        const QStringList chosen = prompts.open_files(
            window, QStringLiteral("Select image(s) or file(s) to include"),
            {{QStringLiteral("All supported"), QStringLiteral("*.*")},
             {QStringLiteral("Images"), QStringLiteral("*.png *.jpg *.jpeg *.gif *.bmp")},
             {QStringLiteral("PDF"), QStringLiteral("*.pdf")}});
        // Cancelling the file prompt returns no paths; nothing is saved.
        if (chosen.isEmpty())
            return;
        // An exact, case-sensitive string match skips a path already listed. Paths added earlier
        // in this same loop count too, so a path chosen twice is listed once.
        for (const QString& path : chosen) {
            bool listed = false;
            for (int i = 0; i < list->count() && !listed; ++i)
                listed = list->item(i)->text() == path;
            if (!listed)
                list->addItem(path);
        }
        persist();
    });
    // remove_selected
    connect(remove, &QPushButton::clicked, window, [list, persist] {
        const auto selected = list->selectedItems();
        if (selected.isEmpty())
            return;
        // Walks from the end so that taking a row does not shift rows not yet visited. takeItem
        // gives up ownership, hence the delete.
        for (int i = list->count() - 1; i >= 0; --i)
            if (list->item(i)->isSelected())
                delete list->takeItem(i);
        persist();
    });
    connect(close, &QPushButton::clicked, window, &QWidget::close);

    window->show();
    return window;
}

}  // namespace corvane
