#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/direct_writer.h"
#include "common/file.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::vector<std::string> hidden_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  }
  return out;
}

void write_through(common::AtomicFile& f, const std::string& text) {
  ASSERT_EQ(::write(f.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(AtomicFile, ReplacesWhateverIsAtTheTargetWithARegularFileAndLeavesNoTemporary) {
  enum class Before { absent, regular, link_to_file, dangling_link };
  struct Case {
    const char* name;
    Before before;
  };
  const Case cases[] = {{"absent", Before::absent},
                        {"regular", Before::regular},
                        {"link to a file", Before::link_to_file},
                        {"dangling link", Before::dangling_link}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir / "out.csv";
    const auto victim = dir / "victim.txt";
    if (c.before == Before::regular) write_file(target, "old content that is longer\n");
    if (c.before == Before::link_to_file) {
      write_file(victim, "keep me\n");
      fs::create_symlink(victim, target);
    }
    if (c.before == Before::dangling_link) fs::create_symlink(dir / "nowhere.txt", target);

    auto f = common::AtomicFile::create(target);
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_FALSE(f->straight_through());
    EXPECT_EQ(f->temp_path().parent_path(), target.parent_path());
    write_through(*f, "new\n");
    // Until the commit the target is exactly as it was.
    if (c.before == Before::regular) {
      EXPECT_EQ(read_file(target), "old content that is longer\n");
    }
    if (c.before == Before::absent) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    auto committed = f->commit();
    ASSERT_TRUE(committed) << committed.error().message;

    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(read_file(target), "new\n");
    if (c.before == Before::link_to_file) {
      EXPECT_EQ(read_file(victim), "keep me\n");
    }
    if (c.before == Before::dangling_link) {
      EXPECT_FALSE(fs::exists(dir / "nowhere.txt"));
    }
    EXPECT_EQ(hidden_entries(dir.path()), std::vector<std::string>{});
  }
}

TEST(AtomicFile, UncommittedFileLeavesTargetAndDirectoryAsTheyWere) {
  TempDir dir;
  const auto target = dir / "out.csv";
  write_file(target, "previous\n");
  {
    auto f = common::AtomicFile::create(target);
    ASSERT_TRUE(f) << f.error().message;
    write_through(*f, "half of a new");
    EXPECT_TRUE(fs::exists(f->temp_path()));
    ASSERT_TRUE(f->sync());
  }
  EXPECT_EQ(read_file(target), "previous\n");
  EXPECT_EQ(hidden_entries(dir.path()), std::vector<std::string>{});
}

TEST(AtomicFile, NewFileGetsMode0666LessTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(027);
  auto f = common::AtomicFile::create(dir / "out.csv");
  ::umask(old);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->commit());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "out.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

constexpr auto WRITE_THROUGH = common::AtomicFile::Streams::write_through;

TEST(AtomicFile, DevicesAndFifosAreWrittenStraightThroughWhenAsked) {
  TempDir dir;
  {
    auto f = common::AtomicFile::create("/dev/null", WRITE_THROUGH);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_TRUE(f->straight_through());
    write_through(*f, "discarded\n");
    EXPECT_TRUE(f->commit());
  }
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  common::File reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.is_open());
  auto f = common::AtomicFile::create(fifo, WRITE_THROUGH);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_TRUE(f->straight_through());
  write_through(*f, "through the pipe\n");
  ASSERT_TRUE(f->commit());
  char buf[64] = {};
  EXPECT_EQ(::read(reader.fd(), buf, sizeof buf), 17);
  EXPECT_EQ(std::string(buf), "through the pipe\n");
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A name for one of the process's own descriptors, such as /dev/stdout
// redirected to a file, is written through that descriptor, at its position
// and with its flags, as a shell's `> log` or `>> log` left it: what the
// caller wrote before and after stays, with nothing lost or zero-filled
// between. The link itself stays. Any other link is replaced, even with
// write-through asked for, and whatever it led to is left alone.
TEST(AtomicFile, ANameForAnOpenDescriptorIsWrittenThroughThatDescriptor) {
  for (const int flags : {O_WRONLY | O_TRUNC, O_WRONLY | O_APPEND}) {
    SCOPED_TRACE(flags);
    TempDir dir;
    const auto file = dir / "log";
    write_file(file, "older line\n");
    common::File held(::open(file.c_str(), flags));
    ASSERT_TRUE(held.is_open());
    ASSERT_EQ(::write(held.fd(), "before\n", 7), 7);
    const auto link = dir / "stdout-like";
    fs::create_symlink("/proc/self/fd/" + std::to_string(held.fd()), link);

    auto f = common::AtomicFile::create(link, WRITE_THROUGH);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_TRUE(f->straight_through());
    // Through the writer the importer uses for such a descriptor.
    common::DirectWriter direct(f->fd(), common::DirectWriter::Shared{});
    ASSERT_TRUE(direct.append(std::string(3 << 20, 'r')));
    ASSERT_TRUE(direct.finish());
    ASSERT_TRUE(f->commit());
    ASSERT_EQ(::write(held.fd(), "after\n", 6), 6);
    const std::string prefix = (flags & O_APPEND) != 0 ? "older line\nbefore\n" : "before\n";
    EXPECT_EQ(read_file(file), prefix + std::string(3 << 20, 'r') + "after\n");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(hidden_entries(dir.path()).empty());
  }
  TempDir dir;
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const common::File reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  fs::create_symlink(fifo, dir / "out.csv");
  auto f = common::AtomicFile::create(dir / "out.csv", WRITE_THROUGH);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_FALSE(f->straight_through());
  write_through(*f, "new\n");
  ASSERT_TRUE(f->commit());
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out.csv")));
  char byte = 0;
  EXPECT_LE(::read(reader.fd(), &byte, 1), 0);
}

// The new file keeps the permission bits and owner of the one it replaces,
// as a file truncated in place would, and is never more open than it while
// being written. Giving it to another owner needs the privilege the test
// suite runs with in CI; in a sticky directory (/tmp) a file of someone
// else's at the name passes on neither, so a world-writable one planted
// there cannot make the new file writable by its owner.
TEST(AtomicFile, TheReplacementKeepsTheModeAndOwnerOfTheFileItReplaces) {
  const bool privileged = ::geteuid() == 0;
  for (const bool sticky : {false, true}) {
    SCOPED_TRACE(sticky);
    TempDir dir;
    if (sticky) {
      ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    }
    const auto target = dir / "report.csv";
    write_file(target, "old\n");
    // Planted files are world-writable; a private one keeps its mode.
    const mode_t mode = sticky && privileged ? 0666 : 0600;
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    if (privileged) {
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    const mode_t old_umask = ::umask(022);
    auto f = common::AtomicFile::create(target);
    ::umask(old_umask);
    ASSERT_TRUE(f) << f.error().message;
    const mode_t expected = mode == 0666 ? 0644 : 0600;  // a planted file's mode gives way to the umask
    struct stat st {};
    ASSERT_EQ(::stat(f->temp_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, expected) << "while written";
    write_through(*f, "new\n");
    ASSERT_TRUE(f->commit());
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, expected);
    if (privileged) {
      EXPECT_EQ(st.st_uid, sticky ? ::geteuid() : 65534u);
      EXPECT_EQ(st.st_gid, sticky ? ::getegid() : 65534u);
    }
    EXPECT_EQ(read_file(target), "new\n");
  }
}

// By default nothing at the name is followed or written through: a FIFO, a
// device and links to a FIFO, a device, a directory or a regular file are all
// replaced by the new file, and what the links led to stays as it was. (The
// FIFOs have readers, so that a writer that opened one would not block but
// leave its bytes there.)
TEST(AtomicFile, ByDefaultWhateverIsAtTheNameIsReplaced) {
  TempDir dir;
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const common::File fifo_reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(fifo_reader.is_open());
  fs::create_directory(dir / "subdir");
  write_file(dir / "victim", "keep\n");
  const auto target = dir / "report.csv";
  struct Row {
    const char* name;
    std::function<void()> make;
  };
  common::File name_reader;
  const Row rows[] = {
      {"a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
         name_reader = common::File(::open(target.c_str(), O_RDONLY | O_NONBLOCK));
       }},
      {"a link to a FIFO", [&] { fs::create_symlink(fifo, target); }},
      {"a link to a device", [&] { fs::create_symlink("/dev/full", target); }},
      {"a link to a directory", [&] { fs::create_directory_symlink(dir / "subdir", target); }},
      {"a link to a file", [&] { fs::create_symlink(dir / "victim", target); }},
      {"a link to the process's own descriptor", [&] { fs::create_symlink("/proc/self/fd/1", target); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.make();
    auto f = common::AtomicFile::create(target);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_FALSE(f->straight_through());
    write_through(*f, "new\n");
    ASSERT_TRUE(f->commit());
    // Asserted, since reading through a link to a FIFO would wait for a writer.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(read_file(target), "new\n");
    fs::remove(target);
  }
  char byte = 0;
  EXPECT_LE(::read(fifo_reader.fd(), &byte, 1), 0);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_empty(dir / "subdir"));
  EXPECT_EQ(read_file(dir / "victim"), "keep\n");
  EXPECT_TRUE(hidden_entries(dir.path()).empty());
}

TEST(AtomicFile, RefusesADirectoryAsTargetWithoutCreatingAnything) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  for (const fs::path& target : {dir / "sub", dir.path() / "sub" / ""}) {
    SCOPED_TRACE(target.string());
    auto f = common::AtomicFile::create(target);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, common::os_error_text(EISDIR));
  }
  EXPECT_EQ(hidden_entries(dir.path()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

TEST(AtomicFile, CommitTogetherPutsEveryFileInPlace) {
  TempDir dir;
  write_file(dir / "a.csv", "old a\n");
  auto a = common::AtomicFile::create(dir / "a.csv");
  auto b = common::AtomicFile::create(dir / "b.csv");
  ASSERT_TRUE(a && b);
  write_through(*a, "new a\n");
  write_through(*b, "new b\n");
  common::AtomicFile* both[] = {&*a, &*b};
  ASSERT_TRUE(common::commit_together(both));
  EXPECT_EQ(read_file(dir / "a.csv"), "new a\n");
  EXPECT_EQ(read_file(dir / "b.csv"), "new b\n");
  EXPECT_EQ(hidden_entries(dir.path()), std::vector<std::string>{});
}

TEST(AtomicFile, CommitTogetherRefusesADirectoryWithAnotherCommitsRecord) {
  TempDir dir;
  write_file(dir / "a.csv", "old a\n");
  write_file(dir / ".tallyvex-commit", "another commit\n");
  EXPECT_TRUE(common::has_unfinished_commit(dir.path()));
  {
    auto a = common::AtomicFile::create(dir / "a.csv");
    auto b = common::AtomicFile::create(dir / "b.csv");
    ASSERT_TRUE(a && b);
    write_through(*a, "new a\n");
    write_through(*b, "new b\n");
    common::AtomicFile* both[] = {&*a, &*b};
    const auto committed = common::commit_together(both);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, dir.path().string() + " holds an unfinished commit of its reports");
  }
  EXPECT_EQ(read_file(dir / "a.csv"), "old a\n");
  EXPECT_FALSE(fs::exists(dir / "b.csv"));
  EXPECT_EQ(read_file(dir / ".tallyvex-commit"), "another commit\n");
  EXPECT_EQ(hidden_entries(dir.path()), std::vector<std::string>{".tallyvex-commit"});
}

TEST(AtomicFile, ARecordThatWasNeverCompletedIsRemovedAndNothingMoved) {
  // Records cut short at any point (the first line alone, a file's line
  // without the last) and records that name paths outside the directory.
  const char* const records[] = {
      "",
      "tallyvex commit 1\n",
      "tallyvex commit 1\n1 2 5:a.csv 14:.a.csv.tmp-1-0\n",
      "tallyvex commit 1\n1 2 5:a.csv 14:.a.csv.tmp-1-0\nen",
      "tallyvex commit 1\n1 2 8:../a.csv 14:.a.csv.tmp-1-0\nend\n",
  };
  for (const char* record : records) {
    SCOPED_TRACE(record);
    TempDir dir;
    write_file(dir / "a.csv", "old a\n");
    write_file(dir / ".a.csv.tmp-1-0", "new a\n");
    write_file(dir / ".tallyvex-commit", record);
    ASSERT_TRUE(common::finish_interrupted_commit(dir.path()));
    EXPECT_FALSE(common::has_unfinished_commit(dir.path()));
    EXPECT_EQ(read_file(dir / "a.csv"), "old a\n");
    EXPECT_EQ(read_file(dir / ".a.csv.tmp-1-0"), "new a\n");
  }
  TempDir empty;
  EXPECT_TRUE(common::finish_interrupted_commit(empty.path()));
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST(AtomicFile, StaleTemporariesOfTheTargetAreSweptAndOthersKept) {
  TempDir dir;
  for (const char* name : {".out.csv.tmp-1-0", ".out.csv.tmp-99-3", ".other.csv.tmp-1-0", "out.csv", ".out.csv"}) {
    write_file(dir / name, "x");
  }
  common::remove_stale_temporaries(dir / "out.csv");
  EXPECT_FALSE(fs::exists(dir / ".out.csv.tmp-1-0"));
  EXPECT_FALSE(fs::exists(dir / ".out.csv.tmp-99-3"));
  EXPECT_TRUE(fs::exists(dir / ".other.csv.tmp-1-0"));
  EXPECT_TRUE(fs::exists(dir / "out.csv"));
  EXPECT_TRUE(fs::exists(dir / ".out.csv"));
}

TEST(DirLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  auto first = common::DirLock::try_lock(dir.path());
  ASSERT_TRUE(first && first->has_value());
  auto second = common::DirLock::try_lock(dir.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = common::DirLock::try_lock(dir.path());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());

  auto missing = common::DirLock::try_lock(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, (dir / "missing").string() + ": " + common::os_error_text(ENOENT));
}

// The lock file kept beside the flock: it names its holder, goes with the
// lock, is taken over from a holder on this host that is gone, and refuses
// the directory, naming the holder, while one on another host may be running.
TEST(DirLock, ALockFileRecordsItsHolderAndKeepsOtherHostsOut) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    const char* name;
    std::string left;  // the lock file found; empty: none
    bool taken;
  };
  const Case cases[] = {
      {"no lock file", "", true},
      {"left by a process of this host that is gone", "host " + std::string(host) + "\npid 2147483647\nstarted x\n", true},
      // The flock is this process's, so a holder on this host is gone.
      {"left by a live process of this host", "host " + std::string(host) + "\npid 1\nstarted x\n", true},
      {"held on another host", "host node-17.example\npid 4242\nstarted 2026-12-16T09:00:00Z\n", false},
      {"unreadable", "\x01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path record = dir / std::string(common::LOCK_FILE);
    if (!c.left.empty()) testing_support::write_file(record, c.left);
    {
      auto lock = common::DirLock::try_lock(dir.path(), common::LockFile::always);
      if (!c.taken) {
        ASSERT_FALSE(lock);
        EXPECT_TRUE(lock.error().message.starts_with("output directory " + dir.path().string() + " is in use by another run"))
            << lock.error().message;
        if (c.name == std::string("held on another host")) {
          EXPECT_NE(lock.error().message.find("host node-17.example, process 4242, started 2026-12-16T09:00:00Z"),
                    std::string::npos)
              << lock.error().message;
        }
        EXPECT_NE(lock.error().message.find("remove " + record.string()), std::string::npos);
        EXPECT_EQ(testing_support::read_file(record), c.left);
        continue;
      }
      ASSERT_TRUE(lock && lock->has_value()) << (lock ? "" : lock.error().message);
      const std::string text = testing_support::read_file(record);
      EXPECT_TRUE(text.starts_with("host " + std::string(host) + "\npid " + std::to_string(::getpid()) + "\nstarted "))
          << text;
      // Moving the lock keeps one holder of the file.
      common::DirLock moved = std::move(**lock);
      lock->reset();
      EXPECT_TRUE(fs::exists(record));
    }
    EXPECT_FALSE(fs::exists(record));
  }
  // Where flock works, the single process keeps no lock file.
  TempDir dir;
  auto plain = common::DirLock::try_lock(dir.path());
  ASSERT_TRUE(plain && plain->has_value());
  EXPECT_FALSE(fs::exists(dir / std::string(common::LOCK_FILE)));
}

TEST(BufferedWriter, KeepsFailingAfterAFailedFlushInsteadOfDroppingTheBuffer) {
  common::File full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.is_open());
  common::BufferedWriter w(std::move(full), 16);
  ASSERT_TRUE(w.write("buffered"));
  auto first = w.flush();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, common::os_error_text(ENOSPC));
  // Every later call reports the same failure; none pretends to succeed.
  auto again = w.flush();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, first.error().message);
  EXPECT_FALSE(w.write("x"));
  EXPECT_FALSE(w.reserve(4));
  auto closed = w.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, first.error().message);
}

