// Reading workbooks and delimited files, and merging imported rows into a member list.
// Run with --make-inputs DIR to write the inputs only; otherwise the inputs are taken from
// (and made in) $CORVANE_BENCH_DIR, default /tmp/corvane-bench-importing.
#include "importing/delimited.h"
#include "importing/member_import.h"
#include "importing/xlsx_reader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <cstring>

using namespace corvane;

namespace {

// Data rows of the workbook, beneath one header row.
constexpr int XLSX_ROWS = 100'000;
// Threshold for the CSV: rows are added until the bytes already flushed reach it, so the file ends
// past it by up to one flushed chunk.
constexpr qint64 CSV_BYTES = 50'000'000;
constexpr int LIST_SIZE = 10'000;

// The generators index these with i % 16, (i / 16) % 12 and i % 12, so the lists must keep 16 and
// 12 entries.
const char* const FIRST[] = {"Ann",  "Bo",    "Cyrille", "Dagny", "Élodie", "Femi", "Greta", "Hiro",
                             "Ines", "Jonas", "Kalle",   "Lin",   "Mateo",  "Nora", "Oskar", "Pia"};
const char* const LAST[] = {"Lee",    "Okafor",   "Müller", "Nakamura", "Rossi", "Smith",
                            "Tanaka", "Virtanen", "Walsh",  "Xu",       "Young", "Zielinski"};

QString input_dir() {
    const QByteArray env = qgetenv("CORVANE_BENCH_DIR");
    return env.isEmpty() ? QStringLiteral("/tmp/corvane-bench-importing")
                         : QString::fromLocal8Bit(env);
}
QString xlsx_path(const QString& dir) {
    return dir + QStringLiteral("/members-100k.xlsx");
}
QString csv_path(const QString& dir) {
    return dir + QStringLiteral("/members-50mb.csv");
}

// 100,000 members x 6 columns, written by libxlsxwriter as Excel would lay it out.
void make_workbook(const QString& path) {
    // The path is passed in the local file-name encoding that QFile::encodeName gives.
    lxw_workbook* wb = workbook_new(QFile::encodeName(path).constData());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Members");
    const char* header[] = {"First Name", "Last Name", "Email", "Member No", "Joined", "Notes"};
    for (int c = 0; c < 6; ++c)
        worksheet_write_string(ws, 0, lxw_col_t(c), header[c], nullptr);
    for (int r = 1; r <= XLSX_ROWS; ++r) {
        const int i = r - 1;
        const char* first = FIRST[i % 16];
        const char* last = LAST[(i / 16) % 12];
        char email[96];
        std::snprintf(email, sizeof email, "member%d.%s@example.org", i, last);
        worksheet_write_string(ws, lxw_row_t(r), 0, first, nullptr);
        worksheet_write_string(ws, lxw_row_t(r), 1, last, nullptr);
        worksheet_write_string(ws, lxw_row_t(r), 2, email, nullptr);
        // These two columns are written as numbers, not strings.
        worksheet_write_number(ws, lxw_row_t(r), 3, 10000 + i, nullptr);
        worksheet_write_number(ws, lxw_row_t(r), 4, 40000 + (i % 5000), nullptr);
        // Rows with i divisible by 3 get "to remind", the other two in three "paid".
        worksheet_write_string(ws, lxw_row_t(r), 5, (i % 3) ? "paid" : "to remind", nullptr);
    }
    // The file is only written at close, so a failure shows here and ends the program with 1.
    if (workbook_close(wb) != LXW_NO_ERROR) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        std::exit(1);
    }
}

// About 50 MB of comma-separated rows, some fields quoted.
void make_csv(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::exit(1);
    QByteArray chunk = "first_name,last_name,email,city,note,amount\r\n";
    qint64 written = 0;
    for (int i = 0; written < CSV_BYTES; ++i) {
        chunk += QByteArray(FIRST[i % 16]) + ',' + LAST[(i / 16) % 12] + ",member" +
                 QByteArray::number(i) + "@example.org,Brindlehaw,\"paid, " +
                 QByteArray::number(i % 12 + 1) + " months\"," + QByteArray::number(i % 997) +
                 ".50\r\n";
        // The chunk is flushed once it passes 1 MiB, and only flushed bytes count toward the
        // threshold.
        if (chunk.size() > (1 << 20)) {
            written += file.write(chunk);
            chunk.clear();
        }
    }
    file.write(chunk);
}

