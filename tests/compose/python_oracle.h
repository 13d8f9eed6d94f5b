#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace corvane::testing {

// Runs one of the Python helpers beside this file with Debian's python3 (only the standard
// library). Returns false, with the reason in *error, when it did not finish cleanly.
inline bool run_python(const QString& script, const QStringList& args, const QByteArray& input,
                       QByteArray* output, QString* error) {
    QProcess proc;
    proc.start(QStringLiteral("/usr/bin/python3"),
               QStringList{QStringLiteral(CORVANE_COMPOSE_TEST_DIR "/") + script} + args);
    if (!proc.waitForStarted(10000)) {
        *error = proc.errorString();
        return false;
    }
    proc.write(input);
    proc.closeWriteChannel();
    if (!proc.waitForFinished(60000) || proc.exitStatus() != QProcess::NormalExit ||
        proc.exitCode() != 0) {
        *error = QString::fromUtf8(proc.readAllStandardError());
        return false;
    }
    *output = proc.readAllStandardOutput();
    return true;
}

}  // namespace corvane::testing
