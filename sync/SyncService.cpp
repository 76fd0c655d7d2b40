/*
 * Decides when a sync runs, runs it on a worker thread and reports to the settings page. Timers,
 * page commands and the closing reader all lead to SyncNow, which copies the settings into a job
 * and starts the worker. Progress and outcome come back as tasks posted to the event loop, so
 * running_, again_, progress_ and the settings are changed on the user-interface thread. The
 * worker shares only the cancel flag, the mutex-guarded reader path and the services with it, and
 * Stop has to join it before the object goes.
 */
#include "sync/SyncService.h"

#include <ctime>

#include "app/Settings.h"
#include "bridge/Bridge.h"
#include "library/LibraryDb.h"
#include "platform/Secret.h"
#include "platform/Thread.h"

namespace readingsync {
namespace {

// OnMessage tells the two timers apart by these values, so they must differ from each other and
// from other timers of the same window.
constexpr std::uint32_t kIntervalTimer = 0x5C01;
constexpr std::uint32_t kSoonTimer = 0x5C02;
constexpr unsigned kAfterReaderMs = 1500;

std::string LocalTimeNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

}  // namespace

SyncService::SyncService(const app::AppServices& services, platform::EventLoop& loop,
                         std::function<void(const std::string&)> deliver)
    : services_(services), loop_(loop), deliver_(std::move(deliver)) {}

// A std::thread destroyed while joinable ends the program, so the join in Stop is needed here.
// Calling Stop a second time does no harm.
SyncService::~SyncService() { Stop(); }

void SyncService::AddCommands(bridge::CommandTable& table) {
  using bridge::Compare;
  table.Doc("syncSet", Compare::kExact, [this](const bridge::ArgumentDocument& d) { OnSyncSet(d); })
      .None("syncNow", Compare::kExact,
            [this] {
              SyncNow();
              if (!running_) Answer();  // a sync that starts answers "running" itself
            })
      .None("syncState", Compare::kExact, [this] { Answer(); });
}

bool SyncService::Configured() const { return services_.settings && !services_.settings->syncUrl.empty(); }

void SyncService::Start(platform::WindowId window) {
  window_ = window;
  stopped_ = false;
  loop_.StartTimer(window_, kIntervalTimer, kSyncIntervalMs);
  SyncNow();
}

void SyncService::Stop() {
  // Set first so that neither SyncNow nor ReaderClosed starts anything more.
  stopped_ = true;
  if (window_ != platform::kNoWindow) {
    loop_.StopTimer(window_, kIntervalTimer);
    loop_.StopTimer(window_, kSoonTimer);
  }
  // The cancel flag is raised before the join to shorten the wait, which blocks this thread until
  // RunSync returns. Tasks already posted find alive_ false and touch no member.
  cancel_ = true;
  alive_->store(false);
  if (worker_.joinable()) worker_.join();
  running_ = false;
}

bool SyncService::OnMessage(platform::Message& msg) {
  if (msg.id != platform::kMsgTimer) return false;
  if (msg.wparam == kIntervalTimer) {
    SyncNow();
    return true;
  }
  if (msg.wparam == kSoonTimer) {
    // Stopped on its first message, so one closed reader gives one sync.
    loop_.StopTimer(window_, kSoonTimer);
    SyncNow();
    return true;
  }
  return false;
}

void SyncService::SetBookInReader(const std::string& path) {
  // The worker reads the path through skipBook, hence the lock.
  std::lock_guard<std::mutex> lock(readerMutex_);
  bookInReader_ = path;
}

void SyncService::ReaderClosed() {
  // The opener clears the book in the reader when it has handled the close, after this.
  if (window_ != platform::kNoWindow && !stopped_) loop_.StartTimer(window_, kSoonTimer, kAfterReaderMs);
}

void SyncService::SyncNow() {
  if (stopped_ || !Configured() || !services_.library) return;
  // Requests during a run collapse into one flag: three of them still give a single further run,
  // started by OnFinished.
  if (running_) {
    again_ = true;
    return;
  }
  app::Settings& s = *services_.settings;
  std::string password;
  if (!s.syncPassword.empty()) {
    auto clear = platform::Secret(services_.secretKeyFile).Unprotect(s.syncPassword);
    if (!clear) {
      s.syncResult = "failed:保存的同步密码无法读取，请重新输入";
      Answer();
      return;
    }
    password = *clear;
  }
  // Assigning to a joinable thread would end the program. The join also comes before cancel_ is
  // reset, because a job holds a pointer to that flag.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  again_ = false;
  progress_ = {};
  cancel_ = false;

  // The job has its own copies of address, user and password, so settings changed during the run
  // reach only the next one.
  auto job = std::make_shared<SyncJob>();
  job->dav.url = s.syncUrl;
  job->dav.user = s.syncUser;
  job->dav.password = std::move(password);
  job->dav.cancel = &cancel_;
  job->libraryFile = services_.library->FilePath();
  job->stateFile = services_.DataDirectory() + "sync.db";
  job->placeMarks = services_.placeMarks;
  job->skipBook = [this](const std::string& path) {
    std::lock_guard<std::mutex> lock(readerMutex_);
    return !path.empty() && path == bookInReader_;
  };
  // Each posted task holds a share of the flag, so it can be tested even after this object is
  // gone.
  auto alive = alive_;
  // Of 60 books, 25, 50 and 60 are reported; the last count always passes.
  job->progress = [this, alive](int done, int total) {
    // A line for the page now and then, not one call per book of a large library.
    if (done != total && done % 25 != 0) return;
    loop_.PostTask("sync-progress", [this, alive, done, total] {
      if (!alive->load() || !running_) return;
      progress_ = {done, total};
      Answer();
    });
  };
  const app::AppServices* services = &services_;
  job->log = [services](const std::string& line) { app::Log(*services, line + "\n"); };
  app::Log(services_, "sync: started\n");
  // Sent after running_ is set and progress_ cleared, so the page sees "running" with 0 of 0.
  Answer();
  worker_ = platform::StartThread("lx-sync", [this, job, alive] {
    SyncOutcome outcome = RunSync(*job);
    loop_.PostTask("sync-done", [this, alive, outcome] {
      if (alive->load()) OnFinished(outcome);
    });
  });
}

void SyncService::OnFinished(const SyncOutcome& o) {
  // Cleared before Answer, otherwise StatePayload would still say "running".
  running_ = false;
  if (worker_.joinable()) worker_.join();
  app::Settings& s = *services_.settings;
  s.syncLast = LocalTimeNow();
  // StatePayload takes these prefixes apart again: "done:12" becomes state "done" with books "12".
  s.syncResult = o.ok ? "done:" + std::to_string(o.books) : "failed:" + o.error;
  app::Log(services_, "sync: " + s.syncResult + " (" + std::to_string(o.requests) + " requests, " +
                          std::to_string(o.written) + " written, " + std::to_string(o.applied) + " applied, " +
                          std::to_string(o.conflicts) + " conflicts)\n");
  app::SaveSettings(s, services_.settingsPath);
  Answer();
  // The library changed under the main movie's lists: the counts and the bin.
  if (o.applied > 0 && onLibraryChanged) onLibraryChanged();
  // Comes last, so the finished run is saved and reported before the next one replaces its state.
  if (again_) SyncNow();
}

void SyncService::OnSyncSet(const bridge::ArgumentDocument& doc) {
  app::Settings& s = *services_.settings;
  std::string url = doc.Attr("url");
  const std::string user = doc.Attr("user");
  const std::string password = doc.Attr("password");
  while (!url.empty() && (url.back() == ' ')) url.pop_back();
  error_.clear();
  if (url.empty()) {
    s.syncUrl.clear();
    s.syncUser.clear();
    s.syncPassword.clear();
    s.syncLast.clear();
    s.syncResult.clear();
    app::SaveSettings(s, services_.settingsPath);
    Answer();
    return;
  }
  // The password is stored only in the last branch, after address and user have passed, so a
  // refused request leaves the saved setting as it was.
  if (std::string error = CheckSyncAddress(url); !error.empty()) {
    error_ = error;
  } else if (user.size() > 100 || password.size() > 128) {
    error_ = "用户名或密码过长";
  } else if (user.find_first_of(":\r\n") != std::string::npos) {
    error_ = "用户名中不能有冒号";
  } else if (!password.empty()) {
    auto stored = platform::Secret(services_.secretKeyFile).Protect(password);
    if (!stored) {
      error_ = "无法保存密码（密钥文件不可用）";
    } else {
      s.syncPassword = *stored;
    }
  }
  // The refusal is sent once and then forgotten; a later syncState describes the saved setting
  // again.
  if (!error_.empty()) {
    Answer();
    error_.clear();
    return;
  }
  if (url != s.syncUrl || user != s.syncUser) {
    if (password.empty()) s.syncPassword.clear();  // a saved password belongs to the old account
    s.syncLast.clear();
    s.syncResult.clear();
  }
  s.syncUrl = url;
  s.syncUser = user;
  app::SaveSettings(s, services_.settingsPath);
  if (running_) cancel_ = true;  // the running sync is for the old setting; one more follows
  const bool wasRunning = running_;
  SyncNow();
  // A sync started here has already answered. If one was running, SyncNow only noted the request,
  // and if none could start the page still needs its answer.
  if (!running_ || wasRunning) Answer();
}

std::string SyncService::StatePayload() const {
  const app::Settings* s = services_.settings;
  std::string state = "off";
  std::string error = error_;
  std::string last, result;
  if (s) {
    last = s->syncLast;
    result = s->syncResult;
  }
  std::string books;
  // A refused setting outranks a running sync, and that outranks the stored result of the last
  // one.
  if (!error.empty()) {
    state = "failed";
  } else if (running_) {
    state = "running";
  } else if (Configured()) {
    state = "idle";
    if (result.rfind("done:", 0) == 0) {
      state = "done";
      books = result.substr(5);
    } else if (result.rfind("failed:", 0) == 0) {
      state = "failed";
      error = result.substr(7);
    }
  }
  std::string warning;
  // Only the warning is wanted here, so the returned error is dropped.
  if (s && !s->syncUrl.empty()) (void)CheckSyncAddress(s->syncUrl, &warning);
  std::string p = "<sync";
  bridge::AppendXmlAttribute(p, "state", state);
  bridge::AppendXmlAttribute(p, "url", s ? s->syncUrl : std::string());
  bridge::AppendXmlAttribute(p, "user", s ? s->syncUser : std::string());
  // The page learns only that a password is saved, not the password itself.
  bridge::AppendXmlAttribute(p, "password", s && !s->syncPassword.empty() ? "saved" : "");
  bridge::AppendXmlAttribute(p, "books", books);
  bridge::AppendXmlAttribute(p, "done", running_ ? std::to_string(progress_.done) : std::string());
  bridge::AppendXmlAttribute(p, "total", running_ ? std::to_string(progress_.total) : std::string());
  bridge::AppendXmlAttribute(p, "last", last);
  bridge::AppendXmlAttribute(p, "error", error);
  bridge::AppendXmlAttribute(p, "warning", warning);
  p += "/>";
  return p;
}

void SyncService::Answer() {
  if (deliver_) deliver_(StatePayload());
}

}  // namespace readingsync
