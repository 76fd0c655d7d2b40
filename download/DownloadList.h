// The download list and its runner.
//
// DownloadList (user-interface thread only) holds one DownloadTask per book id, in
// byte-wise order of the ids ("10" before "9"), answers the main movie and is saved to
// book.dat. DownloadRunner starts and stops the worker threads; each worker runs one
// transfer (Transfer.h) and reports by posting to the main window:
//   MSG_DOWNLOAD_PROGRESS  payload DownloadProgressPayload
//   MSG_DOWNLOAD_DONE      payload DownloadDonePayload (the archive is in place)
//   MSG_DOWNLOAD_FAILED    payload DownloadIdPayload, wparam = RunTransfer's result
// A message for a window that is gone is dropped with its payload.
//
// book.dat, in the program folder:
//   [task]
//   <id> = <id>{*|*}<url>{*|*}<name>{*|*}<author>{*|*}<publisher>{*|*}<borrow>{*|*}<status>{*|*}
// and, for a task of another source than the store (DownloadSource.h),
//   <source>{*|*}<extension>{*|*}
// after the status; one line per task in list order; with no task only the section line. The file is
// rewritten whole through a temporary file and a rename whenever the list changes, so
// a crash loses no task; at the next start each task resumes from its side files.
// Lines have no length limit and a value keeps every character to the end of its line
// ('#' and '[' are common in titles). What a line cannot hold is written as {*HH*}
// (two upper-case hex digits of the byte): line breaks, a "{*" (so the separator and
// these forms themselves survive), blanks at either end of a field, and in the key
// also '=', '#', ';' and '['. Any other "{*" is read as it stands, so hand-written
// files keep their meaning. At load the saved status is ignored: every task starts
// again, as far as the limit allows.
//
// A failed run reports its result; interruptions (connection lost, time-out, server
// error) are first retried by the worker, with a growing pause, for as long as runs
// bring new bytes; the side files stay, and a task that still cannot go on is paused
// so that "start" resumes it. Only an answer meaning the file is gone or changed
// starts over.
//
// What a row says (the payload's `note`, see BuildDownloadPayload): a running task is
// connecting, receiving (no note; its speed is what the last 3 s brought, SpeedMeter),
// or waiting to try again after an interruption; a paused or failed task that stopped
// for a failure names it. Workers post their phase with every progress report.
//
// Pausing a worker sets its stop flag, which the progress hook turns into an abort of
// the run; the side files stay for a later resume and no message is posted. The
// thread is joined before its files are touched again (resume, delete) and at
// shutdown, never killed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/AppServices.h"
#include "app/AuxiliaryWindows.h"
#include "bridge/Bridge.h"
#include "download/DownloadHost.h"
#include "download/DownloadSource.h"
#include "download/Transfer.h"
#include "platform/EventLoop.h"

namespace download {

enum DownloadStatus : int { kWaiting = 0, kDownloading = 1, kPaused = 2, kFailed = 4 };

// What a running task's worker is doing besides receiving bytes.
enum class DownloadActivity {
  kNone,        // receiving (or not running)
  kConnecting,  // the first run, before the server has answered
  kRetrying,    // a run after an interruption, before the server has answered
  kRetryWait,   // the pause before the next run
};

// Milliseconds of a steady clock; the list's and its workers' clock (tests set their own).
using DownloadClock = std::function<std::uint64_t()>;

// Bytes per second over the last window of time (3 s): what arrived since the last
// sample taken at or before the window's start, over the time since then. A run
// younger than the window is measured from its start.
class SpeedMeter {
 public:
  explicit SpeedMeter(std::uint64_t windowMs = 3000) : windowMs_(windowMs) {}
  // A run starts with this many bytes in hand.
  void Reset(std::uint64_t nowMs, std::int64_t bytes);
  // The byte count now; the speed over the window.
  std::uint32_t Add(std::uint64_t nowMs, std::int64_t bytes);

