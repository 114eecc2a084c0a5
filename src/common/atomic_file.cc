#include "common/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace common {

namespace {

// Temporaries are hidden files named after their target, so a reader of the
// directory can tell whose they are and a later run can sweep them away.
std::string temp_prefix(const std::filesystem::path& target) {
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += ".tmp-";
  return prefix;
}

std::filesystem::path dir_of(const std::filesystem::path& target) {
  auto dir = target.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

Result<void> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  File owner(fd);
  // Some file systems cannot sync a directory and say so with EINVAL; the
  // rename is then as durable as they make it.
  if (::fsync(fd) != 0 && errno != EINVAL) return std::unexpected(os_error(errno));
  return owner.close();
}

constexpr const char* BLOCK_DEVICE_REFUSED = "a block device is refused as an output";

bool is_device_or_fifo(const struct stat& st) { return S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode); }

// The descriptor a name such as /dev/stdout, /dev/fd/N or /proc/self/fd/N
// stands for.
std::optional<int> descriptor_named(std::string_view path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (std::string_view dir : {std::string_view("/proc/self/fd/"), std::string_view("/proc/thread-self/fd/"),
                               std::string_view("/dev/fd/"), std::string_view(own)}) {
    if (!path.starts_with(dir)) continue;
    const std::string_view digits = path.substr(dir.size());
    int fd = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return fd;
  }
  return std::nullopt;
}

