// Output files that are replaced whole or not at all, and the advisory lock
// that keeps two runs out of one output directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/file.h"

namespace common {

// One output file on its way to replacing `target`.
//
// create() makes a new temporary file next to the target (same directory, so
// the final rename stays on one file system), exclusively (O_EXCL) and with
// mode 0666 before the umask. The caller writes it through fd(), or through
// its own descriptors opened on temp_path() (several processes may write
// their slices at offsets with pwrite or MPI-IO, then one of them commits).
// commit() makes the content durable (fsync), renames the temporary over the
// target and syncs the directory, so at every instant the target is either
// the complete previous file or the complete new one. A symbolic link at the
// target is replaced by the new file, never followed. Until commit()
// succeeds, the target is untouched and the destructor removes the
// temporary.
//
// Whatever is at the target's name, a FIFO or a device node included, is
// replaced like a file, unless the caller asks for Streams::write_through
// for a path the user named (`--out`). Then a name that is itself a
// character device or a FIFO is opened and written straight through, and a
// name for one of the process's own descriptors (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N) is written through a duplicate of that descriptor, at
// its position and with its flags; there is no temporary (temp_path() is
// empty), and commit() only closes the descriptor. A block device there, or
// a link to one, is refused ("a block device is refused as an output"). Opening a FIFO waits for
// its reader, as any writer of a FIFO does. Any other link at the name is
// replaced. Files whose names the program chooses itself (the reports) keep
// the default, so that nothing left at such a name can send them into a
// device or make the run wait on a pipe.
//
// A regular file that is replaced passes its permission bits and, where the
// process may give them, its owner and group on to the new file (at sync()),
// as truncating it in place would have kept them; until then the temporary
// is no more open than the file it replaces, but for its owner's read and
// write. In a sticky directory (/tmp) a file owned by someone other than
// the directory's owner passes on neither: the new file is made as if none
// had been there.
//
// Thread safety: one owner; distinct objects are independent.
class AtomicFile {
 public:
  enum class Streams { replace, write_through };
  // What the new file keeps of the regular file it replaces.
  struct Replaced {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  [[nodiscard]] static Result<AtomicFile> create(const std::filesystem::path& target,
                                                 Streams streams = Streams::replace);
  // The file `name` in the directory `dir`, replaced as by create(). The
  // temporary, the rename and the directory's sync all happen in the
  // directory the handle holds, whatever its path comes to lead to; target()
  // is dir.path / name.
  [[nodiscard]] static Result<AtomicFile> create_in(const Dir& dir, std::string_view name);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Descriptor open for writing on the temporary (or the device); -1 after
  // sync() or commit().
  [[nodiscard]] int fd() const { return file_.fd(); }
  [[nodiscard]] const std::filesystem::path& target() const { return target_; }
  [[nodiscard]] const std::filesystem::path& temp_path() const { return temp_; }
  [[nodiscard]] bool straight_through() const { return temp_.empty(); }

  // fsync and close the descriptor, reporting either failure. Data written
  // through other descriptors on temp_path() is made durable by this fsync
  // on a local file system; writers on another host sync their own.
  [[nodiscard]] Result<void> sync();

  // sync() when not yet done, then rename into place and sync the directory.
  // On failure the target keeps its previous content.
  [[nodiscard]] Result<void> commit();

