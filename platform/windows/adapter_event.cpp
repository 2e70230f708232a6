/*
 * Waits on a Windows event handle; true only when it was signalled within the time, false when
 * null, failed or timed out.
 */
#include "platform/adapter_event.h"

#include <windows.h>

namespace tarn {

bool wait_for_event(void* event, std::uint32_t milliseconds) {
    if (event == nullptr) {
        return false;
    }
    return WaitForSingleObject(static_cast<HANDLE>(event), milliseconds) == WAIT_OBJECT_0;
}

}  // namespace tarn
