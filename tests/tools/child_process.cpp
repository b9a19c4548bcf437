/*
 * Runs a program with its standard output and error redirected into two pipes and gathers both in
 * memory. start forks and executes, then gives each pipe to a reader thread that appends to its
 * string under mu_ and signals changed_, where the waiting methods sleep. outDone_ reaches 2 once
 * both pipes have ended. waitExit reaps the process and stores its status, which stop consults
 * before it sends a signal.
 */
#include "tests/tools/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace roavik::testing {

std::unique_ptr<childProcess> childProcess::start(const childOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    // Names are compared without values, so an entry "PATH" drops the inherited PATH=/bin, and the
    // loop below, which adds only entries with '=', leaves it unset.
    for (const auto& x : o.env) overridden |= x.substr(0, x.find('=')) == name;
    if (!overridden) env.push_back(entry);
  }
  for (const auto& x : o.env) {
    if (x.find('=') != std::string::npos) env.push_back(x);
  }
  std::vector<char*> argv, envp;
  for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // O_CLOEXEC closes the original pipe ends at exec; the dup2 copies on 1 and 2 do not carry the
  // flag and survive.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (o.maxFiles > 0) {
      // Set after the dup2 and open calls, so a very low limit cannot make them fail.
      rlimit lim{static_cast<rlim_t>(o.maxFiles), static_cast<rlim_t>(o.maxFiles)};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails; the message travels through the stderr pipe.
    const char* msg = "exec failed\n";
    // Nothing more to do if even this write fails: the status says it.
    if (::write(2, msg, std::strlen(msg)) < 0) ::_exit(127);
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  std::unique_ptr<childProcess> c(new childProcess());
  c->pid_ = pid;
  // The threads hold a raw pointer to the object, so the destructor must join them before the
  // members go.
  c->outReader_ = std::thread([p = c.get(), fd = outPipe[0]] { p->readLoop(fd, &p->out_); });
  c->errReader_ = std::thread([p = c.get(), fd = errPipe[0]] { p->readLoop(fd, &p->err_); });
  return c;
}

void childProcess::readLoop(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  ++outDone_;
  changed_.notify_all();
}

bool childProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout,
                                 std::size_t from) {
  std::unique_lock lock(mu_);
  // The wait also ends when both pipes have ended, so the text is searched once more to tell a
  // match from an exit without it.
  return changed_.wait_for(lock, timeout, [&] {
    return err_.find(text, std::min(from, err_.size())) != std::string::npos || outDone_ == 2;
  }) && err_.find(text, std::min(from, err_.size())) != std::string::npos;
}

std::string childProcess::stderrText() {
  std::lock_guard lock(mu_);
  return err_;
}

std::string childProcess::stdoutText() {
  std::lock_guard lock(mu_);
  return out_;
}

std::optional<int> childProcess::waitExit(std::chrono::milliseconds timeout) {
  // A reaped pid cannot be waited for again, so later calls answer from status_.
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A program killed by SIGKILL (9) reports 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Let the readers take the last bytes before anyone looks at them.
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, std::chrono::seconds(5), [&] { return outDone_ == 2; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void childProcess::stop() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(30));
  }
}

childProcess::~childProcess() {
  // Killing first closes the program's pipe ends, which lets the readers see the end and the joins
  // return.
  stop();
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

}  // namespace roavik::testing
