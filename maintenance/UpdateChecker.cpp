/*
 * Runs the updater program beside the application and finds out whether files wait in the staging
 * folder. On the background thread RunUpdater first puts a delivered updater in place, then
 * launches it and waits; the staging folder then decides ready_. CheckForUpdatesNow takes the same
 * path on its caller's thread and goes on to ask the user. busy_ marks a run in progress, while
 * running_ and stopping_ let Stop cut a background run short.
 */
#include "maintenance/UpdateChecker.h"

#include <filesystem>

#include "app/RunLog.h"
#include "platform/AsciiCase.h"
#include "platform/System.h"
#include "platform/Thread.h"

namespace maintenance {
namespace {

namespace fs = std::filesystem;

// Gives true once the target is complete, even if the source could not be removed after a copy; on
// false the source is still there.
bool Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return true;
  // Another file system (a staging folder on a mount of its own): copy, then remove.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::remove(from, ec);
  return true;
}

void MakeExecutable(const std::string& path) {
  std::error_code ec;
  fs::permissions(path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
}

}  // namespace

std::optional<std::string> FindStagedFile(const std::string& folder, std::string_view name) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && platform::EqualsNoCase(it->path().filename().string(), name))
      return it->path().string();
  }
  return std::nullopt;
}

// programDir must end in a slash, since names are appended to it directly: "/opt/a/" gives
// "/opt/a/Refrex.file/". Either marker file is enough to start the recovery.
void RecoverInterruptedUpdate(const std::string& programDir) {
  const std::string dir = programDir + "Refrex.file/";
  if (!platform::FileExists(dir + "journal") && !platform::FileExists(dir + "committed")) return;
  if (!platform::FileExists(programDir + "Refrex")) return;
  app::Log("恢复未完成的更新\n");
  (void)platform::RunProcess(programDir + "Refrex", {"-recover"});
}

UpdateChecker::UpdateChecker(std::string programDir)
    : programDir_(std::move(programDir)),
      updater_(programDir_ + "Refrex"),
      staging_(programDir_ + "Refrex.file/files") {}

UpdateChecker::~UpdateChecker() { Stop(); }

void UpdateChecker::SetPreferences(bool autoUpdate, bool updatePrompt) {
  autoUpdate_ = autoUpdate;
  updatePrompt_ = updatePrompt;
}

void UpdateChecker::PutNewUpdaterInPlace() {
  // A new updater delivered as an update package replaces the updater by copy.
  if (auto bundle = FindStagedFile(staging_, "$Bundlix")) {
    std::error_code ec;
    fs::copy_file(*bundle, updater_, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
      MakeExecutable(updater_);
      fs::remove(*bundle, ec);
    }
  }
  // Looked up after $Bundlix, so when both are staged this one ends up in place.
  if (auto staged = FindStagedFile(staging_, "Refrex")) {
    const std::string backup = updater_ + ".bak";
    std::error_code ec;
    fs::rename(updater_, backup, ec);
    bool moved = Rename(*staged, updater_);
    if (!moved) {
      fs::remove(backup, ec);
      fs::rename(updater_, backup, ec);
      moved = Rename(*staged, updater_);
    }
    if (moved) {
      MakeExecutable(updater_);
    } else if (!platform::FileExists(updater_)) {
      // Both moves failed: the old updater comes back rather than none at all.
      fs::rename(backup, updater_, ec);
    }
  }
}

void UpdateChecker::RunUpdater() {
  if (!autoUpdate_) return;
  PutNewUpdaterInPlace();
  // Tested after the swap because that step may have supplied the updater, and so that a Stop
  // during the file work prevents the launch.
  if (!platform::FileExists(updater_) || stopping_) return;
  std::vector<std::string> args;
  if (updatePrompt_) args.push_back("-prompt");
  (void)platform::RunProcess(updater_, args, &running_);
}

bool UpdateChecker::HasStagedUpdate() const {
  std::error_code ec;
  return fs::is_directory(staging_, ec) && !fs::is_empty(staging_, ec);
}

void UpdateChecker::StartUpdateThread(std::function<void(const std::u16string&)> notice) {
  // The thread stays joinable after it has finished, so later calls do nothing until Stop has
  // joined it.
  if (thread_.joinable()) return;
  busy_ = true;
  ready_ = false;
  thread_ = platform::StartThread("lx-update", [this, notice = std::move(notice)] { UpdateThread(notice); });
}

void UpdateChecker::UpdateThread(const std::function<void(const std::u16string&)>& notice) {
  RunUpdater();
  busy_ = false;
  ready_ = HasStagedUpdate();
  if (ready_ && notice && !stopping_) notice(kNoticeUpdateDownloaded);
}

void UpdateChecker::CheckForUpdatesNow(const Ui& ui) {
  if (busy_) {
    if (ui.showNotice) ui.showNotice(kNoticeUpdateBusy);
    return;
  }
  busy_ = true;
  if (!ready_) {
    // Waits for the updater on this thread, as a manual check asks for.
    RunUpdater();
    ready_ = HasStagedUpdate();
    if (!ready_) {
      if (ui.showNotice) ui.showNotice(kNoticeUpToDate);
      busy_ = false;
      return;
    }
  }
  // busy_ stays set while the question is open. After a "no" ready_ remains true, so the next
  // check asks again without running the updater.
  if (ui.askUpdateTip && ui.askUpdateTip()) {
    if (ui.closeMainWindow) ui.closeMainWindow();
  }
  busy_ = false;
}

void UpdateChecker::Stop() {
  // Raised first so that a run still short of its launch gives up. Ending the child then lets
  // RunUpdater return; otherwise the join would last as long as the updater.
  stopping_ = true;
  platform::TerminateProcess(running_.load());
  if (thread_.joinable()) thread_.join();
}

void UpdateChecker::HandOverAtExit() {
  if (!platform::FileExists(updater_)) return;
  (void)platform::StartProcess(updater_, {"-mvfiles"});
}

}  // namespace maintenance
