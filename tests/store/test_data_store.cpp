/*
 * Tests load_data and save_data against a fresh home for every test function: init makes a
 * TestHome and cleanup destroys it, so APP_DIR and DATA_FILE always start empty. Tests write raw
 * bytes with write_all, load, check members and settings, then save and compare the file byte for
 * byte with fixtures. Loading is expected to create the app directory but never to write the data
 * file. A file that cannot be used is reported through unusable_file_reason and is copied aside
 * once by the next save. A save that cannot replace the file throws StoreError.
 */
#include "store/credential_store.h"
#include "store/data_document.h"
#include "test_home.h"

#include <QtTest>

using namespace corvane;
using corvane::testing::TestHome;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file and an empty one read
// the same.
QByteArray read_all(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Parent folders are made first because in a fresh home the app directory may not exist yet. A
// failing QVERIFY here only returns from this helper.
void write_all(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// CORVANE_TEST_DATA has to be a string literal, because it is joined to "/" at compile time.
QByteArray fixture(const char* name) {
    return read_all(QStringLiteral(CORVANE_TEST_DATA "/") + QLatin1String(name));
}

}  // namespace

class DataStoreTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TestHome> m_home;

private slots:
    // Runs before each test function and before each data row, so no state carries over between
    // them.
    void init() { m_home = std::make_unique<TestHome>(); }
    void cleanup() { m_home.reset(); }

    void places_follow_home() {
        // Every path comes from the home path, so TestHome alone redirects all reads and writes.
        QCOMPARE(APP_DIR(), m_home->path() + QStringLiteral("/AppData/Local/Brindlehaw/Corvane"));
        QCOMPARE(DATA_FILE(), APP_DIR() + QStringLiteral("/data.json"));
        QCOMPARE(ICON_PATH(),
                 m_home->path() + QStringLiteral("/AppData/Local/Brindlehaw/Icon/icon.ico"));
    }

    // With no file, load gives defaults in memory: no members, dry run on and the default subject.
    // The first save then writes exactly defaults_out.json.
    void no_file_gives_defaults_and_writes_nothing() {
        DataDocument doc = load_data();
        QVERIFY(QFileInfo(APP_DIR()).isDir());
        QVERIFY(!QFileInfo::exists(DATA_FILE()));
        QVERIFY(doc.members.empty());
        QVERIFY(doc.settings.dry_run());
        QCOMPARE(doc.settings.subject(), QStringLiteral("Pellavant - Update"));
        save_data(doc);
        QCOMPARE(read_all(DATA_FILE()), fixture("defaults_out.json"));
    }

    // Escapes, key order with unknown keys everywhere, empty containers, numbers, no final
    // line break: one round trip against the exact expected bytes.
    void exact_form_round_trip() {
        write_all(DATA_FILE(), fixture("escapes_in.json"));
        DataDocument doc = load_data();
        QCOMPARE(doc.members.size(), size_t(2));
        QCOMPARE(doc.members[0]->first_name(), QStringLiteral("Zo\u00eb \U0001F600"));
        save_data(doc);
        const QByteArray written = read_all(DATA_FILE());
        QCOMPARE(written, fixture("escapes_out.json"));
        // And it reads back to the same text again.
        DataDocument again = load_data();
        // document_to_json_text must give the same bytes that save_data wrote, so a second round
        // trip changes nothing.
        QCOMPARE(QByteArray::fromStdString(document_to_json_text(again)), written);
    }

    // unusable true means load rejected the whole file and used defaults throughout. That is why
    // "settings not an object" expects 0 members even though it holds one. A value of the wrong
    // type inside a usable file, such as members as an object or attachments as text, falls back
    // to its default without marking the file unusable.
    void merge_rules_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("members");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QStringList>("attachments");
        QTest::addColumn<bool>("unusable");
        const QString dflt = QStringLiteral("Pellavant - Update");
        QTest::newRow("members only")
            << QByteArray(R"({"members": [{"first_name": "A", "email": "a@b.c"}]})") << 1 << dflt
            << QStringList() << false;
        QTest::newRow("settings with only subject")
            << QByteArray(R"({"settings": {"subject": "Mine"}})") << 0 << QStringLiteral("Mine")
            << QStringList() << false;
        QTest::newRow("members as an object")
            << QByteArray(R"({"members": {"a": 1}})") << 0 << dflt << QStringList() << false;
        QTest::newRow("attachments as text")
            << QByteArray(R"({"settings": {"attachments": "x.png"}})") << 0 << dflt << QStringList()
            << false;
        QTest::newRow("attachments list")
            << QByteArray(R"({"settings": {"attachments": ["a", "b"]}})") << 0 << dflt
            << QStringList{QStringLiteral("a"), QStringLiteral("b")} << false;
        QTest::newRow("empty file") << QByteArray() << 0 << dflt << QStringList() << true;
        QTest::newRow("cut off") << QByteArray("{\"members\": [{\"first_name\": \"A\", \"ema") << 0
                                 << dflt << QStringList() << true;
        QTest::newRow("not UTF-8") << QByteArray("{\"settings\": {\"subject\": \"\xff\xfe\"}}") << 0
                                   << dflt << QStringList() << true;
        QTest::newRow("top level a list")
            << QByteArray("[1, 2]") << 0 << dflt << QStringList() << true;
        QTest::newRow("settings not an object")
            << QByteArray(R"({"settings": "x", "members": [{}]})") << 0 << dflt << QStringList()
            << true;
        QTest::newRow("member not an object")
            << QByteArray(R"({"members": [{}, 3]})") << 0 << dflt << QStringList() << true;
        QTest::newRow("NaN") << QByteArray(R"({"settings": {"seconds_between_sends": NaN}})") << 0
                             << dflt << QStringList() << true;
    }
    void merge_rules() {
        QFETCH(QByteArray, file);
        QFETCH(int, members);
        QFETCH(QString, subject);
        QFETCH(QStringList, attachments);
        QFETCH(bool, unusable);
        write_all(DATA_FILE(), file);
        DataDocument doc = load_data();
        QCOMPARE(int(doc.members.size()), members);
        QCOMPARE(doc.settings.subject(), subject);
        QCOMPARE(doc.settings.attachments(), attachments);
        QCOMPARE(!doc.unusable_file_reason.isEmpty(), unusable);
        // Every setting has a value after the merge; nothing was written at load.
        QCOMPARE(doc.settings.seconds_between_sends(), Json(4));
        // The file must be unchanged after loading, even when it was rejected.
        QCOMPARE(read_all(DATA_FILE()), file);
    }

    // Only b is a recipient: c has no status and d has "Active", so the status must be exactly
    // "active" and selected must be true. status_for_display still shows "active" for c.
    void status_without_selected_is_not_a_recipient() {
        write_all(DATA_FILE(), R"({"members": [{"email": "a@b.c", "status": "active"},
            {"email": "b@b.c", "status": "active", "selected": true},
            {"email": "c@b.c", "selected": true},
            {"email": "d@b.c", "status": "Active", "selected": true}]})");
        DataDocument doc = load_data();
        QVERIFY(!doc.members[0]->is_recipient());
        QVERIFY(doc.members[1]->is_recipient());
        QVERIFY(!doc.members[2]->is_recipient());
        QCOMPARE(doc.members[2]->status_for_display(), QStringLiteral("active"));
        QVERIFY(!doc.members[3]->is_recipient());
        QCOMPARE(doc.recipients().size(), size_t(1));
        // A key stored later joins at the end of the record.
        doc.members[0]->set_selected(true);
        QCOMPARE(QByteArray::fromStdString(doc.members[0]->json().dump()),
                 QByteArray(R"({"email":"a@b.c","status":"active","selected":true})"));
    }

    // make_new writes the keys in a fixed order with selected true and last_sent null, so a new
    // member is a recipient at once.
    void new_member_defaults() {
        auto m = MemberRecord::make_new(QStringLiteral("Ann"), QStringLiteral("Lee"),
                                        QStringLiteral("ann@x.org"));
        QCOMPARE(
            QByteArray::fromStdString(m->json().dump()),
            QByteArray(
                R"({"first_name":"Ann","last_name":"Lee","email":"ann@x.org","status":"active","selected":true,"last_sent":null})"));
        QVERIFY(m->is_recipient());
    }

    // A file that could not be used is kept aside before the first save writes over it.
    void unusable_file_is_kept_before_overwrite() {
        const QByteArray broken("{\"members\": [ {\"first_name\": \"Precious\"");
        write_all(DATA_FILE(), broken);
        DataDocument doc = load_data();
        QVERIFY(doc.members.empty());
        const SaveOutcome outcome = save_data(doc);
        // kept_copy is the path of the copy made of the broken bytes; the data file itself then
        // holds the defaults.
        QVERIFY(!outcome.kept_copy.isEmpty());
        QCOMPARE(read_all(outcome.kept_copy), broken);
        QCOMPARE(read_all(DATA_FILE()), fixture("defaults_out.json"));
        // Only once.
        QVERIFY(save_data(doc).kept_copy.isEmpty());
        // Two files: data.json and the single kept copy.
        QCOMPARE(QDir(APP_DIR()).entryList(QDir::Files).size(), 2);
    }

    // A directory at DATA_FILE makes load report the file unusable. save_data must then throw
    // StoreError, leave the directory as it is, and leave no temporary file.
    void folder_in_place_of_data_file() {
        QVERIFY(QDir().mkpath(DATA_FILE()));
        DataDocument doc = load_data();
        QVERIFY(!doc.unusable_file_reason.isEmpty());
        doc.settings.set_subject(QStringLiteral("x"));
        QVERIFY_THROWS_EXCEPTION(StoreError, save_data(doc));
        QVERIFY(QFileInfo(DATA_FILE()).isDir());
        // No stray temporary file is left beside it.
        QCOMPARE(QDir(APP_DIR()).entryList(QDir::Files), QStringList());
    }

    // After five saves only data.json is left, and it holds all five members, so each save
    // replaces the whole file.
    void save_leaves_no_temporary_files() {
        DataDocument doc = load_data();
        for (int i = 0; i < 5; ++i) {
            doc.members.push_back(
                MemberRecord::make_new(QString::number(i), {}, QStringLiteral("x@y.z")));
            save_data(doc);
        }
        QCOMPARE(QDir(APP_DIR()).entryList(QDir::Files), QStringList{QStringLiteral("data.json")});
        QCOMPARE(load_data().members.size(), size_t(5));
    }
};

QTEST_GUILESS_MAIN(DataStoreTest)
#include "test_data_store.moc"
