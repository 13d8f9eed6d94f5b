/*
 * Drives the settings window, template editor and attachments manager through their real widgets,
 * found by object name. Each test types or clicks, then checks the in-memory settings, the text of
 * data.json, the log lines and the recorded prompt calls. Every test builds its own AppFixture, so
 * each one starts from a fresh home folder. Attachment tests use real files created in a temporary
 * folder that lasts as long as the test object.
 */
#include "app_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

using namespace corvane;
using corvane::testing::AppFixture;

namespace {

// Aborts with the widget's name when the lookup fails, so a renamed widget shows up clearly
// instead of causing a null dereference.
template <typename T>
T* child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(QString::fromLatin1(name));
    if (!c)
        qFatal("missing child %s", name);
    return c;
}

void click(QWidget* w, const char* name) {
    QTest::mouseClick(child<QPushButton>(w, name), Qt::LeftButton);
}

// The list rows' texts in display order.
QStringList attachment_rows(QWidget* window) {
    auto* list = child<QListWidget>(window, "attachment_list");
    QStringList rows;
    for (int i = 0; i < list->count(); ++i)
        rows << list->item(i)->text();
    return rows;
}

}  // namespace

class ConfigWindowsTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_files;

    // Creates a one-byte file under the temporary folder and returns its full path, so the
    // attachment is found on disk.
    QString make_file(const QString& name) {
        const QString path = m_files.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            qFatal("fixture");
        f.write("x");
        return path;
    }

