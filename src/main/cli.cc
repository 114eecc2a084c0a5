#include "main/cli.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace cli {

bool parse_adapter(const std::string& text, std::uint64_t& out) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

namespace {

const CLI::Validator NON_EMPTY_PATH(
    [](std::string& value) { return value.empty() ? std::string("a path must not be empty") : std::string(); },
    "");

const CLI::Validator ADAPTER_INDEX(
    [](std::string& value) {
      std::uint64_t v = 0;
      return parse_adapter(value, v) ? std::string()
                                     : "invalid value '" + value +
                                           "': expected an unsigned integer (decimal digits, at most "
                                           "18446744073709551615)";
    },
    "");

[[noreturn]] void usage_error(const CLI::App& app, const std::string& message) {
  std::string usage = "Usage: ";
  std::string path;
  for (const CLI::App* a = &app; a != nullptr; a = a->get_parent()) {
    path = a->get_name() + (path.empty() ? "" : " " + path);
  }
  usage += path;
  if (!app.get_options().empty()) usage += " [OPTIONS]";
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_positional()) usage += " <" + opt->get_name() + ">";
  }
  if (!app.get_subcommands({}).empty()) usage += " <COMMAND>";
  std::cerr << "error: " << message << "\n\n" << usage << "\n\nFor more information, try '--help'.\n";
  std::exit(2);
}

[[noreturn]] void print_help(const CLI::App& app, bool as_error) {
  // Name the whole command path in the usage line ("tallyvex-core db2 import").
  std::string parents;
  for (const CLI::App* a = app.get_parent(); a != nullptr; a = a->get_parent()) {
    parents = a->get_name() + (parents.empty() ? "" : " " + parents);
  }
  (as_error ? std::cerr : std::cout) << app.help(parents);
  std::exit(as_error ? 2 : 0);
}

}  // namespace

Cli parse(int argc, char** argv) {
  Cli c;
  CLI::App app{"", NAME};
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(NAME) + " " + VERSION, "Print version");
  app.require_subcommand(0, 1);
  app.fallthrough(false);

  CLI::App* validate = app.add_subcommand("validate", "Byte-compare two output directories; exit 0 only when identical");
  validate->add_option("--ref-dir", c.ref_dir)->required()->type_name("REF_DIR")->check(NON_EMPTY_PATH);
  validate->add_option("--other-dir", c.other_dir)->required()->type_name("OTHER_DIR")->check(NON_EMPTY_PATH);

  CLI::App* bench = app.add_subcommand("bench", "Run a tier and write byte-exact outputs");
  bench->add_option("INPUT_DIR", c.input_dir)->required()->type_name("PATH")->check(NON_EMPTY_PATH);
  bench->add_option("OUTPUT_DIR", c.output_dir)->required()->type_name("PATH")->check(NON_EMPTY_PATH);
  bench->add_option("--backend", c.backend,
                    "Tier to run: cpu (default), gpu (vendor-neutral GPU tier, works with any adapter), "
                    "cuda (NVIDIA devices)")
      ->type_name("BACKEND")
      ->capture_default_str();
  std::string adapter_text = "0";
  bench->add_option("--adapter", adapter_text,
                    "Index of the GPU adapter for the gpu backend (the run prints the chosen adapter with its "
                    "index); other backends ignore it: the cuda backend always uses CUDA device 0, so choose "
                    "another NVIDIA GPU with CUDA_VISIBLE_DEVICES (e.g. CUDA_VISIBLE_DEVICES=1)")
      ->type_name("ADAPTER")
      ->check(ADAPTER_INDEX)
      ->default_str("0");

  CLI::App* mcp = app.add_subcommand("mcp", "Minimal MCP server over stdio (tools: validate, bench)");

  CLI::App* db2 = app.add_subcommand("db2", "Import a DB2 schema and DEL unload into canonical CSV");
  db2->require_subcommand(0, 1);
  CLI::App* import = db2->add_subcommand("import", "Import a DB2 DEL unload using a schema into canonical CSV");
  import->add_option("--schema", c.schema, "DB2 schema JSON (columns: name, db2_type, precision, scale, nullable, key)")
      ->required()
      ->type_name("SCHEMA")
      ->check(NON_EMPTY_PATH);
  import->add_option("--del", c.del, "DB2 DEL unload file")->required()->type_name("DEL")->check(NON_EMPTY_PATH);
  import->add_option("--out", c.out, "Output CSV path")->required()->type_name("OUT")->check(NON_EMPTY_PATH);

  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_path;
  help->add_option("COMMAND", help_path);

  if (argc <= 1) print_help(app, true);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Show the help of the deepest subcommand that was named.
    const CLI::App* target = &app;
    for (;;) {
      auto subs = target->get_subcommands();
      if (subs.empty()) break;
      target = subs.front();
    }
    print_help(*target, false);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    // Report against the subcommand being parsed when there is one.
    const CLI::App* target = &app;
    for (;;) {
      auto subs = target->get_subcommands();
      if (subs.empty()) break;
      target = subs.front();
    }
    usage_error(*target, e.what());
  }

  if (help->parsed()) {
    const CLI::App* target = &app;
    for (const auto& name : help_path) {
      const CLI::App* sub = nullptr;
      try {
        sub = const_cast<CLI::App*>(target)->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
        usage_error(*help, "unrecognized subcommand '" + name + "'");
      }
      target = sub;
    }
    print_help(*target, false);
  }
  if (validate->parsed()) {
    c.cmd = Cmd::validate;
  } else if (bench->parsed()) {
    c.cmd = Cmd::bench;
    (void)parse_adapter(adapter_text, c.adapter);
  } else if (mcp->parsed()) {
    c.cmd = Cmd::mcp;
  } else if (db2->parsed()) {
    if (!import->parsed()) print_help(*db2, true);
    c.cmd = Cmd::db2_import;
  } else {
    print_help(app, true);
  }
  return c;
}

}  // namespace cli
