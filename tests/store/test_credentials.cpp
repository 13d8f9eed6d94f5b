// Runs against a real keyring daemon on a private D-Bus session (see run-isolated.sh).
#include "store/credential_store.h"
#include "store/data_document.h"
#include "test_home.h"

#include <QtTest>

using namespace corvane;
using corvane::testing::TestHome;

class CredentialsTest : public QObject {
    Q_OBJECT
private slots:
    void password_moves_from_file_into_keyring() {
        TestHome home;
        QDir().mkpath(APP_DIR());
        {
            QFile f(DATA_FILE());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(
                "{\"settings\": {\"gmail_address\": \"club@x.org\", "
                "\"app_password\": \"pw with \\\"quote\\\" \\\\ and spaces\"}}");
        }
        DataDocument doc = load_data();
        const QString password = QStringLiteral("pw with \"quote\" \\ and spaces");
        QCOMPARE(doc.settings.app_password(), password);

        const SaveOutcome outcome = save_data(doc);
        QCOMPARE(outcome.credential_error, QString());
        QFile f(DATA_FILE());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        // Both the key and part of the value are searched for, so the secret must be gone from the
        // file, not just stored under another key.
        QVERIFY(!text.contains("app_password"));
        QVERIFY(!text.contains("quote"));

        // read_password reports ok, found and value separately; when ok is false, its error text
        // is shown by QVERIFY2.
        const auto stored = CredentialStore::instance().read_password();
        QVERIFY2(stored.ok, qPrintable(stored.error));
        QVERIFY(stored.found);
        QCOMPARE(stored.value, password);

        // The next start reads it back from the keyring.
        DataDocument next = load_data();
        QCOMPARE(next.settings.app_password(), password);
        QCOMPARE(next.settings.gmail_address(), QStringLiteral("club@x.org"));
    }

    // The second save must replace the keyring entry, not keep "first", and a fresh load must
    // return the new value.
    void changed_password_is_written_again() {
        TestHome home;
        DataDocument doc = load_data();
        doc.settings.set_app_password(QStringLiteral("first"));
        save_data(doc);
        doc.settings.set_app_password(QStringLiteral("second"));
        save_data(doc);
        QCOMPARE(CredentialStore::instance().read_password().value, QStringLiteral("second"));
        QCOMPARE(load_data().settings.app_password(), QStringLiteral("second"));
    }

    // libsecret binds to its first thread: calls from other threads must still work.
    void calls_from_other_threads() {
        TestHome home;
        QString seen;
        // seen is written on the worker and read only after wait() returns, and wait() orders the
        // two accesses.
        QThread* t = QThread::create([&] {
            CredentialStore::instance().write_password(QStringLiteral("from a worker"));
            seen = CredentialStore::instance().read_password().value;
        });
        t->start();
        // The 20 second limit makes a hung keyring call fail this test instead of blocking the
        // whole run.
        QVERIFY(t->wait(20000));
        delete t;
        QCOMPARE(seen, QStringLiteral("from a worker"));
        QCOMPARE(CredentialStore::instance().read_password().value,
                 QStringLiteral("from a worker"));
    }
};

QTEST_GUILESS_MAIN(CredentialsTest)
#include "test_credentials.moc"
