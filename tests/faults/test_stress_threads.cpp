// A live send run and repeated request checks running on their own threads while the window's
// commands change and save the list as fast as they can. Meant above all for ThreadSanitizer
// (./test.sh --tsan); in the ordinary suite it checks that nothing is lost or corrupted.
#include "app/member_table_model.h"
#include "tests/app/app_fixture.h"
#include "tests/mail/imap_servers.h"
#include "tests/mail/smtp_fixture.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <curl/curl.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Forty members, all active and selected. The end of the test asserts that exactly this many
// messages were sent, even though rows are removed and added while the send runs.
constexpr int MEMBERS = 40;
// The number of request checks the loop starts. The loop does not stop until all of them have been
// triggered, and the test then waits for the same number of finishing log lines.
constexpr int CHECKS = 4;

QByteArray club() {
    Json list = Json::array();
    for (int i = 0; i < MEMBERS; ++i)
        list.push_back(Json{{"first_name", "M" + std::to_string(i)}, {"last_name", "Stress"},
                            {"email", "m" + std::to_string(i) + "@corvane.test"},
                            {"status", "active"}, {"selected", true}, {"last_sent", nullptr}});
    // Zero seconds between sends and dry_run off make the run deliver every message to the SMTP
    // test server as fast as it can. The sender address is the test server's user name.
    const Json settings = {{"gmail_address", SmtpTestServer::USER}, {"subject", "News"},
                           {"body_template", "Hi {first_name}\n{unsubscribe_link}\n"},
                           {"seconds_between_sends", 0}, {"dry_run", false},
                           {"attachments", Json::array()}};
    return QByteArray::fromStdString(Json{{"members", list}, {"settings", settings}}.dump());
}

// Builds one FETCH reply whose header block is sent as a literal. The {n} prefix is the byte count
// of that block.
QJsonValue fetch_reply(int n, const QByteArray& from, const QByteArray& subject) {
    const QByteArray hdr = "From: " + from + "\r\nSubject: " + subject + "\r\n\r\n";
    return QString::fromLatin1("* " + QByteArray::number(n) + " FETCH (BODY[HEADER] {" +
                               QByteArray::number(hdr.size()) + "}\r\n" + hdr +
                               ")\r\n{tag} OK Fetch completed.");
}

}  // namespace

class TestStressThreads : public QObject {
    Q_OBJECT
private slots:
    // curl_global_init has to run before any thread uses libcurl. Calling it once here puts it
    // ahead of the worker threads the test starts.
    void initTestCase() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void send_and_checks_while_the_list_changes();
};

