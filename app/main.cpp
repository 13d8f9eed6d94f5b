#include "app/corvane_app.h"
#include "app/user_prompts.h"
#include "store/text_rules.h"

#include <QApplication>
#include <QMainWindow>

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

int main(int argc, char** argv) {
    // Before any thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    QApplication qapp(argc, argv);
    QApplication::setApplicationName(corvane::APP_NAME);
    // Only the main window's closing ends the program, whatever dialogs stand open.
    QApplication::setQuitOnLastWindowClosed(false);

    QMainWindow root;
    corvane::QtUserPrompts prompts;
    auto* app = new corvane::CorvaneApp(&root, prompts);
    root.show();
    const int code = QApplication::exec();

    // Background threads are abandoned, not joined. Waiting for the document lock lets a
    // save that is under way finish; leaving without destructors keeps those threads from
    // racing with a teardown they do not expect.
    app->data->lock.lock();
    std::_Exit(code);
}
