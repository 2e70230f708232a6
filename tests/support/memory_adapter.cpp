/*
 * Stands in for the adapter library with one process-wide FakeHost guarded by a single mutex and
 * condition variable. Tests queue inbound packets with FakeWintunHostSends, and Receive hands them
 * out as length-prefixed heap blocks. Allocate and Send move outbound packets into a delivered
 * list, which FakeWintunTakeDelivered drains. End session sets the session's ending flag, wakes
 * every waiter and blocks until no thread is inside Receive before freeing the session. Every call
 * bumps a counter in counts so tests can check call balance, such as received against released.
 */
#include "tests/support/memory_adapter.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// created is true when WintunCreateAdapter made the handle and false when WintunOpenAdapter did.
struct FakeAdapter {
    bool created;
};

struct FakeSession {
    // Once set, Receive answers null at once, including threads already waiting in it.
    bool ending = false;
    // Threads currently inside Receive; End session waits for this to reach zero before deleting
    // the session.
    int inside_receive = 0;
};

// One fake host per process: the tests drive a single adapter at a time.
struct FakeHost {
    std::mutex mutex;
    std::condition_variable cv;
    FakeSession* session = nullptr;
    std::deque<std::vector<uint8_t>> to_adapter;  // host → adapter, for Receive
    std::vector<std::vector<uint8_t>> delivered;  // adapter → host, from Send
    // Limit on delivered plus allocated-but-unsent packets; Allocate refuses beyond it.
    uint32_t send_slots = 1024;
    uint32_t in_flight_sends = 0;
    bool adapter_exists = false;
    bool create_fails = false;
    bool start_fails = false;
    void (*on_receive)(void*) = nullptr;
    void* on_receive_context = nullptr;
    FakeWintunCounts counts{};
#ifdef _WIN32
    // The session's read event, as Windows' wintun.dll offers it: signalled
    // when a packet is queued for Receive (and when the session ends).
    HANDLE read_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
#endif
};

// A function-local static, so the host is built on first use and shared by every entry point.
FakeHost& host() {
    static FakeHost h;
    return h;
}

// The packet storage Receive hands out carries its length in front, as a
// ring slot would; Release frees it, so a use after release is caught.
uint8_t* new_packet(const std::vector<uint8_t>& bytes) {
    // For a 3-byte packet this allocates 7 bytes, stores 3 in the first four, copies the payload
    // after them and returns block + 4.
    auto* block = new uint8_t[sizeof(uint32_t) + bytes.size()];
    const auto n = static_cast<uint32_t>(bytes.size());
    std::memcpy(block, &n, sizeof n);
    if (n != 0) {
        std::memcpy(block + sizeof n, bytes.data(), n);
    }
    return block + sizeof n;
}

void free_packet(const uint8_t* packet) {
    // Steps back over the length prefix to the pointer new[] returned.
    delete[](packet - sizeof(uint32_t));
}

uint32_t packet_size(const uint8_t* packet) {
    uint32_t n;
    std::memcpy(&n, packet - sizeof n, sizeof n);
    return n;
}

#ifdef _WIN32
// Like Windows' wintun.dll: an empty ring answers at once; the caller waits on
// the read event.
constexpr auto kReceiveWait = std::chrono::milliseconds(0);
#else
// Off Windows there is no read event, so Receive itself waits up to 2 ms for a packet before
// answering null.
constexpr auto kReceiveWait = std::chrono::milliseconds(2);
#endif

void signal_readable([[maybe_unused]] FakeHost& h) {
#ifdef _WIN32
    // The event is auto-reset, so one waiter is released per signal.
    SetEvent(h.read_event);
#endif
}

}  // namespace

extern "C" {

WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const char16_t*, const char16_t*, const WintunGuid*) {
    FakeHost& h = host();
    std::lock_guard lock(h.mutex);
    if (h.create_fails) {
        return nullptr;
    }
    ++h.counts.adapters_created;
    return reinterpret_cast<WINTUN_ADAPTER_HANDLE>(new FakeAdapter{true});
}

WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const char16_t*) {
    FakeHost& h = host();
    std::lock_guard lock(h.mutex);
    if (!h.adapter_exists) {
        return nullptr;
    }
    ++h.counts.adapters_opened;
    return reinterpret_cast<WINTUN_ADAPTER_HANDLE>(new FakeAdapter{false});
}

WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE, uint32_t) {
    FakeHost& h = host();
    std::lock_guard lock(h.mutex);
    if (h.start_fails) {
        return nullptr;
    }
    auto* s = new FakeSession;
    h.session = s;
    ++h.counts.sessions;
    return reinterpret_cast<WINTUN_SESSION_HANDLE>(s);
}

uint8_t* WintunReceivePacket(WINTUN_SESSION_HANDLE handle, uint32_t* size) {
    FakeHost& h = host();
    auto* s = reinterpret_cast<FakeSession*>(handle);
    std::unique_lock lock(h.mutex);
    ++h.counts.receive_calls;
    // After End session, Receive returns null without waiting or touching the queue.
    if (s->ending) {
        return nullptr;
    }
    // Counted before the wait releases the mutex, so End session cannot free the session while
    // this thread still uses it.
    ++s->inside_receive;
    // The wait ends early when a packet is queued or the session starts ending.
    h.cv.wait_for(lock, kReceiveWait, [&] { return s->ending || !h.to_adapter.empty(); });
    uint8_t* packet = nullptr;
    if (!s->ending && !h.to_adapter.empty()) {
        packet = new_packet(h.to_adapter.front());
        *size = static_cast<uint32_t>(h.to_adapter.front().size());
        h.to_adapter.pop_front();
        ++h.counts.received;
    }
    --s->inside_receive;
    // Lets an End session blocked on inside_receive recheck it.
    h.cv.notify_all();
    auto* hook = h.on_receive;
    void* context = h.on_receive_context;
    // The hook runs without the mutex, since std::mutex is not recursive and a hook that calls
    // back into the fake would otherwise deadlock.
    lock.unlock();
    if (packet != nullptr && hook != nullptr) {
        hook(context);
    }
    return packet;
}

void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE, const uint8_t* packet) {
    FakeHost& h = host();
    // The block is freed before taking the lock; only the counter needs the mutex.
    free_packet(packet);
    std::lock_guard lock(h.mutex);
    ++h.counts.released;
}

uint8_t* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE, uint32_t size) {
    FakeHost& h = host();
    std::lock_guard lock(h.mutex);
    // With 2 slots, one packet delivered and one allocated, a third Allocate sees 1 + 1 >= 2,
    // counts a drop and returns null.
    if (h.delivered.size() + h.in_flight_sends >= h.send_slots) {
        ++h.counts.dropped;
        return nullptr;
    }
    ++h.in_flight_sends;
    // The block is zero-filled and already carries its length, which Send reads back.
    return new_packet(std::vector<uint8_t>(size));
}

void WintunSendPacket(WINTUN_SESSION_HANDLE, const uint8_t* packet) {
    FakeHost& h = host();
    // Copies exactly the allocated size, read from the prefix, whatever the caller wrote into it.
    std::vector<uint8_t> bytes(packet, packet + packet_size(packet));
    free_packet(packet);
    std::lock_guard lock(h.mutex);
    // Frees the slot this packet held since Allocate, while the delivered entry added next takes
    // one in its place.
    --h.in_flight_sends;
    h.delivered.push_back(std::move(bytes));
    ++h.counts.delivered;
}

void WintunEndSession(WINTUN_SESSION_HANDLE handle) {
    FakeHost& h = host();
    auto* s = reinterpret_cast<FakeSession*>(handle);
    {
        std::unique_lock lock(h.mutex);
        s->ending = true;
        h.cv.notify_all();
        signal_readable(h);
        // Ending was already set and waiters notified, so each thread inside Receive leaves
        // promptly and this wait cannot hang on an idle queue.
        h.cv.wait(lock, [&] { return s->inside_receive == 0; });
        // A newer session started meanwhile stays the host's current one.
        if (h.session == s) {
            h.session = nullptr;
        }
        ++h.counts.sessions_ended;
    }
    // Deleted outside the lock, after no Receive can still reach it.
    delete s;
}

void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter) {
    FakeHost& h = host();
    delete reinterpret_cast<FakeAdapter*>(adapter);
    std::lock_guard lock(h.mutex);
    ++h.counts.adapters_closed;
}

#ifdef _WIN32
void* WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE) {
    return host().read_event;
}
#endif

