// The command definition of tallyvex-core.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

inline constexpr const char* NAME = "tallyvex-core";
inline constexpr const char* VERSION = "0.4.1";

enum class Cmd { validate, bench, mcp, db2_import };

// The parsed command line.
struct Cli {
  Cmd cmd = Cmd::bench;
  std::string ref_dir, other_dir;                 // validate
  std::string input_dir, output_dir;              // bench
  std::string backend = "cpu";                    // bench
  std::uint64_t adapter = 0;                      // bench
  std::string schema, del, out;                   // db2 import
};

// Parses argv. Help, version and usage errors are printed here and end the
// process with their exit status (0 for help and version, 2 for errors).
[[nodiscard]] Cli parse(int argc, char** argv);

// Accepts an optional '+' and decimal digits up to 2^64 - 1.
[[nodiscard]] bool parse_adapter(const std::string& text, std::uint64_t& out);

}  // namespace cli
