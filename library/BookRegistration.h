// Registering a book file in the library: the record the file gives (its format
// version decides whether swfbook.xml beside it or its own metadata describes it),
// then the row with that resource id is updated or a new row is added. The store
// hand-off registers each book it unpacks this way; importing books does the same.
//
// Paths are UTF-8. User-interface thread (the library database is touched).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "library/LibraryDb.h"

// The record of the book `id` in the book folder `bookpath` (ends with '/'), whose
// file is <bookpath><id>/<id>.lxb. A paged book takes its texts and numbers from the
// swfbook.xml of its folder (all empty or 0 when that cannot be read); a document
// book from its metadata. The record always has `id` and its path, whatever
// resource id the file itself names; a book whose metadata cannot be read has empty
// texts. `discard` and
// `isborrow` are 0; the fingerprint stays empty for LXB books.
BookRecord BookRecordFromFile(const std::string& bookpath, const std::string& id);

// Stores the record: the row with its resource id gets the record's data, otherwise
// a row is added. Each way writes its line to `log`; a failing insert is reported
// through `reportError` with the text "数据库中插入本书信息". Returns the result of
// the update (changes) or of the insert (0 or -1).
int RegisterBook(LibraryDb& db, BookRecord& record, const std::function<void(std::string_view)>& log,
                 const std::function<void(std::u16string, int)>& reportError);
