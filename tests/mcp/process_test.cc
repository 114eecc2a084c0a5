// The server as a client meets it: the real executable on pipes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/version.h"
#include "mcp/server.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::read_file;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `tallyvex-core <args>` with `input` on a pipe to its standard input and
// its standard output on a pipe (whose read end is closed before the child
// starts when `close_stdout` is set); standard error goes to a file.
Outcome run_piped(const std::vector<std::string>& args, const std::string& input, bool close_stdout = false) {
  testing_support::RunOptions options;
  options.input = input;
  options.in = testing_support::Stream::pipe;
  options.out = close_stdout ? testing_support::Stream::broken_pipe : testing_support::Stream::pipe;
  std::vector<std::string> argv = {TALLYVEX_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing_support::run(argv, options);
  return {r.status, std::move(r.out), std::move(r.err)};
}

const std::string INIT = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
const std::string INIT_REPLY =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"Tallyvex","version":")" + std::string(common::VERSION) + R"("}}})"
    "\n";
const std::string PING_REPLY = R"({"id":"a","jsonrpc":"2.0","result":{}})"
                               "\n";

struct StreamCase {
  const char* name;
  std::string input;
  bool close_stdout;
  int status;
  std::string out;
  std::string err;
};

TEST(McpProcess, FramesLinesAndEndsOnErrors) {
  const StreamCase cases[] = {
      {"no input", "", false, 0, "", ""},
      {"lf, crlf, blank and a last line without lf",
       INIT + "\n\n \t\r\n" + INIT + "\r\n{\"method\":\"notifications/initialized\"}\n" + R"({"id":"a","method":"ping"})",
       false, 0, INIT_REPLY + INIT_REPLY + PING_REPLY, ""},
      {"notifications get no line, known or not",
       "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":1}}\n"
       "{\"method\":\"notifications/progress\"}\n{\"method\":\"ping\"}\n" +
           INIT + "\n",
       false, 0, INIT_REPLY, ""},
      // Only a cancellation still waiting when the reply is ready counts;
      // a request that reuses the id after it is answered.
      {"a request cancelled further on in the input gets no reply",
       "{\"id\":7,\"method\":\"ping\"}\n{\"id\":8,\"method\":\"ping\"}\n"
       "{\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":7}}\n{\"id\":7,\"method\":\"ping\"}\n",
       false, 0, "{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n", ""},
      {"invalid lines are skipped", "{\"id\":1\n" + INIT + " trailing\nnot json\r\n" + INIT + "\n", false, 0,
       INIT_REPLY, ""},
      {"a line that is not utf-8 ends the server after the lines before it",
       INIT + "\n{\"id\":\"\xc3\x28\"}\n" + INIT + "\n", false, 1, INIT_REPLY,
       "Error: stream did not contain valid UTF-8\n"},
      {"closed stdout fails the first write", INIT + "\n", true, 1, "",
       "Error: standard output: Broken pipe (os error 32)\n"},
      {"closed stdout without a response is no failure", "{\"method\":\"notifications/initialized\"}\n\n", true, 0,
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_piped({"mcp"}, c.input, c.close_stdout);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// A request line may hold MAX_LINE_BYTES bytes before its line feed. A
// longer one is answered with an error and skipped, and the server goes on
// with the next line; the server runs in 32 MiB of address space, so a line
// of 64 MiB must be skipped without being held.
TEST(McpProcess, AnOverlongLineIsRefusedAndTheNextOneServed) {
  const std::string too_long =
      R"({"error":{"code":-32600,"message":"request line longer than 4194304 bytes"},"id":null,"jsonrpc":"2.0"})"
      "\n";
  const std::string ping = R"({"id":"a","method":"ping"})";
  // A ping padded with blanks to `bytes` bytes: valid JSON at any length.
  const auto padded = [&](std::size_t bytes) { return ping + std::string(bytes - ping.size(), ' '); };
  const std::size_t max = mcp::MAX_LINE_BYTES;
  const StreamCase cases[] = {
      {"a line of the limit is served", padded(max) + "\n", false, 0, PING_REPLY, ""},
      {"one byte over it is refused", padded(max + 1) + "\n" + ping + "\n", false, 0, too_long + PING_REPLY, ""},
      {"the carriage return before the line feed counts", padded(max) + "\r\n" + ping + "\n", false, 0,
       too_long + PING_REPLY, ""},
      {"a line of many times the limit", padded(16 * max) + "\n" + ping + "\n", false, 0, too_long + PING_REPLY,
       ""},
      {"an over-long last line without a line feed", ping + "\n" + padded(2 * max), false, 0, PING_REPLY + too_long,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = testing_support::run({"/usr/bin/prlimit", "--as=" + std::to_string(32 << 20), TALLYVEX_EXE, "mcp"},
                                        c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out == c.out) << r.out.substr(0, 300);
    EXPECT_EQ(r.err, c.err);
  }
}

// Started with standard error closed, the server must not let the next
// descriptor it makes take that number: the tier's timing line, which goes
// to standard error, would then land in the protocol stream.
TEST(McpProcess, WithStandardErrorClosedOnlyRepliesReachStandardOutput) {
  TempDir dir;
  testing_support::write_job(dir / "in", "a,b\n1,5\n", "a,b,c\n1,2,D\n");
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bench","arguments":{"input_dir":")" +
                              (dir / "in").string() + R"(","output_dir":")" + (dir / "out").string() + "\"}}}\n";
  const auto r = testing_support::run({"/bin/sh", "-c", "exec \"$0\" mcp 2>&-", TALLYVEX_EXE}, request);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"bench complete","type":"text"}]}})"
                   "\n");
  EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), "ACCOUNT_ID,BALANCE_CENTS\n0,0\n1,7\n");
}

