// A live send run of many recipients with no pause against an SMTP server on loopback:
// wall time and this process's CPU time, printed as JSON. With --dump it writes the same
// messages instead, so that another client can send exactly these (bench/send_compare.py).
//
// send_bench --port N --ca FILE --user U --password P [--count 1000] [--no-stamp-save]
// send_bench --dump DIR --user U [--count 1000]
#include "compose/body_rendering.h"
#include "compose/mime_message.h"
#include "mail/send_run.h"
#include "store/data_document.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

using namespace corvane;

namespace {

// Sums user and system CPU time of this process. Seconds and microseconds are added separately,
// and a microsecond total above a million still converts correctly. Example: 1 s 600000 µs plus 0
// s 700000 µs gives 1 + 1.3 = 2.3 s.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Returns the word after the first occurrence of name. It falls back when the flag is absent or is
// the last argument. A non-numeric --count or --port becomes 0 through toInt.
QString arg(const QStringList& args, const QString& name, const QString& fallback = {}) {
    const qsizetype i = args.indexOf(name);
    return (i >= 0 && i + 1 < args.size()) ? args[i + 1] : fallback;
}

void fill(DataDocument& doc, const QString& user, const QString& password, int count) {
    doc.settings.set_gmail_address(user);
    doc.settings.set_app_password(password);
    doc.settings.set_subject(QStringLiteral("Pellavant - Update"));
    doc.settings.set_seconds_between_sends(0);
    doc.stored_password = password;  // the credential store is not what is measured
    for (int i = 0; i < count; ++i)
        doc.members.push_back(MemberRecord::make_new(QStringLiteral("First%1").arg(i), QStringLiteral("Last%1").arg(i),
                                                     QStringLiteral("r%1@bench.test").arg(i)));
}

}  // namespace

int main(int argc, char** argv) {
    // curl's global state is set up once, before any transport is built by the make_transport
    // hook.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QCoreApplication qapp(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int count = arg(args, QStringLiteral("--count"), QStringLiteral("1000")).toInt();
    const QString user = arg(args, QStringLiteral("--user"), QStringLiteral("club@bench.test"));

    // HOME points to a temporary directory removed when main returns, so anything the run resolves
    // under the home directory lands there.
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    DataDocument doc;
    fill(doc, user, arg(args, QStringLiteral("--password")), count);

    const QString dump = arg(args, QStringLiteral("--dump"));
    // Dump mode writes one .eml file per member from the same settings and members, then exits
    // with 0 without any network use. A file that cannot be opened ends the run with 2.
    if (!dump.isEmpty()) {
        QDir().mkpath(dump);
        const Settings& s = doc.settings;
        for (int i = 0; i < count; ++i) {
            const QString to = doc.members[size_t(i)]->email();
            const QString link = build_unsubscribe_link(user, to);
            const auto bodies = render_bodies(s.body_template(), doc.members[size_t(i)]->first_name(), link);
            const QByteArray text = serialise_message(
                build_message(user, to, s.subject(), bodies.plain, bodies.html, s.attachments()));
            // The number is padded to four digits: i = 7 gives 0007.eml, and from 10000 on the
            // names grow to five digits.
            QFile f(QDir(dump).filePath(QStringLiteral("%1.eml").arg(i, 4, 10, QLatin1Char('0'))));
            if (!f.open(QIODevice::WriteOnly)) return 2;
            f.write(text);
        }
        return 0;
    }

    MailEndpoint endpoint;
    endpoint.host = QStringLiteral("127.0.0.1");
    endpoint.port = arg(args, QStringLiteral("--port")).toInt();
    endpoint.ca_file = arg(args, QStringLiteral("--ca"));
    // Without --no-stamp-save every save run_send asks for is counted and written; with it only
    // the final save is.
    const bool stamp_saves = !args.contains(QStringLiteral("--no-stamp-save"));

    int lines = 0, saves = 0;
    QString last_line;
    SendRunHooks hooks;
    // The hooks capture locals by reference; they stay valid because run_send returns before
    // main's locals go away. The log hook keeps only a count and the last line, which is printed
    // in the JSON.
    hooks.log = [&](const QString& line) {
        ++lines;
        last_line = line;
    };
    hooks.save = [&](bool final_save) {
        if (!final_save && !stamp_saves) return;
        ++saves;
        // save_data runs with the document's own lock held.
        std::lock_guard guard(doc.lock);
        save_data(doc);
    };
    hooks.refresh = [] {};
    // The sleep hook returns at once, so no pause is spent even if run_send asks for one.
    hooks.sleep = [](std::chrono::milliseconds) {};
    // Each call builds a new curl transport to the loopback endpoint, using the credentials
    // run_send passes in.
    hooks.make_transport = [&](const QString& u, const QString& p) {
        return make_curl_smtp_transport(endpoint, u, p);
    };

    // Both clocks start just before run_send, so filling the document is left out of the
    // measurement.
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const SendRunResult r = run_send(doc, doc.members, false, hooks);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    // msgs_per_s divides by wall time. cpu_ms_per_msg divides by max(1, sent), so a run with
    // nothing sent prints the total CPU milliseconds. Example: 2.5 s of CPU for 1000 sent gives
    // 2.5 ms per message.
    std::printf("{\"sent\": %d, \"failed\": %d, \"saves\": %d, \"wall_s\": %.4f, \"cpu_s\": %.4f, "
                "\"msgs_per_s\": %.1f, \"cpu_ms_per_msg\": %.4f, \"last_line\": \"%s\"}\n",
                r.sent, r.failed, saves, wall, cpu, r.sent / wall, 1000.0 * cpu / std::max(1, r.sent),
                qPrintable(last_line));
    // Exits with 0 only when every member was sent, and 1 otherwise.
    return r.sent == count ? 0 : 1;
}
