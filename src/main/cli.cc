/*
 * Turns a command line into a Cli, or into a Stop that holds the text to print and the exit
 * status. parse builds a Definition, whose CLI11 options write into the Cli and into strings of
 * the Definition, runs the parser, then checks values that the parser accepted as plain text.
 * Parser exceptions end in run_parser, and parse_failure words them again from the command tree
 * and the raw arguments. command_tree builds the same Definition without parsing and returns it as
 * data, so help, errors and that description share one source.
 */
#include "main/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "common/atomic_file.h"
#include "common/file.h"

namespace cli {

// Takes one leading '+' and then digits only: "+7" and "007" give 7, while "", "+", "++7" and "-1"
// fail. `out` keeps its old value on failure.
bool parse_adapter(const std::string& text, std::uint64_t& out) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // The loop has left nothing but digits, so what can still fail is the size: from_chars reports a
  // value above 2^64 - 1 in `ec` and does not touch `out`.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool parse_threads(const std::string& text, std::size_t& out) {
  std::uint64_t n = 0;
  // The range is tested on the 64-bit value, before the cast to size_t. `out` is written on
  // success only.
  if (!parse_adapter(text, n) || n == 0 || n > MAX_THREADS) return false;
  out = static_cast<std::size_t>(n);
  return true;
}

namespace {

// Edit distance with swaps of neighbouring letters counted as one edit, the
// commonest typo.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of `a` and the first j letters of `b`. Row
  // 0 and column 0 are the cost of inserting or deleting that many letters.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of deleting a letter, inserting one, and replacing one (free when the letters
      // are equal).
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The swap step looks back two letters on both sides, hence the bounds. For "bnech" and
      // "bench", d[3][3] becomes d[1][1] + 1 = 1, where replacing both letters would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string closest(std::string_view typed, const std::vector<std::string>& candidates) {
  std::string best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const auto& candidate : candidates) {
    const std::size_t distance = edit_distance(typed, candidate);
    // Strictly less, so the earlier candidate wins a tie.
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  // Short words get one edit, since two would change half of a four-letter word: "mpc" still finds
  // "mcp", but "mxx" finds nothing. With no candidates best_distance stays at its maximum and the
  // result is empty.
  const std::size_t limit = typed.size() <= 4 ? 1 : 2;
  return best_distance <= limit ? best : std::string();
}

namespace {

constexpr const char* ADAPTER_RULE = "expected an unsigned integer (decimal digits, at most 18446744073709551615)";
// Built from MAX_THREADS, so the text follows the limit that parse_threads applies.
const std::string THREADS_RULE = "expected a whole number of threads from 1 to " + std::to_string(MAX_THREADS);

// One placeholder style everywhere: <NAME>, the positional's own name or the
// option's value name.
std::string value_name(const CLI::Option& opt) { return opt.get_positional() ? opt.get_name() : opt.get_type_name(); }

std::string placeholder(const CLI::Option& opt) { return "<" + value_name(opt) + ">"; }

// Options with a value have a value name; flags (--help) have none.
bool takes_value(const CLI::Option& opt) { return !opt.get_positional() && !opt.get_type_name().empty(); }

// "--ref-dir <REF_DIR>" for an option with a value, "<INPUT_DIR>" for a
// positional.
std::string option_usage(const CLI::Option& opt) {
  return opt.get_positional() ? placeholder(opt) : opt.get_name() + " " + placeholder(opt);
}

std::string command_path(const CLI::App& app) {
  std::string path;
  // Walks from the command up to the root and puts each name in front, which gives "tallyvex-core
  // db2 import" for `import`.
  for (const CLI::App* a = &app; a != nullptr; a = a->get_parent()) {
    path = a->get_name() + (path.empty() ? "" : " " + path);
  }
  return path;
}

// "Usage: tallyvex-core validate --ref-dir <REF_DIR> --other-dir <OTHER_DIR>":
// the command path, [OPTIONS] when there are optional ones, then every
// required option, the positionals and <COMMAND> where one must follow.
std::string usage_line(const CLI::App& app) {
  std::string required;
  std::string positionals;
  bool optional = false;
  for (const CLI::Option* opt : app.get_options()) {
    // Without this a command whose one optional entry is the help flag would show [OPTIONS].
    if (opt == app.get_help_ptr()) continue;
    if (opt->get_positional()) {
      // A positional that takes several values gets dots; the optional one of `help` prints as
      // "[COMMAND]...".
      const bool many = opt->get_expected_max() > 1;
      positionals += " " + (opt->get_required() ? placeholder(*opt) : "[" + opt->get_name() + "]") + (many ? "..." : "");
    } else if (opt->get_required()) {
      required += " " + option_usage(*opt);
    } else {
      optional = true;
    }
  }
  std::string line = "Usage: " + command_path(app) + (optional ? " [OPTIONS]" : "") + required + positionals;
  // With an empty filter get_subcommands lists the defined subcommands; called without an argument
  // it lists those that were parsed. Both forms are used in this code and must not be exchanged.
  if (!app.get_subcommands({}).empty()) line += " <COMMAND>";
  return line;
}

std::vector<std::string> subcommand_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options()) {
    // Positionals are left out because the names serve as suggestions for a mistyped word that
    // begins with '-'.
    if (!opt->get_positional()) names.push_back(opt->get_name());
  }
  return names;
}

