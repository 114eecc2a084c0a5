// The executable as a user runs it: exit statuses, streams and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/version.h"
#include "main/cli.h"
#include "support/support.h"

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::TempDir;
using testing_support::write_job;

const std::string EXE = TALLYVEX_EXE;

// An empty run path entry makes the loader search the working directory,
// so running the build tree's executable beside a stray libcuda.so.1 would
// load it.
TEST(Cli, TheExecutableSearchesNoLibraryInTheWorkingDirectory) {
  const auto entries = testing_support::run_path_entries(TALLYVEX_EXE);
  ASSERT_FALSE(entries.empty()) << "no run path: the installed tool would not find its WebGPU library";
  // A lone dot names the working directory just as an empty entry does.
  for (const auto& e : entries) EXPECT_FALSE(e.empty() || e == ".") << "run path entry '" << e << "'";
}

// Fixes the exit status and the stream of short calls. Help and version that were asked for go to
// standard output with status 0; a call that lacks something gets status 2 and its text on
// standard error.
TEST(Cli, HelpVersionAndUsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool stdout_has_text;
    std::string stderr_prefix;  // "" means stderr must be empty
  };
  const Case cases[] = {
      {"no arguments", {}, 2, false, "Usage: tallyvex-core"},
      {"version", {"--version"}, 0, true, ""},
      {"short version", {"-V"}, 0, true, ""},
      {"help", {"--help"}, 0, true, ""},
      {"help subcommand", {"help", "bench"}, 0, true, ""},
      {"bench help", {"bench", "--help"}, 0, true, ""},
      {"db2 alone", {"db2"}, 2, false, "Import a DB2 schema"},
      {"unknown subcommand", {"frobnicate"}, 2, false, "error: "},
      {"bench without output dir", {"bench", "in"}, 2, false, "error: "},
      {"validate without other dir", {"validate", "--ref-dir", "a"}, 2, false, "error: "},
      {"option without value", {"bench", "a", "b", "--backend"}, 2, false, "error: "},
      {"empty path", {"bench", "", "b"}, 2, false, "error: "},
      {"unknown option", {"bench", "a", "b", "--fast"}, 2, false, "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(!r.out.empty(), c.stdout_has_text) << r.out;
    if (c.stderr_prefix.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.starts_with(c.stderr_prefix)) << r.err;
    }
    // The calls without arguments and with db2 alone print help text instead of an error line, so
    // they are left out here.
    if (c.stderr_prefix == "error: ") {
      EXPECT_NE(r.err.find("\nUsage: tallyvex-core"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(run({EXE, "--version"}).out, std::string("tallyvex-core ") + common::VERSION + "\n");
}

// `help` with no command is `--help`: the top-level help on standard output.
TEST(Cli, HelpWithoutACommandIsTheTopLevelHelp) {
  const auto help = run({EXE, "--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: tallyvex-core [OPTIONS] <COMMAND>\n")) << help.out;
  // The newline and two blanks make validate an entry of the command list and not a word in
  // running text.
  EXPECT_NE(help.out.find("\n  validate "), std::string::npos) << help.out;
  const auto bare = run({EXE, "help"});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, help.out);
  EXPECT_EQ(bare.err, "");
  // Named commands still get their own help, as with --help after them.
  for (std::vector<std::string> path : {std::vector<std::string>{"bench"}, {"db2", "import"}, {"mcp"}}) {
    SCOPED_TRACE(path.back());
    std::vector<std::string> via_help{EXE, "help"};
    via_help.insert(via_help.end(), path.begin(), path.end());
    std::vector<std::string> via_flag{EXE};
    via_flag.insert(via_flag.end(), path.begin(), path.end());
    via_flag.push_back("--help");
    // For db2 import the usage check looks for the first word alone, while the comparison with the
    // --help page covers the whole path.
    const auto a = run(via_help);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, run(via_flag).out);
    EXPECT_NE(a.out.find("Usage: tallyvex-core " + path.front()), std::string::npos) << a.out;
  }
}

// Every argument and option of both programs says what it is, in the
// command tree and on the help page printed for its command.
TEST(Cli, EveryArgumentAndOptionIsDescribed) {
  // A command still to be visited, with the words that lead to it from the program name. The
  // pointer reaches into tree, which has to stay alive and unchanged until the walk ends.
  struct Walk {
    std::vector<std::string> path;
    const cli::CommandInfo* command;
  };
  for (const cli::Program& program : {cli::Program{}, cli::Program{"tallyvex-core-mpi", true}}) {
    SCOPED_TRACE(program.name);
    const cli::CommandInfo tree = cli::command_tree(program);
    EXPECT_EQ(tree.name, program.name);
    // An explicit stack for a depth-first walk, begun at the root with an empty path, which stands
    // for the top-level help page.
    std::vector<Walk> todo{{{}, &tree}};
    std::size_t described = 0;
    while (!todo.empty()) {
      // Copied, because pop_back() destroys the element and the loop below pushes new ones.
      const Walk walk = todo.back();
      todo.pop_back();
      for (const auto& sub : walk.command->subcommands) {
        auto path = walk.path;
        path.push_back(sub.name);
        todo.push_back({path, &sub});
        EXPECT_FALSE(sub.description.empty()) << "command " << sub.name;
      }
      // The page the program prints for this command.
      std::string page;
      // EXE is the plain program, so for the MPI one the page stays empty and its descriptions are
      // checked in the tree alone.
      if (std::string(program.name) == cli::NAME) {
        std::vector<std::string> argv{EXE};
        argv.insert(argv.end(), walk.path.begin(), walk.path.end());
        argv.push_back("--help");
        page = run(argv).out;
      }
      // A positional argument has no names and is reported by its placeholder. The description
      // must stand on the page in one piece; a page that broke it over two lines would fail here.
      auto check = [&](const cli::OptionInfo& option) {
        const std::string what = option.names.empty() ? option.value_name : option.names.back();
        EXPECT_FALSE(option.description.empty()) << what << " of '" << walk.command->name << "' has no description";
        if (!page.empty()) {
          EXPECT_NE(page.find(option.description), std::string::npos) << what << "\n" << page;
        }
        ++described;
      };
      for (const auto& option : walk.command->options) check(option);
      for (const auto& positional : walk.command->positionals) check(positional);
    }
    EXPECT_GE(described, 5u);  // the tree was walked at all
  }
}

// `bench --help` names the files a job reads and writes and shows one run,
// which the parser takes as it stands.
TEST(Cli, BenchHelpNamesTheFilesAndARunnableExample) {
  const auto help = run({EXE, "bench", "--help"});
  ASSERT_EQ(help.status, 0);
  for (const char* name : {"balances.csv", "transactions.csv", "final_balances.csv", "summary_report.csv"}) {
    EXPECT_NE(help.out.find(name), std::string::npos) << name << " not named:\n" << help.out;
  }
  const std::size_t at = help.out.find("Example:\n  ");
  ASSERT_NE(at, std::string::npos) << help.out;
  std::vector<std::string> words;
  // The 11 characters skipped are the 8 of "Example:", the newline and the indent of two; the
  // command runs from there to the end of its line.
  std::string line = help.out.substr(at + 11, help.out.find('\n', at + 11) - (at + 11));
  // Splits at single blanks, with no quoting. At the last word find() gives npos, min() turns that
  // into line.size(), and from becomes size + 1, which ends the loop: "a b" gives the words at 0
  // and 2 and stops at 4.
  for (std::size_t from = 0; from < line.size();) {
    const std::size_t blank = std::min(line.find(' ', from), line.size());
    words.push_back(line.substr(from, blank - from));
    from = blank + 1;
  }
  // The program, the command and two directories make four words at least.
  ASSERT_GE(words.size(), 4u) << line;
  EXPECT_EQ(words.front(), cli::NAME);
  // The pointers go into the strings held by words, so words must not grow or change while argv is
  // in use.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  const auto parsed = cli::parse(static_cast<int>(argv.size()), argv.data());
  ASSERT_TRUE(parsed.has_value()) << line << "\n" << parsed.error().text;
  EXPECT_EQ(parsed->cmd, cli::Cmd::bench);
  EXPECT_FALSE(parsed->input_dir.empty());
  EXPECT_FALSE(parsed->output_dir.empty());
}

// Every usage error: what went wrong in our words, the usage of the command
// it concerns (required options named, one <PLACEHOLDER> style), a "did you
// mean" when a command or option is close, and the pointer to --help.
TEST(Cli, UsageErrorsNameTheProblem) {
  // One call and the pieces of its message; the loop joins them and compares standard error as a
  // whole.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line, after "error: "
    std::string tip;    // the suggestion, if any
    std::string usage;  // after "Usage: tallyvex-core"
  };
  const std::string BENCH = " bench [OPTIONS] <INPUT_DIR> <OUTPUT_DIR>";
  const std::string VALIDATE = " validate [OPTIONS] --ref-dir <REF_DIR> --other-dir <OTHER_DIR>";
  const std::string IMPORT = " db2 import --schema <SCHEMA> --del <DEL> --out <OUT>";
  const std::string TOP = " [OPTIONS] <COMMAND>";
  // An empty value after = counts as missing, as in --schema=, whereas an empty path given as its
  // own argument is an invalid value. The -1 after --adapter is taken as its value and not as an
  // option. After -- the words are plain arguments, so "bench -- in" lacks just the output
  // directory. --backnd is one letter short of --backend and gets a tip; --fast resembles no
  // option and gets none.
  const Case cases[] = {
      {{"validate", "--ref-dir", "a"}, "missing required option --other-dir <OTHER_DIR>", "", VALIDATE},
      {{"validate", "--other-dir", "b"}, "missing required option --ref-dir <REF_DIR>", "", VALIDATE},
      {{"bench", "in"}, "missing required argument <OUTPUT_DIR>", "", BENCH},
      {{"bench"}, "missing required argument <INPUT_DIR>", "", BENCH},
      {{"db2", "import", "--schema", "s", "--out", "o"}, "missing required option --del <DEL>", "", IMPORT},
      {{"bench", "a", "b", "--backend"}, "missing value for option --backend <BACKEND>", "", BENCH},
      {{"db2", "import", "--schema", "s", "--del", "d", "--out"}, "missing value for option --out <OUT>", "", IMPORT},
      {{"mcp", "--allow-dir"}, "missing value for option --allow-dir <DIR>", "", " mcp [OPTIONS]"},
      {{"bench", "a", "b", "--adapter="}, "missing value for option --adapter <ADAPTER>", "", BENCH},
      {{"db2", "import", "--schema=", "--del", "d", "--out", "o"}, "missing value for option --schema <SCHEMA>", "",
       IMPORT},
      {{"bench", "a", "b", "--strict=maybe"}, "invalid value 'maybe' for --strict: give the flag without a value", "",
       BENCH},
      // A mistyped option is named before the arguments it left missing.
      {{"bench", "-x"}, "unknown option '-x'", "", BENCH},
      {{"bench", "--", "in"}, "missing required argument <OUTPUT_DIR>", "", BENCH},
      {{"validate", "--ref-dir", "a", "--other", "b"}, "unknown option '--other'", "", VALIDATE},
      {{"bench", "--adapter=", "a", "b"}, "missing value for option --adapter <ADAPTER>", "", BENCH},
      {{"bench", "a", "b", "--backend", "x", "--backend", "y"}, "option --backend <BACKEND> given more than once", "",
       BENCH},
      {{"bench", "a", "b", "c"}, "unexpected argument 'c'", "", BENCH},
      {{"bench", "a", "b", "c", "d", "e"}, "unexpected arguments 'c', 'd', 'e'", "", BENCH},
      {{"mcp", "x"}, "unexpected argument 'x'", "", " mcp [OPTIONS]"},
      {{"validate", "--ref-dir", "a", "--other-dir", "b", "--", "c"}, "unexpected argument 'c'", "", VALIDATE},
      {{"bench", "a", "b", "--fast"}, "unknown option '--fast'", "", BENCH},
      {{"bench", "a", "b", "--backnd", "cpu"}, "unknown option '--backnd'", "--backend", BENCH},
      {{"--verison"}, "unknown option '--verison'", "--version", TOP},
      {{"frobnicate"}, "unknown command 'frobnicate'", "", TOP},
      {{"valdate"}, "unknown command 'valdate'", "validate", TOP},
      {{"bnech", "a", "b"}, "unknown command 'bnech'", "bench", TOP},
      {{"db2", "imprt"}, "unknown command 'imprt'", "import", " db2 <COMMAND>"},
      {{"help", "mpc"}, "unknown command 'mpc'", "mcp", " help [COMMAND]..."},
      {{"bench", "", "b"}, "invalid value '' for <INPUT_DIR>: a path must not be empty", "", BENCH},
      {{"validate", "--ref-dir", "a", "--other-dir", ""}, "invalid value '' for --other-dir <OTHER_DIR>: a path must not be empty",
       "", VALIDATE},
      {{"mcp", "--allow-dir", ""}, "invalid value '' for --allow-dir <DIR>: a path must not be empty", "",
       " mcp [OPTIONS]"},
      {{"bench", "a", "b", "--threads", "0"},
       "invalid value '0' for --threads <THREADS>: expected a whole number of threads from 1 to 1024", "", BENCH},
      {{"bench", "a", "b", "--threads=many"},
       "invalid value 'many' for --threads <THREADS>: expected a whole number of threads from 1 to 1024", "", BENCH},
      {{"bench", "a", "b", "--threads"}, "missing value for option --threads <THREADS>", "", BENCH},
      {{"bench", "a", "b", "--adapter", "-1"},
       "invalid value '-1' for --adapter <ADAPTER>: expected an unsigned integer (decimal digits, at most "
       "18446744073709551615)",
       "", BENCH},
  };
  for (const auto& c : cases) {
    // The brackets keep empty arguments visible in a failure: the call with an empty input path
    // shows as [bench] [] [b].
    std::string typed;
    for (const auto& a : c.args) typed += " [" + a + "]";
    SCOPED_TRACE(typed);
    std::vector<std::string> argv{EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The tip brings its own blank line, so without one the usage follows the error after a single
    // empty line.
    const std::string tip = c.tip.empty() ? "" : "  tip: did you mean '" + c.tip + "'?\n\n";
    EXPECT_EQ(r.err, "error: " + c.error + "\n\n" + tip + "Usage: tallyvex-core" + c.usage +
                         "\n\nFor more information, try '--help'.\n");
  }
}

// The typos that get a suggestion have one letter missing, added or swapped with its neighbour:
// valdate, benchh, bnech. bnc is two letters short of bench and gets none, nor does an empty word.
// An exact name comes back as itself.
TEST(Cli, ClosestSuggestsOnlyLikelyTypos) {
  const std::vector<std::string> commands{"validate", "bench", "mcp", "db2", "help"};
  struct Case {
    const char* typed;
    const char* suggestion;
  };
  const Case cases[] = {
      {"validate", "validate"}, {"valdate", "validate"}, {"vaildate", "validate"}, {"bnech", "bench"},
      {"benchh", "bench"},      {"mpc", "mcp"},          {"db", "db2"},           {"hlep", "help"},
      {"x", ""},                {"bnc", ""},             {"frobnicate", ""},      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(cli::closest(c.typed, commands), c.suggestion);
  }
}

// On a terminal, work that ends within a second shows no progress line: the
// terminal sees the tier's line alone (script gives the program a pseudo-
// terminal for all three streams).
TEST(Cli, ShortWorkOnATerminalShowsNoProgressLine) {
  if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) is not installed";
  TempDir dir;
  write_job(dir / "in", "id,b\n1,500\n", "h\n1,200,D\n");
  // script passes this string to a shell, which splits it at blanks, so the paths must contain
  // none.
  const std::string command = EXE + " bench " + (dir / "in").string() + " " + (dir / "out").string();
  // -e makes script return the command's own status, -q drops its start and end messages, and the
  // recording goes to /dev/null.
  auto r = run({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("cpu: ")) << r.out;
  // A line redrawn in place would need an escape sequence or a carriage return. find() gives the
  // first carriage return, so its place two from the end rules out an earlier one.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), r.out.size() - 2) << r.out;  // only the terminal's own CR LF at the end
}

TEST(Cli, AdapterValues) {
  struct Case {
    std::string value;
    bool accepted;
  };
  // The range is that of 64 unsigned bits: 2^64 - 1 is taken and 2^64 refused. A leading plus is
  // accepted, while a minus, blanks, hex and exponents are not.
  const Case cases[] = {
      {"0", true},     {"+5", true},   {"18446744073709551615", true},
      {"-1", false},   {"0x10", false}, {" 5", false}, {"", false}, {"+", false},
      {"18446744073709551616", false}, {"5 ", false}, {"1e3", false},
  };
  TempDir dir;
  write_job(dir / "in", "id,b\n0,1\n", "h\n0,1,D\n");
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    // The value is an argument of its own, so the empty string and those with blanks reach the
    // parser as they are.
    auto r = run({EXE, "bench", (dir / "in").string(), (dir / "out").string(), "--adapter", c.value});
    // The cpu backend ignores the adapter, so an accepted value runs the job.
    EXPECT_EQ(r.status, c.accepted ? 0 : 2) << r.err;
    if (!c.accepted) {
      EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    }
  }
}

