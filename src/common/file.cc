/*
 * Wraps Linux file calls so that descriptors have one owner and failures come back as Error
 * values, usually naming the file. Opening goes by path, relative to a directory handle, or
 * confined beneath one, where a path cannot lead outside. Reads and writes loop over short
 * transfers and interruptions, and the whole-file readers build on them. BufferedWriter gathers
 * small writes and passes them to a descriptor or a DirectWriter; it remembers its first error, so
 * close() still reports a failure from earlier on.
 */
#include "common/file.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "common/direct_writer.h"
#include "common/sys.h"

namespace common {

File& File::operator=(File&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> File::close() {
  if (fd_ < 0) return {};
  // fd_ is given up before the call, so neither the destructor nor a second close() touches a
  // number that may already belong to another file.
  int fd = std::exchange(fd_, -1);
  // Not retried: Linux frees the descriptor even when close(2) is
  // interrupted, and a second close could hit another thread's new file.
  if (::close(fd) != 0) return std::unexpected(os_error(errno, name_));
  return {};
}

namespace {

// Returns a reference to its argument or to a static empty path, so a caller passing a temporary
// must copy the result at once.
const std::filesystem::path& error_name(const std::filesystem::path& path, ErrorName naming) {
  static const std::filesystem::path none;
  return naming == ErrorName::path ? path : none;
}

}  // namespace

Result<File> open_file(const std::filesystem::path& path, int flags, mode_t mode, ErrorName naming) {
  // The flags go through unchanged: callers that want the descriptor closed on exec must pass
  // O_CLOEXEC themselves.
  const int fd = retry_interrupted([&] { return ::open(path.c_str(), flags, mode); });
  if (fd < 0) return std::unexpected(os_error(errno, error_name(path, naming)));
  return File(fd, error_name(path, naming));
}

Result<Dir> open_dir(const std::filesystem::path& path, ErrorName naming) {
  // An O_PATH handle serves as the base for openat(2) and the like, but cannot itself be read or
  // listed.
  auto handle = open_file(path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, naming);
  if (!handle) return std::unexpected(handle.error());
  return Dir{std::move(*handle), path};
}

Result<Dir> duplicate_dir(const Dir& dir) {
  auto handle = duplicate(dir.handle.fd(), dir.path);
  if (!handle) return std::unexpected(handle.error());
  // Confinement is carried over; a copy without it would let open_in() leave the directory.
  return Dir{std::move(*handle), dir.path, dir.confined};
}

namespace {

// One component at a time, none of them a link: ".." may step back only as
// far as `dir`, so nothing reached lies outside it.
Result<File> walk_beneath(const Dir& dir, const std::filesystem::path& relative, int flags,
                          const std::filesystem::path& name) {
  // EXDEV is also what openat2(2) reports for a path that leaves the directory, so both ways of
  // opening fail alike.
  if (relative.is_absolute()) return std::unexpected(os_error(EXDEV, name));
  std::vector<File> held;  // the directories walked into, innermost last
  // The directory that the next component is looked up in. Closing the innermost handle is
  // therefore enough to step back.
  const auto at = [&] { return held.empty() ? dir.handle.fd() : held.back().fd(); };
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  if (parts.empty()) parts.push_back(".");
  // For "a/../b", "a" is opened and held, ".." drops it, and "b" is opened from `dir`. For "../b",
  // nothing is held at the first step, so the walk fails.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const bool up = parts[i] == "..";
    if (up) {
      if (held.empty()) return std::unexpected(os_error(EXDEV, name));
      held.pop_back();
      if (!last) continue;
    }
    // A path that ends in ".." names the directory stepped back into.
    const char* component = up ? "." : parts[i].c_str();
    // The caller's flags apply to the last component alone; those before it are opened just as
    // bases for the next step. O_NOFOLLOW on each keeps a link from leading outside.
    const int step = last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = retry_interrupted([&] { return ::openat(at(), component, step, 0); });
    // A link in the middle of the path gives ENOTDIR here, because O_DIRECTORY is combined with
    // O_NOFOLLOW; ELOOP is the error for a refused link.
    if (fd < 0) return std::unexpected(os_error(errno == ENOTDIR && !last ? ELOOP : errno, name));
    if (last) return File(fd, name);
    held.emplace_back(fd);
  }
  return std::unexpected(os_error(ENOENT, name));
}

// open_beneath, its errors naming `name`.
Result<File> open_beneath_named(const Dir& dir, const std::filesystem::path& relative, int flags, Beneath how,
                                const std::filesystem::path& name) {
  if (how == Beneath::kernel) {
    open_how request{};
    request.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // The kernel follows links that stay beneath the directory, whereas walk_beneath() refuses
    // every link. Magic links, such as those under /proc/self/fd, are refused because they jump to
    // their target without a path.
    request.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // openat2(2) fails on an empty path, so the directory itself is asked for as ".".
    const char* text = relative.empty() ? "." : relative.c_str();
    const long fd = retry_interrupted(
        [&] { return ::syscall(SYS_openat2, dir.handle.fd(), text, &request, sizeof request); });
    if (fd >= 0) return File(static_cast<int>(fd), name);
    // ENOSYS means that the kernel has no openat2(2). Any other error is the answer for this path,
    // and must not be retried by the walk.
    if (errno != ENOSYS) return std::unexpected(os_error(errno, name));
  }
  return walk_beneath(dir, relative, flags, name);
}

}  // namespace

Result<File> open_beneath(const Dir& dir, const std::filesystem::path& relative, int flags, Beneath how) {
  return open_beneath_named(dir, relative, flags, how, dir.path / relative);
}

Result<File> open_in(const Dir& dir, const std::filesystem::path& relative, int flags, ErrorName naming) {
  const std::filesystem::path name = error_name(dir.path / relative, naming);
  // The plain openat(2) below accepts absolute paths, ".." and links to anywhere, so a confined
  // directory must not reach it.
  if (dir.confined) return open_beneath_named(dir, relative, flags, Beneath::kernel, name);
  const int fd = retry_interrupted([&] { return ::openat(dir.handle.fd(), relative.c_str(), flags | O_CLOEXEC, 0); });
  if (fd < 0) return std::unexpected(os_error(errno, name));
  return File(fd, name);
}

Result<Dir> make_dir_beneath(const Dir& dir, const std::filesystem::path& relative) {
  auto handle = duplicate(dir.handle.fd());
  if (!handle) return std::unexpected(handle.error());
  // The result is confined whether or not `dir` was, so later opens in it through open_in() stay
  // beneath it.
  Dir at{std::move(*handle), dir.path, true};
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    // An existing name is fine here; opening it below tells whether it is
    // a directory beneath `dir`.
    if (::mkdirat(at.handle.fd(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(os_error(errno));
    }
    // Each step is confined to the directory just reached, not to `dir`, so any ".." is refused,
    // even in "a/../b". Directories made before a failure remain.
    auto next = open_beneath_named(at, part, O_PATH | O_DIRECTORY, Beneath::kernel, {});
    if (!next) return std::unexpected(next.error());
    at.handle = std::move(*next);
  }
  at.path = dir.path / relative;
  return at;
}

Result<File> open_read(const std::filesystem::path& path, ErrorName naming) {
  return open_file(path, O_RDONLY | O_CLOEXEC, 0, naming);
}

Result<std::uint64_t> file_size(const File& file) {
  auto st = stat_of(file);
  if (!st) return std::unexpected(st.error());
  return static_cast<std::uint64_t>(st->st_size);
}

Result<struct stat> stat_path(const std::filesystem::path& path, ErrorName naming) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno, error_name(path, naming)));
  return st;
}

