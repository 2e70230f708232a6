// The user count reader on any datagram: recognised exactly when it begins
// with the prefix, and the number it stores is the one strtol reads in the
// "C" locale, held inside the signed 32-bit range.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "control/control_datagrams.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tarn::SessionState s;
    constexpr std::int32_t kBefore = 123456;
    s.users_online = kBefore;

    const bool taken = tarn::read_user_count(s, data, size);
    const bool has_prefix = size >= 11 && std::memcmp(data, "USER_COUNT:", 11) == 0;
    FUZZ_CHECK(taken == has_prefix);
    if (!taken) {
        FUZZ_CHECK(s.users_online.load() == kBefore);
        return 0;
    }
    // strtoll stops at a zero byte, and so does a reader that wants digits.
    const std::string rest(reinterpret_cast<const char*>(data) + 11, size - 11);
    const char* begin = rest.c_str();
    char* end = nullptr;
    errno = 0;
    const long long read = std::strtoll(begin, &end, 10);
    if (end == begin) {
        FUZZ_CHECK(s.users_online.load() == kBefore);  // no number: the last count stands
    } else {
        const auto expected = static_cast<std::int32_t>(
            std::clamp<long long>(read, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max()));
        FUZZ_CHECK(s.users_online.load() == expected);
    }
    return 0;
}