// Each file is made only when missing; an existing file is reused as it stands.
void make_inputs(const QString& dir) {
    QDir().mkpath(dir);
    if (!QFileInfo::exists(xlsx_path(dir)))
        make_workbook(xlsx_path(dir));
    if (!QFileInfo::exists(csv_path(dir)))
        make_csv(csv_path(dir));
}

void BM_read_xlsx_rows(benchmark::State& state) {
    const QString path = xlsx_path(input_dir());
    size_t rows = 0;
    for (auto _ : state) {
        Rows result = read_xlsx_rows(path);
        rows = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_read_xlsx_rows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor: unpacking the sheet part without parsing it.
void BM_inflate_sheet_part(benchmark::State& state) {
    const QString path = xlsx_path(input_dir());
    qint64 bytes = 0;
    for (auto _ : state) {
        QByteArray part = read_zip_part(path, QStringLiteral("xl/worksheets/sheet1.xml"));
        bytes = part.size();
        benchmark::DoNotOptimize(part);
    }
    state.counters["part_bytes"] = double(bytes);
}
BENCHMARK(BM_inflate_sheet_part)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_read_csv_rows(benchmark::State& state) {
    const QString path = csv_path(input_dir());
    size_t rows = 0;
    for (auto _ : state) {
        Rows result = read_csv_rows(path);
        rows = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["rows"] = double(rows);
    // Bytes processed per iteration are the file's size, so the report can show throughput.
    state.SetBytesProcessed(state.iterations() * QFileInfo(path).size());
}
BENCHMARK(BM_read_csv_rows)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The mapping import's merge step: N rows (one in ten already listed, one in fifty without
// an address) into a list of 10,000 members.
void BM_merge_mapped_rows(benchmark::State& state) {
    const int n = int(state.range(0));
    std::vector<MemberPtr> base;
    base.reserve(LIST_SIZE);
    for (int i = 0; i < LIST_SIZE; ++i) {
        base.push_back(MemberRecord::make_new(QStringLiteral("Old"), QStringLiteral("Member"),
                                              QStringLiteral("Member%1@Example.org").arg(i * 10)));
    }
    Rows rows;
    rows.reserve(size_t(n) + 1);
    rows.push_back({QStringLiteral("first"), QStringLiteral("last"), QStringLiteral("email")});
    for (int i = 0; i < n; ++i) {
        // Rows 7, 57, 107 and every fiftieth after them have no address.
        const QString email =
            (i % 50 == 7) ? QString() : QStringLiteral("member%1@example.org").arg(i);
        rows.push_back({QString::fromUtf8(FIRST[i % 16]), QString::fromUtf8(LAST[i % 12]), email});
    }
    ImportCounts counts;
    for (auto _ : state) {
        // A fresh copy of the 10,000 members is made with the clock paused, so every iteration
        // merges into the same starting list.
        state.PauseTiming();
        std::vector<MemberPtr> members = base;
        state.ResumeTiming();
        // Columns 0, 1 and 2 of these rows hold first name, last name and address.
        counts = merge_mapped_rows(members, data_rows(rows, true), ColumnChoice{0, 1, 2});
        benchmark::DoNotOptimize(members);
        state.PauseTiming();
        members.clear();  // freeing the list is not part of the merge
        state.ResumeTiming();
    }
    state.counters["added"] = counts.added;
    state.counters["skipped"] = counts.skipped;
    // With Complexity(oN) below, the four sizes are fitted to a linear cost.
    state.SetComplexityN(n);
}
BENCHMARK(BM_merge_mapped_rows)
    ->Arg(25'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
    // Exactly two arguments, --make-inputs and a folder, write the inputs there and exit without
    // benchmarking.
    if (argc == 3 && std::strcmp(argv[1], "--make-inputs") == 0) {
        make_inputs(QString::fromLocal8Bit(argv[2]));
        return 0;
    }
    // Inputs are made before any benchmark starts, so generating them is never timed.
    make_inputs(input_dir());
    benchmark::Initialize(&argc, argv);
    // Any argument the benchmark library does not know ends the program with 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
