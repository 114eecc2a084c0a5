/*
 * Renders a command tree as the text of a completion script for bash, zsh or fish. Each of the
 * three entry points first flattens the tree into a list of commands with their paths, then writes
 * shell text per command and returns the whole script as one string. What a value completes to is
 * decided in one place, `candidates`, which picks by kind from the `Spelling` the entry point
 * supplies. The bash script tracks the command path itself, the zsh one calls one function per
 * command, and the fish one is a flat list of conditional `complete` lines.
 */
#include "main/completion.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace completion {

namespace {

using cli::CommandInfo;
using cli::OptionInfo;
using cli::ValueKind;

// A command with the words that lead to it from the program ("db2 import").
struct Node {
  // Empty for the program itself. The pointer beside it borrows from the tree, which must stay
  // alive and unchanged while the node is used.
  std::string path;
  const CommandInfo* command;
};

// Depth first, a command before its subcommands: "", then "db2", then "db2 import". The empty path
// is special so that top-level names get no leading blank.
void collect(const CommandInfo& command, const std::string& path, std::vector<Node>& out) {
  out.push_back({path, &command});
  for (const auto& sub : command.subcommands) collect(sub, path.empty() ? sub.name : path + " " + sub.name, out);
}

std::vector<Node> nodes(const CommandInfo& program) {
  std::vector<Node> out;
  collect(program, "", out);
  return out;
}

// The words go in unquoted, so the caller quotes the result where its shell needs that. An empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : std::string(separator)) + w;
  return out;
}

// Direct children only; deeper commands are reached through their own node.
std::vector<std::string> subcommand_names(const CommandInfo& command) {
  std::vector<std::string> names;
  for (const auto& sub : command.subcommands) names.push_back(sub.name);
  return names;
}

// "tallyvex-core" -> "_tallyvex_core", a name shell functions can take.
std::string function_name(const std::string& program, const std::string& path = "") {
  // With the path "db2 import" this gives "_tallyvex_core_db2_import". Definitions and calls both
  // take their names from here, so they agree.
  std::string name = "_" + program + (path.empty() ? "" : "_" + path);
  for (char& ch : name) {
    if (ch == '-' || ch == ' ') ch = '_';
  }
  return name;
}

// Between single quotes: every quote closes, is escaped and reopens.
std::string single_quoted(std::string_view text) {
  // it's becomes 'it'\''s'. This suits bash and zsh; fish escapes differently and has
  // `fish_quoted`.
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// How one shell writes the candidates for each kind of value.
struct Spelling {
  std::string directory;
  std::string file;
  std::function<std::string(const std::string& words)> words;  // one of the blank-separated words
  // What stands where no candidates exist. It must still be valid in its place, hence a command in
  // bash and a blank in zsh.
  std::string nothing;
};

// `program` must be the root of the tree, because a value that names a command is completed from
// the root's subcommands, not from those of the command owning the option.
std::string candidates(const OptionInfo& option, const CommandInfo& program, const Spelling& shell) {
  switch (option.kind) {
    case ValueKind::directory:
      return shell.directory;
    case ValueKind::file:
      return shell.file;
    case ValueKind::choice:
      return shell.words(joined(option.choices));
    case ValueKind::command:
      return shell.words(joined(subcommand_names(program)));
    case ValueKind::none:
    case ValueKind::text:
      break;
  }
  return shell.nothing;
}

// ---- bash ----------------------------------------------------------------

// The words of one `case` pattern ("bench|--backend"|"bench|--adapter").
std::string case_pattern(const std::vector<std::string>& keys) {
  // The bars between the quoted keys separate alternatives, while the bar inside a key is literal.
  // Keys are not escaped, so they must hold nothing that is special between double quotes.
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "\"" : "|\"") + k + "\"";
  return out;
}


}  // namespace

