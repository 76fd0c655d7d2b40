// The open catalogs as a part of the main window: the main movie's catalog rows, the
// feed worker, and the catalog's downloads (a DownloadSource of the download list)
// with their import.
//
// Feeds are fetched and parsed on one worker, "lx-catalog", one request at a time (a
// newer request cancels the one under way), so a catalog gets one connection from us
// for its feeds; its downloads run one at a time in the download list. Requests speak
// only http and https (redirects too, at most 5), send the catalog's Basic credentials
// only to the catalog's own server, and stop at kMaxFeedBytes. The worker turns a feed
// into calls of at most kEntriesPerCall entries and posts them one by one, so a feed of
// ten thousand books reaches the movie in steps the window can take between others.
//
// Movie rows (all answered through the host's Deliver, payloads escaped as a whole):
//   catalogList                       catalogListResult <catalogs status="0">
//                                     <catalog name url user auth="0|1"/>...</catalogs>
//   catalogAdd <pxp name url user password/>   the same, status -1 (bad address or
//                                     name) or -2 (could not be saved) when refused
//   catalogRemove <pxp url/>          the same
//   catalogOpen <pxp url [search]/>   catalogResult, one call or several (BuildFeedCalls)
//   catalogGet <pxp url type [title author]/>  catalogGetResult <catalogGet status id title [error]/>
// A finished download is checked to be the kind of book it claims (zip for EPUB, %PDF
// for PDF, text for TXT), moved to <bookpath>catalog/<title>.<ext> and imported with
// the catalog's title and author; the notice and catalogImported
// <catalogImport status title/> say how it went.
//
// Covers. catalogGet also queues the entry's cover on the worker, behind any feed and
// under the feeds' rules, at most kMaxCoverBytes and only a JPEG, PNG, GIF or WebP by its
// header: the image link, then the thumbnail when there is no image or it is no such
// picture. It waits as <data>/catalog-covers/<download id> until the book is imported,
// so a download resumed after a restart still finds it; an import waits up to
// kCoverWaitMs for a cover still coming, and one that comes later is placed when it
// arrives. A converted book gets it as its folder's cover.jpg unless its own file gave
// one (the book's own wins); a PDF, which stays in the catalog folder, gets
// <file>.cover.jpg beside it, where the library's card looks. A cover that cannot be had
// never fails the import.
//
// Threads: user-interface thread, except the worker's own work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/AppServices.h"
#include "app/AuxiliaryWindows.h"
#include "bridge/FlashHost.h"
#include "catalog/CatalogList.h"
#include "catalog/Feed.h"
#include "download/DownloadHost.h"
#include "download/DownloadList.h"
#include "library/ImportExport.h"

namespace catalog {

inline constexpr std::size_t kEntriesPerCall = 200;
inline constexpr std::int64_t kMaxBookBytes = 300ll << 20;
inline constexpr std::size_t kMaxCoverBytes = 4u << 20;
inline constexpr int kCoverWaitMs = 10000;
// What a PDF's cover beside it is called: the file's own name and this.
inline constexpr const char* kPdfCoverSuffix = ".cover.jpg";
inline constexpr const char* kDownloadSource = "catalog";
// The main window's timer that retries an import while another one runs.
inline constexpr std::uint32_t kImportRetryTimer = 0x31C;

// The calls of one feed: <catalog request status url title part parts count next
// previous start search [searchDescription]> with its facets (first part only)
// <facet group title url active/> and its entries <entry title author summary cover
// thumb nav><link url type format kind title/></entry>. Any thread.
std::vector<std::string> BuildFeedCalls(const Feed& feed, const std::string& url, std::uint64_t request,
                                        std::size_t perCall = kEntriesPerCall);
// The answer of a request that failed.
std::string BuildFeedError(const std::string& url, std::uint64_t request, const std::string& error);
// Whether the first bytes of a downloaded file are what its kind must start with.
bool LooksLikeBook(const std::string& path, const std::string& kind);
// Whether the bytes are a JPEG, PNG, GIF or WebP picture whose header gives a believable
// size (an HTML page, an SVG or a cut-off header is not).
bool IsCoverPicture(std::string_view bytes);
// The download id of an acquisition address: "cat" and 16 hex digits of its hash.
std::string DownloadIdOf(const std::string& url);

class Catalogs : public download::DownloadSource {
 public:
  using Args = std::optional<bridge::ArgumentDocument>;

