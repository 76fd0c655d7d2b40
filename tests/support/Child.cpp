/*
 * Runs a program as a child process over two pipes and prepares a private installation for it.
 * Lines written go to the child's standard input; its output is collected in a buffer, handed out
 * line by line and recorded, and WaitFor tests lines as they are read. Closing the input gives the
 * child end of file, after which Wait picks up the exit status; the destructor kills and reaps a
 * child whose status was not collected. DistCopy supplies the folder and the environment to start
 * with.
 */
#include "support/Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "support/Library.h"
#include "support/Sandbox.h"

extern char** environ;

namespace testsupport {

Child::Child(const std::string& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
  int inPipe[2];
  int outPipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the started program. If it inherited the
  // write end of its own input, CloseInput would never give it end of file.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so the caller's values win.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  // These pointers refer into the strings, so both string vectors must be complete first and stay
  // unchanged until execve. Everything is built before fork, leaving only simple system calls for
  // the child.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{exe};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    execve(exe.c_str(), argv.data(), envp.data());
    // Reached only if execve fails; _exit skips the exit handlers and stream buffers copied from
    // the test process. Wait then reports 127.
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  // Writing to a child that has ended now fails with an error in WriteLine instead of killing the
  // test process.
  signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  CloseInput();
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (out_ >= 0) close(out_);
}

void Child::WriteLine(const std::string& line) {
  if (in_ < 0) return;
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    // A pipe may accept only part of the data, so the loop goes on from what was written. On an
    // error the rest of the line is dropped silently.
    ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Child::CloseInput() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = read(out_, chunk, sizeof chunk);
    // At end of output, text without a final newline is still returned as a line. The next call
    // finds the buffer empty and closes the pipe.
    if (n <= 0) {
      if (!buffer_.empty()) {
        std::string line = buffer_;
        buffer_.clear();
        lines_.push_back(line);
        return line;
      }
      close(out_);
      out_ = -1;
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> Child::WaitFor(const std::function<bool(const std::string&)>& match,
                                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers the whole search, so a stream of lines that don't match cannot extend
    // it. Those lines are used up: a later WaitFor will not see them.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (match(*line)) return line;
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so the stored status answers repeated calls.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Keep draining the output so the child never blocks on a full pipe.
    while (ReadLine(std::chrono::milliseconds(0))) {
    }
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      while (ReadLine(std::chrono::milliseconds(50))) {
      }
      // Death by a signal is reported as in a shell: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    usleep(10000);
  }
  return std::nullopt;
}

DistCopy::DistCopy() {
  TempDir tmp;  // only to reserve a unique name; the folder is recreated below
  root_ = tmp.str() + "-dist";
  namespace fs = std::filesystem;
  fs::create_directories(root_);
  dir_ = root_ + "/Lexora/";
  fs::copy(BuildDir() / "dist", dir_, fs::copy_options::recursive);
  // build/dist is also the installation scripts/run uses: what a run left there (the
  // settings, the download list, logs, books and their rows) is not part of a fresh one.
  for (const char* state : {"conf/main.cfg", "book.dat", "log", "Lexora.db", "Refrex.file"})
    fs::remove_all(dir_ + state);
  fs::create_directories(dir_ + "log");
  for (const auto& entry : fs::directory_iterator(dir_ + "books"))
    if (entry.path().filename() != "90001") fs::remove_all(entry.path());
  // Made anew because the copied database was removed above; the sample rows can only go in once
  // this file exists.
  MakeLibraryFile(dir_ + "Lexora.db");
  if (fs::exists(BuildDir() / "sample-book.sql")) RunSqlFile(dir_ + "Lexora.db", BuildDir() / "sample-book.sql");
  for (const char* sub : {"runtime", "config", "data", "state", "home"}) fs::create_directories(root_ + "/" + sub);
  fs::permissions(root_ + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
}

DistCopy::~DistCopy() {
  // The error code overload keeps a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::map<std::string, std::string> DistCopy::env() const {
  return {{"XDG_RUNTIME_DIR", root_ + "/runtime"},
          {"XDG_CONFIG_HOME", root_ + "/config"},
          {"XDG_DATA_HOME", root_ + "/data"},
          {"XDG_STATE_HOME", root_ + "/state"},
          {"HOME", root_ + "/home"}};
}

}  // namespace testsupport
