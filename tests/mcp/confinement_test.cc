// The server's tools under --allow-dir as an attacker meets them: the real
// executable, held mid-run by the fault library's read gate while the test
// changes the directories under it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::read_file;

// Every file under `root` with its content.
std::set<std::pair<std::string, std::string>> files_under(const fs::path& root) {
  std::set<std::pair<std::string, std::string>> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.emplace(e.path().string(), read_file(e.path()));
  }
  return files;
}

// Lets one read through the gate and waits until the process has taken it:
// from then on the process is past its first read of an input, with every
// directory it works in already open, and waits at the next read.
void pass_first_read(int gate) {
  ASSERT_EQ(::write(gate, "x", 1), 1);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int pending = 1; pending > 0;) {
    ASSERT_EQ(::ioctl(gate, FIONREAD, &pending), 0);
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the run never reached its first read";
    if (pending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(McpConfinement, ADirectorySwappedForALinkMidRunLeadsNowhereElse) {
  struct Case {
    const char* name;
    const char* swapped;   // under allowed/, renamed away and replaced by a link
    const char* outside;   // under outside/, where the link leads
    const char* reports;   // under allowed/, where the held output directory is then
  };
  const Case cases[] = {
      {"the output directory", "work/out", "out", "work/out.held"},
      {"the input directory", "work/in", "in", "work/out"},
      {"a directory above both", "work", "work", "work.held/out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path allowed = dir / "allowed";
    const fs::path outside = dir / "outside";
    testing_support::generate_job(allowed / "work" / "in", 50, 2000, 1);
    // Other inputs outside, so that a run that read them would write other
    // reports; and empty output directories, where nothing may appear.
    testing_support::generate_job(outside / "in", 50, 2000, 2);
    testing_support::generate_job(outside / "work" / "in", 50, 2000, 2);
    fs::create_directories(outside / "out");
    fs::create_directories(outside / "work" / "out");
    const auto before = files_under(outside);
    ASSERT_EQ(testing_support::run({TALLYVEX_EXE, "bench", (allowed / "work" / "in").string(), (dir / "ref").string()})
                  .status,
              0);

    const fs::path gate_path = dir / "gate";
    ASSERT_EQ(::mkfifo(gate_path.c_str(), 0600), 0);
    // Open for both directions, so that neither side waits at the open.
    const int gate = ::open(gate_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(gate, 0);
    testing_support::RunOptions options;
    options.env = {{"LD_PRELOAD", FAULT_SHIM}, {"TALLYVEX_FAULT_READ_GATE", gate_path.string()}};
    options.input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"bench","arguments":{"input_dir":")" +
        (allowed / "work" / "in").string() + R"(","output_dir":")" + (allowed / "work" / "out").string() +
        "\"}}}\n";
    testing_support::Process server({TALLYVEX_EXE, "mcp", "--allow-dir", allowed.string()}, options);

    pass_first_read(gate);
    const fs::path swapped = allowed / c.swapped;
    fs::rename(swapped, swapped.string() + ".held");
    fs::create_directory_symlink(outside / c.outside, swapped);
    ::close(gate);  // every read from here on goes through
    const auto result = server.finish();

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(R"("id":2,"jsonrpc":"2.0","result":{"content":[{"text":"bench complete")"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(files_under(outside), before);
    for (const char* report : {"final_balances.csv", "summary_report.csv"}) {
      EXPECT_EQ(read_file(allowed / c.reports / report), read_file(dir / "ref" / report)) << report;
    }
  }
}

}  // namespace
