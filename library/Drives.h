// The removable drives page of the main movie: every few seconds the books on each
// removable drive are listed and, when the list differs from the one sent last, sent
// to the movie as `usbResult`.
//
// The device list (UTF-8 here, one text):
//
//   <Embed> <Device Path="/media/u/STICK/" Name="<vendor><product>" size = "N" fill = "N">
//   <book type="pdf" name="a.pdf" path="/media/u/STICK//a.pdf" size="N" createtime="Y/m/d"/>\n
//   <book type="lxb" path="…" size="N" createtime="Y/m/d" auth="…"  pub="…"  name="…"/>\n
//   </Device></Embed>
//
// Path is the mount point with a trailing '/'; a file's path is the folder walked, a
// '/' and its name, so files in the root carry a doubled separator. size and fill are
// MiB, a book's size KiB; a file whose status cannot be read has ` Size="..."
// createtime="..."` instead. An LXB book of the paged version needs swfbook.xml beside
// it (none: no entry; one that does not read: ` auth="..."  pub="..."` and no name);
// other versions take their texts from the book file. Only lower-case `.pdf` and
// `.lxb` count. Attribute values are escaped as the movie's XML needs them (a file
// named `a"b.pdf` would otherwise break the whole call); the list itself travels
// inside the call unescaped.
//
// Threads: the scan runs on a worker ("lx-drives"), one at a time; everything else on
// the user-interface thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/FlashHost.h"
#include "library/LibraryHost.h"
#include "platform/Drives.h"
#include "platform/EventLoop.h"

namespace library {

// Posted by the scan worker to the main window with the new list.
inline constexpr std::uint32_t MSG_DRIVES_SCANNED = 0x8E1;

// The books found on the drives, beside the list text: what the page may open or import.
struct DriveScan {
  std::string list;
  std::set<std::string> books;
};

// Appends the book entries of the folder tree `folder` (depth first, entries in name
// order; links to folders are not followed). Stops early when `cancel` is set. Any
// thread.
void ScanFolder(const std::string& folder, DriveScan& scan, const std::atomic<bool>* cancel = nullptr);
// The whole device list. Any thread.
DriveScan ScanDrives(const platform::DriveRoots& roots, const std::atomic<bool>* cancel = nullptr);

// conf/drives.cfg, section [drives], keys `sys` and `mountinfo`: where the system is
// read (relative values below the program folder). The system's own places when the
// file or a key is missing.
platform::DriveRoots LoadDriveRoots(const std::string& programDir);

class DrivePoll {
 public:
  static constexpr std::uint32_t kTimerId = 1;
  static constexpr unsigned kFirstDelayMs = 2000;
  static constexpr unsigned kIntervalMs = 3000;

  DrivePoll(LibraryHost& host, platform::EventLoop& loop, platform::DriveRoots roots = {});
  ~DrivePoll();
  DrivePoll(const DrivePoll&) = delete;
  DrivePoll& operator=(const DrivePoll&) = delete;

  // Starts timer 1 of `window` (the main window) with the first delay.
  void Start(platform::WindowId window);
  // Stops the timer and waits for a scan in progress, which is told to give up.
  void Stop();

  // The timer and the scan's result; false for other messages.
  bool OnMessage(platform::Message& msg);
  // A tick: starts a scan unless one is running. The timer is stopped until the
  // result is in, then re-armed with the interval.
  void OnDriveTimer();

  // usbImport <pxp path=".."/>: imports a book of the list sent last (other paths are
  // ignored).
  void AddCommands(bridge::CommandTable& table);

  const std::string& LastSent() const { return lastSent_; }
  bool Scanning() const { return scanning_; }

 private:
  struct ScanPayload;
  void OnScanned(DriveScan scan);

  LibraryHost& host_;
  platform::EventLoop& loop_;
  platform::DriveRoots roots_;
  platform::WindowId window_ = platform::kNoWindow;
  std::string lastSent_;
  std::set<std::string> listedBooks_;
  bool running_ = false;
  bool scanning_ = false;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::thread worker_;
};

}  // namespace library
