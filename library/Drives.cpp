#include "library/Drives.h"

#include <ctime>
#include <utility>

#include "app/IniFile.h"
#include "bookfile/BookFile.h"
#include "bookfile/BookInfo.h"
#include "bookfile/Formats.h"
#include "bridge/Bridge.h"
#include "platform/Thread.h"

namespace library {

namespace {

// Deeper trees are not walked further: the recursion must not run out of stack on a
// stick made to do just that.
constexpr int kMaxDepth = 128;

void AppendValue(std::string& out, const std::string& value) { bridge::AppendXmlText(out, value); }

void AppendAttributes(std::string& out, const std::string& path) {
  const auto stamp = platform::StatFile(path);
  if (!stamp) {
    out += " Size=\"...\" createtime=\"...\"";
    return;
  }
  const std::time_t created = static_cast<std::time_t>(stamp->created);
  std::tm local{};
  char date[32] = "";
  if (localtime_r(&created, &local)) std::strftime(date, sizeof date, "%Y/%m/%d", &local);
  out += " size=\"" + std::to_string(static_cast<long>(stamp->size / 1024)) + "\" createtime=\"" + date + "\"";
}

void AppendLxb(DriveScan& scan, const std::string& folder, const std::string& path) {
  std::string& out = scan.list;
  std::string author, publisher, title;
  const int version = bookfile::BookVersion(path.c_str());
  if (version == bookfile::kPagedVersion) {
    const std::string infoFolder = folder + "/";
    if (!platform::StatFile(infoFolder + lxb::kBookInfoFile)) return;  // no swfbook.xml: no entry
    lxb::BookInfo info;
    if (lxb::ReadBookInfo(infoFolder, info) != 0) {
      out += "<book type=\"lxb\" path=\"";
      AppendValue(out, path);
      out += "\"";
      AppendAttributes(out, path);
      out += " auth=\"...\"  pub=\"...\"/>\n";
      scan.books.insert(path);
      return;
    }
    author = info.author;
    publisher = info.publish;
    title = info.bookname;
  } else {
    char t[bookfile::kTitleSize] = "", a[bookfile::kAuthorSize] = "", p[bookfile::kPublisherSize] = "";
    bookfile::BookMetadata(path.c_str(), t, a, p, nullptr, nullptr, nullptr);
    title = t;
    author = a;
    publisher = p;
  }
  out += "<book type=\"lxb\" path=\"";
  AppendValue(out, path);
  out += "\"";
  AppendAttributes(out, path);
  out += " auth=\"";
  AppendValue(out, author);
  out += "\"  pub=\"";
  AppendValue(out, publisher);
  out += "\"  name=\"";
  AppendValue(out, title);
  out += "\"/>\n";
  scan.books.insert(path);
}

void Walk(const std::string& folder, DriveScan& scan, const std::atomic<bool>* cancel, int depth) {
  if (depth > kMaxDepth) return;
  const auto entries = platform::ListFolder(folder);
  if (!entries) return;  // a folder that cannot be listed contributes nothing
  for (const auto& entry : *entries) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return;
    const std::string path = folder + "/" + entry.name;
    if (entry.kind == platform::FolderEntry::Kind::kFolder) {
      Walk(path, scan, cancel, depth + 1);
    } else if (entry.kind == platform::FolderEntry::Kind::kFile) {
      // Only the lower-case extensions count on a drive.
      const bookfile::FileType type = bookfile::TypeOfFile(entry.name, bookfile::Match::kExact);
      if (type == bookfile::FileType::kPdf) {
        scan.list += "<book type=\"pdf\" name=\"";
        AppendValue(scan.list, entry.name);
        scan.list += "\" path=\"";
        AppendValue(scan.list, path);
        scan.list += "\"";
        AppendAttributes(scan.list, path);
        scan.list += "/>\n";
        scan.books.insert(path);
      } else if (type == bookfile::FileType::kLxb) {
        AppendLxb(scan, folder, path);
      }
    }
  }
}

}  // namespace

void ScanFolder(const std::string& folder, DriveScan& scan, const std::atomic<bool>* cancel) {
  Walk(folder, scan, cancel, 0);
}

