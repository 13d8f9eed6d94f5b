#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace corvane::testing {

// Points HOME at a fresh temporary folder for as long as it lives, so that a test never
// sees another test's data.json.
class TestHome {
public:
    TestHome() : m_old(qgetenv("HOME")), m_dir(std::make_unique<QTemporaryDir>()) {
        qputenv("HOME", m_dir->path().toLocal8Bit());
    }
    ~TestHome() { qputenv("HOME", m_old); }
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    QString path() const { return m_dir->path(); }
    QString file(const QString& name) const { return QDir(m_dir->path()).filePath(name); }

private:
    QByteArray m_old;
    std::unique_ptr<QTemporaryDir> m_dir;
};

}  // namespace corvane::testing
