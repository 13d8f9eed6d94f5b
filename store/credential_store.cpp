/*
 * Runs every keychain job for the app password on one dedicated thread and makes the caller wait
 * for it with a time-out. The constructor starts the thread and moves a context object onto it.
 * Impl::run queues a job onto that object and blocks on a future. read_password and write_password
 * each wrap a QKeychain job, which wait_for drives to completion inside a local event loop on that
 * thread. The unresponsive flag is shared by all calls: after one time-out, every later call fails
 * at once with the no-answer text.
 */
#include "credential_store.h"

#include "text_rules.h"

#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>

namespace corvane {

namespace {

const QString PASSWORD_KEY = QStringLiteral("app_password");

}  // namespace

struct CredentialStore::Impl {
    QThread* thread = nullptr;
    QObject* context = nullptr;  // lives on `thread`
    // Read by run on each call as a count of milliseconds; the default is ten seconds.
    std::atomic<long long> timeout_ms{10000};
    // Once a call has hung, later calls would only queue behind it: fail them at once.
    std::atomic<bool> unresponsive{false};

    template <typename Result>
    std::optional<Result> run(std::function<Result()> job) {
        if (unresponsive)
            return std::nullopt;
        // The promise is shared so the queued lambda still owns it after run has given up and
        // returned. The late set_value then lands in a promise nobody waits on.
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        QMetaObject::invokeMethod(
            context, [promise, job = std::move(job)] { promise->set_value(job()); },
            Qt::QueuedConnection);
        // run blocks the calling thread. Called on the store's own thread, the queued job could
        // not start while this waits, so it would time out.
        if (future.wait_for(std::chrono::milliseconds(timeout_ms.load())) !=
            std::future_status::ready) {
            // The flag is set only here and never cleared, so one slow answer disables the store
            // for the rest of the process.
            unresponsive = true;
            return std::nullopt;
        }
        return future.get();
    }
};

CredentialStore::CredentialStore() : d(std::make_unique<Impl>()) {
    d->thread = new QThread;
    d->thread->setObjectName(QStringLiteral("credential-store"));
    d->context = new QObject;
    d->context->moveToThread(d->thread);
    // deleteLater on finished lets the context be deleted on its own thread once that thread's
    // event loop has stopped.
    QObject::connect(d->thread, &QThread::finished, d->context, &QObject::deleteLater);
    d->thread->start();
}

CredentialStore::~CredentialStore() {
    d->thread->quit();
    // A job that never returns keeps its thread; leaking it beats blocking the exit.
    if (d->thread->wait(2000))
        delete d->thread;
}

CredentialStore& CredentialStore::instance() {
    // A function-local static: built on first use, with its destructor quitting the thread at
    // program exit.
    static CredentialStore store;
    return store;
}

void CredentialStore::set_timeout(std::chrono::milliseconds timeout) {
    d->timeout_ms = timeout.count();
}

std::chrono::milliseconds CredentialStore::timeout() const {
    return std::chrono::milliseconds(d->timeout_ms.load());
}

// Jobs report through a signal; wait in a local loop on the store's own thread.
static void wait_for(QKeychain::Job& job) {
    QEventLoop loop;
    bool done = false;
    // done catches a finished signal emitted during start() itself, in which case the loop is
    // never entered.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    job.start();
    if (!done)
        loop.exec();
}

static QString no_answer_text() {
    return QStringLiteral("the credential store did not answer");
}

CredentialStore::ReadResult CredentialStore::read_password() {
    auto result = d->run<ReadResult>([] {
        QKeychain::ReadPasswordJob job(APP_NAME);
        // Auto-delete is off because the job lives on the lambda's stack and its error and data
        // are read after it finishes.
        job.setAutoDelete(false);
        job.setKey(PASSWORD_KEY);
        wait_for(job);
        ReadResult r;
        if (job.error() == QKeychain::NoError) {
            r.ok = true;
            r.found = true;
            r.value = job.textData();
        } else if (job.error() == QKeychain::EntryNotFound) {
            r.ok = true;
        } else {
            r.error = job.errorString();
        }
        return r;
    });
    // A time-out, or a store already marked unresponsive, gives ok false with the no-answer text.
    if (!result)
        return ReadResult{false, false, {}, no_answer_text()};
    return *result;
}

QString CredentialStore::write_password(const QString& value) {
    auto result = d->run<QString>([value] {
        QKeychain::WritePasswordJob job(APP_NAME);
        job.setAutoDelete(false);
        job.setKey(PASSWORD_KEY);
        job.setTextData(value);
        wait_for(job);
        if (job.error() == QKeychain::NoError)
            return QString();
        QString text = job.errorString();
        // An error without text still yields a non-empty reason, so an empty return means success.
        return text.isEmpty() ? QStringLiteral("the credential store refused the password") : text;
    });
    if (!result)
        return no_answer_text();
    return *result;
}

}  // namespace corvane
