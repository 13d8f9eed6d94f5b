/*
 * Starts and drives the IMAP peers that the client tests talk to. ImapTestDir creates a temporary
 * folder, opens it to other users and runs imap_test_ca.sh in it to make the CA and server keys.
 * DovecotServer runs imap_dovecot.sh on a free local port. It fills a passwd file and per-user
 * Maildirs, then reads Maildir file names back to report message flags. FakeImapServer writes a
 * JSON scenario, runs imap_fake_server.py with one shared set of certificates, reads its port from
 * the script's first output line and later parses the script's command log. Each server process is
 * killed when its object is destroyed.
 */
#pragma once
// IMAP peers for the tests: a private Dovecot over implicit TLS and the scripted fake
// server, both on 127.0.0.1, with certificates made by openssl at test time.

#include "mail/mail_endpoint.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <memory>
#include <optional>

namespace corvane::testing {

// Joins the CORVANE_TEST_SERVERS folder and a script name by string-literal concatenation, so that
// macro must expand to a string literal.
inline QString imap_script(const char* name) {
    return QStringLiteral(CORVANE_TEST_SERVERS "/") + QString::fromLatin1(name);
}

// Listens on port 0 so the system picks an unused port, and returns that number. The probe
// listener closes on return, which frees the port for the caller. If listening fails, serverPort()
// gives 0.
inline quint16 free_local_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline bool port_accepts(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(200);
}

// A temporary folder that the unprivileged mail user can reach, with a test CA in it.
class ImapTestDir {
public:
    // chmod 0755 lets the mail user, which runs without root, enter the temporary folder. The CA
    // script gets the folder as its only argument. Its merged output is printed only when the
    // script fails or outlives the 60 s wait.
    ImapTestDir() {
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("/bin/sh"), {imap_script("imap_test_ca.sh"), m_dir.path()});
        // Success needs all three: the script finished within 60 s, was not killed or crashed, and
        // exited with 0.
        m_ok =
            p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!m_ok)
            qWarning("test CA: %s", p.readAll().constData());
    }
    // False when either the folder could not be created or the CA script failed; callers check it
    // before using any path.
    bool ok() const { return m_ok && m_dir.isValid(); }
    // With no name this is the folder itself, otherwise a file inside it, e.g. path("ca.pem").
    QString path(const QString& name = {}) const {
        return name.isEmpty() ? m_dir.path() : m_dir.filePath(name);
    }

private:
    QTemporaryDir m_dir;
    bool m_ok = false;
};

// Dovecot from its own config, as root, in the foreground, killed when this goes.
class DovecotServer {
public:
    ~DovecotServer() { stop(); }

