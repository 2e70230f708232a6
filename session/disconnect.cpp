// PLACEHOLDER until the session lifecycle lands: only the idle check and the
// final status; nothing is released because Connect acquires nothing yet. The
// lifecycle work replaces this file.
#include "session/disconnect.h"

namespace tarn {

void disconnect(SessionState& s) {
    if (!s.running.exchange(false)) {
        return;
    }
    set_status(s, "Disconnected");
}

}  // namespace tarn
