// One user's journey on the real application (offscreen), from an empty home folder: a CSV
// imported through the column-mapping dialog, the account, the template, an image and a PDF,
// the preview, a live send to the loopback SMTP server, then the unsubscribe request that the
// link in the delivered message produces, found in the loopback Dovecot inbox by the request
// check. data.json, the keyring entry and the delivered messages are checked at every step.
#include "store/credential_store.h"
#include "app/member_table_model.h"
#include "tests/app/app_fixture.h"
#include "tests/mail/imap_servers.h"
#include "tests/mail/smtp_fixture.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <curl/curl.h>

using namespace corvane;
using namespace corvane::testing;

// A value of data.json compared with what it should be.
#define JSON_IS(value, expected) \
    QVERIFY2((value) == (expected), (value).dump().c_str())

namespace {

// The same user name and password serve as the club's sending address, the SMTP login and the
// Dovecot mailbox account.
const QString CLUB = QString::fromLatin1(SmtpTestServer::USER);
const QString PASSWORD = QString::fromLatin1(SmtpTestServer::PASSWORD);
// Shape every member's last_sent must have after a send, such as "2024-06-01 10:00:00"; only the
// shape is checked, not the time.
const QRegularExpression STAMP(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));

// Looks up a descendant of w by object name. A null w or a missing child ends the whole run
// through qFatal instead of failing one check.
template <typename T>
T* child(QWidget* w, const char* name) {
    T* c = w ? w->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    if (!c) qFatal("missing child %s", name);
    return c;
}

// Presses the named push button with the left mouse button, as a user would.
void click(QWidget* w, const char* name) {
    QTest::mouseClick(child<QPushButton>(w, name), Qt::LeftButton);
}

// Returns the first visible widget with that object name that is not in before, or null. Snapshot
// before ahead of the action that opens a window, so an older window of the same name is never
// picked.
QWidget* newest(QMainWindow& root, const char* name, const QList<QWidget*>& before) {
    for (QWidget* w : root.findChildren<QWidget*>(QString::fromLatin1(name)))
        if (!before.contains(w) && w->isVisible()) return w;
    return nullptr;
}

// data.json as the program wrote it, parsed strictly.
Json data_json() {
    const QByteArray text = AppFixture::data_file();
    return Json::parse(text.constData(), text.constData() + text.size());
}

// Folds the three outcomes of a keyring read into one string, so a failed QCOMPARE shows whether
// the store failed, had no entry, or held a different password.
QString keyring_password() {
    const auto r = CredentialStore::instance().read_password();
    if (!r.ok) return QStringLiteral("<store error: %1>").arg(r.error);
    return r.found ? r.value : QStringLiteral("<no entry>");
}

// The mailto link of a delivered plain body.
QUrl unsubscribe_link_in(const QString& plain) {
    // Takes the first "mailto:" run up to whitespace. With no match it returns an empty QUrl, so
    // the scheme check later fails.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("mailto:\\S+")).match(plain);
    return m.hasMatch() ? QUrl(m.captured(0)) : QUrl();
}

}  // namespace

// The loopback servers and the temporary folder live for the whole test case. The folder holds the
// CSV, PNG and PDF the user picks.
class TestUserJourney : public QObject {
    Q_OBJECT
    SmtpTestServer m_smtp;
    DovecotServer m_dovecot;
    QTemporaryDir m_files;

private slots:
    // libcurl's global state is set up before the servers start and before the application runs.
    void initTestCase() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        QVERIFY(m_smtp.start());
        QVERIFY(m_dovecot.start());
        // The mailbox account uses the same credentials the application will send with, so the
        // request check can log in.
        QVERIFY(m_dovecot.add_user(CLUB, PASSWORD));
    }
    void cleanupTestCase() { m_dovecot.stop(); }
    void journey();
};