  // `impex` may be null (no library). Everything outlives the part; it registers
  // itself with the list, so it must be made before the list is loaded.
  Catalogs(const app::AppServices& services, download::DownloadHost& host, download::DownloadList& list,
           library::ImportExport* impex, app::AuxiliaryWindows& windows);
  ~Catalogs() override;

  void AddCommands(bridge::CommandTable& table);
  // The retry timer; false for other messages.
  bool OnMessage(platform::Message& msg);
  // Cancels the request under way and joins the worker.
  void Stop();

  // DownloadSource
  download::TransferLimits LimitsOf(const download::DownloadTask& task) override;
  void OnDownloaded(const download::DownloadTask& task, const std::string& path) override;

  // The commands (public for tests).
  void List();
  void Add(const bridge::ArgumentDocument& args);
  void Remove(const bridge::ArgumentDocument& args);
  void Open(const bridge::ArgumentDocument& args);
  void Get(const bridge::ArgumentDocument& args);

  CatalogList& Known() { return list_; }

 private:
  struct Job {
    std::uint64_t request = 0;
    std::string url;
    std::string basicAuth;
  };
  struct CoverJob {
    std::string id;                      // the book's download
    std::vector<std::string> urls;       // tried in order until one is a picture
    std::vector<std::string> basicAuth;  // each address's catalog's credentials (or empty)
    std::string target;                  // where the picture is kept until the import
  };
  struct Page;
  struct Inbox {
    Catalogs* owner;
  };
  // What catalogGet needs to know of a book whose link a feed showed.
  struct BookMeta {
    std::string title;
    std::string author;
    std::string format;
    std::string cover;
    std::string thumbnail;
  };
  struct PendingImport {
    std::string path;
    std::string title;
    std::string author;
    std::string kind;
    std::string id;                                       // the download's, which names its cover
    std::chrono::steady_clock::time_point coverDeadline;  // how long a cover still coming is waited for
  };

  bool StartWorkerLocked();
  void Work();
  void RunJob(const Job& job, const std::atomic<bool>& cancel);
  void FetchCover(const std::string& id, const BookMeta& meta);
  void RunCover(const CoverJob& job);
  void OnCoverFetched(const std::string& id);
  std::string PendingCoverPath(const std::string& id) const;
  void DropStaleCovers();
  void PlaceCover(const std::string& id, const library::BookRecord& record);
  void OnPage(Page& page);
  void SendList(int status);
  void TryImports();
  void OnImported(const PendingImport& next, const library::BookRecord* record);
  void Deliver(const char16_t* callback, const std::string& payload);

  const app::AppServices& services_;
  download::DownloadHost& host_;
  download::DownloadList& downloads_;
  library::ImportExport* impex_;
  app::AuxiliaryWindows& windows_;
  CatalogList list_;
  std::shared_ptr<Inbox> inbox_;

  std::uint64_t serial_ = 0;  // the newest request's number
  std::map<std::string, BookMeta> books_;
  std::deque<PendingImport> imports_;
  std::set<std::string> coversComing_;                    // download ids whose cover the worker has
  std::map<std::string, library::BookRecord> coverLate_;  // imported before their cover came
  bool importing_ = false;
  std::string importingId_;  // the download whose import runs
  bool timerOn_ = false;

  // The worker's side.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Job> pending_;
  std::deque<CoverJob> covers_;                // after any feed
  std::shared_ptr<std::atomic<bool>> cancel_;  // of the feed under way
  std::atomic<bool> quitting_{false};          // ends a cover under way
  bool stopping_ = false;
  std::thread worker_;
  std::map<std::string, std::string> searchTemplates_;  // description address -> template (worker)
};

}  // namespace catalog
