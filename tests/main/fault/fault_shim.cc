// A fault injector for end-to-end tests, preloaded into the program under
// test with LD_PRELOAD: I/O calls, direct I/O, thread starts and free space.
// It counts the I/O calls of one kind and makes the k-th one fail with EIO,
// or stops the process just before it:
//   TALLYVEX_FAULT_OP     write, fsync, rename, unlink or close
//   TALLYVEX_FAULT_AT     k, counted from 1 (0 or unset: nothing fails)
//   TALLYVEX_FAULT_ACTION fail (the default): the call fails with EIO;
//                         kill: SIGKILL ends the process before the call,
//                         as a crash would at that instant; term: SIGTERM
//                         is raised before the call, which is then made
//                         (the process's handler decides what follows)
//   TALLYVEX_FAULT_FREE_BYTES n: statvfs and fstatvfs report n bytes
//                         available (in blocks of one byte)
//   TALLYVEX_FAULT_COUNTS a file that receives, at exit, one line per kind
//                         with the number of calls seen ("write 12"), and
//                         the number of those writes made in direct I/O
//                         mode ("direct 3")
//   TALLYVEX_FAULT_DIRECT set: every write to a descriptor in direct I/O
//                         mode fails with EINVAL, uncounted, as on a file
//                         system that takes the mode but not the writes
//   TALLYVEX_FAULT_NO_DIRECT set: turning direct I/O mode on with fcntl
//                         fails with EINVAL, as on a file system without
//                         it (tmpfs before Linux 6.6)
//   TALLYVEX_FAULT_NO_THREADS set: every pthread_create fails with EAGAIN,
//                         as at a limit on processes
//   TALLYVEX_FAULT_READ_GATE a FIFO: every pread of a regular file first
//                         takes one byte from it, so the test lets the
//                         reads through one by one; once the test closes
//                         its end, reads go through freely
//   TALLYVEX_FAULT_NO_FLOCK set: every flock fails with ENOSYS, as on a
//                         Lustre client mounted without flock
//   TALLYVEX_FAULT_WRITE_LOG a file that receives one line per pwrite made
//                         to a regular file, appended as it is made:
//                         "<inode> <offset> <bytes> <process id>", so that
//                         a test sees which process wrote where
// Only calls that can lose output are counted: writes to descriptors above
// standard error, every fsync, rename and unlink, and the close of a
// descriptor open for writing (a failed close of an input loses nothing).
// A close is counted after it is made, so a kill there comes just after it.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum Kind { WRITE, FSYNC, RENAME, UNLINK, CLOSE, DIRECT, KINDS };
const char* const NAMES[KINDS] = {"write", "fsync", "rename", "unlink", "close", "direct"};

std::atomic<long> calls[KINDS];

int fault_kind() {
  static const int kind = [] {
    const char* op = std::getenv("TALLYVEX_FAULT_OP");
    for (int k = 0; op != nullptr && k < KINDS; ++k) {
      if (std::strcmp(op, NAMES[k]) == 0) return k;
    }
    return -1;
  }();
  return kind;
}

long fault_at() {
  static const long at = [] {
    const char* s = std::getenv("TALLYVEX_FAULT_AT");
    return s != nullptr ? std::atol(s) : 0L;
  }();
  return at;
}

bool in_direct_mode(int fd) { return (::fcntl(fd, F_GETFL) & O_DIRECT) != 0; }

enum class Action { fail, kill, term };

Action fault_action() {
  static const Action action = [] {
    const char* a = std::getenv("TALLYVEX_FAULT_ACTION");
    if (a != nullptr && std::strcmp(a, "kill") == 0) return Action::kill;
    if (a != nullptr && std::strcmp(a, "term") == 0) return Action::term;
    return Action::fail;
  }();
  return action;
}

