// The server's reader of a usage report, on any decrypted plaintext: never
// throws, and what it takes is an object of type "usage_report" whose two
// figures, present, are the non-negative integers it gives (absent, 0).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "control/control_datagrams.h"
#include "control/server_datagrams.h"
#include "fuzz/fuzz_check.h"

namespace {

bool figure_matches(const nlohmann::json& doc, const char* key, std::uint64_t value) {
    const auto it = doc.find(key);
    if (it == doc.end()) {
        return value == 0;
    }
    if (it->is_number_unsigned()) {
        return it->get<std::uint64_t>() == value;
    }
    if (it->is_number_integer()) {
        return it->get<std::int64_t>() >= 0 &&
               static_cast<std::uint64_t>(it->get<std::int64_t>()) == value;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto report = tarn::read_usage_report(size == 0 ? nullptr : data, size);
    if (!report) {
        return 0;
    }
    const nlohmann::json doc = nlohmann::json::parse(data, data + size, nullptr, false);
    FUZZ_CHECK(!doc.is_discarded() && doc.is_object());
    const auto type = doc.find("type");
    FUZZ_CHECK(type != doc.end() && type->is_string() &&
               type->get<std::string>() == "usage_report");
    FUZZ_CHECK(figure_matches(doc, "uploaded", report->uploaded));
    FUZZ_CHECK(figure_matches(doc, "downloaded", report->downloaded));
    // What the client itself writes reads back as the same figures.
    const std::string own = tarn::build_usage_report(report->uploaded, report->downloaded);
    const auto again =
        tarn::read_usage_report(reinterpret_cast<const std::uint8_t*>(own.data()), own.size());
    FUZZ_CHECK(again && again->uploaded == report->uploaded &&
               again->downloaded == report->downloaded);
    return 0;
}