    // Creates an empty passwd file, then tries up to three times to launch Dovecot, each time on a
    // freshly probed port. Each try polls that port every 30 ms for up to 5 s and returns true at
    // the first accepted connection. If the script exits or the time runs out, its output and
    // Dovecot's log are printed and the process is killed before the next try.
    bool start() {
        if (!m_dir.ok())
            return false;
        // WriteOnly truncates the file, so each start begins with no users; add_user then appends
        // to it.
        QFile passwd(m_dir.path(QStringLiteral("passwd")));
        if (!passwd.open(QIODevice::WriteOnly))
            return false;
        passwd.close();
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_port = free_local_port();
            // A new QProcess for each try; the stop() at the end of a failed try has already
            // dropped the previous one.
            m_process = std::make_unique<QProcess>();
            m_process->setProcessChannelMode(QProcess::MergedChannels);
            m_process->start(QStringLiteral("/bin/sh"), {imap_script("imap_dovecot.sh"),
                                                         m_dir.path(), QString::number(m_port)});
            QElapsedTimer t;
            t.start();
            // The loop also ends as soon as the script's process has stopped, so a Dovecot that
            // exits at once fails this try without waiting the full 5 s.
            while (t.elapsed() < 5000 && m_process->state() != QProcess::NotRunning) {
                if (port_accepts(m_port))
                    return true;
                QThread::msleep(30);
            }
            qWarning("dovecot did not start: %s\n%s", m_process->readAll().constData(),
                     log().constData());
            stop();
        }
        return false;
    }

    // Sends SIGKILL to the started process instead of asking it to quit, waits up to 5 s, then
    // drops the QProcess. Calling it twice, or before start, does nothing.
    void stop() {
        if (!m_process)
            return;
        if (m_process->state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process->processId()), SIGKILL);
            m_process->waitForFinished(5000);
        }
        m_process.reset();
    }

    // Dovecot's log in the test folder, or an empty array if it does not exist yet; start() prints
    // it with its warning.
    QByteArray log() const {
        QFile f(m_dir.path(QStringLiteral("dovecot.log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // A mail user with an empty inbox. Add every user before the first login: Dovecot looks
    // at the passwd file again at most once a second, so a user added later may be unknown.
    bool add_user(const QString& user, const QString& password) {
        // User and password are written as given, with no escaping. For example, add_user("u@x",
        // "pw") appends the line u@x:{PLAIN}pw followed by six colons.
        QFile passwd(m_dir.path(QStringLiteral("passwd")));
        if (!passwd.open(QIODevice::Append))
            return false;
        passwd.write(user.toUtf8() + ":{PLAIN}" + password.toUtf8() + "::::::\n");
        passwd.close();
        // The three Maildir subfolders make up an empty inbox; mkpath also creates home/<user> and
        // Maildir above them.
        for (const char* sub : {"new", "cur", "tmp"})
            if (!QDir().mkpath(maildir(user) + QLatin1Char('/') + QLatin1String(sub)))
                return false;
        // Hands the whole home/<user> tree to the mail user, so that Dovecot can later move and
        // rename the message files in it.
        return give_to_mail_user(m_dir.path(QStringLiteral("home/")) + user);
    }

    // A message file in Maildir/new (unread) or, when seen, in cur with the S flag.
    // id must be unique for the user.
    bool add_message(const QString& user, const QString& id, const QByteArray& raw,
                     bool seen = false) {
        // Seen messages go to cur with the info suffix :2,S, e.g. id m1 becomes cur/m1:2,S. Unread
        // messages go to new under the bare id.
        const QString path =
            seen ? QString(maildir(user) + QStringLiteral("/cur/") + id + QStringLiteral(":2,S"))
                 : QString(maildir(user) + QStringLiteral("/new/") + id);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(raw);
        f.close();
        // The file is created as root; until this chown the mail user cannot move it out of new or
        // rename it when its flags change.
        return give_to_mail_user(path);
    }

    // The Maildir flags of a message ("" while it is still new), none if it is gone.
    std::optional<QString> flags(const QString& user, const QString& id) const {
        // A file still in new has no flags yet and gives an empty string. Otherwise cur is scanned
        // for the bare id or the id followed by a colon. For example, m1:2,FS gives "FS", and m1
        // with no ":2," part gives "". A message found in neither folder gives nullopt.
        if (QFile::exists(maildir(user) + QStringLiteral("/new/") + id))
            return QString();
        QDirIterator it(maildir(user) + QStringLiteral("/cur"), QDir::Files);
        while (it.hasNext()) {
            const QString name = QFileInfo(it.next()).fileName();
            if (name == id)
                return QString();
            // Matching on id plus a colon keeps id m1 from matching another message named m10:2,S.
            if (name.startsWith(id + QLatin1Char(':'))) {
                const qsizetype info = name.indexOf(QStringLiteral(":2,"));
                return info < 0 ? QString() : name.mid(info + 3);
            }
        }
        return std::nullopt;
    }
    // True only when the message exists and its flags contain S; a message still in new, or one
    // that is gone, counts as unseen.
    bool is_seen(const QString& user, const QString& id) const {
        const auto f = flags(user, id);
        return f && f->contains(QLatin1Char('S'));
    }

    MailEndpoint endpoint() const {
        MailEndpoint e;
        e.host = QStringLiteral("127.0.0.1");
        e.port = m_port;
        e.ca_file = m_dir.path(QStringLiteral("ca.pem"));
        e.connect_timeout = std::chrono::milliseconds(5000);
        e.io_timeout = std::chrono::milliseconds(10000);
        return e;
    }
    QString ca_file() const { return m_dir.path(QStringLiteral("ca.pem")); }

private:
    QString maildir(const QString& user) const {
        return m_dir.path(QStringLiteral("home/")) + user + QStringLiteral("/Maildir");
    }
    // Gives path, and everything below it including hidden entries, to nobody:nogroup. Returns
    // false if either account is missing or any chown failed; earlier failures do not stop the
    // remaining chowns.
    static bool give_to_mail_user(const QString& path) {
        const passwd* pw = ::getpwnam("nobody");
        const group* gr = ::getgrnam("nogroup");
        if (!pw || !gr)
            return false;
        bool ok = ::chown(QFile::encodeName(path).constData(), pw->pw_uid, gr->gr_gid) == 0;
        QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        // The chown sits before && ok so that it still runs for every entry after an earlier
        // failure.
        while (it.hasNext())
            ok = ::chown(QFile::encodeName(it.next()).constData(), pw->pw_uid, gr->gr_gid) == 0 &&
                 ok;
        // The folders above belong to root and must stay reachable.
        QDir up(path);
        // Opens each parent folder to others, going up until it leaves the system temp folder. For
        // example, /tmp/x/home/u leads to a chmod of /tmp/x/home and /tmp/x, but /tmp itself fails
        // the prefix check and is left alone.
        while (up.cdUp() && up.path().startsWith(QDir::tempPath() + QLatin1Char('/')))
            ::chmod(QFile::encodeName(up.path()).constData(), 0755);
        return ok;
    }

    // Declared first, so it is destroyed last; the passwd file, Maildirs and certificates are
    // removed only after the process is gone.
    ImapTestDir m_dir;
    // Null while no server runs; stop() and the destructor rely on this.
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

// The scripted server of imap_fake_server.py, one scenario per instance.
class FakeImapServer {
public:
    ~FakeImapServer() { stop(); }

    // wrong_host: the certificate names wrong.invalid instead of 127.0.0.1.
    bool start(const QJsonObject& scenario, bool wrong_host = false) {
        // Writes the scenario into this instance's own folder and passes its path, a certificate
        // pair and a command-log path to the script. The script's first stdout line must be its
        // port and must arrive within 10 s. A missing line, text that is not a number, or 0 makes
        // start return false.
        if (!certificates().ok() || !m_files.isValid())
            return false;
        QFile f(m_files.filePath(QStringLiteral("scenario.json")));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(QJsonDocument(scenario).toJson());
        f.close();
        // wrong_host only swaps in the wronghost.pem/.key pair made by the CA script; the rest of
        // the setup is the same.
        const QString cert = wrong_host ? QStringLiteral("wronghost") : QStringLiteral("server");
        m_process = std::make_unique<QProcess>();
        m_process->start(QStringLiteral("/usr/bin/python3"),
                         {imap_script("imap_fake_server.py"), f.fileName(),
                          certificates().path(cert + QStringLiteral(".pem")),
                          certificates().path(cert + QStringLiteral(".key")),
                          m_files.filePath(QStringLiteral("commands.log"))});
        if (!m_process->waitForReadyRead(10000)) {
            qWarning("fake IMAP server: %s", m_process->readAllStandardError().constData());
            return false;
        }
        m_port = quint16(m_process->readLine().trimmed().toUInt());
        return m_port != 0;
    }

    // Asks QProcess to kill the script, waits up to 5 s and drops it; a second call does nothing.
    void stop() {
        if (!m_process)
            return;
        m_process->kill();
        m_process->waitForFinished(5000);
        m_process.reset();
    }

    // The timeouts are parameters so that fault tests can use short ones, e.g. 500 ms in
    // server_faults.
    MailEndpoint endpoint(int io_timeout_ms = 5000, int connect_timeout_ms = 5000) const {
        MailEndpoint e;
        e.host = QStringLiteral("127.0.0.1");
        e.port = m_port;
        e.ca_file = certificates().path(QStringLiteral("ca.pem"));
        e.connect_timeout = std::chrono::milliseconds(connect_timeout_ms);
        e.io_timeout = std::chrono::milliseconds(io_timeout_ms);
        return e;
    }

    // Every command line the server received, in order (literals inline).
    QList<QByteArray> commands() const {
        // Each log line is a JSON array whose first element is the command text. Empty lines are
        // skipped, and a missing log gives an empty list.
        QFile f(m_files.filePath(QStringLiteral("commands.log")));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> commands;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.isEmpty())
                commands << QJsonDocument::fromJson(line).array().at(0).toString().toLatin1();
        return commands;
    }
    // The command names received, e.g. "LOGIN", "SELECT", ...
    QList<QByteArray> command_names() const {
        // Takes the second space-separated word, upper-cased, e.g. "a2 select inbox" gives SELECT.
        // A line without a space gives an empty entry, so the list stays aligned with commands().
        QList<QByteArray> names;
        for (const QByteArray& line : commands()) {
            const QList<QByteArray> parts = line.split(' ');
            names << (parts.size() > 1 ? parts[1].toUpper() : QByteArray());
        }
        return names;
    }

private:
    // One test CA for all fake servers of a test program.
    static ImapTestDir& certificates() {
        // A function-local static, so the CA script runs on first use only. Every FakeImapServer
        // in the program then shares its result, a failed one included.
        static ImapTestDir dir;
        return dir;
    }

    // Holds this instance's scenario and command log, separate from the shared certificates.
    QTemporaryDir m_files;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

}  // namespace corvane::testing
