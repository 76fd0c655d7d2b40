// The WebDAV client of the reading-state sync, over net::Perform: the listing of the
// sync folder (PROPFIND, one request for every file's ETag), reading and writing one
// file (GET, PUT with If-Match or If-None-Match: *), making the folder (MKCOL), and a
// write lock on the folder (LOCK/UNLOCK) for servers that ignore the ETag conditions.
//
// Safe by default: https, or http only to a loopback or private-network host (with a
// warning the settings show); no credentials in the address; the password goes in the
// Authorization header and nowhere else (never logged); a redirect is followed only
// within the same scheme, host and port, once; answers are size-capped.
//
// Threads: one client per sync, on the sync worker.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace net {
class HttpSession;
}

namespace readingsync {

inline constexpr const char* kSyncFolder = "quillora-sync/";
inline constexpr std::size_t kMaxListingBytes = 32u << 20;

struct DavSettings {
  std::string url;  // the user's address (a folder); the sync folder lies inside it
  std::string user;
  std::string password;
  std::string caFile;  // a test's own CA; empty: the system's
  const std::atomic<bool>* cancel = nullptr;
  long timeoutMs = 30000;
};

enum class DavStatus {
  kOk,
  kNotFound,      // 404 (409 for a folder that is missing on MKCOL)
  kPrecondition,  // 412: the ETag no longer matches
  kLocked,        // 423
  kUnsupported,   // 405, 501: the server does not do it
  kFailed,        // anything else: `error` says what
};

struct DavAnswer {
  DavStatus status = DavStatus::kFailed;
  long http = 0;
  std::string body;
  std::string etag;       // of GET and PUT, when the server sent one
  std::string lockToken;  // of LOCK
  std::string error;      // a sentence for the user (never holds the password)
  bool ok() const { return status == DavStatus::kOk; }
};

// Checks an address: empty when usable, else why not. `warning` (when given) gets a
// sentence for an http address that is allowed (loopback, private network).
std::string CheckSyncAddress(const std::string& url, std::string* warning = nullptr);

// The members of the folder listed in a PROPFIND answer, file name -> ETag (quotes
// kept), for the names KeyOfFileName knows; the folder itself and anything else is
// left out. False with `error` for an answer that is not a multistatus document.
bool ParseMultistatus(std::string_view body, std::map<std::string, std::string>& out, std::string& error);

class DavClient {
 public:
  explicit DavClient(DavSettings settings);
  ~DavClient();

  // PROPFIND Depth 1 of the sync folder.
  DavAnswer List(std::map<std::string, std::string>& files);
  DavAnswer MakeFolder();
  DavAnswer Get(const std::string& name);
  // ifMatch: the ETag the file had when listed (If-Match); `fresh`: the file must not
  // exist yet (If-None-Match: *). lockToken: the folder lock held, if any.
  DavAnswer Put(const std::string& name, const std::string& body, const std::string& ifMatch, bool fresh,
                const std::string& lockToken);
  // An exclusive write lock on the sync folder for `seconds`.
  DavAnswer Lock(int seconds);
  DavAnswer Unlock(const std::string& lockToken);

  int Requests() const { return requests_; }
  const std::string& FolderUrl() const { return folder_; }

 private:
  DavAnswer Send(const std::string& method, const std::string& url, std::vector<std::string> headers,
                 const std::string& body, std::size_t maxBody);

  DavSettings settings_;
  // One connection for the sync's requests, which all go to the same server.
  std::unique_ptr<net::HttpSession> session_;
  std::string folder_;
  std::string auth_;
  int requests_ = 0;
};

}  // namespace readingsync
