// Putting a downloaded book in place without ever losing the copy already there.
//
// The archive's <id>/ folder (and nothing else of it) is unpacked into a staging
// folder beside the book folder (library/BookFolder.h), checked to open as a book, and
// then swapped with <bookpath><id>.
//
// Paths are UTF-8; `bookpath` ends with '/'. User-interface thread (one install at a
// time per book folder).
#pragma once

#include <string>

#include "bookfile/BookCheck.h"
#include "library/BookFolder.h"

namespace download {

enum class InstallResult {
  kInstalled,
  kCannotUnpack,  // not an archive, damaged, no room, or a name repeats
  kNotABook,      // <id>/<id>.lxb missing or does not open as a book
  kCannotSwap,    // the staging folder or a rename failed; the old folder stays
};

// True when `folder` (ends with '/') holds <id>.lxb that opens as a book and, when it is
// a paged book, its swfbook.xml (bookfile::CheckedBook::Complete).
bool OpensAsBook(const std::string& folder, const std::string& id);

// Installs book `id` from the archive (tried with ".zip" appended when it cannot be
// opened). Leftovers of earlier installs are cleaned first. `checked`, when given,
// receives what the check of the installed book found (it registers the book).
InstallResult InstallBook(const std::string& archivePath, const std::string& bookpath, const std::string& id,
                          bookfile::CheckedBook* checked = nullptr);

using library::CleanInstallLeftovers;

}  // namespace download
