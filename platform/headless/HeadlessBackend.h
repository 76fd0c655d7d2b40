// The headless backend: in-memory windows, movie controls, web views and dialogs.
// Every observable effect becomes an event line of the automation channel (JSON,
// one object per line); the same lines are kept in memory for tests. With a channel
// the backend reads commands from it on a thread of its own and runs them on the
// user-interface thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Backend.h"
#include "platform/headless/Json.h"

namespace platform::headless {

class HeadlessWindow;

class HeadlessBackend final : public Backend, private EventLoop, private Dialogs, private Shell {
 public:
  explicit HeadlessBackend(const HeadlessOptions& options);
  ~HeadlessBackend() override;

  EventLoop& Loop() override { return *this; }
  Dialogs& Dialog() override { return *this; }
  Shell& Desktop() override { return *this; }
  std::unique_ptr<Window> CreateHostWindow(const WindowSpec& spec, WindowDelegate* delegate) override;
  void SetCopyDataHandler(CopyDataHandler handler) override { copyData_ = std::move(handler); }
  void NotifyReady() override;
  void NotifyCopyData(int tag, const std::string& data) override;
  void NotifyExit(int code) override;
  bool HasDisplay() const override { return false; }

  // ---- Test access (user-interface thread) ----
  // Event lines emitted so far. With a channel they are written out and not kept.
  std::vector<std::string> Events() const;
  void ClearEvents();
  // Answers for the next dialogs, in order, as JSON values: true, false, "path", "".
  // A dialog without an answer (and no channel) is cancelled.
  void QueueAnswer(const std::string& jsonValue);
  // The newest living window of a role, or null.
  HeadlessWindow* FindWindow(const std::string& role) const;
  HeadlessWindow* FindWindow(WindowId id) const;
  // Runs one channel command line as if it had been read from the channel.
  void Command(const std::string& line);
  // Runs queued tasks and due timers until none is left.
  void RunUntilIdle();
  void SetWorkArea(const Rect& workArea, const Rect& screen);

  // ---- Used by the windows ----
  void Emit(const std::string& json);
  bool HasChannel() const { return channel_; }
  void Forget(HeadlessWindow* window);

 private:
  // EventLoop
  void PostTask(const char* name, std::function<void()> task) override;
  bool IsUiThread() const override;
  void RunUntil(const std::function<bool()>& done) override;
  std::uint64_t AddRepeating(unsigned ms, std::function<void()> fn) override;
  void CancelRepeating(std::uint64_t handle) override;
  // Dialogs
  void MessageBox(WindowId owner, const std::u16string& text, const std::u16string& caption) override;
  void WarningBox(WindowId owner, const std::u16string& text, const std::u16string& caption) override;
  bool YesNo(WindowId owner, const std::u16string& text, const std::u16string& caption) override;
  std::optional<std::size_t> Choose(WindowId owner, const std::u16string& text, const std::u16string& caption,
                                    const std::vector<std::u16string>& choices, std::size_t preselected) override;
  std::optional<std::string> ChooseFolder(WindowId owner, const std::u16string& title,
                                          const std::string& startFolder) override;
  std::vector<std::string> OpenFiles(WindowId owner, const std::u16string& title,
                                     const std::vector<FileFilter>& filters, bool multiple) override;
  std::optional<std::string> SaveFile(WindowId owner, const std::u16string& title, const std::string& suggestedName,
                                      const std::vector<FileFilter>& filters) override;
  // Shell
  void AddTrayIcon(WindowId owner, int id, std::uint32_t callbackMessage, const std::string& iconPath,
                   const std::u16string& tip, const std::vector<MenuItem>& menu) override;
  void RemoveTrayIcon(WindowId owner, int id) override;
  int PopupMenu(WindowId owner, const std::vector<MenuItem>& items) override;
  Rect WorkArea() const override { return workArea_; }
  Rect ScreenSize() const override { return screen_; }
  Point CursorPos() const override { return cursor_; }
  std::optional<ScreenPixels> CaptureScreen(const Rect& rect) override;

  // Waits for the answer of a dialog of this kind (nothing when cancelled).
  // `extra`: more fields of the event, each starting with a comma.
  std::optional<JsonValue> AskDialog(const char* kind, const std::u16string& text, const std::string& extra = {});
  bool RunOneTask(bool wait);
  void ReaderThread();
  void OpenChannel(const std::string& where);
  void RunCommand(const JsonObject& cmd);

  struct Timer {
    unsigned ms;
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };

  std::thread::id uiThread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<const char*, std::function<void()>>> tasks_;
  std::map<std::uint64_t, Timer> timers_;  // user-interface thread only
  std::uint64_t nextTimer_ = 1;

  std::vector<std::string> events_;
  std::deque<JsonValue> answers_;
  std::optional<JsonValue> pendingAnswer_;
  bool dialogWaiting_ = false;
  bool inputEnded_ = false;

  std::vector<HeadlessWindow*> windows_;
  WindowId nextWindow_ = 1;
  CopyDataHandler copyData_;
  Rect workArea_{0, 0, 1280, 994};
  Rect screen_{0, 0, 1280, 1024};
  Point cursor_{};

