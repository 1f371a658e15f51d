#pragma once
// One line per event to standard error. Never pass a token, secret, password, code or message text.
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelvory::log {

void write(std::string_view level, std::string_view line);

template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  write("info", fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  write("warn", fmt::format(f, std::forward<Args>(args)...));
}

// The background-step line: context, ": ", the error's type name, ": ", the error's text.
void failure(std::string_view context, const std::exception& e);

// Tests silence the log.
void set_quiet(bool quiet);

}  // namespace kelvory::log