// A read that fails (standard input opened on a directory) ends the server
// with the system's error.
TEST(McpProcess, FailedReadEndsTheServer) {
  const auto r = testing_support::run({"/bin/sh", "-c", "exec \"$0\" mcp < /", TALLYVEX_EXE});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: standard input: Is a directory (os error 21)\n");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end in a line feed";
  return lines;
}

// The bench tool writes the reports of the command line's bench, and its
// console lines reach standard error only; standard output carries the
// response line alone.
TEST(McpProcess, BenchMatchesTheCommandLine) {
  TempDir tmp;
  testing_support::generate_job(tmp / "in", 50, 3000, 11);
  const Outcome cli = run_piped({"bench", (tmp / "in").string(), (tmp / "cli").string()}, "");
  ASSERT_EQ(cli.status, 0) << cli.err;

  const std::string call = R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"bench","arguments":)"
                           R"({"backend":"cpu","input_dir":")" +
                           (tmp / "in").string() + R"(","output_dir":")" + (tmp / "mcp").string() + R"("}}})" + "\n";
  const std::string check = R"({"id":"v","method":"tools/call","params":{"name":"validate","arguments":{"ref_dir":")" +
                            (tmp / "cli").string() + R"(","other_dir":")" + (tmp / "mcp").string() + R"("}}})" + "\n";
  const Outcome srv = run_piped({"mcp"}, call + check);
  ASSERT_EQ(srv.status, 0) << srv.err;
  EXPECT_EQ(srv.out, R"({"id":"b","jsonrpc":"2.0","result":{"content":[{"text":"bench complete","type":"text"}]}})"
                     "\n"
                     R"({"id":"v","jsonrpc":"2.0","result":{"content":[{"text":"IDENTICAL","type":"text"}]}})"
                     "\n");
  for (const char* name : {"final_balances.csv", "summary_report.csv"}) {
    EXPECT_EQ(read_file(tmp / "mcp" / name), read_file(tmp / "cli" / name)) << name;
  }
  // The same console lines, moved from standard output to standard error.
  const auto cli_lines = lines_of(cli.out);
  const auto srv_lines = lines_of(srv.err);
  ASSERT_EQ(srv_lines.size(), cli_lines.size()) << srv.err;
  ASSERT_FALSE(cli_lines.empty());
  // Timing figures differ from run to run; everything else must match.
  const std::regex seconds("[0-9]+\\.[0-9]{2}s");
  for (std::size_t i = 0; i < cli_lines.size(); ++i) {
    EXPECT_EQ(std::regex_replace(srv_lines[i], seconds, "#s"), std::regex_replace(cli_lines[i], seconds, "#s"));
  }
  EXPECT_EQ(srv_lines[0].rfind("cpu: ", 0), 0u);
}

}  // namespace
