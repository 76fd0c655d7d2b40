#include "download/DownloadList.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/Messages.h"
#include "app/RunLog.h"
#include "app/Settings.h"
#include "platform/Backend.h"
#include "platform/System.h"
#include "platform/Thread.h"

namespace download {
namespace {

constexpr std::string_view kSeparator = "{*|*}";
constexpr std::string_view kTaskSection = "task";

std::uint64_t TickMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string Trim(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

std::u16string Utf16(std::string_view utf8) { return bridge::Utf8ToUtf16(utf8).value_or(std::u16string()); }

constexpr std::string_view kBlanks = " \t\r\n\v\f";
constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One field of a book.dat line, with what the line cannot hold written as {*HH*}.
std::string EncodeField(std::string_view text, bool key) {
  const auto first = text.find_first_not_of(kBlanks);
  const auto last = text.find_last_not_of(kBlanks);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool edge = first == std::string_view::npos || i < first || i > last;
    const bool opensForm = c == '{' && i + 1 < text.size() && text[i + 1] == '*';
    const bool keyMark = key && (c == '=' || c == '#' || c == ';' || c == '[');
    if (edge || c == '\n' || c == '\r' || opensForm || keyMark) {
      const auto byte = static_cast<unsigned char>(c);
      out += "{*";
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
      out += "*}";
    } else {
      out += c;
    }
  }
  return out;
}

std::string DecodeField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 5 < text.size() && text[i + 1] == '*' && HexValue(text[i + 2]) >= 0 &&
        HexValue(text[i + 3]) >= 0 && text[i + 4] == '*' && text[i + 5] == '}') {
      out += static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3]));
      i += 5;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Sleeps for `ms` unless the worker is stopped first; false when it was stopped.
