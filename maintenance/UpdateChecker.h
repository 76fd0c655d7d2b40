// The program's side of self-update: when the updater (Refrex beside the program) is
// started and with which arguments, putting a new updater in place, knowing that an
// update is waiting, telling the user, and handing over at exit.
//
// Files below the program folder: Refrex (the updater), Refrex.bak (the previous
// one), Refrex.file/files/ (the staging folder; any entry means an update waits),
// and, anywhere below the staging folder, $Bundlix or Refrex (a new updater).
//
// Threads: RunUpdater and UpdateThread run on the update thread, CheckForUpdatesNow on
// the user-interface thread; the two flags are atomics shared by both.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace maintenance {

inline constexpr char16_t kNoticeUpdateDownloaded[] = u"程序更新包已下载完毕，将在软件退出时自动更新！\n";
inline constexpr char16_t kNoticeUpdateBusy[] = u"正在进行更新,请稍候！\n";
inline constexpr char16_t kNoticeUpToDate[] = u"当前程序是最新版本！\n";
// An installation the user cannot write (a package's): the check only looks.
std::u16string NoticeUpdateByPackageManager(const std::string& version);
inline constexpr char16_t kNoticeCheckFailed[] = u"无法检测更新，请稍后再试！\n";
// CUpdateTip itself is app::AskUpdateNow (app/TipDialogs.h).

// The first file below `folder` (recursively) whose name equals `name` without regard
// to ASCII letter case.
std::optional<std::string> FindStagedFile(const std::string& folder, std::string_view name);

// Puts right an update move that was cut short (Refrex -recover, waited for), so the
// program never starts on a half-moved installation. Start-up calls it first.
void RecoverInterruptedUpdate(const std::string& programDir);

class UpdateChecker {
 public:
  // What CheckForUpdatesNow needs of the main window (user-interface thread).
  struct Ui {
    std::function<void(const std::u16string&)> showNotice;
    std::function<bool()> askUpdateTip;     // CUpdateTip: true for "是"
    std::function<void()> closeMainWindow;  // hide it and end the program
  };

  // `installationWritable` answers whether the user may change the program folder (by
  // default the same test as app::PrepareUserFolders, and not a package's folder,
  // app::PackageProvidesDesktopFiles); where not, the updater never stages and a
  // manual check only looks for a newer version.
  explicit UpdateChecker(std::string programDir, std::function<bool()> installationWritable = {});
  ~UpdateChecker();  // Stop()
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  void SetPreferences(bool autoUpdate, bool updatePrompt);
  // The background run: a new updater put in place, then the updater run and waited
  // for. Nothing unless autoUpdate is set and the installation is writable.
  void RunUpdater();
  bool HasStagedUpdate() const;
  // Sets updateBusy and starts the update thread. `notice` is called on that thread;
  // the caller takes it to the user-interface thread.
  void StartUpdateThread(std::function<void(const std::u16string&)> notice);
  // The tray's update item and the movie's updateSet (user-interface thread). In an
  // installation the user cannot write it runs "Refrex -check" and names the version
  // on offer, to be had from the system's package manager.
  void CheckForUpdatesNow(const Ui& ui);
  // Ends an updater still running on the update thread (it resumes its download on a
  // later run) and waits for the thread.
  void Stop();
  // Starts "Refrex -mvfiles" without waiting, whenever the updater is there. When the
  // program ends because the user chose to update now, "-restart" and `programArgs`
  // follow: the updater starts the program again with them once the files are in place.
  void HandOverAtExit(const std::vector<std::string>& programArgs = {});

  bool updateBusy() const { return busy_.load(); }
  bool updateReady() const { return ready_.load(); }

 private:
  void UpdateThread(const std::function<void(const std::u16string&)>& notice);
  void PutNewUpdaterInPlace();
  std::u16string LookWithoutStaging();

  std::string programDir_;
  std::string updater_;
  std::string staging_;
  std::function<bool()> installationWritable_;
  std::atomic<bool> autoUpdate_{true};
  std::atomic<bool> updatePrompt_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> restartAfterMove_{false};
  std::atomic<int> running_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace maintenance
