/*
 * Drives the server's `bench` and `validate` tools in-process and compares what comes back, mostly
 * as whole reply lines, byte for byte. The string helpers build a request from raw JSON text and
 * the exact reply expected for it; where wording belongs to a tier or to the comparison, the test
 * calls that code directly and expects the same message through the tool. One fixture runs the CPU
 * tier in its setup to get reference reports, which later tool runs must reproduce. The other lays
 * out an allowed and an outside directory joined by links, and hands a path policy along with each
 * confined call. Every test works in a scratch directory of its own, and calls within a test often
 * read reports that an earlier call wrote, so their order matters.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/console.h"
#include "common/digest.h"
#include "common/file.h"
#include "cpu/cpu_tier.h"
#include "cuda/cuda_tier.h"
#include "gpu/gpu_tier.h"
#include "job/record.h"
#include "mcp/server.h"
#include "mcp/tools.h"
#include "support/support.h"
#include "validator/compare.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

// A request line as a client would send it; `arguments` is raw JSON text.
std::string call_line(const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" +
         arguments + "}}";
}
// The text must already be escaped. Replies are compared as strings, so member order counts:
// alphabetical at each level, with no spaces.
std::string reply(const std::string& escaped_text) {
  return R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":")" + escaped_text + R"(","type":"text"}]}})";
}
// The reply to a call that failed: the same text, flagged as an error.
std::string failed(const std::string& escaped_text) {
  // `isError` comes after `content`, again in alphabetical order, and is absent from a successful
  // reply rather than false.
  return R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":")" + escaped_text +
         R"(","type":"text"}],"isError":true}})";
}
// A text as it appears inside a JSON string (nlohmann's own escaping, which
// agrees with the server's for valid UTF-8).
std::string escaped(const std::string& text) {
  // dump() of a string gives a quoted JSON literal: a"b becomes "a\"b", and cutting one character
  // off each end leaves a\"b. With its default settings dump() throws on invalid UTF-8, so the
  // text has to be valid.
  const std::string json = nlohmann::json(text).dump();
  return json.substr(1, json.size() - 2);
}
// Adds the quotes but escapes nothing, so the path must hold no quote, backslash or control
// character.
std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// Writes the pair of files that a comparison looks at. Callers pass directories they have not
// created.
void write_reports(const fs::path& dir, const std::string& balances, const std::string& summary) {
  write_file(dir / "final_balances.csv", balances);
  write_file(dir / "summary_report.csv", summary);
}

TEST(ValidateTool, ReportsTheComparison) {
  TempDir tmp;
  write_reports(tmp / "ref", "account_id,balance\n1,5\n", "total\n5\n");
  write_reports(tmp / "same", "account_id,balance\n1,5\n", "total\n5\n");
  write_file(tmp / "half" / "final_balances.csv", "account_id,balance\n1,6\n");
  // A directory stands where the report should be: the name exists but cannot be read as a file,
  // so the result is an error and not a "missing" line. Unlike taking away read permission, this
  // also works when the tests run as root.
  fs::create_directories(tmp / "dirs" / "final_balances.csv");
  write_file(tmp / "dirs" / "summary_report.csv", "total\n5\n");

  // Already quoted, so it goes into the arguments as it is.
  const auto ref = quoted(tmp / "ref");
  // The doc's own example: identical directories, id 3.
  EXPECT_EQ(mcp::handle_line(call_line("validate", R"({"ref_dir":)" + ref + R"(,"other_dir":)" + quoted(tmp / "same") + "}")),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"IDENTICAL","type":"text"}]}})");
  // One directory against itself, unknown members ignored.
  EXPECT_EQ(mcp::handle_line(call_line("validate", R"({"other_dir":)" + ref + R"(,"ref_dir":)" + ref + R"(,"x":1})")),
            reply("IDENTICAL"));
  // The difference lines in the comparison's order, joined by escaped line
  // feeds, none after the last: the response stays one line.
  const auto mismatch =
      mcp::handle_line(call_line("validate", R"({"ref_dir":)" + ref + R"(,"other_dir":)" + quoted(tmp / "half") + "}"));
  // `\\n` in this source is a backslash and an n in the reply, the JSON escape, not a line feed.
  // The differing file comes first and the missing one second.
  EXPECT_EQ(mismatch, reply("MISMATCH\\nfinal_balances.csv: content differs\\nsummary_report.csv: missing in " +
                            (tmp / "half").string()));
  // Fatal, since the next line dereferences the optional.
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->find('\n'), std::string::npos);
  // An unreadable report is an error, reported by its outermost message.
  const auto unreadable = validator::compare_outputs(tmp / "ref", tmp / "dirs");
  // The expected text comes from the comparison itself, so a change of its wording does not break
  // this test. The check is fatal because error() is read next.
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(mcp::handle_line(call_line("validate", R"({"ref_dir":)" + ref + R"(,"other_dir":)" + quoted(tmp / "dirs") + "}")),
            failed(escaped("ERROR: " + unreadable.error().message)));
}

// The two directories hold equal reports, so without the marker file the answer would be
// IDENTICAL; the refusal can come from the marker alone. The marker is empty here: its presence is
// enough.
TEST(ValidateTool, RefusesADirectoryWithAnUnfinishedCommit) {
  TempDir tmp;
  write_reports(tmp / "ref", "a\n", "b\n");
  write_reports(tmp / "out", "a\n", "b\n");
  write_file(tmp / "out" / ".tallyvex-commit", "");
  EXPECT_EQ(mcp::handle_line(call_line("validate", R"({"ref_dir":)" + quoted(tmp / "ref") + R"(,"other_dir":)" +
                                                       quoted(tmp / "out") + "}")),
            failed(escaped("ERROR: " + (tmp / "out").string() +
                          " holds an unfinished commit of its reports; run bench into it again to finish it")));
}

// Gives each test a small job in `in` and the CPU tier's own reports for it in `ref`. GoogleTest
// builds a new fixture object per test, so output directory names can repeat between tests but not
// within one.
class BenchTool : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp_ / "in" / "balances.csv", "account_id,balance\n0,100\n1,-5\n2,0\n");
    write_file(tmp_ / "in" / "transactions.csv",
               "account_id,amount,type\n1,250,deposit\n0,40,withdrawal\n1,5,withdrawal\n2,7,deposit\n");
    // A fatal failure in SetUp keeps the test body from running, so no test compares against
    // reports that were not written.
    ASSERT_TRUE(cpu::run(tmp_ / "in", tmp_ / "ref", common::Console{stderr}).has_value());
  }
  // `backend_member` is pasted right after the output path, so it is either empty or starts with a
  // comma, as in `,"backend":"cpu"`.
  std::string bench_args(const std::string& out, const std::string& backend_member) const {
    return R"({"input_dir":)" + quoted(tmp_ / "in") + R"(,"output_dir":)" + quoted(tmp_ / out) + backend_member + "}";
  }
  // Compares bytes, and uses non-fatal checks so that both files are reported when both differ.
  void expect_reference_reports(const std::string& out) const {
    for (const char* name : {"final_balances.csv", "summary_report.csv"}) {
      EXPECT_EQ(read_file(tmp_ / out / name), read_file(tmp_ / "ref" / name)) << name;
    }
  }
  TempDir tmp_;
};

// Any backend other than exactly "gpu" or "cuda" runs the CPU tier, with its
// console line on standard error and nothing on standard output.
TEST_F(BenchTool, RunsTheCpuTierForOtherBackends) {
  struct Row {
    const char* out;
    const char* backend_member;
  };
  // The match is case-sensitive ("GPU" runs on the CPU), and a number is accepted as just another
  // backend, whereas `strict` and `adapter` of a wrong type are refused. Each row has its own
  // output directory, so an earlier row's reports cannot make a later one pass.
  const Row rows[] = {{"absent", ""}, {"cpu", R"(,"backend":"cpu")"}, {"upper", R"(,"backend":"GPU")"},
                      {"number", R"(,"backend":7)"}, {"empty", R"(,"backend":"")"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.out);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto line = mcp::handle_line(call_line("bench", bench_args(r.out, r.backend_member)));
    // Both captures end before the first check; otherwise the messages of a failing check would
    // land in the captured text.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, reply("bench complete"));
    // Over stdio, MCP uses standard output for protocol messages, so a stray progress line there
    // would corrupt the stream.
    EXPECT_EQ(out, "");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(err.rfind("cpu: ", 0), 0u) << err;
    expect_reference_reports(r.out);
  }
}

// Bad arguments are answered with a lower-case "error: ", while a run or comparison that fails
// gives "ERROR: ". The expected texts in these tests keep the two apart.
TEST_F(BenchTool, OnlyInputDirWritesNothing) {
  EXPECT_EQ(mcp::handle_line(call_line("bench", R"({"input_dir":)" + quoted(tmp_ / "in") + "}")),
            failed("error: input_dir and output_dir required"));
  // The input directory must not serve as a fallback for the missing output directory.
  EXPECT_FALSE(fs::exists(tmp_ / "in" / "final_balances.csv"));
}

// A failing tier answers with its outermost message and the server goes on.
TEST_F(BenchTool, TierErrorsBecomeText) {
  // The same missing input is run directly to learn the message. The two runs write to different
  // output directories, so the texts can match only because the message does not depend on that
  // directory.
  const auto expected = cpu::run(tmp_ / "missing", tmp_ / "out-missing", common::Console{stderr});
  ASSERT_FALSE(expected.has_value());
  const auto args = R"({"input_dir":)" + quoted(tmp_ / "missing") + R"(,"output_dir":)" + quoted(tmp_ / "out2") + "}";
  EXPECT_EQ(mcp::handle_line(call_line("bench", args)), failed(escaped("ERROR: " + expected.error().message)));
  // A good call after the failed one shows that the failure left nothing behind that blocks later
  // calls.
  EXPECT_EQ(mcp::handle_line(call_line("bench", bench_args("after", ""))), reply("bench complete"));
}

// Under 2025-06-18 a result carries its typed form beside the text; under
// the older versions the same call gives the text alone; a failure never
// carries one.
TEST_F(BenchTool, TypedResultsUnderTheNewestProtocol) {
  write_reports(tmp_ / "differs", "ACCOUNT_ID,BALANCE_CENTS\n", "x\n");
  struct Row {
    const char* version;
    bool typed;
  };
  const Row rows[] = {{"2024-11-05", false}, {"2025-03-26", false}, {"2025-06-18", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.version);
    // A new session for each version, because the version agreed in `initialize` is what decides
    // the form of later results and must not carry over from the previous row.
    mcp::Session session;
    (void)mcp::handle_line(std::string(R"({"id":1,"method":"initialize","params":{"protocolVersion":")") + r.version +
                               "\"}}",
                           session);
    // Sends one call in this row's session and returns its `result` member. The tier's console
    // line is captured only to keep the test log quiet.
    const auto call = [&](const std::string& tool, const std::string& arguments) {
      ::testing::internal::CaptureStderr();
      const auto line = mcp::handle_line(call_line(tool, arguments), session);
      (void)::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(line.has_value());
      // With no reply, "null" is parsed instead; indexing that temporary by name turns it into an
      // object and yields null, so the parse itself does not throw on top of the failure already
      // recorded.
      return nlohmann::json::parse(line.value_or("null"))["result"];
    };
    const std::string out = std::string("typed-") + r.version;
    const auto bench = call("bench", bench_args(out, ""));
    EXPECT_EQ(bench["content"][0]["text"], "bench complete");
    EXPECT_FALSE(bench.contains("isError"));
    // Fatal because `bench` is const: looking up an absent member of a const nlohmann object by []
    // is undefined, and the block below does so repeatedly.
    ASSERT_EQ(bench.contains("structuredContent"), r.typed) << bench.dump();
    if (r.typed) {
      const auto& typed = bench["structuredContent"];
      EXPECT_EQ(typed["tier"], "cpu");
      // The fixture's transactions file has four data rows below its header, all well formed,
      // hence 4 read and 0 skipped.
      EXPECT_EQ(typed["rows"], 4);
      EXPECT_EQ(typed["rows_skipped"], 0);
      EXPECT_EQ(typed["strict"], false);
      // The thread count depends on the machine and a phase may take no measurable time, so these
      // are lower bounds, not exact values.
      EXPECT_GE(typed["threads"].get<int>(), 1);
      for (const char* phase : {"balances", "aggregate", "write"}) EXPECT_GE(typed["seconds"][phase], 0.0) << phase;
      EXPECT_EQ(typed["final_balances"], (tmp_ / out / "final_balances.csv").string());
      EXPECT_EQ(typed["summary_report"], (tmp_ / out / "summary_report.csv").string());
      // The record is bench --summary's: each report's digest is that of the file in place.
      for (const char* name : {"final_balances.csv", "summary_report.csv"}) {
        // The digest is computed afresh from the file on disk, so a record describing anything but
        // the bytes finally in place fails here.
        auto written = common::digest_file(tmp_ / out / name);
        ASSERT_TRUE(written) << name;
        EXPECT_EQ(typed["record"]["reports"][name], job::digest_record(*written)) << name;
      }
      EXPECT_EQ(typed["record"]["tier"], "cpu");
    }
    // Reads the reports that the bench call above has just written, so it has to come after it.
    const auto same = call("validate", R"({"ref_dir":)" + quoted(tmp_ / "ref") + R"(,"other_dir":)" + quoted(tmp_ / out) + "}");
    const auto differ =
        call("validate", R"({"ref_dir":)" + quoted(tmp_ / "ref") + R"(,"other_dir":)" + quoted(tmp_ / "differs") + "}");
    if (r.typed) {
      // nlohmann reads a braced list whose elements are all pairs starting with a string as an
      // object.
      EXPECT_EQ(same["structuredContent"], nlohmann::json({{"identical", true}, {"differences", nlohmann::json::array()}}));
      EXPECT_EQ(differ["structuredContent"]["identical"], false);
      // Two plain strings in braces make an array, not a key with its value, so this is the list
      // of difference lines in order.
      EXPECT_EQ(differ["structuredContent"]["differences"],
                nlohmann::json({"final_balances.csv: content differs", "summary_report.csv: content differs"}));
    } else {
      EXPECT_FALSE(same.contains("structuredContent"));
      EXPECT_FALSE(differ.contains("structuredContent"));
    }
    const auto failure = call("bench", R"({"input_dir":)" + quoted(tmp_ / "missing") + R"(,"output_dir":)" +
                                           quoted(tmp_ / "never") + "}");
    EXPECT_EQ(failure["isError"], true);
    EXPECT_FALSE(failure.contains("structuredContent"));
  }
}

// The optional `strict` and `adapter` arguments reach the run; a value of
// the wrong type is refused before anything is written.
TEST_F(BenchTool, TakesStrictAndAdapterArguments) {
  write_file(tmp_ / "bad" / "balances.csv", "account_id,balance\n0,100\n");
  // The second data row has two fields where three are expected; a lenient run skips it and a
  // strict one fails on it.
  write_file(tmp_ / "bad" / "transactions.csv", "account_id,amount,type\n0,5,D\n0,5\n");
  struct Row {
    const char* name;
    std::string input;
    std::string extra;  // more members of `arguments`
    bool is_error;
    const char* text;   // the whole text, or nullptr when only the flag matters
  };
  // The first three rows share the malformed input and differ only in `strict`, which shows that
  // leaving it out means false. The rows with wrong types use the good input, so their errors can
  // come only from the argument. An adapter number is accepted on the CPU tier and does not stop
  // the run.
  const Row rows[] = {
      {"lenient run skips the malformed row", "bad", "", false, "bench complete"},
      {"strict run refuses it", "bad", R"(,"strict":true)", true, nullptr},
      {"strict false is the lenient run", "bad", R"(,"strict":false)", false, "bench complete"},
      {"strict as a string", "in", R"(,"strict":"true")", true, "error: strict must be a boolean"},
      {"adapter as a string", "in", R"(,"adapter":"0")", true, "error: adapter must be a non-negative integer"},
      {"negative adapter", "in", R"(,"adapter":-1)", true, "error: adapter must be a non-negative integer"},
      {"adapter on the cpu tier", "in", R"(,"adapter":3)", false, "bench complete"},
  };
  // Numbers the output directories opt0 to opt6, so the existence check at the end of each round
  // sees that round's files alone.
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path out = tmp_ / ("opt" + std::to_string(n++));
    const std::string args = R"({"input_dir":)" + quoted(tmp_ / r.input) + R"(,"output_dir":)" + quoted(out) + r.extra + "}";
    ::testing::internal::CaptureStderr();
    // Skips the JSON-RPC envelope and passes the `params` object directly, which gives the text
    // and the error flag as separate fields. The strict row needs that, as its text is left open.
    const auto outcome = mcp::call_tool({{"name", "bench"}, {"arguments", nlohmann::json::parse(args)}});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.is_error, r.is_error) << outcome.text;
    if (r.text) {
      EXPECT_EQ(outcome.text, r.text);
    }
    // Holds for the strict run too: although it fails on the data and not on an argument, it
    // leaves no report.
    EXPECT_EQ(fs::exists(out / "final_balances.csv"), !r.is_error);
  }
}

// "gpu" and "cuda" pick their own tiers (adapter 0): the answer is whatever
// that tier's run gives on this machine, success or its outermost message.
TEST_F(BenchTool, DeviceBackendsRunTheirTiers) {
  struct Row {
    const char* backend;
    // A plain function pointer is enough because the lambdas below capture nothing.
    common::Result<void> (*direct)(const fs::path&, const fs::path&);
  };
  const Row rows[] = {
      {"cuda", [](const fs::path& in, const fs::path& out) { return common::outcome(job::run_job(in, out, cuda::tier(), common::Console{stderr})); }},
      {"gpu", [](const fs::path& in, const fs::path& out) { return common::outcome(job::run_job(in, out, gpu::tier(), common::Console{stderr})); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.backend);
    const std::string b = r.backend;
    // The direct run comes first and decides which answer is expected, so the test passes with or
    // without a usable device. It writes to `direct-` and the tool to `via-`, so neither can pass
    // on the other's files.
    const auto direct = r.direct(tmp_ / "in", tmp_ / ("direct-" + b));
    ::testing::internal::CaptureStdout();
    const auto line = mcp::handle_line(call_line("bench", bench_args("via-" + b, R"(,"backend":")" + b + "\"")));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    if (direct) {
      EXPECT_EQ(line, reply("bench complete"));
      expect_reference_reports("via-" + b);
    } else {
      // The error text has to be the same for both runs although their output directories differ.
      EXPECT_EQ(line, failed(escaped("ERROR: " + direct.error().message)));
    }
  }
}

// Path arguments: an empty one or one with a NUL byte is refused by name;
// with allowed directories, so is any path that leads outside them, and the
// tool touches nothing.
class ToolPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both sides get the same complete job, so a path into `outside` would work if it were let
    // through; a refusal is then due to the policy and not to missing input.
    for (const char* dir : {"allowed", "outside"}) {
      write_file(tmp_ / dir / "in" / "balances.csv", "account_id,balance\n0,100\n");
      write_file(tmp_ / dir / "in" / "transactions.csv", "account_id,amount,type\n0,5,D\n");
    }
    fs::create_directory_symlink(tmp_ / "outside", tmp_ / "allowed" / "link");
    // The target does not exist yet. Creating directories through this link would make
    // `outside/new`, which the tests look for.
    fs::create_directory_symlink(tmp_ / "outside" / "new", tmp_ / "allowed" / "dangling");
    // A relative target is resolved from the directory holding the link: from `allowed/in`, two
    // steps up is the scratch directory, so `up` leads to `outside`.
    fs::create_directory_symlink("../../outside", tmp_ / "allowed" / "in" / "up");
    auto policy = mcp::path_policy({(tmp_ / "allowed").string()});
    ASSERT_TRUE(policy.has_value()) << policy.error().message;
    // Held ready for confined calls; a default-constructed policy is used where no restriction is
    // wanted.
    allowed_ = *policy;
  }
  // JSON text of a path under the scratch directory; `tail` may hold JSON
  // escapes such as \u0000.
  std::string at(const std::string& tail) const { return "\"" + tmp_.path().string() + "/" + tail + "\""; }
  TempDir tmp_;
  mcp::PathPolicy allowed_;
};

TEST_F(ToolPaths, RefusesEmptyNulAndOutsidePaths) {
  struct Row {
    const char* name;
    // Selects the fixture's policy or an empty one. The empty and NUL rows run without
    // confinement, so those refusals do not depend on allowed directories being set.
    bool confined;
    std::string tool;
    std::string arguments;
    std::string text;
    const char* must_not_exist;  // under the scratch directory
  };
  const std::string in = at("allowed/in");
  // Starts with the quote that closes the path in the message.
  const std::string outside = "' is outside the allowed directories (" + (tmp_ / "allowed").string() + ")";
  const std::string root = tmp_.path().string() + "/";
  // A bench call whose output_dir must be refused, with what must not exist.
  const auto output_outside = [&](const char* name, const std::string& path, const char* must_not_exist) {
    // The message repeats the path as the client wrote it, dot-dots included, not a resolved form.
    return Row{name, true, "bench", R"({"input_dir":)" + in + R"(,"output_dir":)" + at(path) + "}",
               "error: output_dir '" + root + path + outside, must_not_exist};
  };
  const Row rows[] = {
      {"empty output_dir", false, "bench", R"({"input_dir":)" + in + R"(,"output_dir":""})",
       "error: output_dir is empty", nullptr},
      {"empty input_dir", false, "bench", R"({"input_dir":"","output_dir":)" + at("o1") + "}",
       "error: input_dir is empty", "o1"},
      {"NUL in output_dir", false, "bench", R"({"input_dir":)" + in + R"(,"output_dir":)" + at("o2\\u0000/x") + "}",
       "error: output_dir contains a NUL byte", "o2"},
      {"NUL in ref_dir", false, "validate", R"({"ref_dir":)" + at("allowed\\u0000") + R"(,"other_dir":)" + in + "}",
       "error: ref_dir contains a NUL byte", nullptr},
      {"empty other_dir", false, "validate", R"({"ref_dir":)" + in + R"(,"other_dir":""})",
       "error: other_dir is empty", nullptr},
      output_outside("dot-dot out of the allowed directory", "allowed/../outside/o3", "outside/o3"),
      output_outside("dot-dot after a missing directory", "allowed/new/../../outside/o4", "outside/o4"),
      {"absolute path outside", true, "bench", R"({"input_dir":)" + at("outside/in") + R"(,"output_dir":)" +
       at("allowed/o5") + "}", "error: input_dir '" + root + "outside/in" + outside, "allowed/o5"},
      output_outside("symlink to outside", "allowed/link/o6", "outside/o6"),
      output_outside("dangling symlink to outside", "allowed/dangling/o7", "outside/new"),
      output_outside("symlink reached again after a missing directory", "allowed/new/../link/o8", "outside/o8"),
      {"input through a symlink after a missing directory", true, "bench",
       R"({"input_dir":)" + at("allowed/new/../link/in") + R"(,"output_dir":)" + at("allowed/new") + "}",
       "error: input_dir '" + root + "allowed/new/../link/in" + outside, "allowed/new"},
      // The path ends inside, but bench would create directories outside
      // on its way there.
      output_outside("missing directories outside on the way back in",
                     "allowed/../outside/made/deeper/../../../allowed/o9", "outside/made"),
      output_outside("missing directories behind a link on the way back in", "allowed/link/made/../../allowed/o10",
                     "outside/made"),
      {"relative symlink climbing out", true, "validate",
       R"({"ref_dir":)" + in + R"(,"other_dir":)" + at("allowed/in/up/in") + "}",
       "error: other_dir '" + root + "allowed/in/up/in" + outside, nullptr},
      {"prefix of the allowed name is not inside", true, "validate",
       R"({"ref_dir":)" + at("allowed-not") + R"(,"other_dir":)" + in + "}",
       "error: ref_dir '" + root + "allowed-not" + outside, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto line = mcp::handle_line(call_line(r.tool, r.arguments), r.confined ? allowed_ : mcp::PathPolicy{});
    EXPECT_EQ(line, failed(escaped(r.text)));
    if (r.must_not_exist) {
      // symlink_status does not follow a final link, so a dangling link left at this name would
      // count as existing too.
      EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / r.must_not_exist))) << r.must_not_exist;
    }
    // An empty path must not mean the working directory.
    EXPECT_FALSE(fs::exists("final_balances.csv"));
  }
}

// A link below a path longer than the system takes cannot be looked at, yet
// the kernel could still be made to reach it (from a working directory on
// the way): such a path is refused, not judged by its text.
TEST_F(ToolPaths, RefusesAPathTooLongToCheck) {
  // 250 bytes stays below Linux's limit of 255 for one name, so each level is legal and only the
  // whole path is too long.
  const std::string name(250, 'd');
  // One open descriptor per level, topmost first. Creating and opening relative to the last one
  // keeps each system call's path short, however deep the tree gets.
  std::vector<common::File> dirs;
  dirs.emplace_back(::open((tmp_ / "allowed").c_str(), O_RDONLY | O_DIRECTORY));
  std::string tail = "allowed";
  // The tail starts at 7 characters and grows by 251 a round. With Linux's PATH_MAX of 4096 it is
  // 4023 after 16 rounds and 4274 after 17, where the loop ends. The scratch directory's own path
  // comes on top of that.
  while (tail.size() <= PATH_MAX) {
    ASSERT_EQ(::mkdirat(dirs.back().fd(), name.c_str(), 0700), 0);
    dirs.emplace_back(::openat(dirs.back().fd(), name.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dirs.back().is_open());
    tail += "/" + name;
  }
  // Placed at the very bottom, where the link can be made through the descriptor but not by its
  // full path.
  ASSERT_EQ(::symlinkat((tmp_ / "outside").c_str(), dirs.back().fd(), "esc"), 0);
  const auto line = mcp::handle_line(
      call_line("validate", R"({"ref_dir":)" + at(tail + "/esc/in") + R"(,"other_dir":)" + at("allowed/in") + "}"),
      allowed_);
  // The refusal uses the ordinary "outside" wording; a client is not told that length was the
  // reason.
  EXPECT_EQ(line, failed(escaped("error: ref_dir '" + tmp_.path().string() + "/" + tail +
                                "/esc/in' is outside the allowed directories (" + (tmp_ / "allowed").string() + ")")));
  // Taken apart from the bottom: the scratch directory's removal works by
  // full paths, which this tree is too deep for.
  EXPECT_EQ(::unlinkat(dirs.back().fd(), "esc", 0), 0);
  // Stops at index 0, which is `allowed` itself; that one is left to the scratch directory's own
  // removal.
  for (std::size_t i = dirs.size() - 1; i > 0; --i) {
    // Dropping the last entry makes its parent the new last one, and the emptied child is then
    // removed by name from there.
    dirs.pop_back();
    EXPECT_EQ(::unlinkat(dirs.back().fd(), name.c_str(), AT_REMOVEDIR), 0);
  }
}

// Ways out that the path text alone does not show: a job file or report
// inside an allowed directory that links outside, and a path through /proc's
// magic links. Each is refused with the allowed directories named, and
// nothing is written outside.
TEST_F(ToolPaths, RefusesLinksOutOfAnAllowedDirectory) {
  fs::create_directories(tmp_ / "allowed" / "linked");
  fs::create_symlink(tmp_ / "outside" / "in" / "balances.csv", tmp_ / "allowed" / "linked" / "balances.csv");
  // A real copy, so `balances.csv` is the one link in this job and the one file the message can
  // name.
  fs::copy_file(tmp_ / "allowed" / "in" / "transactions.csv", tmp_ / "allowed" / "linked" / "transactions.csv");
  write_reports(tmp_ / "outside" / "reports", "a\n", "b\n");
  write_reports(tmp_ / "allowed" / "reports", "a\n", "b\n");
  fs::create_directories(tmp_ / "allowed" / "linkedout");
  fs::create_symlink(tmp_ / "outside" / "reports" / "final_balances.csv",
                     tmp_ / "allowed" / "linkedout" / "final_balances.csv");
  // Without a leading quote here, unlike the suffix in the test of plain paths; each row closes
  // its own.
  const std::string named = " is outside the allowed directories (" + (tmp_ / "allowed").string() + ")";
  const std::string root = tmp_.path().string() + "/";
  struct Row {
    const char* name;
    std::string tool;
    std::string arguments;
    std::string text;
  };
  // For a linked file the message names that file, not merely the directory in the argument. The
  // /proc rows prepend the process's root link to paths under `allowed`, and they are refused all
  // the same, with the path repeated as given.
  const Row rows[] = {
      {"balances.csv linked outside", "bench",
       R"({"input_dir":)" + at("allowed/linked") + R"(,"output_dir":)" + at("allowed/o1") + "}",
       "error: input_dir '" + root + "allowed/linked/balances.csv'" + named},
      {"a report linked outside", "validate",
       R"({"ref_dir":)" + at("allowed/reports") + R"(,"other_dir":)" + at("allowed/linkedout") + "}",
       "error: other_dir '" + root + "allowed/linkedout/final_balances.csv'" + named},
      {"an output report linked outside", "bench",
       R"({"input_dir":)" + at("allowed/in") + R"(,"output_dir":)" + at("allowed/linkedout") + "}",
       "error: output_dir '" + root + "allowed/linkedout/final_balances.csv'" + named},
      {"through /proc/self/root", "bench",
       R"({"input_dir":"/proc/self/root)" + (tmp_ / "allowed" / "in").string() + R"(","output_dir":)" +
           at("allowed/o2") + "}",
       "error: input_dir '/proc/self/root" + (tmp_ / "allowed" / "in").string() + "'" + named},
      {"output through /proc/self/root", "bench",
       R"({"input_dir":)" + at("allowed/in") + R"(,"output_dir":"/proc/self/root)" +
           (tmp_ / "allowed" / "o3").string() + R"("})",
       "error: output_dir '/proc/self/root" + (tmp_ / "allowed" / "o3").string() + "'" + named},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ::testing::internal::CaptureStderr();
    const auto line = mcp::handle_line(call_line(r.tool, r.arguments), allowed_);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, failed(escaped(r.text)));
  }
  // These output directories lie inside `allowed`, so their absence shows that a refusal comes
  // before the tool creates anything, even where writing would have been permitted.
  for (const char* never : {"allowed/o1", "allowed/o2", "allowed/o3"}) EXPECT_FALSE(fs::exists(tmp_ / never)) << never;
  // Had the run written through the linked report, this outside file would now hold new balances
  // instead of its first line.
  EXPECT_EQ(read_file(tmp_ / "outside" / "reports" / "final_balances.csv"), "a\n");
  EXPECT_EQ(read_file(tmp_ / "outside" / "in" / "balances.csv"), "account_id,balance\n0,100\n");
}

TEST_F(ToolPaths, AllowsPathsInsideAndAnywhereWithoutTheOption) {
  struct Row {
    const char* name;
    bool confined;
    std::string output_dir;
  };
  // A dot-dot by itself is no ground for refusal: `allowed/in/../out2` comes out as
  // `allowed/out2`, and the same holds when the directory before it is missing. The last row leads
  // outside and succeeds because no policy is given.
  const Row rows[] = {
      {"inside", true, at("allowed/out1")},
      {"inside through dot-dot", true, at("allowed/in/../out2")},
      {"inside through a missing directory", true, at("allowed/new/../out3")},
      {"outside without the option", false, at("allowed/../outside/out4")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto args = R"({"input_dir":)" + at("allowed/in") + R"(,"output_dir":)" + r.output_dir + "}";
    ::testing::internal::CaptureStderr();
    const auto line = mcp::handle_line(call_line("bench", args), r.confined ? allowed_ : mcp::PathPolicy{});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, reply("bench complete"));
  }
  // Looks where the dot-dots lead, to see that the reports landed at the resolved place.
  EXPECT_TRUE(fs::exists(tmp_ / "allowed" / "out2" / "final_balances.csv"));
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "out4" / "final_balances.csv"));
  // Reads what the loop wrote: `allowed/link/out4` is `outside/out4` through the link. Both runs
  // had the same input, so their reports must agree.
  EXPECT_EQ(mcp::handle_line(call_line("validate", R"({"ref_dir":)" + at("allowed/out1") + R"(,"other_dir":)" +
                                                       at("allowed/link/out4") + "}"),
                             mcp::PathPolicy{}),
            reply("IDENTICAL"));
}

TEST(PathPolicy, RefusesAllowedDirectoriesThatAreNotThere) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  struct Row {
    std::string dir;
    std::string message;
  };
  // The texts end in the system's error for each case, with Linux's numbers: 2 for a missing
  // entry, 20 for a file where a directory is needed.
  const Row rows[] = {
      {(tmp / "missing").string(), "allowed directory " + (tmp / "missing").string() +
                                       ": No such file or directory (os error 2)"},
      {(tmp / "file").string(), "allowed directory " + (tmp / "file").string() + ": Not a directory (os error 20)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dir);
    // A usable directory comes first in the list, so one bad entry is enough to refuse the whole
    // policy.
    auto policy = mcp::path_policy({tmp.path().string(), r.dir});
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error().message, r.message);
  }
  // The second spelling, ending in `/.`, names the same directory.
  auto fine = mcp::path_policy({tmp.path().string(), tmp.path().string() + "/."});
  ASSERT_TRUE(fine.has_value());
  // Roots are stored in canonical form, and the duplicate is kept: two entries in, two equal roots
  // out. The expected value is canonicalised too, since the scratch path may itself run through a
  // link.
  EXPECT_EQ(fine->roots, std::vector<fs::path>(2, fs::canonical(tmp.path())));
}

}  // namespace
