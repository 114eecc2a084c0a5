// tallyvex-core: parses the command line once, runs one command and turns its
// outcome into the exit status (0 success, 1 error or differences, 2 usage).
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "common/error.h"
#include "common/utf8.h"
#include "cpu/cpu_tier.h"
#include "cuda/cuda_tier.h"
#include "db2/import.h"
#include "gpu/gpu_tier.h"
#include "main/cli.h"
#include "mcp/server.h"
#include "validator/compare.h"

namespace {

common::Result<void> dispatch(const cli::Cli& c) {
  switch (c.cmd) {
    case cli::Cmd::bench:
      if (c.backend == "gpu") return gpu::run(c.input_dir, c.output_dir, c.adapter);
      if (c.backend == "cuda") return cuda::run(c.input_dir, c.output_dir, c.adapter);
      return cpu::run(c.input_dir, c.output_dir);
    case cli::Cmd::validate: {
      auto diffs = validator::compare_outputs(c.ref_dir, c.other_dir);
      if (!diffs) return std::unexpected(diffs.error());
      if (diffs->empty()) {
        std::cout << "IDENTICAL\n" << std::flush;
        return {};
      }
      for (const auto& d : *diffs) std::cerr << d << "\n";
      std::cerr << std::flush;
      std::exit(1);
    }
    case cli::Cmd::mcp:
      return mcp::run();
    case cli::Cmd::db2_import: {
      auto rows = db2::import_files(c.schema, c.del, c.out);
      if (!rows) return std::unexpected(rows.error());
      std::cout << "imported " << *rows << " rows to " << common::lossy_utf8(c.out) << "\n" << std::flush;
      return {};
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe must surface as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const cli::Cli c = cli::parse(argc, argv);
  auto result = dispatch(c);
  if (!result) {
    std::cout << std::flush;
    std::cerr << "Error: " << common::render(result.error()) << "\n" << std::flush;
    return 1;
  }
  return 0;
}
