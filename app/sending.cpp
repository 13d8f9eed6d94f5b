// The send run: confirmation and the background worker.
#include "app/corvane_app.h"

namespace corvane {

void CorvaneApp::_confirm_and_send(std::vector<MemberPtr> recipients) { (void)recipients; }

}  // namespace corvane
