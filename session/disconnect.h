#pragma once
// Disconnect: takes a live session down.

#include "session/session_state.h"

namespace tarn {

// Ends the live session and sets the status "Disconnected"; does nothing when
// no session is live. Does not wait for the workers.
void disconnect(SessionState& s);

}  // namespace tarn
