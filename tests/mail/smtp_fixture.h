/*
 * Provides the SMTP servers and certificates that the mail tests connect to. TestCertificates runs
 * openssl once per program to make a trusted CA, a second CA nobody trusts, and three leaf
 * certificates in a temporary folder. ScriptServer starts a Python helper, takes its port from a
 * "PORT <n>" line and shuts it down by closing its stdin. SmtpTestServer and SmtpFaultServer build
 * their script's command line around a ScriptServer. They then read back what the script leaves in
 * their own temporary folder: stored messages, login records or events.
 */
#pragma once
// Real SMTP peers for the tests: certificates made with openssl at test time, the aiosmtpd
// server (STARTTLS and AUTH required) and the scripted fault server.

#include "mail/mail_endpoint.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace corvane::testing {

// An absolute interpreter path for every helper started here, so PATH plays no part.
inline QString python3() { return QStringLiteral("/usr/bin/python3"); }

// Runs a tool in dir with merged output and prints that output on failure. A run that does not
// finish within 60 s, or that exits non-zero, counts as a failure.
inline bool run_tool(const QString& program, const QStringList& args, const QString& dir) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), p.readAll().constData());
        return false;
    }
    return true;
}

// A test CA and server certificates, made once per test program.
//   ca.pem            the CA the client is told to trust
//   server.pem/.key   signed by it, for localhost and 127.0.0.1
//   wrongname.pem/.key signed by it, for mail.example.test only
//   rogue.pem/.key    for localhost and 127.0.0.1 but signed by a CA nobody trusts
class TestCertificates {
public:
    // Function-local static: the certificates are made on the first call, and every later call
    // gets the same object, even after a failure.
    static TestCertificates& instance() {
        static TestCertificates certs;
        return certs;
    }
    bool ok() const { return m_ok; }
    // Does not check that the file exists; callers test ok() first.
    QString path(const QString& name) const { return m_dir.filePath(name); }

private:
    // Runs openssl in the temporary folder, so every key, certificate, request and serial file
    // lands there under a relative name. The steps are chained with &&, so the first failure skips
    // the rest and leaves m_ok false. All certificates are valid for two days.
    TestCertificates() {
        const QString d = m_dir.path();
        const QString openssl = QStringLiteral("openssl");
        // A self-signed CA made in one req -x509 call, with an unencrypted key (-nodes) and the
        // subject CN "<name> test CA".
        auto ca = [&](const QString& name) {
            return run_tool(openssl,
                            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                             QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                             name + QStringLiteral(".key"), QStringLiteral("-out"), name + QStringLiteral(".pem"),
                             QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                             QStringLiteral("/CN=") + name + QStringLiteral(" test CA")},
                            d);
        };
        auto leaf = [&](const QString& name, const QString& ca_name, const QString& san) {
            QFile ext(m_dir.filePath(name + QStringLiteral(".ext")));
            if (!ext.open(QIODevice::WriteOnly)) return false;
            ext.write("subjectAltName=" + san.toLatin1() + "\n");
            ext.close();
            return run_tool(openssl,
                            {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                             QStringLiteral("-nodes"), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                             QStringLiteral("-out"), name + QStringLiteral(".csr"), QStringLiteral("-subj"),
                             QStringLiteral("/CN=") + name},
                            d) &&
                   run_tool(openssl,
                            {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                             name + QStringLiteral(".csr"), QStringLiteral("-CA"), ca_name + QStringLiteral(".pem"),
                             QStringLiteral("-CAkey"), ca_name + QStringLiteral(".key"),
                             QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                             name + QStringLiteral(".pem"), QStringLiteral("-days"), QStringLiteral("2"),
                             QStringLiteral("-extfile"), name + QStringLiteral(".ext")},
                            d);
        };
        // Both CAs are made before any leaf, since each leaf is signed with a CA's .pem and .key.
        m_ok = m_dir.isValid() && ca(QStringLiteral("ca")) && ca(QStringLiteral("rogueca")) &&
               leaf(QStringLiteral("server"), QStringLiteral("ca"),
                    QStringLiteral("DNS:localhost,IP:127.0.0.1")) &&
               leaf(QStringLiteral("wrongname"), QStringLiteral("ca"),
                    QStringLiteral("DNS:mail.example.test")) &&
               leaf(QStringLiteral("rogue"), QStringLiteral("rogueca"),
                    QStringLiteral("DNS:localhost,IP:127.0.0.1"));
    }
    QTemporaryDir m_dir;
    bool m_ok = false;
};

