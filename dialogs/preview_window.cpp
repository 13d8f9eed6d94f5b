// The preview window from which a send starts.
#include "app/corvane_app.h"

namespace corvane {

void CorvaneApp::open_preview() {}

}  // namespace corvane