// --threads sets the chunk count, also past the cap of 8 that the default
// keeps, and every count writes the same reports; what is not a count from
// 1 to 1024 is a usage error.
TEST(Cli, ThreadsSetTheChunkCount) {
  struct Case {
    std::string value;
    int threads;  // 0: refused
  };
  // 18446744073709551617 is 2^64 + 1 and would pass as a valid 1 if the parser let it wrap.
  const Case cases[] = {
      {"1", 1},  {"3", 3},  {"+2", 2}, {"12", 12}, {"1024", 1024}, {"0", 0},    {"-1", 0},
      {"", 0},   {"x", 0},  {"2.5", 0}, {" 4", 0}, {"1025", 0},    {"18446744073709551617", 0},
  };
  TempDir dir;
  testing_support::generate_job(dir / "in", 50, 3000, 5);
  // The reference run leaves --threads out, so the default count is compared with the chosen ones
  // too.
  ASSERT_EQ(run({EXE, "bench", (dir / "in").string(), (dir / "ref").string()}).status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    // Without this the reports of the case before could pass for this one's, and the directory
    // would exist even when the value is refused.
    std::filesystem::remove_all(dir / "out");
    auto r = run({EXE, "bench", (dir / "in").string(), (dir / "out").string(), "--threads", c.value});
    if (c.threads == 0) {
      EXPECT_EQ(r.status, 2);
      // An empty value may be called invalid or missing; both wordings are accepted here.
      EXPECT_TRUE(r.err.starts_with("error: invalid value '" + c.value + "' for --threads <THREADS>: ") ||
                  (c.value.empty() && r.err.starts_with("error: missing value for option --threads")))
          << r.err;
      // A usage error has to come before any work, so not even the output directory is made.
      EXPECT_FALSE(std::filesystem::exists(dir / "out"));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    // The line shows the parsed number, so +2 appears as 2.
    EXPECT_TRUE(r.out.starts_with("cpu: " + std::to_string(c.threads) + " threads, ")) << r.out;
    EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), read_file(dir / "ref" / "final_balances.csv"));
    EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"), read_file(dir / "ref" / "summary_report.csv"));
  }
}