 private:
  struct Sample {
    std::uint64_t ms;
    std::int64_t bytes;
  };
  std::uint64_t windowMs_;
  std::deque<Sample> samples_;
};

struct DownloadTask {
  std::string id;
  std::string url;
  std::string targetPath;  // bookpath + id + extension (".zip" for the store)
  std::string name;        // UTF-8
  std::string author;
  std::string publisher;
  std::string source;     // empty: the store; else a registered DownloadSource
  std::string extension;  // of the target file, with its dot; empty: ".zip"
  std::int64_t downloaded = 0;
  std::uint32_t speed = 0;  // 0 unless downloading
  std::int64_t total = 0;
  int status = kWaiting;
  int borrow = 0;
  DownloadActivity activity = DownloadActivity::kNone;  // while downloading
  std::uint64_t retryAtMs = 0;                          // kRetryWait: when the next run starts
  // The interruption or failure of the last run (RunTransfer's result and HTTP status):
  // for kRetryWait, and for a task paused or failed by it.
  bool hasFailure = false;
  int failure = 0;
  long failureStatus = 0;
};

struct ProgressReport {
  std::int64_t total = 0;
  std::int64_t downloaded = 0;
  std::uint32_t speed = 0;
  std::int32_t reserved = 0;  // always 0
};

struct DownloadProgressPayload : platform::MessagePayload {
  std::string id;
  ProgressReport report;
  DownloadActivity activity = DownloadActivity::kNone;
  int retryInMs = 0;  // kRetryWait: the pause before the next run
  int failure = 0;    // kRetryWait: the interrupted run's result and HTTP status
  long failureStatus = 0;
};

struct DownloadDonePayload : platform::MessagePayload {
  std::string id;
  std::string archivePath;
  int borrow = 0;
};

struct DownloadIdPayload : platform::MessagePayload {
  std::string id;
  long httpStatus = 0;  // of the failed run's last answer, 0 when there was none
};

// False for ids that are not one plain file-name component (empty, ".", "..", a
// separator or a control character, longer than 128 bytes): the id names the archive
// and the book folder, so a store must not be able to point them elsewhere.
bool IsSafeBookId(const std::string& id);

class DownloadRunner {
 public:
  DownloadRunner(const app::AppServices& services, DownloadHost& host) : services_(services), host_(host) {}
  ~DownloadRunner();  // StopAllWorkers
  DownloadRunner(const DownloadRunner&) = delete;
  DownloadRunner& operator=(const DownloadRunner&) = delete;

  // User-interface thread. 0 when a worker was started; -1 when maxcondown workers
  // run already, a worker for the id exists, or no thread could be started.
  int StartWorker(const std::string& id, const std::string& targetPath, const std::string& url, int borrow,
                  TransferLimits limits = {});
  void PauseWorker(const std::string& id);
  // -1 when the limit is reached (the task stays paused); 0 otherwise.
  int ResumeWorker(const std::string& id);
  // Stops the worker if it runs and deletes the side files.
  void DeleteWorker(const std::string& id);
  // Stops every worker and waits for each; the side files stay. No worker starts
  // afterwards (shutdown).
  void StopAllWorkers();
  // How often an interrupted transfer is tried again without bringing new bytes, and
  // the pause before the first retry (doubled for each further one).
  void SetRetryPolicy(int retries, int firstDelayMs) {
    retries_ = retries;
    retryDelayMs_ = firstDelayMs;
  }

  // The clock of the workers started afterwards (user-interface thread).
  void SetClock(DownloadClock clock) { clock_ = std::move(clock); }

  int RunningCount() const;
  bool HasEntry(const std::string& id) const;

 private:
  struct Control {
    std::atomic<bool> stop{false};
    std::atomic<bool> exited{false};
  };
  struct RunningEntry {
    std::thread thread;
    std::string targetPath;
    std::string url;
    int borrow = 0;
    TransferLimits limits;
    TransferState names;  // the worker's state without its streams (the worker owns them)
    std::shared_ptr<Control> control;
    bool paused = false;
  };
  struct Job;
  struct Finished {
    std::thread thread;
    std::shared_ptr<Control> control;
  };

  static void Work(DownloadRunner* runner, Job* job);
  // Worker: a progress report of what the job is doing now.
  static void Report(Job& job, DownloadActivity activity, std::uint32_t speed, int retryInMs = 0, int failure = 0,
                     long failureStatus = 0);
  static int OnProgress(void* context, double dlTotal, double dlNow, double ulTotal, double ulNow);
  // Worker: takes the job's entry out of the map unless it was stopped; true when the
  // worker is to report (a stopped worker reports nothing).
  bool Claim(Job& job);
  void ReapFinished(bool all);

