// The send run: confirmation on the UI thread and the background worker.
#include "app/corvane_app.h"

#include "mail/send_run.h"
#include "mail/smtp_transport.h"
#include "store/text_rules.h"

#include <QCheckBox>
#include <QMainWindow>

#include <condition_variable>
#include <thread>

namespace corvane {

// Shared between the application and its runs: lets a run stop early, and lets the
// application wait a moment for it when it goes away.
struct RunControl {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    int active = 0;

    bool stopped() {
        std::lock_guard guard(mutex);
        return stop;
    }
    // Returns early when the run is stopped.
    void pause(std::chrono::milliseconds duration) {
        std::unique_lock guard(mutex);
        changed.wait_for(guard, duration, [this] { return stop; });
    }
};

// Owned by the application alone: its end stops the runs.
struct CorvaneApp::SendRunGate {
    std::shared_ptr<RunControl> control = std::make_shared<RunControl>();

    ~SendRunGate() {
        std::unique_lock guard(control->mutex);
        control->stop = true;
        control->changed.notify_all();
        // A transfer notices within a second or so; a server that hangs is left behind.
        control->changed.wait_for(guard, std::chrono::seconds(5),
                                  [this] { return control->active == 0; });
    }
};

struct CorvaneApp::SendWorkerContext {
    CorvaneApp* app;  // only inside tasks posted to the UI thread
    std::shared_ptr<UiChannel> ui;
    std::shared_ptr<DataDocument> data;
    std::shared_ptr<std::atomic<bool>> sending;
    std::shared_ptr<RunControl> control;
    MailEndpoint endpoint;
};

void CorvaneApp::_confirm_and_send(std::vector<MemberPtr> recipients) {
    if (sending->load()) {
        prompts.information(root, APP_NAME, QStringLiteral("A send is already in progress."));
        return;
    }
    bool credentials_set = false;
    {
        std::lock_guard guard(data->lock);
        credentials_set = !data->settings.gmail_address().isEmpty() &&
                          !data->settings.app_password().isEmpty();
    }
    if (!credentials_set) {
        prompts.error(root, APP_NAME,
                      QStringLiteral("Set your Gmail address and App Password in Tools > Gmail "
                                     "Settings first."));
        return;
    }
    if (recipients.empty()) {
        prompts.information(root, APP_NAME, QStringLiteral("No members are checked for sending."));
        return;
    }
    const bool dry_run = dry_run_var->isChecked();
    const QString question = QStringLiteral("%1: send to %2 checked member(s)?")
                                 .arg(dry_run ? QStringLiteral("DRY RUN") : QStringLiteral("LIVE SEND"))
                                 .arg(recipients.size());
    if (!prompts.ask_yes_no(root, APP_NAME, question))
        return;

    if (!_send_gate)
        _send_gate = std::make_shared<SendRunGate>();
    auto context = std::make_shared<SendWorkerContext>(
        SendWorkerContext{this, m_ui, data, sending, _send_gate->control, smtp_endpoint});
    {
        std::lock_guard guard(context->control->mutex);
        ++context->control->active;
    }
    sending->store(true);
    // Detached: the program may end while a run is under way.
    std::thread(&CorvaneApp::_send_worker, std::move(context), std::move(recipients), dry_run).detach();
}

void CorvaneApp::_send_worker(std::shared_ptr<SendWorkerContext> context,
                              std::vector<MemberPtr> recipients, bool dry_run) {
    const auto& c = *context;
    CorvaneApp* app = c.app;
    const auto post_line = [&c, app](const QString& line) {
        c.ui->post([app, line] { app->log(line); });
    };
    bool told_stamp_save_failure = false;

    SendRunHooks hooks;
    hooks.log = post_line;
    hooks.save = [&](bool final_save) {
        try {
            SaveOutcome outcome;
            {
                std::lock_guard guard(c.data->lock);
                outcome = save_data(*c.data);
            }
            c.ui->post([app, outcome] { app->_report_save_outcome(outcome); });
        } catch (const StoreError& e) {
            const QString text = e.text();
            if (final_save) {
                c.ui->post([app, text] {
                    app->log(QStringLiteral("  [WARN] ") + text);
                    app->prompts.error(app->root, APP_NAME, text);
                });
            } else if (!told_stamp_save_failure) {
                // Once per run is enough; the closing save tries again and shows a box.
                told_stamp_save_failure = true;
                post_line(QStringLiteral("  [WARN] ") + text);
            }
        }
    };
    hooks.refresh = [&c, app] { c.ui->post([app] { app->_refresh_tree(); }); };
    hooks.sleep = [&c](std::chrono::milliseconds d) { c.control->pause(d); };
    hooks.cancelled = [&c] { return c.control->stopped(); };
    hooks.make_transport = [&c](const QString& user, const QString& password) {
        auto control = c.control;
        return make_curl_smtp_transport(c.endpoint, user, password,
                                        [control] { return control->stopped(); });
    };

    try {
        run_send(*c.data, recipients, dry_run, hooks);
    } catch (const std::exception& e) {
        post_line(QStringLiteral("[ERROR] The send run stopped: ") + QString::fromUtf8(e.what()));
    }
    c.sending->store(false);
    std::lock_guard guard(c.control->mutex);
    --c.control->active;
    c.control->changed.notify_all();
}

}  // namespace corvane
