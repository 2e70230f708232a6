/*
 * Writes log lines to a replaceable sink or, when none is set, to standard error behind a UTC
 * timestamp; also formats host-order IPv4 addresses as dotted text.
 */
#include "server/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarn {

namespace {

// A function-local static is built on its first use, so logging works even when called from other
// static initialisers.
std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> s;
    return s;
}

}  // namespace

void set_log_sink(std::function<void(const std::string&)> s) {
    sink() = std::move(s);
}

void log_line(const std::string& text) {
    if (sink()) {
        sink()(text);
        return;
    }
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::fprintf(stderr, "%s tarn-server: %s\n", stamp, text.c_str());
}

std::string address_text(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

}  // namespace tarn
