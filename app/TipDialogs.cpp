#include "app/TipDialogs.h"

namespace app {

bool AskReimport(platform::Backend& backend, platform::WindowId owner, const std::u16string& book) {
  const std::u16string text = book.empty() ? std::u16string(kImportTipText) : kImportTipText + (u"\n" + book);
  return backend.Dialog().YesNo(owner, text, kImportTipCaption);
}

bool AskUpdateNow(platform::Backend& backend, platform::WindowId owner) {
  return backend.Dialog().YesNo(owner, kUpdateTipText, kUpdateTipCaption);
}

}  // namespace app