// The help pages in the same placeholder style as the usage lines.
class Formatter final : public CLI::Formatter {
 public:
  // The name passed in is ignored, since usage_line builds the full command path itself.
  std::string make_usage(const CLI::App* app, std::string) const override { return usage_line(*app) + "\n"; }
  std::string make_option_name(const CLI::Option* opt, bool positional) const override {
    return positional ? placeholder(*opt) : CLI::Formatter::make_option_name(opt, false);
  }
  // Replaces CLI11's own notes after the name, such as its type and required marks, by the
  // placeholder alone.
  std::string make_option_opts(const CLI::Option* opt) const override {
    return takes_value(*opt) ? " " + placeholder(*opt) : std::string();
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    // The default string is empty unless define sets one; --adapter ends in "[default: 0]".
    if (!opt->get_default_str().empty()) desc += (desc.empty() ? "" : " ") + ("[default: " + opt->get_default_str() + "]");
    return desc;
  }
};

// The command tree and where its values land.
struct Definition {
  // The options of `app` hold references to strings of this struct and of the Cli, so both must
  // stay at their address for as long as `app` is used.
  CLI::App app;
  // The commands belong to `app`. validate, mcp, db2 and import stay null when the program is
  // bench_only, so code that reads them must test them first.
  CLI::App* validate = nullptr;
  CLI::App* bench = nullptr;
  CLI::App* mcp = nullptr;
  CLI::App* db2 = nullptr;
  CLI::App* import = nullptr;
  CLI::App* help = nullptr;
  // Kept as text so that check_values can word the error. The "0" is parsed there too when the
  // option is not given.
  std::string adapter_text = "0";
  std::string threads_text;  // empty: not given
  const CLI::Option* threads = nullptr;
  std::vector<std::string> help_path;
  struct Path {
    const CLI::App* command;
    const CLI::Option* option;
    const std::string* value;
  };
  std::vector<Path> paths;  // refused when empty
  // Null together with allow_dir when define_others has not run; check_values tests allow_dir
  // before it reads through this pointer.
  const std::vector<std::string>* allow_dirs = nullptr;
  const CLI::Option* allow_dir = nullptr;
  const CLI::Option* backend = nullptr;
  const CLI::Option* help_command = nullptr;
};

// An option registered here gains two things: check_values refuses it when it is given empty, and
// option_info describes it as a file or directory. `value` is kept by address and must outlive the
// Definition.
CLI::Option* add_path(Definition& d, CLI::App* app, const std::string& name, std::string& value,
                      const std::string& description = "") {
  CLI::Option* opt = app->add_option(name, value, description);
  d.paths.push_back({app, opt, &value});
  return opt;
}

void define_others(Definition& d, Cli& c);

