/*
 * Serves the page's catalog commands: feeds are fetched, parsed and sent back as XML, and a chosen
 * book goes through download, check, import and cover. One worker thread does the feed and cover
 * requests; it starts at the first need and takes its work from pending_ and covers_ under mutex_.
 * Its results come back as event loop tasks that reach this object through a weak pointer to its
 * Inbox, so a task that runs after the object is gone does nothing. Imports run one at a time from
 * imports_, and a book's cover may arrive before or after its import.
 */
#include "catalog/Catalogs.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/RunLog.h"
#include "app/Settings.h"
#include "bookfile/Formats.h"
#include "bookfile/lxb/LxbWriter.h"
#include "convert/OwnFile.h"
#include "convert/PictureSize.h"
#include "net/Http.h"
#include "platform/AsciiCase.h"
#include "platform/Backend.h"
#include "platform/Thread.h"

namespace catalog {
namespace fs = std::filesystem;

namespace {

std::u16string Utf16(std::string_view utf8) { return bridge::Utf8ToUtf16(utf8).value_or(std::u16string()); }

// A missing file gives no presets. The key file can stay empty because reading the list does not
// unprotect a password.
std::vector<CatalogEntry> ReadPresets(const std::string& path) {
  // The installation's presets are the user's file's form; a scratch list reads them.
  CatalogList presets(path, {}, {});
  return presets.Entries();
}

// Why a request brought no feed, in a few words for the user.
std::string FailureText(const net::HttpResult& result) {
  if (result.tooLarge) return "书目文件过大";
  if (!result.answered) {
    // The first letter is left off so that "Unsupported" and "unsupported" both match. This test
    // comes before the one for redirects, so an error that names both is shown as a protocol
    // failure.
    if (result.error.find("nsupported") != std::string::npos || result.error.find("protocol") != std::string::npos)
      return "地址转向了不支持的协议";
    if (result.error.find("edirect") != std::string::npos) return "地址转向过多";
    return "无法连接书库：" + net::FailureWords(result);
  }
  if (result.status == 401 || result.status == 403) return "书库需要正确的用户名和密码";
  return "书库服务器错误 (HTTP " + std::to_string(result.status) + ")";
}

std::string Extension(const std::string& kind) { return "." + kind; }

bookfile::FileType TypeOfKind(const std::string& kind) {
  if (kind == "epub") return bookfile::FileType::kEpub;
  if (kind == "pdf") return bookfile::FileType::kPdf;
  if (kind == "txt") return bookfile::FileType::kText;
  return bookfile::FileType::kUnknown;
}

// A request to a catalog's server: its few redirects followed (each checked by libcurl
// to stay on http or https), at most `maxBody` bytes, stopped when `cancel` turns true.
net::HttpRequest CatalogRequest(const std::string& url, const std::string& accept, std::size_t maxBody,
                                long timeoutSeconds, const std::atomic<bool>& cancel) {
  net::HttpRequest request;
  request.url = url;
  request.headers = {"Accept: " + accept};
  request.userAgent = "Quillora/2.02";
  request.followRedirects = true;
  request.maxRedirects = 5;
  request.maxBody = maxBody;
  request.connectTimeoutSeconds = 15;
  request.timeoutSeconds = timeoutSeconds;
  // Only the flag's address is stored, so the flag has to outlive the request. RunJob's flag is
  // held by a shared pointer in Work, and RunCover's is the member quitting_.
  request.cancel = &cancel;
  return request;
}

}  // namespace

// What the worker hands to the interface thread: one finished payload for catalogResult together
// with the books of that same part, which OnPage files in books_ so that Get can look them up by
// address. An error page carries no books.
struct Catalogs::Page {
  std::uint64_t request = 0;
  std::string payload;
  std::vector<std::pair<std::string, BookMeta>> books;  // acquisition address -> the entry's
};

// The id depends on the address alone, so asking for the same book again gives the same id. Get
// relies on this to recognize a download it already has, and the waiting cover is filed under it.
// The text takes 3 letters, 16 hex digits and the closing NUL, 20 of the 24 bytes.
std::string DownloadIdOf(const std::string& url) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : url) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[24];
  std::snprintf(text, sizeof text, "cat%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Judges by the first 4096 bytes at most. A file that cannot be opened or is empty leaves n at 0,
// which gives false for all three kinds, and so does a kind not named here.
bool LooksLikeBook(const std::string& path, const std::string& kind) {
  std::ifstream in(path, std::ios::binary);
  char head[4096];
  in.read(head, sizeof head);
  const auto n = static_cast<std::size_t>(in.gcount());
  const std::string_view bytes(head, n);
  if (kind == "epub") return bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4);
  if (kind == "pdf") return bytes.substr(0, 5) == "%PDF-";
  if (kind == "txt") {
    // Text has no NUL bytes and is no markup page sent in its place.
    if (n == 0 || bytes.find('\0') != std::string_view::npos) return false;
    // The bytes of a UTF-8 byte order mark are skipped along with white space, so an HTML page
    // behind either is still recognized. A '<' alone does not rule a text out: one that begins
    // with "<3 letters" passes, one that begins with "<HTML>" does not.
    std::size_t at = bytes.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
    if (at == std::string_view::npos) return false;
    return !(bytes[at] == '<' &&
             (platform::HasNoCaseAt(bytes, at, "<!doctype html") || platform::HasNoCaseAt(bytes, at, "<html") ||
              platform::HasNoCaseAt(bytes, at, "<?xml")));
  }
  return false;
}

