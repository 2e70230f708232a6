#pragma once
// The server's log: one line per event on standard error, each with the UTC
// time, so an operator's journal or a redirect keeps the order of events.

#include <cstdint>
#include <functional>
#include <string>

namespace tarn {

void log_line(const std::string& text);
// Tests take the lines instead of standard error; null puts it back.
void set_log_sink(std::function<void(const std::string&)> sink);
// "10.9.0.2" for an address in host byte order.
std::string address_text(std::uint32_t address);

}  // namespace tarn
