#pragma once
// The server's side of the control datagrams: the user count and quota
// status it sends, and the usage report it reads. The texts are the ones the
// client's own code reads and writes (control_datagrams.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarn {

// "USER_COUNT:" and the number in decimal, e.g. "USER_COUNT:2".
std::string build_user_count(std::int64_t users);

struct QuotaFigures {
    std::uint64_t remaining = 0;
    std::uint64_t total_uploaded = 0;
    std::uint64_t total_downloaded = 0;
    std::int32_t reset_in = 0;  // seconds
};
// The quota status text: compact JSON, members in key order, e.g.
// {"remaining":0,"reset_in":14400,"total_downloaded":0,"total_uploaded":0,"type":"quota_status"}.
std::string build_quota_status(const QuotaFigures& figures);

struct UsageReport {
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
};
// The figures of a usage report plaintext; nothing when the text is not one
// (not JSON, no object, another "type", a figure that is not a non-negative
// integer).
std::optional<UsageReport> read_usage_report(const std::uint8_t* plaintext, std::size_t size);

}  // namespace tarn