// What `bench --help` adds below the options: the files a job reads and
// writes, and one run to copy.
std::string bench_footer(const Program& program) {
  const std::string example = std::string(program.name) + " bench in out --backend gpu";
  return "Reads INPUT_DIR/balances.csv and INPUT_DIR/transactions.csv; writes OUTPUT_DIR/final_balances.csv and\n"
         "OUTPUT_DIR/summary_report.csv.\n"
         "\n"
         "Example:\n"
         "  " + example;
}

void define(Definition& d, Cli& c, const Program& program) {
  CLI::App& app = d.app;
  app.name(program.name);
  app.formatter(std::make_shared<Formatter>());
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(program.name) + " " + VERSION, "Print version");
  // Zero subcommands are allowed so that parse can answer with the help page instead of a parser
  // error.
  app.require_subcommand(0, 1);
  // Options after a subcommand are looked up in that subcommand alone; "-V" typed after `bench`
  // does not reach the top level.
  app.fallthrough(false);

  if (!program.bench_only) {
    d.validate = app.add_subcommand("validate", "Byte-compare two output directories; exit 0 only when identical");
    add_path(d, d.validate, "--ref-dir", c.ref_dir,
             "Reference output directory, holding final_balances.csv and summary_report.csv")
        ->required()
        ->type_name("REF_DIR");
    add_path(d, d.validate, "--other-dir", c.other_dir, "Output directory compared with the reference")
        ->required()
        ->type_name("OTHER_DIR");
    add_path(d, d.validate, "--summary", c.summary,
             "Also write a JSON record of the comparison to FILE: both directories' report sizes and SHA-256 "
             "digests, and the verdict")
        ->type_name("FILE");
  }

  d.bench = app.add_subcommand("bench", "Run a tier and write byte-exact outputs");
  // Positionals are filled in the order they are added, so INPUT_DIR has to come before
  // OUTPUT_DIR.
  add_path(d, d.bench, "INPUT_DIR", c.input_dir,
           "Directory holding the job: balances.csv (opening balances) and transactions.csv (transaction log)")
      ->required();
  add_path(d, d.bench, "OUTPUT_DIR", c.output_dir,
           "Directory the reports final_balances.csv and summary_report.csv are written to (created with its "
           "parents when missing; earlier reports are replaced)")
      ->required();
  d.backend = d.bench
      ->add_option("--backend", c.backend,
                   "Tier to run: cpu (default), gpu (vendor-neutral GPU tier, works with any adapter), "
                   "cuda (NVIDIA devices)")
      ->type_name("BACKEND");
  d.bench
      ->add_option("--adapter", d.adapter_text,
                   "Index of the GPU adapter for the gpu backend, or the CUDA device ordinal for the cuda "
                   "backend (the run prints the chosen adapter with its index); the cpu backend ignores it")
      ->type_name("ADAPTER")
      ->default_str("0");
  d.bench->add_flag("--strict", c.strict, "Refuse malformed input instead of reading it by the lenient rules");
  // Has no default string: when the option is missing, threads_text stays empty and check_values
  // leaves c.threads as it was.
  d.threads = d.bench
                  ->add_option("--threads", d.threads_text,
                               "Threads that read transactions.csv, each its own chunk (default: the CPUs "
                               "available, at most 8; for a rank of an MPI job on the cpu backend, every CPU it "
                               "is bound to)")
                  ->type_name("THREADS");
  d.bench->footer(bench_footer(program));
  add_path(d, d.bench, "--summary", c.summary,
           "Once the reports are in place, write a JSON record of the run to FILE: version, tier, device, "
           "threads, mode, the inputs' and reports' sizes and SHA-256 digests, rows and seconds per phase")
      ->type_name("FILE");

  // Commands appear on the help page in the order they are added, which puts these before `help`.
  if (!program.bench_only) define_others(d, c);

  d.help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // Takes several words, so "help db2 import" stores both for help_command to follow.
  d.help_command = d.help->add_option("COMMAND", d.help_path, "The command (and subcommand) whose help to print");
}

