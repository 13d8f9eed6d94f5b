// The keyring daemon dies while the program runs. Saves must go on writing data.json
// (never the password), say once that the password is kept for the session only, and
// never wait for a daemon that is gone.
#include "store/credential_store.h"
#include "tests/app/app_fixture.h"

#include <csignal>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;

namespace {

QByteArray read_data_file() {
    QFile f(DATA_FILE());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestFaultKeyring : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_keyring;

private slots:
    void initTestCase();
    void cleanupTestCase();
    void daemon_killed_between_saves();
};

// A private session bus that starts nothing by itself (no service files), so the killed
// daemon is not brought back behind the test's back, and an unlocked keyring on it.
void TestFaultKeyring::initTestCase() {
    QVERIFY(m_dir.isValid());
    QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:dir=" +
                 QFile::encodeName(m_dir.path()) +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 "<allow own=\"*\"/></policy></busconfig>\n");
    config.close();
    m_bus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                 QStringLiteral("--print-address=1")});
    QVERIFY(m_bus.waitForReadyRead(10000));
    const QByteArray address = m_bus.readLine().trimmed();
    QVERIFY(!address.isEmpty());
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(address));
    m_keyring.setProcessEnvironment(env);
    m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                    {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                     QStringLiteral("--components=secrets")});
    QVERIFY(m_keyring.waitForStarted(10000));
    m_keyring.write("corvane-test");
    m_keyring.closeWriteChannel();
    // Ready once the store answers.
    QElapsedTimer t;
    t.start();
    QString error = QStringLiteral("never tried");
    while (t.elapsed() < 15000 && !error.isEmpty()) {
        error = CredentialStore::instance().write_password(QStringLiteral("probe"));
        if (!error.isEmpty()) QTest::qWait(200);
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    CredentialStore::instance().set_timeout(std::chrono::seconds(5));
}

void TestFaultKeyring::cleanupTestCase() {
    // GLib's bus connection raises SIGTERM in this process when its bus goes away
    // (exit-on-close); the checks are done, so ending the bus must not end the test.
    std::signal(SIGTERM, SIG_IGN);
    m_keyring.kill();
    m_keyring.waitForFinished(5000);
    m_bus.kill();
    m_bus.waitForFinished(5000);
}

void TestFaultKeyring::daemon_killed_between_saves() {
    AppFixture f(QByteArray(R"({"members": [], "settings": {"gmail_address": "club@example.org"}})"));
    {
        std::lock_guard guard(f.app->data->lock);
        f.app->data->settings.set_app_password(QStringLiteral("first secret"));
    }
    QVERIFY(f.app->_save());
    const auto stored = CredentialStore::instance().read_password();
    QVERIFY(stored.ok && stored.found);
    QCOMPARE(stored.value, QStringLiteral("first secret"));

    m_keyring.kill();
    QVERIFY(m_keyring.waitForFinished(5000));

    // A changed password can no longer be stored: the file is still written, without it.
    for (int i = 0; i < 2; ++i) {
        QElapsedTimer t;
        t.start();
        {
            std::lock_guard guard(f.app->data->lock);
            f.app->data->settings.set_app_password(QStringLiteral("second secret %1").arg(i));
            f.app->data->settings.set_subject(QStringLiteral("saved without a keyring %1").arg(i));
        }
        QVERIFY(f.app->_save());
        QVERIFY2(t.elapsed() < 12000, qPrintable(QString::number(t.elapsed())));
        const QByteArray text = read_data_file();
        QVERIFY(text.contains(QByteArray("saved without a keyring " + QByteArray::number(i))));
        QVERIFY(!text.contains("secret"));
        QVERIFY(!text.contains("app_password"));
    }
    QCOMPARE(f.prompts.calls_of(QStringLiteral("error")).size(), 0);
    const QStringList warnings =
        f.log_messages().filter(QStringLiteral("could not be stored in the system's credential store"));
    QCOMPARE(warnings.size(), 1);  // said once, not at every save
    {
        std::lock_guard guard(f.app->data->lock);
        QCOMPARE(f.app->data->settings.app_password(), QStringLiteral("second secret 1"));
    }

    // Starting again without the daemon: the document loads, the password is simply unknown.
    QElapsedTimer t;
    t.start();
    const DataDocument again = load_data();
    QVERIFY(t.elapsed() < 12000);
    QVERIFY(again.unusable_file_reason.isEmpty());
    QCOMPARE(again.settings.subject(), QStringLiteral("saved without a keyring 1"));
    QCOMPARE(again.settings.app_password(), QString());
}

QTEST_MAIN(TestFaultKeyring)
#include "test_fault_keyring.moc"
