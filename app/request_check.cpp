// The inbox check for unsubscribe and resubscribe requests.
#include "app/corvane_app.h"

#include "mail/imap_client.h"
#include "mail/request_check.h"
#include "store/text_rules.h"

#include <QMainWindow>

#include <thread>

namespace corvane {

struct CorvaneApp::RequestCheckContext {
    CorvaneApp* app;  // only inside tasks posted to the UI thread
    std::shared_ptr<UiChannel> ui;
    std::shared_ptr<DataDocument> data;
    MailEndpoint endpoint;
};

void CorvaneApp::check_subscription_requests() {
    bool credentials_set = false;
    {
        std::lock_guard guard(data->lock);
        credentials_set =
            !data->settings.gmail_address().isEmpty() && !data->settings.app_password().isEmpty();
    }
    if (!credentials_set) {
        prompts.error(root, APP_NAME,
                      QStringLiteral("Set your Gmail address and App Password first."));
        return;
    }
    // No guard: a second check runs beside the first; applying a request twice changes nothing.
    auto context =
        std::make_shared<RequestCheckContext>(RequestCheckContext{this, m_ui, data, imap_endpoint});
    // Detached: the program may end while a check is under way.
    std::thread(&CorvaneApp::_check_subscription_requests_worker, std::move(context)).detach();
}

void CorvaneApp::_check_subscription_requests_worker(std::shared_ptr<RequestCheckContext> context) {
    const RequestCheckContext& c = *context;
    CorvaneApp* app = c.app;
    const auto post_line = [&c, app](const QString& line) {
        c.ui->post([app, line] { app->log(line); });
    };
    try {
        post_line(QStringLiteral("Checking inbox for unsubscribe/resubscribe requests..."));
        QString user;
        QString password;
        {
            std::lock_guard guard(c.data->lock);
            user = c.data->settings.gmail_address();
            password = c.data->settings.app_password();
        }

        ImapClient client(c.endpoint);
        const RequestSearch found = collect_requests(client, user, password, post_line);
        if (!found.connected) {
            post_line(QStringLiteral("[ERROR] IMAP connection failed: ") + found.error_text);
            return;
        }

        RequestCounts counts;
        {
            // One hold of the lock for the changes and the save: no other change falls between.
            std::lock_guard guard(c.data->lock);
            counts = apply_requests(c.data->members, found.unsubscribe, found.resubscribe);
            try {
                const SaveOutcome outcome = save_data(*c.data);
                c.ui->post([app, outcome] { app->_report_save_outcome(outcome); });
            } catch (const StoreError& e) {
                const QString text = e.text();
                c.ui->post([app, text] {
                    app->log(QStringLiteral("  [WARN] ") + text);
                    app->prompts.error(app->root, APP_NAME, text);
                });
            }
        }
        c.ui->post([app] { app->_refresh_tree(); });
        post_line(request_summary_line(found, counts));
    } catch (const std::exception& e) {
        post_line(QStringLiteral("[ERROR] The request check stopped: ") +
                  QString::fromUtf8(e.what()));
    }
}

}  // namespace corvane
