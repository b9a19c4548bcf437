// A program run by a test: its standard output and error collected as they arrive, stopped by
// its pid when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace roavik::testing {

struct childOptions {
  std::vector<std::string> args;  // argv, program path first
  /** "NAME=value" sets, "NAME" alone unsets; everything else is inherited. */
  std::vector<std::string> env;
  /** When above 0, the child's descriptor limit (soft and hard). */
  long maxFiles = 0;
};

class childProcess {
 public:
  /** Starts the program; nullptr when it cannot be started. */
  static std::unique_ptr<childProcess> start(const childOptions& o);
  ~childProcess();
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  pid_t pid() const { return pid_; }
  /** True once standard error holds text (from offset on), within timeout. */
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout,
                     std::size_t from = 0);
  std::string stderrText();
  std::string stdoutText();
  /** The exit status (or 128 + signal) once the program ends within timeout. */
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  /** Ends the program with SIGKILL (when still running) and reaps it. */
  void stop();

 private:
  childProcess() = default;
  void readLoop(int fd, std::string* into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  int outDone_ = 0;
  std::thread outReader_, errReader_;
};

}  // namespace roavik::testing
