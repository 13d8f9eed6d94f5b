// The inbox check for unsubscribe and resubscribe requests.
#include "app/corvane_app.h"

namespace corvane {

void CorvaneApp::check_subscription_requests() {}

}  // namespace corvane
