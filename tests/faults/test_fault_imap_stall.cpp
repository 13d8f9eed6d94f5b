// An IMAP server that stops answering in the middle of the request check: the time-out ends
// the wait with a line saying so, no member is changed by the check, and the window keeps
// working throughout.
#include "tests/app/app_fixture.h"
#include "tests/mail/imap_servers.h"

#include <QAction>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

using namespace corvane;
using namespace corvane::testing;

class TestFaultImapStall : public QObject {
    Q_OBJECT
private slots:
    void stall_data() {
        QTest::addColumn<QString>("command");
        QTest::newRow("search never answered") << QStringLiteral("SEARCH");
        QTest::newRow("login never answered") << QStringLiteral("LOGIN");
        QTest::newRow("fetch never answered") << QStringLiteral("FETCH");
    }

    void stall() {
        QFETCH(QString, command);
        FakeImapServer server;
        QJsonObject replies{{command, QJsonArray{QStringLiteral("@stall")}}};
        // One request in the inbox, so that the check gets as far as fetching it.
        replies.insert(QStringLiteral("SEARCH"),
                       command == u"SEARCH" ? QJsonArray{QStringLiteral("@stall")}
                                            : QJsonArray{QStringLiteral("* SEARCH 1\r\n{tag} OK done")});
        QVERIFY(server.start(QJsonObject{{QStringLiteral("replies"), replies}}));

        AppFixture f(QByteArray(R"({"members": [{"first_name": "Ann", "last_name": "Lee",
            "email": "ann@example.org", "status": "active", "selected": true, "last_sent": null}],
            "settings": {"gmail_address": "club@example.org"}})"));
        f.app->imap_endpoint = server.endpoint(/*io_timeout_ms=*/1500, 1500);
        {
            std::lock_guard guard(f.app->data->lock);
            f.app->data->settings.set_app_password(QStringLiteral("pw"));
        }
        QVERIFY(f.app->_save());
        const QByteArray file_before = AppFixture::data_file();

        // The event loop must keep turning: count the ticks of a 20 ms timer.
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(20);
        auto* action = f.root.findChild<QAction*>(QStringLiteral("action_check_requests"));
        QVERIFY(action);
        QElapsedTimer t;
        t.start();
        action->trigger();
        // The window answers while the server stalls: commands that change the list run.
        QTest::qWait(500);
        f.app->set_all_checked(false);
        QVERIFY(f.app->_save());
        // A stall before the login ends the check with an error; a stall after it is warned
        // about and the check completes with what it has.
        const auto ended = [&f] {
            const QString last = f.log_messages().last();
            return last.startsWith(QStringLiteral("[ERROR] ")) ||
                   last.startsWith(QStringLiteral("Check complete: "));
        };
        QTRY_VERIFY2_WITH_TIMEOUT(ended(), qPrintable(f.log_messages().join(u'\n')), 15000);
        const qint64 elapsed = t.elapsed();
        timer.stop();
        QVERIFY2(elapsed >= 1400 && elapsed < 10000, qPrintable(QString::number(elapsed)));
        QVERIFY2(ticks > elapsed / 20 / 3, qPrintable(QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(elapsed)));
        QCOMPARE(f.log_messages().filter(QStringLiteral("timed out")).size(), 1);
        QVERIFY(AppFixture::data_file() != file_before);
        const DataDocument saved = document_from_json_text(AppFixture::data_file().toStdString());
        QCOMPARE(saved.members[0]->status_for_display(), QStringLiteral("active"));
        QCOMPARE(saved.members[0]->selected(), false);
        QCOMPARE(f.prompts.calls_of(QStringLiteral("error")).size(), 0);
    }
};

QTEST_MAIN(TestFaultImapStall)
#include "test_fault_imap_stall.moc"