// Backend names are matched with their case: GPU is not gpu and, like foo, runs the cpu tier with
// status 0 and no warning.
TEST(Cli, BenchRunsTheCpuTierForEveryOtherBackendName) {
  TempDir dir;
  write_job(dir / "in", "id,b\n1,500\n2,300\n", "h\n1,200,D\n2,100,W\n1,50,W\n");
  for (std::string backend : {"", "cpu", "CPU", "foo", "GPU", "Cuda"}) {
    SCOPED_TRACE(backend);
    std::vector<std::string> argv{EXE, "bench", (dir / "in").string(), (dir / "out").string()};
    // The empty entry stands for a call without --backend.
    if (!backend.empty()) argv.insert(argv.end(), {"--backend", backend});
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("cpu: ")) << r.out;
    EXPECT_EQ(r.err, "");
    // Account 1 ends at 500 + 200 - 50 = 650 and account 2 at 300 - 100 = 200. Slot 0 is listed
    // although balances.csv does not name it, because the table starts at 0.
    EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), "ACCOUNT_ID,BALANCE_CENTS\n0,0\n1,650\n2,200\n");
  }
}

// taskset -c 0 leaves the program one CPU, and the default count has to follow that mask and not
// the number of CPUs in the machine. CPU 0 must be one the test itself may use.
TEST(Cli, ChunkCountFollowsTheAffinityMask) {
  TempDir dir;
  testing_support::generate_job(dir / "in", 50, 1000, 3);
  auto one = run({"/usr/bin/taskset", "-c", "0", EXE, "bench", (dir / "in").string(), (dir / "one").string()});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(one.out.starts_with("cpu: 1 threads, ")) << one.out;
  auto all = run({EXE, "bench", (dir / "in").string(), (dir / "all").string()});
  ASSERT_EQ(all.status, 0) << all.err;
  // The unpinned run may split the input differently, so this also shows that the reports do not
  // depend on the default count.
  auto v = run({EXE, "validate", "--ref-dir", (dir / "one").string(), "--other-dir", (dir / "all").string()});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "IDENTICAL\n");
  EXPECT_EQ(v.err, "");
}