template <typename Control>
bool PauseUnlessStopped(const Control& control, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!control.stop) {
    if (std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The [task] section of book.dat, keys in file order (a repeated key keeps its last
// value). Nothing when the file cannot be read or has no such section.
std::optional<std::map<std::string, std::string>> ReadTaskSection(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> keys;
  bool inTask = false;
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[') {
      const auto close = text.find(']');
      if (close == std::string::npos) break;
      inTask = Trim(std::string_view(text).substr(1, close - 1)) == kTaskSection;
      found = found || inTask;
      continue;
    }
    if (!inTask) continue;
    auto eq = text.find(" = ");
    std::size_t skip = 3;
    if (eq == std::string::npos) {
      eq = text.find('=');
      skip = 1;
    }
    if (eq == std::string::npos) continue;
    keys[Trim(std::string_view(text).substr(0, eq))] = Trim(std::string_view(text).substr(eq + skip));
  }
  if (!found) return std::nullopt;
  return keys;
}

}  // namespace

bool IsSafeBookId(const std::string& id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

// ---- the speed ----

void SpeedMeter::Reset(std::uint64_t nowMs, std::int64_t bytes) {
  samples_.clear();
  samples_.push_back(Sample{nowMs, bytes});
}

std::uint32_t SpeedMeter::Add(std::uint64_t nowMs, std::int64_t bytes) {
  if (samples_.empty()) Reset(nowMs, bytes);
  // A sample every tenth of a second at most: the progress hook runs far more often.
  if (nowMs >= samples_.back().ms + 100) samples_.push_back(Sample{nowMs, bytes});
  // The oldest sample kept is the last one at or before the window's start.
  const std::uint64_t from = nowMs > windowMs_ ? nowMs - windowMs_ : 0;
  while (samples_.size() > 1 && samples_[1].ms <= from) samples_.pop_front();
  const Sample& first = samples_.front();
  if (nowMs <= first.ms || bytes <= first.bytes) return 0;
  const auto gained = static_cast<std::uint64_t>(bytes - first.bytes);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(gained * 1000u / (nowMs - first.ms), UINT32_MAX));
}

// ---- the runner ----

struct DownloadRunner::Job {
  std::string id;
  std::string url;
  std::string targetPath;
  int borrow = 0;
  TransferLimits limits;
  TransferState state;
  std::int64_t startLength = 0;
  std::int64_t downloaded = 0;
  std::int64_t total = 0;
  int retries = 0;
  int retryDelayMs = 0;
  DownloadClock clock;
  SpeedMeter speed;
  // What the run does until the server answers (kConnecting or kRetrying).
  DownloadActivity connecting = DownloadActivity::kConnecting;
  std::shared_ptr<Control> control;
  platform::EventLoop* loop = nullptr;
  platform::WindowId window = platform::kNoWindow;
};

DownloadRunner::~DownloadRunner() { StopAllWorkers(); }

int DownloadRunner::RunningCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool DownloadRunner::HasEntry(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count(id) != 0;
}

int DownloadRunner::StartWorker(const std::string& id, const std::string& targetPath, const std::string& url,
                                int borrow, TransferLimits limits) {
  ReapFinished(false);
  std::unique_lock<std::mutex> lock(mutex_);
  // After shutdown stopped the workers nothing may start again (a message box still
  // open at quit ends later).
  if (closed_) return -1;
  if (running_ >= services_.settings->maxcondown) {
    lock.unlock();
    app::Log(services_, "拥有最大的同时下载线程数,此下载进行等待\n");
    return -1;
  }
  // Two workers on one set of side files would interleave their blocks.
  if (entries_.count(id)) return -1;
  ++running_;

  auto job = std::make_unique<Job>();
  job->id = id;
  job->url = url;
  job->targetPath = targetPath;
  job->borrow = borrow;
  job->limits = limits;
  job->clock = clock_ ? clock_ : DownloadClock(&TickMs);
  job->retries = retries_;
  job->retryDelayMs = retryDelayMs_;
  job->control = std::make_shared<Control>();
  job->loop = &services_.backend->Loop();
  job->window = host_.MainWindowId();
  (void)OpenTransfer(job->state, url, targetPath);  // a failure shows as a failed run

  RunningEntry entry;
  entry.targetPath = targetPath;
  entry.url = url;
  entry.borrow = borrow;
  entry.limits = std::move(limits);
  entry.names = job->state;
  entry.names.temporary = nullptr;
  entry.names.resume = nullptr;
  entry.control = job->control;
  // The lock is held until the entry is in the map, so a worker that ends at once
  // still finds its entry.
  Job* raw = job.get();
  try {
    entry.thread = platform::StartThread("lx-dl-" + job->id, [this, raw] { Work(this, raw); });
  } catch (const std::system_error&) {
    ReleaseTransfer(job->state);
    --running_;
    return -1;
  }
  job.release();  // the worker owns it now
  entries_.emplace(id, std::move(entry));
  lock.unlock();
  app::Log(services_, "创建下载线程,正在下载文件\n");
  return 0;
}

void DownloadRunner::PauseWorker(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.paused) return;
  it->second.paused = true;
  it->second.control->stop = true;
  --running_;
}

int DownloadRunner::ResumeWorker(const std::string& id) {
  RunningEntry entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ >= services_.settings->maxcondown) return -1;
    auto it = entries_.find(id);
    if (it == entries_.end()) return 0;
    entry = std::move(it->second);
    entries_.erase(it);
    if (!entry.paused) {
      entry.control->stop = true;
      --running_;
    }
  }
  // The stopped worker closes its streams on the way out; the files are reopened
  // only after that.
  if (entry.thread.joinable()) entry.thread.join();
  (void)StartWorker(id, entry.targetPath, entry.url, entry.borrow, std::move(entry.limits));
  return 0;
}

void DownloadRunner::DeleteWorker(const std::string& id) {
  RunningEntry entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    entry = std::move(it->second);
    entries_.erase(it);
    if (!entry.paused) {
      entry.control->stop = true;
      --running_;
    }
  }
  if (entry.thread.joinable()) entry.thread.join();
  DiscardTransfer(entry.names);
}

