// Start-up, the main window, the log pane and the member table.
#include "corvane_app.h"

#include "app/member_table_model.h"
#include "dialogs/dialog_util.h"
#include "store/attachments.h"
#include "store/text_rules.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTime>
#include <QTreeView>
#include <QVBoxLayout>

#include <optional>

namespace corvane {

// Holds the mutex while queueing, so close() cannot null the target between the check and the
// call. After close() each task is dropped without running. The queued connection runs the task
// later on the target's thread, in posting order.
void UiChannel::post(std::function<void()> task) {
    std::lock_guard guard(m_mutex);
    if (m_target)
        QMetaObject::invokeMethod(m_target, std::move(task), Qt::QueuedConnection);
}

// Takes the same mutex as post(), so once this returns no further task can be queued to the
// target.
void UiChannel::close() {
    std::lock_guard guard(m_mutex);
    m_target = nullptr;
}

// Order matters here. The document is loaded before the widgets are built, because the layout
// reads the dry-run setting and the table model takes the document's lock. The widgets exist
// before the first log line or refresh fills them.
CorvaneApp::CorvaneApp(QMainWindow* root_window, UserPrompts& user_prompts, QObject* parent)
    : QObject(parent),
      root(root_window),
      prompts(user_prompts),
      sending(std::make_shared<std::atomic<bool>>(false)),
      smtp_endpoint(gmail_smtp_endpoint()),
      imap_endpoint(gmail_imap_endpoint()),
      m_ui(std::make_shared<UiChannel>(this)) {
    root->setWindowTitle(APP_NAME + QStringLiteral(" - Brindlehaw"));
    root->resize(900, 920);
    const QString icon_path = ICON_PATH();
    // The icon is set only when the file exists and decodes to at least one size; otherwise the
    // platform's default icon stays.
    if (QFileInfo::exists(icon_path)) {
        const QIcon icon(icon_path);
        if (!icon.isNull() && !icon.availableSizes().isEmpty())
            root->setWindowIcon(icon);
    }

    data = std::make_shared<DataDocument>(load_data());
    sending->store(false);
    _preview_images.clear();

    _build_menus();
    _build_layout();
    _refresh_attachments_label();
    _refresh_tree();
    log(QStringLiteral("Loaded data from ") + QDir::toNativeSeparators(DATA_FILE()));
    _log_attachment_status();
    // A load warning sets m_told_credentials, so _report_save_outcome will not add a second
    // credential warning in the same session.
    if (!data->credential_load_error.isEmpty()) {
        m_told_credentials = true;
        log(QStringLiteral("  [WARN] The app password could not be read from the system's "
                           "credential store (") +
            data->credential_load_error +
            QStringLiteral("). Enter it again under Tools > Gmail Settings; it is then kept "
                           "for this session."));
    }

    // Closing the main window ends the program even while other windows stand open.
    root->installEventFilter(this);
}

// Closing the channel first means a task that a background thread posts after this point is
// dropped instead of reaching the destroyed object.
CorvaneApp::~CorvaneApp() {
    m_ui->close();
}

void CorvaneApp::post_to_ui(std::function<void()> task) {
    m_ui->post(std::move(task));
}

// --- menus ---

void CorvaneApp::_build_menus() {
    QMenuBar* bar = root->menuBar();
    // add takes slots returning void, and add_window takes slots returning the window they open,
    // whose pointer is discarded. Each action gets an object name so it can be found by name.
    auto add = [this](QMenu* menu, const QString& text, const char* name,
                      void (CorvaneApp::*slot)()) {
        QAction* action = menu->addAction(text);
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
        return action;
    };
    auto add_window = [this](QMenu* menu, const QString& text, const char* name,
                             QWidget* (CorvaneApp::*slot)()) {
        QAction* action = menu->addAction(text);
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
        return action;
    };

    QMenu* file = bar->addMenu(QStringLiteral("File"));
    file->setObjectName(QStringLiteral("menu_file"));
    add(file, QStringLiteral("Import members.txt..."), "action_import_members",
        &CorvaneApp::import_members_file);
    add(file, QStringLiteral("Import from Excel/CSV..."), "action_import_excel_csv",
        &CorvaneApp::open_excel_csv_import);
    add(file, QStringLiteral("Export selected to CSV..."), "action_export_csv",
        &CorvaneApp::export_selected_csv);
    file->addSeparator();
    QAction* exit = file->addAction(QStringLiteral("Exit"));
    exit->setObjectName(QStringLiteral("action_exit"));
    // Exit quits the event loop directly, without going through the main window's close event.
    connect(exit, &QAction::triggered, qApp, &QCoreApplication::quit);

    QMenu* tools = bar->addMenu(QStringLiteral("Tools"));
    tools->setObjectName(QStringLiteral("menu_tools"));
    add_window(tools, QStringLiteral("Gmail Settings..."), "action_settings",
               &CorvaneApp::open_settings);
    add_window(tools, QStringLiteral("Edit Email Template..."), "action_template",
               &CorvaneApp::open_template_editor);
    add_window(tools, QStringLiteral("Manage Attachments..."), "action_attachments",
               &CorvaneApp::open_attachments_manager);
    add(tools, QStringLiteral("Check for Unsubscribe/Resubscribe Requests"),
        "action_check_requests", &CorvaneApp::check_subscription_requests);

    // The row context menu is owned by the main window and only popped up from
    // _on_tree_right_click.
    tree_menu = new QMenu(root);
    tree_menu->setObjectName(QStringLiteral("tree_menu"));
    add(tree_menu, QStringLiteral("Unsubscribe Selected"), "action_unsubscribe_selected",
        &CorvaneApp::unsubscribe_selected_rows);
    add(tree_menu, QStringLiteral("Resubscribe Selected"), "action_resubscribe_selected",
        &CorvaneApp::resubscribe_selected_rows);
    tree_menu->addSeparator();
    add(tree_menu, QStringLiteral("Delete Selected"), "action_delete_selected",
        &CorvaneApp::remove_selected_rows);
}

// --- layout ---

namespace {

// Wraps a widget in a holder whose layout supplies the margins, so grid cells can have padding;
// the child is reparented to the holder.
QWidget* with_margins(QWidget* child, int left, int top, int right, int bottom) {
    auto* holder = new QWidget;
    auto* box = new QVBoxLayout(holder);
    box->setContentsMargins(left, top, right, bottom);
    box->setSpacing(0);
    box->addWidget(child);
    return holder;
}

}  // namespace

void CorvaneApp::_build_layout() {
    auto* central = new QWidget;
    central->setObjectName(QStringLiteral("central"));
    auto* grid = new QGridLayout(central);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    // Row 0: toolbar.
    auto* toolbar = new QWidget;
    toolbar->setObjectName(QStringLiteral("toolbar"));
    auto* bar = new QHBoxLayout(toolbar);
    bar->setContentsMargins(6, 6, 6, 6);
    bar->setSpacing(0);
    // Each button gets 3 pixels of spacing on either side, so neighbouring buttons end up 6 pixels
    // apart.
    auto add_button = [&](const QString& text, const char* name, auto slot) {
        auto* button = new QPushButton(text);
        button->setObjectName(QString::fromLatin1(name));
        connect(button, &QPushButton::clicked, this, slot);
        bar->addSpacing(3);
        bar->addWidget(button);
        bar->addSpacing(3);
        return button;
    };
    add_button(QStringLiteral("Add Member"), "button_add", [this] { add_member_dialog(); });
    add_button(QStringLiteral("Edit"), "button_edit", [this] { edit_selected_row(); });
    add_button(QStringLiteral("Remove"), "button_remove", [this] { remove_selected_rows(); });
    add_button(QStringLiteral("Select All"), "button_select_all",
               [this] { set_all_checked(true); });
    add_button(QStringLiteral("Select None"), "button_select_none",
               [this] { set_all_checked(false); });
    dry_run_var = new QCheckBox(QStringLiteral("Dry Run (no emails sent)"));
    dry_run_var->setObjectName(QStringLiteral("dry_run"));
    dry_run_var->setChecked(data->settings.dry_run());
    // clicked fires only on user action, so the setChecked above does not trigger a save at
    // start-up.
    connect(dry_run_var, &QCheckBox::clicked, this, [this] { _save_dry_run(); });
    bar->addSpacing(15);
    bar->addWidget(dry_run_var);
    bar->addSpacing(15);
    add_button(QStringLiteral("Preview..."), "button_preview", [this] { open_preview(); });
    bar->addStretch(1);
    grid->addWidget(toolbar, 0, 0);

    // Row 1: the member table and its scroll bar.
    tree = new QTreeView;
    tree->setObjectName(QStringLiteral("tree"));
    // The model shares the document's lock and takes it while reading a record for display.
    tree_model = new MemberTableModel(data->lock, this);
    tree->setModel(tree_model);
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    tree->setUniformRowHeights(true);
    tree->setAllColumnsShowFocus(true);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Cells are never edited in place; the check column is toggled by the viewport's click filter
    // instead.
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setExpandsOnDoubleClick(false);
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree->header()->setSectionsMovable(false);
    tree->header()->setStretchLastSection(false);
    // Fixed sections stop the user from resizing columns; their widths come only from
    // COLUMN_WIDTHS and _fit_columns.
    tree->header()->setSectionResizeMode(QHeaderView::Fixed);
    tree->header()->setDefaultAlignment(Qt::AlignCenter);
    for (int c = 0; c < MemberTableModel::COLUMN_COUNT; ++c)
        tree->header()->resizeSection(c, MemberTableModel::COLUMN_WIDTHS[c]);
    tree->viewport()->installEventFilter(this);
    grid->addWidget(with_margins(tree, 6, 0, 6, 0), 1, 0);

    // The table's own bar stays hidden; this one sits in its own grid column.
    tree_scroll = new QScrollBar(Qt::Vertical);
    tree_scroll->setObjectName(QStringLiteral("tree_scroll"));
    QScrollBar* inner = tree->verticalScrollBar();
    // The external bar mirrors the hidden inner one in both directions. The loop ends because a
    // slider emits valueChanged only when its value really changes.
    connect(inner, &QScrollBar::rangeChanged, tree_scroll, &QScrollBar::setRange);
    connect(inner, &QScrollBar::valueChanged, tree_scroll, &QScrollBar::setValue);
    connect(tree_scroll, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    // Page and single step change with the view's size, so they are copied whenever the range
    // changes.
    connect(inner, &QAbstractSlider::rangeChanged, this, [this, inner] {
        tree_scroll->setPageStep(inner->pageStep());
        tree_scroll->setSingleStep(inner->singleStep());
    });
    grid->addWidget(tree_scroll, 1, 1);

    // Rows 2 and 3: tip and attachment summary.
    auto* tip =
        gray_text(QStringLiteral("Tip: right-click a member (or a multi-selection) to "
                                 "Unsubscribe, Resubscribe, or Delete."));
    tip->setObjectName(QStringLiteral("tip"));
    grid->addWidget(with_margins(tip, 6, 2, 6, 0), 2, 0, Qt::AlignLeft);
    attachments_var = gray_text(QString());
    attachments_var->setObjectName(QStringLiteral("attachments_summary"));
    grid->addWidget(with_margins(attachments_var, 6, 2, 6, 0), 3, 0, Qt::AlignLeft);

    // Row 4: the log.
    auto* frame = new QGroupBox(QStringLiteral("Log"));
    frame->setObjectName(QStringLiteral("log_frame"));
    auto* frame_box = new QVBoxLayout(frame);
    frame_box->setContentsMargins(4, 4, 4, 4);
    log_text = new QPlainTextEdit;
    log_text->setObjectName(QStringLiteral("log"));
    log_text->setReadOnly(true);
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    {
        const QFontMetrics fm(log_text->font());
        // The height fits eight text lines plus the document margin and frame on both sides. With
        // a line spacing of 16, a document margin of 4 and a frame width of 1, this gives 16 * 8 +
        // 8 + 2 = 138 pixels.
        const int margins =
            int(log_text->document()->documentMargin() * 2) + log_text->frameWidth() * 2;
        log_text->setFixedHeight(fm.lineSpacing() * 8 + margins);
    }
    frame_box->addWidget(log_text);
    grid->addWidget(with_margins(frame, 6, 6, 6, 6), 4, 0, 1, 2);

    // Row 5: the status bar.
    status_var = new QLabel;
    status_var->setObjectName(QStringLiteral("status"));
    status_var->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    status_var->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(status_var, 5, 0, 1, 2);

    // Only the table row and its column grow with the window; the log and status bar keep their
    // height and span both columns.
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(1, 1);
    root->setCentralWidget(central);
    _fit_columns();
}

// Fixed check-mark column; the other five share whatever width is left over.
void CorvaneApp::_fit_columns() {
    const int available = tree->viewport()->width();
    int base_total = 0;
    for (int w : MemberTableModel::COLUMN_WIDTHS)
        base_total += w;
    // The base widths sum to 750, so a 903-pixel viewport gives an extra of 153. Columns 1 to 4
    // each get 153 / 5 = 30, and the last column takes the remaining 33, so no pixel is lost to
    // rounding.
    const int extra = available - base_total;
    const int stretching = MemberTableModel::COLUMN_COUNT - 1;
    QHeaderView* header = tree->header();
    header->resizeSection(0, MemberTableModel::COLUMN_WIDTHS[0]);
    int handed_out = 0;
    for (int c = 1; c < MemberTableModel::COLUMN_COUNT; ++c) {
        int share = extra / stretching;
        if (c == MemberTableModel::COLUMN_COUNT - 1)
            share = extra - handed_out;
        handed_out += share;
        // A negative extra shrinks the columns. Each column stays at least 20 wide, so a very
        // narrow viewport can leave the columns wider than the viewport.
        header->resizeSection(c, std::max(20, MemberTableModel::COLUMN_WIDTHS[c] + share));
    }
}

bool CorvaneApp::eventFilter(QObject* watched, QEvent* event) {
    // Returning false lets the close go ahead after quit is requested, so open dialogs do not keep
    // the program running.
    if (watched == root && event->type() == QEvent::Close) {
        QCoreApplication::quit();
        return false;
    }
    if (tree && watched == tree->viewport()) {
        const auto type = event->type();
        if (type == QEvent::Resize) {
            _fit_columns();
            return false;
        }
        // A fast second click arrives as a double-click event rather than a press, so handling
        // both lets every click toggle the check.
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                // Not consumed: the view still selects the row under the pointer.
                _on_tree_click(mouse);
                return false;
            }
            if (mouse->button() == Qt::RightButton && type == QEvent::MouseButtonPress) {
                _on_tree_right_click(mouse);
                // The press is consumed once the menu is shown, and the later ContextMenu event is
                // swallowed as well, so the view does not handle it.
                return true;
            }
        }
        if (type == QEvent::ContextMenu)
            return true;
    }
    return QObject::eventFilter(watched, event);
}

