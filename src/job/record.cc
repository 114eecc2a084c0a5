/*
 * Builds the JSON record of a bench run and hashes the input files for it. An InputDigester starts
 * hashing when it is constructed, and take() waits for the result, which run_record combines with
 * the run's report. write_record then turns that document into text and commits it to its path.
 */
#include "job/record.h"

#include <string>
#include <utility>

#include "common/atomic_file.h"
#include "common/file.h"
#include "common/parallel.h"
#include "common/version.h"
#include "job/input.h"

namespace job {

namespace {

// The digest of the input `name`, opened as the job opens it: beneath the
// held input directory, or by path.
common::Result<common::FileDigest> digest_input(const InputPath& input_dir, std::string_view name) {
  const InputPath path = input_file(input_dir, name);
  auto file = path.dir ? common::open_input(*path.dir, path.filename()) : common::open_input(path);
  if (!file) return std::unexpected(file.error());
  return common::digest_file(*file);
}

}  // namespace

common::Result<InputDigests> digest_inputs(const InputPath& input_dir) {
  auto balances = digest_input(input_dir, BALANCES_CSV);
  if (!balances) return std::unexpected(balances.error());
  auto transactions = digest_input(input_dir, TRANSACTIONS_CSV);
  if (!transactions) return std::unexpected(transactions.error());
  return InputDigests{std::move(*balances), std::move(*transactions)};
}

// The result starts as an error because it needs some value before the thread assigns it. The
// thread uses input_dir_ and digests_, so it starts only in the body, once both are built; thread_
// is declared last and is therefore destroyed, and joined, before them.
InputDigester::InputDigester(InputPath input_dir)
    : input_dir_(std::move(input_dir)), digests_(common::fail("the inputs were not read")) {
  if (auto started = common::try_thread([this] { digests_ = digest_inputs(input_dir_); })) {
    thread_ = std::move(*started);
  }
}

common::Result<InputDigests> InputDigester::take() {
  // The join also makes the thread's write to digests_ visible here. A thread that never started
  // is not joinable, so the files are read now.
  if (thread_.joinable()) thread_.join();
  else digests_ = digest_inputs(input_dir_);
  return std::move(digests_);
}

nlohmann::json digest_record(const common::FileDigest& digest) {
  return {{"size", digest.size}, {"sha256", digest.sha256}};
}

nlohmann::json run_record(const RunReport& run, const InputDigests& inputs) {
  // nlohmann::json reads a braced list of pairs with string keys as an object and keeps its keys
  // sorted, so the dumped order is alphabetical rather than the order below.
  nlohmann::json record = {
      {"tool", "tallyvex-core"},
      {"version", common::VERSION},
      {"command", "bench"},
      {"tier", run.tier},
      {"device", run.device.empty() ? nlohmann::json(nullptr) : nlohmann::json(run.device)},
      {"adapter", run.adapter},
      {"threads", run.chunks},
      {"mode", run.strict ? "strict" : "default"},
      {"inputs",
       {{std::string(BALANCES_CSV), digest_record(inputs.balances)},
        {std::string(TRANSACTIONS_CSV), digest_record(inputs.transactions)}}},
      {"rows", {{"added", run.rows}, {"skipped", run.skipped.rows}}},
      {"seconds",
       {{"balances", run.balances_seconds}, {"aggregate", run.aggregate_seconds}, {"write", run.write_seconds}}},
      {"reports", nullptr},
  };
  if (run.reports) {
    record["reports"] = {{std::string(FINAL_BALANCES_CSV), digest_record(run.reports->final_balances)},
                         {std::string(SUMMARY_REPORT_CSV), digest_record(run.reports->summary_report)}};
  }
  return record;
}

common::Result<void> write_record(const std::filesystem::path& path, const nlohmann::json& record) {
  const auto failed = [&path](const common::Error& e) {
    return std::unexpected(e.wrap("cannot write the summary " + path.string()));
  };
  // The text is made before any file is created: dump throws on a string that is not valid UTF-8,
  // and the path is then still untouched.
  const std::string text = record.dump(2) + "\n";
  auto file = common::AtomicFile::create(path, common::AtomicFile::Streams::write_through);
  if (!file) return failed(file.error());
  // A failed write returns before commit, so a partial record does not replace the previous one.
  if (auto w = common::write_all(file->fd(), text); !w) return failed(w.error());
  if (auto c = file->commit(); !c) return failed(c.error());
  return {};
}

}  // namespace job
