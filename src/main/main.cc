// tallyvex-core: parses the command line once, runs one command and turns its
// outcome into the exit status (0 success, 1 error or differences, 2 usage).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "backend/backend.h"
#include "common/console.h"
#include "common/error.h"
#include "common/file.h"
#include "common/parallel.h"
#include "common/progress.h"
#include "common/utf8.h"
#include "db2/import.h"
#include "job/input.h"
#include "job/record.h"
#include "job/runner.h"
#include "main/cli.h"
#include "mcp/server.h"
#include "validator/compare.h"

namespace {

// `validate` is the one command that fails without an error: differences are
// its answer, printed alone, and give status 1.
common::Result<int> validate(const cli::Cli& c) {
  auto diffs = validator::compare_outputs(c.ref_dir, c.other_dir);
  if (!diffs) return std::unexpected(diffs.error());
  if (!c.summary.empty()) {
    auto record = validator::comparison_record(c.ref_dir, c.other_dir, *diffs);
    if (!record) return std::unexpected(record.error());
    if (auto written = job::write_record(c.summary, *record); !written) return std::unexpected(written.error());
  }
  if (diffs->empty()) {
    // The verdict is the answer: when it cannot be given, the command fails.
    if (auto printed = common::print(stdout, "IDENTICAL\n"); !printed) return std::unexpected(printed.error());
    return cli::STATUS_OK;
  }
  for (const auto& d : *diffs) std::cerr << d << "\n";
  std::cerr << std::flush;
  return cli::STATUS_FAILED;
}

common::Result<void> db2_import(const cli::Cli& c) {
  // An output that is this process's standard output, by any name, makes
  // the CSV the command's output there: the summary then goes to standard
  // error, so that the CSV arrives alone. Asked before the import, which
  // may put a new file in place of the one standard output still holds.
  const auto onto_stdout = common::same_file(STDOUT_FILENO, c.out);
  const bool csv_on_stdout = onto_stdout && *onto_stdout;
  common::ProgressReporter progress("db2 import");
  auto rows = db2::import_files(c.schema, c.del, c.out);
  progress.stop();
  if (!rows) return std::unexpected(rows.error());
  const std::string summary = "imported " + std::to_string(*rows) + " rows to " + common::lossy_utf8(c.out) + "\n";
  if (csv_on_stdout) {
    // A note beside the output, like the progress line: the import is done
    // whether or not it can be shown.
    (void)common::print(stderr, summary);
    return {};
  }
  return common::print(stdout, summary);
}

common::Result<void> bench(const cli::Cli& c) {
  const bool record = !c.summary.empty();
  std::optional<job::InputDigester> inputs;
  if (record) inputs.emplace(c.input_dir);
  common::ProgressReporter progress("bench", STDERR_FILENO, std::chrono::milliseconds(1000),
                                    job::input_size(std::filesystem::path(c.input_dir) / job::TRANSACTIONS_CSV));
  // A timing line that cannot be written fails the command once the run is
  // over; the reports it committed stay.
  std::optional<common::Error> lost;
  auto run = job::run_job(c.input_dir, c.output_dir, backend::tier_named(c.backend),
                          common::Console{.stream = stdout, .lost = &lost},
                          job::RunOptions{std::nullopt, c.strict, c.adapter, record});
  progress.stop();
  if (!run) return std::unexpected(run.error());
  if (record) {
    auto digests = inputs->take();
    if (!digests) return std::unexpected(digests.error());
    // The reports are committed by now: the record describes files in place.
    if (auto written = job::write_record(c.summary, job::run_record(*run, *digests)); !written) return written;
  }
  if (lost) return std::unexpected(std::move(*lost));
  return {};
}

// Runs the command; on success, the exit status it asks for.
common::Result<int> dispatch(const cli::Cli& c) {
  common::Result<void> done;
  switch (c.cmd) {
    case cli::Cmd::validate:
      return validate(c);
    case cli::Cmd::bench:
      done = bench(c);
      break;
    case cli::Cmd::mcp:
      done = mcp::run(c.allow_dirs);
      break;
    case cli::Cmd::db2_import:
      done = db2_import(c);
      break;
  }
  if (!done) return std::unexpected(done.error());
  return cli::STATUS_OK;
}

}  // namespace

int main(int argc, char** argv) {
  cli::prepare_process();
  const auto parsed = cli::parse(argc, argv);
  if (!parsed) {
    const cli::Stop& stop = parsed.error();
    auto printed = common::print(stop.to_stderr ? stderr : stdout, stop.text);
    // Help or the version asked for is the command's output; a usage error
    // keeps its status, with nowhere left to say more.
    if (!printed && !stop.to_stderr) {
      (void)common::print(stderr, "Error: " + common::render(printed.error()) + "\n");
      return cli::STATUS_FAILED;
    }
    return stop.status;
  }
  common::Result<int> status;
  try {
    status = dispatch(*parsed);
  } catch (...) {
    // Out of memory or of threads where no error value could be made: the
    // outputs' temporaries are gone with the unwinding, and the user gets
    // the same kind of message as for any other failure.
    status = std::unexpected(common::exception_error(std::current_exception()));
  }
  if (!status) {
    std::cout << std::flush;
    std::cerr << "Error: " << common::render(status.error()) << "\n" << std::flush;
    return cli::STATUS_FAILED;
  }
  return *status;
}