// One pass over the commands fills five lists of `case` arms, which are then set into a fixed
// function body. For `tallyvex-core bench --backend g`, the key "|bench" sets cmd to bench,
// "bench|--backend" sets value to 1, and the arm for that option then offers the backend names
// starting with g.
std::string bash_script(const CommandInfo& program) {
  const std::string fn = function_name(program.name);
  const Spelling bash{fn + "_reply -d", fn + "_reply -f",
                      [&](const std::string& words) { return fn + "_reply -W " + single_quoted(words); }, "COMPREPLY=()"};
  const auto all = nodes(program);
  std::string transitions, value_options, values, options, positionals;
  for (const auto& node : all) {
    for (const auto& sub : node.command->subcommands) {
      const std::string to = node.path.empty() ? sub.name : node.path + " " + sub.name;
      // npos restarts because positionals are counted within the command just entered.
      transitions += "      " + case_pattern({node.path + "|" + sub.name}) + ") cmd=\"" + to + "\"; npos=0 ;;\n";
    }
    std::vector<std::string> names;
    for (const auto& opt : node.command->options) {
      names.insert(names.end(), opt.names.begin(), opt.names.end());
      // A flag is offered by name but stays out of the value patterns; otherwise the walk would
      // swallow the word after it as its value.
      if (opt.value_name.empty()) continue;
      std::vector<std::string> keys;
      for (const auto& n : opt.names) keys.push_back(node.path + "|" + n);
      value_options += (value_options.empty() ? "" : "|") + case_pattern(keys);
      values += "      " + case_pattern(keys) + ") " + candidates(opt, program, bash) + " ;;\n";
    }
    options += "      " + case_pattern({node.path}) + ") " + fn + "_reply -W " + single_quoted(joined(names)) + " ;;\n";
    // The star accepts whatever npos is. `case` takes the first arm that matches, so this one goes
    // ahead of the command's positionals.
    if (!node.command->subcommands.empty()) {
      positionals += "      " + case_pattern({node.path + "|"}) + "*) " + fn + "_reply -W " +
                     single_quoted(joined(subcommand_names(*node.command))) + " ;;\n";
    }
    for (std::size_t i = 0; i < node.command->positionals.size(); ++i) {
      const OptionInfo& pos = node.command->positionals[i];
      // A fixed positional matches its own index, as in "bench|0". A repeatable one drops the
      // index and takes a star, so it matches every count not caught by an earlier arm.
      const std::string key = node.path + "|" + (pos.repeatable ? "" : std::to_string(i));
      positionals += "      " + case_pattern({key}) + (pos.repeatable ? "*" : "") + ") " + candidates(pos, program, bash) + " ;;\n";
    }
  }
  // With nothing before the `)`, the generated `case` would be a syntax error.
  if (value_options.empty()) value_options = "\"\"";  // a pattern no word matches: the key has a '|'

  // The order of the arms matters. Options with a value come before the general "-" arm, which
  // would otherwise match them first and let their value be counted as a positional. The value
  // test likewise precedes the test for a leading "-", so a value starting with a dash is still
  // completed as a value.
  return "# bash completion for " + program.name + ", generated from its command definition.\n" +
         "# The candidates of `compgen ARGS` for the word being completed, one a line.\n" + fn +
         "_reply() { mapfile -t COMPREPLY < <(compgen \"$@\" -- \"$cur\"); }\n" + fn + "() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  # Walk the words before the cursor: the command path they name, how\n"
         "  # many positionals it has been given, and whether the last word is an\n"
         "  # option that takes a value.\n"
         "  local cmd='' npos=0 value=0 word i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=${COMP_WORDS[i]}\n"
         "    if ((value)); then value=0; continue; fi\n"
         "    case \"$cmd|$word\" in\n" +
         transitions + "      " + value_options + ") value=1 ;;\n" +
         "      *\"|-\"*) ;;\n"
         "      *) npos=$((npos + 1)) ;;\n"
         "    esac\n"
         "  done\n"
         "  if ((value)); then\n"
         "    case \"$cmd|$prev\" in\n" +
         values +
         "      *) COMPREPLY=() ;;\n"
         "    esac\n"
         "  elif [[ $cur == -* ]]; then\n"
         "    case \"$cmd\" in\n" +
         options +
         "    esac\n"
         "  else\n"
         "    case \"$cmd|$npos\" in\n" +
         positionals +
         "      *) COMPREPLY=() ;;\n"
         "    esac\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F " + fn + " " + program.name + "\n";
}

