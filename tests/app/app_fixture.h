/*
 * Builds each app test's environment: a fresh TestHome, a main window, scripted prompts, and the
 * real CorvaneApp built on them. The app is created in the constructor body after any data.json
 * has been written, so start-up reads that file. Members are destroyed in reverse order, so the
 * app goes before the prompts, window and home it uses. data_file reads back what the app saved,
 * and log_messages strips the time stamps from the log pane.
 */
#pragma once

#include "app/corvane_app.h"
#include "scripted_prompts.h"
#include "store/data_document.h"
#include "test_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QPlainTextEdit>

#include <memory>

namespace corvane::testing {

// A fresh HOME, an optional data.json, and the real application on a real main window.
struct AppFixture {
    TestHome home;
    QMainWindow root;
    ScriptedPrompts prompts;
    std::unique_ptr<CorvaneApp> app;

    // The default QByteArray is null and writes no file. Any literal argument, even an empty one,
    // is non-null and is written.
    explicit AppFixture(const QByteArray& data_json = {}) {
        if (!data_json.isNull())
            write_data(data_json);
        app = std::make_unique<CorvaneApp>(&root, prompts);
        root.show();
    }

    static void write_data(const QByteArray& bytes) {
        QDir().mkpath(APP_DIR());
        QFile f(DATA_FILE());
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write data.json");
        f.write(bytes);
    }

    // Returns an empty array when the file cannot be opened, for example when it does not exist.
    static QByteArray data_file() {
        QFile f(DATA_FILE());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return f.readAll();
    }

    // The log pane's lines without their time stamps.
    QStringList log_messages() const {
        QStringList out;
        const QStringList lines = app->log_text->toPlainText().split(u'\n');
        for (const QString& line : lines)
            out << line.mid(10);
        return out;
    }
};

}  // namespace corvane::testing