void DownloadRunner::StopAllWorkers() {
  std::map<std::string, RunningEntry> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (auto& [id, entry] : entries_) {
      if (!entry.paused) {
        entry.control->stop = true;
        --running_;
      }
    }
    entries.swap(entries_);
  }
  for (auto& [id, entry] : entries) {
    if (entry.thread.joinable()) entry.thread.join();
  }
  ReapFinished(true);
}

void DownloadRunner::ReapFinished(bool all) {
  std::vector<Finished> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = finished_.begin(); it != finished_.end();) {
      if (all || it->control->exited) {
        done.push_back(std::move(*it));
        it = finished_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& f : done) {
    if (f.thread.joinable()) f.thread.join();
  }
}

bool DownloadRunner::Claim(Job& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (job.control->stop) return false;
  auto it = entries_.find(job.id);
  if (it != entries_.end() && it->second.control == job.control) {
    finished_.push_back(Finished{std::move(it->second.thread), job.control});
    entries_.erase(it);
  }
  --running_;
  return true;
}

int DownloadRunner::OnProgress(void* context, double dlTotal, double dlNow, double, double) {
  auto& job = *static_cast<Job*>(context);
  job.downloaded = job.startLength + static_cast<std::int64_t>(dlNow);
  job.total = job.startLength + static_cast<std::int64_t>(dlTotal);
  const std::uint32_t speed = job.speed.Add(job.clock(), job.downloaded);
  // Until the first answer's status line the server has not been reached.
  const bool answered = job.state.buffer && job.state.buffer->status != 0;
  Report(job, answered ? DownloadActivity::kNone : job.connecting, speed);
  return job.control->stop ? 1 : 0;
}

void DownloadRunner::Report(Job& job, DownloadActivity activity, std::uint32_t speed, int retryInMs, int failure,
                            long failureStatus) {
  auto payload = std::make_unique<DownloadProgressPayload>();
  payload->id = job.id;
  payload->report = ProgressReport{job.total, job.downloaded, speed, 0};
  payload->activity = activity;
  payload->retryInMs = retryInMs;
  payload->failure = failure;
  payload->failureStatus = failureStatus;
  platform::Message msg;
  msg.id = app::MSG_DOWNLOAD_PROGRESS;
  msg.payload = std::move(payload);
  job.loop->Post(job.window, std::move(msg));
}

void DownloadRunner::Work(DownloadRunner* runner, Job* rawJob) {
  std::unique_ptr<Job> job(rawJob);
  const std::shared_ptr<Control> control = job->control;

  int result = 0;
  long status = 0;
  bool reopen = false;
  bool startedOver = false;
  int barren = 0;  // interrupted runs in a row that brought nothing
  for (;;) {
    if (reopen) (void)OpenTransfer(job->state, job->url, job->targetPath);  // a failure shows as a failed run
    reopen = false;
    const std::int64_t before = job->state.committedLength;
    job->downloaded = before;
    job->speed.Reset(job->clock(), before);
    Report(*job, job->connecting, 0);
    result = RunTransfer(job->state, job->url, &DownloadRunner::OnProgress, job.get(), &job->startLength, &status,
                         &job->limits);
    if (control->stop) break;
    if (result == 0) {
      if (job->downloaded == job->total || job->total <= job->startLength) break;
      // The body ended before the announced size without an error. Go on from the
      // committed length as long as a run brings something new; a run that brought
      // nothing would repeat for ever.
      if (job->downloaded <= job->startLength && job->state.committedLength <= before) {
        DiscardTransfer(job->state);
        ReleaseTransfer(job->state);
        result = -1;
        break;
      }
      continue;
    }
    // The file changed under the resume: its side files are gone, fetch it afresh once.
    if (IsTransferStartOver(result, status) && !startedOver) {
      startedOver = true;
      reopen = true;
      continue;
    }
    if (!IsTransferInterruption(result, status)) break;
    barren = job->downloaded > job->startLength ? 0 : barren + 1;
    if (barren > job->retries) break;
    app::LogFormat("下载中断:%s code:%d，稍后继续\n", job->id.c_str(), result);
    const int delay = job->retryDelayMs << std::min(barren, 6);
    Report(*job, DownloadActivity::kRetryWait, 0, delay, result, status);
    if (!PauseUnlessStopped(*control, delay)) break;
    reopen = true;
    job->connecting = DownloadActivity::kRetrying;
  }

  if (!runner->Claim(*job)) {
    ReleaseTransfer(job->state);  // paused or shut down: the side files stay
    control->exited = true;
    return;
  }
  platform::Message msg;
  if (result == 0) {
    CommitTransfer(job->state);
    app::Log("下载完成 id:" + job->id + " path:" + job->targetPath + "\n");
    auto payload = std::make_unique<DownloadDonePayload>();
    payload->id = job->id;
    payload->archivePath = job->targetPath;
    payload->borrow = job->borrow;
    msg.id = app::MSG_DOWNLOAD_DONE;
    msg.payload = std::move(payload);
  } else {
    app::LogFormat("下载失败:%s code:%d\n", job->id.c_str(), result);
    auto payload = std::make_unique<DownloadIdPayload>();
    payload->id = job->id;
    payload->httpStatus = status;
    msg.id = app::MSG_DOWNLOAD_FAILED;
    msg.wparam = result;
    msg.payload = std::move(payload);
  }
  job->loop->Post(job->window, std::move(msg));
  control->exited = true;
}

