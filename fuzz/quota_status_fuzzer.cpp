// The quota status reader on any decrypted plaintext: never throws, and when
// it takes the text as a quota status, what it keeps is an object of that
// type whose reset time reads back as the figure it stored.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "control/control_datagrams.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tarn::SessionState s;
    if (!tarn::apply_quota_status(s, data, size)) {
        return 0;
    }
    const nlohmann::json doc = nlohmann::json::parse(data, data + size, nullptr, false, false);
    FUZZ_CHECK(!doc.is_discarded() && doc.is_object());
    std::lock_guard lock(s.quota_mutex);
    FUZZ_CHECK(s.last_quota_status == doc);
    const auto type = s.last_quota_status.find("type");
    FUZZ_CHECK(type != s.last_quota_status.end() && type->is_string() &&
               type->get<std::string>() == "quota_status");
    const auto reset = tarn::quota_reset_seconds(s.last_quota_status);
    FUZZ_CHECK(reset.has_value() && *reset == s.quota_reset_in.load());
    return 0;
}