// The commands tallyvex-core has beside validate and bench.
void define_others(Definition& d, Cli& c) {
  CLI::App& app = d.app;
  d.mcp = app.add_subcommand("mcp", "Minimal MCP server over stdio (tools: validate, bench)");
  // Without extra arguments one --allow-dir takes one value, and a word after it is not swallowed
  // into the list. Repeating the option adds further directories.
  d.allow_dir = d.mcp->add_option("--allow-dir", c.allow_dirs,
                                  "Confine the tools' paths to this directory (repeatable; without it any path is "
                                  "accepted)")
                    ->type_name("DIR")
                    ->allow_extra_args(false);
  d.allow_dirs = &c.allow_dirs;

  d.db2 = app.add_subcommand("db2", "Import a DB2 schema and DEL unload into canonical CSV");
  // A bare `db2` passes the parser, and parse then shows the help of `db2` as an error.
  d.db2->require_subcommand(0, 1);
  d.import = d.db2->add_subcommand("import", "Import a DB2 DEL unload using a schema into canonical CSV");
  add_path(d, d.import, "--schema", c.schema, "DB2 schema JSON (columns: name, db2_type, precision, scale, nullable, key)")
      ->required()
      ->type_name("SCHEMA");
  add_path(d, d.import, "--del", c.del, "DB2 DEL unload file")->required()->type_name("DEL");
  add_path(d, d.import, "--out", c.out, "Output CSV path")->required()->type_name("OUT");
}

// `app` decides which command's usage line follows the message. An empty suggestion, as closest
// returns when nothing is near, leaves the tip out.
Stop usage_error(const CLI::App& app, const std::string& message, const std::string& suggestion = "") {
  std::string text = "error: " + message + "\n\n";
  if (!suggestion.empty()) text += "  tip: did you mean '" + suggestion + "'?\n\n";
  text += usage_line(app) + "\n\nFor more information, try '--help'.\n";
  return {std::move(text), true, STATUS_USAGE};
}

Stop help_page(const CLI::App& app, bool as_error) {
  // Straight from the formatter: App::help would show the help of the
  // subcommand that was parsed instead (`help` itself, for `help`).
  std::string text = app.get_formatter()->make_help(&app, command_path(app), CLI::AppFormatMode::Normal);
  // The text is the same in both cases: help that was asked for succeeds, help shown because a
  // command is missing counts as a usage error.
  return {std::move(text), as_error, as_error ? STATUS_USAGE : STATUS_OK};
}

// The subcommand the parse reached: errors and --help refer to it.
const CLI::App& deepest_subcommand(const CLI::App& app) {
  const CLI::App* target = &app;
  // This form of get_subcommands gives the parsed ones. The tree allows at most one per level, so
  // front() follows the whole path: "db2 import" ends at `import`.
  for (auto subs = target->get_subcommands(); !subs.empty(); subs = target->get_subcommands()) target = subs.front();
  return *target;
}

std::string quoted_list(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "'" : ", '") + w + "'";
  return out;
}

Stop unexpected_arguments(const CLI::App& app, const CLI::App& target) {
  // Arguments no command took, in the order typed along the command path.
  std::vector<std::string> extras;
  // remaining() gives the leftovers of one level, so the loop collects them level by level down
  // the parsed path.
  for (const CLI::App* a = &app; a != nullptr;) {
    auto rest = a->remaining();
    extras.insert(extras.end(), rest.begin(), rest.end());
    auto subs = a->get_subcommands();
    a = subs.empty() ? nullptr : subs.front();
  }
  if (extras.empty()) return usage_error(target, "unexpected argument");
  const std::string& first = extras.front();
  // A lone "-" counts as a word, not as an option. The first leftover decides the kind of message,
  // and for an option or command it is the one that is named.
  if (first.size() > 1 && first[0] == '-') {
    return usage_error(target, "unknown option '" + first + "'", closest(first, option_names(target)));
  }
  // A command that has subcommands most likely got a misspelled one; otherwise the leftovers are
  // surplus words and are listed together.
  if (!target.get_subcommands({}).empty()) {
    return usage_error(target, "unknown command '" + first + "'", closest(first, subcommand_names(target)));
  }
  return usage_error(target, (extras.size() == 1 ? "unexpected argument " : "unexpected arguments ") + quoted_list(extras));
}

