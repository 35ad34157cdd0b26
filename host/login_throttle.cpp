#include "host/login_throttle.h"

namespace tarnwick {

// Placeholder until the throttle itself is in place: nothing is counted yet.
void record_failed_login(std::string_view) {}

}  // namespace tarnwick