// Starts a helper script and waits for its "PORT <n>" line.
class ScriptServer {
public:
    ScriptServer() = default;
    // Copying is deleted because each object owns its child process and stops it on destruction.
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;
    ~ScriptServer() { stop(); }

    // Starts python3 with the script from CORVANE_TEST_SERVERS plus args. stdout and stderr are
    // kept apart: only stdout is searched for the port line, and stderr is saved for the warning.
    // The loop polls in 200 ms waits for up to 15 s and gives up early if the script exits.
    bool start(const QString& script, const QStringList& args) {
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
        m_process->start(python3(), QStringList{QStringLiteral(CORVANE_TEST_SERVERS "/") + script} + args);
        if (!m_process->waitForStarted(10000)) return false;
        QElapsedTimer t;
        t.start();
        // Output accumulates across reads, so a port line split between two reads still matches.
        QByteArray out;
        while (t.elapsed() < 15000) {
            if (m_process->state() == QProcess::NotRunning) break;
            m_process->waitForReadyRead(200);
            out += m_process->readAllStandardOutput();
            // The first match wins; e.g. the output "ready\nPORT 40123\n" sets the port to 40123.
            const auto m = QRegularExpression(QStringLiteral("PORT (\\d+)")).match(QString::fromLatin1(out));
            if (m.hasMatch()) {
                m_port = m.captured(1).toInt();
                return true;
            }
        }
        qWarning("%s did not start: %s %s", qPrintable(script), out.constData(),
                 m_process->readAllStandardError().constData());
        return false;
    }

    // Gives the script 3 s to exit by itself after its stdin closes, then kills it and waits
    // another 3 s. Without a started script this does nothing.
    void stop() {
        if (!m_process) return;
        m_process->closeWriteChannel();  // the scripts stop when stdin closes
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
        m_process.reset();
    }

    // 0 until start() has read a port line.
    int port() const { return m_port; }
    // The server's process id, for tests that kill it outright; 0 when not running.
    qint64 pid() const { return m_process ? m_process->processId() : 0; }

private:
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
};

// One accepted message as read back by SmtpTestServer::messages(). The fields stay empty or 0 when
// the matching file is missing.
struct StoredMessage {
    QByteArray content;  // as received: dot-unstuffed, CRLF line ends
    QString mail_from;
    QStringList rcpt_tos;
    // The JSON "connection" value stored with the message, which tells tests which session carried
    // it.
    int connection = 0;
};

// Settings for smtp_server.py with chainable setters, e.g.
// Options().with_refuse({"x@y"}).without_store(). An empty refuse, mechanisms or reject_body, and
// a false no_store, add nothing to the command line.
struct SmtpServerOptions {
    // Each entry becomes its own --refuse argument.
    QStringList refuse;
    QString mechanisms;  // "" = CRAM-MD5, PLAIN and LOGIN
    // Base name of a TestCertificates pair, e.g. "rogue" loads rogue.pem and rogue.key.
    QString cert = QStringLiteral("server");
    QString reject_body;
    bool no_store = false;
    SmtpServerOptions& with_refuse(const QStringList& v) { refuse = v; return *this; }
    SmtpServerOptions& with_mechanisms(const QString& v) { mechanisms = v; return *this; }
    SmtpServerOptions& with_cert(const QString& v) { cert = v; return *this; }
    SmtpServerOptions& with_reject_body(const QString& v) { reject_body = v; return *this; }
    SmtpServerOptions& without_store() { no_store = true; return *this; }
};

// aiosmtpd: STARTTLS and AUTH required, chosen recipients refused, messages stored.
class SmtpTestServer {
public:
    // The credentials passed to the script on every start; the password's spaces and double quotes
    // give the client's AUTH encoding real work to do.
    static constexpr const char* USER = "club@corvane.test";
    static constexpr const char* PASSWORD = "app pass \"word\"";

    using Options = SmtpServerOptions;

    // Returns false without starting anything when the certificates or the store folder cannot be
    // used.
    bool start(const Options& options = Options()) {
        auto& certs = TestCertificates::instance();
        if (!certs.ok() || !m_store.isValid()) return false;
        QStringList args{QStringLiteral("--store"), m_store.path(),
                         QStringLiteral("--cert"), certs.path(options.cert + QStringLiteral(".pem")),
                         QStringLiteral("--key"), certs.path(options.cert + QStringLiteral(".key")),
                         QStringLiteral("--user"), QString::fromLatin1(USER),
                         QStringLiteral("--password"), QString::fromLatin1(PASSWORD)};
        for (const QString& r : options.refuse) args << QStringLiteral("--refuse") << r;
        if (!options.mechanisms.isEmpty()) args << QStringLiteral("--mechanisms") << options.mechanisms;
        if (!options.reject_body.isEmpty()) args << QStringLiteral("--reject-body") << options.reject_body;
        if (options.no_store) args << QStringLiteral("--no-store");
        return m_server.start(QStringLiteral("smtp_server.py"), args);
    }
    void stop() { m_server.stop(); }
    qint64 pid() const { return m_server.pid(); }

