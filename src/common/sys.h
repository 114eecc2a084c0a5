// The one place where system calls are retried: after a signal interrupts
// them (EINTR), and, for reads and writes, after they move fewer bytes than
// asked. The file layer (file.h) calls the system through these; nothing
// else loops on EINTR.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <utility>

#include "common/error.h"

namespace common {

// Calls `call`, a system call that returns -1 and sets errno when it fails,
// again for as long as it fails with EINTR. Returns its last result, with
// errno as that call left it.
template <class Call>
auto retry_interrupted(Call&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Moves up to `len` bytes by repeated calls of `step(done)`, which moves
// some of the bytes from `done` on and returns how many (0 at the end of a
// file), or -1 with errno. Returns the number of bytes moved: `len`, or
// fewer when a step reached the end. A failure names `path` (see os_error).
template <class Step>
Result<std::size_t> transfer_all(std::size_t len, const std::filesystem::path& path, Step&& step) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = retry_interrupted([&] { return step(done); });
    if (n < 0) return std::unexpected(os_error(errno, path));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace common
