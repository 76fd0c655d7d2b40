// The user's open catalogs, kept in catalogs.txt in the user's data folder.
//
// catalogs.txt (UTF-8), one catalog a line, four fields separated by tabs:
//   <name>\t<address>\t<user name>\t<password in platform::Secret's protected form>
// Lines starting with '#' are comments. Fields never hold a tab or a line break
// (CleanText takes them out). A missing file means the presets (Project Gutenberg,
// Standard Ebooks, and the demo catalog of an installation that names one); once the
// user has changed the list the file says everything, so a removed preset stays away.
// The password is never kept in clear: one that cannot be protected (no key) is not
// kept at all.
//
// Threads: user-interface thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace catalog {

struct CatalogEntry {
  std::string name;
  std::string url;
  std::string user;
  std::string password;  // protected form; empty for none
};

class CatalogList {
 public:
  // `path` is the file; `presets` the list a missing file stands for.
  CatalogList(std::string path, std::vector<CatalogEntry> presets, std::string secretKeyFile);

  const std::vector<CatalogEntry>& Entries() const { return entries_; }
  // 0; -1 when the address is not http or https or the name is empty; -2 when the file
  // cannot be written (nothing changes). A catalog with the same address is replaced.
  // A user name and password written into the address are taken out of it and kept as
  // the catalog's (unless given apart).
  int Add(const std::string& name, const std::string& url, const std::string& user, const std::string& password);
  // 0, or -1 when no catalog has the address.
  int Remove(const std::string& url);
  // The catalog whose address has the origin (scheme, host, port) of `url`; the
  // longest matching address when several do.
  const CatalogEntry* ForUrl(const std::string& url) const;
  // "user:password" for a catalog with a user name, in clear; empty otherwise.
  std::string BasicAuthOf(const CatalogEntry& entry) const;

 private:
  void Load();
  bool Save(const std::vector<CatalogEntry>& entries) const;

  std::string path_;
  std::string secretKeyFile_;
  std::vector<CatalogEntry> entries_;
};

// The address without the user name and password it may carry, which go to the outs.
std::string TakeCredentials(const std::string& url, std::string& userOut, std::string& passwordOut);
// "scheme://host:port" of an address in lower case, or empty.
std::string OriginOf(const std::string& url);

}  // namespace catalog
