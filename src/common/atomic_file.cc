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
#include <ctime>
#include <string>
#include <vector>

#include "common/progress.h"
#include "common/sys.h"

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

// Syncs the directory held by `dir` (a handle that may be O_PATH).
Result<void> sync_dir(int dir) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  int dir = -1;                   // the directory handle the name is in
  char name[NAME_MAX + 1];
};
std::array<PendingTemp, 32> pending_temps;
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Returns the slot that now holds `name` in the directory `dir`, or -1 when
// none is free or the name is too long; such a temporary is still swept
// away by the next run.
int register_temp(int dir, const std::string& name) {
  if (name.size() > NAME_MAX) return -1;
  for (std::size_t i = 0; i < pending_temps.size(); ++i) {
    PendingTemp& slot = pending_temps[i];
    bool free = false;
    if (!slot.live.compare_exchange_strong(free, true)) continue;
    slot.sequence.fetch_add(1);
    slot.dir = dir;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.sequence.fetch_add(1);
    return static_cast<int>(i);
  }
  return -1;
}

void release_temp(int slot) {
  if (slot < 0) return;
  PendingTemp& t = pending_temps[static_cast<std::size_t>(slot)];
  t.sequence.fetch_add(1);
  t.name[0] = '\0';
  t.dir = -1;
  t.sequence.fetch_add(1);
  t.live.store(false);
}

