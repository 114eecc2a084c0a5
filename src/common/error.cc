/*
 * Builds error values from errno codes, exceptions and other errors and renders them as text, with
 * os_error_text() supplying the wording wherever an errno value is known.
 */
#include "common/error.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

namespace common {

Error Error::wrap(std::string outer) const {
  Error e{std::move(outer), {}};
  e.causes.reserve(causes.size() + 1);
  // Message "b" with cause "c", wrapped by "a", becomes "a" with the causes "b" and "c".
  e.causes.push_back(message);
  e.causes.insert(e.causes.end(), causes.begin(), causes.end());
  return e;
}

std::string os_error_text(int err) {
  // strerror_r (GNU form) gives the same description glibc prints elsewhere.
  char buf[256];
  // The description may be a static string with buf left untouched, so read the returned pointer
  // and not buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out(text);
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

Error os_error(int err, const std::filesystem::path& path) {
  if (path.empty()) return Error{os_error_text(err), {}};
  return Error{path.string() + ": " + os_error_text(err), {}};
}

// `thrown` must not be null. The handlers go from derived to base: filesystem_error is a
// system_error, so it would be lost behind that handler.
Error exception_error(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return Error{"out of memory", {}};
  } catch (const std::filesystem::filesystem_error& e) {
    return Error{e.what(), {}};  // names the paths, which the code alone would not
  } catch (const std::system_error& e) {
    const auto& category = e.code().category();
    // In these categories the value is an errno number; in others it would get an unrelated
    // description.
    if (category == std::generic_category() || category == std::system_category()) return os_error(e.code().value());
    return Error{e.what(), {}};
  } catch (const std::exception& e) {
    return Error{e.what(), {}};
  } catch (...) {
    return Error{"unknown failure", {}};
  }
}

std::string render(const Error& e) {
  std::string out = e.message;
  if (e.causes.empty()) return out;
  out += "\n\nCaused by:";
  if (e.causes.size() == 1) {
    out += "\n    ";
    out += e.causes.front();
    return out;
  }
  for (std::size_t i = 0; i < e.causes.size(); ++i) {
    out += "\n    ";
    out += std::to_string(i);
    out += ": ";
    out += e.causes[i];
  }
  return out;
}

}  // namespace common
