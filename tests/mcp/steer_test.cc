// A client steering the server while a tool call runs: pings answered at
// once, cancellations of the running call and of waiting ones. The server
// runs on a thread of the test over pipes; a registered tier holds the bench
// until the test lets it go, so every step happens at a known point.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "backend/backend.h"
#include "common/file.h"
#include "cpu/cpu_tier.h"
#include "job/runner.h"
#include "mcp/server.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

// The runs of the "held" tier: the first waits until the test opens the
// gate or the run is stopped, then adds up as the cpu tier does; later ones
// go straight through.
struct Gate {
  std::mutex mu;
  std::condition_variable_any changed;
  int started = 0;
  bool open = false;
};

Gate& gate() {
  static Gate g;
  return g;
}

void register_held_tier() {
  static const auto registration = [] {
    job::Tier tier = cpu::tier();
    tier.name = "held";
    tier.aggregate = [aggregate = tier.aggregate](const job::TierJob& job, const common::Console& console) {
      Gate& g = gate();
      std::unique_lock lock(g.mu);
      if (++g.started == 1) {
        g.changed.notify_all();
        g.changed.wait(lock, job.stop, [&g] { return g.open; });
      }
      lock.unlock();
      return aggregate(job, console);
    };
    auto r = backend::register_tier(std::move(tier));
    EXPECT_TRUE(r.has_value());
    return r;
  }();
  std::lock_guard lock(gate().mu);
  gate().started = 0;
  gate().open = false;
}

void wait_until_held() {
  std::unique_lock lock(gate().mu);
  gate().changed.wait(lock, [] { return gate().started >= 1; });
}

void open_gate() {
  std::lock_guard lock(gate().mu);
  gate().open = true;
  gate().changed.notify_all();
}

int started_runs() {
  std::lock_guard lock(gate().mu);
  return gate().started;
}

std::pair<common::File, common::File> make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {common::File(fds[0]), common::File(fds[1])};
}

// mcp::serve on a thread, with the test at the other ends of its pipes.
class Server {
 public:
  Server() {
    auto [in_read, in_write] = make_pipe();
    auto [out_read, out_write] = make_pipe();
    to_server_ = std::move(in_write);
    from_server_ = std::move(out_read);
    thread_ = std::jthread([this, in = std::move(in_read), out = std::move(out_write)] {
      mcp::Session session;
      outcome_ = mcp::serve(in.fd(), out.fd(), session);
    });
  }

  void send(const std::string& line) { ASSERT_TRUE(common::write_all(to_server_.fd(), line + "\n").has_value()); }

  // The next line the server writes, without its line feed; empty when none
  // comes within a generous bound (a server that never answers).
  std::string next_line() {
    for (;;) {
      if (const auto lf = received_.find('\n'); lf != std::string::npos) {
        std::string line = received_.substr(0, lf);
        received_.erase(0, lf + 1);
        return line;
      }
      pollfd p{from_server_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 30'000) != 1) {
        ADD_FAILURE() << "no line from the server";
        return {};
      }
      char buf[4096];
      const ssize_t n = ::read(from_server_.fd(), buf, sizeof buf);
      if (n <= 0) {
        ADD_FAILURE() << "the server's output ended";
        return {};
      }
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Ends the input, waits for the server to end, and returns what it wrote
  // that the test has not read.
  std::string finish() {
    (void)to_server_.close();
    thread_.join();
    EXPECT_TRUE(outcome_.has_value()) << outcome_.error().message;
    for (;;) {
      pollfd p{from_server_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) break;
      char buf[4096];
      const ssize_t n = ::read(from_server_.fd(), buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
  }

 private:
  common::File to_server_;
  common::File from_server_;
  std::string received_;
  common::Result<void> outcome_;
  std::jthread thread_;
};

const std::string FINAL_BALANCES = "ACCOUNT_ID,BALANCE_CENTS\n0,0\n1,7\n";

std::string bench_call(const std::string& id, const fs::path& in, const fs::path& out) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"bench","arguments":{"backend":"held","input_dir":")" +
         in.string() + R"(","output_dir":")" + out.string() + R"("}}})";
}
std::string bench_reply(const std::string& id) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":"bench complete","type":"text"}]}})";
}
std::string ping(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }
std::string ping_reply(const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})"; }
std::string cancel(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}";
}

