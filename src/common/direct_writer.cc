/*
 * Collects appended bytes in aligned 1 MiB blocks and has a second thread write them around the
 * page cache, falling back to ordinary writes where that cannot be set up. Two blocks circulate:
 * the caller fills one, sends it through filled_ and takes the other from free_, so a slow device
 * holds the caller back. A block returns with the error of its own write, which is how failures
 * cross threads. Call finish() after the last append, since it sends the partly filled block and
 * reports its outcome.
 */
#include "common/direct_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/file.h"
#include "common/parallel.h"
#include "common/sys.h"

namespace common {

DirectWriter::DirectWriter(int fd) : DirectWriter(fd, std::nullopt) {}

DirectWriter::DirectWriter(int fd, std::uint64_t at) : DirectWriter(fd, std::optional(at)) {}

DirectWriter::DirectWriter(int fd, Shared) : fd_(fd), positioned_(false) {}

DirectWriter::DirectWriter(int fd, std::optional<std::uint64_t> at) : fd_(fd), positioned_(at.has_value()) {
  if (at) at_ = *at;
  struct stat st {};
  // direct_ is still false on each early return from here on, so append() then passes its bytes
  // straight to the descriptor.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!at) {
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return;
    at_ = static_cast<std::uint64_t>(pos);
  }
  Block spare;
  current_.data.reset(static_cast<char*>(std::aligned_alloc(ALIGN, BUFFER_BYTES)));
  spare.data.reset(static_cast<char*>(std::aligned_alloc(ALIGN, BUFFER_BYTES)));
  const int flags = ::fcntl(fd, F_GETFL);
  if (!current_.data || !spare.data || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return;
  // Direct writes start at an aligned offset.
  if (const std::size_t head = static_cast<std::size_t>((ALIGN - at_ % ALIGN) % ALIGN); head != 0) {
    // For at_ 5000 the remainder is 904, so the first block takes 3192 bytes and ends at 8192,
    // where the aligned blocks begin.
    limit_ = head;
    current_.cached = true;
  }
  auto writer = try_thread([this] { write_blocks(); });
  if (!writer) {
    // No thread to write the blocks: the bytes go through the page cache
    // as they come, as on a file system without direct writes.
    (void)::fcntl(fd, F_SETFL, flags);
    current_ = Block{};
    limit_ = BUFFER_BYTES;
    return;
  }
  writer_ = std::move(*writer);
  (void)free_.send(spare);
  direct_ = true;
}

DirectWriter::~DirectWriter() { stop(); }

void DirectWriter::Free::operator()(char* p) const { std::free(p); }

void DirectWriter::stop() {
  // The test lets finish() and the destructor both call this. Closing the queue ends the thread's
  // receive loop; without it join() would wait forever.
  if (!writer_.joinable()) return;
  filled_.close_sending();
  writer_.join();
}

Result<void> DirectWriter::write_through(std::string_view bytes) {
  if (!positioned_) return write_all(fd_, bytes);
  if (auto w = pwrite_all(fd_, bytes, at_); !w) return w;
  at_ += bytes.size();
  return {};
}

Result<void> DirectWriter::append(std::string_view bytes) {
  if (failure_) return std::unexpected(*failure_);
  // From an aligned start, appending 2.5 MiB hands over two blocks and leaves 0.5 MiB in current_.
  while (direct_ && !bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), limit_ - current_.size);
    std::memcpy(current_.data.get() + current_.size, bytes.data(), n);
    current_.size += n;
    bytes.remove_prefix(n);
    if (current_.size == limit_) {
      if (auto h = hand_over(); !h) return h;
    }
  }
  return write_through(bytes);
}

Result<void> DirectWriter::hand_over() {
  if (!filled_.send(current_)) return fail("the writing thread has stopped");
  auto spare = free_.receive();
  if (!spare) return fail("the writing thread has stopped");
  // After the first hand-over this is the block filled before the one just sent, so a write's
  // failure surfaces one hand-over late.
  current_ = std::move(*spare);
  limit_ = BUFFER_BYTES;
  if (current_.failure) {
    failure_ = current_.failure;
    direct_ = false;  // nothing more goes to the file
    return std::unexpected(*failure_);
  }
  return {};
}

Result<void> DirectWriter::finish() {
  if (failure_) return std::unexpected(*failure_);
  if (!direct_) return {};
  // The last block may end at any byte, while a direct write needs a whole number of device
  // blocks.
  current_.cached = true;
  auto handed = hand_over();
  direct_ = false;
  // The last block's own result comes back with it.
  if (handed) {
    filled_.close_sending();
    if (auto last = free_.receive(); last && last->failure) {
      failure_ = last->failure;
      handed = std::unexpected(*failure_);
    }
  }
  // at_ holds the thread's final offset only after this join, and the seek below depends on it.
  stop();
  // An appending writer leaves the position where write(2) would have.
  if (handed && !positioned_ && ::lseek(fd_, static_cast<off_t>(at_), SEEK_SET) < 0) {
    failure_ = os_error(errno);
    handed = std::unexpected(*failure_);
  }
  return handed;
}

void DirectWriter::write_blocks() {
  bool direct = true;    // the descriptor is in direct mode
  bool refused = false;  // a direct write failed with EINVAL: none is tried again
  // Once set, this stays: later blocks are not written but still go back, each with the error, so
  // the caller does not wait for a block in vain.
  std::optional<Error> failure;
  const auto set_direct = [&](bool on) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) != 0) {
      failure = os_error(errno);
    } else {
      direct = on;
    }
  };
  while (auto block = filled_.receive()) {
    std::string_view rest(block->data.get(), block->size);
    if (const bool want = !block->cached && !refused; !failure && direct != want) set_direct(want);
    while (!failure && direct && !rest.empty()) {
      const ssize_t n =
          retry_interrupted([&] { return ::pwrite(fd_, rest.data(), rest.size(), static_cast<off_t>(at_)); });
      if (n >= 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        at_ += static_cast<std::uint64_t>(n);
      } else if (errno == EINVAL) {
        refused = true;  // the file wants another alignment, or no direct writes after all
        set_direct(false);
      } else {
        failure = os_error(errno);
      }
    }
    if (!failure) {
      // Takes head and last blocks whole, and whatever a refused direct write left over.
      if (auto w = pwrite_all(fd_, rest, at_); w) {
        at_ += rest.size();
      } else {
        failure = w.error();
      }
    }
    block->size = 0;
    block->cached = false;
    block->failure = failure;
    if (!free_.send(*block)) break;
  }
  if (direct) set_direct(false);
}

}  // namespace common
