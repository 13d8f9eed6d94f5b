// The request check against a live IMAP server: connect, LOGIN, SELECT, both searches with
// their header fetches and stores, LOGOUT, then the apply step on the members; wall time
// and this process's CPU time printed as JSON (bench/imap_compare.py runs it).
//
// imap_bench --port N --ca FILE --user U --password P [--members 500]
// imap_bench --apply-scaling     apply step alone, members and requests growing together
#include "mail/imap_client.h"
#include "mail/request_check.h"
#include "store/data_document.h"

#include <QCoreApplication>
#include <QStringList>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

using namespace corvane;

namespace {

using Clock = std::chrono::steady_clock;

// User plus system CPU time this process has used so far, in seconds; the difference of two calls
// is the CPU spent between them.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Returns the word after the named flag, else fallback: with arguments "--port 993", arg(args,
// "--port") is "993"; if "--port" is absent or is the last word, the result is fallback.
QString arg(const QStringList& args, const QString& name, const QString& fallback = {}) {
    const qsizetype i = args.indexOf(name);
    return (i >= 0 && i + 1 < args.size()) ? args[i + 1] : fallback;
}

std::vector<MemberPtr> make_members(int count) {
    std::vector<MemberPtr> members;
    members.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        members.push_back(MemberRecord::make_new(QStringLiteral("First%1").arg(i),
                                                 QStringLiteral("Last"),
                                                 QStringLiteral("Member%1@Bench.Test").arg(i)));
    return members;
}

int apply_scaling() {
    std::printf("[");
    bool first = true;
    for (int members : {500, 5000, 50000, 500000}) {
        const int requests =
            members * 4;  // as many request addresses as the live check, relatively
        std::vector<MemberPtr> list = make_members(members);
        QSet<QString> unsubscribe;
        QSet<QString> resubscribe;
        for (int i = 0; i < requests; ++i) {
            const QString a = QStringLiteral("member%1@bench.test").arg(i);  // half match no member
            (i % 2 ? resubscribe : unsubscribe).insert(a);
        }
        // Rounds are chosen so each size handles about 2,000,000 items in total: 500 members and
        // 2,000 requests give 800 rounds, while 500,000 and 2,000,000 give 0, raised to 1.
        int rounds = std::max(1, 2000000 / (members + requests));
        const auto t = Clock::now();
        RequestCounts counts;
        for (int r = 0; r < rounds; ++r)
            counts = apply_requests(list, unsubscribe, resubscribe);
        // Average time of one round; ns_per_item divides it by members plus requests.
        const double s = seconds_since(t) / rounds;
        // Every entry after the first begins with a comma, so the printed array stays valid JSON.
        std::printf(
            "%s\n {\"members\": %d, \"requests\": %d, \"apply_ms\": %.3f, \"ns_per_item\": %.1f, "
            "\"updated\": %d}",
            first ? "" : ",", members, requests, s * 1e3, s * 1e9 / (members + requests),
            counts.unsubscribed + counts.resubscribed);
        first = false;
    }
    std::printf("\n]\n");
    return 0;
}

}  // namespace

// QCoreApplication is made first because arguments() reads the command line through it.
int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // --apply-scaling needs no server and ignores every other flag.
    if (args.contains(QStringLiteral("--apply-scaling")))
        return apply_scaling();

    MailEndpoint endpoint;
    endpoint.host = QStringLiteral("127.0.0.1");
    // A missing --port gives an empty string and so port 0.
    endpoint.port = arg(args, QStringLiteral("--port")).toInt();
    endpoint.ca_file = arg(args, QStringLiteral("--ca"));
    const QString user = arg(args, QStringLiteral("--user"));
    const QString password = arg(args, QStringLiteral("--password"));
    std::vector<MemberPtr> members =
        make_members(arg(args, QStringLiteral("--members"), QStringLiteral("500")).toInt());

    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    ImapClient client(endpoint);
    int warnings = 0;
    // The log callback only counts the lines it gets; their text is dropped and reported as the
    // warnings count.
    const RequestSearch found =
        collect_requests(client, user, password, [&](const QString&) { ++warnings; });
    const double search_s = seconds_since(t0);
    // A failed connection prints to standard error and exits with 1, without any JSON.
    if (!found.connected) {
        std::fprintf(stderr, "connection failed: %s\n", qPrintable(found.error_text));
        return 1;
    }
    const auto t1 = Clock::now();
    const RequestCounts counts = apply_requests(members, found.unsubscribe, found.resubscribe);
    const double apply_s = seconds_since(t1);
    // wall runs from before the client was made through the apply step, so it includes both
    // search_s and apply_s.
    const double wall = seconds_since(t0);
    const double cpu = cpu_seconds() - cpu0;
    std::printf(
        "{\"wall_s\": %.4f, \"cpu_s\": %.4f, \"search_s\": %.4f, \"apply_ms\": %.3f, "
        "\"unsubscribe\": %lld, "
        "\"resubscribe\": %lld, \"unsubscribed\": %d, \"resubscribed\": %d, \"warnings\": %d}\n",
        wall, cpu, search_s, apply_s * 1e3, (long long)found.unsubscribe.size(),
        (long long)found.resubscribe.size(), counts.unsubscribed, counts.resubscribed, warnings);
    return 0;
}