// Each test starts from a small job and a held tier that has not run.
class ServeSteering : public testing::Test {
 protected:
  void SetUp() override {
    register_held_tier();
    testing_support::write_job(dir / "in", "a,b\n1,5\n", "a,b,c\n1,2,D\n");
  }

  // Sends a bench of the job into `out` as request `id` and waits until its
  // tier holds it.
  void hold_bench(Server& server, const std::string& id, const fs::path& out) {
    server.send(bench_call(id, dir / "in", out));
    wait_until_held();
  }

  TempDir dir;
};

// A ping is answered while the bench runs; a request sent before it waits
// for the bench, and both are then answered in order.
TEST_F(ServeSteering, PingIsAnsweredWhileACallRunsAndOtherRequestsWait) {
  Server server;
  hold_bench(server, "1", dir / "out");
  server.send(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})");
  server.send(ping("3"));
  EXPECT_EQ(server.next_line(), ping_reply("3"));
  open_gate();
  EXPECT_EQ(server.next_line(), bench_reply("1"));
  EXPECT_EQ(server.next_line().rfind(R"({"id":2,"jsonrpc":"2.0","result":{"capabilities")", 0), 0u);
  EXPECT_EQ(server.finish(), "");
  EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), FINAL_BALANCES);
}

// The cancelled bench stops where it is held: no response, the reports of
// the run before stay as they were, and no temporary is left beside them.
// Cancellations that name no running call (an answered id, an id of
// another type) change nothing.
TEST_F(ServeSteering, CancelOfTheRunningCallStopsItWithoutAResponse) {
  fs::create_directories(dir / "out");
  testing_support::write_file(dir / "out" / "final_balances.csv", "earlier\n");
  testing_support::write_file(dir / "out" / "summary_report.csv", "earlier too\n");
  const auto listing = [this] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "out")) names.insert(e.path().filename().string());
    return names;
  };
  const auto before = listing();

  Server server;
  server.send(ping("7"));
  EXPECT_EQ(server.next_line(), ping_reply("7"));
  hold_bench(server, "1", dir / "out");
  server.send(cancel("7"));
  server.send(cancel("\"1\""));
  server.send(ping("2"));
  EXPECT_EQ(server.next_line(), ping_reply("2"));
  server.send(cancel("1"));
  server.send(ping("3"));
  EXPECT_EQ(server.next_line(), ping_reply("3"));
  EXPECT_EQ(server.finish(), "");
  EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), "earlier\n");
  EXPECT_EQ(read_file(dir / "out" / "summary_report.csv"), "earlier too\n");
  EXPECT_EQ(listing(), before);
}

// A call cancelled while it waits behind another never starts and gets no
// response; a cancellation of an id never sent is ignored.
TEST_F(ServeSteering, ACancelledWaitingCallNeverStarts) {
  Server server;
  hold_bench(server, "1", dir / "out");
  server.send(bench_call("2", dir / "in", dir / "out2"));
  server.send(cancel("2"));
  server.send(cancel("99"));
  server.send(ping("3"));
  EXPECT_EQ(server.next_line(), ping_reply("3"));
  open_gate();
  EXPECT_EQ(server.next_line(), bench_reply("1"));
  EXPECT_EQ(server.finish(), "");
  EXPECT_EQ(started_runs(), 1);
  EXPECT_FALSE(fs::exists(dir / "out2"));
  EXPECT_EQ(read_file(dir / "out" / "final_balances.csv"), FINAL_BALANCES);
}

}  // namespace
