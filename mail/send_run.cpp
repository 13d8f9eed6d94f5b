#include "mail/send_run.h"

#include "compose/body_rendering.h"
#include "compose/mime_message.h"

#include <QDateTime>

#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace corvane {

namespace {

// The text of any error that composing or sending can raise.
QString error_text_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SmtpError& e) {
        return e.text();
    } catch (const TemplateError& e) {
        return QStringLiteral("Template error - check your placeholders: ") + e.text();
    } catch (const MessageError& e) {
        return e.text();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

std::chrono::milliseconds pause_from_seconds(double seconds) {
    // Far beyond any sensible pause, but keeps the conversion defined.
    constexpr double cap = 365.0 * 24 * 3600;
    return std::chrono::milliseconds(static_cast<long long>(std::llround(std::min(seconds, cap) * 1000.0)));
}

// Saves the stamps on a thread of its own, so that the next message need not wait for the
// disk. With any real pause every stamp is saved as soon as it is made; only when messages
// follow each other faster than MIN_GAP do several stamps share one save, so that a run
// without a pause is not held to the speed of the disk (a save holds the document lock,
// which the run needs for every recipient).
class StampSaver {
public:
    explicit StampSaver(std::function<void()> save) : m_save(std::move(save)) {}
    ~StampSaver() { finish(); }
    StampSaver(const StampSaver&) = delete;
    StampSaver& operator=(const StampSaver&) = delete;

    void request() {
        std::lock_guard guard(m_mutex);
        m_dirty = true;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { loop(); });
        m_changed.notify_all();
    }

    // Returns once every requested save is done.
    void finish() {
        {
            std::lock_guard guard(m_mutex);
            m_stop = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    static constexpr std::chrono::milliseconds MIN_GAP{250};

    void loop() {
        std::unique_lock guard(m_mutex);
        auto last_end = std::chrono::steady_clock::now() - MIN_GAP;
        for (;;) {
            m_changed.wait(guard, [this] { return m_dirty || m_stop; });
            if (!m_dirty)
                return;
            m_changed.wait_until(guard, last_end + MIN_GAP, [this] { return m_stop; });
            m_dirty = false;
            guard.unlock();
            try {
                m_save();
            } catch (...) {
                // The save hook reports its own failures.
            }
            last_end = std::chrono::steady_clock::now();
            guard.lock();
        }
    }

    std::function<void()> m_save;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_dirty = false;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace

QString send_stamp_now() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

SendRunSettings snapshot_send_settings(const DataDocument& doc) {
    std::lock_guard guard(doc.lock);
    const Settings& s = doc.settings;
    SendRunSettings out;
    out.gmail_address = s.gmail_address();
    out.app_password = s.app_password();
    out.subject = s.subject();
    out.body_template = s.body_template();
    out.attachments = s.attachments();
    const Json& values = s.json();
    const auto it = values.find("seconds_between_sends");
    if (it != values.end()) {
        // Only a hand-edited file can hold anything but a whole number of at least 1.
        if (it->is_number() && it->get<double>() >= 0.0) {
            out.pause = pause_from_seconds(it->get<double>());
        } else {
            out.pause = DEFAULT_SEND_PAUSE;
            out.pause_problem = QString::fromStdString(it->dump());
        }
    }
    return out;
}

SendRunResult run_send(DataDocument& doc, const std::vector<MemberPtr>& recipients, bool dry_run,
                       const SendRunHooks& hooks) {
    SendRunResult result;
    const auto cancelled = [&hooks] { return hooks.cancelled && hooks.cancelled(); };
    const SendRunSettings settings = snapshot_send_settings(doc);

    std::unique_ptr<SmtpTransport> transport;
    if (!dry_run) {
        try {
            transport = hooks.make_transport(settings.gmail_address, settings.app_password);
            transport->open();
        } catch (...) {
            if (transport)
                transport->close();
            if (cancelled()) {
                result.cancelled = true;
                return result;
            }
            hooks.log(QStringLiteral("[ERROR] Could not connect/login: ") +
                      error_text_of(std::current_exception()));
            return result;
        }
    }
    result.connected = true;

    if (!settings.pause_problem.isEmpty())
        hooks.log(QStringLiteral("  [WARN] The pause between sends (%1) is not a number of "
                                 "seconds of 0 or more; waiting %2 seconds instead.")
                      .arg(settings.pause_problem,
                           QString::number(DEFAULT_SEND_PAUSE.count() / 1000)));

    StampSaver stamp_saver([&hooks] { hooks.save(false); });
    const int n = static_cast<int>(recipients.size());
    for (int i = 1; i <= n; ++i) {
        if (cancelled())
            break;
        const MemberPtr& member = recipients[static_cast<size_t>(i - 1)];
        QString first_name, last_name, email;
        {
            std::lock_guard guard(doc.lock);
            first_name = member->first_name();
            last_name = member->last_name();
            email = member->email();
        }

        // A faulty template or an unusable attachment fails this recipient only.
        std::exception_ptr compose_error;
        MimePart message;
        try {
            const QString link = build_unsubscribe_link(settings.gmail_address, email);
            const auto bodies = render_bodies(settings.body_template, first_name, link);
            message = build_message(settings.gmail_address, email, settings.subject, bodies.plain,
                                    bodies.html, settings.attachments, hooks.log);
        } catch (...) {
            compose_error = std::current_exception();
        }

        hooks.log(QStringLiteral("[%1/%2] %3 to %4 %5 <%6>")
                      .arg(i)
                      .arg(n)
                      .arg(dry_run ? QStringLiteral("Would send") : QStringLiteral("Sending"),
                           first_name, last_name, email));

        bool accepted = false;
        if (compose_error) {
            hooks.log(QStringLiteral("  [FAILED] ") + error_text_of(compose_error));
            ++result.failed;
        } else if (dry_run) {
            ++result.sent;
        } else {
            try {
                const QByteArray text = serialise_message(message);
                transport->send(settings.gmail_address, email, text);
                {
                    std::lock_guard guard(doc.lock);
                    member->set_text("last_sent",
                                     hooks.now_text ? hooks.now_text() : send_stamp_now());
                }
                ++result.sent;
                accepted = true;
            } catch (...) {
                if (cancelled())
                    break;
                hooks.log(QStringLiteral("  [FAILED] ") + error_text_of(std::current_exception()));
                ++result.failed;
            }
        }
        // The stamp goes to disk at once: a crash or a quit later in a long run must not
        // lose the record of who was mailed.
        if (accepted)
            stamp_saver.request();

        if (i < n && !cancelled())
            hooks.sleep(settings.pause);
    }

    if (transport)
        transport->close();
    stamp_saver.finish();
    if (cancelled()) {
        result.cancelled = true;
        return result;
    }
    hooks.save(true);
    hooks.refresh();
    hooks.log(QStringLiteral("Done. Sent: %1, Failed: %2").arg(result.sent).arg(result.failed));
    return result;
}

}  // namespace corvane