// ---- the list ----

int DownloadList::AddDownload(const std::string& id, const std::string& url, const std::string& name,
                              const std::string& author, const std::string& publisher, int borrow,
                              const std::string& source, const std::string& extension) {
  app::Log(services_, "添加新的下载:" + id + url + "\n");
  if (id.empty() || url.empty() || name.empty()) return -1;
  if (!IsSafeBookId(id)) return -1;
  if (tasks_.count(id)) return 0;
  DownloadTask task;
  task.id = id;
  task.url = url;
  task.name = name;
  task.author = author;
  task.publisher = publisher;
  task.borrow = borrow;
  task.source = source;
  task.extension = extension;
  task.targetPath = services_.settings->bookpath + id + (extension.empty() ? std::string(".zip") : extension);
  auto& added = tasks_.emplace(id, std::move(task)).first->second;
  if (StartTask(added) == 0) Started(added);
  Changed();
  windows_.ShowPrompt(u"开始下载:\n" + Utf16(name));
  return 0;
}

int DownloadList::ControlDownload(const std::string& id, const std::string& operation) {
  if (id.empty() || operation.empty()) return -1;
  auto it = tasks_.find(id);
  if (operation == "1") {
    if (it != tasks_.end() && it->second.status == kPaused) {
      // A task paused by an interruption has no worker left to resume; it starts anew
      // from its side files.
      const int started = runner_.HasEntry(id) ? runner_.ResumeWorker(id) : StartTask(it->second);
      if (started == 0) {
        Started(it->second);
        Changed();
      }
    }
  } else if (operation == "2") {
    if (it != tasks_.end() && it->second.status == kDownloading) {
      runner_.PauseWorker(id);
      it->second.status = kPaused;
      it->second.speed = 0;
      it->second.activity = DownloadActivity::kNone;
      it->second.hasFailure = false;
      Changed();
    }
  } else if (operation == "3") {
    if (it != tasks_.end() && it->second.status == kDownloading) runner_.PauseWorker(id);
    runner_.DeleteWorker(id);
    // Failed and interrupted runs keep their side files without a worker entry.
    if (it != tasks_.end()) {
      std::remove((it->second.targetPath + ".temp").c_str());
      std::remove((it->second.targetPath + ".resume").c_str());
    }
    FinishDownload(id);
  }
  return 0;
}

void DownloadList::FinishDownload(const std::string& id) {
  bool changed = tasks_.erase(id) != 0;
  for (auto& [key, task] : tasks_) {
    if (task.status != kWaiting) continue;
    if (StartTask(task) == 0) {
      Started(task);
      changed = true;
      break;
    }
    // Only a task held back by its source's one connection lets a later one go first.
    if (runner_.RunningCount() >= services_.settings->maxcondown) break;
  }
  if (changed) Changed();
}