// The parser says only that an option's values did not fit; which option,
// and how, is read from what it counted and from the arguments.
Stop option_values_error(const CLI::App& target, int argc, char** argv) {
  for (const CLI::Option* opt : target.get_options()) {
    // The Throw policy marks options that may be given once, so a count above 1 explains the
    // parser's error. Options that collect values have another policy and are passed over.
    if (opt->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw && !opt->get_positional() && opt->count() > 1) {
      return usage_error(target, "option " + option_usage(*opt) + " given more than once");
    }
  }
  // A value is missing only when the option is the last argument (the
  // parser takes any following word as its value), or stands before "--".
  for (int i = argc - 1; i >= 1; --i) {
    // Looks from the end at the last argument that is not "--", then stops. For "bench in out
    // --backend" that is "--backend", which takes a value and has none.
    const std::string arg = argv[i];
    if (arg == "--") continue;
    const CLI::Option* opt = target.get_option_no_throw(arg);
    if (opt != nullptr && takes_value(*opt)) return usage_error(target, "missing value for option " + option_usage(*opt));
    break;
  }
  return usage_error(target, "an option is missing its value");
}

// A flag given a value it cannot take ("--strict=maybe"), named by its
// argument; nothing when no argument looks like that.
std::optional<Stop> flag_value_error(const CLI::App& target, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // After "--" words are positionals, even when they look like options.
    if (arg == "--") break;
    const std::size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string_view::npos) continue;
    const CLI::Option* opt = target.get_option_no_throw(std::string(arg.substr(0, eq)));
    // Options that take a value may be written with '=' and are not the cause. "--strict=maybe"
    // splits at index 8 into the flag "--strict" and the value "maybe".
    if (opt == nullptr || takes_value(*opt) || opt->get_positional()) continue;
    return usage_error(target, "invalid value '" + std::string(arg.substr(eq + 1)) + "' for " + opt->get_name() +
                                   ": give the flag without a value");
  }
  return std::nullopt;
}

// Whether an argument that no command took looks like an option.
bool stray_option(const CLI::App& app) {
  for (const CLI::App* a = &app; a != nullptr;) {
    for (const std::string& rest : a->remaining()) {
      // "--" only separates arguments and "-" is a plain word, so neither counts as an option.
      if (rest.size() > 1 && rest[0] == '-' && rest != "--") return true;
    }
    auto subs = a->get_subcommands();
    a = subs.empty() ? nullptr : subs.front();
  }
  return false;
}

// "--adapter=": the parser counts the empty value as none and takes the
// next argument in its place, so whatever it reports next is a consequence.
std::optional<Stop> empty_assignment(const CLI::App& target, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (!arg.starts_with("--") || !arg.ends_with('=')) continue;
    // Dropping the last byte leaves the name: "--adapter=" is looked up as "--adapter". A value
    // that itself ends in '=', as in "--summary=a=", gives "--summary=a", which names no option
    // and passes.
    const CLI::Option* opt = target.get_option_no_throw(std::string(arg.substr(0, arg.size() - 1)));
    if (opt != nullptr && takes_value(*opt)) return usage_error(target, "missing value for option " + option_usage(*opt));
  }
  return std::nullopt;
}