// Failures of the work itself give status 1 and a message that starts with a capital "Error:",
// apart from usage errors with status 2 and "error:". Differences found by validate also give
// status 1, but are listed without a prefix.
TEST(Cli, ErrorsAndStatuses) {
  TempDir dir;
  // The first job has a transaction header and no rows. The second has a balance row with one
  // field too many. In the third, balances.csv holds id 0 alone, so account 7 has no slot.
  write_job(dir / "in", "id,b\n0,1\n", "h\n");
  write_job(dir / "bad", "h1,h2\n1,2\n3,4,5\n", "h\n0,1,D\n");
  write_job(dir / "slot", "id,b\n0,1\n", "h\n7,1,D\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"missing input", {"bench", (dir / "nope").string(), (dir / "o1").string()}, 1,
       "Error: No such file or directory (os error 2)\n"},
      {"no rows", {"bench", (dir / "in").string(), (dir / "o2").string()}, 1, "Error: no rows parsed\n"},
      {"bad balances", {"bench", (dir / "bad").string(), (dir / "o3").string()}, 1,
       "Error: CSV error: record 2 (line: 3, byte: 10): found record with 3 fields, but the previous record has 2 "
       "fields\n"},
      {"row without a slot", {"bench", (dir / "slot").string(), (dir / "o4").string()}, 1,
       "Error: transactions.csv line 2: account 7 is out of range (balances.csv has 1 account slots)\n"},
      {"validate differences", {"validate", "--ref-dir", (dir / "x").string(), "--other-dir", (dir / "y").string()}, 1,
       "final_balances.csv: reference missing in " + (dir / "x").string() +
           "\nsummary_report.csv: reference missing in " + (dir / "x").string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// What a command prints on standard output is its answer: when it cannot be
// written (a full device, a closed descriptor) the command fails, and the
// outputs it has already put in place stay.
TEST(Cli, AFailedWriteToStandardOutputFailsTheCommand) {
  TempDir dir;
  write_job(dir / "in", "id,b\n1,500\n", "h\n1,200,D\n");
  ASSERT_EQ(run({EXE, "bench", (dir / "in").string(), (dir / "ref").string()}).status, 0);
  // One column a and one record x, which the import turns into a header line a and a line x.
  testing_support::write_file(dir / "s.json", R"([{"name":"a","db2_type":"CHAR"}])");
  testing_support::write_file(dir / "d.del", "x\n");
  const std::string finals = read_file(dir / "ref" / "final_balances.csv");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::filesystem::path output;  // written before the failing line; empty: none
    std::string content;
  };
  const Case cases[] = {
      {"version", {"--version"}, {}, ""},
      {"short version", {"-V"}, {}, ""},
      {"help", {"--help"}, {}, ""},
      {"help subcommand", {"help", "bench"}, {}, ""},
      {"command help", {"validate", "-h"}, {}, ""},
      {"validate", {"validate", "--ref-dir", (dir / "ref").string(), "--other-dir", (dir / "ref").string()}, {}, ""},
      {"bench", {"bench", (dir / "in").string(), (dir / "out").string()}, dir / "out" / "final_balances.csv", finals},
      {"db2 import",
       {"db2", "import", "--schema", (dir / "s.json").string(), "--del", (dir / "d.del").string(), "--out",
        (dir / "out.csv").string()},
       dir / "out.csv",
       "a\nx\n"},
  };
  // /dev/full can be opened but fails when written to, while >&- starts the program with
  // descriptor 1 closed, so the error comes from two different causes.
  const std::pair<const char*, std::string> sinks[] = {
      {">/dev/full", "No space left on device (os error 28)"},
      {">&-", "Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    for (const auto& [redirect, reason] : sinks) {
      SCOPED_TRACE(std::string(c.name) + " " + redirect);
      // A file left by the run before would hide that this one wrote nothing.
      if (!c.output.empty()) std::filesystem::remove(c.output);
      // sh takes the first word after the script as $0, here the executable, and the rest from $1
      // on: "validate -h" runs as exec "$0" "$1" "$2" with the redirection behind it. The quotes
      // keep blanks inside an argument, and exec makes the status the program's own. A case can
      // have nine arguments at most, since $10 is read as $1 followed by 0; the longest here has
      // eight.
      std::string script = "exec \"$0\"";
      for (std::size_t i = 0; i < c.args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
      std::vector<std::string> argv{"/bin/sh", "-c", script + " " + redirect, EXE};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      auto r = run(argv);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: cannot write standard output: " + reason + "\n");
      if (!c.output.empty()) {
        EXPECT_EQ(read_file(c.output), c.content);
      }
    }
  }
}

TEST(Cli, StrictRefusesWhatTheLenientRulesRead) {
  TempDir dir;
  write_job(dir / "in", "id,bal\n0,0\n1,500\n2,300\n", "acct,amt,kind\n1,200,D\n2,100,W\n1,50,X\n");
  const std::string in = (dir / "in").string();
  const std::string out = (dir / "out").string();
  auto lenient = run({EXE, "bench", in, out});
  ASSERT_EQ(lenient.status, 0) << lenient.err;
  const std::string finals = read_file(dir / "out" / "final_balances.csv");
  const std::string summary = read_file(dir / "out" / "summary_report.csv");
  // For account 1 the row holds deposits of 200, withdrawals of 50, two transactions and 500 + 200
  // - 50 = 650.
  EXPECT_NE(summary.find("\n1,200,50,2,650\n"), std::string::npos) << summary;  // X read as a withdrawal

  for (const std::string backend : {"cpu", "gpu"}) {
    SCOPED_TRACE(backend);
    auto strict = run({EXE, "bench", in, out, "--strict", "--backend", backend});
    // The skip leaves the whole test, not just this pass; cpu stands first in the list, so it has
    // been checked by then.
    if (backend == "gpu" && strict.err.find("cannot load the WebGPU library") != std::string::npos) {
      GTEST_SKIP() << "no WebGPU implementation on this machine: the gpu backend was not checked";
    }
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.err, "Error: transactions.csv line 4: kind \"X\" does not start with D or W\n");
    // The earlier run's reports stay as they were.
    EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), finals);
    EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"), summary);
  }

  auto help = run({EXE, "bench", "--help"});
  EXPECT_NE(help.out.find("--strict"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Refuse malformed input instead of reading it by the lenient rules"), std::string::npos)
      << help.out;
}

}  // namespace

