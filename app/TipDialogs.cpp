#include "app/TipDialogs.h"

namespace app {

bool AskReimport(platform::Backend& backend, platform::WindowId owner) {
  return backend.Dialog().YesNo(owner, kImportTipText, kImportTipCaption);
}

bool AskUpdateNow(platform::Backend& backend, platform::WindowId owner) {
  return backend.Dialog().YesNo(owner, kUpdateTipText, kUpdateTipCaption);
}

}  // namespace app
