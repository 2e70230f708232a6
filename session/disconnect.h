#pragma once
// Takes a live session down: routes, workers, socket, adapter, cipher.

#include "core/session_state.h"
#include "session/workers.h"

namespace tarn {

// From the panel's button and at exit. Does nothing when no session is live.
void disconnect(SessionState& s);

// The same, naming the calling thread, so that the inbound pump can end its
// own session without waiting for itself.
void disconnect_from(SessionState& s, Caller caller);

// Closes the socket, ends the adapter session, closes the adapter and releases
// the cipher, each only when present and each cleared afterwards.
// Called with every worker already stopped.
void release_session_handles(SessionState& s);

}  // namespace tarn
