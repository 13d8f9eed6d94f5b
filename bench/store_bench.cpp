// Saving a large document and redrawing a large member table.
#include "app/corvane_app.h"
#include "app/user_prompts.h"
#include "store/data_document.h"

#include <QApplication>
#include <QFile>
#include <QMainWindow>
#include <QSaveFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>

using namespace corvane;

namespace {

// Every benchmark here fills its document with this many members.
constexpr int MEMBERS = 10000;

void fill(DataDocument& doc) {
    // Clearing first lets a document be filled more than once.
    doc.members.clear();
    for (int i = 0; i < MEMBERS; ++i) {
        auto m =
            MemberRecord::make_new(QStringLiteral("Firstname%1").arg(i), QStringLiteral("Lastnäme"),
                                   QStringLiteral("member%1@example.org").arg(i));
        // Every third member (i = 0, 3, 6 and so on) gets a last_sent value, so a third of the
        // records carry the extra field. The non-ASCII last name puts multi-byte UTF-8 into the
        // saved text.
        if (i % 3 == 0)
            m->set_text("last_sent", QStringLiteral("2026-12-01 10:00:00"));
        doc.members.push_back(m);
    }
    doc.stored_password = doc.settings.app_password();  // keep the credential store out of it
}

void BM_save_data(benchmark::State& state) {
    DataDocument doc;
    fill(doc);
    // Only save_data is timed. The byte count is computed once after the loop and multiplied by
    // the iteration count.
    for (auto _ : state)
        save_data(doc);
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(document_to_json_text(doc).size()));
}

void BM_serialise_only(benchmark::State& state) {
    DataDocument doc;
    fill(doc);
    for (auto _ : state)
        benchmark::DoNotOptimize(document_to_json_text(doc));
}

// The floor: the same bytes with one write(2), with and without the fsync a durable save needs.
void BM_single_write(benchmark::State& state) {
    DataDocument doc;
    fill(doc);
    const std::string text = document_to_json_text(doc);
    const QByteArray path = QFile::encodeName(DATA_FILE() + QStringLiteral(".plain"));
    // Registered with Arg(0) and Arg(1): 0 runs without fsync, 1 with it.
    const bool sync = state.range(0) != 0;
    for (auto _ : state) {
        // The file sits beside DATA_FILE() with a ".plain" suffix and is truncated on each
        // iteration.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::write(fd, text.data(), text.size()) != ssize_t(text.size()))
            state.SkipWithError("write");
        if (sync)
            ::fsync(fd);
        ::close(fd);
    }
}

void BM_refresh_tree(benchmark::State& state) {
    QMainWindow root;
    QtUserPrompts prompts;
    // A real application window on the offscreen platform. The first show and processEvents before
    // the loop keep the initial layout out of the timing.
    CorvaneApp app(&root, prompts);
    fill(*app.data);
    root.show();
    QApplication::processEvents();
    for (auto _ : state) {
        app._refresh_tree();
        QApplication::processEvents();  // includes the repaint of the visible rows
    }
}

}  // namespace

BENCHMARK(BM_save_data)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_serialise_only)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_single_write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_refresh_tree)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The environment is changed before QApplication is constructed, since the platform plugin is
    // chosen then. Offscreen lets the table benchmark run without a display.
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication qapp(argc, argv);
    // APP_DIR() is created before any benchmark writes its files.
    QDir().mkpath(APP_DIR());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