bool FakeWintunHostSends(const uint8_t* packet, uint32_t size) {
    FakeHost& h = host();
    std::lock_guard lock(h.mutex);
    // Packets are accepted only while a session is current; End session clears it.
    if (h.session == nullptr) {
        return false;
    }
    h.to_adapter.emplace_back(packet, packet + size);
    h.cv.notify_all();
    signal_readable(h);
    return true;
}

uint32_t FakeWintunTakeDelivered(uint8_t* out, uint32_t cap) {
    FakeHost& h = host();
    std::lock_guard lock(h.mutex);
    uint32_t used = 0;
    std::size_t taken = 0;
    for (const auto& p : h.delivered) {
        const auto n = static_cast<uint32_t>(p.size());
        // Stops at the first packet that does not fit and leaves it and the rest queued. With cap
        // 10 and packets of 3 and 4 bytes, the first takes 7 bytes, the second would need 15, so 7
        // is returned.
        if (used + sizeof n + n > cap) {
            break;
        }
        // The length is copied as the raw four bytes of the integer.
        std::memcpy(out + used, &n, sizeof n);
        if (n != 0) {
            std::memcpy(out + used + sizeof n, p.data(), n);
        }
        used += static_cast<uint32_t>(sizeof n) + n;
        ++taken;
    }
    // Only the packets copied out are removed, so a later call resumes with the next one.
    h.delivered.erase(h.delivered.begin(),
                      h.delivered.begin() + static_cast<std::ptrdiff_t>(taken));
    return used;
}

FakeWintunCounts FakeWintunGetCounts() {
    FakeHost& h = host();
    std::lock_guard lock(h.mutex);
    return h.counts;
}

void FakeWintunReset() {
    FakeHost& h = host();
    std::lock_guard lock(h.mutex);
    h.to_adapter.clear();
    h.delivered.clear();
    h.counts = {};
    h.send_slots = 1024;
    h.in_flight_sends = 0;
    // The current session pointer and the read event are left as they are.
    h.adapter_exists = h.create_fails = h.start_fails = false;
    h.on_receive = nullptr;
    h.on_receive_context = nullptr;
}

void FakeWintunOnReceive(void (*hook)(void*), void* context) {
    FakeHost& h = host();
    std::lock_guard lock(h.mutex);
    h.on_receive = hook;
    h.on_receive_context = context;
}

void FakeWintunSetSendRingSlots(uint32_t slots) {
    FakeHost& h = host();
    std::lock_guard lock(h.mutex);
    h.send_slots = slots;
}

void FakeWintunSetBehaviour(bool adapter_exists, bool create_fails, bool start_fails) {
    FakeHost& h = host();
    std::lock_guard lock(h.mutex);
    h.adapter_exists = adapter_exists;
    h.create_fails = create_fails;
    h.start_fails = start_fails;
}

}  // extern "C"

namespace tarn::testing {

// Points every entry at this file's functions, so pump tests call the fake directly without
// loading it by path.
WintunApi fake_wintun_api() {
    WintunApi api;
    api.WintunCreateAdapter = &WintunCreateAdapter;
    api.WintunOpenAdapter = &WintunOpenAdapter;
    api.WintunStartSession = &WintunStartSession;
    api.WintunReceivePacket = &WintunReceivePacket;
    api.WintunReleaseReceivePacket = &WintunReleaseReceivePacket;
    api.WintunAllocateSendPacket = &WintunAllocateSendPacket;
    api.WintunSendPacket = &WintunSendPacket;
    api.WintunEndSession = &WintunEndSession;
    api.WintunCloseAdapter = &WintunCloseAdapter;
#ifdef _WIN32
    api.WintunGetReadWaitEvent = &WintunGetReadWaitEvent;
#endif
    return api;
}

std::vector<std::vector<std::uint8_t>> fake_take_delivered() {
    std::vector<std::vector<std::uint8_t>> packets;
    // A 1 MiB buffer; delivered packets that do not fit stay queued for the next call.
    std::vector<std::uint8_t> buf(1 << 20);
    const uint32_t used = FakeWintunTakeDelivered(buf.data(), static_cast<uint32_t>(buf.size()));
    // Each record is a four-byte length and its payload, so the cursor advances by 4 + n.
    for (uint32_t at = 0; at + 4 <= used;) {
        uint32_t n;
        std::memcpy(&n, buf.data() + at, 4);
        packets.emplace_back(buf.begin() + at + 4, buf.begin() + at + 4 + n);
        at += 4 + n;
    }
    return packets;
}

}  // namespace tarn::testing