Result<std::optional<struct stat>> lstat_if_present(const std::filesystem::path& path) {
  struct stat st {};
  // The link itself is examined, so a link whose target is missing still counts as present.
  if (::lstat(path.c_str(), &st) == 0) return st;
  // Under a file (ENOTDIR) nothing can be there, whatever follows.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return std::unexpected(os_error(errno, path));
}

Result<struct stat> stat_of(const File& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(os_error(errno, file.name()));
  return st;
}

Result<void> sync_file(const File& file) {
  if (retry_interrupted([&] { return ::fsync(file.fd()); }) != 0) {
    return std::unexpected(os_error(errno, file.name()));
  }
  return {};
}

Result<std::size_t> pread_full(const File& file, char* buf, std::size_t len, std::uint64_t offset) {
  // `done` moves both the buffer and the offset: if a read at offset 100 yields 30 bytes, the next
  // one starts at 130. The descriptor's own position is not used or moved.
  return transfer_all(len, file.name(), [&](std::size_t done) {
    return ::pread(file.fd(), buf + done, len - done, static_cast<off_t>(offset + done));
  });
}

Result<std::size_t> read_full(const File& file, char* buf, std::size_t len) {
  return transfer_all(len, file.name(), [&](std::size_t done) { return ::read(file.fd(), buf + done, len - done); });
}

