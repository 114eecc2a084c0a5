/*
 * Runs child programs for tests with chosen streams, environment and limits, and supplies the
 * temporary files and captured consoles around them. A Process prepares its streams, environment
 * and arguments in the constructor, then forks; finish() feeds the input, drains the outputs,
 * reaps the child and returns its status and text. The run() overloads do both in one call, and
 * generate_job and run_path_entries build on them. A child's status can be collected only once, so
 * running(), finish() and the destructor share status_ and pid_ to know whether that has happened.
 */
#include "support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the six X's in place, so the template has to be a writable
  // string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tallyvex-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights to the directory away, which would stop the removal. The
  // error_code overloads keep a failure here from throwing out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// Caps file sizes for the whole test process through the soft limit alone. The hard limit stays as
// it was, because an unprivileged process could not raise it again in the destructor.
FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("getrlimit failed");
  old_soft_ = limit.rlim_cur;
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the test. It
  // is set before the limit drops.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  (void)::getrlimit(RLIMIT_FSIZE, &limit);
  // Only the soft value is replaced, and the limit is lifted before the old signal handling
  // returns.
  limit.rlim_cur = old_soft_;
  (void)::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, old_handler_);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  // Inserting an empty file's buffer sets failbit on s, which does no harm: str() still gives an
  // empty string.
  s << f.rdbuf();
  return s.str();
}

namespace {

// `fd`, owned, at a number above the standard streams' and closed on exec,
// so that the child's dup2 onto 0, 1 and 2 never meets one of its sources.
common::File above_std_streams(int fd, const char* what) {
  if (fd < 0) throw std::runtime_error(std::string("cannot open ") + what);
  common::File original(fd);
  // Takes the lowest free number from 3 up. If the test itself runs with standard input closed,
  // open may return 0; the copy then sits at 3 or above and the original is closed on return.
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (high < 0) throw std::runtime_error(std::string("cannot move ") + what);
  return common::File(high);
}

struct Pipe {
  common::File read, write;
};
Pipe make_pipe() {
  int fds[2];
  // Without close-on-exec, another child started meanwhile could keep a write end open, and the
  // reader would never see end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {above_std_streams(fds[0], "a pipe"), above_std_streams(fds[1], "a pipe")};
}

// Exit code 3 gives 3, and death by SIGKILL (9) gives 137, as in a shell.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// Reaps the child, so it works once per pid: a second call finds no such child and throws.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return decode(status);
}

