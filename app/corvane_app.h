#pragma once

#include "app/user_prompts.h"
#include "mail/mail_endpoint.h"
#include "store/data_document.h"

#include <QObject>
#include <QPixmap>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QCheckBox;
class QLabel;
class QMainWindow;
class QMenu;
class QMouseEvent;
class QPlainTextEdit;
class QScrollBar;
class QTreeView;
class QWidget;

namespace corvane {

class MemberTableModel;

// Lets background threads post work to the UI thread even while the application object
// is being torn down: once closed, posts are dropped instead of touching a dead object.
class UiChannel {
public:
    explicit UiChannel(QObject* target) : m_target(target) {}
    void post(std::function<void()> task);
    void close();

private:
    std::mutex m_mutex;
    QObject* m_target;
};

// The application object: owns the main window's contents, the data document and every
// command. Its methods are defined in several files, one per subject.
class CorvaneApp : public QObject {
    Q_OBJECT
public:
    CorvaneApp(QMainWindow* root, UserPrompts& prompts, QObject* parent = nullptr);
    ~CorvaneApp() override;

    // --- main window (corvane_app.cpp) ---
    void log(const QString& message);
    void _refresh_tree();
    void _refresh_attachments_label();
    void _log_attachment_status();
    void _save_dry_run();
    // Any thread: runs task on the UI thread, in posting order.
    void post_to_ui(std::function<void()> task);
    // UI thread: saves; a failure is shown in an error box. Returns false on failure.
    // With a change: makes it and saves under one hold of the lock, so no other change
    // falls between; the error box comes after the lock is released.
    bool _save(const std::function<void()>& change = {});

    // --- member list commands (member_commands.cpp, dialogs/member_form.cpp) ---
    void _on_tree_click(QMouseEvent* event);
    void _on_tree_right_click(QMouseEvent* event);
    void set_all_checked(bool value);
    void add_member_dialog();
    void edit_selected_row();
    // Opens the member form; a null member means adding.
    QWidget* _member_form(MemberPtr member);
    void remove_selected_rows();
    void unsubscribe_selected_rows();
    void resubscribe_selected_rows();
    // Positions of the selected rows, in ascending order.
    std::vector<int> _selected_positions() const;

    // --- sending (sending.cpp) and preview (dialogs/preview_window.cpp) ---
    void open_preview();
    void _confirm_and_send(std::vector<MemberPtr> recipients);
    struct SendWorkerContext;
    // The body of a run's thread: touches only what the context holds, never a widget.
    static void _send_worker(std::shared_ptr<SendWorkerContext> context,
                             std::vector<MemberPtr> recipients, bool dry_run);
    // Stops a run still going when the application object is destroyed (tests do that).
    struct SendRunGate;
    std::shared_ptr<SendRunGate> _send_gate;

    // --- request check (request_check.cpp) ---
    void check_subscription_requests();
    struct RequestCheckContext;
    // The body of a check's thread: touches only what the context holds, never a widget.
    static void _check_subscription_requests_worker(std::shared_ptr<RequestCheckContext> context);

    // --- imports and export (imports.cpp, dialogs/column_mapping_dialog.cpp) ---
    void import_members_file();
    void export_selected_csv();
    void open_excel_csv_import();
    // Builds and shows the mapping dialog for rows already read; returns it at once.
    QWidget* _open_column_mapping_dialog(std::vector<QStringList> rows, const QString& file_name);

    // --- configuration windows (dialogs/) ---
    QWidget* open_settings();
    QWidget* open_template_editor();
    QWidget* open_attachments_manager();

    // State shared with the rest of the program and with tests.
    QMainWindow* root;
    UserPrompts& prompts;
    std::shared_ptr<DataDocument> data;
    std::shared_ptr<std::atomic<bool>> sending;
    QList<QPixmap> _preview_images;
    MailEndpoint smtp_endpoint;
    MailEndpoint imap_endpoint;

    QTreeView* tree = nullptr;
    MemberTableModel* tree_model = nullptr;
    QScrollBar* tree_scroll = nullptr;
    QMenu* tree_menu = nullptr;
    QCheckBox* dry_run_var = nullptr;
    QLabel* attachments_var = nullptr;
    QPlainTextEdit* log_text = nullptr;
    QLabel* status_var = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build_menus();
    void _build_layout();
    void _fit_columns();
    void _report_save_outcome(const SaveOutcome& outcome);

    std::shared_ptr<UiChannel> m_ui;
    bool m_told_credentials = false;
};

}  // namespace corvane