// The bytes decide, not the type the server named: the data is a picture if one of the four
// formats yields a width above zero.
bool IsCoverPicture(std::string_view bytes) {
  for (const char* type : {"image/jpeg", "image/png", "image/gif", "image/webp"})
    if (convert::SizeOfPicture(type, bytes).width > 0) return true;
  return false;
}

std::vector<std::string> BuildFeedCalls(const Feed& feed, const std::string& url, std::uint64_t request,
                                        std::size_t perCall) {
  const std::size_t total = feed.entries.size();
  // Rounded up: 45 entries at 20 a call give (45 + 19) / 20 = 3 parts, the last with entries 40 to
  // 44. A feed without entries still gets one part, so its title, facets and search reach the
  // page. perCall must not be 0.
  const std::size_t parts = std::max<std::size_t>(1, (total + perCall - 1) / perCall);
  std::vector<std::string> calls;
  for (std::size_t part = 0; part < parts; ++part) {
    std::string out = "<catalog";
    bridge::AppendXmlAttribute(out, "request", std::to_string(request));
    bridge::AppendXmlAttribute(out, "status", "0");
    bridge::AppendXmlAttribute(out, "url", url);
    bridge::AppendXmlAttribute(out, "title", feed.title);
    bridge::AppendXmlAttribute(out, "part", std::to_string(part + 1));
    bridge::AppendXmlAttribute(out, "parts", std::to_string(parts));
    bridge::AppendXmlAttribute(out, "count", std::to_string(total));
    bridge::AppendXmlAttribute(out, "next", feed.next);
    bridge::AppendXmlAttribute(out, "previous", feed.previous);
    bridge::AppendXmlAttribute(out, "start", feed.start);
    bridge::AppendXmlAttribute(out, "search", feed.searchTemplate);
    out += '>';
    // Facets belong to the whole feed, so they go once, with the first part; the attributes above
    // are repeated in each part.
    if (part == 0) {
      for (const Facet& facet : feed.facets) {
        out += "<facet";
        bridge::AppendXmlAttribute(out, "group", facet.group);
        bridge::AppendXmlAttribute(out, "title", facet.title);
        bridge::AppendXmlAttribute(out, "url", facet.href);
        bridge::AppendXmlAttribute(out, "active", facet.active ? "1" : "0");
        out += "/>";
      }
    }
    const std::size_t end = std::min(total, (part + 1) * perCall);
    for (std::size_t i = part * perCall; i < end; ++i) {
      const Entry& entry = feed.entries[i];
      out += "<entry";
      bridge::AppendXmlAttribute(out, "title", entry.title);
      bridge::AppendXmlAttribute(out, "author", entry.author);
      bridge::AppendXmlAttribute(out, "summary", entry.summary);
      bridge::AppendXmlAttribute(out, "cover", entry.cover);
      bridge::AppendXmlAttribute(out, "thumb", entry.thumbnail);
      bridge::AppendXmlAttribute(out, "nav", entry.navigation);
      out += '>';
      for (const Acquisition& link : entry.acquisitions) {
        out += "<link";
        bridge::AppendXmlAttribute(out, "url", link.href);
        bridge::AppendXmlAttribute(out, "type", link.type);
        bridge::AppendXmlAttribute(out, "format", link.format);
        bridge::AppendXmlAttribute(out, "kind", KindOfType(link.format));
        bridge::AppendXmlAttribute(out, "title", link.title);
        out += "/>";
      }
      out += "</entry>";
    }
    out += "</catalog>";
    calls.push_back(std::move(out));
  }
  return calls;
}