// --- log, table, summaries ---

void CorvaneApp::log(const QString& message) {
    // Each line is prefixed with the wall-clock time, for example "14:05:09  Loaded data from
    // ...". The pane is then scrolled to the end so the newest line shows.
    const QString line =
        QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + message;
    log_text->appendPlainText(line);
    QScrollBar* bar = log_text->verticalScrollBar();
    bar->setValue(bar->maximum());
}

// Copies the shared member pointers under the lock and hands the copy to the model, so the view
// shows a fixed list between refreshes; the counts are taken from the same copy.
void CorvaneApp::_refresh_tree() {
    std::vector<MemberPtr> rows;
    int active = 0;
    int checked = 0;
    {
        std::lock_guard guard(data->lock);
        rows = data->members;
        for (const auto& m : rows) {
            // Only active members count toward the checked total, so a checked but unsubscribed
            // member is not reported as ready to send.
            if (m->is_active()) {
                ++active;
                checked += m->selected() ? 1 : 0;
            }
        }
    }
    const auto total = rows.size();
    tree_model->set_rows(std::move(rows));
    // Selection is cleared because row positions may no longer match the records that were
    // selected before the refresh.
    tree->clearSelection();
    status_var->setText(QStringLiteral("%1 members total | %2 active | %3 checked for send")
                            .arg(total)
                            .arg(active)
                            .arg(checked));
}