// Chooses one cause to report, and the order of the tests decides which. A test that finds no
// cause of its own falls through to the next, down to the parser's own text.
Stop parse_failure(const CLI::ParseError& e, const CLI::App& app, int argc, char** argv) {
  const CLI::App& target = deepest_subcommand(app);
  if (auto empty = empty_assignment(target, argc, argv)) return *empty;
  // An unknown option is named before what is missing: "bench -x" most
  // likely lacks its arguments because of the mistyped option.
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && stray_option(app)) {
    return unexpected_arguments(app, target);
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
    // With no such flag in the arguments, the error goes on to the later tests.
    if (auto flag = flag_value_error(target, argc, argv)) return *flag;
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    for (const CLI::Option* opt : target.get_options()) {
      // Options come in the order they were defined, so the first gap is named: "bench in" has its
      // INPUT_DIR and is told that <OUTPUT_DIR> is missing.
      if (!opt->get_required() || opt->count() > 0) continue;
      return usage_error(target, std::string(opt->get_positional() ? "missing required argument " : "missing required option ") +
                                     option_usage(*opt));
    }
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) return unexpected_arguments(app, target);
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) return option_values_error(target, argc, argv);
  // No other failure is expected from this command tree; keep the parser's
  // own words rather than lose the reason.
  return usage_error(target, e.what());
}

// Runs the parser. A help or version request, or a usage error, comes back
// as the Stop to print.
std::expected<void, Stop> run_parser(Definition& d, int argc, char** argv) {
  // The help and version exceptions derive from CLI::ParseError, so their handlers must stand
  // before the general one; otherwise a request for help would be reported as a usage error.
  try {
    d.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The deepest parsed command gives the page, so "bench --help" prints the help of `bench`.
    return std::unexpected(help_page(deepest_subcommand(d.app), false));
  } catch (const CLI::CallForVersion& e) {
    // For a version request what() holds the version line set in define.
    return std::unexpected(Stop{std::string(e.what()) + "\n", false, STATUS_OK});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(parse_failure(e, d.app, argc, argv));
  }
  return {};
}

// Values the parser takes as any string but the commands cannot use.
std::expected<void, Stop> check_values(const Definition& d, Cli& c) {
  for (const auto& path : d.paths) {
    // The count separates a path given as '' from an option left out: --summary may be missing but
    // not empty.
    if (path.option->count() > 0 && path.value->empty()) {
      return std::unexpected(usage_error(*path.command, "invalid value '' for " + option_usage(*path.option) +
                                                            ": a path must not be empty"));
    }
  }
  // The pointer is null in a bench_only program, which has no --allow-dir.
  if (d.allow_dir != nullptr && d.allow_dir->count() > 0) {
    for (const auto& dir : *d.allow_dirs) {
      if (dir.empty()) {
        return std::unexpected(usage_error(*d.mcp, "invalid value '' for " + option_usage(*d.allow_dir) +
                                                       ": a path must not be empty"));
      }
    }
  }
  // No count is tested here, unlike for --threads below: the default text "0" takes the same way
  // into c.adapter, and this is where c.adapter gets its value.
  if (d.bench->parsed() && !parse_adapter(d.adapter_text, c.adapter)) {
    return std::unexpected(usage_error(*d.bench, "invalid value '" + d.adapter_text + "' for --adapter <ADAPTER>: " +
                                                     ADAPTER_RULE));
  }
  if (d.bench->parsed() && d.threads->count() > 0 && !parse_threads(d.threads_text, c.threads)) {
    return std::unexpected(usage_error(*d.bench, "invalid value '" + d.threads_text + "' for " +
                                                     option_usage(*d.threads) + ": " + THREADS_RULE));
  }
  return {};
}

// `help [COMMAND]...`: the help of the named command, the top level's
// when none is named.
Stop help_command(const Definition& d) {
  // Goes one level down for each word: "help db2 import" moves from the top level to `db2` and
  // then to `import`. With no words the target stays at the top level.
  const CLI::App* target = &d.app;
  for (const auto& name : d.help_path) {
    const CLI::App* sub = nullptr;
    for (const CLI::App* candidate : target->get_subcommands({})) {
      if (candidate->get_name() == name) sub = candidate;
    }
    if (sub == nullptr) {
      // Suggestions come from the level reached so far, so "help db2 imprt" proposes 'import'.
      return usage_error(*d.help, "unknown command '" + name + "'", closest(name, subcommand_names(*target)));
    }
    target = sub;
  }
  return help_page(*target, false);
}

