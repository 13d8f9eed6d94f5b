// Replays the fuzz seeds and every input a fuzzer once found a fault with through the same
// entry points the fuzzers drive. A fault that comes back aborts or fails on its file.
#include "fuzz/fuzz_entries.h"

#include <QDir>
#include <QFile>
#include <QtTest>

class FuzzRegressions : public QObject {
    Q_OBJECT
private slots:
    void replay_data();
    void replay();
};

void FuzzRegressions::replay_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("path");
    const QDir root(QStringLiteral(CORVANE_FUZZ_INPUTS));
    int files = 0;
    for (const QString& kind : {QStringLiteral("corpus"), QStringLiteral("regressions")}) {
        const QDir dir(root.filePath(kind));
        for (const QString& target : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QVERIFY2(corvane::fuzz::entry_named(target.toUtf8().constData()),
                     qPrintable(QStringLiteral("no entry point for folder ") + target));
            const QDir inputs(dir.filePath(target));
            for (const QString& name : inputs.entryList(QDir::Files, QDir::Name)) {
                QTest::newRow(qPrintable(kind + u'/' + target + u'/' + name))
                    << target << inputs.filePath(name);
                ++files;
            }
        }
    }
    QVERIFY2(files > 0, "the seed folders are where the test expects them");
}

void FuzzRegressions::replay() {
    QFETCH(QString, target);
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // An exact-size heap copy, as the fuzzer hands it over, so reads past the end show.
    const QByteArray bytes = file.readAll();
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    corvane::fuzz::entry_named(target.toUtf8().constData())(data.data(), data.size());
}

QTEST_GUILESS_MAIN(FuzzRegressions)
#include "test_fuzz_regressions.moc"