Process::Process(const std::vector<std::string>& argv, const RunOptions& options) : input_(options.input) {
  if (argv.empty()) throw std::runtime_error("nothing to run");
  if (options.in == Stream::broken_pipe) throw std::runtime_error("standard input cannot be a broken pipe");
  if (options.in == Stream::file || options.out == Stream::file || options.err == Stream::file) io_.emplace();

  // The child's ends, by the number they take there; closed in the test
  // once the child has its copies.
  common::File child[3];
  bool close_in_child[3] = {false, false, false};
  const Stream streams[3] = {options.in, options.out, options.err};
  const char* names[3] = {"stdin", "stdout", "stderr"};
  for (int n = 0; n < 3; ++n) {
    const bool input = n == 0;
    switch (streams[n]) {
      case Stream::file: {
        const auto path = *io_ / names[n];
        if (input) {
          write_file(path, options.input);
          child[n] = above_std_streams(::open(path.c_str(), O_RDONLY | O_CLOEXEC), names[n]);
        } else {
          child[n] = above_std_streams(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
                                       names[n]);
          (n == 1 ? out_file_ : err_file_) = true;
        }
        break;
      }
      case Stream::pipe:
      case Stream::broken_pipe: {
        Pipe p = make_pipe();
        if (input) {
          child[n] = std::move(p.read);
          in_ = std::move(p.write);
          // A write then takes what fits and never waits on a child that
          // is itself waiting for its output to be read.
          if (::fcntl(in_.fd(), F_SETFL, O_NONBLOCK) != 0) throw std::runtime_error("cannot make a pipe nonblocking");
        } else {
          child[n] = std::move(p.write);
          // For a broken pipe the read end stays in p and closes at the end of this block, before
          // the fork, so the child's output has no reader from its first write.
          if (streams[n] == Stream::pipe) (n == 1 ? out_ : err_) = std::move(p.read);
        }
        break;
      }
      case Stream::null:
        child[n] = above_std_streams(::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC), "/dev/null");
        break;
      case Stream::closed:
        close_in_child[n] = true;
        break;
    }
  }

  // Everything the child needs is made here: between fork and exec only
  // async-signal-safe calls are made.
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    // emplace keeps the first entry when a name occurs twice.
    if (eq != std::string::npos) env_map.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  // Removal comes before the additions, so a name in both unset_env and env ends up set.
  for (const auto& name : options.unset_env) env_map.erase(name);
  for (const auto& [k, v] : options.env) env_map[k] = v;
  std::vector<std::string> env_entries;
  for (const auto& [k, v] : env_map) env_entries.push_back(k + "=" + v);
  // The pointers refer into env_entries, so that vector must be complete first; growing it later
  // could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = argv;
  std::vector<char*> args;
  for (auto& a : args_copy) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<rlimit> limits;
  // Soft and hard limit get the same value, so an unprivileged child cannot raise it again.
  for (const Limit& l : options.limits) limits.push_back({l.value, l.value});

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Ignored signals stay ignored across exec, so a test that ignores one of these would
    // otherwise pass that on.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    // dup2 leaves close-on-exec off on the new number, so 0, 1 and 2 survive the exec while the
    // sources above them close.
    for (int n = 0; n < 3; ++n) {
      if (close_in_child[n]) {
        ::close(n);
      } else if (::dup2(child[n].fd(), n) < 0) {
        ::_exit(127);
      }
    }
    // The change of directory precedes the exec, so a relative program path is resolved against
    // cwd. A failed step ends the child with 127, which the test sees as an ordinary exit status.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    // Limits follow the dup2 calls, which a very low open-file limit would make fail.
    for (std::size_t i = 0; i < limits.size(); ++i) {
      if (::setrlimit(options.limits[i].resource, &limits[i]) != 0) ::_exit(127);
    }
    // Runs in the child's copy of memory, so what it changes there is not seen by the test.
    if (options.before_exec) options.before_exec();
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // A reaped or released child is left alone; its number may by then belong to another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    (void)wait_status(pid_);
  }
}