DownloadSource* DownloadList::SourceOf(const DownloadTask& task) const {
  if (task.source.empty()) return nullptr;
  auto it = sources_.find(task.source);
  return it == sources_.end() ? nullptr : it->second;
}

int DownloadList::StartTask(DownloadTask& task) {
  TransferLimits limits;
  if (!task.source.empty()) {
    for (const auto& [id, other] : tasks_) {
      if (id != task.id && other.status == kDownloading && other.source == task.source &&
          other.publisher == task.publisher)
        return -1;
    }
    DownloadSource* source = SourceOf(task);
    // A task of a source this program no longer has waits; it is never fetched as a
    // store archive.
    if (!source) return -1;
    limits = source->LimitsOf(task);
  }
  return runner_.StartWorker(task.id, task.targetPath, task.url, task.borrow, std::move(limits));
}

void DownloadList::SetDownloadProgress(const std::string& id, std::int64_t downloaded, std::int64_t total,
                                       std::uint32_t speed) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.downloaded = downloaded;
  it->second.total = total;
  it->second.speed = speed;
}

void DownloadList::SetDownloadStatus(const std::string& id, int status) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  const bool changed = it->second.status != status;
  it->second.status = status;
  if (status != kDownloading) {
    it->second.speed = 0;
    it->second.activity = DownloadActivity::kNone;
  }
  if (changed) Changed();
}

void DownloadList::NoteFailure(const std::string& id, int result, long httpStatus) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.hasFailure = true;
  it->second.failure = result;
  it->second.failureStatus = httpStatus;
}

void DownloadList::Started(DownloadTask& task) {
  task.status = kDownloading;
  task.activity = DownloadActivity::kConnecting;
  task.hasFailure = false;
}

void DownloadList::SetClock(DownloadClock clock) {
  clock_ = clock;
  runner_.SetClock(std::move(clock));
}

std::uint64_t DownloadList::Now() const { return clock_ ? clock_() : TickMs(); }

std::string DownloadList::NoteOf(const DownloadTask& task) const {
  const std::string reason = task.hasFailure ? TransferFailureText(task.failure, task.failureStatus) : std::string();
  if (task.status != kDownloading) return task.status == kPaused || task.status == kFailed ? reason : std::string();
  switch (task.activity) {
    case DownloadActivity::kConnecting:
      return "连接中…";
    case DownloadActivity::kRetrying:
      return "正在重试…";
    case DownloadActivity::kRetryWait: {
      const std::uint64_t now = Now();
      if (now >= task.retryAtMs) return "正在重试…";
      const std::uint64_t seconds = (task.retryAtMs - now + 999) / 1000;
      return reason + "，" + std::to_string(seconds) + " 秒后重试";
    }
    case DownloadActivity::kNone:
      break;
  }
  return {};
}

