// A child process driven through its standard input and output, for black-box tests
// of the program over the automation channel.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class Child {
 public:
  // Starts `exe` with `args`; `env` entries are added to (or replace those of) the
  // test's environment. Standard error goes to the test's standard error.
  Child(const std::string& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~Child();  // kills the process if it still runs

  void WriteLine(const std::string& line);
  void CloseInput();
  // The next output line, or nothing at end of output or after the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads lines until one satisfies `match`; every line read is kept in Lines().
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& match,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<std::string> WaitForText(const std::string& part,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor([&](const std::string& l) { return l.find(part) != std::string::npos; }, timeout);
  }
  // Exit status, or nothing if it did not end in time (it is then killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  const std::vector<std::string>& Lines() const { return lines_; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// A fresh copy of the installation in build/dist in a temporary folder (without the
// state a run of the program left there), with private XDG folders so a test never
// touches the user's desktop or another test's instance lock.
class DistCopy {
 public:
  DistCopy();
  ~DistCopy();
  const std::string& dir() const { return dir_; }  // ends with '/'
  std::string exe() const { return dir_ + "Lexora"; }
  std::map<std::string, std::string> env() const;

 private:
  std::string root_;
  std::string dir_;
};

}  // namespace testsupport