std::string BuildFeedError(const std::string& url, std::uint64_t request, const std::string& error) {
  std::string out = "<catalog";
  bridge::AppendXmlAttribute(out, "request", std::to_string(request));
  bridge::AppendXmlAttribute(out, "status", "-1");
  bridge::AppendXmlAttribute(out, "url", url);
  bridge::AppendXmlAttribute(out, "error", error);
  out += "/>";
  return out;
}

Catalogs::Catalogs(const app::AppServices& services, download::DownloadHost& host, download::DownloadList& list,
                   library::ImportExport* impex, app::AuxiliaryWindows& windows)
    : services_(services),
      host_(host),
      downloads_(list),
      impex_(impex),
      windows_(windows),
      list_(services.DataDirectory() + "catalogs.txt", ReadPresets(services.programDir + "conf/catalogs.txt"),
            services.secretKeyFile),
      inbox_(std::make_shared<Inbox>(Inbox{this})) {
  // Get passes the same kDownloadSource to AddDownload, which ties those downloads to this object.
  downloads_.RegisterSource(kDownloadSource, this);
}

Catalogs::~Catalogs() { Stop(); }

// Ends the worker and the retry timer. A second call finds no thread to join and no timer to stop,
// so the destructor may follow an explicit Stop.
void Catalogs::Stop() {
  {
    // The flags change under the mutex because the worker tests stopping_ under it before it
    // sleeps; otherwise the wake-up could fall between its test and its sleep and be lost. cancel_
    // ends a feed request and quitting_ a cover request. The lock is released before join, since
    // the worker needs it to see stopping_ and leave.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    pending_.reset();
    covers_.clear();
    quitting_ = true;
    if (cancel_) *cancel_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (timerOn_ && services_.backend) services_.backend->Loop().StopTimer(host_.MainWindowId(), kImportRetryTimer);
  timerOn_ = false;
}

void Catalogs::AddCommands(bridge::CommandTable& table) {
  using bridge::Compare;
  table.None("catalogList", Compare::kExact, [this] {
    host_.HideWebWindows();
    List();
  });
  table.Doc("catalogAdd", Compare::kExact, [this](const bridge::ArgumentDocument& d) { Add(d); });
  table.Doc("catalogRemove", Compare::kExact, [this](const bridge::ArgumentDocument& d) { Remove(d); });
  table.Doc("catalogOpen", Compare::kExact, [this](const bridge::ArgumentDocument& d) { Open(d); });
  table.Doc("catalogGet", Compare::kExact, [this](const bridge::ArgumentDocument& d) { Get(d); });
}

void Catalogs::Deliver(const char16_t* callback, const std::string& payload) { host_.Deliver(callback, payload, true); }

// The whole list goes out with each status, after a failure too, so the page can draw it from this
// one message. The password is not part of it; "auth" only tells whether the catalog has a user
// name.
void Catalogs::SendList(int status) {
  std::string out = "<catalogs";
  bridge::AppendXmlAttribute(out, "status", std::to_string(status));
  out += '>';
  for (const CatalogEntry& entry : list_.Entries()) {
    out += "<catalog";
    bridge::AppendXmlAttribute(out, "name", entry.name);
    bridge::AppendXmlAttribute(out, "url", entry.url);
    bridge::AppendXmlAttribute(out, "user", entry.user);
    bridge::AppendXmlAttribute(out, "auth", entry.user.empty() ? "0" : "1");
    out += "/>";
  }
  out += "</catalogs>";
  Deliver(u"catalogListResult", out);
}

void Catalogs::List() { SendList(0); }

void Catalogs::Add(const bridge::ArgumentDocument& args) {
  std::string name = args.Attr("name");
  const std::string url = CleanText(args.Attr("url"), 2000);
  if (CleanText(name).empty()) name = OriginOf(url);
  const int result = list_.Add(name, url, args.Attr("user"), args.Attr("password"));
  // The address is logged without any credentials, never the password.
  std::string user, password;
  app::Log(services_, "书库添加:" + TakeCredentials(url, user, password) + " 结果:" + std::to_string(result) + "\n");
  SendList(result);
}

void Catalogs::Remove(const bridge::ArgumentDocument& args) { SendList(list_.Remove(args.Attr("url"))); }

void Catalogs::Open(const bridge::ArgumentDocument& args) {
  std::string url = CleanText(args.Attr("url"), 8192);
  // With "search" present, the address is a search template and the words are filled into it
  // before it is checked.
  if (auto words = args.FindAttr("search")) url = FillSearchTemplate(url, CleanText(*words, 400));
  // Counted up before the address is checked, so even a refused request makes OnPage drop what is
  // still to come from the one before.
  const std::uint64_t request = ++serial_;
  if (!IsWebAddress(url) || ResolveUrl({}, url).empty()) {
    Deliver(u"catalogResult", BuildFeedError(url, request, "地址无效，只支持 http 和 https"));
    return;
  }
  Job job;
  job.request = request;
  job.url = ResolveUrl({}, url);
  // The login is looked up here and copied into the job, because list_ belongs to the interface
  // thread and the worker does not touch it.
  if (const CatalogEntry* entry = list_.ForUrl(job.url)) job.basicAuth = list_.BasicAuthOf(*entry);
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    // A request that has not started yet is overwritten, not queued behind: OnPage would drop its
    // answer anyway.
    pending_ = std::move(job);
    if (cancel_) *cancel_ = true;  // the newer request replaces the one under way
    if (!StartWorkerLocked()) pending_.reset();
    // Read while the lock is held: once it is released the worker may take pending_, and an empty
    // pending_ would then look like a failed start.
    queued = pending_.has_value();
  }
  if (!queued) {
    Deliver(u"catalogResult", BuildFeedError(url, request, "无法开始请求"));
    return;
  }
  wake_.notify_all();
}

