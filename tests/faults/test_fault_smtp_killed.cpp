// The SMTP server is killed (SIGKILL) in the middle of a live send from the real window:
// the recipients it accepted keep their stamps, in memory and in data.json; the later ones
// fail one by one and keep theirs; the window stays usable.
#include "tests/app/app_fixture.h"
#include "tests/mail/smtp_fixture.h"

#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <curl/curl.h>
#include <signal.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

const QString USER = QString::fromLatin1(SmtpTestServer::USER);
const QString PASSWORD = QString::fromLatin1(SmtpTestServer::PASSWORD);
const QRegularExpression STAMP(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
const QString OLD_STAMP = QStringLiteral("2020-01-01 00:00:00");

QByteArray club(int members) {
    Json list = Json::array();
    for (int i = 0; i < members; ++i)
        list.push_back(Json{{"first_name", "M" + std::to_string(i)}, {"last_name", "Kill"},
                            {"email", "m" + std::to_string(i) + "@corvane.test"},
                            {"status", "active"}, {"selected", true},
                            {"last_sent", OLD_STAMP.toStdString()}});
    const Json settings = {{"gmail_address", USER.toStdString()}, {"subject", "News"},
                           {"body_template", "Hi {first_name}\n{unsubscribe_link}\n"},
                           {"seconds_between_sends", 1}, {"dry_run", false},
                           {"attachments", Json::array()}};
    return QByteArray::fromStdString(Json{{"members", list}, {"settings", settings}}.dump());
}

}  // namespace

class TestFaultSmtpKilled : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { curl_global_init(CURL_GLOBAL_DEFAULT); }

    void server_killed_after_two_messages() {
        SmtpTestServer server;
        QVERIFY(server.start());
        AppFixture f(club(4));
        f.app->smtp_endpoint = server.endpoint(std::chrono::seconds(5));
        {
            std::lock_guard guard(f.app->data->lock);
            f.app->data->settings.set_app_password(PASSWORD);
        }
        f.app->open_preview();
        QWidget* preview = nullptr;
        for (QWidget* w : f.root.findChildren<QWidget*>(QStringLiteral("preview_window")))
            if (w->isVisible()) preview = w;
        QVERIFY(preview);
        f.prompts.yes_no_answers.enqueue(true);
        QTest::mouseClick(preview->findChild<QPushButton*>(QStringLiteral("send_now")), Qt::LeftButton);

        // Killed right after the second message is accepted, during the pause.
        QTRY_VERIFY_WITH_TIMEOUT(server.messages().size() >= 2, 30000);
        QCOMPARE(::kill(pid_t(server.pid()), SIGKILL), 0);
        QCOMPARE(server.messages().size(), 2);

        QTRY_VERIFY_WITH_TIMEOUT(!f.app->sending->load(), 60000);
        QTest::qWait(100);  // the last posted lines
        const QStringList lines = f.log_messages();
        QCOMPARE(lines.last(), QStringLiteral("Done. Sent: 2, Failed: 2"));
        QCOMPARE(lines.filter(QStringLiteral("  [FAILED] ")).size(), 2);

        const DataDocument saved = document_from_json_text(AppFixture::data_file().toStdString());
        QVERIFY(saved.unusable_file_reason.isEmpty());
        std::lock_guard guard(f.app->data->lock);
        for (int i = 0; i < 4; ++i) {
            const QString in_memory = f.app->data->members[size_t(i)]->last_sent();
            const QString on_disk = saved.members[size_t(i)]->last_sent();
            QCOMPARE(on_disk, in_memory);
            if (i < 2)
                QVERIFY2(STAMP.match(in_memory).hasMatch() && in_memory != OLD_STAMP, qPrintable(in_memory));
            else
                QCOMPARE(in_memory, OLD_STAMP);
        }
        // The window is still usable: the list can be changed and saved.
        f.app->set_all_checked(false);
        QVERIFY(f.app->_save());
    }
};

QTEST_MAIN(TestFaultSmtpKilled)
#include "test_fault_smtp_killed.moc"
