#pragma once
// Failed logins per client address, for the login throttle.
#include <string_view>

namespace tarnwick {

// Counts one failed password check from this client address toward the login throttle.
void record_failed_login(std::string_view client_address);

}  // namespace tarnwick