void TestUserJourney::journey() {
    AppFixture f;  // empty home folder
    // Both endpoints are set before any action, so every send and inbox check goes to the loopback
    // servers.
    f.app->smtp_endpoint = m_smtp.endpoint();
    f.app->imap_endpoint = m_dovecot.endpoint();
    QVERIFY(!QFileInfo::exists(DATA_FILE()));
    QCOMPARE(keyring_password(), QStringLiteral("<no entry>"));

    // --- 1. A CSV through the column-mapping dialog ---
    const QString csv = m_files.filePath(QStringLiteral("club.csv"));
    {
        QFile out(csv);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The bytes exercise a UTF-8 BOM, CRLF line ends, quoted fields with an embedded comma,
        // and a row whose address is invalid.
        out.write("\xef\xbb\xbf" "Email Address,First Name,Last Name\r\n"
                  "ann@corvane.test,Ann,Archer\r\n"
                  "\"bo@corvane.test\",\"Bo, Jr.\",Birch\r\n"
                  "not an address,Cy,Cole\r\n");
    }
    // The queued answer stands in for the file dialog and is consumed by the import action.
    f.prompts.open_file_answers.enqueue(csv);
    const auto dialogs_before = f.root.findChildren<QWidget*>(QStringLiteral("column_mapping_dialog"));
    f.app->open_excel_csv_import();
    QWidget* mapping = newest(f.root, "column_mapping_dialog", dialogs_before);
    QVERIFY(mapping);
    // The mapping is inferred from the header: email is column 0, first name column 1, last name
    // column 2.
    QVERIFY(child<QCheckBox>(mapping, "header_check")->isChecked());
    QCOMPARE(child<QComboBox>(mapping, "first_name_combo")->currentIndex(), 1);
    QCOMPARE(child<QComboBox>(mapping, "last_name_combo")->currentIndex(), 2);
    QCOMPARE(child<QComboBox>(mapping, "email_combo")->currentIndex(), 0);
    click(mapping, "import_button");
    // The dialog may close after the click returns, so this waits for it.
    QTRY_VERIFY(!mapping->isVisible());
    {
        const Json doc = data_json();
        // Only two members are stored, so the row with "not an address" is dropped.
        QCOMPARE(doc["members"].size(), size_t(2));
        JSON_IS(doc["members"][0]["email"], "ann@corvane.test");
        // The quotes are stripped and the comma inside them is kept.
        JSON_IS(doc["members"][1]["first_name"], "Bo, Jr.");
        for (const auto& m : doc["members"]) {
            JSON_IS(m["status"], "active");
            JSON_IS(m["selected"], true);
            QVERIFY(m["last_sent"].is_null());
        }
    }
    QCOMPARE(f.app->tree_model->rowCount(), 2);
    // Importing members must not create a keyring entry.
    QCOMPARE(keyring_password(), QStringLiteral("<no entry>"));

    // --- 2. The account: address in the file, password in the keyring only ---
    QWidget* settings = f.app->open_settings();
    child<QLineEdit>(settings, "address_entry")->setText(CLUB);
    child<QLineEdit>(settings, "password_entry")->setText(PASSWORD);
    // The pause is typed as text and must be stored as the number 1.
    child<QLineEdit>(settings, "pause_entry")->setText(QStringLiteral("1"));
    click(settings, "save_button");
    QTRY_VERIFY(!settings->isVisible());
    {
        const Json doc = data_json();
        JSON_IS(doc["settings"]["gmail_address"], CLUB.toStdString());
        JSON_IS(doc["settings"]["seconds_between_sends"], 1);
        QVERIFY(!doc["settings"].contains("app_password"));
        // The raw file text is searched for the substring "app pass" as well as the parsed key.
        QVERIFY(!AppFixture::data_file().contains("app pass"));
    }
    QCOMPARE(keyring_password(), PASSWORD);

    // --- 3. The template ---
    QWidget* editor = f.app->open_template_editor();
    // An en dash keeps a non-ASCII character in the subject through every step.
    child<QLineEdit>(editor, "subject_entry")->setText(QStringLiteral("Club news \u2013 June"));
    // The angle brackets and ampersand test escaping in the HTML part; both placeholders must be
    // filled per member.
    child<QPlainTextEdit>(editor, "body_edit")
        ->setPlainText(QStringLiteral("Dear {first_name},\nthe picnic is on <Saturday> & Sunday.\n\n"
                                      "{unsubscribe_link}\n"));
    // Saving writes data.json at once, so it is read back without waiting.
    click(editor, "save_button");
    {
        const Json doc = data_json();
        JSON_IS(doc["settings"]["subject"], "Club news \u2013 June");
        JSON_IS(doc["settings"]["body_template"], "Dear {first_name},\nthe picnic is on <Saturday> & Sunday.\n\n{unsubscribe_link}\n");
    }

    // --- 4. An image and a PDF ---
    const QString png = m_files.filePath(QStringLiteral("picnic.png"));
    QImage image(24, 16, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QVERIFY(image.save(png));
    const QString pdf = m_files.filePath(QStringLiteral("programme.pdf"));
    {
        QFile out(pdf);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
    }
    QWidget* attachments = f.app->open_attachments_manager();
    // Queued before the click, because the add button asks for files as soon as it is pressed.
    f.prompts.open_files_answers.enqueue({png, pdf});
    click(attachments, "add_button");
    click(attachments, "close_button");
    // Full paths, PNG then PDF, compared as serialized JSON so order and types both count.
    QCOMPARE(QString::fromStdString(data_json()["settings"]["attachments"].dump()),
             QString::fromStdString(Json::array({png.toStdString(), pdf.toStdString()}).dump()));
    // The PNG is classed as an inline image and the PDF as a file attachment.
    QCOMPARE(f.app->attachments_var->text(),
             QStringLiteral("1 image(s) embedded inline: picnic.png | 1 file attachment(s): programme.pdf"));

    // --- 5. Live, not a dry run ---
    if (f.app->dry_run_var->isChecked()) f.app->dry_run_var->click();
    QVERIFY(!f.app->dry_run_var->isChecked());
    JSON_IS(data_json()["settings"]["dry_run"], false);

    // --- 6. The preview, and the send from it ---
    f.app->open_preview();
    // No window is excluded because this is the first preview.
    QWidget* preview = newest(f.root, "preview_window", {});
    QVERIFY(preview);
    QCOMPARE(child<QLabel>(preview, "preview_as")->text(),
             QStringLiteral("Previewing as: Ann Archer <ann@corvane.test>"));
    QCOMPARE(child<QLabel>(preview, "preview_subject")->text(), QStringLiteral("Subject: Club news \u2013 June"));
    QCOMPARE(child<QLabel>(preview, "preview_body")->text(),
             QStringLiteral("Dear Ann,\nthe picnic is on <Saturday> & Sunday.\n\n[Unsubscribe link - see below]\n"));
    // This yes answers the live-send confirmation.
    f.prompts.yes_no_answers.enqueue(true);
    click(preview, "send_now");
    QCOMPARE(f.prompts.calls_of(QStringLiteral("yes_no")).last().text,
             QStringLiteral("LIVE SEND: send to 2 checked member(s)?"));
    // Waits up to 60 seconds for the sending flag to clear; with a one-second pause, two messages
    // fit easily.
    QTRY_VERIFY_WITH_TIMEOUT(!f.app->sending->load(), 60000);
    QTRY_COMPARE(f.log_messages().last(), QStringLiteral("Done. Sent: 2, Failed: 0"));
    QCOMPARE(f.prompts.calls_of(QStringLiteral("error")).size(), 0);

    const QList<StoredMessage> stored = m_smtp.messages();
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored[0].rcpt_tos, QStringList{QStringLiteral("ann@corvane.test")});
    // Delivery order follows member order: Ann, then Bo.
    QCOMPARE(stored[1].rcpt_tos, QStringList{QStringLiteral("bo@corvane.test")});
    QCOMPARE(stored[0].mail_from, CLUB);
    // Both messages went through a single authenticated session.
    QCOMPARE(m_smtp.logins().size(), 1);  // one session, logged in once
    // The server's parsed view of each message gives its defects, headers, part types and both
    // bodies.
    const QJsonArray parsed = m_smtp.parsed_messages();
    QCOMPARE(parsed.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QJsonObject m = parsed[i].toObject();
        QCOMPARE(m[QStringLiteral("defects")].toArray().size(), 0);
        QCOMPARE(m[QStringLiteral("subject")].toString(), QStringLiteral("Club news \u2013 June"));
        QCOMPARE(m[QStringLiteral("from")].toString(), CLUB);
        const QStringList parts = m[QStringLiteral("parts")].toVariant().toStringList();
        QVERIFY2(parts.contains(QStringLiteral("image/png")), qPrintable(parts.join(u' ')));
        QVERIFY2(parts.contains(QStringLiteral("application/pdf")), qPrintable(parts.join(u' ')));
        const QString html = m[QStringLiteral("html")].toString();
        // In HTML the brackets and ampersand must arrive escaped.
        QVERIFY(html.contains(QStringLiteral("&lt;Saturday&gt; &amp; Sunday")));
        QVERIFY(html.contains(QStringLiteral(">Unsubscribe</a>")));
    }
    const QString ann_plain = parsed[0].toObject()[QStringLiteral("plain")].toString();
    QVERIFY2(ann_plain.startsWith(QStringLiteral("Dear Ann,\n")), qPrintable(ann_plain));
    // Bo's first name, comma included, is inserted into the greeting verbatim.
    QVERIFY(parsed[1].toObject()[QStringLiteral("plain")].toString().startsWith(QStringLiteral("Dear Bo, Jr.,\n")));
    {
        const Json doc = data_json();
        for (const auto& m : doc["members"])
            QVERIFY(STAMP.match(QString::fromStdString(m["last_sent"].get<std::string>())).hasMatch());
        QVERIFY(!doc["settings"].contains("app_password"));
    }
    QCOMPARE(keyring_password(), PASSWORD);

    // --- 7. Ann follows her link: the request it makes lands in the club's inbox ---
    const QUrl link = unsubscribe_link_in(ann_plain);
    QCOMPARE(link.scheme(), QStringLiteral("mailto"));
    QCOMPARE(link.path(), CLUB);
    // A '+' is rewritten as %20 before parsing, because QUrlQuery leaves '+' undecoded;
    // "UNSUBSCRIBE+ann" then reads "UNSUBSCRIBE ann".
    const QUrlQuery query(link.query(QUrl::FullyEncoded).replace(u'+', QStringLiteral("%20")));
    const QString request_subject = query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded);
    QCOMPARE(request_subject, QStringLiteral("UNSUBSCRIBE ann@corvane.test"));
    // Builds the message Ann's mail client would send from the link: address, subject and body
    // taken from it, with a fixed Date and Message-ID.
    const QByteArray request = "From: Ann Archer <ann@corvane.test>\r\nTo: " + CLUB.toUtf8() +
                               "\r\nSubject: " + request_subject.toUtf8() +
                               "\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\nMessage-ID: <r1@corvane.test>\r\n\r\n" +
                               query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded).toUtf8() + "\r\n";
    // Placed straight into the club's mailbox under the id unsub-ann, bypassing SMTP.
    QVERIFY(m_dovecot.add_message(CLUB, QStringLiteral("unsub-ann"), request));

    // --- 8. The request check ---
    const qsizetype before = f.log_messages().size();
    child<QAction>(&f.root, "action_check_requests")->trigger();
    // Waits for either a completion or an error line, up to 30 seconds, so an error appears in the
    // comparison below rather than as a timeout.
    QTRY_VERIFY_WITH_TIMEOUT(f.log_messages().last().startsWith(QStringLiteral("Check complete: ")) ||
                                 f.log_messages().last().startsWith(QStringLiteral("[ERROR] ")),
                             30000);
    QCOMPARE(f.log_messages().mid(before),
             (QStringList{QStringLiteral("Checking inbox for unsubscribe/resubscribe requests..."),
                          QStringLiteral("Check complete: 1 unsubscribe request(s) -> 1 member(s) updated, "
                                         "0 resubscribe request(s) -> 0 member(s) updated.")}));
    // The processed request is left marked as seen in the mailbox.
    QVERIFY(m_dovecot.is_seen(CLUB, QStringLiteral("unsub-ann")));
    {
        const Json doc = data_json();
        // Ann is matched by her address and unsubscribed; Bo is untouched.
        JSON_IS(doc["members"][0]["status"], "unsubscribed");
        JSON_IS(doc["members"][1]["status"], "active");
        QVERIFY(!doc["settings"].contains("app_password"));
    }
    {
        // The in-memory members are read under the data object's lock.
        std::lock_guard guard(f.app->data->lock);
        // An unsubscribed member is no longer a recipient, while Bo still is.
        QVERIFY(!f.app->data->members[0]->is_recipient());
        QVERIFY(f.app->data->members[1]->is_recipient());
    }
    QCOMPARE(keyring_password(), PASSWORD);

    // The next preview goes to Bo alone.
    f.app->open_preview();
    // The first preview window is excluded, since it may still be visible.
    QWidget* again = newest(f.root, "preview_window", {preview});
    QVERIFY(again);
    // Ann no longer counts, so the preview falls to Bo, whose name is first and last name joined
    // by a space.
    QCOMPARE(child<QLabel>(again, "preview_as")->text(),
             QStringLiteral("Previewing as: Bo, Jr. Birch <bo@corvane.test>"));
}

// The moc output is included because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestUserJourney)
#include "test_user_journey.moc"
