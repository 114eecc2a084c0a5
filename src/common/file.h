// File helpers: an owning file descriptor, whole-file reads, directory
// creation and a buffered writer whose close() reports lost data. Every
// system call of the program on files and descriptors goes through here,
// retried after signals (see sys.h), and its errors name the file unless the
// caller asks for the bare form. The direct writer is in
// common/direct_writer.h.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace common {

// What the errors of a file's operations say about the file: its path
// ("{path}: {description} (os error {n})"), or nothing, for the messages
// that leave the file out (the job's input files, the compared reports).
enum class ErrorName { path, none };

// Move-only owner of a POSIX file descriptor, with the path that its
// errors name (empty: none). The destructor closes it and ignores the
// result; call close() where the result matters.
class File {
 public:
  File() = default;
  explicit File(int fd, std::filesystem::path name = {}) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] const std::filesystem::path& name() const { return name_; }
  [[nodiscard]] Result<void> close();

 private:
  int fd_ = -1;
  std::filesystem::path name_;
};

// open(2) of `path` with `flags` (O_CLOEXEC is the caller's to give) and, for
// a file it creates, `mode` before the umask.
[[nodiscard]] Result<File> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0,
                                     ErrorName naming = ErrorName::path);
[[nodiscard]] Result<File> open_read(const std::filesystem::path& path, ErrorName naming = ErrorName::path);
[[nodiscard]] Result<std::uint64_t> file_size(const File& file);

// A directory held open (O_PATH): the files opened beneath it stay beneath
// this very directory, whatever later happens to the path it was opened by.
// A confined directory is one whose files are opened beneath it (see
// open_beneath), so that no link inside it leads anywhere else; the files
// of one that is not follow links wherever they lead, as opening them by
// path would.
struct Dir {
  File handle;
  std::filesystem::path path;  // what it was opened as, for messages
  bool confined = false;
};

// Opens the directory `path`, links followed. Its errors name `path`
// unless `naming` leaves it out.
[[nodiscard]] Result<Dir> open_dir(const std::filesystem::path& path, ErrorName naming = ErrorName::path);
// Another handle of the same directory.
[[nodiscard]] Result<Dir> duplicate_dir(const Dir& dir);

// How open_beneath resolves: by the kernel (openat2) where it can, or by
// opening one component at a time without following any link, which is
// what it falls back to on kernels without openat2.
enum class Beneath { kernel, walk };

// Opens `relative` under `dir` with `flags` (O_CLOEXEC is added), refusing
// any way out of `dir`: an absolute path, a ".." above it, a symbolic link
// that leads outside, and the magic links of /proc. The kernel resolution
// follows links that stay beneath; the walk follows none. The error of a
// refused path is EXDEV ("Invalid cross-device link") or, for a link the
// walk meets, ELOOP.
[[nodiscard]] Result<File> open_beneath(const Dir& dir, const std::filesystem::path& relative, int flags,
                                        Beneath how = Beneath::kernel);

// Opens `relative` under `dir` with `flags` (O_CLOEXEC is added): beneath
// it when `dir` is confined, otherwise as openat(2) does. Errors name
// dir.path / relative unless `naming` leaves the name out.
[[nodiscard]] Result<File> open_in(const Dir& dir, const std::filesystem::path& relative, int flags,
                                   ErrorName naming = ErrorName::path);

// The directory `relative` beneath `dir`, confined, made first with each
// missing parent (mode 0777 before the umask). No component is a link: each
// is opened beneath the one before, so nothing made or opened lies outside
// `dir`. Errors are bare, as create_dir_all's.
[[nodiscard]] Result<Dir> make_dir_beneath(const Dir& dir, const std::filesystem::path& relative);

// The status of `path`, links followed (stat(2)).
[[nodiscard]] Result<struct stat> stat_path(const std::filesystem::path& path, ErrorName naming = ErrorName::path);
// The status of the name `path` itself (lstat(2)); nullopt when nothing is
// there, including under a name that is not a directory.
[[nodiscard]] Result<std::optional<struct stat>> lstat_if_present(const std::filesystem::path& path);
[[nodiscard]] Result<struct stat> stat_of(const File& file);
// fsync(2): the file's data and size are on the device when it returns.
[[nodiscard]] Result<void> sync_file(const File& file);

// Reads up to `len` bytes at `offset`, retrying on EINTR and short reads.
// Returns the number of bytes read; fewer than `len` only at end of file.
[[nodiscard]] Result<std::size_t> pread_full(const File& file, char* buf, std::size_t len,
                                             std::uint64_t offset);
// The same from the file's position on.
[[nodiscard]] Result<std::size_t> read_full(const File& file, char* buf, std::size_t len);
// One read(2) from descriptor `fd`, retried when a signal interrupts it:
// the bytes read, 0 at the end. A failure names `name` when it is not empty.
[[nodiscard]] Result<std::size_t> read_some(int fd, char* buf, std::size_t len, const std::filesystem::path& name = {});
// Whether a read of `fd` would not wait now (data, or the end of the input).
[[nodiscard]] bool readable_now(int fd);

