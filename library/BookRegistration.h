// Registering a book file in the library: the record the file gives (its format
// version decides whether swfbook.xml beside it or its own metadata describes it),
// then the row with that resource id is updated or a new row is added. The store
// hand-off registers each book it unpacks this way; importing books does the same,
// asking first before a book already in the library is replaced. A PDF book is
// registered by its fingerprint instead of a resource id.
//
// Paths are UTF-8. User-interface thread (the library database is touched), except
// the record builders, which only read files and may run on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bookfile/BookCheck.h"
#include "library/LibraryDb.h"

namespace library {

// The record of the book `id` in the book folder `bookpath` (ends with '/'), whose
// file is <bookpath><id>/<id>.lxb. A paged book takes its texts and numbers from the
// swfbook.xml of its folder (all empty or 0 when that cannot be read); a document
// book from its metadata. The record always has `id` and its path, whatever
// resource id the file itself names; a book whose metadata cannot be read has empty
// texts. `discard` and
// `isborrow` are 0; the fingerprint stays empty for LXB books.
BookRecord BookRecordFromFile(const std::string& bookpath, const std::string& id);
// The same from what checking the file found (the file is not read again).
BookRecord BookRecordOf(const std::string& bookpath, const std::string& id, const bookfile::CheckedBook& checked);

// The record of a PDF file that stays where it is: its path, its base name as the
// title, "未知" as author and publisher, its size in KiB and its fingerprint. Nothing
// when the file cannot be measured or has no fingerprint (empty or unreadable): an
// empty fingerprint would match every book registered without one.
std::optional<BookRecord> BookRecordFromPdf(const std::string& path);

// Asked before a book already in the library is replaced by the one registered;
// false leaves the library as it is. Empty: replace without asking.
using ConfirmReplace = std::function<bool()>;

// Stores the record: the row with its resource id gets the record's data, otherwise
// a row is added. Each way writes its line to `log`; a failing insert is reported
// through `reportError` with the text "数据库中插入本书信息". Returns the result of
// the update (changes) or of the insert (0 or -1); 0 when the replacement was
// declined. The record's id is the row's id afterwards (the existing or the new one).
int RegisterBook(LibraryDb& db, BookRecord& record, const std::function<void(std::string_view)>& log,
                 const std::function<void(std::u16string, int)>& reportError, const ConfirmReplace& confirm = {});

// The same for a PDF record, matched by its fingerprint (`md5sum`, never empty).
int RegisterPdfBook(LibraryDb& db, BookRecord& record, const std::function<void(std::string_view)>& log,
                    const std::function<void(std::u16string, int)>& reportError, const ConfirmReplace& confirm = {});

}  // namespace library
