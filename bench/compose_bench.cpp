// One message with three 1 MB images and a 10 MB PDF: build and serialise it, against the
// bare cost of base64-encoding the same bytes. Inputs come from $CORVANE_BENCH_INPUT (as
// written by compose_compare.py) or are generated into a temporary folder.
#include "compose/body_rendering.h"
#include "compose/mime_message.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

using namespace corvane;

namespace {

// The generated contents and the returned paths both follow this order, so the list at the
// generation step must match it entry for entry.
const QStringList INPUT_NAMES = {QStringLiteral("photo1.png"), QStringLiteral("photo2.jpg"),
                                 QStringLiteral("photo3.png"), QStringLiteral("report.pdf")};

// Returns head followed by random filler, size bytes in all; with size 1 MiB and an 8-byte head,
// 1,048,568 filler bytes are filled as 262,142 32-bit words. The fixed seed gives the same bytes
// on every run.
QByteArray random_bytes(QByteArray head, qsizetype size, quint32 seed) {
    QRandomGenerator gen(seed);
    QByteArray data(size - head.size(), Qt::Uninitialized);
    gen.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
    return head + data;
}

struct Inputs {
    std::unique_ptr<QTemporaryDir> temp;
    QStringList paths;
};

const Inputs& inputs() {
    // Built on the first call only and kept until the program ends; the temporary folder is held
    // inside it, so generated files stay for every benchmark and go when it is destroyed.
    static const Inputs in = [] {
        Inputs result;
        QString dir = qEnvironmentVariable("CORVANE_BENCH_INPUT");
        // With the variable set, the files are expected to exist already in that folder; nothing
        // here checks them.
        if (dir.isEmpty()) {
            result.temp = std::make_unique<QTemporaryDir>();
            dir = result.temp->path();
            const qsizetype mb = 1 << 20;
            const QList<QByteArray> contents = {
                random_bytes(QByteArray("\x89PNG\r\n\x1A\n", 8), mb, 1),
                random_bytes(QByteArray("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), mb, 2),
                random_bytes(QByteArray("\x89PNG\r\n\x1A\n", 8), mb, 3),
                random_bytes(QByteArray("%PDF-1.4\n"), 10 * mb, 4)};
            for (int i = 0; i < INPUT_NAMES.size(); ++i) {
                QFile f(dir + u'/' + INPUT_NAMES[i]);
                // A failed open or a short write aborts, so no benchmark runs on missing or
                // partial files.
                if (!f.open(QIODevice::WriteOnly) || f.write(contents[i]) != contents[i].size())
                    std::abort();
            }
        }
        for (const QString& name : INPUT_NAMES) result.paths << dir + u'/' + name;
        return result;
    }();
    return in;
}

// Each benchmark renders the bodies once, before its timed loop, so rendering never counts.
RenderedBodies bodies() {
    const QString tpl = QStringLiteral(
        "Hi {first_name},\n\n[Your message here.]\n\nFraternally,\nPellavant\n\n---\n"
        "To stop receiving these emails, click here to unsubscribe: {unsubscribe_link}\n");
    return render_bodies(tpl, QStringLiteral("Ann"),
                         build_unsubscribe_link(QStringLiteral("club@example.org"),
                                                QStringLiteral("ann@example.org")));
}

void BM_BuildAndSerialise(benchmark::State& state) {
    const QStringList& paths = inputs().paths;
    const RenderedBodies b = bodies();
    // Holds the size of the last serialised message, reported as a counter after the loop.
    qsizetype bytes = 0;
    for (auto _ : state) {
        const MimePart message =
            build_message(QStringLiteral("club@example.org"), QStringLiteral("ann@example.org"),
                          QStringLiteral("Pellavant - Update"), b.plain, b.html, paths);
        const QByteArray text = serialise_message(message);
        bytes = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    state.counters["message_bytes"] = double(bytes);
}
// Each benchmark here runs for at least two seconds of measured time and reports in milliseconds.
BENCHMARK(BM_BuildAndSerialise)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BuildOnly(benchmark::State& state) {
    const RenderedBodies b = bodies();
    for (auto _ : state) {
        // inputs() is looked up inside the timed loop, but after its first call it only returns
        // the stored paths.
        const MimePart message =
            build_message(QStringLiteral("club@example.org"), QStringLiteral("ann@example.org"),
                          QStringLiteral("Pellavant - Update"), b.plain, b.html, inputs().paths);
        benchmark::DoNotOptimize(&message);
    }
}
BENCHMARK(BM_BuildOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SerialiseOnly(benchmark::State& state) {
    const RenderedBodies b = bodies();
    // The message is built once outside the loop, so only serialisation is timed.
    const MimePart message =
        build_message(QStringLiteral("club@example.org"), QStringLiteral("ann@example.org"),
                      QStringLiteral("Pellavant - Update"), b.plain, b.html, inputs().paths);
    for (auto _ : state) {
        const QByteArray text = serialise_message(message);
        benchmark::DoNotOptimize(text.constData());
    }
}
BENCHMARK(BM_SerialiseOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor: base64 of the same bytes already in memory, without lines or anything else.
void BM_Base64Only(benchmark::State& state) {
    // The files are read into memory first, so the timed loop covers encoding alone.
    QList<QByteArray> contents;
    for (const QString& path : inputs().paths) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) std::abort();
        contents << f.readAll();
    }
    for (auto _ : state) {
        for (const QByteArray& data : contents) {
            const QByteArray encoded = data.toBase64();
            benchmark::DoNotOptimize(encoded.constData());
        }
    }
}
BENCHMARK(BM_Base64Only)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