 private:
  friend Result<void> commit_together(std::span<AtomicFile* const> files);
  AtomicFile() = default;
  // The temporary for `name` in the directory `dir`.
  [[nodiscard]] static Result<AtomicFile> make_temporary(File dir, std::string name, std::filesystem::path target);

  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty when written straight through
  File dir_;                    // the directory of the target, held open (O_PATH)
  std::string name_;            // the target's and the temporary's names in it
  std::string temp_name_;
  int pending_ = -1;             // where a signal finds the temporary (-1: nowhere)
  File file_;
  std::optional<Replaced> replaced_;  // none when no regular file was at the target
  bool synced_ = false;
  // The new file's identity, which stays with it through every rename.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Commits several files as one step: every file is synced before any is
// renamed, and when a rename or a directory sync fails, the files already
// renamed are put back, so every target keeps its previous content.
//
// Two or more files must share one directory, where a commit record
// (COMMIT_RECORD) names each target, its temporary and the new file's device
// and inode numbers. The record is complete and synced before the first
// rename and removed after the last one, so a process killed anywhere in
// between leaves enough for finish_interrupted_commit() to put every new
// file in place. When the renames cannot be put back (the undo fails, or the
// file system cannot exchange two names and a file already replaced an
// existing one), the temporaries and the record stay, so that the next
// finish_interrupted_commit() completes the commit; the error is returned
// either way. A signal that remove_temporaries_on_signals() handles waits
// until the commit is done or undone, then ends the process as it would
// have. Commits run one at a time in a process.
[[nodiscard]] Result<void> commit_together(std::span<AtomicFile* const> files);

// The name of the record of a commit of several files in their directory.
inline constexpr std::string_view COMMIT_RECORD = ".tallyvex-commit";

// Whether `dir` holds the record of a commit that has not finished: a
// process was killed during it, or is committing now.
[[nodiscard]] bool has_unfinished_commit(const std::filesystem::path& dir);
[[nodiscard]] bool has_unfinished_commit(const Dir& dir);

// Finishes the commit that a killed process left in `dir`, if there is one:
// every new file the record names is put at its target, the previous files
// that the commit set aside are removed, and then the record (each step
// synced). A record that was never completed is removed alone, since no
// rename comes before its completion. Nothing to do is success.
// REQUIRES: the caller holds the DirLock of `dir`, so no running commit owns
// the record.
[[nodiscard]] Result<void> finish_interrupted_commit(const std::filesystem::path& dir);
// The same in the directory the handle holds.
[[nodiscard]] Result<void> finish_interrupted_commit(const Dir& dir);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporaries of every
// AtomicFile not yet committed before the signal ends the process, as it
// would have ended it anyway (a shell still sees the signal); the targets
// are untouched. A signal that comes during commit_together() takes effect
// once the commit is done or undone, so that it never removes the only copy
// of a file. Signals that the process inherited as ignored stay ignored.
// For main(), once.
void remove_temporaries_on_signals();

// Removes temporaries of `target` that killed processes left behind.
// REQUIRES: the caller holds the DirLock of the target's directory, so no
// running writer owns them.
void remove_stale_temporaries(const std::filesystem::path& target);
// The same for the file `name` in the directory the handle holds.
void remove_stale_temporaries(const Dir& dir, std::string_view name);

// The name of the lock file DirLock keeps where flock alone cannot.
inline constexpr std::string_view LOCK_FILE = ".tallyvex-lock";

// Whether a DirLock also keeps a lock file: a file created with O_EXCL in
// the directory, recording the holder's host, process id and start time,
// and removed on release. Processes on several hosts need it, where a
// directory's flock is local to each node (NFS); it is kept in any case
// where flock is missing (ENOSYS: Lustre mounted without flock).
enum class LockFile { where_flock_is_missing, always };

// An exclusive advisory lock (flock) on a directory, held until destruction
// and released by the kernel when the process dies; with a lock file (see
// LockFile) that release removes. A lock file left by a killed holder on
// this host is taken over: its process is gone, or this process holds the
// flock its holder would have held. One from another host is a running
// holder until someone removes it.
class DirLock {
 public:
  // The lock, nullopt when another holder has the flock (without waiting),
  // or the error of opening the directory, of the lock file, or naming the
  // holder a lock file records.
  [[nodiscard]] static Result<std::optional<DirLock>> try_lock(
      const std::filesystem::path& dir, LockFile file = LockFile::where_flock_is_missing);
  // The same for the directory the handle holds; the lock file is made in it.
  [[nodiscard]] static Result<std::optional<DirLock>> try_lock(const Dir& dir,
                                                              LockFile file = LockFile::where_flock_is_missing);

  DirLock(DirLock&& other) noexcept : dir_(std::move(other.dir_)), record_(std::exchange(other.record_, false)) {}
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock() { release(); }

 private:
  DirLock(File dir, bool record) : dir_(std::move(dir)), record_(record) {}
  void release();
  File dir_;
  bool record_ = false;  // whether a lock file was made in dir_
};

}  // namespace common
