// No D-Bus session and no keyring: the data file must still be written, without the password.
#include "store/credential_store.h"
#include "store/data_document.h"
#include "test_home.h"

#include <QtTest>

using namespace corvane;
using corvane::testing::TestHome;

class UnreachableTest : public QObject {
    Q_OBJECT
private slots:
    void save_writes_file_and_reports_store_failure() {
        TestHome home;
        QElapsedTimer timer;
        timer.start();
        DataDocument doc = load_data();
        QCOMPARE(doc.settings.app_password(), QString());
        doc.settings.set_app_password(QStringLiteral("kept in memory"));
        doc.settings.set_subject(QStringLiteral("still saved"));
        const SaveOutcome outcome = save_data(doc);
        QVERIFY(!outcome.credential_error.isEmpty());
        QFile f(DATA_FILE());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(text.contains("still saved"));
        QVERIFY(!text.contains("kept in memory"));
        QVERIFY(!text.contains("app_password"));
        QCOMPARE(doc.settings.app_password(), QStringLiteral("kept in memory"));
        QVERIFY2(timer.elapsed() < 8000, "an unreachable store must fail fast");
    }

    // The store could not be read, so what it holds is unknown: a save that did not touch
    // the password must not try to overwrite the entry with an empty one.
    void unchanged_empty_password_is_not_written() {
        TestHome home;
        DataDocument doc = load_data();
        QVERIFY(!doc.credential_load_error.isEmpty());
        doc.settings.set_subject(QStringLiteral("other change"));
        QCOMPARE(save_data(doc).credential_error, QString());
    }
};

QTEST_GUILESS_MAIN(UnreachableTest)
#include "test_credentials_unreachable.moc"
