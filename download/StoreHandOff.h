// Store commands from the store's pages, and what happens when a download ends.
//
// A store command is a small XML text (UTF-8):
//   <cmd type="addbook"><arguments id=".." name=".." author=".." publisher=".." url=".." isborrow=".."/></cmd>
// The type is compared without regard to ASCII case:
//   addbook           queue a download: 0, -1 (bad arguments), -2 (no url and no
//                     usable conf/activex.cfg)
//   checkbook         1 in the library with its file, 2 only in the download list, 0 not here
//   openshidu         trial-reading dialog: 0 when created, else -1
//   opensearchwnd     store-search dialog: 0 when created, else -1
//   getclientversion  2
//   userinfo          the store's account state: 0
// Anything malformed or unknown gives -1 and changes nothing; an empty text gives 0.
//
// conf/activex.cfg (profile format, values of at most 511 bytes):
//   [down] baseurl = <start of the download address>   type = <suffix, e.g. ".zip">
// A book without `url` is fetched from baseurl + id + type.
//
// A finished download is a zip archive holding <id>/<id>.lxb and its swfbook.xml; its
// <id>/ folder alone is put in place (BookInstall.h) once it opens as a book, the book
// registered under <id> (updated when a row with that resource id exists), the movie
// told through tipResult, and the archive deleted. When the archive is not that book,
// the copy already owned stays and the unpacking failure is shown.
//
// Threads: user-interface thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/AppServices.h"
#include "app/AuxiliaryWindows.h"
#include "bridge/Bridge.h"
#include "download/DownloadHost.h"
#include "download/DownloadList.h"
#include "platform/EventLoop.h"

namespace library {
class LibraryViews;
}

namespace download {

inline constexpr int kUnpackFailed = -10000;

// Reads [down] baseurl into baseOut and appends [down] type to suffixOut. -1 when the
// file or baseurl is missing or baseurl is empty.
int ReadDownloadBase(const std::string& cfgPath, std::string& baseOut, std::string& suffixOut);

// Unpacks every entry of the archive below `folder` (ends with '/'). Entries with an
// absolute name, a drive letter or a ".." component, symbolic links, and anything
// whose resolved path would leave the folder are not extracted. -1 when the archive
// cannot be opened, its content would not fit on the disk, or an entry cannot be read
// or written, or a file name repeats (a damaged archive never passes for a complete
// book); 0 otherwise. With `onlyUnder` ("<id>/"), only that folder of the archive is
// taken.
int UnpackBook(const std::string& archivePath, const std::string& folder, const std::string& onlyUnder = {});

class StoreHandOff {
 public:
  // `views` (null when the database could not be opened) shows a registered book; the
  // services, the host, the list, the views and the windows must outlive the object.
  StoreHandOff(const app::AppServices& services, DownloadHost& host, DownloadList& list, library::LibraryViews* views,
               app::AuxiliaryWindows& windows)
      : services_(services), host_(host), list_(list), views_(views), windows_(windows) {}

  int HandleStoreCommand(std::string_view text);
  void OnDownloadFinished(const DownloadDonePayload& done);
  // A failure the user can resume (interruption, full disk) pauses the task; every
  // failure is shown.
  void OnDownloadFailed(int code, const std::string& id, long httpStatus = 0);
  // Handles MSG_DOWNLOAD_DONE, MSG_DOWNLOAD_PROGRESS and MSG_DOWNLOAD_FAILED (the
  // payload is taken and freed); false for any other message.
  bool OnMessage(platform::Message& msg);

 private:
  // The attributes of a command's `arguments` element; nothing when absent.
  struct Arguments {
    const bridge::ArgumentDocument& doc;
    std::optional<std::string> operator()(const char* name) const { return doc.FindChildAttr("arguments", name); }
  };
  int AddBook(const Arguments& args);
  int CheckBook(const Arguments& args);
  int UserInfo(const Arguments& args);
  void Tip(const char* payload);

  const app::AppServices& services_;
  DownloadHost& host_;
  DownloadList& list_;
  library::LibraryViews* views_;
  app::AuxiliaryWindows& windows_;
};

}  // namespace download
