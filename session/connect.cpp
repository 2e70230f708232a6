// PLACEHOLDER until the session lifecycle lands: Connect does nothing yet, so
// the shell and its panel can be built and run on their own. The lifecycle
// work replaces this file.
#include "session/connect.h"

namespace tarn {

void connect(SessionState& /*s*/, const std::string& /*server_ip*/, std::uint16_t /*port*/) {}

}  // namespace tarn
