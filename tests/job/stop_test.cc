// A run called off while it reads: each reader ends at its next buffer, the
// device stream at its next batch, and the frame writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>

#include "job/job.h"
#include "job/row_loop.h"
#include "job/runner.h"
#include "job/stream.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A transaction file of several read buffers.
std::string many_rows(int rows) {
  std::string text = "a,b,c\n";
  for (int i = 0; i < rows; ++i) text += "1,5,D\n";
  return text;
}
constexpr int ROWS = 3 * static_cast<int>(job::CsvReader::BUFFER_BYTES) / 6;

TEST(RunStop, AChunkReaderEndsAtItsNextBufferOnceStopped) {
  TempDir dir;
  write_file(dir / "transactions.csv", many_rows(ROWS));
  auto plan = job::plan_chunks(dir / "transactions.csv", 1);
  ASSERT_TRUE(plan);
  std::stop_source stop;
  plan->stop = stop.get_token();
  std::uint64_t taken = 0;
  auto rows = job::for_each_row<false>(*plan, 0, job::RowRules{2}, [&](const job::Transaction&) {
    stop.request_stop();
    ++taken;
    return true;
  });
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, job::CsvReader::STOPPED_TEXT);
  // The rows of the buffer in hand, and no more.
  EXPECT_GT(taken, 0u);
  EXPECT_LE(taken, job::CsvReader::BUFFER_BYTES / 6);
}

TEST(RunStop, TheDeviceStreamEndsAtItsNextBatchOnceStopped) {
  TempDir dir;
  write_file(dir / "transactions.csv", many_rows(1000));
  job::StreamJob sj;
  sj.plan = *job::plan_chunks(dir / "transactions.csv", 1);
  std::stop_source stop;
  sj.plan.stop = stop.get_token();
  sj.slots = 2;
  sj.batch_rows = 10;
  job::BatchStream stream(std::move(sj));
  int dispatched = 0;
  auto rows = stream.consume([&](const job::ColumnBatch&) {
    ++dispatched;
    stop.request_stop();
    return common::Result<void>{};
  });
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, job::CsvReader::STOPPED_TEXT);
  EXPECT_EQ(dispatched, 1);
}

// Stopped before it starts, or once its tier has added everything up, the
// run fails and the reports already in the directory stay byte for byte,
// with nothing beside them.
TEST(RunStop, AStoppedRunLeavesTheReportsAsTheyWere) {
  struct Case {
    const char* name;
    bool before_the_run;
  };
  for (const Case c : {Case{"stopped before the run", true}, Case{"stopped as the tier ends", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing_support::write_job(dir / "in", "a,b\n1,5\n", "a,b,c\n1,2,D\n");
    fs::create_directories(dir / "out");
    write_file(dir / "out" / job::FINAL_BALANCES_CSV, "earlier\n");
    write_file(dir / "out" / job::SUMMARY_REPORT_CSV, "earlier too\n");
    const auto listing = [&dir] {
      std::map<std::string, std::string> files;
      for (const auto& e : fs::directory_iterator(dir / "out")) {
        files[e.path().filename().string()] = e.is_regular_file() ? read_file(e.path()) : "";
      }
      return files;
    };
    const auto before = listing();

    std::stop_source stop;
    if (c.before_the_run) stop.request_stop();
    int aggregated = 0;
    job::Tier tier{"stub",
                   [&](const job::TierJob& job, const common::Console&) -> common::Result<job::Totals> {
                     ++aggregated;
                     stop.request_stop();
                     return job::zeroed_totals(job.slots);
                   },
                   [](const job::TierJob&, const job::Totals&, double, double) { return std::string("stub: done"); },
                   false};
    job::RunOptions options;
    options.stop = stop.get_token();
    testing_support::CapturedConsole quiet;
    auto ran = job::run_job(dir / "in", dir / "out", tier, common::Console{quiet.stream()}, options);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, job::CsvReader::STOPPED_TEXT);
    EXPECT_EQ(aggregated, c.before_the_run ? 0 : 1);
    EXPECT_EQ(listing(), before);
  }
}

}  // namespace