bool Process::running() {
  if (status_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // The status is kept because waitpid hands it out once; finish() then uses this copy instead of
  // waiting again.
  if (r == pid_) status_ = decode(status);
  return !status_;
}

// Hands the child to the caller, who must reap it, for instance with wait_status. Captured outputs
// are refused since their pipes and files go away with this object. The -1 left in pid_ keeps the
// destructor from killing the child.
pid_t Process::release() {
  if (out_file_ || err_file_ || out_.is_open() || err_.is_open()) {
    throw std::runtime_error("a process whose outputs are captured cannot be released");
  }
  return std::exchange(pid_, -1);
}

RunResult Process::finish() {
  if (pid_ < 0) throw std::runtime_error("the process was released");
  RunResult r;
  // A process that stops reading makes the writes to its input fail with
  // EPIPE; the signal that comes with them is held back and dropped here
  // rather than ending the test.
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  std::size_t written = 0;
  // With nothing to send, closing the pipe at once gives the child its end of file.
  if (in_.is_open() && input_.empty()) in_ = common::File();
  // All open pipes are served together, so a child blocked on a full output pipe cannot stall the
  // test while input is still unsent. The loop ends once every pipe is closed, which for an output
  // needs every holder of its write end to be gone.
  while (in_.is_open() || out_.is_open() || err_.is_open()) {
    pollfd fds[3];
    nfds_t count = 0;
    if (in_.is_open()) fds[count++] = {in_.fd(), POLLOUT, 0};
    if (out_.is_open()) fds[count++] = {out_.fd(), POLLIN, 0};
    if (err_.is_open()) fds[count++] = {err_.fd(), POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Hang-ups and errors are reported without being asked for, and the read or write below then
      // finds out which it was.
      if (fds[i].revents == 0) continue;
      if (in_.is_open() && fds[i].fd == in_.fd()) {
        const ssize_t n = ::write(in_.fd(), input_.data() + written, input_.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // A write may take only part: of 100000 bytes the pipe may accept 65536, and the rest goes
        // in later rounds. EAGAIN and EINTR mean try again; another error, or the last byte sent,
        // closes the pipe.
        if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input_.size()) in_ = common::File();
        continue;
      }
      common::File& from = out_.is_open() && fds[i].fd == out_.fd() ? out_ : err_;
      std::string& to = &from == &out_ ? r.out : r.err;
      char buf[4096];
      const ssize_t n = ::read(from.fd(), buf, sizeof buf);
      if (n > 0) {
        to.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        from = common::File();
      }
    }
  }
  // The zero timeout makes sigtimedwait a poll. A SIGPIPE still pending when the old mask returns
  // would be delivered then.
  const timespec now{0, 0};
  while (::sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  // Waiting comes after the draining, since a child stuck on a full pipe would never exit. The
  // output files are read after the exit, when the child has written all it will.
  if (!status_) status_ = wait_status(pid_);
  r.status = *status_;
  if (out_file_) r.out = read_file(*io_ / "stdout");
  if (err_file_) r.err = read_file(*io_ / "stderr");
  return r;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  return Process(argv, options).finish();
}

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::map<std::string, std::string>& env) {
  RunOptions options;
  options.input = input;
  options.env = env;
  return run(argv, options);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
ScopedEnv::~ScopedEnv() { ::unsetenv(name_); }

CapturedConsole::CapturedConsole() : file_(std::tmpfile()) {
  if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
}
CapturedConsole::~CapturedConsole() { std::fclose(file_); }
std::string CapturedConsole::text() const {
  std::fflush(file_);
  // Reading to the end leaves the position there, so later console writes append and the next call
  // returns the whole text again.
  std::rewind(file_);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
  return out;
}

void write_job(const std::filesystem::path& dir, const std::string& balances, const std::string& transactions) {
  write_file(dir / "balances.csv", balances);
  write_file(dir / "transactions.csv", transactions);
}

void generate_job(const std::filesystem::path& dir, std::uint64_t accounts, std::uint64_t rows, std::uint64_t seed,
                  std::uint64_t max_amount) {
  auto r = run({TALLYVEX_GEN, dir.string(), "--accounts", std::to_string(accounts), "--rows", std::to_string(rows),
                "--seed", std::to_string(seed), "--max-amount", std::to_string(max_amount)});
  if (r.status != 0) throw std::runtime_error("generator failed: " + r.err);
}

TierRun capture_console(const std::function<common::Result<void>(const common::Console&)>& tier) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) throw std::runtime_error("tmpfile failed");
  // The tier runs while r is being initialised, so its output is already in f when the rewind
  // flushes it and moves to the start.
  TierRun r{tier(common::Console{f}), ""};
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.console.append(buf, n);
  std::fclose(f);
  return r;
}

// Takes the bracketed list from readelf's dynamic section, RUNPATH entries before RPATH ones. A
// line ending in [/a:/b] gives /a from the loop and /b from the push after it.
std::vector<std::string> run_path_entries(const std::filesystem::path& exe) {
  const RunResult r = run({"/usr/bin/readelf", "-d", exe.string()});
  std::vector<std::string> entries;
  for (const char* tag : {"(RUNPATH)", "(RPATH)"}) {
    const std::size_t at = r.out.find(tag);
    if (at == std::string::npos) continue;
    const std::size_t open = r.out.find('[', at);
    const std::size_t close = r.out.find(']', open);
    const std::string path = r.out.substr(open + 1, close - open - 1);
    std::size_t start = 0;
    for (std::size_t colon; (colon = path.find(':', start)) != std::string::npos; start = colon + 1) {
      entries.push_back(path.substr(start, colon - start));
    }
    entries.push_back(path.substr(start));
  }
  return entries;
}

}  // namespace testing_support