// The process's own descriptor that `target`, or a link on its way, names
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N). Such a name stands for what the
// caller already holds open, often a redirected standard output: writing
// through that descriptor is what was asked, at its position and with its
// flags (a shell's >> appends), and replacing the link would replace the
// system's own link instead.
std::optional<int> own_descriptor(const std::filesystem::path& target) {
  std::filesystem::path at = target;
  for (int hop = 0; hop < 40; ++hop) {
    if (auto fd = descriptor_named(at.native())) return fd;
    char buf[4096];
    const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    std::filesystem::path next(std::string(buf, static_cast<std::size_t>(n)));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return std::nullopt;
}

// Gives a new file the mode, and where the process may, the owner of the file
// it replaces, as truncating that file in place would have kept them: a
// report its owner made private stays private.
Result<void> keep_mode_and_owner(int fd, const AtomicFile::Replaced& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return std::unexpected(os_error(errno));
  if ((now.st_uid != old.uid || now.st_gid != old.gid) && ::fchown(fd, old.uid, old.gid) != 0) {
    // Only a privileged process may give a file away; the group alone is
    // worth a try.
    (void)::fchown(fd, static_cast<uid_t>(-1), old.gid);
  }
  if (::fchmod(fd, old.mode & 0777) != 0) return std::unexpected(os_error(errno));
  return {};
}

// The temporaries that are not yet committed, where a signal handler can
// find them: fixed slots of plain characters, each guarded by a sequence
// number that is odd while its path changes, so that the handler never acts
// on a path another thread is writing.
struct PendingTemp {
  std::atomic<unsigned> sequence{0};
  std::atomic<bool> live{false};  // the slot is taken
  char path[PATH_MAX];
};
std::array<PendingTemp, 32> pending_temps;
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Returns the slot that now holds `path`, or -1 when none is free or the
// path is too long; such a temporary is still swept away by the next run.
int register_temp(const std::filesystem::path& path) {
  if (path.native().size() >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < pending_temps.size(); ++i) {
    PendingTemp& slot = pending_temps[i];
    bool free = false;
    if (!slot.live.compare_exchange_strong(free, true)) continue;
    slot.sequence.fetch_add(1);
    std::memcpy(slot.path, path.c_str(), path.native().size() + 1);
    slot.sequence.fetch_add(1);
    return static_cast<int>(i);
  }
  return -1;
}

void release_temp(int slot) {
  if (slot < 0) return;
  PendingTemp& t = pending_temps[static_cast<std::size_t>(slot)];
  t.sequence.fetch_add(1);
  t.path[0] = '\0';
  t.sequence.fetch_add(1);
  t.live.store(false);
}

// Removes every pending temporary, then lets the signal end the process as
// it would have without a handler. Only async-signal-safe calls.
extern "C" void remove_temps_and_end(int sig) {
  for (PendingTemp& t : pending_temps) {
    const unsigned before = t.sequence.load();
    if ((before & 1) != 0) continue;
    char path[PATH_MAX];
    std::memcpy(path, t.path, sizeof path);
    path[PATH_MAX - 1] = '\0';
    if (t.sequence.load() == before && path[0] != '\0') (void)::unlink(path);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void remove_temporaries_on_signals() {
  struct sigaction action {};
  action.sa_handler = remove_temps_and_end;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the caller's parent set to be ignored (nohup) stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    (void)::sigaction(sig, &action, nullptr);
  }
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target, Streams streams) {
  AtomicFile out;
  out.target_ = target;
  const auto name = target.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(os_error(EISDIR));

  // The name itself, not where a link there leads: a link is replaced.
  struct stat st {};
  const bool there = ::lstat(target.c_str(), &st) == 0;
  if (there && S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (there && streams == Streams::write_through) {
    if (S_ISLNK(st.st_mode)) {
      if (const auto own = own_descriptor(target)) {
        const int fd = ::fcntl(*own, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return std::unexpected(os_error(errno));
        out.file_ = File(fd);
        struct stat held {};
        if (::fstat(fd, &held) != 0) return std::unexpected(os_error(errno));
        if (S_ISDIR(held.st_mode)) return std::unexpected(os_error(EISDIR));
        return out;
      }
      struct stat led_to {};
      if (::stat(target.c_str(), &led_to) == 0 && S_ISBLK(led_to.st_mode)) return fail(BLOCK_DEVICE_REFUSED);
    } else if (S_ISBLK(st.st_mode)) {
      // A block device holds a disk's data or a file system: a text written
      // over its start is never what was meant, and a file in place of its
      // node would hide the device from whoever looks for it there.
      return fail(BLOCK_DEVICE_REFUSED);
    } else if (is_device_or_fifo(st)) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(os_error(errno));
      out.file_ = File(fd);
      return out;
    }
  }

  const auto dir = dir_of(target);
  std::optional<Replaced> replaced;
  mode_t create_mode = 0666;
  if (there && S_ISREG(st.st_mode)) {
    // In a sticky directory that others may write (/tmp), a file of
    // someone else's at the name may be a trap set for this process's
    // output (the case the kernel's protected_regular guards): the new file
    // takes neither its owner nor its mode, which could leave it writable
    // by that someone.
    struct stat d {};
    const bool planted = ::stat(dir.c_str(), &d) == 0 && (d.st_mode & S_ISVTX) != 0 && st.st_uid != d.st_uid;
    if (!planted) {
      replaced = Replaced{st.st_mode, st.st_uid, st.st_gid};
      // No more open to others while it is written than the file it
      // replaces (the owner's read and write aside, which writers in other
      // processes need); the exact mode follows at sync.
      create_mode = (st.st_mode & 0666) | 0600;
    }
  }
  const std::string prefix = temp_prefix(target);
  // The pid keeps concurrent writers apart; a leftover of a killed process
  // with a reused pid only costs another try.
  for (unsigned attempt = 0;; ++attempt) {
    std::string temp_name = prefix;
    temp_name += std::to_string(::getpid());
    temp_name += '-';
    temp_name += std::to_string(attempt);
    auto temp = dir / temp_name;
    // Registered before it exists, so that no signal finds it unregistered.
    // The name holds this process's id, so a file already there under it is
    // a leftover of a dead process, which a signal may remove too.
    const int pending = register_temp(temp);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd >= 0) {
      out.pending_ = pending;
      out.temp_ = std::move(temp);
      out.file_ = File(fd);
      out.replaced_ = replaced;
      return out;
    }
    const int err = errno;
    release_temp(pending);
    if (err != EEXIST || attempt == 1000) return std::unexpected(os_error(err));
  }
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      pending_(std::exchange(other.pending_, -1)),
      file_(std::move(other.file_)),
      replaced_(other.replaced_),
      synced_(other.synced_) {}

AtomicFile::~AtomicFile() {
  (void)file_.close();
  if (!temp_.empty()) (void)::unlink(temp_.c_str());
  release_temp(pending_);
}

Result<void> AtomicFile::sync() {
  if (synced_) return {};
  // Only now, when every writer is done with it: other processes may still
  // open the temporary for writing until then, which a mode without the
  // owner's write right, or another owner, would refuse them.
  if (replaced_) {
    if (auto kept = keep_mode_and_owner(file_.fd(), *replaced_); !kept) return kept;
  }
  // A terminal or pipe has nothing to make durable, and fsync on it fails.
  if (!straight_through() && ::fsync(file_.fd()) != 0) return std::unexpected(os_error(errno));
  if (auto closed = file_.close(); !closed) return closed;
  synced_ = true;
  return {};
}

Result<void> AtomicFile::commit() {
  AtomicFile* self[] = {this};
  return commit_together(self);
}

namespace {

struct Installed {
  AtomicFile* file;
  bool exchanged;  // the temporary's name now holds the previous file
};

// Puts `file` at its target. Exchanging the two names, rather than renaming
// over the target, keeps the previous file under the temporary's name until
// every file is in place, so a later failure can put it back.
Result<Installed> install(AtomicFile& file, bool& can_undo) {
  const char* temp = file.temp_path().c_str();
  const char* target = file.target().c_str();
  if (::renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_EXCHANGE) == 0) return Installed{&file, true};
  const int err = errno;
  if (err != ENOENT && err != EINVAL && err != ENOSYS) return std::unexpected(os_error(err));
  struct stat st {};
  const bool had_target = ::lstat(target, &st) == 0;
  if (::rename(temp, target) != 0) return std::unexpected(os_error(errno));
  if (had_target) can_undo = false;
  return Installed{&file, false};
}

// Reverses install() in the opposite order; the temporaries' names then hold
// the new content again and the destructors remove them.
void undo(const std::vector<Installed>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    const char* temp = it->file->temp_path().c_str();
    const char* target = it->file->target().c_str();
    if (it->exchanged) {
      (void)::renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_EXCHANGE);
    } else {
      (void)::rename(target, temp);
    }
  }
}

}  // namespace