Result<std::size_t> read_some(int fd, char* buf, std::size_t len, const std::filesystem::path& name) {
  // A single read, which may return fewer bytes than asked for; 0 means the end of the input when
  // `len` is not 0.
  const ssize_t n = retry_interrupted([&] { return ::read(fd, buf, len); });
  if (n < 0) return std::unexpected(os_error(errno, name));
  return static_cast<std::size_t>(n);
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The timeout of 0 makes this a check without waiting. A hang-up counts as readable, since a
  // read then returns at once, if only with the end of the input.
  return retry_interrupted([&] { return ::poll(&p, 1, 0); }) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

Result<File> duplicate(int fd, const std::filesystem::path& name) {
  // The copy shares its file position and status flags with `fd`; reading through one moves the
  // other.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(os_error(errno, name));
  return File(copy, name);
}

Result<void> duplicate_onto(int from, int to, const std::filesystem::path& name) {
  // Whatever `to` referred to is closed first. Unless both numbers are equal, the new descriptor
  // stays open across exec, as dup2(2) does not set close-on-exec.
  if (retry_interrupted([&] { return ::dup2(from, to); }) < 0) return std::unexpected(os_error(errno, name));
  return {};
}

namespace {

Result<std::size_t> read_some(const File& file, char* buf, std::size_t len) {
  // The qualification is needed: inside this unnamed namespace the plain name finds only the
  // overload being defined.
  return common::read_some(file.fd(), buf, len, file.name());
}

// Reads everything left in `file`. The first `expected` bytes go straight
// into the string at its final size: no zero fill first and no growth by
// copying (a 600 MB DEL file spent most of its import here). Whatever
// follows (a file that grew, or one whose size fstat does not know, such as
// a pipe or a /proc file) is read in blocks, up to `cap` bytes in all.
Result<std::string> read_to_end(const File& file, std::size_t expected, std::size_t cap) {
  std::string out;
  std::optional<Error> failed;
  // The callback's return value becomes the string's size, so a file that shrank leaves no
  // unwritten tail. It can return only a count, so an error is carried out through `failed`.
  out.resize_and_overwrite(expected, [&](char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      auto r = read_some(file, buf + got, n - got);
      if (!r) {
        failed = r.error();
        break;
      }
      if (*r == 0) break;
      got += *r;
    }
    return got;
  });
  if (failed) return std::unexpected(std::move(*failed));
  char buf[65536];
  // Even when all expected bytes arrived, one more read has to confirm the end, unless the cap is
  // reached. `expected` must not exceed `cap`.
  while (out.size() < cap) {
    auto r = read_some(file, buf, std::min(sizeof buf, cap - out.size()));
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto file = open_read(path);
  if (!file) return std::unexpected(file.error());
  return read_rest(*file);
}

namespace {

// `file`, opened without waiting, made blocking again.
Result<File> blocking(Result<File> file) {
  if (!file) return file;
  const int flags = ::fcntl(file->fd(), F_GETFL);
  // With O_NONBLOCK left on, reading an empty pipe would fail with EAGAIN instead of waiting for
  // data.
  if (flags < 0 || ::fcntl(file->fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(os_error(errno, file->name()));
  }
  return file;
}

}  // namespace

Result<File> open_input(const std::filesystem::path& path, ErrorName naming) {
  // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is given, so the flag is set
  // for the open and then cleared.
  return blocking(open_file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, naming));
}

Result<File> open_input(const Dir& dir, const std::filesystem::path& relative, ErrorName naming) {
  return blocking(open_in(dir, relative, O_RDONLY | O_NONBLOCK, naming));
}

Result<bool> is_regular_file(const File& file) {
  auto st = stat_of(file);
  if (!st) return std::unexpected(st.error());
  return S_ISREG(st->st_mode);
}

namespace {

// Whether `path` (links followed) is the file whose status is `st`.
bool is_same(const struct stat& st, const std::filesystem::path& path) {
  // Device and inode together identify a file, whatever name or link leads to it. A path whose
  // status cannot be read counts as a different file, not as an error.
  const auto other = stat_path(path);
  return other && st.st_dev == other->st_dev && st.st_ino == other->st_ino;
}

}  // namespace

Result<bool> same_file(const File& file, const std::filesystem::path& path) {
  auto st = stat_of(file);
  if (!st) return std::unexpected(st.error());
  return is_same(*st, path);
}

Result<bool> same_file(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  return is_same(st, path);
}

Result<std::string> read_rest(const File& file) {
  auto st = stat_of(file);
  if (!st) return std::unexpected(st.error());
  // The size is only a starting guess: from a position past the start fewer bytes remain, and the
  // string ends up shorter. Where it means nothing, as for a pipe, 0 sends everything through the
  // block loop.
  return read_to_end(file, S_ISREG(st->st_mode) ? static_cast<std::size_t>(st->st_size) : 0, SIZE_MAX);
}

Result<std::string> read_up_to(const File& file, std::size_t max_bytes) {
  auto st = stat_of(file);
  if (!st) return std::unexpected(st.error());
  // The extra byte shows the caller that the file is too long: with a limit of 100, a result of
  // 101 bytes means there was more than allowed.
  const std::size_t cap = max_bytes + 1;
  const std::size_t expected = S_ISREG(st->st_mode) ? static_cast<std::size_t>(st->st_size) : 0;
  return read_to_end(file, std::min(expected, cap), cap);
}

namespace {
bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

Result<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::unexpected(os_error(errno));
  // f_bavail leaves out blocks reserved for privileged users, and counts in units of f_frsize.
  // Both are widened before multiplying, so the product is not cut to a narrower type.
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

Result<std::uint64_t> free_bytes(const File& file) {
  struct statvfs fs {};
  if (::fstatvfs(file.fd(), &fs) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

Result<void> create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  // With only "a" present, "a/b/c" fails with ENOENT, the recursive call makes "a/b", and the
  // second mkdir makes "a/b/c".
  if (err == ENOENT) {
    auto parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      auto made = create_dir_all(parent);
      if (!made) return made;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // Covers a directory that was there already or that another process made meanwhile. The error
  // was saved in `err` because this check may overwrite errno.
  if (is_dir(path)) return {};
  return std::unexpected(os_error(err));
}

// Must run before other files are opened: a file that received number 1 or 2 would otherwise
// collect whatever is printed to standard output or standard error.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, as the ones below are open.
    // Read-only even for 1 and 2: output to a descriptor the caller closed
    // is lost, and its writes must fail (EBADF) as they would have, not
    // vanish into /dev/null as if they had succeeded.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

namespace {

// A write that stopped short without an error: the descriptor took nothing
// more (write(2) returned 0), which would otherwise be retried forever.
Result<void> all_written(const Result<std::size_t>& moved, std::size_t len, const std::filesystem::path& name) {
  if (!moved) return std::unexpected(moved.error());
  // EIO stands in because a write that returns 0 sets no errno.
  if (*moved < len) return std::unexpected(os_error(EIO, name));
  return {};
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& name) {
  const auto moved = transfer_all(bytes.size(), name, [&](std::size_t done) {
    return ::write(fd, bytes.data() + done, bytes.size() - done);
  });
  return all_written(moved, bytes.size(), name);
}

Result<void> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset, const std::filesystem::path& name) {
  const auto moved = transfer_all(bytes.size(), name, [&](std::size_t done) {
    return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
  });
  return all_written(moved, bytes.size(), name);
}

// fd_ is taken from file_ after the move, when `file` no longer holds the descriptor.
BufferedWriter::BufferedWriter(File file, std::size_t capacity) : file_(std::move(file)), fd_(file_.fd()) {
  buf_.resize(capacity);
}

// The sink is borrowed and must outlive this writer, whose destructor may still append to it.
BufferedWriter::BufferedWriter(DirectWriter& sink, std::size_t capacity) : sink_(&sink) { buf_.resize(capacity); }

BufferedWriter::~BufferedWriter() {
  // Best effort for paths that bail out early; callers that care use close().
  if ((fd_ >= 0 || sink_ != nullptr) && used_ > 0 && !error_) (void)put({buf_.data(), used_});
}

Result<void> BufferedWriter::put(std::string_view bytes) {
  return sink_ != nullptr ? sink_->append(bytes) : write_all(fd_, bytes);
}

Result<void> BufferedWriter::failed(Error e) {
  // Stored so that each later flush(), reserve() or write() returns the same error and no bytes
  // follow a gap.
  error_ = e;
  return std::unexpected(std::move(e));
}

Result<void> BufferedWriter::flush() {
  if (error_) return std::unexpected(*error_);
  if (used_ == 0) return {};
  // The count is cleared only once the bytes are written: after a failure
  // the writer keeps failing instead of going on without them.
  if (auto w = put({buf_.data(), used_}); !w) return failed(w.error());
  used_ = 0;
  return {};
}

Result<char*> BufferedWriter::reserve(std::size_t n) {
  if (error_) return std::unexpected(*error_);
  if (buf_.size() - used_ < n) {
    auto f = flush();
    if (!f) return std::unexpected(f.error());
    // The buffer grows only after the flush, when it holds nothing pending. Growing may move it,
    // so a pointer from an earlier reserve() is no longer usable.
    if (buf_.size() < n) buf_.resize(n);
  }
  return buf_.data() + used_;
}

Result<void> BufferedWriter::write(std::string_view bytes) {
  if (error_) return std::unexpected(*error_);
  // With a capacity of 8 and 6 bytes held, 2 more fit; 3 cause a flush and are then buffered; 8
  // cause a flush and go out directly. Flushing first keeps the bytes in order.
  if (bytes.size() > buf_.size() - used_) {
    auto f = flush();
    if (!f) return f;
    if (bytes.size() >= buf_.size()) {
      if (auto w = put(bytes); !w) return failed(w.error());
      return {};
    }
  }
  std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

Result<void> BufferedWriter::close() {
  auto f = flush();
  // The file is closed even if the flush failed, and the flush's error, being the earlier one, is
  // returned. A sink is not finished here: its owner must still call finish().
  auto c = file_.close();
  fd_ = -1;
  if (!f) return f;
  if (!c) return failed(c.error());
  return {};
}

}  // namespace common