  // The channel.
  bool channel_ = false;
  int inFd_ = -1;
  int outFd_ = -1;
  int listenFd_ = -1;
  int stopFd_[2] = {-1, -1};  // written by the destructor to end the reader
  std::string socketPath_;
  std::mutex outMutex_;
  std::thread reader_;
};

// The in-memory window. Tests reach its state and raise its events through it.
class HeadlessWindow final : public Window, public MovieControl, public WebView {
 public:
  HeadlessWindow(HeadlessBackend& backend, WindowId id, const WindowSpec& spec, WindowDelegate* delegate);
  ~HeadlessWindow() override;

  // Window
  WindowId Id() const override { return id_; }
  const std::string& Role() const override { return spec_.role; }
  void Show() override;
  void Hide() override;
  void Minimize() override;
  void Restore() override;
  bool IsVisible() const override { return visible_; }
  bool IsMinimized() const override { return minimized_; }
  void Move(const Rect& rect) override;
  void SetSize(int width, int height) override;
  Rect GetRect() const override { return rect_; }
  void SetTopmost(bool topmost) override { topmost_ = topmost; }
  void BringToFront() override {}
  void SetForeground() override { foreground_ = true; }
  void SetTitle(const std::u16string& title) override { title_ = title; }
  void SetIcon(const std::string& iconPath) override { icon_ = iconPath; }
  void SetRoundedCorners(int radius) override { cornerRadius_ = radius; }
  void CaptureMouse() override { captured_ = true; }
  void ReleaseMouse() override { captured_ = false; }
  bool ShowPicture(const std::string& imagePath, const std::u16string& text, Point textAt) override;
  MovieControl* Movie() override { return spec_.content == WindowContent::kMovie ? this : nullptr; }
  WebView* Web() override { return spec_.content == WindowContent::kWeb ? this : nullptr; }

  // MovieControl
  void LoadMovie(const std::u16string& path) override { moviePath_ = path; }
  std::u16string CallFunction(const std::u16string& call) override;
  void SetBGColor(const std::u16string& colour) override { bgColour_ = colour; }
  void SetFlashCallHandler(FlashCallHandler handler) override { flashCall_ = std::move(handler); }

  // WebView
  void Navigate(const std::string& url) override;
  void StartEngine() override {}
  void GoBack() override;
  void GoForward() override;
  void Refresh() override;
  void Stop() override {}
  std::string CurrentUrl() const override { return url_; }
  void SetNavigationErrorHandler(NavigationErrorHandler handler) override { navError_ = std::move(handler); }
  void SetBeforeNavigateHandler(BeforeNavigateHandler handler) override { beforeNavigate_ = std::move(handler); }
  void SetElementClickHandler(ElementClickHandler handler) override { click_ = std::move(handler); }
  void SetStoreCommandHandler(std::vector<std::string> hosts, StoreCommandHandler handler) override {
    storeHosts_ = std::move(hosts);
    storeCommand_ = std::move(handler);
  }
  void SetPageArea(const Rect& area) override { pageArea_ = area; }

  // Test and channel access.
  void RaiseFlashCall(const std::u16string& request);
  void RaiseNavigationError(const std::string& url, int status);
  void RaiseClick(const std::string& elementId);
  // A store page at the current address sends a store command: the page's answer, or
  // nothing when it was dropped (the address's host is no store host).
  std::optional<std::intptr_t> RaiseStoreCommand(const std::string& command);
  // The view's parent window (kNoWindow for a window of its own).
  WindowId Parent() const { return spec_.parent; }
  // Where the page sits in the window (the whole window until the host says).
  Rect PageArea() const { return pageArea_.value_or(Rect{0, 0, rect_.width, rect_.height}); }
  // Shown and, for a child view, its parents shown too: what a screen would show.
  bool OnScreen() const;
  WindowDelegate* Delegate() const { return delegate_; }
  const std::u16string& MoviePath() const { return moviePath_; }
  const std::u16string& Title() const { return title_; }
  const std::u16string& BGColour() const { return bgColour_; }
  bool Topmost() const { return topmost_; }
  bool Captured() const { return captured_; }
  int CornerRadius() const { return cornerRadius_; }
  // The calls made so far; with a channel they are written out and not kept.
  const std::vector<std::u16string>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  void EmitOp(const char* op, const std::string& extra = {});

  HeadlessBackend& backend_;
  WindowId id_;
  WindowSpec spec_;
  WindowDelegate* delegate_;
  Rect rect_;
  bool visible_ = false;
  bool minimized_ = false;
  bool topmost_ = false;
  bool foreground_ = false;
  bool captured_ = false;
  int cornerRadius_ = 0;
  std::u16string title_;
  std::string icon_;
  std::u16string moviePath_;
  std::u16string bgColour_;
  std::vector<std::u16string> calls_;
  FlashCallHandler flashCall_;
  std::string url_;
  std::vector<std::string> history_;
  size_t historyPos_ = 0;
  NavigationErrorHandler navError_;
  BeforeNavigateHandler beforeNavigate_;
  ElementClickHandler click_;
  std::vector<std::string> storeHosts_;
  StoreCommandHandler storeCommand_;
  std::optional<Rect> pageArea_;
};

}  // namespace platform::headless
