/*
 * Keeps the list of catalogs in memory in step with a tab-separated text file, and picks the
 * catalog, and so the login, that belongs to an address. Construction starts from the presets and
 * lets the file, if it opens, take their place. A change is made on a copy, written out, and moved
 * into entries_ once the write has succeeded. Passwords stay protected in entries_; BasicAuthOf
 * turns them back into clear text. Servers are compared by origin, as libcurl's URL parser finds
 * it.
 */
#include "catalog/CatalogList.h"

#include <curl/curl.h>

#include <fstream>
#include <memory>

#include "catalog/Feed.h"
#include "platform/Secret.h"
#include "platform/System.h"

namespace catalog {
namespace {

// Empty fields are kept so that positions hold: name, address, nothing and password still give
// four fields, with the password at index 3.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    const auto tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  return fields;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::string OriginOf(const std::string& url) {
  if (!IsWebAddress(url)) return {};
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::string origin;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = Lower(std::string(scheme) + "://" + host + ":" + port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return origin;
}

CatalogList::CatalogList(std::string path, std::vector<CatalogEntry> presets, std::string secretKeyFile)
    : path_(std::move(path)), secretKeyFile_(std::move(secretKeyFile)), entries_(std::move(presets)) {
  Load();
}

void CatalogList::Load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;  // the presets stand
  // From here the file alone counts, even one without a valid line, so a list the user emptied
  // stays empty.
  entries_.clear();
  std::string line;
  while (std::getline(in, line)) {
    // The stream is binary, so the '\r' of a CRLF line end is still there and would stick to the
    // last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto fields = SplitTabs(line);
    if (fields.size() < 2) continue;
    CatalogEntry entry;
    entry.name = CleanText(fields[0], 200);
    entry.url = CleanText(fields[1], 2000);
    if (fields.size() > 2) entry.user = CleanText(fields[2], 200);
    // A fourth field that is not in protected form is left out; the catalog itself stays, without
    // a password.
    if (fields.size() > 3 && platform::Secret::IsProtected(fields[3])) entry.password = fields[3];
    if (entry.name.empty() || !IsWebAddress(entry.url)) continue;
    entries_.push_back(std::move(entry));
  }
}

bool CatalogList::Save(const std::vector<CatalogEntry>& entries) const {
  std::string text = "# Quillora: open catalogs (name, address, user name, protected password)\n";
  for (const CatalogEntry& entry : entries) {
    text += entry.name + "\t" + entry.url + "\t" + entry.user + "\t" + entry.password + "\n";
  }
  return platform::WriteFileAtomically(path_, text);
}

std::string TakeCredentials(const std::string& url, std::string& userOut, std::string& passwordOut) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  char* part = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_USER, &part, CURLU_URLDECODE) == CURLUE_OK && part) userOut = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PASSWORD, &part, CURLU_URLDECODE) == CURLUE_OK && part) passwordOut = part;
  curl_free(part);
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  char* out = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return url;
  std::string bare(out);
  curl_free(out);
  return bare;
}

int CatalogList::Add(const std::string& name, const std::string& url, const std::string& user,
                     const std::string& password) {
  CatalogEntry entry;
  entry.name = CleanText(name, 200);
  entry.user = CleanText(user, 200);
  // Credentials written into the address go where they are kept safe, never into the
  // list file or a log line with the address.
  std::string urlUser;
  std::string urlPassword;
  entry.url = IsWebAddress(CleanText(url, 2000)) ? TakeCredentials(CleanText(url, 2000), urlUser, urlPassword) : "";
  std::string secret = password;
  // The address's password goes only with the address's user name: when the caller names a user,
  // both parts from the address are ignored, and a password given apart wins over the one in the
  // address.
  if (entry.user.empty() && !urlUser.empty()) {
    entry.user = CleanText(urlUser, 200);
    if (secret.empty()) secret = urlPassword;
  }
  if (entry.name.empty() || !IsWebAddress(entry.url) || ResolveUrl({}, entry.url).empty()) return -1;
  if (!secret.empty()) {
    auto protectedForm = platform::Secret(secretKeyFile_).Protect(secret);
    if (!protectedForm) return -2;
    entry.password = *protectedForm;
  }
  // Working on a copy leaves entries_ as it was when Save fails. A replaced entry is replaced
  // whole, so adding the same address again without a password removes the stored one.
  std::vector<CatalogEntry> next = entries_;
  bool replaced = false;
  for (CatalogEntry& existing : next) {
    if (existing.url == entry.url) {
      existing = entry;
      replaced = true;
    }
  }
  if (!replaced) next.push_back(entry);
  if (!Save(next)) return -2;
  entries_ = std::move(next);
  return 0;
}

int CatalogList::Remove(const std::string& url) {
  std::vector<CatalogEntry> next;
  for (const CatalogEntry& entry : entries_)
    if (entry.url != url) next.push_back(entry);
  if (next.size() == entries_.size()) return -1;
  if (!Save(next)) return -2;
  entries_ = std::move(next);
  return 0;
}

// The pointer goes into entries_ and is no longer valid after a successful Add or Remove.
const CatalogEntry* CatalogList::ForUrl(const std::string& url) const {
  const std::string origin = OriginOf(url);
  if (origin.empty()) return nullptr;
  const CatalogEntry* best = nullptr;
  std::size_t bestScore = 0;
  const std::string lowerUrl = Lower(url);
  for (const CatalogEntry& entry : entries_) {
    if (OriginOf(entry.url) != origin) continue;
    // Among catalogs of one server, the one whose address the url continues.
    const std::string lowerEntry = Lower(entry.url);
    const std::size_t score = 1 + (lowerUrl.compare(0, lowerEntry.size(), lowerEntry) == 0 ? lowerEntry.size() : 0);
    if (score > bestScore) {
      best = &entry;
      bestScore = score;
    }
  }
  return best;
}

std::string CatalogList::BasicAuthOf(const CatalogEntry& entry) const {
  if (entry.user.empty()) return {};
  std::string password;
  // A password that cannot be unprotected counts as empty, which gives "user:".
  if (!entry.password.empty()) password = platform::Secret(secretKeyFile_).Unprotect(entry.password).value_or("");
  return entry.user + ":" + password;
}

}  // namespace catalog
