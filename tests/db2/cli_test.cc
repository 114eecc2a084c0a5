#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class Db2Import : public testing::Test {
 protected:
  fs::path write(const char* name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // Runs `tallyvex-core db2 import` with the given arguments (words a shell
  // splits, quoted with q()) as a user would.
  Outcome import(const std::string& args) {
    auto r = testing_support::run({"/bin/sh", "-c", "exec \"$0\" db2 import " + args, TALLYVEX_EXE});
    return {r.status, std::move(r.out), std::move(r.err)};
  }

  static std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

  testing_support::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

constexpr const char* SCHEMA =
    R"([{"name":"id","db2_type":"integer"},{"name":"amt","db2_type":"decimal","precision":9,"scale":2}])";

TEST_F(Db2Import, ImportsAndReportsTheRowCount) {
  const auto schema = write("s.json", SCHEMA);
  const auto del = write("d.del", "ID,AMT\r\n1,2.5\r\n\r\n2,-3\r\n");
  const auto out = dir_ / "out.csv";
  Outcome r = import("--schema " + q(schema) + " --del " + q(del) + " --out " + q(out));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "imported 2 rows to " + out.string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing_support::read_file(out), "id,amt\n1,250\n2,-300\n");
}

// Output to /dev/stdout goes through the standard output the import was
// given, and the CSV arrives there alone: the summary goes to standard
// error, under any name of standard output. When the import was started
// with standard output closed, that output is lost, and the import must say
// so rather than succeed.
TEST_F(Db2Import, WritesToTheStandardOutputItWasGivenAndFailsWithoutOne) {
  const auto schema = write("s.json", SCHEMA);
  const auto del = write("d.del", "1,2.5\n");
  const auto redirected = dir_ / "redirected.csv";
  struct Case {
    const char* name;
    fs::path out;
  };
  const Case cases[] = {
      {"/dev/stdout", "/dev/stdout"},
      {"/dev/fd/1", "/dev/fd/1"},
      {"/proc/self/fd/1", "/proc/self/fd/1"},
      {"a link to /dev/stdout", dir_ / "link"},
      {"the file standard output goes to", redirected},
  };
  fs::create_symlink("/dev/stdout", dir_ / "link");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string args = "--schema " + q(schema) + " --del " + q(del) + " --out " + q(c.out);
    const auto r = testing_support::run(
        {"/bin/sh", "-c", "exec \"$0\" db2 import " + args + " >" + q(redirected), TALLYVEX_EXE});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing_support::read_file(redirected), "id,amt\n1,250\n");
    EXPECT_EQ(r.err, "imported 1 rows to " + c.out.string() + "\n");
  }
  // Another file, even one in /dev, leaves the summary on standard output.
  Outcome r = import("--schema " + q(schema) + " --del " + q(del) + " --out /dev/null");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "imported 1 rows to /dev/null\n");
  EXPECT_EQ(r.err, "");
  const std::string args = "--schema " + q(schema) + " --del " + q(del) + " --out /dev/stdout";
  const auto closed = testing_support::run({"/bin/sh", "-c", "exec \"$0\" db2 import " + args + " >&-", TALLYVEX_EXE});
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "Error: cannot write /dev/stdout: Bad file descriptor (os error 9)\n");
}

struct FailCase {
  const char* name;
  std::string schema;
  std::string del;  // empty: the DEL path does not exist
  const char* message;
  const char* csv;  // nullptr: no output file may exist
};

