// Putting a book's folder in place in the book directory without ever losing the copy
// already there: the new folder is made in a staging folder beside the book folder,
// <bookpath>.<id><mark>XXXXXX/<id>/ (the mark says who stages: downloads and imports
// clean only their own leftovers), and then swapped with <bookpath><id> in one
// rename. Where the file system cannot exchange two folders, the old one is first
// renamed to <bookpath>.<id>.aside; a crash between the two renames leaves that folder
// alone, and the next clean-up renames it back. At every moment either the old or the
// new complete folder is at its place. Downloads and imports both place books this way.
//
// Paths are UTF-8; `bookpath` ends with '/'. A staged folder may be filled on any
// thread; one swap at a time per book folder.
#pragma once

#include <memory>
#include <string>

namespace library {

inline constexpr const char* kDownloadStaging = ".staging-";
inline constexpr const char* kImportStaging = ".importing-";

class StagedBookFolder {
 public:
  // None when the staging folder cannot be made.
  static std::unique_ptr<StagedBookFolder> Make(const std::string& bookpath, const std::string& id, const char* mark);
  // Removes the staging folder with whatever is still in it (the old folder after a
  // swap, the new one when it was never swapped in).
  ~StagedBookFolder();
  StagedBookFolder(const StagedBookFolder&) = delete;
  StagedBookFolder& operator=(const StagedBookFolder&) = delete;

  // The staging folder, ending with '/', and the book's folder in it (<id>/, which the
  // caller makes and fills).
  const std::string& Staging() const { return staging_; }
  std::string Folder() const { return staging_ + id_ + "/"; }
  // Flushes the staged files to the disk (any thread).
  void Sync();
  // Puts the folder at <bookpath><id>; the old folder there goes only once the new one
  // is in place, flushed to the disk first when that was not done. False leaves the old
  // one.
  bool SwapIn();

 private:
  StagedBookFolder(std::string bookpath, std::string id, std::string staging);
  std::string bookpath_, id_, staging_;  // staging_ ends with '/'
  bool synced_ = false;
};

// Removes staging folders with `mark` left by a crash and puts back an aside folder
// whose book folder is missing (removing it otherwise). Only while no staging with that
// mark is in use.
void CleanInstallLeftovers(const std::string& bookpath, const char* mark = kDownloadStaging);

// True when `path` lies strictly below `folder` once both are written without "." and
// ".." steps (a book's folder below the book directory; never the directory itself).
bool InsideFolder(const std::string& path, const std::string& folder);

}  // namespace library