private slots:
    // Maps typed pause text to the number expected in the file. Surrounding white space is trimmed
    // and a plus sign is accepted. Zero and negative numbers become 1, while empty, fractional and
    // non-numeric text becomes 4. Leading zeros are dropped, and an overlong number is clamped to
    // the largest int64.
    void pause_parsing_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("7") << QStringLiteral("7") << QByteArray("7");
        QTest::newRow("spaces around") << QStringLiteral(" 7 ") << QByteArray("7");
        QTest::newRow("zero") << QStringLiteral("0") << QByteArray("1");
        QTest::newRow("negative") << QStringLiteral("-3") << QByteArray("1");
        QTest::newRow("plus sign") << QStringLiteral("+12") << QByteArray("12");
        QTest::newRow("empty") << QString() << QByteArray("4");
        QTest::newRow("fraction") << QStringLiteral("2.5") << QByteArray("4");
        QTest::newRow("letters") << QStringLiteral("abc") << QByteArray("4");
        QTest::newRow("leading zeros") << QStringLiteral("007") << QByteArray("7");
        QTest::newRow("too many digits")
            << QStringLiteral("99999999999999999999999") << QByteArray("9223372036854775807");
    }
    void pause_parsing() {
        QFETCH(QString, typed);
        QFETCH(QByteArray, stored);
        AppFixture f;
        QWidget* w = f.app->open_settings();
        child<QLineEdit>(w, "pause_entry")->setText(typed);
        click(w, "save_button");
        QTRY_VERIFY(!w->isVisible());
        // The expected text includes the trailing ",\n", so the setting must be followed by
        // another key on an LF-separated line. On failure, the whole file is printed.
        QVERIFY2(AppFixture::data_file().contains(
                     QByteArray("\"seconds_between_sends\": " + stored + ",\n")),
                 AppFixture::data_file().constData());
    }

    void settings_window_round_trip() {
        AppFixture f(
            R"({"settings": {"gmail_address": "old@x.org", "seconds_between_sends": 2.5, "x": true}})");
        QWidget* w = f.app->open_settings();
        QCOMPARE(w->windowTitle(), QStringLiteral("Gmail Settings"));
        auto* address = child<QLineEdit>(w, "address_entry");
        auto* password = child<QLineEdit>(w, "password_entry");
        auto* pause = child<QLineEdit>(w, "pause_entry");
        QCOMPARE(address->text(), QStringLiteral("old@x.org"));
        QCOMPARE(pause->text(), QStringLiteral("2.5"));  // shown as stored
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        const QString note = child<QLabel>(w, "note")->text();
        QVERIFY(note.startsWith(QStringLiteral("App Password: ")));
        QVERIFY(note.endsWith(QStringLiteral("\n(requires 2-Step Verification enabled first)")));
        // Spaces plus a trailing no-break space, which is_white_space counts as white space; the
        // test expects all of them trimmed.
        address->setText(QStringLiteral("  club@x.org \u00a0"));
        // Only the outer spaces are trimmed; the space inside the password is kept.
        password->setText(QStringLiteral(" abcd efgh  "));
        click(w, "save_button");
        QTRY_VERIFY(!w->isVisible());
        QCOMPARE(f.app->data->settings.gmail_address(), QStringLiteral("club@x.org"));
        QCOMPARE(f.app->data->settings.app_password(), QStringLiteral("abcd efgh"));
        const QByteArray file = AppFixture::data_file();
        QVERIFY(file.contains("\"gmail_address\": \"club@x.org\""));
        QVERIFY(file.contains("\"seconds_between_sends\": 4,"));  // 2.5 saved unchanged becomes 4
        QVERIFY(file.contains("\"x\": true"));
        QVERIFY(!file.contains("abcd"));  // the password never reaches the file
        QVERIFY(f.prompts.calls.isEmpty());
    }

    // Three editors are open on the same settings. Closing one writes nothing. Saving B and then A
    // shows that each save stores the whole form, so A's untouched default body replaces B's body.
    void closing_discards_and_last_saved_wins() {
        AppFixture f;
        QWidget* a = f.app->open_template_editor();
        QWidget* b = f.app->open_template_editor();
        QWidget* c = f.app->open_template_editor();
        child<QLineEdit>(a, "subject_entry")->setText(QStringLiteral("From A"));
        child<QLineEdit>(b, "subject_entry")->setText(QStringLiteral("From B"));
        child<QPlainTextEdit>(b, "body_edit")->setPlainText(QStringLiteral("Body B"));
        child<QLineEdit>(c, "subject_entry")->setText(QStringLiteral("From C"));
        c->close();
        QVERIFY(!QFileInfo::exists(DATA_FILE()));
        click(b, "save_button");
        click(a, "save_button");
        // A was saved last: its subject and its (unchanged) body decide.
        QCOMPARE(f.app->data->settings.subject(), QStringLiteral("From A"));
        QCOMPARE(f.app->data->settings.body_template(), default_body_template());
    }

    // Body texts that would be changed by any trimming or line-break normalisation; each must come
    // back exactly.
    void template_editor_keeps_body_exactly_data() {
        QTest::addColumn<QString>("body");
        QTest::newRow("default unchanged") << default_body_template();
        QTest::newRow("trailing spaces and line feeds")
            << QStringLiteral("  Hi {first_name}  \n\n\n");
        QTest::newRow("no final line feed") << QStringLiteral("x");
        QTest::newRow("no-break space and tabs") << QStringLiteral("\ta\u00a0b\t");
        QTest::newRow("empty") << QString();
    }
    void template_editor_keeps_body_exactly() {
        QFETCH(QString, body);
        AppFixture f;
        QWidget* w = f.app->open_template_editor();
        QCOMPARE(w->windowTitle(), QStringLiteral("Edit Email Template"));
        // The editor opens at a fixed size, showing the default subject and body.
        QCOMPARE(w->size(), QSize(520, 620));
        QCOMPARE(child<QLineEdit>(w, "subject_entry")->text(),
                 QStringLiteral("Pellavant - Update"));
        QCOMPARE(child<QPlainTextEdit>(w, "body_edit")->toPlainText(), default_body_template());
        child<QPlainTextEdit>(w, "body_edit")->setPlainText(body);
        child<QLineEdit>(w, "subject_entry")->setText(QStringLiteral("  News \t"));
        click(w, "save_button");
        // The body is stored exactly as typed, while the subject below is trimmed.
        QCOMPARE(f.app->data->settings.body_template(), body);
        QCOMPARE(f.app->data->settings.subject(), QStringLiteral("News"));
        // And it survives the file.
        const DataDocument reread = document_from_json_text(AppFixture::data_file().toStdString());
        QCOMPARE(reread.settings.body_template(), body);
    }

    // Real key events: each Return adds a "\n", and the leading and trailing spaces typed are
    // kept.
    void typed_text_in_template_editor() {
        AppFixture f;
        QWidget* w = f.app->open_template_editor();
        auto* body = child<QPlainTextEdit>(w, "body_edit");
        body->clear();
        QTest::keyClicks(body, QStringLiteral("  Dear {first_name} "));
        QTest::keyClick(body, Qt::Key_Return);
        QTest::keyClick(body, Qt::Key_Return);
        click(w, "save_button");
        QCOMPARE(f.app->data->settings.body_template(), QStringLiteral("  Dear {first_name} \n\n"));
    }

    void attachments_manager_changes() {
        AppFixture f;
        const QString a = make_file(QStringLiteral("a.png"));
        const QString b = make_file(QStringLiteral("b.pdf"));
        const QString c = make_file(QStringLiteral("c.JPG"));
        QWidget* w = f.app->open_attachments_manager();
        QCOMPARE(w->windowTitle(), QStringLiteral("Manage Attachments"));
        QCOMPARE(w->size(), QSize(520, 940));

        // Cancel: nothing saved, nothing logged.
        const int start_lines = f.log_messages().size();
        click(w, "add_button");
        // No answer is queued, so the file prompt returns nothing; the test expects that to behave
        // like Cancel, saving and logging nothing.
        const auto asked = f.prompts.calls_of(QStringLiteral("open_files"));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QStringLiteral("Select image(s) or file(s) to include"));
        QCOMPARE(asked[0].filters.size(), 3);
        QCOMPARE(asked[0].filters[0].name, QStringLiteral("All supported"));
        QCOMPARE(asked[0].filters[0].patterns, QStringLiteral("*.*"));
        QCOMPARE(asked[0].filters[1].name, QStringLiteral("Images"));
        QCOMPARE(asked[0].filters[1].patterns, QStringLiteral("*.png *.jpg *.jpeg *.gif *.bmp"));
        QCOMPARE(asked[0].filters[2].name, QStringLiteral("PDF"));
        QCOMPARE(asked[0].filters[2].patterns, QStringLiteral("*.pdf"));
        QVERIFY(!QFileInfo::exists(DATA_FILE()));
        QCOMPARE(f.log_messages().size(), start_lines);

        // Three new files in the dialog's order.
        f.prompts.open_files_answers.enqueue({b, a, c});
        click(w, "add_button");
        QCOMPARE(attachment_rows(w), (QStringList{b, a, c}));
        QCOMPARE(f.app->data->settings.attachments(), (QStringList{b, a, c}));
        QVERIFY(AppFixture::data_file().contains(b.toUtf8()));
        // c.JPG counts as an image despite its upper-case extension, and b.pdf as a file
        // attachment.
        QCOMPARE(f.app->attachments_var->text(),
                 QStringLiteral(
                     "2 image(s) embedded inline: a.png, c.JPG | 1 file attachment(s): b.pdf"));
        QCOMPARE(
            f.log_messages().last(),
            QStringLiteral("Attachments configured: 2 image(s), 1 file(s), 0 missing on disk"));

        // Only duplicates: nothing added, but saved and logged again.
        const int lines = f.log_messages().size();
        // The file is deleted first, so its reappearance proves that a save ran even though
        // nothing was added.
        QVERIFY(QFile::remove(DATA_FILE()));
        f.prompts.open_files_answers.enqueue({a, b});
        click(w, "add_button");
        QCOMPARE(attachment_rows(w), (QStringList{b, a, c}));
        QVERIFY(QFileInfo::exists(DATA_FILE()));
        QCOMPARE(f.log_messages().size(), lines + 1);

        // Different case is a different entry.
        const QString upper = m_files.filePath(QStringLiteral("A.PNG"));
        f.prompts.open_files_answers.enqueue({upper});
        click(w, "add_button");
        QCOMPARE(attachment_rows(w).size(), 4);

        // Remove with nothing selected: nothing saved.
        QVERIFY(QFile::remove(DATA_FILE()));
        click(w, "remove_button");
        QVERIFY(!QFileInfo::exists(DATA_FILE()));

        // A missing file stays listed and is warned about; removing rows persists.
        auto* list = child<QListWidget>(w, "attachment_list");
        // The list is b, a, c, A.PNG, so row 1 is a. Removing it leaves b, c and A.PNG and logs a
        // warning for A.PNG.
        list->setCurrentRow(1);
        click(w, "remove_button");
        QCOMPARE(attachment_rows(w), (QStringList{b, c, upper}));
        QCOMPARE(f.log_messages().last(), QStringLiteral("  [WARN] Not found on disk: ") + upper);
        QCOMPARE(f.app->data->settings.attachments(), (QStringList{b, c, upper}));
        // Row 0 is removed three times, which empties the list.
        for (int i = 0; i < 3; ++i) {
            list->setCurrentRow(0);
            click(w, "remove_button");
        }
        QCOMPARE(f.app->data->settings.attachments(), QStringList());
        QCOMPARE(f.app->attachments_var->text(),
                 QStringLiteral("Attachments: none  (Tools > Manage Attachments...)"));
        QCOMPARE(f.log_messages().last(), QStringLiteral("Attachments configured: none"));
        QVERIFY(AppFixture::data_file().contains("\"attachments\": []"));
        click(w, "close_button");
        QTRY_VERIFY(!w->isVisible());
    }

    void save_failure_keeps_settings_window_open() {
        AppFixture f;
        // A folder at the data file's path makes the write fail. The test expects one error prompt
        // and the window to stay open, with the new address already in memory.
        QVERIFY(QDir().mkpath(DATA_FILE()));  // a folder where the file must go
        QWidget* w = f.app->open_settings();
        child<QLineEdit>(w, "address_entry")->setText(QStringLiteral("club@x.org"));
        click(w, "save_button");
        QCOMPARE(f.prompts.calls_of(QStringLiteral("error")).size(), 1);
        QVERIFY(w->isVisible());
        QCOMPARE(f.app->data->settings.gmail_address(), QStringLiteral("club@x.org"));
        w->close();
    }
};

QTEST_MAIN(ConfigWindowsTest)
#include "test_config_windows.moc"
