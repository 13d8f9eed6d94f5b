#pragma once

#include "mail/smtp_transport.h"
#include "store/data_document.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace corvane {

// The pause when the setting is absent or unusable.
inline constexpr std::chrono::milliseconds DEFAULT_SEND_PAUSE{4000};

// What a run takes from the settings once, at its start.
struct SendRunSettings {
    QString gmail_address;
    QString app_password;
    QString subject;
    QString body_template;
    QStringList attachments;
    std::chrono::milliseconds pause = DEFAULT_SEND_PAUSE;
    // Set when the stored pause was present but negative or not a number.
    QString pause_problem;
};

// Copies the run's settings under the document lock.
SendRunSettings snapshot_send_settings(const DataDocument& doc);

// Everything a run does to the world outside the document goes through here, so that the
// same loop serves the application and the tests.
struct SendRunHooks {
    // Any line for the log pane. Called on the worker thread; must post, in order.
    std::function<void(const QString&)> log;
    // Saves the whole document. final_save is false for the saves that follow accepted
    // messages (made on a helper thread, one at a time, several stamps at once when
    // messages come faster than the disk), true for the closing one (on the run's thread).
    std::function<void(bool final_save)> save;
    // Asks the UI to redraw the member table.
    std::function<void()> refresh;
    // Waits the pause; may return early when the run is cancelled.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Opens nothing yet: the run calls open() itself.
    std::function<std::unique_ptr<SmtpTransport>(const QString& user, const QString& password)>
        make_transport;
    // true: stop where we are (the program is closing). Optional.
    std::function<bool()> cancelled;
    // The stamp text for now. Optional; local time by default.
    std::function<QString()> now_text;
};

struct SendRunResult {
    bool connected = false;  // false: the "[ERROR]" line was the whole run
    bool cancelled = false;
    int sent = 0;
    int failed = 0;
};

// The whole send run for these recipients (the document's own records, in order).
// Ends without posting anything more once hooks.cancelled() says so.
SendRunResult run_send(DataDocument& doc, const std::vector<MemberPtr>& recipients, bool dry_run,
                       const SendRunHooks& hooks);

// Local time as YYYY-MM-DD HH:MM:SS.
QString send_stamp_now();

}  // namespace corvane