Result<void> commit_together(std::span<AtomicFile* const> files) {
  for (AtomicFile* f : files) {
    if (auto s = f->sync(); !s) return s;
  }
  std::vector<Installed> done;
  bool can_undo = true;
  for (AtomicFile* f : files) {
    if (f->straight_through()) continue;
    auto put = install(*f, can_undo);
    if (!put) {
      if (can_undo) undo(done);
      return std::unexpected(put.error());
    }
    done.push_back(*put);
  }
  std::vector<std::filesystem::path> dirs;
  for (const Installed& i : done) {
    auto dir = dir_of(i.file->target());
    if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
    if (auto s = sync_dir(dir); !s) {
      if (can_undo) undo(done);
      return s;
    }
    dirs.push_back(std::move(dir));
  }
  for (const Installed& i : done) {
    // After an exchange the temporary's name holds the previous file.
    if (i.exchanged) (void)::unlink(i.file->temp_path().c_str());
    i.file->temp_.clear();
    release_temp(std::exchange(i.file->pending_, -1));
  }
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  const auto dir = dir_of(target);
  const std::string prefix = temp_prefix(target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix)) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) (void)::unlink((dir / name).c_str());
}

Result<std::optional<DirLock>> DirLock::try_lock(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  File owner(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<DirLock>(DirLock(std::move(owner)));
    if (errno == EWOULDBLOCK) return std::optional<DirLock>();
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

}  // namespace common