TEST(DirectWriter, WritesEveryByteInOrderWhereverItWrites) {
  // Appends of every size around the block and buffer sizes, to a regular
  // file (direct where the file system allows it) and to a pipe (never
  // direct); each must end up holding exactly the bytes appended.
  const std::size_t block = common::DirectWriter::ALIGN;
  const std::size_t buffer = common::DirectWriter::BUFFER_BYTES;
  const std::size_t sizes[] = {0, 1, 59, block - 1, block, block + 1, buffer - 1, buffer, buffer + 7, 3 * buffer + 5};
  std::string want;
  for (std::size_t size : sizes) {
    for (std::size_t i = 0; i < size; ++i) want += static_cast<char>('a' + (want.size() * 7 + i) % 26);
    want += '\n';
  }
  const auto write_pieces = [&](int fd) {
    common::DirectWriter out(fd);
    std::size_t at = 0;
    for (std::size_t size : sizes) {
      EXPECT_TRUE(out.append(std::string_view(want).substr(at, size + 1)).has_value());
      at += size + 1;
    }
    EXPECT_TRUE(out.finish().has_value());
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_DIRECT, 0);  // the descriptor is as it was
  };

  testing_support::TempDir dir;
  const auto path = dir / "out.csv";
  {
    auto file = common::AtomicFile::create(path);
    ASSERT_TRUE(file.has_value());
    {
      common::DirectWriter probe(file->fd());
      const bool direct = (::fcntl(file->fd(), F_GETFL) & O_DIRECT) != 0;
      std::cout << "direct writes on the test directory's file system: " << (direct ? "yes" : "no") << "\n";
      EXPECT_TRUE(probe.finish().has_value());
    }
    write_pieces(file->fd());
    ASSERT_TRUE(file->commit().has_value());
  }
  EXPECT_TRUE(testing_support::read_file(path) == want);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  });
  write_pieces(fds[1]);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(got == want);
}