// Counts one call of `kind`; true when this one must fail. The other
// actions happen here, before the call is made.
bool hit(Kind kind) {
  const long n = calls[kind].fetch_add(1) + 1;
  if (fault_kind() != kind || n != fault_at()) return false;
  switch (fault_action()) {
    case Action::kill:
      ::kill(::getpid(), SIGKILL);
      break;
    case Action::term:
      ::kill(::getpid(), SIGTERM);
      return false;
    case Action::fail:
      break;
  }
  return true;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int fail() {
  errno = EIO;
  return -1;
}

bool open_for_writing(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// With TALLYVEX_FAULT_DIRECT, a write to a descriptor in direct mode fails
// with EINVAL (true, errno set).
bool refused_direct(int fd) {
  static const bool refuse = std::getenv("TALLYVEX_FAULT_DIRECT") != nullptr;
  if (!refuse || fd <= 2 || !in_direct_mode(fd)) return false;
  errno = EINVAL;
  return true;
}

__attribute__((destructor)) void write_counts() {
  const char* path = std::getenv("TALLYVEX_FAULT_COUNTS");
  if (path == nullptr) return;
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd < 0) return;
  char line[64];
  for (int k = 0; k < KINDS; ++k) {
    const int n = std::snprintf(line, sizeof line, "%s %ld\n", NAMES[k], calls[k].load());
    (void)::syscall(SYS_write, fd, line, static_cast<size_t>(n));
  }
  (void)::syscall(SYS_close, fd);
}

// With TALLYVEX_FAULT_WRITE_LOG, records a positioned write of `n` bytes at
// `offset`. One write(2) per line to a file opened for appending, so the
// lines of several processes do not mix.
void log_write(int fd, size_t n, off_t offset) {
  static const char* const path = std::getenv("TALLYVEX_FAULT_WRITE_LOG");
  struct stat st {};
  if (path == nullptr || fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  static const int log_fd =
      static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (log_fd < 0) return;
  char line[96];
  const int len = std::snprintf(line, sizeof line, "%llu %lld %zu %ld\n", static_cast<unsigned long long>(st.st_ino),
                                static_cast<long long>(offset), n, static_cast<long>(::getpid()));
  (void)::syscall(SYS_write, log_fd, line, static_cast<size_t>(len));
}

// With TALLYVEX_FAULT_READ_GATE, waits for the test's byte before a read
// of a regular file.
void wait_at_read_gate(int fd) {
  static const char* const gate = std::getenv("TALLYVEX_FAULT_READ_GATE");
  static std::atomic<bool> open{true};
  struct stat st {};
  if (gate == nullptr || !open.load() || fd <= 2 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  static const int gate_fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, gate, O_RDONLY | O_CLOEXEC));
  if (gate_fd < 0) return;
  char byte = 0;
  long n = 0;
  do {
    n = ::syscall(SYS_read, gate_fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) open.store(false);
}

}  // namespace

extern "C" {

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  static auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  wait_at_read_gate(fd);
  return next(fd, buf, n, offset);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
  static auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  wait_at_read_gate(fd);
  return next(fd, buf, n, offset);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (refused_direct(fd)) return -1;
  if (fd > 2 && hit(WRITE)) return fail();
  if (fd > 2 && in_direct_mode(fd)) calls[DIRECT].fetch_add(1);
  return next(fd, buf, n);
}

// Positioned writes count as writes.
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (refused_direct(fd)) return -1;
  if (fd > 2 && hit(WRITE)) return fail();
  if (fd > 2 && in_direct_mode(fd)) calls[DIRECT].fetch_add(1);
  log_write(fd, n, offset);
  return next(fd, buf, n, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) { return pwrite(fd, buf, n, offset); }

// fcntl's third argument, whatever the command, travels as a pointer-sized
// word, as the C library's own wrapper reads it.
int fcntl(int fd, int cmd, ...) {
  static auto next = real<int (*)(int, int, ...)>("fcntl");
  static const bool no_direct = std::getenv("TALLYVEX_FAULT_NO_DIRECT") != nullptr;
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (no_direct && cmd == F_SETFL && (reinterpret_cast<std::uintptr_t>(arg) & O_DIRECT) != 0) {
    errno = EINVAL;
    return -1;
  }
  return next(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl(fd, cmd, arg);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static auto next = real<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  static const bool refuse = std::getenv("TALLYVEX_FAULT_NO_THREADS") != nullptr;
  if (refuse) return EAGAIN;
  return next(thread, attr, start, arg);
}

// The C library's flock shares its name with struct flock, which this
// definition must hide to replace the function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int flock(int fd, int operation) {
  static const bool missing = std::getenv("TALLYVEX_FAULT_NO_FLOCK") != nullptr;
  if (missing) {
    errno = ENOSYS;
    return -1;
  }
  return real<int (*)(int, int)>("flock")(fd, operation);
}
#pragma GCC diagnostic pop

int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  if (hit(FSYNC)) return fail();
  return next(fd);
}

int rename(const char* from, const char* to) {
  static auto next = real<int (*)(const char*, const char*)>("rename");
  if (hit(RENAME)) return fail();
  return next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  if (hit(RENAME)) return fail();
  return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (hit(RENAME)) return fail();
  return next(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  static auto next = real<int (*)(const char*)>("unlink");
  if (hit(UNLINK)) return fail();
  return next(path);
}

int unlinkat(int dir, const char* path, int flags) {
  static auto next = real<int (*)(int, const char*, int)>("unlinkat");
  if (hit(UNLINK)) return fail();
  return next(dir, path, flags);
}

// With TALLYVEX_FAULT_FREE_BYTES, the file system has that many bytes free.
void limit_free(struct statvfs* fs) {
  static const char* const limit = std::getenv("TALLYVEX_FAULT_FREE_BYTES");
  if (limit == nullptr) return;
  fs->f_frsize = 1;
  fs->f_bavail = std::strtoull(limit, nullptr, 10);
}

int statvfs(const char* path, struct statvfs* fs) {
  static auto next = real<int (*)(const char*, struct statvfs*)>("statvfs");
  const int r = next(path, fs);
  if (r == 0) limit_free(fs);
  return r;
}

int fstatvfs(int fd, struct statvfs* fs) {
  static auto next = real<int (*)(int, struct statvfs*)>("fstatvfs");
  const int r = next(fd, fs);
  if (r == 0) limit_free(fs);
  return r;
}

int close(int fd) {
  static auto next = real<int (*)(int)>("close");
  const bool counted = fd > 2 && open_for_writing(fd);
  const int r = next(fd);
  // The descriptor is released either way, as the kernel does on EIO.
  if (counted && hit(CLOSE)) return fail();
  return r;
}

}  // extern "C"