// The list is copied under the lock and the label is set after release, which keeps widget work
// outside the lock.
void CorvaneApp::_refresh_attachments_label() {
    QStringList list;
    {
        std::lock_guard guard(data->lock);
        list = data->settings.attachments();
    }
    attachments_var->setText(attachment_summary_text(list));
}

void CorvaneApp::_log_attachment_status() {
    QStringList list;
    {
        std::lock_guard guard(data->lock);
        list = data->settings.attachments();
    }
    for (const QString& line : attachment_status_lines(list))
        log(line);
}

// Stores the checkbox's new state in the settings and writes the document. A failed save shows an
// error box but leaves the checkbox as clicked.
void CorvaneApp::_save_dry_run() {
    {
        std::lock_guard guard(data->lock);
        data->settings.set_dry_run(dry_run_var->isChecked());
    }
    _save();
}

// --- saving ---

void CorvaneApp::_report_save_outcome(const SaveOutcome& outcome) {
    // A non-empty kept_copy names the file that holds the unreadable old data; it is logged on
    // every save that reports it.
    if (!outcome.kept_copy.isEmpty())
        log(QStringLiteral("  [WARN] The data file could not be read at start-up; its old "
                           "contents were kept as ") +
            QDir::toNativeSeparators(outcome.kept_copy));
    // The credential warning appears at most once per session, whether it first comes from loading
    // or from saving.
    if (!outcome.credential_error.isEmpty() && !m_told_credentials) {
        m_told_credentials = true;
        log(QStringLiteral("  [WARN] The app password could not be stored in the system's "
                           "credential store (") +
            outcome.credential_error +
            QStringLiteral("). It is kept for this session only and was not written to the "
                           "data file."));
    }
}

// The outcome is optional so that a StoreError leaves it empty; only the error text is carried out
// of the locked block.
bool CorvaneApp::_save(const std::function<void()>& change) {
    std::optional<SaveOutcome> outcome;
    QString error;
    {
        std::lock_guard guard(data->lock);
        if (change)
            change();
        try {
            outcome = save_data(*data);
        } catch (const StoreError& e) {
            error = e.text();
        }
    }
    // Returning before _report_save_outcome means a failed save logs nothing beyond the error box.
    if (!outcome) {
        prompts.error(root, APP_NAME, error);
        return false;
    }
    _report_save_outcome(*outcome);
    return true;
}

std::vector<int> CorvaneApp::_selected_positions() const {
    std::vector<int> positions;
    // selectedRows yields one index per fully selected row, but it does not promise table order,
    // so the positions are sorted here.
    for (const QModelIndex& index : tree->selectionModel()->selectedRows())
        positions.push_back(index.row());
    std::sort(positions.begin(), positions.end());
    return positions;
}

}  // namespace corvane