OptionInfo option_info(const Definition& d, const CLI::Option& opt) {
  OptionInfo info;
  if (!opt.get_positional()) {
    // The parser stores the names without dashes, so they are put back here.
    for (const auto& name : opt.get_snames()) info.names.push_back("-" + name);
    for (const auto& name : opt.get_lnames()) info.names.push_back("--" + name);
  }
  if (opt.get_positional() || takes_value(opt)) info.value_name = value_name(opt);
  info.description = opt.get_description();
  info.repeatable = opt.get_expected_max() > 1 || opt.get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
  // Options are recognised by address, here and in the tests below, so `opt` must belong to the
  // same Definition `d`.
  const bool path = &opt == d.allow_dir || std::ranges::any_of(d.paths, [&](const auto& p) { return p.option == &opt; });
  // The special cases come before the general one, because the backend, the command words and the
  // paths have a value name too and would otherwise be described as text. A plain flag matches no
  // branch and keeps the default kind.
  if (&opt == d.backend) {
    info.kind = ValueKind::choice;
    info.choices = BACKENDS;
  } else if (&opt == d.help_command) {
    info.kind = ValueKind::command;
  } else if (path) {
    // The placeholders name what a path must be: REF_DIR, DIR, SCHEMA.
    info.kind = info.value_name.ends_with("DIR") ? ValueKind::directory : ValueKind::file;
  } else if (!info.value_name.empty()) {
    info.kind = ValueKind::text;
  }
  return info;
}

CommandInfo command_info(const Definition& d, const CLI::App& app) {
  CommandInfo info{app.get_name(), app.get_description(), {}, {}, {}};
  for (const CLI::Option* opt : app.get_options()) {
    (opt->get_positional() ? info.positionals : info.options).push_back(option_info(d, *opt));
  }
  // The recursion ends at commands without subcommands; below the top level, `db2` is the one
  // command that goes deeper.
  for (const CLI::App* sub : app.get_subcommands({})) info.subcommands.push_back(command_info(d, *sub));
  return info;
}

}  // namespace

CommandInfo command_tree(const Program& program) {
  // Nothing is parsed here; the Cli merely gives the options variables to bind to.
  Cli c;
  auto d = std::make_unique<Definition>();
  define(*d, c, program);
  return command_info(*d, d->app);
}

std::expected<Cli, Stop> parse(int argc, char** argv, const Program& program) {
  // Declared before the Definition, so it outlives the options that refer to it.
  Cli c;
  auto d = std::make_unique<Definition>();
  define(*d, c, program);
  // Answered before the parser runs: a call without arguments gets the top-level help, as an
  // error.
  if (argc <= 1) return std::unexpected(help_page(d->app, true));
  if (auto parsed = run_parser(*d, argc, argv); !parsed) return std::unexpected(parsed.error());
  // `help` is answered before the value checks, which concern the other commands.
  if (d->help->parsed()) return std::unexpected(help_command(*d));
  if (auto checked = check_values(*d, c); !checked) return std::unexpected(checked.error());

  // Accepts null, since a bench_only program lacks some of the commands tested below.
  auto parsed = [](const CLI::App* command) { return command != nullptr && command->parsed(); };
  if (parsed(d->validate)) {
    c.cmd = Cmd::validate;
  } else if (parsed(d->bench)) {
    c.cmd = Cmd::bench;
  } else if (parsed(d->mcp)) {
    c.cmd = Cmd::mcp;
  } else if (parsed(d->import)) {
    // `import` has to be tested before `db2`: for "db2 import" both count as parsed, and the other
    // order would print the help of `db2` instead of running the import.
    c.cmd = Cmd::db2_import;
  } else if (parsed(d->db2)) {
    return std::unexpected(help_page(*d->db2, true));
  } else {
    return std::unexpected(help_page(d->app, true));
  }
  return c;
}

void prepare_process() {
  common::open_standard_descriptors();
  // With the signal ignored, a write to a pipe whose reader has gone fails with EPIPE, which the
  // writing code can handle, instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  common::remove_temporaries_on_signals();
}

}  // namespace cli
