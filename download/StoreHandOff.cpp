/*
 * Turns the store's XML commands into list entries, windows or plain answers, and settles a
 * transfer once its worker has reported. HandleStoreCommand picks the handler by the type
 * attribute; AddBook queues through the shared DownloadList, whose workers post messages that come
 * back through OnMessage. A finished store book leaves the list, is installed and registered, and
 * its archive is deleted; a failed transfer is dropped, paused or marked failed according to its
 * code. In both cases the list is updated before the unpacking or the error report.
 */
#include "download/StoreHandOff.h"

#include <cstdio>
#include <filesystem>

#include "app/Messages.h"
#include "app/ProfileFile.h"
#include "app/Settings.h"
#include "archive/Unpack.h"
#include "download/BookInstall.h"
#include "library/BookRegistration.h"
#include "library/LibraryDb.h"
#include "library/LibraryViews.h"
#include "platform/AsciiCase.h"

namespace download {
namespace fs = std::filesystem;

namespace {

// Text that cannot be converted becomes an empty string, so a message is still shown, only without
// that part.
std::u16string Utf16(std::string_view utf8) { return bridge::Utf8ToUtf16(utf8).value_or(std::u16string()); }

}  // namespace

int ReadDownloadBase(const std::string& cfgPath, std::string& baseOut, std::string& suffixOut) {
  std::string base;
  if (!app::ReadProfileString(cfgPath, "down", "baseurl", base) || base.empty()) return -1;
  baseOut = base;
  std::string type;
  // A missing type is no failure: suffixOut stays as the caller passed it. With base "B/", id "12"
  // and type ".zip", AddBook builds "B/12.zip".
  if (app::ReadProfileString(cfgPath, "down", "type", type)) suffixOut += type;
  return 0;
}

int UnpackBook(const std::string& archivePath, const std::string& folder, const std::string& onlyUnder) {
  // The store's archive may have been saved without its suffix.
  archive::UnpackResult result = archive::UnpackToFolder(archivePath, folder, onlyUnder);
  // Only a file that cannot be opened is tried under the second name; any other result of the
  // first attempt stands.
  if (result == archive::UnpackResult::kCannotOpen) {
    result = archive::UnpackToFolder(archivePath + ".zip", folder, onlyUnder);
  }
  return result == archive::UnpackResult::kDone ? 0 : -1;
}

// ---- store commands ----

int StoreHandOff::HandleStoreCommand(std::string_view text) {
  // The sender's bytes are a C text: they end at the first NUL.
  text = text.substr(0, text.find('\0'));
  // A text that begins with NUL has been cut to nothing and counts as empty, not as malformed.
  if (text.empty()) return 0;
  auto doc = bridge::ParseArgumentDocument(text, "cmd");
  if (!doc || !doc->HasRoot()) return -1;
  const auto type = doc->FindAttr("type");
  if (!type) return -1;
  // args only refers to doc, so it must not be kept beyond this call.
  const Arguments args{*doc};
  const std::string_view name(*type);
  if (platform::EqualsNoCase(name, "addbook")) return AddBook(args);
  if (platform::EqualsNoCase(name, "checkbook")) return CheckBook(args);
  if (platform::EqualsNoCase(name, "openshidu")) {
    const auto id = args("id");
    const auto url = args("url");
    if (!id || !url) return -1;
    return windows_.OpenTrialReading(*id, *url) == 0 ? 0 : -1;
  }
  if (platform::EqualsNoCase(name, "opensearchwnd")) {
    const auto k = args("k");
    const auto v = args("v");
    const auto bid = args("bid");
    const auto host = args("host");
    const auto key = args("key");
    if (!k || !v || !bid || !host) return -1;
    // key alone is optional and is passed on as an empty string when absent.
    return windows_.OpenSearchWindow({*k, *v, key.value_or(""), *bid, *host}) == 0 ? 0 : -1;
  }
  if (platform::EqualsNoCase(name, "getclientversion")) return 2;
  if (platform::EqualsNoCase(name, "userinfo")) return UserInfo(args);
  return -1;
}

void StoreHandOff::Tip(const char* payload) { host_.Deliver(u"tipResult", payload, true); }

int StoreHandOff::AddBook(const Arguments& args) {
  const auto id = args("id");
  const auto name = args("name");
  const auto author = args("author");
  const auto publisher = args("publisher");
  if (!id || !name || !author || !publisher) return -1;
  // Checked before the folder is created and before the id becomes part of an address.
  if (!IsSafeBookId(*id)) return -1;
  const auto borrowText = args("isborrow");
  const int borrow = borrowText ? static_cast<int>(bridge::DecimalToLong(*borrowText)) : 0;

  std::error_code ec;
  // With ec a failure does not throw, and it does not stop the queueing either.
  fs::create_directories(services_.settings->bookpath, ec);

  std::string address;
  if (const auto url = args("url")) {
    address = *url;
  } else {
    std::string base;
    std::string suffix;
    if (ReadDownloadBase(services_.programDir + "conf/activex.cfg", base, suffix) != 0) return -2;
    address = base + *id + suffix;
  }
  // A url that is present but empty ends here with -1; the configured address is used only when
  // the attribute is absent.
  if (address.empty()) return -1;
  // AddDownload would also return 0 for a known id, but by then the tip would have announced a
  // download that was not added.
  if (list_.HasDownload(*id)) return 0;
  Tip("<tipResult type=\"1\" status=\"0\"/>");
  return list_.AddDownload(*id, address, *name, *author, *publisher, borrow);
}

int StoreHandOff::CheckBook(const Arguments& args) {
  const auto idText = args("id");
  if (!idText) return -1;
  // The id is reduced to 32 bits. The library takes it as unsigned, the list as signed decimal
  // text: -1 is looked up as 4294967295 there and as "-1" here.
  const auto number = static_cast<std::int32_t>(static_cast<std::int64_t>(bridge::DecimalToLong(*idText)));
  library::LibraryDb* db = services_.library;
  library::BookRecord record;
  if (db && db->GetBookByResId(static_cast<std::uint32_t>(number), &record) == 0) {
    std::error_code ec;
    // Once a library row exists the file alone decides: if it is gone the answer is 0, even while
    // the list holds the id. An error in the check counts as no file.
    return fs::is_regular_file(fs::path(record.path), ec) ? 1 : 0;
  }
  return list_.HasDownload(std::to_string(number)) ? 2 : 0;
}

int StoreHandOff::UserInfo(const Arguments& args) {
  const auto login = args("login");
  const auto acc = args("acc");
  if (!login || !acc) return -1;
  app::Log(services_, "from activex:set userinfo:" + *acc + "\n");
  StoreUserInfo info;
  info.login = *login;
  info.acc = *acc;
  info.pwd = args("pwd").value_or("");
  info.nick = args("nick").value_or("");
  host_.OnStoreUserInfo(info);
  return 0;
}

// ---- completion ----

void StoreHandOff::OnDownloadFinished(const DownloadDonePayload& done) {
  // Another source's file is its own to handle: it is no store archive.
  if (auto task = list_.GetDownload(done.id)) {
    // task is a copy, so it can still be handed to the source after FinishDownload has removed the
    // list's own entry. Store tasks and unknown sources give null and go on to the install below.
    if (DownloadSource* source = list_.SourceOf(*task)) {
      list_.FinishDownload(done.id);
      source->OnDownloaded(*task, done.archivePath);
      return;
    }
  }
  // Done before the install, so the next waiting transfer can run while this book is unpacked, and
  // the count tested below no longer includes this one.
  list_.FinishDownload(done.id);
  const std::string bookpath = services_.settings->bookpath;
  const std::string& archive = done.archivePath;

  // Only the downloaded book's own folder is taken from the archive, and it replaces
  // the copy already there only once it opens as a book.
  bookfile::CheckedBook checked;
  // An unsafe id never reaches InstallBook and is treated like a failed install.
  const bool installed =
      IsSafeBookId(done.id) && InstallBook(archive, bookpath, done.id, &checked) == InstallResult::kInstalled;
  if (!installed) {
    app::Log(services_, "解压zip文件 " + archive + " 失败，请重新下载\n");
    // The path is ANSI text, so it passes through UTF-8 to become the UTF-16 that the message
    // needs.
    app::ReportError(services_, u"下载图书 " + Utf16(bridge::AnsiToUtf8(archive)) + u" 失败，请重新下载",
                     kUnpackFailed);
  } else {
    app::Log(services_, "解压文件成功:" + archive + "\n");
    library::BookRecord record = library::BookRecordOf(bookpath, done.id, checked);
    // Only the low byte is kept: 1 stays 1, 256 would become 0.
    record.isborrow = static_cast<std::uint8_t>(done.borrow & 0xFF);
    // Without a database the installed book simply stays unregistered. The result of RegisterBook
    // is dropped, so the refresh and the tips follow either way.
    if (library::LibraryDb* db = services_.library) {
      (void)library::RegisterBook(
          *db, record, [this](std::string_view line) { app::Log(services_, line); },
          [this](std::u16string text, int code) { app::ReportError(services_, std::move(text), code); });
    }
    if (views_) views_->RefreshView(0);
    Tip("<tipResult type=\"0\" status=\"0\"/>");
    // The count includes paused and failed tasks, so this tip means an empty list, not merely an
    // idle one.
    if (list_.CountDownloads() == 0) Tip("<tipResult type=\"1\" status=\"1\"/>");
    host_.ReloadStorePage();
  }
  // Reached after success and failure alike, so a new attempt fetches the archive afresh. A file
  // handed to another source is not touched, as that branch has returned.
  std::remove(archive.c_str());
}

void StoreHandOff::OnDownloadFailed(int code, const std::string& id, long httpStatus) {
  auto task = list_.GetDownload(id);
  // Taken from the copy, so the name survives the removal below; a task already gone gives empty
  // brackets.
  const std::u16string name = u"<<" + Utf16(task ? task->name : std::string()) + u">> ";
  // The list is settled (and saved) before the message box: the program may be quit
  // while the box is open.
  if (code == kTransferNotFound) {
    list_.FinishDownload(id);
    app::ReportError(services_, name + u"下载失败，该文件不存在，请稍后重试", kTransferNotFound);
    return;
  }
  // Final like a missing file: the task is removed, not paused, so there is nothing to resume.
  if (code == kTransferTooLarge) {
    list_.FinishDownload(id);
    app::ReportError(services_, name + u"下载失败，文件超过大小限制", kTransferTooLarge);
    return;
  }
  if (!task) return;                        // deleted meanwhile
  list_.NoteFailure(id, code, httpStatus);  // the row names it
  // An HTTP error says more than the transfer code: 503 is shown as 503, while a status of 0 or
  // 200 shows the code.
  const int shown = httpStatus >= 400 ? static_cast<int>(httpStatus) : code;
  // Tested before the interruptions so that a full disk gets its own advice; its message carries
  // the transfer code, not the HTTP status.
  if (code == kTransferDiskFull) {
    list_.SetDownloadStatus(id, kPaused);
    app::ReportError(services_, name + u"下载暂停，磁盘空间不足，请腾出空间后继续下载", kTransferDiskFull);
  } else if (IsTransferInterruption(code, httpStatus)) {
    list_.SetDownloadStatus(id, kPaused);
    app::ReportError(services_, name + u"下载中断，已暂停，请稍后继续下载", shown);
  } else {
    list_.SetDownloadStatus(id, kFailed);
    app::ReportError(services_, name + u"下载失败", shown);
  }
}

bool StoreHandOff::OnMessage(platform::Message& msg) {
  switch (msg.id) {
    case app::MSG_DOWNLOAD_DONE: {
      auto payload = std::move(msg.payload);
      // A missing payload or one of another type makes the cast null; the message is then dropped
      // but still counts as handled. The local pointer frees the payload on return.
      if (auto* done = dynamic_cast<DownloadDonePayload*>(payload.get())) OnDownloadFinished(*done);
      return true;
    }
    case app::MSG_DOWNLOAD_PROGRESS: {
      auto payload = std::move(msg.payload);
      if (auto* progress = dynamic_cast<DownloadProgressPayload*>(payload.get())) list_.OnProgress(*progress);
      return true;
    }
    case app::MSG_DOWNLOAD_FAILED: {
      auto payload = std::move(msg.payload);
      if (auto* failed = dynamic_cast<DownloadIdPayload*>(payload.get())) {
        OnDownloadFailed(static_cast<int>(msg.wparam), failed->id, failed->httpStatus);
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace download