namespace {

// The warning goes to standard error and the status stays 0, so a script that reads standard
// output still finds the cpu line at its start.
TEST(Cli, BenchSaysOnStandardErrorWhatItSkipped) {
  TempDir dir;
  // The skipped rows come right after the first data row, far before any
  // chunk boundary of up to 8 chunks, so no chunk begins with one of them.
  std::string rows;
  for (int i = 0; i < 100; ++i) rows += std::to_string(i % 2) + "," + std::to_string(i) + ",D\n";
  write_job(dir / "skips", "id,bal\n0,0\n1,500\n", "acct,amt,kind\n1,200,D\n1,5,D,x\n1\n" + rows);
  // The same rows without the two bad ones; this run has to stay silent and give an equal summary.
  write_job(dir / "clean", "id,bal\n0,0\n1,500\n", "acct,amt,kind\n1,200,D\n" + rows);
  auto skips = run({EXE, "bench", (dir / "skips").string(), (dir / "o1").string()});
  EXPECT_EQ(skips.status, 0);
  EXPECT_EQ(skips.err, "warning: skipped 2 rows of transactions.csv (the first at line 3) that --strict refuses\n");
  EXPECT_EQ(skips.out.rfind("cpu: ", 0), 0u) << skips.out;
  auto clean = run({EXE, "bench", (dir / "clean").string(), (dir / "o2").string()});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.err, "");
  // The same reports as without the skipped rows.
  EXPECT_EQ(read_file(dir / "o1" / "summary_report.csv"), read_file(dir / "o2" / "summary_report.csv"));
}

}  // namespace
