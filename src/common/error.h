// Error values shared by every module.
//
// An Error carries one human-readable message and, for failures of the layers
// below, an optional chain of causes (outermost first). Only the command line
// prints the chain; the MCP tools report the message alone.
#pragma once

#include <exception>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace common {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  // Returns a copy of this error wrapped by `outer`: the old message becomes
  // the first cause.
  [[nodiscard]] Error wrap(std::string outer) const;
};

template <class T>
using Result = std::expected<T, Error>;

// The outcome of `r` without its value.
template <class T>
[[nodiscard]] Result<void> outcome(const Result<T>& r) {
  if (r) return {};
  return std::unexpected(r.error());
}

// Builds an error with a message and no causes.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), {}});
}

// Renders errno value `err` as "{description} (os error {n})", the one form in
// which operating-system errors reach users.
[[nodiscard]] std::string os_error_text(int err);
// The error of a failed system call: "{path}: {description} (os error {n})"
// when it concerns `path`, the bare text when `path` is empty (a message
// that leaves the file out, or a call on no file).
[[nodiscard]] Error os_error(int err, const std::filesystem::path& path = {});

// The error of an exception that escaped the code which returns errors as
// values, such as std::bad_alloc from a container or std::system_error from
// a thread that could not be started: "out of memory" for the first, an
// operating-system error's usual form for the second, the exception's own
// text for anything else.
[[nodiscard]] Error exception_error(const std::exception_ptr& thrown);

// Formats an error the way the command line prints it after "Error: ":
// the message, then, when there are causes, a blank line, "Caused by:" and
// the causes indented by four spaces (numbered when there are several).
[[nodiscard]] std::string render(const Error& e);

}  // namespace common