DriveScan ScanDrives(const platform::DriveRoots& roots, const std::atomic<bool>* cancel) {
  DriveScan scan;
  scan.list = "<Embed> ";
  for (const auto& volume : platform::ListRemovableVolumes(roots)) {
    // The root keeps its separator, as a drive's root does; the walk adds one more.
    const std::string root = volume.mountPoint == "/" ? "/" : volume.mountPoint + "/";
    scan.list += "<Device Path=\"";
    AppendValue(scan.list, root);
    scan.list += "\" Name=\"";
    AppendValue(scan.list, volume.vendor + volume.product);
    scan.list +=
        "\" size = \"" + std::to_string(volume.capacityMiB) + "\" fill = \"" + std::to_string(volume.freeMiB) + "\">";
    ScanFolder(root, scan, cancel);
    scan.list += "</Device>";
  }
  scan.list += "</Embed>";
  return scan;
}

platform::DriveRoots LoadDriveRoots(const std::string& programDir) {
  platform::DriveRoots roots;
  app::CIniFile file;
  if (!file.Load(programDir + "conf/drives.cfg")) return roots;
  auto place = [&](const char* key, std::string& out) {
    std::string value;
    if (!file.GetString("drives", key, value) || value.empty()) return;
    out = value[0] == '/' ? value : programDir + value;
  };
  place("sys", roots.sys);
  place("mountinfo", roots.mountinfo);
  return roots;
}

// ---- the poll ----

struct DrivePoll::ScanPayload : platform::MessagePayload {
  explicit ScanPayload(DriveScan s) : scan(std::move(s)) {}
  DriveScan scan;
};

DrivePoll::DrivePoll(LibraryHost& host, platform::EventLoop& loop, platform::DriveRoots roots)
    : host_(host), loop_(loop), roots_(std::move(roots)) {}

DrivePoll::~DrivePoll() { Stop(); }

void DrivePoll::Start(platform::WindowId window) {
  window_ = window;
  running_ = true;
  cancel_->store(false);
  loop_.StartTimer(window_, kTimerId, kFirstDelayMs);
}

void DrivePoll::Stop() {
  if (running_) loop_.StopTimer(window_, kTimerId);
  running_ = false;
  cancel_->store(true);
  if (worker_.joinable()) worker_.join();
  scanning_ = false;
}

bool DrivePoll::OnMessage(platform::Message& msg) {
  if (msg.id == platform::kMsgTimer && msg.wparam == kTimerId) {
    OnDriveTimer();
    return true;
  }
  if (msg.id == MSG_DRIVES_SCANNED) {
    auto* payload = dynamic_cast<ScanPayload*>(msg.payload.get());
    if (payload) OnScanned(std::move(payload->scan));
    msg.payload.reset();
    return true;
  }
  return false;
}

void DrivePoll::OnDriveTimer() {
  if (!running_ || scanning_) return;
  loop_.StopTimer(window_, kTimerId);
  if (worker_.joinable()) worker_.join();  // the last scan, already done
  scanning_ = true;
  auto cancel = cancel_;
  const auto roots = roots_;
  auto& loop = loop_;
  const auto window = window_;
  try {
    worker_ = platform::StartThread("lx-drives", [cancel, roots, &loop, window] {
      DriveScan scan = ScanDrives(roots, cancel.get());
      if (cancel->load()) return;
      platform::Message msg;
      msg.id = MSG_DRIVES_SCANNED;
      msg.payload = std::make_unique<ScanPayload>(std::move(scan));
      loop.Post(window, std::move(msg));  // dropped when the window is gone
    });
  } catch (const std::system_error&) {
    // No thread now: try again at the next tick.
    scanning_ = false;
    loop_.StartTimer(window_, kTimerId, kIntervalMs);
  }
}

void DrivePoll::OnScanned(DriveScan scan) {
  scanning_ = false;
  if (!running_) return;
  if (scan.list != lastSent_) {
    lastSent_ = std::move(scan.list);
    listedBooks_ = std::move(scan.books);
    host_.Deliver(u"usbResult", lastSent_, false);
  }
  loop_.StartTimer(window_, kTimerId, kIntervalMs);
}

void DrivePoll::AddCommands(bridge::CommandTable& table) {
  table.Doc("usbImport", bridge::Compare::kExact, [this](const bridge::ArgumentDocument& d) {
    const std::string path = d.Attr("path");
    if (listedBooks_.count(path)) host_.ImportFiles({path});
  });
}

}  // namespace library