[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

// Opens `path` for reading without waiting at the open: a FIFO that no
// process writes opens at once (and then reads as empty) instead of blocking.
// The descriptor is blocking again when returned.
[[nodiscard]] Result<File> open_input(const std::filesystem::path& path, ErrorName naming = ErrorName::path);
// The same for `relative` under `dir` (see open_in).
[[nodiscard]] Result<File> open_input(const Dir& dir, const std::filesystem::path& relative,
                                      ErrorName naming = ErrorName::path);
[[nodiscard]] Result<bool> is_regular_file(const File& file);
// Whether `path` (links followed) is the same file as `file`, by device and
// inode; false when nothing exists at `path`.
[[nodiscard]] Result<bool> same_file(const File& file, const std::filesystem::path& path);
// The same for a descriptor the caller does not own, such as standard output.
[[nodiscard]] Result<bool> same_file(int fd, const std::filesystem::path& path);

// Reads what is left of `file`: everything, or at most `max_bytes` + 1 bytes
// with read_up_to (more than `max_bytes` means the file is too long), so an
// endless input such as /dev/zero costs bounded memory.
[[nodiscard]] Result<std::string> read_rest(const File& file);
[[nodiscard]] Result<std::string> read_up_to(const File& file, std::size_t max_bytes);

// Creates `path` and every missing parent (mode 0777 before the umask). An
// existing directory is fine; an existing non-directory is an error. Its
// errors are bare: the job's output directory reports them so.
[[nodiscard]] Result<void> create_dir_all(const std::filesystem::path& path);

// The bytes that an unprivileged writer may still add to the file system
// that holds `path` (statvfs: available blocks times the fragment size).
[[nodiscard]] Result<std::uint64_t> free_bytes(const std::filesystem::path& path);
// The same for the file system that holds the open file or directory.
[[nodiscard]] Result<std::uint64_t> free_bytes(const File& file);

// A new descriptor (close-on-exec) for what `fd` refers to, and dup2(2):
// `to` then refers to what `from` does. Failures name `name`.
[[nodiscard]] Result<File> duplicate(int fd, const std::filesystem::path& name = {});
[[nodiscard]] Result<void> duplicate_onto(int from, int to, const std::filesystem::path& name = {});

// Buffered writer over an owned descriptor or a DirectWriter. Every error
// is reported as the operating system's error, and the first one sticks:
// every later call returns it again and nothing more is written, so bytes
// are never silently dropped from the middle of a file.
class DirectWriter;  // common/direct_writer.h

class BufferedWriter {
 public:
  explicit BufferedWriter(File file, std::size_t capacity = 8192);
  // Hands its bytes to `sink`, which must outlive it; the caller finishes
  // the sink after the last flush().
  explicit BufferedWriter(DirectWriter& sink, std::size_t capacity = 8192);
  // A moved-from writer is empty: it holds no descriptor and no bytes.
  BufferedWriter(BufferedWriter&& other) noexcept
      : file_(std::move(other.file_)),
        fd_(std::exchange(other.fd_, -1)),
        sink_(std::exchange(other.sink_, nullptr)),
        buf_(std::move(other.buf_)),
        used_(std::exchange(other.used_, 0)),
        error_(std::move(other.error_)) {}
  BufferedWriter& operator=(BufferedWriter&&) = delete;
  // Writes what is buffered, best effort, unless an error was met.
  ~BufferedWriter();

  [[nodiscard]] Result<void> write(std::string_view bytes);
  [[nodiscard]] Result<void> flush();
  // Flushes and closes an owned descriptor; reports a failure of either.
  [[nodiscard]] Result<void> close();

  // Space for formatting straight into the buffer: returns a pointer to at
  // least `n` free bytes (flushing first if needed); commit() publishes them.
  [[nodiscard]] Result<char*> reserve(std::size_t n);
  void commit(std::size_t n) { used_ += n; }

 private:
  [[nodiscard]] Result<void> failed(Error e);
  // Writes `bytes` out: to the sink, or else to the descriptor.
  [[nodiscard]] Result<void> put(std::string_view bytes);

  File file_;
  int fd_ = -1;
  DirectWriter* sink_ = nullptr;
  std::string buf_;
  std::size_t used_ = 0;
  std::optional<Error> error_;
};

// Opens /dev/null, read-only, on whichever of descriptors 0, 1 and 2 the
// process was started without. Otherwise the next file opened takes the
// free number: a report or a duplicate of standard output would then be
// what the program takes for standard error or output, and messages would
// land in it. Writes to such a descriptor still fail, as they would have.
// Call first thing in main.
void open_standard_descriptors();

// Writes all of `bytes` to descriptor `fd`, retrying on EINTR and short
// writes. A failure names `name` when it is not empty.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& name = {});
// The same at file offset `offset`, leaving the descriptor's position alone.
[[nodiscard]] Result<void> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset,
                                      const std::filesystem::path& name = {});

}  // namespace common