  const app::AppServices& services_;
  DownloadHost& host_;
  mutable std::mutex mutex_;  // guards running_, entries_ and finished_
  int running_ = 0;
  bool closed_ = false;
  int retries_ = 4;
  int retryDelayMs_ = 2000;
  DownloadClock clock_;
  std::map<std::string, RunningEntry> entries_;
  std::vector<Finished> finished_;
};

class DownloadList {
 public:
  using Args = std::optional<bridge::ArgumentDocument>;

  // The services, the host and the windows must outlive the list.
  DownloadList(const app::AppServices& services, DownloadHost& host, app::AuxiliaryWindows& windows)
      : services_(services), host_(host), windows_(windows), runner_(services, host) {}
  DownloadList(const DownloadList&) = delete;
  DownloadList& operator=(const DownloadList&) = delete;

  // -1 when id, url or name is empty or the id is not safe. An id already in the list
  // keeps its task and nothing is started (0).
  // `source` names a registered DownloadSource (empty: the store), `extension` the
  // target file's (empty: ".zip").
  int AddDownload(const std::string& id, const std::string& url, const std::string& name, const std::string& author,
                  const std::string& publisher, int borrow, const std::string& source = {},
                  const std::string& extension = {});
  // The source's tasks are handled by it from then on; it outlives the list.
  void RegisterSource(const std::string& name, DownloadSource* source) { sources_[name] = source; }
  // The registered source of a task; null for the store's and unknown sources.
  DownloadSource* SourceOf(const DownloadTask& task) const;
  // Operations "1" start or resume, "2" pause, "3" delete; others do nothing. -1 when
  // id or operation is empty.
  int ControlDownload(const std::string& id, const std::string& operation);
  // Removes the task (if any) and starts the first waiting task.
  void FinishDownload(const std::string& id);
  void SetDownloadProgress(const std::string& id, std::int64_t downloaded, std::int64_t total, std::uint32_t speed);
  // Leaving kDownloading ends the task's activity; a failure noted before stays with a
  // paused or failed task until it starts again or the user pauses it.
  void SetDownloadStatus(const std::string& id, int status);
  // The failure a task stops for (RunTransfer's result and HTTP status), noted before
  // its status is set.
  void NoteFailure(const std::string& id, int result, long httpStatus);
  // The clock of the retry countdown and of the workers' speed (tests).
  void SetClock(DownloadClock clock);
  // What the task's row says besides its status (the payload's `note`); empty when
  // there is nothing to add.
  std::string NoteOf(const DownloadTask& task) const;
  std::optional<DownloadTask> GetDownload(const std::string& id) const;
  bool HasDownload(const std::string& id) const;
  std::size_t CountDownloads() const { return tasks_.size(); }
  const std::map<std::string, DownloadTask>& Tasks() const { return tasks_; }

  void LoadDownloads();
  // False when book.dat cannot be written (the old file stays). The list saves itself
  // on every change.
  bool SaveDownloads();
  // Stops every worker, then saves.
  void ShutdownDownloads();

  // <download type="response"><book id=".." name=".." totalBytes=".." speed=".."
  // downbytes =".." dir=".." auth=".." pub=".." stats=".."  />...</download>, the
  // attributes always in this order; a book whose row has more to say carries
  // note=".." after stats (NoteOf: "连接中…", "正在重试…", "无法连接服务器，4 秒后重试",
  // the reason a paused or failed task stopped). speed is the bytes per second of the
  // last 3 s.
  std::string BuildDownloadPayload() const;
  // The payload through the movie callback `downloadResult`.
  void SendDownloadList();

  // Commands of the main movie.
  void SetDownLoad(const Args& args);
  void ToDownLoad();

  // Handler of MSG_DOWNLOAD_PROGRESS.
  void OnProgress(const DownloadProgressPayload& progress);

  DownloadRunner& Runner() { return runner_; }

 private:
  std::string BookDatPath();
  void Changed();
  // The task's worker has just started.
  static void Started(DownloadTask& task);
  // Starts the task's worker unless another task of its source and publisher runs; 0
  // when it started.
  int StartTask(DownloadTask& task);
  std::uint64_t Now() const;

  const app::AppServices& services_;
  DownloadHost& host_;
  app::AuxiliaryWindows& windows_;
  std::map<std::string, DownloadTask> tasks_;
  std::map<std::string, DownloadSource*> sources_;
  bool loading_ = false;  // LoadDownloads saves once at its end
  DownloadClock clock_;
  DownloadRunner runner_;  // after tasks_: destroyed (workers joined) first
};

}  // namespace download
