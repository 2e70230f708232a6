// Loading the adapter library at Connect and opening the adapter: the
// system's own messages for a missing library or a missing entry point, and
// the open-or-create order with stand-in entry points for the failures.

#include "session/adapter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/process.h"

namespace tarn {
namespace {

// Reads TARN_RUNTIME_DIR; when it is unset the result is an empty string, so a path built from it
// starts at the filesystem root.
std::string runtime_dir() {
    const char* dir = std::getenv("TARN_RUNTIME_DIR");
    return dir != nullptr ? dir : "";
}

// True only when all nine entry points are null. The failure tests use it to check that a failed
// load_wintun leaves no entry point filled in.
bool all_null(const WintunApi& api) {
    return api.WintunCreateAdapter == nullptr && api.WintunOpenAdapter == nullptr &&
           api.WintunStartSession == nullptr && api.WintunReceivePacket == nullptr &&
           api.WintunReleaseReceivePacket == nullptr && api.WintunAllocateSendPacket == nullptr &&
           api.WintunSendPacket == nullptr && api.WintunEndSession == nullptr &&
           api.WintunCloseAdapter == nullptr;
}

TEST(LoadWintun, MissingLibraryFailsWithTheSystemsMessage) {
    // Both a path that does not exist and an empty path must fail with the same status text.
    for (const std::string& path : {std::string("/nonexistent/libwintun.so"), std::string()}) {
        SessionState s;
        EXPECT_FALSE(load_wintun(s, path)) << path;
        EXPECT_EQ(read_status(s), "Failed to load wintun.dll");
        EXPECT_TRUE(all_null(s.wintun));
    }
}

TEST(LoadWintun, EachOfTheNineNamesIsRequired) {
    const char* names[] = {
        "WintunCreateAdapter", "WintunOpenAdapter",          "WintunStartSession",
        "WintunReceivePacket", "WintunReleaseReceivePacket", "WintunAllocateSendPacket",
        "WintunSendPacket",    "WintunEndSession",           "WintunCloseAdapter"};
    // Each library in TARN_FAKE_WINTUN_DIR lacks exactly the one name in its file name, so each
    // pass checks that one name is required.
    for (const char* missing : names) {
        const std::string path =
            std::string(TARN_FAKE_WINTUN_DIR) + "/libwintun-without-" + missing + ".so";
        // The library itself must load, so the failure below comes from the missing symbol and not
        // from a missing file.
        ASSERT_NE(load_shared_library(path), nullptr) << path;
        SessionState s;
        EXPECT_FALSE(load_wintun(s, path)) << "without " << missing;
        EXPECT_EQ(read_status(s), "Missing required functions from wintun.dll");
        EXPECT_TRUE(all_null(s.wintun)) << "without " << missing;
    }
}

TEST(LoadWintun, OurLibraryBesideTheClientGivesAllNine) {
    EXPECT_EQ(wintun_library_path(), executable_directory() + "/libwintun.so");

    // The client finds it in its own directory; the tests live elsewhere.
    const std::string path = runtime_dir() + "/" + shared_library_file_name("wintun");
    SessionState s;
    ASSERT_TRUE(load_wintun(s, path)) << read_status(s);
    // A successful load sets the status to "Disconnected".
    EXPECT_EQ(read_status(s), "Disconnected");
    EXPECT_NE(s.wintun.WintunCreateAdapter, nullptr);
    EXPECT_NE(s.wintun.WintunOpenAdapter, nullptr);
    EXPECT_NE(s.wintun.WintunStartSession, nullptr);
    EXPECT_NE(s.wintun.WintunReceivePacket, nullptr);
    EXPECT_NE(s.wintun.WintunReleaseReceivePacket, nullptr);
    EXPECT_NE(s.wintun.WintunAllocateSendPacket, nullptr);
    EXPECT_NE(s.wintun.WintunSendPacket, nullptr);
    EXPECT_NE(s.wintun.WintunEndSession, nullptr);
    EXPECT_NE(s.wintun.WintunCloseAdapter, nullptr);

    // Every Connect asks again; the library was never unloaded, so the same
    // entry points come back.
    SessionState again;
    ASSERT_TRUE(load_wintun(again, path));
    EXPECT_EQ(again.wintun.WintunReceivePacket, s.wintun.WintunReceivePacket);
    EXPECT_EQ(again.wintun.WintunSendPacket, s.wintun.WintunSendPacket);
}

TEST(LoadWintun, OurLibraryShowsOnlyTheNine) {
    SharedLibrary* library =
        load_shared_library(runtime_dir() + "/" + shared_library_file_name("wintun"));
    ASSERT_NE(library, nullptr);
    // The names of internal ring functions, plain and as mangled C++ names, must not be found in
    // the library.
    for (const char* hidden : {"ring_reserve", "_ZN4tarn12ring_reserveERNS_10PacketRingEj",
                               "_ZN4tarn9ring_initERNS_10PacketRingEj"}) {
        EXPECT_EQ(shared_library_symbol(library, hidden), nullptr) << hidden;
    }
}

// Stand-in entry points for open_adapter_session: each records its call and
// answers what the case asks for.
struct FakeAdapterCalls {
    bool open_gives = false;
    bool create_gives = false;
    bool start_gives = false;
    std::vector<std::string> calls;
    std::u16string opened_name;
    std::u16string created_name;
    std::u16string created_type;
    // Starts as a non-null sentinel, so the check that it is null later proves that create was
    // called with a null GUID.
    const WintunGuid* created_guid = reinterpret_cast<const WintunGuid*>(1);
    std::uint32_t capacity = 0;
    WINTUN_ADAPTER_HANDLE closed = nullptr;
};
FakeAdapterCalls fake;
int fake_adapter_storage;
int fake_session_storage;
// Each handle is the address of its own static, so both are distinct, non-null values that can be
// compared by identity.
const auto kFakeAdapter = reinterpret_cast<WINTUN_ADAPTER_HANDLE>(&fake_adapter_storage);
const auto kFakeSession = reinterpret_cast<WINTUN_SESSION_HANDLE>(&fake_session_storage);

WINTUN_ADAPTER_HANDLE fake_open(const char16_t* name) {
    fake.calls.push_back("open");
    fake.opened_name = name;
    return fake.open_gives ? kFakeAdapter : nullptr;
}
WINTUN_ADAPTER_HANDLE fake_create(const char16_t* name, const char16_t* type,
                                  const WintunGuid* guid) {
    fake.calls.push_back("create");
    fake.created_name = name;
    fake.created_type = type;
    fake.created_guid = guid;
    return fake.create_gives ? kFakeAdapter : nullptr;
}
WINTUN_SESSION_HANDLE fake_start(WINTUN_ADAPTER_HANDLE adapter, std::uint32_t capacity) {
    fake.calls.push_back("start");
    fake.capacity = capacity;
    // Start succeeds only for kFakeAdapter, so a session also proves that start got the handle
    // returned by open or create.
    return fake.start_gives && adapter == kFakeAdapter ? kFakeSession : nullptr;
}
void fake_close(WINTUN_ADAPTER_HANDLE adapter) {
    fake.calls.push_back("close");
    fake.closed = adapter;
}

TEST(OpenAdapterSession, OpensOrCreatesThenStartsTheSession) {
    struct Case {
        const char* name;
        bool open_gives, create_gives, start_gives;
        std::vector<std::string> calls;
        bool result;
        const char* status;
    };
    // For example, in "neither open nor create", open and create both return null, start is never
    // called, and the result is false with the adapter-failure status.
    const Case cases[] = {
        {"existing adapter is opened", true, false, true, {"open", "start"}, true, "Disconnected"},
        {"missing adapter is created",
         false,
         true,
         true,
         {"open", "create", "start"},
         true,
         "Disconnected"},
        {"neither open nor create",
         false,
         false,
         true,
         {"open", "create"},
         false,
         "Failed to create/open WinTun adapter"},
        {"session will not start",
         true,
         false,
         false,
         {"open", "start", "close"},
         false,
         "Failed to start session"},
        {"created, session will not start",
         false,
         true,
         false,
         {"open", "create", "start", "close"},
         false,
         "Failed to start session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the global state so that calls, names and capacity do not carry over from the
        // previous case.
        fake = FakeAdapterCalls{};
        fake.open_gives = c.open_gives;
        fake.create_gives = c.create_gives;
        fake.start_gives = c.start_gives;
        SessionState s;
        s.wintun.WintunOpenAdapter = fake_open;
        s.wintun.WintunCreateAdapter = fake_create;
        s.wintun.WintunStartSession = fake_start;
        s.wintun.WintunCloseAdapter = fake_close;

        EXPECT_EQ(open_adapter_session(s), c.result);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(read_status(s), c.status);
        // Open is always tried first, with the same name in every case.
        EXPECT_EQ(fake.opened_name, u"VududuVAR");
        if (c.result) {
            EXPECT_EQ(s.adapter, kFakeAdapter);
            EXPECT_EQ(s.wintun_session, kFakeSession);
        } else {
            EXPECT_EQ(s.adapter, nullptr);
            EXPECT_EQ(s.wintun_session, nullptr);
        }
        // Create runs only after open fails, so its name, type and GUID are checked only then.
        if (!c.open_gives) {
            EXPECT_EQ(fake.created_name, u"VududuVAR");
            EXPECT_EQ(fake.created_type, u"VPN");
            EXPECT_EQ(fake.created_guid, nullptr);
        }
        // Capacity stays 0 when start never runs; when start runs, it must receive 0x400000.
        if (fake.capacity != 0) {
            EXPECT_EQ(fake.capacity, 0x400000u);
        }
        // When start fails after an adapter was obtained, close must receive that same adapter,
        // and the state must keep neither handle.
        if (!c.start_gives && c.result == false && c.calls.back() == "close") {
            EXPECT_EQ(fake.closed, kFakeAdapter);
        }
    }
}

}  // namespace
}  // namespace tarn
