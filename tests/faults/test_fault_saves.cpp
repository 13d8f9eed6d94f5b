// Saves that are cut short: the process killed at random moments, and a disk that fills up.
// Either way data.json must stay readable and hold a document that was saved whole.
#include "store/data_document.h"
#include "tests/app/app_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace corvane;
using namespace corvane::testing;

namespace {

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Generation g of the saved stream: members 1..g, subject "generation g".
void make_generation(DataDocument& doc, int g) {
    doc.members.push_back(MemberRecord::make_new(QString::number(g), QStringLiteral("Saver"),
                                                 QStringLiteral("m%1@example.org").arg(g)));
    doc.settings.set_subject(QStringLiteral("generation %1").arg(g));
    doc.settings.set_body_template(QString(g % 7 * 300, u'x'));  // files of varying size
}

// The child's side: saves generation after generation until it is killed.
[[noreturn]] void save_forever() {
    bool announced = false;
    DataDocument doc = load_data();
    for (int g = int(doc.members.size()) + 1;; ++g) {
        make_generation(doc, g);
        save_data(doc);
        if (!announced) {  // the first save of this run is done
            std::fprintf(stdout, "saving\n");
            std::fflush(stdout);
            announced = true;
        }
    }
}

// Checks that the text is exactly some generation the child saved.
void verify_whole_generation(const QByteArray& text) {
    const DataDocument doc = document_from_json_text(text.toStdString());
    QVERIFY2(doc.unusable_file_reason.isEmpty(), qPrintable(doc.unusable_file_reason));
    const int g = int(doc.members.size());
    QVERIFY(g >= 1);
    QCOMPARE(doc.settings.subject(), QStringLiteral("generation %1").arg(g));
    for (int i = 0; i < g; ++i)
        QCOMPARE(doc.members[size_t(i)]->first_name(), QString::number(i + 1));
    QCOMPARE(doc.settings.body_template(), QString(g % 7 * 300, u'x'));
}

// A small tmpfs of our own for the disk-full cases; unmounted when it goes.
class SmallDisk {
public:
    explicit SmallDisk(int kilobytes) {
        if (!m_dir.isValid()) return;
        const QByteArray opts = "size=" + QByteArray::number(kilobytes) + "k,mode=0700";
        if (::mount("corvane-test", QFile::encodeName(m_dir.path()).constData(), "tmpfs", 0,
                    opts.constData()) == 0)
            m_mounted = true;
        else
            m_error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    QString error() const { return m_error; }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_error;
};

// Fills what is left of the disk, to the last byte.
void fill_up(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    const QByteArray block(4096, 'f');
    while (::write(fd, block.constData(), size_t(block.size())) > 0) {
    }
    while (::write(fd, "f", 1) == 1) {
    }
    ::close(fd);
}

}  // namespace

class TestFaultSaves : public QObject {
    Q_OBJECT
private slots:
    void kill_during_a_stream_of_saves();
    void full_disk_data();
    void full_disk();
};

void TestFaultSaves::kill_during_a_stream_of_saves() {
    TestHome home;
    auto* rng = QRandomGenerator::global();
    int kills = 0;
    QByteArray last;
    for (int round = 0; round < 25; ++round) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CORVANE_FAULT_SAVER"), QStringLiteral("1"));
        env.insert(QStringLiteral("HOME"), home.path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted(10000));
        QVERIFY2(child.waitForReadyRead(20000), "the saver started saving");
        // Random moments: right away, and well into the stream.
        QTest::qSleep(int(rng->bounded(1, 120)));
        child.kill();  // SIGKILL
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        ++kills;
        last = read_all(DATA_FILE());
        verify_whole_generation(last);
        if (QTest::currentTestFailed()) {
            qWarning("after kill %d data.json is:\n%s", kills, last.left(400).constData());
            return;
        }
    }
    // Leftovers of the cut saves never stand in the way of the next one.
    DataDocument doc = load_data();
    QVERIFY(doc.unusable_file_reason.isEmpty());
    const size_t before = doc.members.size();
    make_generation(doc, int(before) + 1);
    save_data(doc);
    QCOMPARE(load_data().members.size(), before + 1);
    qInfo("%d kills, last file %lld bytes, %zu generations saved", kills,
          qint64(last.size()), before);
}

void TestFaultSaves::full_disk_data() {
    QTest::addColumn<bool>("disk_already_full");
    QTest::addColumn<int>("members_added");
    QTest::newRow("document larger than the free space") << false << 4000;
    QTest::newRow("no space left at all") << true << 1;
}

void TestFaultSaves::full_disk() {
    QFETCH(bool, disk_already_full);
    QFETCH(int, members_added);
    SmallDisk disk(256);
    if (!disk.mounted())
        QSKIP(qPrintable(QStringLiteral("a tmpfs could not be mounted (needs root): ") + disk.error()));
    const QByteArray old_home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(disk.path()));
    auto restore = qScopeGuard([&] { qputenv("HOME", old_home); });

    // A small list saved while there is room.
    {
        DataDocument doc = load_data();
        for (int i = 1; i <= 3; ++i) make_generation(doc, i);
        save_data(doc);
    }
    const QByteArray before = read_all(DATA_FILE());
    QVERIFY(!before.isEmpty());
    if (disk_already_full) fill_up(QDir(disk.path()).filePath(QStringLiteral("filler")));

    // The program's own save: an error box, and the old file as it was.
    QMainWindow root;
    ScriptedPrompts prompts;
    CorvaneApp app(&root, prompts);
    {
        std::lock_guard guard(app.data->lock);
        QCOMPARE(app.data->members.size(), size_t(3));
        for (int i = 0; i < members_added; ++i) make_generation(*app.data, 4 + i);
    }
    QVERIFY(!app._save());
    const auto errors = prompts.calls_of(QStringLiteral("error"));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].text.startsWith(QStringLiteral("Could not save ")), qPrintable(errors[0].text));
    QCOMPARE(read_all(DATA_FILE()), before);
    // No half-written temporary file is left to fill the disk further.
    QCOMPARE(QDir(APP_DIR()).entryList(QDir::Files), QStringList{QStringLiteral("data.json")});

    // Once there is room again the same document is saved whole.
    QFile::remove(QDir(disk.path()).filePath(QStringLiteral("filler")));
    if (!disk_already_full) {
        std::lock_guard guard(app.data->lock);
        app.data->members.resize(400);
    }
    QVERIFY(app._save());
    QCOMPARE(load_data().members.size(), disk_already_full ? size_t(4) : size_t(400));
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("CORVANE_FAULT_SAVER")) {
        QCoreApplication app(argc, argv);
        save_forever();
    }
    QApplication app(argc, argv);
    TestFaultSaves test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_fault_saves.moc"