TEST(DirectWriter, PositionedWritersFillTheirOwnPartsOfOneFile) {
  // Parts of one file written at once by writers of their own, each with
  // its own descriptor, as the ranks of a distributed run write theirs:
  // parts of every size around the block size, starting anywhere, so that
  // neighbours share blocks. Bytes before the first part stay.
  const std::size_t block = common::DirectWriter::ALIGN;
  const std::size_t buffer = common::DirectWriter::BUFFER_BYTES;
  const std::size_t sizes[] = {5, block - 3, 1, 2 * buffer + block + 1, block, 0, buffer - 1, 3 * block, 17};
  const std::string before = "kept";
  std::string want = before;
  std::vector<std::size_t> starts;
  for (std::size_t size : sizes) {
    starts.push_back(want.size());
    for (std::size_t i = 0; i < size; ++i) want += static_cast<char>('a' + (want.size() * 11 + i) % 26);
  }

  testing_support::TempDir dir;
  const auto path = dir / "parts.csv";
  testing_support::write_file(path, before);
  std::vector<std::thread> writers;
  for (std::size_t k = 0; k < std::size(sizes); ++k) {
    writers.emplace_back([&, k] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      common::DirectWriter out(fd, starts[k]);
      // In two appends, the first ending off the block boundaries.
      const std::string_view part = std::string_view(want).substr(starts[k], sizes[k]);
      EXPECT_TRUE(out.append(part.substr(0, part.size() / 3)).has_value());
      EXPECT_TRUE(out.append(part.substr(part.size() / 3)).has_value());
      EXPECT_TRUE(out.finish().has_value());
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_DIRECT, 0);
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);  // the position is where it was
      EXPECT_EQ(::fsync(fd), 0);
      ::close(fd);
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(testing_support::read_file(path) == want);
}

}  // namespace