// 0 while no commit_together() is under way; during one, bit 0 is set and
// the bits above hold a signal that came meanwhile and waits for its end.
std::atomic<unsigned> commit_state{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

// Removes every pending temporary and the progress line, then lets the
// signal end the process as it would have without a handler. Only
// async-signal-safe calls.
void end_by_signal(int sig) {
  progress_erase_on_signal();
  for (PendingTemp& t : pending_temps) {
    const unsigned before = t.sequence.load();
    if ((before & 1) != 0) continue;
    char name[NAME_MAX + 1];
    std::memcpy(name, t.name, sizeof name);
    name[NAME_MAX] = '\0';
    const int dir = t.dir;
    if (t.sequence.load() == before && name[0] != '\0') (void)::unlinkat(dir, name, 0);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// During a commit a temporary may hold the only copy of a file (the
// previous one after an exchange, or a new one the commit record promises),
// so the signal waits for the commit to end (see SignalsWait).
extern "C" void remove_temps_and_end(int sig) {
  for (unsigned state = commit_state.load(); (state & 1) != 0;) {
    if ((state >> 1) != 0) return;  // an earlier signal already waits
    if (commit_state.compare_exchange_weak(state, state | static_cast<unsigned>(sig) << 1)) return;
  }
  end_by_signal(sig);
}

// Holds back the handled signals for its lifetime; a signal that came
// meanwhile then ends the process.
class SignalsWait {
 public:
  SignalsWait() { commit_state.store(1); }
  SignalsWait(const SignalsWait&) = delete;
  SignalsWait& operator=(const SignalsWait&) = delete;
  ~SignalsWait() {
    const unsigned state = commit_state.exchange(0);
    if ((state >> 1) != 0) end_by_signal(static_cast<int>(state >> 1));
  }
};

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
  const auto name = target.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(os_error(EISDIR));

  if (streams == Streams::write_through) {
    AtomicFile out;
    out.target_ = target;
    // The name itself, not where a link there leads: a link is replaced.
    struct stat st {};
    const bool there = ::lstat(target.c_str(), &st) == 0;
    if (there && S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    if (there && S_ISLNK(st.st_mode)) {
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
    } else if (there && S_ISBLK(st.st_mode)) {
      // A block device holds a disk's data or a file system: a text written
      // over its start is never what was meant, and a file in place of its
      // node would hide the device from whoever looks for it there.
      return fail(BLOCK_DEVICE_REFUSED);
    } else if (there && is_device_or_fifo(st)) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return std::unexpected(os_error(errno));
      out.file_ = File(fd);
      return out;
    }
  }
  // The directory is opened once: the temporary, the rename and the sync
  // all happen in it, whatever its path comes to lead to meanwhile.
  auto dir = open_file(dir_of(target), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, ErrorName::none);
  if (!dir) return std::unexpected(dir.error());
  return make_temporary(std::move(*dir), name.string(), target);
}

Result<AtomicFile> AtomicFile::create_in(const Dir& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(os_error(EISDIR));
  }
  auto held = duplicate(dir.handle.fd());
  if (!held) return std::unexpected(held.error());
  return make_temporary(std::move(*held), std::string(name), dir.path / name);
}

Result<AtomicFile> AtomicFile::make_temporary(File dir, std::string name, std::filesystem::path target) {
  AtomicFile out;
  out.target_ = std::move(target);
  // The name itself, not where a link there leads: a link is replaced.
  struct stat st {};
  const bool there = ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (there && S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  std::optional<Replaced> replaced;
  mode_t create_mode = 0666;
  if (there && S_ISREG(st.st_mode)) {
    // In a sticky directory that others may write (/tmp), a file of
    // someone else's at the name may be a trap set for this process's
    // output (the case the kernel's protected_regular guards): the new file
    // takes neither its owner nor its mode, which could leave it writable
    // by that someone.
    struct stat d {};
    const bool planted = ::fstat(dir.fd(), &d) == 0 && (d.st_mode & S_ISVTX) != 0 && st.st_uid != d.st_uid;
    if (!planted) {
      replaced = Replaced{st.st_mode, st.st_uid, st.st_gid};
      // No more open to others while it is written than the file it
      // replaces (the owner's read and write aside, which writers in other
      // processes need); the exact mode follows at sync.
      create_mode = (st.st_mode & 0666) | 0600;
    }
  }
  const std::string prefix = temp_prefix(name);
  // The pid keeps concurrent writers apart; a leftover of a killed process
  // with a reused pid only costs another try.
  for (unsigned attempt = 0;; ++attempt) {
    std::string temp_name = prefix;
    temp_name += std::to_string(::getpid());
    temp_name += '-';
    temp_name += std::to_string(attempt);
    // Registered before it exists, so that no signal finds it unregistered.
    // The name holds this process's id, so a file already there under it is
    // a leftover of a dead process, which a signal may remove too.
    const int pending = register_temp(dir.fd(), temp_name);
    int fd = ::openat(dir.fd(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd >= 0) {
      out.pending_ = pending;
      out.temp_ = dir_of(out.target_) / temp_name;
      out.name_ = std::move(name);
      out.temp_name_ = std::move(temp_name);
      out.dir_ = std::move(dir);
      out.file_ = File(fd);
      out.replaced_ = replaced;
      struct stat made {};
      if (::fstat(fd, &made) != 0) return std::unexpected(os_error(errno));
      out.dev_ = made.st_dev;
      out.ino_ = made.st_ino;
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
      dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      temp_name_(std::move(other.temp_name_)),
      pending_(std::exchange(other.pending_, -1)),
      file_(std::move(other.file_)),
      replaced_(other.replaced_),
      synced_(other.synced_),
      dev_(other.dev_),
      ino_(other.ino_) {}

AtomicFile::~AtomicFile() {
  (void)file_.close();
  if (!temp_.empty()) (void)::unlinkat(dir_.fd(), temp_name_.c_str(), 0);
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
  int dir;
  std::string temp;    // the names in `dir`
  std::string target;
  bool exchanged;  // the temporary's name now holds the previous file
};

// Puts the temporary `temp` at `target`, both in `dir`. Exchanging the two
// names, rather than renaming over the target, keeps the previous file
// under the temporary's name until every file is in place, so a later
// failure can put it back.
Result<Installed> install(int dir, const std::string& temp, const std::string& target, bool& can_undo) {
  if (::renameat2(dir, temp.c_str(), dir, target.c_str(), RENAME_EXCHANGE) == 0) {
    return Installed{dir, temp, target, true};
  }
  const int err = errno;
  if (err != ENOENT && err != EINVAL && err != ENOSYS) return std::unexpected(os_error(err));
  struct stat st {};
  const bool had_target = ::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) return std::unexpected(os_error(errno));
  if (had_target) can_undo = false;
  return Installed{dir, temp, target, false};
}

// Reverses install() in the opposite order; the temporaries' names then hold
// the new content again and the destructors remove them. False when a name
// could not be put back.
bool undo(const std::vector<Installed>& done) {
  bool all = true;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    const char* temp = it->temp.c_str();
    const char* target = it->target.c_str();
    const int r = it->exchanged ? ::renameat2(it->dir, temp, it->dir, target, RENAME_EXCHANGE)
                                : ::renameat(it->dir, target, it->dir, temp);
    if (r != 0) all = false;
  }
  return all;
}

// One file of a commit record: the new file's identity, and its target's
// and temporary's names in the record's directory.
struct RecordEntry {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::string target;
  std::string temp;
};

// The record's text: a first line, one line per file, and a last line whose
// presence shows that the record is complete. Names go with their lengths,
// so that any byte a name may hold reads back as written.
constexpr std::string_view RECORD_FIRST = "tallyvex commit 1\n";
constexpr std::string_view RECORD_LAST = "end\n";

std::string record_text(std::span<const RecordEntry> entries) {
  std::string text(RECORD_FIRST);
  for (const RecordEntry& e : entries) {
    text += std::to_string(e.dev) + ' ' + std::to_string(e.ino) + ' ';
    text += std::to_string(e.target.size()) + ':' + e.target + ' ';
    text += std::to_string(e.temp.size()) + ':' + e.temp + '\n';
  }
  text += RECORD_LAST;
  return text;
}

// Reads one field of a record line, followed by `sep`; advances `at`.
bool read_number(std::string_view text, std::size_t& at, std::uint64_t& value, char sep) {
  const char* begin = text.data() + at;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || stop == end || *stop != sep) return false;
  at = static_cast<std::size_t>(stop - text.data()) + 1;
  return true;
}

bool read_name(std::string_view text, std::size_t& at, std::string& name, char sep) {
  std::uint64_t length = 0;
  if (!read_number(text, at, length, ':')) return false;
  if (length == 0 || length > text.size() - at || at + length >= text.size() || text[at + length] != sep) {
    return false;
  }
  name.assign(text.substr(at, length));
  at += length + 1;
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

// The files of a complete record; nullopt for a record cut short, as a
// process killed while writing it leaves one.
std::optional<std::vector<RecordEntry>> parse_record(std::string_view text) {
  if (!text.starts_with(RECORD_FIRST) || !text.ends_with(RECORD_LAST)) return std::nullopt;
  std::vector<RecordEntry> entries;
  std::size_t at = RECORD_FIRST.size();
  const std::size_t last = text.size() - RECORD_LAST.size();
  while (at < last) {
    RecordEntry e;
    if (!read_number(text, at, e.dev, ' ') || !read_number(text, at, e.ino, ' ') ||
        !read_name(text, at, e.target, ' ') || !read_name(text, at, e.temp, '\n')) {
      return std::nullopt;
    }
    entries.push_back(std::move(e));
  }
  if (at != last) return std::nullopt;
  return entries;
}

std::string unfinished_commit_text(const std::filesystem::path& dir) {
  return dir.string() + " holds an unfinished commit of its reports";
}

// Writes the record of a commit in the directory `dir` (named `dir_name`)
// and makes it durable, or leaves none.
Result<void> write_record(int dir, const std::filesystem::path& dir_name, std::span<const RecordEntry> entries) {
  const char* record = COMMIT_RECORD.data();
  const int fd = ::openat(dir, record, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A record already there is another commit's, which only its own
    // recovery may remove.
    if (errno == EEXIST) return fail(unfinished_commit_text(dir_name));
    return std::unexpected(os_error(errno));
  }
  File file(fd);
  auto written = write_all(fd, record_text(entries));
  if (written && ::fsync(fd) != 0) written = std::unexpected(os_error(errno));
  if (written) written = file.close();
  if (written) written = sync_dir(dir);
  if (!written) (void)::unlinkat(dir, record, 0);
  return written;
}

// Removes the record; its removal is durable when the second step succeeds.
Result<void> remove_record(int dir) {
  if (::unlinkat(dir, COMMIT_RECORD.data(), 0) != 0) return std::unexpected(os_error(errno));
  return sync_dir(dir);
}

// Whether two handles hold the same directory.
bool same_dir(int a, int b) {
  struct stat x {}, y {};
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

Result<void> commit_together(std::span<AtomicFile* const> files) {
  for (AtomicFile* f : files) {
    if (auto s = f->sync(); !s) return s;
  }
  std::vector<AtomicFile*> renamed;
  for (AtomicFile* f : files) {
    if (!f->straight_through()) renamed.push_back(f);
  }
  if (renamed.empty()) return {};
  const int dir = renamed.front()->dir_.fd();
  const auto dir_name = dir_of(renamed.front()->target());
  const bool recorded = renamed.size() > 1;
  for (const AtomicFile* f : renamed) {
    if (!same_dir(f->dir_.fd(), dir)) return fail("files committed together must share a directory");
  }

  std::vector<RecordEntry> entries;
  if (recorded) {
    for (const AtomicFile* f : renamed) {
      entries.push_back({static_cast<std::uint64_t>(f->dev_), static_cast<std::uint64_t>(f->ino_),
                         f->name_, f->temp_name_});
    }
  }

  const SignalsWait signals_wait;
  if (recorded) {
    if (auto r = write_record(dir, dir_name, entries); !r) return r;
  }
  std::vector<Installed> done;
  std::vector<AtomicFile*> done_files;
  bool can_undo = true;
  bool record_there = recorded;
  // Puts every target back as it was and returns `error`. While a record
  // is there, a crash at any point of this leaves the commit to be
  // finished; when the names cannot all be put back, the record and the
  // temporaries stay for the next finish_interrupted_commit().
  const auto back_out = [&](Error error) -> Result<void> {
    if (recorded && !record_there) {
      // The new files are in place and complete: without a record to fall
      // back on, they stay rather than be undone unprotected.
      if (auto r = write_record(dir, dir_name, entries); !r) return std::unexpected(std::move(error));
    }
    const bool undone = can_undo && undo(done) && (done.empty() || sync_dir(dir));
    if (!recorded) return std::unexpected(std::move(error));
    if (undone) {
      // The previous files are back for good: whatever becomes of the
      // record, the temporaries may go.
      (void)remove_record(dir);
      return std::unexpected(std::move(error));
    }
    for (AtomicFile* f : renamed) {
      f->temp_.clear();
      release_temp(std::exchange(f->pending_, -1));
    }
    return std::unexpected(std::move(error));
  };

  for (AtomicFile* f : renamed) {
    auto put = install(dir, f->temp_name_, f->name_, can_undo);
    if (!put) return back_out(put.error());
    done.push_back(std::move(*put));
    done_files.push_back(f);
  }
  if (auto s = sync_dir(dir); !s) return back_out(s.error());
  if (recorded) {
    if (::unlinkat(dir, COMMIT_RECORD.data(), 0) != 0) return back_out(os_error(errno));
    record_there = false;
    if (auto s = sync_dir(dir); !s) return back_out(s.error());
  }
  for (std::size_t i = 0; i < done.size(); ++i) {
    // After an exchange the temporary's name holds the previous file.
    if (done[i].exchanged) (void)::unlinkat(dir, done[i].temp.c_str(), 0);
    done_files[i]->temp_.clear();
    release_temp(std::exchange(done_files[i]->pending_, -1));
  }
  return {};
}

bool has_unfinished_commit(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat((dir / COMMIT_RECORD).c_str(), &st) == 0;
}

bool has_unfinished_commit(const Dir& dir) {
  struct stat st {};
  return ::fstatat(dir.handle.fd(), COMMIT_RECORD.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

namespace {

// Whether the name `name` in `dir` is the file `entry` created.
bool holds_new_file(int dir, const std::string& name, const RecordEntry& entry) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<std::uint64_t>(st.st_dev) == entry.dev && static_cast<std::uint64_t>(st.st_ino) == entry.ino;
}

Result<void> finish_recorded(int dir) {
  const int fd = ::openat(dir, COMMIT_RECORD.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(errno));
  }
  File file(fd);
  // A record names a few files; anything much longer is not one.
  constexpr std::size_t MAX_RECORD = std::size_t{1} << 16;
  auto text = read_up_to(file, MAX_RECORD);
  if (!text) return std::unexpected(text.error());
  (void)file.close();
  // Each new file was complete and synced before the record was, and the
  // record before the first rename: a complete record rolls forward, and a
  // record cut short was written before any rename.
  if (const auto entries = parse_record(*text)) {
    for (const RecordEntry& e : *entries) {
      if (holds_new_file(dir, e.target, e)) {
        // In place; the temporary's name may still hold the previous file.
        if (::unlinkat(dir, e.temp.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
      } else if (holds_new_file(dir, e.temp, e)) {
        if (::renameat(dir, e.temp.c_str(), dir, e.target.c_str()) != 0) return std::unexpected(os_error(errno));
      }
      // Otherwise the new file is gone: the commit was undone before its
      // temporaries were removed, and the target holds its previous file.
    }
    if (auto s = sync_dir(dir); !s) return s;
  }
  return remove_record(dir);
}

}  // namespace

Result<void> finish_interrupted_commit(const Dir& dir) {
  auto finished = finish_recorded(dir.handle.fd());
  if (!finished) {
    return std::unexpected(finished.error().wrap("cannot finish the interrupted commit of the reports in " +
                                                 dir.path.string()));
  }
  return {};
}

Result<void> finish_interrupted_commit(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // A directory that is not there holds no record.
  if (fd < 0 && errno == ENOENT) return {};
  if (fd < 0) {
    return std::unexpected(os_error(errno).wrap("cannot finish the interrupted commit of the reports in " + dir.string()));
  }
  return finish_interrupted_commit(Dir{File(fd), dir});
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  if (auto dir = open_dir(dir_of(target), ErrorName::none)) remove_stale_temporaries(*dir, target.filename().string());
}

void remove_stale_temporaries(const Dir& dir, std::string_view name) {
  const std::string prefix = temp_prefix(std::filesystem::path(name));
  const int fd = ::openat(dir.handle.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (entry.starts_with(prefix)) stale.emplace_back(entry);
  }
  ::closedir(d);
  for (const auto& old : stale) (void)::unlinkat(dir.handle.fd(), old.c_str(), 0);
}

namespace {

// What a lock file says of its holder.
struct LockHolder {
  std::string host;
  long pid = 0;
  std::string started;
};

std::string this_host() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

// The lock file's lines "host H", "pid P" and "started T"; what is missing
// stays empty.
LockHolder read_holder(int dir) {
  LockHolder h;
  const int fd = ::openat(dir, LOCK_FILE.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return h;
  auto text = read_rest(File(fd));
  if (!text) return h;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    if (line.starts_with("host ")) h.host = line.substr(5);
    if (line.starts_with("started ")) h.started = line.substr(8);
    if (line.starts_with("pid ")) std::from_chars(line.data() + 4, line.data() + line.size(), h.pid);
  }
  return h;
}

// Whether the holder recorded is surely gone: it ran on this host and its
// process no longer exists, or this process holds the flock it would hold.
bool holder_gone(const LockHolder& h, bool flock_held) {
  if (h.host != this_host()) return false;
  if (flock_held) return true;
  return h.pid > 0 && ::kill(static_cast<pid_t>(h.pid), 0) != 0 && errno == ESRCH;
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Creates the lock file, taking over one its holder left behind. Fails
// naming a holder that may still run.
Result<void> create_record(int dir_fd, const std::filesystem::path& dir, bool flock_held) {
  const std::filesystem::path record = dir / LOCK_FILE;
  const std::string text = "host " + this_host() + "\npid " + std::to_string(::getpid()) + "\nstarted " + utc_now() + "\n";
  for (int attempt = 0;; ++attempt) {
    const int fd = ::openat(dir_fd, LOCK_FILE.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      File file(fd, record);
      if (auto w = write_all(file.fd(), text, record); !w) {
        (void)::unlinkat(dir_fd, LOCK_FILE.data(), 0);
        return w;
      }
      return file.close();
    }
    const int err = errno;
    struct stat st {};
    if (err != EEXIST && ::fstatat(dir_fd, LOCK_FILE.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(os_error(err, record));
    }
    const LockHolder h = read_holder(dir_fd);
    if (attempt == 0 && holder_gone(h, flock_held)) {
      (void)::unlinkat(dir_fd, LOCK_FILE.data(), 0);
      continue;
    }
    return fail("output directory " + dir.string() + " is in use by another run (host " +
                (h.host.empty() ? "unknown" : h.host) + ", process " + std::to_string(h.pid) + ", started " +
                (h.started.empty() ? "unknown" : h.started) + "); if that run has ended, remove " + record.string());
  }
}

}  // namespace

Result<std::optional<DirLock>> DirLock::try_lock(const std::filesystem::path& dir, LockFile file) {
  auto held = open_dir(dir);
  if (!held) return std::unexpected(held.error());
  return try_lock(*held, file);
}

Result<std::optional<DirLock>> DirLock::try_lock(const Dir& dir, LockFile file) {
  // flock needs a descriptor that is more than a handle (O_PATH).
  const int fd = retry_interrupted([&] { return ::openat(dir.handle.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(os_error(errno, dir.path));
  File owner(fd, dir.path);
  bool flock_held = true;
  if (retry_interrupted([&] { return ::flock(owner.fd(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<DirLock>();
    // A file system without flock (ENOSYS) leaves the lock file alone to
    // keep runs apart.
    if (errno != ENOSYS) return std::unexpected(os_error(errno, dir.path));
    flock_held = false;
  }
  if (file == LockFile::where_flock_is_missing && flock_held) {
    return std::optional<DirLock>(DirLock(std::move(owner), false));
  }
  if (auto created = create_record(owner.fd(), dir.path, flock_held); !created) {
    return std::unexpected(created.error());
  }
  return std::optional<DirLock>(DirLock(std::move(owner), true));
}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
    record_ = std::exchange(other.record_, false);
  }
  return *this;
}

void DirLock::release() {
  // The record goes before the flock: a run that finds the flock free must
  // not find this record.
  if (record_) (void)::unlinkat(dir_.fd(), LOCK_FILE.data(), 0);
  record_ = false;
}

}  // namespace common
