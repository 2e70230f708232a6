/*
 * Waits for an adapter event, a descriptor carried in the pointer value, to turn readable,
 * sleeping in poll.
 */
#include "platform/adapter_event.h"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace tarn {

bool wait_for_event(void* event, std::uint32_t milliseconds) {
    if (event == nullptr) {
        return false;
    }
    pollfd p{};
    p.fd = static_cast<int>(reinterpret_cast<std::intptr_t>(event));
    p.events = POLLIN;
    // poll takes an int, so waits beyond INT_MAX ms are capped there.
    const int timeout = milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
    int n;
    do {
        n = poll(&p, 1, timeout);
    } while (n < 0 && errno == EINTR);
    return n == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace tarn
