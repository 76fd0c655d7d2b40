#include "maintenance/UpdateChecker.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/Desktop.h"
#include "app/RunLog.h"
#include "platform/AsciiCase.h"
#include "platform/System.h"
#include "platform/Thread.h"

namespace maintenance {
namespace {

namespace fs = std::filesystem;

void MakeExecutable(const std::string& path) {
  std::error_code ec;
  fs::permissions(path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
}

// Copies `from` beside `to`, then renames the copy over it: `to` holds the old or the
// new file at every instant, and a running updater is never written into.
bool CopyOver(const std::string& from, const std::string& to) {
  const std::string part = to + ".part";
  std::error_code ec;
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) MakeExecutable(part);
  if (!ec) fs::rename(part, to, ec);
  if (!ec) return true;
  fs::remove(part, ec);
  return false;
}

bool Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return true;
  // Another file system (a staging folder on a mount of its own): copy, then remove.
  if (!CopyOver(from, to)) return false;
  fs::remove(from, ec);
  return true;
}

// The first line of `path` when it is a version text (dotted numbers), else empty.
std::string ReadVersion(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  if (line.empty() || line.size() > 32 || line.find_first_not_of("0123456789.") != std::string::npos) return {};
  return line;
}

}  // namespace

std::u16string NoticeUpdateByPackageManager(const std::string& version) {
  // A version text is ASCII digits and dots.
  return u"发现新版本 " + std::u16string(version.begin(), version.end()) + u"，请通过系统的软件包管理器更新！\n";
}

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

UpdateChecker::UpdateChecker(std::string programDir, std::function<bool()> installationWritable)
    : programDir_(std::move(programDir)),
      updater_(programDir_ + "Refrex"),
      staging_(programDir_ + "Refrex.file/files"),
      installationWritable_(std::move(installationWritable)) {
  // A package's files are its package manager's, even for a user who may write them.
  if (!installationWritable_)
    installationWritable_ = [dir = programDir_] {
      return ::access(dir.c_str(), W_OK) == 0 && !app::PackageProvidesDesktopFiles(dir);
    };
}

UpdateChecker::~UpdateChecker() { Stop(); }

void UpdateChecker::SetPreferences(bool autoUpdate, bool updatePrompt) {
  autoUpdate_ = autoUpdate;
  updatePrompt_ = updatePrompt;
}

void UpdateChecker::PutNewUpdaterInPlace() {
  // A new updater delivered as an update package replaces the updater by copy.
  if (auto bundle = FindStagedFile(staging_, "$Bundlix")) {
    std::error_code ec;
    if (CopyOver(*bundle, updater_)) fs::remove(*bundle, ec);
  }
  if (auto staged = FindStagedFile(staging_, "Refrex")) {
    // The old updater keeps a second name (Refrex.bak) before the new one takes its
    // place, so there is an updater at every instant.
    const std::string backup = updater_ + ".bak";
    std::error_code ec;
    fs::remove(backup, ec);
    fs::create_hard_link(updater_, backup, ec);
    if (ec) fs::copy_file(updater_, backup, fs::copy_options::overwrite_existing, ec);
    MakeExecutable(*staged);
    if (Rename(*staged, updater_)) MakeExecutable(updater_);
  }
}

void UpdateChecker::RunUpdater() {
  if (!autoUpdate_ || !installationWritable_()) return;
  PutNewUpdaterInPlace();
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
  if (!ready_ && !installationWritable_()) {
    // Nothing can be staged here; the version found is the user's to fetch.
    const std::u16string notice = LookWithoutStaging();
    if (ui.showNotice) ui.showNotice(notice);
    busy_ = false;
    return;
  }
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
  if (ui.askUpdateTip && ui.askUpdateTip()) {
    // The program ends for the update; the updater brings it back once the files are in.
    restartAfterMove_ = true;
    if (ui.closeMainWindow) ui.closeMainWindow();
  }
  busy_ = false;
}

std::u16string UpdateChecker::LookWithoutStaging() {
  if (!platform::FileExists(updater_)) return kNoticeCheckFailed;
  // The updater writes the version into a file of ours (it takes no other output).
  std::error_code ec;
  std::string path = (fs::temp_directory_path(ec) / "lexora-check-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return kNoticeCheckFailed;
  ::close(fd);
  const int status = platform::RunProcess(updater_, {"-check", path}, &running_);
  const std::string version = ReadVersion(path);
  fs::remove(path, ec);
  if (status != 0) return kNoticeCheckFailed;
  if (version.empty()) return kNoticeUpToDate;
  return NoticeUpdateByPackageManager(version);
}

void UpdateChecker::Stop() {
  // Raised first so that a run still short of its launch gives up. Ending the child then lets
  // RunUpdater return; otherwise the join would last as long as the updater.
  stopping_ = true;
  platform::TerminateProcess(running_.load());
  if (thread_.joinable()) thread_.join();
}

void UpdateChecker::HandOverAtExit(const std::vector<std::string>& programArgs) {
  if (!platform::FileExists(updater_)) return;
  std::vector<std::string> args{"-mvfiles"};
  if (restartAfterMove_) {
    args.push_back("-restart");
    args.insert(args.end(), programArgs.begin(), programArgs.end());
  }
  (void)platform::StartProcess(updater_, args);
}

}  // namespace maintenance