void TestStressThreads::send_and_checks_while_the_list_changes() {
    SmtpTestServer smtp;
    QVERIFY(smtp.start());
    FakeImapServer imap;
    // Each check: one unsubscribe search finding two requests, one resubscribe search
    // finding one.
    QVERIFY(imap.start(QJsonObject{
        {QStringLiteral("replies"),
         QJsonObject{{QStringLiteral("SEARCH"),
                      QJsonArray{QStringLiteral("* SEARCH 1 2\r\n{tag} OK done"),
                                 QStringLiteral("* SEARCH 3\r\n{tag} OK done")}},
                     {QStringLiteral("FETCH"),
                      QJsonArray{fetch_reply(1, "m1@corvane.test", "UNSUBSCRIBE m1@corvane.test"),
                                 fetch_reply(2, "m2@corvane.test", "UNSUBSCRIBE"),
                                 fetch_reply(3, "m3@corvane.test", "RESUBSCRIBE m3@corvane.test")}}}}}));

    // The fixture loads the club text, so all MEMBERS rows exist before any command runs.
    AppFixture f(club());
    f.app->smtp_endpoint = smtp.endpoint();
    f.app->imap_endpoint = imap.endpoint(10000, 10000);
    {
        // The document is read by the worker threads, so the password is written under data->lock.
        std::lock_guard guard(f.app->data->lock);
        f.app->data->settings.set_app_password(QString::fromLatin1(SmtpTestServer::PASSWORD));
    }

    f.app->open_preview();
    QWidget* preview = nullptr;
    // More than one preview_window can exist, so only a visible one is taken.
    for (QWidget* w : f.root.findChildren<QWidget*>(QStringLiteral("preview_window")))
        if (w->isVisible()) preview = w;
    QVERIFY(preview);
    // Queued before the click so that the yes/no prompt the send raises is answered with yes.
    f.prompts.yes_no_answers.enqueue(true);
    QTest::mouseClick(preview->findChild<QPushButton*>(QStringLiteral("send_now")), Qt::LeftButton);
    // The sending flag has to be set as soon as the click returns. Everything below then runs
    // while the send thread is working.
    QVERIFY(f.app->sending->load());

    auto* check = f.root.findChild<QAction*>(QStringLiteral("action_check_requests"));
    QVERIFY(check);
    int checks = 0;
    int round = 0;
    QItemSelectionModel* selection = f.app->tree->selectionModel();
    // The loop runs until the send has finished and every check has been started. The cap of 2000
    // rounds keeps a stuck send from hanging the test.
    while ((f.app->sending->load() || checks < CHECKS) && round < 2000) {
        // Checks start on rounds 0, 15, 30 and 45, so the later ones overlap the send and the
        // earlier checks.
        if (round % 15 == 0 && checks < CHECKS) {
            check->trigger();
            ++checks;
        }
        // The row count is read again every round because rows come and go. Selecting row round %
        // rows walks the selection through the whole list.
        const int rows = f.app->tree_model->rowCount();
        selection->clearSelection();
        if (rows > 0)
            selection->select(f.app->tree_model->index(round % rows, 0),
                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // The six cases repeat in turn: checking or unchecking all, unsubscribe, resubscribe,
        // remove, add, save. Each command acts on the one selected row.
        switch (round % 6) {
        // Alternates every six rounds: round 0 checks all, round 6 unchecks all, round 12 checks
        // all again.
        case 0: f.app->set_all_checked(round % 12 == 0); break;
        case 1: f.app->unsubscribe_selected_rows(); break;
        case 2: f.app->resubscribe_selected_rows(); break;
        case 3:
            // Removal stops once 20 rows or fewer remain, so the list never empties. A yes is
            // queued for the confirmation each removal asks for.
            if (rows > MEMBERS / 2) {
                f.prompts.yes_no_answers.enqueue(true);
                f.app->remove_selected_rows();
            }
            break;
        case 4: {
            // This adds a member to the document directly rather than through a command, so the
            // lock is held across both the push and the tree refresh.
            std::lock_guard guard(f.app->data->lock);
            f.app->data->members.push_back(MemberRecord::make_new(
                QStringLiteral("New"), QString::number(round), QStringLiteral("n%1@corvane.test").arg(round)));
            f.app->_refresh_tree();
            break;
        }
        // A failed save returns from the test at once, inside the loop.
        default: QVERIFY(f.app->_save()); break;
        }
        // The short wait lets the event loop deliver what the worker threads posted during the
        // round.
        QTest::qWait(5);
        ++round;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!f.app->sending->load(), 120000);
    // Every check ends with its summary or an error line.
    const auto finished = [&f] {
        const QStringList lines = f.log_messages();
        return lines.filter(QRegularExpression(QStringLiteral("^(Check complete: |\\[ERROR\\] )"))).size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(finished(), qsizetype(CHECKS), 60000);
    // Gives any late log lines time to arrive before the exact comparisons below.
    QTest::qWait(200);

    const QStringList lines = f.log_messages();
    // Taken together: no error lines, exactly one send summary with all 40 sent, 40 messages
    // received by the server, and no error prompts.
    QCOMPARE(lines.filter(QStringLiteral("[ERROR]")), QStringList());
    QCOMPARE(lines.filter(QStringLiteral("Done. Sent: ")),
             QStringList{QStringLiteral("Done. Sent: %1, Failed: 0").arg(MEMBERS)});
    QCOMPARE(smtp.messages().size(), MEMBERS);
    QCOMPARE(f.prompts.calls_of(QStringLiteral("error")).size(), 0);

    // What is on disk after one more save is exactly the document in memory.
    QVERIFY(f.app->_save());
    // The data file is read back after the final save, and the reader must find it usable.
    const DataDocument saved = document_from_json_text(AppFixture::data_file().toStdString());
    QVERIFY(saved.unusable_file_reason.isEmpty());
    // The lock stays held until the end of the function, so no worker can change the document
    // between the comparison and the summary line.
    std::lock_guard guard(f.app->data->lock);
    QCOMPARE(document_to_json_text(saved), document_to_json_text(*f.app->data));
    qInfo("%d UI rounds, %d checks, %zu members at the end", round, checks, f.app->data->members.size());
}

QTEST_MAIN(TestStressThreads)
#include "test_stress_threads.moc"