    // Client settings: a 10 s connect timeout, io as the I/O timeout (20 s by default), and trust
    // in the test CA.
    MailEndpoint endpoint(std::chrono::milliseconds io = std::chrono::seconds(20)) const {
        MailEndpoint e;
        e.host = QStringLiteral("127.0.0.1");
        e.port = m_server.port();
        e.ca_file = TestCertificates::instance().path(QStringLiteral("ca.pem"));
        e.connect_timeout = std::chrono::seconds(10);
        e.io_timeout = io;
        return e;
    }

    // Accepted messages in the order accepted.
    QList<StoredMessage> messages() const {
        // Files are taken in name order, and each N.eml is paired with N.json by chopping its
        // four-character suffix. A message whose .eml cannot be read still appears, with empty
        // content.
        QList<StoredMessage> out;
        QDir dir(m_store.path());
        for (const QString& name : dir.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
            StoredMessage m;
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly)) m.content = f.readAll();
            QFile j(dir.filePath(name.chopped(4) + QStringLiteral(".json")));
            if (j.open(QIODevice::ReadOnly)) {
                const QJsonObject o = QJsonDocument::fromJson(j.readAll()).object();
                m.mail_from = o.value(QStringLiteral("mail_from")).toString();
                for (const auto& v : o.value(QStringLiteral("rcpt_tos")).toArray()) m.rcpt_tos << v.toString();
                m.connection = o.value(QStringLiteral("connection")).toInt();
            }
            out << m;
        }
        return out;
    }

    // The stored messages as Python's email package reads them (from, to, subject, plain,
    // html, parts, defects), in the order accepted.
    QJsonArray parsed_messages() const {
        QDir dir(m_store.path());
        QStringList args{QStringLiteral(CORVANE_TEST_SERVERS "/parse_message.py")};
        for (const QString& name : dir.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name))
            args << dir.filePath(name);
        QProcess p;
        p.start(python3(), args);
        if (!p.waitForFinished(30000)) return {};
        return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    }

    // One entry per successful login: "<connection> <mechanism> <login>".
    QStringList logins() const {
        QFile f(QDir(m_store.path()).filePath(QStringLiteral("sessions.log")));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Deletes every file in the store (messages, their JSON and the session log), so later checks
    // see only new traffic; the server keeps running.
    void clear() {
        QDir dir(m_store.path());
        for (const QString& name : dir.entryList(QDir::Files)) dir.remove(name);
    }

private:
    // Declared before m_server, so the script is stopped before its store folder is removed.
    QTemporaryDir m_store;
    ScriptServer m_server;
};

// The scripted server for faults: drop-after-first, silent, stall-after-data.
class SmtpFaultServer {
public:
    // mode is passed straight to smtp_fault_server.py. The server always uses the trusted server
    // certificate and writes events.log into its own folder.
    bool start(const QString& mode) {
        auto& certs = TestCertificates::instance();
        if (!certs.ok() || !m_dir.isValid()) return false;
        return m_server.start(QStringLiteral("smtp_fault_server.py"),
                              {QStringLiteral("--mode"), mode, QStringLiteral("--cert"),
                               certs.path(QStringLiteral("server.pem")), QStringLiteral("--key"),
                               certs.path(QStringLiteral("server.key")), QStringLiteral("--events"),
                               m_dir.filePath(QStringLiteral("events.log"))});
    }
    // Unlike SmtpTestServer::endpoint, both timeouts come from the caller, since fault tests wait
    // for them to expire.
    MailEndpoint endpoint(std::chrono::milliseconds connect, std::chrono::milliseconds io) const {
        MailEndpoint e;
        e.host = QStringLiteral("127.0.0.1");
        e.port = m_server.port();
        e.ca_file = TestCertificates::instance().path(QStringLiteral("ca.pem"));
        e.connect_timeout = connect;
        e.io_timeout = io;
        return e;
    }
    // The lines of events.log with empty lines dropped; an empty list if the script never wrote
    // it.
    QStringList events() const {
        QFile f(m_dir.filePath(QStringLiteral("events.log")));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QTemporaryDir m_dir;
    ScriptServer m_server;
};

}  // namespace corvane::testing
