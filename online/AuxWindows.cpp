#include "online/AuxWindows.h"

#include "app/Messages.h"
#include "app/ResourceIndex.h"

namespace online {

AuxWindows::AuxWindows(const app::AppServices& services, std::function<platform::WindowId()> mainWindow)
    : services_(services),
      mainWindow_(std::move(mainWindow)),
      notices_(*services.backend, services.resources ? services.resources->promptswf : std::u16string()) {}

AuxWindows::~AuxWindows() = default;

int AuxWindows::OpenTrialReading(const std::string& bookId, const std::string& url) {
  shidu_.reset();
  auto dialog = std::make_unique<CDLGShidu>(services_, mainWindow_, bookId, url);
  if (!dialog->Open()) return -1;
  shidu_ = std::move(dialog);
  return 0;
}

int AuxWindows::OpenSearchWindow(SearchWindowTexts texts) {
  search_.reset();
  auto dialog = std::make_unique<CDLGSearch>(services_, mainWindow_, std::move(texts));
  if (!dialog->Open()) return -1;
  search_ = std::move(dialog);
  return 0;
}

void AuxWindows::ShowPrompt(const std::u16string& text) { notices_.ShowPrompt(text); }

bool AuxWindows::OnMessage(platform::Message& msg) {
  if (msg.id == app::MSG_SHIDU_CLOSED) {
    shidu_.reset();
    return true;
  }
  if (msg.id == app::MSG_SEARCH_CLOSED) {
    search_.reset();
    return true;
  }
  return false;
}

void AuxWindows::CloseAll() {
  shidu_.reset();
  search_.reset();
  notices_.CloseAll();
}

}  // namespace online
