#include "control/server_datagrams.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "control/control_datagrams.h"

namespace tarn {

std::string build_user_count(std::int64_t users) {
    return std::string(kUserCountPrefix) + std::to_string(users);
}

std::string build_quota_status(const QuotaFigures& figures) {
    // The object keeps its members sorted by key, as the client's own texts.
    nlohmann::json status;
    status["type"] = "quota_status";
    status["remaining"] = figures.remaining;
    status["total_uploaded"] = figures.total_uploaded;
    status["total_downloaded"] = figures.total_downloaded;
    status["reset_in"] = figures.reset_in;
    return status.dump();
}

namespace {

std::optional<std::uint64_t> byte_figure(const nlohmann::json& report, const char* key) {
    const auto it = report.find(key);
    if (it == report.end()) {
        return std::uint64_t{0};
    }
    if (it->is_number_unsigned()) {
        return it->get<std::uint64_t>();
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
}

}  // namespace

std::optional<UsageReport> read_usage_report(const std::uint8_t* plaintext, std::size_t size) {
    // The parser would stop at a zero byte and take the text before it as the
    // whole report; a report is text, so one with a zero byte is not one.
    if (plaintext == nullptr || size == 0 || std::memchr(plaintext, 0, size) != nullptr) {
        return std::nullopt;
    }
    // No exceptions: whatever a client sends must not cross this call.
    const auto doc = nlohmann::json::parse(plaintext, plaintext + size, nullptr, false);
    if (!doc.is_object()) {
        return std::nullopt;
    }
    const auto type = doc.find("type");
    if (type == doc.end() || !type->is_string() ||
        type->get_ref<const std::string&>() != "usage_report") {
        return std::nullopt;
    }
    const auto uploaded = byte_figure(doc, "uploaded");
    const auto downloaded = byte_figure(doc, "downloaded");
    if (!uploaded || !downloaded) {
        return std::nullopt;
    }
    return UsageReport{*uploaded, *downloaded};
}

}  // namespace tarn