// The caller holds mutex_, so the new thread cannot look at the queues until the caller has
// finished with them. One thread serves until Stop. If it cannot be created, worker_ stays
// unjoinable and the next request tries again.
bool Catalogs::StartWorkerLocked() {
  if (worker_.joinable()) return true;
  try {
    worker_ = platform::StartThread("lx-catalog", [this] { Work(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Catalogs::Work() {
  for (;;) {
    std::optional<Job> job;
    std::optional<CoverJob> cover;
    std::shared_ptr<std::atomic<bool>> cancel;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || pending_ || !covers_.empty(); });
      if (stopping_) return;
      // The feed the user waits for goes before the covers.
      if (pending_) {
        job = std::move(pending_);
        // A moved-from optional still holds a value; without the reset the next wait would return
        // at once and run an emptied job.
        pending_.reset();
        // Each feed gets a flag of its own, so the cancel that Open sets for the request under way
        // cannot stop the one that follows. The local copy of the pointer lets RunJob read the
        // flag without the lock.
        cancel_ = std::make_shared<std::atomic<bool>>(false);
        cancel = cancel_;
      } else {
        // One cover is taken at a time, so a feed asked for meanwhile goes before the remaining
        // covers. The cover already being fetched is not interrupted for it.
        cover = std::move(covers_.front());
        covers_.pop_front();
      }
    }
    if (job) RunJob(*job, *cancel);
    if (cover) RunCover(*cover);
  }
}

// Runs on the worker thread: fetches and parses the feed, looks up its search template if the feed
// only points to a description, and posts the result in parts. It touches the interface side only
// through posted tasks.
void Catalogs::RunJob(const Job& job, const std::atomic<bool>& cancel) {
  platform::EventLoop& loop = services_.backend->Loop();
  // Tasks carry this weak pointer instead of the object itself, because they may still be in the
  // loop when the object is gone.
  std::weak_ptr<Inbox> inbox = inbox_;
  auto post = [&](Page page) {
    auto carried = std::make_shared<Page>(std::move(page));
    loop.PostTask("catalog-page", [inbox, carried] {
      if (auto alive = inbox.lock()) alive->owner->OnPage(*carried);
    });
  };
  auto fail = [&](const std::string& error) {
    app::Log("书库请求失败:" + job.url + " " + error + "\n");
    post(Page{job.request, BuildFeedError(job.url, job.request, error), {}});
  };
  auto fetch = [&](const std::string& url) {
    net::HttpRequest request =
        CatalogRequest(url, "application/atom+xml, application/opds+json, application/json;q=0.9, */*;q=0.5",
                       kMaxFeedBytes, 60, cancel);
    // The catalog's credentials go to its own server only.
    if (!job.basicAuth.empty() && OriginOf(url) == OriginOf(job.url)) request.basicAuth = job.basicAuth;
    return net::Perform(request);
  };

  const net::HttpResult result = fetch(job.url);
  // Tested before the result is looked at, so a request that was cancelled ends in silence and is
  // not logged and reported as a failure.
  if (cancel) return;
  if (!result.answered || result.status < 200 || result.status >= 300) return fail(FailureText(result));
  // After redirects, relative links in the feed count from the address that finally answered, not
  // from the one asked for.
  const std::string base = result.effectiveUrl.empty() ? job.url : result.effectiveUrl;
  std::string error;
  std::optional<Feed> feed = ParseFeed(result.body, base, &error);
  if (!feed) return fail(error);
  if (feed->searchTemplate.empty() && !feed->searchDescription.empty()) {
    // Only the worker uses searchTemplates_, so it needs no lock. A description that could not be
    // read is remembered as an empty template, so paging through the catalog does not ask for it
    // again; a cancelled one is not remembered.
    auto known = searchTemplates_.find(feed->searchDescription);
    if (known == searchTemplates_.end()) {
      const net::HttpResult description = fetch(feed->searchDescription);
      if (cancel) return;
      std::string templ;
      if (description.answered && description.status >= 200 && description.status < 300) {
        const std::string descriptionBase =
            description.effectiveUrl.empty() ? feed->searchDescription : description.effectiveUrl;
        templ = ParseOpenSearch(description.body, descriptionBase, nullptr).value_or("");
      }
      known = searchTemplates_.emplace(feed->searchDescription, templ).first;
    }
    feed->searchTemplate = known->second;
  }
  std::vector<std::string> calls = BuildFeedCalls(*feed, job.url, job.request);
  for (std::size_t part = 0; part < calls.size(); ++part) {
    if (cancel) return;
    Page page{job.request, std::move(calls[part]), {}};
    // The range has to be the one BuildFeedCalls put into this part, so that the books arrive with
    // the payload that shows them.
    const std::size_t end = std::min(feed->entries.size(), (part + 1) * kEntriesPerCall);
    for (std::size_t i = part * kEntriesPerCall; i < end; ++i) {
      const Entry& entry = feed->entries[i];
      for (const Acquisition& link : entry.acquisitions)
        page.books.emplace_back(link.href,
                                BookMeta{entry.title, entry.author, link.format, entry.cover, entry.thumbnail});
    }
    post(std::move(page));
  }
}

// Runs on the interface thread, where serial_ and books_ are used without a lock. The metadata is
// moved out of the page, so each page can be taken in only once.
void Catalogs::OnPage(Page& page) {
  // An answer to a request the user has gone past is dropped.
  if (page.request != serial_) return;
  // The books of the feeds seen lately, for their downloads' titles.
  if (books_.size() > 200000) books_.clear();
  for (auto& [href, meta] : page.books) books_[href] = std::move(meta);
  Deliver(u"catalogResult", page.payload);
}

// Starts the download of one book and answers with its id. What the feed said about the book comes
// first; the command's own arguments fill only the gaps.
void Catalogs::Get(const bridge::ArgumentDocument& args) {
  auto answer = [&](int status, const std::string& id, const std::string& title, const std::string& error) {
    std::string out = "<catalogGet";
    bridge::AppendXmlAttribute(out, "status", std::to_string(status));
    bridge::AppendXmlAttribute(out, "id", id);
    bridge::AppendXmlAttribute(out, "title", title);
    if (!error.empty()) bridge::AppendXmlAttribute(out, "error", error);
    out += "/>";
    Deliver(u"catalogGetResult", out);
  };
  const std::string url = ResolveUrl({}, CleanText(args.Attr("url"), 8192));
  if (url.empty()) return answer(-1, "", "", "下载地址无效，只支持 http 和 https");
  BookMeta meta;
  if (auto known = books_.find(url); known != books_.end()) meta = known->second;
  if (meta.title.empty()) meta.title = CleanText(args.Attr("title"), 600);
  if (meta.author.empty()) meta.author = CleanText(args.Attr("author"), 400);
  // The two addresses are taken from the arguments as a pair, and only when the feed gave neither,
  // so covers from both sources are not mixed.
  if (meta.cover.empty() && meta.thumbnail.empty()) {
    meta.cover = ResolveUrl({}, CleanText(args.Attr("cover"), 8192));
    meta.thumbnail = ResolveUrl({}, CleanText(args.Attr("thumb"), 8192));
  }
  const std::string type = CleanText(args.Attr("type"), 200);
  // The type named in the command goes before the feed's format, and no known kind from it means a
  // refusal before anything is queued.
  const std::string kind = KindOfType(type.empty() ? meta.format : type);
  if (kind.empty()) return answer(-1, "", meta.title, "不支持此格式，请选择 EPUB、PDF 或 TXT");
  if (meta.title.empty()) meta.title = "书库图书";
  const CatalogEntry* catalog = list_.ForUrl(url);
  const std::string publisher = catalog ? catalog->name : OriginOf(url);
  const std::string id = DownloadIdOf(url);
  // A book already in the download list counts as success under its existing id; it gets neither a
  // second download nor a new cover request.
  if (downloads_.HasDownload(id)) return answer(0, id, meta.title, "");
  const int added =
      downloads_.AddDownload(id, url, meta.title, meta.author, publisher, 0, kDownloadSource, Extension(kind));
  app::Log(services_, "书库下载:" + id + " " + url + "\n");
  // Only after the download is in the list: DropStaleCovers, which FetchCover runs first, goes by
  // HasDownload to tell which covers still have a book.
  if (added == 0) FetchCover(id, meta);
  answer(added == 0 ? 0 : -1, id, meta.title, added == 0 ? "" : "无法加入下载列表");
}

std::string Catalogs::PendingCoverPath(const std::string& id) const {
  return services_.DataDirectory() + "catalog-covers/" + id;
}

// A cover file stays while its download is listed, its import is queued or running, its fetch is
// under way, or a finished import waits for it in coverLate_. If the folder does not exist, ec is
// set and the loop does not run.
void Catalogs::DropStaleCovers() {
  // Covers of downloads the user deleted before they finished.
  std::error_code ec;
  for (fs::directory_iterator it(services_.DataDirectory() + "catalog-covers", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string id = it->path().filename().string();
    const bool waiting = id == importingId_ || std::any_of(imports_.begin(), imports_.end(),
                                                           [&](const PendingImport& p) { return p.id == id; });
    if (!downloads_.HasDownload(id) && !waiting && !coversComing_.count(id) && !coverLate_.count(id)) {
      std::error_code removed;
      fs::remove(it->path(), removed);
    }
  }
}

void Catalogs::FetchCover(const std::string& id, const BookMeta& meta) {
  DropStaleCovers();
  CoverJob job;
  job.id = id;
  // The full cover is tried before the thumbnail, and an address given for both is asked only
  // once. urls and basicAuth grow together, because RunCover pairs them by index.
  for (const std::string& url : {meta.cover, meta.thumbnail}) {
    if (url.empty() || !IsWebAddress(url) || std::find(job.urls.begin(), job.urls.end(), url) != job.urls.end())
      continue;
    job.urls.push_back(url);
    // A cover gets the credentials of its own server's catalog only.
    const CatalogEntry* catalog = list_.ForUrl(url);
    job.basicAuth.push_back(catalog ? list_.BasicAuthOf(*catalog) : std::string());
  }
  job.target = PendingCoverPath(id);
  std::error_code ec;
  fs::remove(job.target, ec);  // an earlier download's of the same book
  if (job.urls.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || !StartWorkerLocked()) return;
    covers_.push_back(std::move(job));
  }
  // Adding the id after the job is queued is early enough: OnCoverFetched, which takes it out,
  // runs as a loop task and cannot come in between. When nothing was queued the id is not added,
  // so the import does not wait for a cover.
  coversComing_.insert(id);
  wake_.notify_all();
}

// Runs on the worker thread and tries the addresses in turn until one brings a picture. The task
// at the end is posted even when none did, since it takes the id out of coversComing_ and lets a
// waiting import go on.
void Catalogs::RunCover(const CoverJob& job) {
  std::string user, password;
  for (std::size_t i = 0; i < job.urls.size() && !quitting_; ++i) {
    net::HttpRequest request = CatalogRequest(
        job.urls[i], "image/jpeg, image/png, image/webp, image/gif;q=0.9, */*;q=0.1", kMaxCoverBytes, 30, quitting_);
    request.basicAuth = job.basicAuth[i];
    const net::HttpResult result = net::Perform(request);
    if (quitting_) return;
    // Only the address without its login is wanted here, for the log; user and password are just
    // places to put the rest.
    const std::string shown = TakeCredentials(job.urls[i], user, password);
    if (!result.answered || result.status < 200 || result.status >= 300) {
      app::Log("书库封面未取得:" + shown + " " + FailureText(result) + "\n");
      continue;
    }
    if (!IsCoverPicture(result.body)) {
      app::Log("书库封面不是图片:" + shown + "\n");
      continue;
    }
    std::error_code ec;
    fs::create_directories(fs::path(job.target).parent_path(), ec);
    if (!lxb::WriteFileAtomically(job.target, result.body)) app::Log("书库封面无法保存:" + job.target + "\n");
    // The first picture ends the search even if it could not be saved, as another address would be
    // written to the same target.
    break;
  }
  platform::EventLoop& loop = services_.backend->Loop();
  std::weak_ptr<Inbox> inbox = inbox_;
  loop.PostTask("catalog-cover", [inbox, id = job.id] {
    if (auto alive = inbox.lock()) alive->owner->OnCoverFetched(id);
  });
}

void Catalogs::OnCoverFetched(const std::string& id) {
  coversComing_.erase(id);
  // An entry here means the book was dealt with before its cover came: either its import is over
  // or the file was rejected. The record is taken out of the map first, then decides where the
  // cover goes.
  if (auto late = coverLate_.find(id); late != coverLate_.end()) {
    const library::BookRecord record = std::move(late->second);
    coverLate_.erase(late);
    PlaceCover(id, record);
  }
  TryImports();  // one may be waiting for it
}

// Moves a fetched cover to its book, or deletes it. The waiting file is gone at the end either
// way: a record that leads to no target, such as the empty one for a rejected book, simply leads
// to the removal below.
void Catalogs::PlaceCover(const std::string& id, const library::BookRecord& record) {
  const std::string pending = PendingCoverPath(id);
  std::error_code ec;
  if (!fs::exists(pending, ec)) return;
  std::string target;
  switch (bookfile::TypeNamed(record.type, bookfile::Match::kAnyCase)) {
    case bookfile::FileType::kLxb:
      // The library's card shows the picture in the book's folder; a cover the book's own
      // file brought stays.
      target = (fs::path(record.path).parent_path() / convert::kCoverFile).string();
      if (fs::exists(target, ec)) target.clear();
      break;
    case bookfile::FileType::kPdf: {
      // A PDF is read where it lies: its cover goes beside it only in our own folder.
      const std::string folder = services_.BookDirectory() + "catalog/";
      // Only a file directly in the folder qualifies: catalog/A.pdf gets a cover beside it,
      // catalog/x/A.pdf and a PDF elsewhere do not.
      if (record.path.compare(0, folder.size(), folder) == 0 &&
          record.path.find('/', folder.size()) == std::string::npos)
        target = record.path + kPdfCoverSuffix;
      break;
    }
    default:
      break;
  }
  if (!target.empty()) {
    fs::rename(pending, target, ec);
    if (ec) {
      // Another file system: copied whole, then the kept one goes.
      std::ifstream in(pending, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!lxb::WriteFileAtomically(target, bytes)) app::Log(services_, "书库封面无法写入:" + target + "\n");
    }
  }
  fs::remove(pending, ec);
}

// The login is looked up from the list when the limits are asked for, since AddDownload was not
// given it. If no catalog matches the address any more, the transfer goes without one.
download::TransferLimits Catalogs::LimitsOf(const download::DownloadTask& task) {
  download::TransferLimits limits;
  limits.maxBytes = kMaxBookBytes;
  if (const CatalogEntry* entry = list_.ForUrl(task.url)) limits.basicAuth = list_.BasicAuthOf(*entry);
  return limits;
}

void Catalogs::OnDownloaded(const download::DownloadTask& task, const std::string& path) {
  // ".epub" becomes "epub". An empty extension or a lone dot gives an empty kind, which TypeOfKind
  // does not know, so the file is rejected below.
  const std::string kind = task.extension.size() > 1 ? task.extension.substr(1) : std::string();
  const std::u16string name = u"《" + Utf16(task.name) + u"》";
  if (TypeOfKind(kind) == bookfile::FileType::kUnknown || !LooksLikeBook(path, kind)) {
    std::remove(path.c_str());
    // Its cover goes too, now or (an empty record) when it comes.
    std::error_code ec;
    // While the worker may still be writing the cover, deleting it now could come too early. The
    // empty record makes OnCoverFetched delete it on arrival.
    if (coversComing_.count(task.id))
      coverLate_[task.id] = library::BookRecord{};
    else
      fs::remove(PendingCoverPath(task.id), ec);
    app::Log(services_, "书库下载不是图书:" + task.url + "\n");
    app::ReportError(services_, name + u"下载的文件不是图书，已删除", -1);
    Deliver(u"catalogImported", "<catalogImport status=\"-1\" title=\"" + bridge::EscapeXmlText(task.name) + "\"/>");
    return;
  }
  // Kept where the library can refer to it (a PDF is referenced, not copied).
  const std::string folder = services_.BookDirectory() + "catalog/";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Another book of the same title keeps its file (a PDF is read where it lies).
  const std::string stem = folder + library::SafeFileTitle(task.name);
  std::string target = stem + Extension(kind);
  // A second "Emma" as EPUB becomes "Emma (2).epub", a third "Emma (3).epub", with numbers up to
  // 999.
  for (int n = 2; fs::exists(target, ec) && n < 1000; ++n)
    target = stem + " (" + std::to_string(n) + ")" + Extension(kind);
  fs::rename(path, target, ec);
  if (ec) {
    std::remove(path.c_str());
    app::ReportError(services_, name + u"下载完成，但无法保存到书库文件夹", -1);
    return;
  }
  // The time allowed for the cover runs from the end of the download, not from the book's turn in
  // the queue, so a book that waited behind others may not have to wait again.
  imports_.push_back(PendingImport{target, task.name, task.author, kind, task.id,
                                   std::chrono::steady_clock::now() + std::chrono::milliseconds(kCoverWaitMs)});
  TryImports();
}

// Called after a download, a cover's arrival, an import's end and the retry timer, so it must do
// no harm at the wrong moment: it returns if an import of its own is running or nothing is queued.
// Only the front is looked at, which keeps the order; while it waits for its cover, the books
// behind it wait too.
void Catalogs::TryImports() {
  if (importing_ || imports_.empty()) return;
  platform::EventLoop& loop = services_.backend->Loop();
  if (!impex_) {
    imports_.clear();
    return;
  }
  // Another import runs, or the book's cover is still coming: try again shortly (the
  // cover's arrival tries at once).
  const PendingImport& front = imports_.front();
  if (impex_->Busy() || (coversComing_.count(front.id) && std::chrono::steady_clock::now() < front.coverDeadline)) {
    // timerOn_ keeps repeated calls from starting the timer again while it runs.
    if (!timerOn_) loop.StartTimer(host_.MainWindowId(), kImportRetryTimer, 500);
    timerOn_ = true;
    return;
  }
  if (timerOn_) loop.StopTimer(host_.MainWindowId(), kImportRetryTimer);
  timerOn_ = false;
  // Taken out of the queue before the import starts; the hook below keeps its own copy. From here
  // importingId_ is what tells DropStaleCovers that the book's cover is still needed.
  PendingImport next = std::move(imports_.front());
  imports_.pop_front();
  importing_ = true;
  importingId_ = next.id;
  library::ImportExport::Source source;
  source.path = next.path;
  source.type = TypeOfKind(next.kind);
  source.title = next.title;
  source.author = next.author;
  std::weak_ptr<Inbox> inbox = inbox_;
  // The import may outlive this part at shutdown: the hook finds it through the inbox.
  source.onApplied = [inbox, next](const library::BookRecord* record) {
    if (auto alive = inbox.lock()) alive->owner->OnImported(next, record);
  };
  std::vector<library::ImportExport::Source> sources;
  sources.push_back(std::move(source));
  impex_->StartImport(std::move(sources));
  if (!impex_->Busy()) {  // it could not start; the hook never comes
    importing_ = false;
    importingId_.clear();
  }
}

// The hook from TryImports ends here; a null record means the book did not get into the library.
// It reports the result, settles the cover and lets the next import begin.
void Catalogs::OnImported(const PendingImport& next, const library::BookRecord* record) {
  const std::u16string name = u"《" + Utf16(next.title) + u"》";
  std::string payload = "<catalogImport";
  bridge::AppendXmlAttribute(payload, "status", record ? "0" : "-1");
  bridge::AppendXmlAttribute(payload, "title", next.title);
  payload += "/>";
  Deliver(u"catalogImported", payload);
  // Before the shelf is drawn again at the import's end, so the card shows it; a book
  // that did not go in (no record, no type) has its cover dropped.
  const library::BookRecord placed = record ? *record : library::BookRecord{};
  // If the cover is still on its way, the record waits in coverLate_ and OnCoverFetched places the
  // picture later.
  if (coversComing_.count(next.id))
    coverLate_[next.id] = placed;
  else
    PlaceCover(next.id, placed);
  importingId_.clear();
  if (record) {
    windows_.ShowPrompt(name + (next.kind == "pdf" ? u"已下载，已加入书库（PDF 原文件保留在书库文件夹中）"
                                                   : u"已下载，已转换并放入书库"));
  } else {
    windows_.ShowPrompt(name + u"已下载，但未能导入书库");
  }
  importing_ = false;
  // The import that told us is still ending; the next one starts after it.
  std::weak_ptr<Inbox> inbox = inbox_;
  // Posted, not called: impex_ may still be busy at this point, and a direct call would then only
  // start the retry timer.
  services_.backend->Loop().PostTask("catalog-import", [inbox] {
    if (auto alive = inbox.lock()) alive->owner->TryImports();
  });
}

// Takes only its own timer; false leaves other messages, and timers with another id, to whoever
// else handles them.
bool Catalogs::OnMessage(platform::Message& msg) {
  if (msg.id != platform::kMsgTimer || static_cast<std::uint32_t>(msg.wparam) != kImportRetryTimer) return false;
  TryImports();
  return true;
}

}  // namespace catalog
