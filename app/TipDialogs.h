// The two plain yes/no questions of the program: re-importing a book that is already
// in the library, and leaving the program to install a downloaded update. Both are
// modal and block the caller until answered; true means "是".
//
// Threads: user-interface thread.
#pragma once

#include <string>

#include "platform/Backend.h"

namespace app {

inline constexpr const char16_t* kImportTipCaption = u"导入提示";
inline constexpr const char16_t* kImportTipText = u"该书已存在，是否重新导入？";
inline constexpr const char16_t* kUpdateTipCaption = u"更新提示";
inline constexpr const char16_t* kUpdateTipText = u"程序更新包已下载完毕，是否立即退出当前程序并更新？";

// CDlgImportTip: asked by the book import for a book that is already registered.
// `book` (its title and file) follows the question on a line of its own.
bool AskReimport(platform::Backend& backend, platform::WindowId owner, const std::u16string& book = {});
// CUpdateTip: asked by the self-update once an update package is ready.
bool AskUpdateNow(platform::Backend& backend, platform::WindowId owner);

}  // namespace app