TEST_F(Db2Import, FailsWithStatusOneAndTheMessage) {
  const FailCase cases[] = {
      {"schema not an array, DEL missing", R"({"name":"id"})", "", "schema must be a JSON array of columns", nullptr},
      {"schema not JSON, DEL missing", "[\n  {\"name\": }\n]", "",
       "schema is not valid JSON: expected value at line 2 column 12", nullptr},
      {"unknown type, DEL missing", R"([{"name":"c","db2_type":"Numeric"}])", "", "column c: unknown db2 type 'NUMERIC'",
       nullptr},
      {"empty schema", "[]", "1\n", "schema is empty: no columns to import", nullptr},
      {"row error after good records", SCHEMA, "1,1\n\n2,1.234\n3,3\n",
       "row 3: field amt: DECIMAL value '1.234' has more than 2 fractional digits", nullptr},
      {"field count", SCHEMA, "1, \n", "row 1: expected 2 fields, found 1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schema = write("s.json", c.schema);
    fs::path del = dir_ / "missing.del";
    if (!c.del.empty()) del = write("d.del", c.del);
    const auto out = dir_ / "out.csv";
    fs::remove(out);
    Outcome r = import("--schema " + q(schema) + " --del " + q(del) + " --out " + q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Error: ") + c.message + "\n");
    if (c.csv == nullptr) {
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_EQ(testing_support::read_file(out), c.csv);
    }
  }
}

// A record over the 1 MiB limit fails the import with its row, whether it
// fits in one read of the file or runs far beyond it; the import runs in 32
// MiB of address space, so the long line must not be held whole.
TEST_F(Db2Import, ARecordOverTheLimitFailsWithItsRowInBoundedMemory) {
  const auto schema = write("s.json", SCHEMA);
  const auto out = dir_ / "out.csv";
  for (const std::size_t bytes : {std::size_t{2} << 20, std::size_t{64} << 20}) {
    SCOPED_TRACE(bytes);
    const auto del = write("d.del", "1,1\n\n" + std::string(bytes, '7') + "\n2,2\n");
    const auto r = testing_support::run({"/usr/bin/prlimit", "--as=" + std::to_string(32 << 20), TALLYVEX_EXE, "db2",
                                         "import", "--schema", schema.string(), "--del", del.string(), "--out",
                                         out.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: row 3: record longer than 1048576 bytes\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(Db2Import, ReportsOutputThatCannotBeCreated) {
  const auto schema = write("s.json", SCHEMA);
  const auto del = write("d.del", "1,1\n");
  const auto out = dir_ / "missing" / "out.csv";
  Outcome r = import("--schema " + q(schema) + " --del " + q(del) + " --out " + q(out));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot create " + out.string() + ": No such file or directory (os error 2)\n");
}

// A block device named by --out, or a link to one, is refused before
// anything is written: neither written into nor replaced by a file.
TEST_F(Db2Import, RefusesABlockDeviceAsOutputAndLeavesItsNode) {
  const auto schema = write("s.json", SCHEMA);
  const auto del = write("d.del", "1,1\n");
  const auto node = dir_ / "blk";
  // A loop device number that no loop device is likely to have: the node
  // is refused by its kind, never opened.
  if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 1000)) != 0) {
    GTEST_SKIP() << "cannot make a block device node here (needs root)";
  }
  fs::create_symlink(node, dir_ / "link");
  for (const fs::path& out : {node, dir_ / "link"}) {
    SCOPED_TRACE(out.string());
    Outcome r = import("--schema " + q(schema) + " --del " + q(del) + " --out " + q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: cannot create " + out.string() + ": a block device is refused as an output\n");
    EXPECT_TRUE(fs::is_block_file(fs::symlink_status(node)));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  }
  // The schema, the DEL file, the node and the link: nothing was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);
}

TEST_F(Db2Import, ReportsAMissingDelFileOnlyAfterTheSchemaPasses) {
  const auto schema = write("s.json", SCHEMA);
  const auto out = dir_ / "out.csv";
  Outcome r = import("--schema " + q(schema) + " --del " + q(dir_ / "missing.del") + " --out " + q(out));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(Db2Import, RefusesAnOutputThatIsOneOfItsInputsAndLeavesThemAlone) {
  const auto schema = write("s.json", SCHEMA);
  const auto del = write("d.del", "1,2.5\n2,-3\n");
  fs::create_directories(dir_ / "sub");
  fs::create_symlink(del, dir_ / "link.del");
  fs::create_hard_link(del, dir_ / "hard.del");
  fs::create_symlink(schema, dir_ / "link.json");
  struct Case {
    const char* name;
    fs::path out;
    const char* input;  // which input the message names
  };
  const Case cases[] = {
      {"same path", del, "DEL file"},
      {"dot spelling", dir_ / "." / "d.del", "DEL file"},
      {"dot-dot spelling", dir_ / "sub" / ".." / "d.del", "DEL file"},
      {"symbolic link", dir_ / "link.del", "DEL file"},
      {"hard link", dir_ / "hard.del", "DEL file"},
      {"the schema", schema, "schema file"},
      {"a link to the schema", dir_ / "link.json", "schema file"},
  };
  const std::string del_bytes = testing_support::read_file(del);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = import("--schema " + q(schema) + " --del " + q(del) + " --out " + q(c.out));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const fs::path& named = std::string_view(c.input) == "DEL file" ? del : schema;
    EXPECT_EQ(r.err, "Error: output " + c.out.string() + " is the same file as the " + c.input + " " +
                         named.string() + "\n");
    EXPECT_EQ(testing_support::read_file(del), del_bytes);
    EXPECT_EQ(testing_support::read_file(schema), SCHEMA);
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.del"));
  }
  // Nothing was created next to the inputs either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 6);
}

TEST_F(Db2Import, RefusesInputsThatAreNotFilesOrTooLarge) {
  const auto schema = write("s.json", SCHEMA);
  const auto del = write("d.del", "1,2.5\n");
  const auto big = write("big.json", "[" + std::string(1 << 20, ' ') + "]");
  const auto fifo = dir_ / "pipe.del";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto out = dir_ / "out.csv";
  const auto missing = dir_ / "missing";
  struct Case {
    const char* name;
    fs::path schema, del;
    std::string message;
  };
  const Case cases[] = {
      {"schema of endless zeros", "/dev/zero", del, "schema file /dev/zero is larger than 1048576 bytes"},
      {"schema over the limit", big, del, "schema file " + big.string() + " is larger than 1048576 bytes"},
      {"DEL of endless zeros", schema, "/dev/zero", "DEL file /dev/zero is not a regular file"},
      {"DEL of random bytes", schema, "/dev/urandom", "DEL file /dev/urandom is not a regular file"},
      {"DEL that is a FIFO nobody writes", schema, fifo, "DEL file " + fifo.string() + " is not a regular file"},
      // The command takes two inputs: one that cannot be read is named.
      {"schema missing", missing, del, missing.string() + ": No such file or directory (os error 2)"},
      {"DEL missing", schema, missing, missing.string() + ": No such file or directory (os error 2)"},
      {"schema a directory", dir_, del, dir_.string() + ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = import("--schema " + q(c.schema) + " --del " + q(c.del) + " --out " + q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
