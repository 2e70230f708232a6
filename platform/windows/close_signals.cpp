// A GUI process gets no console signals: WM_CLOSE and WM_ENDSESSION reach it
// through its window and take the window's own close path.
#include "platform/close_signals.h"

namespace tarn {

void block_close_signals() {}

bool start_close_signal_watch(std::function<void()> /*on_signal*/) {
    return true;
}

void stop_close_signal_watch() {}

}  // namespace tarn
