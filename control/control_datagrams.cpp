#include "control/control_datagrams.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarn {

namespace {

// White space as strtol skips it in the "C" locale; the server's text is
// ASCII, so the process locale must not change what counts.
bool is_space(std::uint8_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}

// The number after the prefix, read as strtol reads base 10: white space, an
// optional sign, digits, and whatever follows ignored.
//
// Two cases are ours to decide:
//  - No digits after the white space and sign ("USER_COUNT:", "USER_COUNT:x",
//    "USER_COUNT:-"): no number at all (nullopt), so `users_online` keeps the
//    last count the server gave; showing 0 users for a garbled message would
//    be a figure the server never sent.
//  - A number outside the signed 32-bit range is clamped to its nearest end,
//    as strtol itself does with a 32-bit long (Windows). The server did say
//    "very many" (or a nonsense negative), and the panel shows the limit.
std::optional<std::int32_t> parse_count(const std::uint8_t* p, const std::uint8_t* end) {
    while (p != end && is_space(*p)) {
        ++p;
    }
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p == end || !is_digit(*p)) {
        return std::nullopt;
    }
    // Accumulate the magnitude, held just past the 32-bit range so that a
    // long run of digits can neither overflow nor wrap back into range.
    constexpr std::int64_t kCap = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 2;
    std::int64_t magnitude = 0;
    for (; p != end && is_digit(*p); ++p) {
        magnitude = std::min(magnitude * 10 + (*p - '0'), kCap);
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// A floating figure, fraction dropped, held inside the target's range: a
// server figure beyond what the field can hold shows as the field's limit,
// never as a wrapped value (and the conversion stays defined).
template <typename Int>
Int truncate_saturating(double value) {
    if (std::isnan(value)) {  // JSON cannot carry one; kept defined all the same
        return 0;
    }
    const double whole = std::trunc(value);
    // Both ends of the range are 0 or powers of two, which a double holds
    // exactly, so the comparisons are exact too.
    const double lowest = static_cast<double>(std::numeric_limits<Int>::min());
    const double past_top = std::ldexp(1.0, std::numeric_limits<Int>::digits);
    if (whole <= lowest) {
        return std::numeric_limits<Int>::min();
    }
    if (whole >= past_top) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(whole);
}

// "remaining", "total_uploaded", "total_downloaded": nullopt when the value is
// of a type the figure does not take.
std::optional<std::uint64_t> byte_figure(const nlohmann::json& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end()) {
        return 0;
    }
    switch (it->type()) {
        case nlohmann::json::value_t::number_integer:
            // Negative counts come out as their two's-complement value.
            return static_cast<std::uint64_t>(it->get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return it->get<std::uint64_t>();
        case nlohmann::json::value_t::number_float:
            return truncate_saturating<std::uint64_t>(it->get<double>());
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<std::int32_t> quota_reset_seconds(const nlohmann::json& status) {
    if (!status.is_object()) {
        return std::nullopt;
    }
    const auto it = status.find("reset_in");
    if (it == status.end()) {
        return 0;
    }
    switch (it->type()) {
        case nlohmann::json::value_t::number_integer:
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
        case nlohmann::json::value_t::number_unsigned:
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
        case nlohmann::json::value_t::number_float:
            return truncate_saturating<std::int32_t>(it->get<double>());
        case nlohmann::json::value_t::boolean:
            return it->get<bool>() ? 1 : 0;
        default:
            return std::nullopt;
    }
}

std::string build_usage_report(std::uint64_t uploaded, std::uint64_t downloaded) {
    // nlohmann's object keeps its members sorted by key, which gives the wire
    // order "downloaded", "type", "uploaded" however they are added.
    nlohmann::json report;
    report["type"] = "usage_report";
    report["uploaded"] = uploaded;
    report["downloaded"] = downloaded;
    return report.dump();
}

bool read_user_count(SessionState& s, const std::uint8_t* data, std::size_t size) {
    if (size < kUserCountPrefix.size() ||
        std::memcmp(data, kUserCountPrefix.data(), kUserCountPrefix.size()) != 0) {
        return false;
    }
    if (const auto count = parse_count(data + kUserCountPrefix.size(), data + size)) {
        s.users_online.exchange(*count);
    }
    return true;
}

bool apply_quota_status(SessionState& s, const std::uint8_t* plaintext, std::size_t size) {
    // JSON text holds no zero byte anywhere, but the parser takes one as the
    // end of its input and would let whatever follows it pass unseen.
    if (std::memchr(plaintext, 0, size) != nullptr) {
        return false;
    }
    nlohmann::json doc;
    try {
        // One value and trailing white space only; comments are refused.
        doc = nlohmann::json::parse(plaintext, plaintext + size, nullptr,
                                    /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    if (!doc.is_object()) {
        return false;
    }
    const auto type = doc.find("type");
    if (type == doc.end() || !type->is_string() ||
        type->get_ref<const std::string&>() != "quota_status") {
        return false;
    }

    // Each figure is published as soon as it is read; one the server sent in
    // a form we do not take ends the handling there, and the datagram goes
    // the packet way.
    const std::pair<const char*, std::atomic<std::uint64_t>*> byte_figures[] = {
        {"remaining", &s.quota_remaining},
        {"total_uploaded", &s.quota_total_uploaded},
        {"total_downloaded", &s.quota_total_downloaded},
    };
    for (const auto& [key, field] : byte_figures) {
        const auto value = byte_figure(doc, key);
        if (!value) {
            return false;
        }
        field->exchange(*value);
    }
    const auto reset_in = quota_reset_seconds(doc);
    if (!reset_in) {
        return false;
    }
    s.quota_reset_in.exchange(*reset_in);

    // The parsed document is ours alone, so it is moved in rather than copied;
    // the previous one is destroyed after the lock is let go, keeping the
    // panel's wait for the lock as short as possible.
    {
        std::lock_guard lock(s.quota_mutex);
        s.last_quota_status.swap(doc);
    }
    return true;
}

}  // namespace tarn
