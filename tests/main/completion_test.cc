// The shell completions as each shell runs them: the generated scripts are
// loaded into bash and fish and asked for candidates, and every script must
// parse in its shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "main/cli.h"
#include "main/completion.h"
#include "support/support.h"

namespace {

using testing_support::run;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

// The lines of `text`, sorted, without empty ones.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    if (end > from) lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

std::string shell(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin"}) {
    const std::filesystem::path path = std::filesystem::path(dir) / name;
    if (std::filesystem::exists(path)) return path.string();
  }
  return "";
}

// A working directory with one directory and one file, so that path
// completions show which of the two they offer.
struct Workspace {
  TempDir dir;
  std::filesystem::path script;
  Workspace(const std::string& file, const std::string& text) : script(dir / file) {
    write_file(script, text);
    std::filesystem::create_directory(dir / "work" );
    std::filesystem::create_directory(dir / "work" / "indir");
    write_file(dir / "work" / "schema.json", "{}");
  }
};

// What bash offers for the last word of `line` (a trailing blank starts an
// empty word), from the generated script alone.
std::vector<std::string> bash_complete(const Workspace& ws, const std::string& line) {
  std::vector<std::string> words;
  for (std::size_t from = 0; from <= line.size();) {
    const std::size_t blank = std::min(line.find(' ', from), line.size());
    words.push_back(line.substr(from, blank - from));
    from = blank + 1;
  }
  std::string array;
  for (const auto& w : words) array += " '" + w + "'";
  const std::string program = "source '" + ws.script.string() + "'\n" +
                              "COMP_WORDS=(" + array + ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                              "\n_tallyvex_core\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  RunOptions options;
  options.cwd = ws.dir / "work";
  const auto r = run({shell("bash"), "--norc", "--noprofile", "-c", program}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return sorted_lines(r.out);
}

const std::vector<std::string> COMMANDS{"bench", "db2", "help", "mcp", "validate"};

struct Case {
  std::string line;
  std::vector<std::string> offered;
  bool by_position = false;  // depends on how many positionals came before, which fish does not count
};

// Candidates for command names, option names, option values by kind, and
// positionals by position.
const Case CASES[] = {
    {"tallyvex-core ", COMMANDS},
    {"tallyvex-core be", {"bench"}},
    {"tallyvex-core -", {"--help", "--version", "-V", "-h"}},
    {"tallyvex-core bench --b", {"--backend"}},
    {"tallyvex-core bench in out --backend ", {"cpu", "cuda", "gpu"}},
    {"tallyvex-core bench --backend g", {"gpu"}},
    {"tallyvex-core bench --adapter ", {}},
    {"tallyvex-core bench ", {"indir"}},
    // The option's value is no positional: the first one is still to come.
    {"tallyvex-core bench --backend gpu ", {"indir"}},
    {"tallyvex-core bench --backend gpu in ", {"indir"}},
    {"tallyvex-core bench in out ", {}, true},
    {"tallyvex-core validate --ref-dir ", {"indir"}},
    {"tallyvex-core validate --ref-dir a --o", {"--other-dir"}},
    {"tallyvex-core mcp --allow-dir ", {"indir"}},
    {"tallyvex-core db2 ", {"import"}},
    {"tallyvex-core db2 import --schema ", {"indir", "schema.json"}},
    {"tallyvex-core db2 import --schema s --del d --o", {"--out"}},
    {"tallyvex-core help ", COMMANDS},
};

TEST(Completion, BashOffersWhatTheCommandDefinitionAccepts) {
  if (shell("bash").empty()) GTEST_SKIP() << "bash is not installed";
  const cli::CommandInfo tree = cli::command_tree();
  const Workspace ws("tallyvex-core", completion::bash_script(tree));
  for (const auto& c : CASES) {
    SCOPED_TRACE("[" + c.line + "]");
    EXPECT_EQ(bash_complete(ws, c.line), sorted(c.offered));
  }
  // Every command offers exactly its own options after a dash.
  struct Walk {
    std::string line;
    const cli::CommandInfo* command;
  };
  std::vector<Walk> todo{{"tallyvex-core ", &tree}};
  while (!todo.empty()) {
    const Walk walk = todo.back();
    todo.pop_back();
    std::vector<std::string> names;
    for (const auto& opt : walk.command->options) names.insert(names.end(), opt.names.begin(), opt.names.end());
    SCOPED_TRACE("[" + walk.line + "-]");
    EXPECT_EQ(bash_complete(ws, walk.line + "-"), sorted(names));
    for (const auto& sub : walk.command->subcommands) todo.push_back({walk.line + sub.name + " ", &sub});
  }
}

// fish's own completion engine, asked through `complete -C`.
TEST(Completion, FishOffersWhatTheCommandDefinitionAccepts) {
  if (shell("fish").empty()) GTEST_SKIP() << "fish is not installed (scripts/setup.sh installs it)";
  const Workspace ws("tallyvex-core.fish", completion::fish_script(cli::command_tree()));
  for (const auto& c : CASES) {
    if (c.by_position) continue;
    SCOPED_TRACE("[" + c.line + "]");
    RunOptions options;
    options.cwd = ws.dir / "work";
    const auto r = run({shell("fish"), "--no-config", "-c",
                        "source '" + ws.script.string() + "'; complete -C '" + c.line + "'"},
                       options);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each line is a candidate, then a tab and its description.
    std::vector<std::string> offered;
    for (const auto& l : sorted_lines(r.out)) offered.push_back(l.substr(0, l.find('\t')));
    // fish writes directories with their slash.
    for (auto& o : offered) {
      if (o.ends_with('/')) o.pop_back();
    }
    EXPECT_EQ(sorted(offered), sorted(c.offered));
  }
}

// Every script parses in its shell, also with descriptions that hold the
// shells' quoting characters.
TEST(Completion, EveryScriptParsesInItsShell) {
  cli::CommandInfo tricky{"tricky-tool", "", {}, {}, {}};
  tricky.subcommands.push_back(
      {"run", "It's [really] \"quoted\": a\\b $HOME `x`", {{{"--name"}, "NAME", "a 'name' [x]:y", cli::ValueKind::text, {}, false}},
       {{{}, "DIR", "the 'dir'", cli::ValueKind::directory, {}, false}}, {}});
  struct Script {
    const char* shell;
    std::vector<std::string> check;  // the shell's arguments that parse without running
    std::string (*write)(const cli::CommandInfo&);
  };
  const Script scripts[] = {
      {"bash", {"-n"}, completion::bash_script},
      {"zsh", {"-n"}, completion::zsh_script},
      {"fish", {"--no-execute"}, completion::fish_script},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.shell);
    if (shell(s.shell).empty()) {
      ADD_FAILURE() << s.shell << " is not installed (scripts/setup.sh installs it)";
      continue;
    }
    for (const auto& tree : {cli::command_tree(), tricky}) {
      SCOPED_TRACE(tree.name);
      TempDir dir;
      write_file(dir / "script", s.write(tree));
      std::vector<std::string> argv{shell(s.shell)};
      argv.insert(argv.end(), s.check.begin(), s.check.end());
      argv.push_back((dir / "script").string());
      const auto r = run(argv);
      EXPECT_EQ(r.status, 0) << r.err << testing_support::read_file(dir / "script");
      EXPECT_EQ(r.err, "");
    }
  }
  // The descriptions come through fish's quoting unchanged.
  if (!shell("fish").empty()) {
    TempDir dir;
    write_file(dir / "tricky.fish", completion::fish_script(tricky));
    const auto r = run({shell("fish"), "--no-config", "-c",
                        "source '" + (dir / "tricky.fish").string() + "'; complete -C 'tricky-tool '"});
    EXPECT_EQ(r.out, "run\tIt's [really] \"quoted\": a\\b $HOME `x`\n");
  }
}

}  // namespace