namespace {

// ---- zsh -----------------------------------------------------------------

// An option's description between the brackets of an _arguments form.
std::string zsh_bracketed(std::string_view text) {
  // An unescaped `]` would end the description early: "a [b]" becomes "a \[b\]".
  std::string out;
  for (char ch : text) {
    if (ch == '[' || ch == ']' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}


// One _arguments form per option and positional of `command`.
std::vector<std::string> zsh_forms(const CommandInfo& command, const CommandInfo& program) {
  // An empty action (a blank) shows the value's name and offers nothing.
  const Spelling zsh{"_files -/", "_files", [](const std::string& words) { return "(" + words + ")"; }, " "};
  std::vector<std::string> forms;
  for (const auto& opt : command.options) {
    std::string tail = "[" + zsh_bracketed(opt.description) + "]";
    // A valued option ends up as "[description]:INPUT_DIR:_files -/"; a flag stops after the
    // bracket.
    if (!opt.value_name.empty()) tail += ":" + opt.value_name + ":" + candidates(opt, program, zsh);
    if (opt.names.size() > 1) {
      // Either spelling excludes both: -h and --help are one option.
      forms.push_back("'(" + joined(opt.names) + ")'{" + joined(opt.names, ",") + "}" + single_quoted(tail));
    } else {
      // An option needs at least one name here. The star lets zsh offer a repeatable option again
      // after it has been used.
      forms.push_back(single_quoted((opt.repeatable ? "*" : "") + opt.names.front() + tail));
    }
  }
  for (std::size_t i = 0; i < command.positionals.size(); ++i) {
    const OptionInfo& pos = command.positionals[i];
    // _arguments counts positionals from 1, hence i + 1; the star stands for all remaining ones.
    forms.push_back(single_quoted((pos.repeatable ? std::string("*") : std::to_string(i + 1)) + ":" + pos.value_name +
                                  ":" + candidates(pos, program, zsh)));
  }
  return forms;
}

// A command without subcommands needs a single _arguments call. One with subcommands completes the
// first word from their names, then hands the rest to the function of the subcommand typed.
std::string zsh_function(const Node& node, const CommandInfo& program) {
  const CommandInfo& command = *node.command;
  auto forms = zsh_forms(command, program);
  std::string body;
  if (command.subcommands.empty()) {
    body = "  _arguments -s";
    for (const auto& form : forms) body += " \\\n    " + form;
    return function_name(program.name, node.path) + "() {\n" + body + "\n}\n";
  }
  forms.push_back("'1:command:->command'");
  // The double colon narrows `words` to the remaining arguments. So `$words[1]` below is the
  // subcommand, and the function called for it numbers its positionals from its own first
  // argument.
  forms.push_back("'*::argument:->argument'");
  body = "  local curcontext=$curcontext state line\n  _arguments -C -s";
  for (const auto& form : forms) body += " \\\n    " + form;
  body += "\n  case $state in\n    command)\n      local -a commands=(\n";
  // _describe splits each entry at the colon into the name and its description.
  for (const auto& sub : command.subcommands) body += "        " + single_quoted(sub.name + ":" + sub.description) + "\n";
  body += "      )\n      _describe -t commands command commands ;;\n    argument)\n      case $words[1] in\n";
  for (const auto& sub : command.subcommands) {
    // Must be built as `collect` builds it, or the call would name a function that is never
    // defined.
    const std::string path = node.path.empty() ? sub.name : node.path + " " + sub.name;
    body += "        " + sub.name + ") " + function_name(program.name, path) + " ;;\n";
  }
  body += "      esac ;;\n  esac\n";
  return function_name(program.name, node.path) + "() {\n" + body + "}\n";
}

// ---- fish ----------------------------------------------------------------

std::string fish_quoted(std::string_view text) {
  // Inside single quotes fish takes a backslash before a quote or a backslash, so the string need
  // not be closed and reopened.
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

// The condition under which `node`'s own options and subcommands apply: its
// path seen, none of its subcommands yet.
std::string fish_condition(const Node& node) {
  // Holds until a subcommand has been typed, so the program's own options are offered only before
  // it.
  if (node.path.empty()) return "__fish_use_subcommand";
  std::string condition;
  std::string_view rest = node.path;
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    // "db2 import" becomes "__fish_seen_subcommand_from db2; and __fish_seen_subcommand_from
    // import". For the last word `blank` is npos, and substr then takes all that is left.
    condition += (condition.empty() ? "" : "; and ") + std::string("__fish_seen_subcommand_from ") +
                 std::string(rest.substr(0, blank));
    // The npos case is handled apart because npos + 1 wraps to 0, which would leave `rest`
    // unchanged and the loop endless.
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  if (!node.command->subcommands.empty()) {
    condition += "; and not __fish_seen_subcommand_from " + joined(subcommand_names(*node.command));
  }
  return condition;
}


}  // namespace

std::string zsh_script(const CommandInfo& program) {
  // compinit reads the `#compdef` tag from the first line, so nothing may come before it.
  std::string out = "#compdef ";
  out += program.name;
  out += "\n# zsh completion for " + program.name + ", generated from its command definition.\n";
  for (const auto& node : nodes(program)) {
    out += '\n';
    out += zsh_function(node, program);
  }
  // The closing call runs the program's function when zsh autoloads the file, after the
  // definitions above it.
  return out + "\n" + function_name(program.name) + " \"$@\"\n";
}

std::string fish_script(const CommandInfo& program) {
  const std::string complete = "complete -c " + program.name;
  // Files are offered only where asked for (-F): the script turns them off
  // first.
  const Spelling fish{" -a '(__fish_complete_directories (commandline -ct))'", " -F",
                      [](const std::string& words) { return " -a " + fish_quoted(words); }, ""};
  // This `-f` carries no condition, so it holds for the whole program; a file value brings files
  // back with its own `-F`.
  std::string out = "# fish completion for " + program.name + ", generated from its command definition.\n" + complete +
                    " -f\n";
  for (const auto& node : nodes(program)) {
    const std::string when = " -n " + fish_quoted(fish_condition(node));
    for (const auto& sub : node.command->subcommands) {
      out += complete + when + " -a " + fish_quoted(sub.name) + " -d " + fish_quoted(sub.description) + "\n";
    }
    for (const auto& opt : node.command->options) {
      std::string names;
      // fish takes names without dashes: "--help" becomes "-l help" and "-h" becomes "-s h".
      for (const auto& n : opt.names) names += n.starts_with("--") ? " -l " + n.substr(2) : " -s " + n.substr(1);
      // -r: the option takes a value; -x: one that is not a file.
      const char* takes = opt.value_name.empty() ? "" : opt.kind == ValueKind::file ? " -r" : " -x";
      out += complete + when + names + takes + candidates(opt, program, fish) + " -d " + fish_quoted(opt.description) +
             "\n";
    }
    // fish does not count positionals: each kind of value is offered once.
    std::vector<std::string> offered;
    for (const auto& pos : node.command->positionals) {
      const std::string values = candidates(pos, program, fish);
      // Free text has no candidates and gets no line. Two directory positionals yield the same
      // text, so only the first is written, described by its own value name.
      if (values.empty() || std::find(offered.begin(), offered.end(), values) != offered.end()) continue;
      offered.push_back(values);
      out += complete + when + values + " -d " + fish_quoted(pos.value_name) + "\n";
    }
  }
  return out;
}

}  // namespace completion
