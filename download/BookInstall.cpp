#include "download/BookInstall.h"

#include "download/StoreHandOff.h"

namespace download {

bool OpensAsBook(const std::string& folder, const std::string& id) {
  return bookfile::CheckBook(folder, id + ".lxb").Complete();
}

InstallResult InstallBook(const std::string& archivePath, const std::string& bookpath, const std::string& id,
                          bookfile::CheckedBook* checkedOut) {
  library::CleanInstallLeftovers(bookpath);
  const auto staged = library::StagedBookFolder::Make(bookpath, id, library::kDownloadStaging);
  if (!staged) return InstallResult::kCannotSwap;
  if (UnpackBook(archivePath, staged->Staging(), id + "/") != 0) return InstallResult::kCannotUnpack;
  bookfile::CheckedBook checked = bookfile::CheckBook(staged->Folder(), id + ".lxb");
  if (!checked.Complete()) return InstallResult::kNotABook;
  staged->Sync();  // a download always reaches the disk before it counts as installed
  if (!staged->SwapIn()) return InstallResult::kCannotSwap;
  if (checkedOut) *checkedOut = std::move(checked);
  return InstallResult::kInstalled;
}

}  // namespace download
