#pragma once
// Waiting on an event that an adapter library hands out, such as the read
// event of a packet session.

#include <cstdint>

namespace tarn {

// Waits until `event` is signalled or `milliseconds` have passed. True when
// it was signalled; false on time-out, on failure and for a null event.
// On Windows `event` is an event HANDLE; on Linux a descriptor that turns
// readable, carried in the pointer.
bool wait_for_event(void* event, std::uint32_t milliseconds);

}  // namespace tarn