std::optional<DownloadTask> DownloadList::GetDownload(const std::string& id) const {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

bool DownloadList::HasDownload(const std::string& id) const { return !id.empty() && tasks_.count(id) != 0; }

std::string DownloadList::BookDatPath() { return services_.DataDirectory() + "book.dat"; }

void DownloadList::Changed() {
  if (!loading_) (void)SaveDownloads();
}

void DownloadList::LoadDownloads() {
  auto keys = ReadTaskSection(BookDatPath());
  if (!keys) return;
  loading_ = true;
  for (const auto& [key, value] : *keys) {
    std::string fields[6];
    std::size_t pos = 0;
    bool complete = true;
    for (auto& field : fields) {
      const auto sep = value.find(kSeparator, pos);
      if (sep == std::string::npos) {
        complete = false;
        break;
      }
      field = DecodeField(std::string_view(value).substr(pos, sep - pos));
      pos = sep + kSeparator.size();
    }
    if (!complete) continue;
    // After the status: the source and the extension of another source's task.
    std::string extra[3];
    for (auto& field : extra) {
      const auto sep = value.find(kSeparator, pos);
      if (sep == std::string::npos) break;
      field = DecodeField(std::string_view(value).substr(pos, sep - pos));
      pos = sep + kSeparator.size();
    }
    const std::string& extension = extra[2];
    // The extension names the target file: one plain suffix, nothing that leaves the folder.
    const bool plainExtension =
        extension.empty() || (extension.size() <= 8 && extension[0] == '.' &&
                              extension.find_first_of("/\\.", 1) == std::string::npos && IsSafeBookId(extension));
    if (!plainExtension) continue;
    (void)AddDownload(fields[0], fields[1], fields[2], fields[3], fields[4],
                      static_cast<int>(bridge::DecimalToLong(fields[5])), extra[1], extension);
  }
  loading_ = false;
  Changed();
}

bool DownloadList::SaveDownloads() {
  std::string text = "[task]\n";
  for (const auto& [id, task] : tasks_) {
    text += EncodeField(id, true);
    text += " = ";
    for (const std::string* field : {&task.id, &task.url, &task.name, &task.author, &task.publisher}) {
      text += EncodeField(*field, false);
      text += kSeparator;
    }
    text += std::to_string(task.borrow);
    text += kSeparator;
    text += std::to_string(task.status);
    text += kSeparator;
    if (!task.source.empty()) {
      text += EncodeField(task.source, false);
      text += kSeparator;
      text += EncodeField(task.extension, false);
      text += kSeparator;
    }
    text += '\n';
  }
  return platform::WriteFileAtomically(BookDatPath(), text);
}

void DownloadList::ShutdownDownloads() {
  runner_.StopAllWorkers();
  (void)SaveDownloads();
}

std::string DownloadList::BuildDownloadPayload() const {
  std::string out = "<download type=\"response\">";
  for (const auto& [id, task] : tasks_) {
    out += "<book id=\"";
    bridge::AppendXmlText(out, task.id);
    out += "\" name=\"";
    bridge::AppendXmlText(out, task.name);
    out += "\" totalBytes=\"";
    out += std::to_string(task.total);
    out += "\" speed=\"";
    out += std::to_string(task.speed);
    out += "\" downbytes =\"";
    out += std::to_string(task.downloaded);
    out += "\" dir=\"";
    bridge::AppendXmlText(out, bridge::AnsiToUtf8(task.targetPath));
    out += "\" auth=\"";
    bridge::AppendXmlText(out, task.author);
    out += "\" pub=\"";
    bridge::AppendXmlText(out, task.publisher);
    out += "\" stats=\"";
    out += std::to_string(task.status);
    if (const std::string note = NoteOf(task); !note.empty()) {
      out += "\" note=\"";
      bridge::AppendXmlText(out, note);
    }
    out += "\"  />";
  }
  out += "</download>";
  return out;
}

void DownloadList::SendDownloadList() { host_.Deliver(u"downloadResult", BuildDownloadPayload(), true); }

void DownloadList::SetDownLoad(const Args& args) {
  if (args) {
    const std::string id = args->TokenAttr("id");
    const std::string status = args->Attr("status");
    if (!id.empty() && !status.empty()) (void)ControlDownload(id, status);
  }
  SendDownloadList();
}

void DownloadList::ToDownLoad() {
  host_.HideWebWindows();
  SendDownloadList();
}

void DownloadList::OnProgress(const DownloadProgressPayload& progress) {
  // A report still on its way when the task was paused must not bring a speed back.
  auto it = tasks_.find(progress.id);
  const bool running = it != tasks_.end() && it->second.status == kDownloading;
  SetDownloadProgress(progress.id, progress.report.downloaded, progress.report.total,
                      running ? progress.report.speed : 0);
  if (!running) return;
  DownloadTask& task = it->second;
  task.activity = progress.activity;
  if (progress.activity == DownloadActivity::kRetryWait) {
    task.retryAtMs = Now() + static_cast<std::uint64_t>(std::max(progress.retryInMs, 0));
    task.hasFailure = true;
    task.failure = progress.failure;
    task.failureStatus = progress.failureStatus;
  }
}

}  // namespace download
