// Command-line options in single-dash syntax, shared by roavik-hub and roavik.
// Syntax, messages, usage listing and exit statuses are fixed: users and scripts read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace roavik {

class FlagSet {
 public:
  /** program: the name by which the program was invoked (argv[0]), shown in "Usage of %s:". */
  explicit FlagSet(std::string program);

  /** Each definition stores its default into *target at once; parse overwrites it. */
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Int(std::string name, std::int64_t* target, std::int64_t def, std::string usage);
  void Duration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                std::string usage);

  enum class Outcome { ok, help, error };

  /**
   * Parses args (without the program name). On -h/-help writes the usage listing to `err` and
   * returns help; on a bad option writes the message and the listing and returns error.
   * Arguments after the first non-option (or after "--") are left in rest().
   */
  Outcome Parse(const std::vector<std::string>& args, int errFd = 2);

  /** Exit status for an outcome: ok 0 (keep going), help 0, error 2. */
  static int ExitStatus(Outcome o) { return o == Outcome::error ? 2 : 0; }

  /** The usage listing, "Usage of %s:\n" and one entry per option in name order. */
  std::string Usage() const;

  const std::vector<std::string>& rest() const { return rest_; }

 private:
  struct Flag;
  void define(std::unique_ptr<Flag> f);
  Flag* find(const std::string& name) const;

  std::string program_;
  std::vector<std::unique_ptr<Flag>> flags_;  // in name order
  std::vector<std::string> rest_;

 public:
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
};

}  // namespace roavik
