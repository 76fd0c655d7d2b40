/*
 * Runs the program without a display: windows are plain state objects, and whatever would be shown
 * or asked goes out as JSON lines, to a driver on the standard streams or a Unix socket, or into a
 * list in memory when there is no channel. A reader thread cuts the driver's input into lines and
 * posts each as a task; the event loop parses and runs them, so the reader itself touches just the
 * descriptors and the task queue. A dialog emits its event, then takes a queued answer or runs the
 * loop in place until an answer command arrives. Windows register with the backend on creation and
 * remove themselves on destruction, so the backend must outlive them.
 */
#include "platform/headless/HeadlessBackend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Image.h"
#include "platform/Thread.h"
#include "platform/Url.h"
#include "platform/Utf.h"

namespace platform::headless {
namespace {

// Gives a bare member with no comma or braces around it; callers place it between other fields.
std::string WindowField(const std::string& role) { return "\"window\":" + JsonQuote(role); }

// A single write may take only part of the bytes: if 6 of 10 go out, the next round starts at
// offset 6 with 4 left. A return of 0 counts as failure, so the loop cannot spin.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Backend

HeadlessBackend::HeadlessBackend(const HeadlessOptions& options) : uiThread_(std::this_thread::get_id()) {
  // With a socket path this blocks until a driver connects, so construction may take as long as
  // the driver does.
  if (!options.automation.empty()) OpenChannel(options.automation);
}

HeadlessBackend::~HeadlessBackend() {
  if (reader_.joinable()) {
    // The reader waits on the input and on the stop pipe: closing an input we do not
    // own would not wake it, and a detached reader would post into a freed backend.
    if (stopFd_[1] >= 0) (void)!::write(stopFd_[1], "q", 1);
    // The join comes before the pipe is closed, because the reader polls the pipe's read end until
    // it returns.
    reader_.join();
  }
  for (int fd : stopFd_)
    if (fd >= 0) ::close(fd);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
}

// The flag goes up first and every failure path lowers it again, so a backend whose socket could
// not be set up still works and collects its events in memory.
void HeadlessBackend::OpenChannel(const std::string& where) {
  channel_ = true;
  if (where == "-") {
    inFd_ = STDIN_FILENO;
    outFd_ = STDOUT_FILENO;
  } else {
    // Listen on the given socket path and wait for the driver to connect, so that no
    // event is emitted before anybody reads.
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is strict because the terminating zero must fit too: an array of 108 bytes
    // takes a path of at most 107.
    if (listenFd_ < 0 || where.size() >= sizeof addr.sun_path) {
      std::fprintf(stderr, "automation: cannot use socket %s\n", where.c_str());
      channel_ = false;
      return;
    }
    std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
    ::unlink(where.c_str());
    // The mask makes bind create the socket file without access for group or others. It applies to
    // the whole process, so it is put back right after the bind.
    mode_t old = ::umask(0077);
    int rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(listenFd_, 1) != 0) {
      std::fprintf(stderr, "automation: cannot listen on %s: %s\n", where.c_str(), std::strerror(errno));
      channel_ = false;
      return;
    }
    // Recorded only once listening works. Before that the path is empty, and the destructor's
    // unlink has nothing to remove.
    socketPath_ = where;
    // Blocks here until a driver connects. Only this one connection is ever accepted.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      channel_ = false;
      return;
    }
    inFd_ = outFd_ = fd;
  }
  // If the pipe fails, both ends are marked -1. The reader then polls the input alone, and the
  // destructor skips the write and the closes.
  if (::pipe2(stopFd_, O_CLOEXEC) != 0) stopFd_[0] = stopFd_[1] = -1;
  reader_ = StartThread("lx-automation", [this] { ReaderThread(); });
}

// The buffer carries an unfinished line from one read to the next: after "ab", newline, "cd" the
// first part is posted and "cd" waits for its own newline. Both end of input and a read error
// leave the loop and post the closing task.
void HeadlessBackend::ReaderThread() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{inFd_, POLLIN, 0}, {stopFd_[0], POLLIN, 0}};
    // With one entry polled, the second keeps its initial revents of 0, so the stop check below
    // does not fire.
    int ready = ::poll(fds, stopFd_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (fds[1].revents) return;  // the backend is going away: post nothing more
    ssize_t n = ::read(inFd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = buffer.substr(start, nl - start);
      // The task holds its own copy of the line, since the buffer is cut and refilled before the
      // loop gets to run it.
      PostTask("automation-command", [this, line] { Command(line); });
    }
    buffer.erase(0, start);
  }
  // A last line without a newline still counts as a command. It is queued ahead of the end task,
  // so it runs before the main window is asked to close.
  if (!buffer.empty()) PostTask("automation-command", [this, line = buffer] { Command(line); });
  PostTask("automation-end", [this] {
    // End of input: a waiting dialog is cancelled, then the main window gets the
    // system close command.
    inputEnded_ = true;
    // Fills in a default value only if no answer has come yet. The innermost dialog takes it;
    // dialogs further out then see inputEnded_ and return without an answer.
    if (dialogWaiting_ && !pendingAnswer_) pendingAnswer_ = JsonValue{};
    if (auto* main = FindWindow("main"); main && main->Delegate()) main->Delegate()->OnClose();
  });
}

void HeadlessBackend::Emit(const std::string& json) {
  // A line written to the channel belongs to the driver from then on: keeping it too
  // would grow the program by every list it ever sent. Only tests without a channel
  // read the lines back.
  if (!channel_) {
    events_.push_back(json);
    return;
  }
  if (outFd_ >= 0) {
    // The lock spans the whole line with its newline, so events from different threads cannot mix
    // on the channel.
    std::lock_guard lock(outMutex_);
    WriteAll(outFd_, json + "\n");
  }
}

std::vector<std::string> HeadlessBackend::Events() const { return events_; }
void HeadlessBackend::ClearEvents() { events_.clear(); }

// The value is wrapped in an object because the parser accepts only objects: true becomes
// {"v":true}. Text that does not parse still queues a default value, so later answers keep their
// place.
void HeadlessBackend::QueueAnswer(const std::string& jsonValue) {
  auto obj = ParseJsonObject("{\"v\":" + jsonValue + "}");
  answers_.push_back(obj ? (*obj)["v"] : JsonValue{});
}

// Searches from the newest window back, so when several share a role the one created last is
// found.
HeadlessWindow* HeadlessBackend::FindWindow(const std::string& role) const {
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
    if ((*it)->Role() == role) return *it;
  return nullptr;
}

HeadlessWindow* HeadlessBackend::FindWindow(WindowId id) const {
  for (auto* w : windows_)
    if (w->Id() == id) return w;
  return nullptr;
}

// Called from the window's destructor. The list holds plain pointers, so an entry left behind
// would dangle.
void HeadlessBackend::Forget(HeadlessWindow* window) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  Detach(window->Id());
}

void HeadlessBackend::SetWorkArea(const Rect& workArea, const Rect& screen) {
  workArea_ = workArea;
  screen_ = screen;
}

void HeadlessBackend::NotifyReady() { Emit("{\"ev\":\"ready\"}"); }

void HeadlessBackend::NotifyCopyData(int tag, const std::string& data) {
  Emit("{\"ev\":\"copydata\",\"tag\":" + std::to_string(tag) + ",\"data\":" + JsonQuote(data) + "}");
}

void HeadlessBackend::NotifyExit(int code) { Emit("{\"ev\":\"exit\",\"code\":" + std::to_string(code) + "}"); }

// The caller owns the window and the backend keeps only a pointer. Ids come from a counter and are
// not reused, so an old id cannot name a newer window.
std::unique_ptr<Window> HeadlessBackend::CreateHostWindow(const WindowSpec& spec, WindowDelegate* delegate) {
  auto window = std::make_unique<HeadlessWindow>(*this, nextWindow_++, spec, delegate);
  windows_.push_back(window.get());
  if (delegate) Attach(window->Id(), delegate);
  return window;
}

void HeadlessBackend::Command(const std::string& line) {
  // Lines are cut at the newline only, so a blank line with a CRLF ending arrives here as a lone
  // carriage return.
  if (line.empty() || line == "\r") return;
  auto cmd = ParseJsonObject(line);
  if (!cmd) {
    std::fprintf(stderr, "automation: not a JSON object: %.200s\n", line.c_str());
    return;
  }
  RunCommand(*cmd);
}

// Runs on the thread of the event loop, possibly inside the loop of an open dialog, so a handler
// called from here may open another dialog. A missing field reads as an empty string, and a
// missing window means "main".
void HeadlessBackend::RunCommand(const JsonObject& cmd) {
  auto get = [&](const char* key) -> std::string {
    auto it = cmd.find(key);
    return it == cmd.end() ? std::string() : it->second.text;
  };
  const std::string name = get("cmd");
  const std::string role = get("window").empty() ? "main" : get("window");
  if (name == "flashcall") {
    if (auto* w = FindWindow(role)) w->RaiseFlashCall(Utf8ToUtf16Replacing(get("request")));
  } else if (name == "answer") {
    auto it = cmd.find("value");
    JsonValue value = it == cmd.end() ? JsonValue{} : it->second;
    // An answer goes to the waiting dialog if that has none yet. Otherwise it is queued for the
    // next dialog, which lets a driver send answers ahead of the questions.
    if (dialogWaiting_ && !pendingAnswer_) {
      pendingAnswer_ = value;
    } else {
      answers_.push_back(value);
    }
  } else if (name == "copydata") {
    // The result is sent even when no handler is set, as 0, so the driver gets a reply to each
    // copydata command.
    std::intptr_t result = 0;
    if (copyData_) result = copyData_(static_cast<int>(std::atoi(get("tag").c_str())), get("data"));
    Emit("{\"ev\":\"result\",\"value\":" + std::to_string(result) + "}");
  } else if (name == "navigate-error") {
    if (auto* w = FindWindow(role)) w->RaiseNavigationError(get("url"), std::atoi(get("status").c_str()));
  } else if (name == "store") {
    // The page's answer; a command that was dropped gets none.
    if (auto* w = FindWindow(role)) {
      if (auto result = w->RaiseStoreCommand(get("data")))
        Emit("{\"ev\":\"store-result\"," + WindowField(role) + ",\"value\":" + std::to_string(*result) + "}");
    }
  } else if (name == "toolbar") {
    // The library page's strip is a movie: a button press is the request its movie
    // sends for that button.
    static const std::pair<const char*, const char*> kButtons[] = {{"home", "home"},    {"back", "prv"},
                                                                   {"forward", "next"}, {"refresh", "ref"},
                                                                   {"stop", "stop"},    {"search", "Search"}};
    HeadlessWindow* page = FindWindow(role);
    HeadlessWindow* strip = nullptr;
    // Picks the banner window that is a child of the addressed page. Without a page or a banner
    // the button press does nothing.
    for (auto* w : windows_)
      if (page && w->Role() == "webbanner" && w->Parent() == page->Id()) strip = w;
    for (const auto& [button, command] : kButtons) {
      if (!strip || get("button") != button) continue;
      std::string request = std::string("<invoke name=\"") + command + "\" returntype=\"xml\"><arguments>";
      if (std::string_view(command) == "Search")
        request += "<string>" + HtmlEscape("<pxp key=\"" + HtmlEscape(get("text")) + "\"/>") + "</string>";
      strip->RaiseFlashCall(Utf8ToUtf16Replacing(request + "</arguments></invoke>"));
    }
  } else if (name == "click") {
    if (auto* w = FindWindow(role)) w->RaiseClick(get("id"));
  } else if (name == "close") {
    if (auto* w = FindWindow(role); w && w->Delegate()) w->Delegate()->OnClose();
  } else if (name == "drop") {
    auto it = cmd.find("paths");
    if (it != cmd.end() && it->second.kind == JsonValue::Kind::kArray)
      if (auto* w = FindWindow(role); w && w->Delegate()) w->Delegate()->OnDropFiles(it->second.items);
  } else {
    std::fprintf(stderr, "automation: unknown command %.100s\n", name.c_str());
  }
}

// ---- event loop ----

void HeadlessBackend::PostTask(const char* name, std::function<void()> task) {
  {
    // Tasks may be posted from any thread. The lock ends before the notify, so the woken loop need
    // not wait for it.
    std::lock_guard lock(mutex_);
    tasks_.emplace_back(name, std::move(task));
  }
  wake_.notify_one();
}

bool HeadlessBackend::IsUiThread() const { return std::this_thread::get_id() == uiThread_; }

// Runs at most one thing per call: the front task if there is one, otherwise the earliest timer
// that is due. False means there was nothing to run, and when waiting also that nothing can
// arrive. The iterator into timers_ is held through the wait without a lock, so timers must be
// added and cancelled on the loop's thread.
bool HeadlessBackend::RunOneTask(bool wait) {
  auto now = std::chrono::steady_clock::now();
  // Due timers first, in the order they fall due.
  auto due = std::min_element(timers_.begin(), timers_.end(),
                              [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
  std::function<void()> task;
  {
    std::unique_lock lock(mutex_);
    if (tasks_.empty() && (due == timers_.end() || due->second.due > now)) {
      if (!wait) return false;
      if (due == timers_.end()) {
        if (!channel_) return false;  // nothing can ever arrive: do not hang a test
        wake_.wait(lock, [&] { return !tasks_.empty(); });
      } else {
        // Wakes at the timer's due time or as soon as a task is posted, whichever is first.
        wake_.wait_until(lock, due->second.due, [&] { return !tasks_.empty(); });
      }
    }
    // The task is taken off the queue and later run without the lock, because it may post more
    // tasks or enter this loop again through a dialog.
    if (!tasks_.empty()) {
      task = std::move(tasks_.front().second);
      tasks_.pop_front();
    }
  }
  if (task) {
    task();
    return true;
  }
  now = std::chrono::steady_clock::now();
  if (due != timers_.end() && due->second.due <= now) {
    // The next due time counts from now, not from the missed one: a 100 ms timer due at 1000 but
    // run at 1250 is next due at 1350, so late ticks do not pile up. It is set before the call so
    // that a dialog opened by the timer does not find it still due.
    due->second.due = now + std::chrono::milliseconds(due->second.ms);
    auto fn = due->second.fn;  // the timer may cancel itself
    fn();
  }
  return true;
}

// The condition is checked before each task, so nothing runs if it already holds. The loop also
// ends when nothing more can arrive, so callers cannot take the condition as met.
void HeadlessBackend::RunUntil(const std::function<bool()>& done) {
  while (!done()) {
    if (!RunOneTask(true)) return;
  }
}

// Includes tasks posted by the tasks it runs and timers already due, but does not wait for later
// timers.
void HeadlessBackend::RunUntilIdle() {
  while (RunOneTask(false)) {
  }
}

// The first call comes after one full interval. An interval of 0 is due again at once and would
// keep RunUntilIdle from returning.
std::uint64_t HeadlessBackend::AddRepeating(unsigned ms, std::function<void()> fn) {
  auto id = nextTimer_++;
  timers_[id] = Timer{ms, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(fn)};
  return id;
}

void HeadlessBackend::CancelRepeating(std::uint64_t handle) { timers_.erase(handle); }

// ---- dialogs ----

std::optional<JsonValue> HeadlessBackend::AskDialog(const char* kind, const std::u16string& text,
                                                    const std::string& extra) {
  // The event goes out before any answer is looked up, so a dialog answered from the queue is
  // still reported. The extra text must bring its own leading comma.
  Emit(std::string("{\"ev\":\"dialog\",\"kind\":\"") + kind + "\",\"text\":" + JsonQuoteUtf16(text) + extra + "}");
  if (!answers_.empty()) {
    auto v = answers_.front();
    answers_.pop_front();
    return v;
  }
  // No value means nobody can answer; callers treat it as a cancelled dialog.
  if (!channel_ || inputEnded_) return std::nullopt;
  // A box may open inside another's loop: the outer one waits on once this one has
  // its answer, and the end of input ends both.
  const bool outerWaiting = dialogWaiting_;
  dialogWaiting_ = true;
  pendingAnswer_.reset();
  RunUntil([this] { return pendingAnswer_.has_value() || inputEnded_; });
  dialogWaiting_ = outerWaiting;
  auto v = pendingAnswer_;
  // Cleared so that an outer dialog still waiting does not take this answer as its own.
  pendingAnswer_.reset();
  return v;
}

// The answer's content is ignored, but with a driver connected the call still waits for one, as a
// real box waits for its button.
void HeadlessBackend::MessageBox(WindowId, const std::u16string& text, const std::u16string&) {
  AskDialog("message", text);
}

void HeadlessBackend::WarningBox(WindowId, const std::u16string& text, const std::u16string&) {
  AskDialog("message", text);
}

// Only a true boolean or the exact strings "true" and "yes" mean yes. No answer, a number or "Yes"
// means no.
bool HeadlessBackend::YesNo(WindowId, const std::u16string& text, const std::u16string&) {
  auto v = AskDialog("yesno", text);
  return v && ((v->kind == JsonValue::Kind::kBool && v->boolean) ||
               (v->kind == JsonValue::Kind::kString && (v->text == "true" || v->text == "yes")));
}

std::optional<std::size_t> HeadlessBackend::Choose(WindowId, const std::u16string& text, const std::u16string&,
                                                   const std::vector<std::u16string>& choices,
                                                   std::size_t preselected) {
  // The driver sees the choices in order and answers with a zero-based index, given as a number or
  // as a string of digits.
  std::string list = ",\"choices\":[";
  for (std::size_t i = 0; i < choices.size(); ++i) list += (i ? "," : "") + JsonQuoteUtf16(choices[i]);
  list += "],\"selected\":" + std::to_string(preselected);
  auto v = AskDialog("choice", text, list);
  if (!v) return std::nullopt;
  long index = -1;
  if (v->kind == JsonValue::Kind::kNumber) {
    index = static_cast<long>(v->number);
  } else if (v->kind == JsonValue::Kind::kString && !v->text.empty()) {
    char* end = nullptr;
    index = std::strtol(v->text.c_str(), &end, 10);
    // The whole string must be a number: "2" selects the third choice, while "2x" stops at the x
    // and is refused.
    if (*end != '\0') index = -1;
  }
  // With three choices, 0 to 2 are valid and 3 is treated like a cancelled dialog.
  if (index < 0 || static_cast<std::size_t>(index) >= choices.size()) return std::nullopt;
  return static_cast<std::size_t>(index);
}

std::optional<std::string> HeadlessBackend::ChooseFolder(WindowId, const std::u16string& title,
                                                         const std::string& initial) {
  auto v = AskDialog("folder", title, ",\"folder\":" + JsonQuote(initial));
  if (!v || v->kind != JsonValue::Kind::kString || v->text.empty()) return std::nullopt;
  return v->text;
}

std::vector<std::string> HeadlessBackend::OpenFiles(WindowId, const std::u16string& title,
                                                    const std::vector<FileFilter>&, bool multiple) {
  auto v = AskDialog("open", title);
  std::vector<std::string> files;
  if (!v || v->kind != JsonValue::Kind::kString || v->text.empty()) return files;
  // Several files are separated by newlines in one answer.
  size_t start = 0;
  // Empty pieces are dropped, so a trailing newline adds no file. When only one file is allowed,
  // the loop stops after the first piece.
  for (;;) {
    size_t nl = v->text.find('\n', start);
    std::string one = v->text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!one.empty()) files.push_back(one);
    if (nl == std::string::npos || !multiple) break;
    start = nl + 1;
  }
  return files;
}

std::optional<std::string> HeadlessBackend::SaveFile(WindowId, const std::u16string& title, const std::string&,
                                                     const std::vector<FileFilter>&) {
  auto v = AskDialog("save", title);
  if (!v || v->kind != JsonValue::Kind::kString || v->text.empty()) return std::nullopt;
  return v->text;
}

// ---- shell ----

void HeadlessBackend::AddTrayIcon(WindowId owner, int id, std::uint32_t, const std::string&, const std::u16string& tip,
                                  const std::vector<MenuItem>&) {
  // An owner that is not in the list leaves the role empty, and the event is sent all the same.
  std::string role;
  for (auto* w : windows_)
    if (w->Id() == owner) role = w->Role();
  Emit("{\"ev\":\"tray\"," + WindowField(role) + ",\"op\":\"add\",\"id\":" + std::to_string(id) +
       ",\"tip\":" + JsonQuoteUtf16(tip) + "}");
}

void HeadlessBackend::RemoveTrayIcon(WindowId owner, int id) {
  std::string role;
  for (auto* w : windows_)
    if (w->Id() == owner) role = w->Role();
  Emit("{\"ev\":\"tray\"," + WindowField(role) + ",\"op\":\"remove\",\"id\":" + std::to_string(id) + "}");
}

// Separators are left out of the text: Open, a separator and Exit are sent as "Open|Exit". The
// answer's number is returned as it comes, not checked against the items; no answer or text that
// is not a number gives 0.
int HeadlessBackend::PopupMenu(WindowId, const std::vector<MenuItem>& items) {
  std::u16string text;
  for (const auto& item : items) {
    if (item.separator) continue;
    if (!text.empty()) text += u'|';
    text += item.text;
  }
  auto v = AskDialog("menu", text);
  if (!v) return 0;
  return v->kind == JsonValue::Kind::kNumber ? static_cast<int>(v->number) : std::atoi(v->text.c_str());
}

std::optional<ScreenPixels> HeadlessBackend::CaptureScreen(const Rect&) {
  // There is no screen to read: every capture is the same small picture, so tests can
  // check what is written.
  ScreenPixels pixels;
  pixels.width = 4;
  pixels.height = 2;
  // Three bytes per pixel: 4 by 2 pixels need exactly these 24 values, so the size and the data
  // must change together.
  pixels.rgb = {0x80, 0x80, 0x80, 0xC0, 0xC0, 0xC0, 0xFF, 0xFF, 0xFF, 0x40, 0x40, 0x40,
                0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
  return pixels;
}

// ---------------------------------------------------------------------------------
// Window

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, WindowId id, const WindowSpec& spec, WindowDelegate* delegate)
    : backend_(backend), id_(id), spec_(spec), delegate_(delegate), rect_(spec.rect), title_(spec.title) {}

HeadlessWindow::~HeadlessWindow() {
  // Sent while the window is still registered; after Forget the backend can no longer find it by
  // role or id.
  EmitOp("destroy");
  backend_.Forget(this);
}

// The op is inserted without quoting, so it must be plain text that needs no escaping. Extra
// fields start with their own comma.
void HeadlessWindow::EmitOp(const char* op, const std::string& extra) {
  backend_.Emit("{\"ev\":\"window\"," + WindowField(spec_.role) + ",\"op\":\"" + op + "\"" + extra + "}");
}

void HeadlessWindow::Show() {
  visible_ = true;
  // A page count of 0 or more adds the title and the count to the event; a negative one gives a
  // plain show.
  if (spec_.pageCount >= 0) {
    EmitOp("show", ",\"title\":" + JsonQuoteUtf16(title_.empty() ? spec_.title : title_) +
                       ",\"pages\":" + std::to_string(spec_.pageCount));
  } else {
    EmitOp("show");
  }
}

void HeadlessWindow::Hide() {
  visible_ = false;
  EmitOp("hide");
}

// A minimized window stays marked visible, but OnScreen reports false for it until it is restored.
void HeadlessWindow::Minimize() {
  minimized_ = true;
  visible_ = true;
  EmitOp("minimize");
}

void HeadlessWindow::Restore() {
  minimized_ = false;
  visible_ = true;
  EmitOp("restore");
}

void HeadlessWindow::Move(const Rect& rect) {
  // Compared before rect_ is overwritten. OnSize comes last, so a delegate that resizes the window
  // again starts from the new rectangle, and a pure change of position does not call it.
  const bool resized = rect.width != rect_.width || rect.height != rect_.height;
  rect_ = rect;
  EmitOp("move", ",\"x\":" + std::to_string(rect.x) + ",\"y\":" + std::to_string(rect.y) +
                     ",\"width\":" + std::to_string(rect.width) + ",\"height\":" + std::to_string(rect.height));
  if (resized && delegate_) delegate_->OnSize(rect.width, rect.height);
}

// Walks up the parents: one hidden or minimized ancestor is enough for false, and so is a parent
// that no longer exists.
bool HeadlessWindow::OnScreen() const {
  if (!visible_ || minimized_) return false;
  if (spec_.parent == kNoWindow) return true;
  const HeadlessWindow* parent = backend_.FindWindow(spec_.parent);
  return parent && parent->OnScreen();
}

void HeadlessWindow::SetSize(int width, int height) { Move(Rect{rect_.x, rect_.y, width, height}); }

// Nothing is drawn; success only means that a size could be read from the image file.
bool HeadlessWindow::ShowPicture(const std::string& imagePath, const std::u16string&, Point) {
  return BmpSize(imagePath).has_value();
}

std::u16string HeadlessWindow::CallFunction(const std::u16string& call) {
  // Calls are kept only for tests without a channel, so a long driven session does not grow. The
  // result is always empty, as no movie runs here to return one.
  if (!backend_.HasChannel()) calls_.push_back(call);
  backend_.Emit("{\"ev\":\"call\"," + WindowField(spec_.role) + ",\"call\":" + JsonQuoteUtf16(call) + "}");
  return {};
}

void HeadlessWindow::RaiseFlashCall(const std::u16string& request) {
  if (flashCall_) flashCall_(request);
}

void HeadlessWindow::Navigate(const std::string& url) {
  // A refusal by the handler leaves the address, the history and the event stream untouched.
  if (beforeNavigate_ && !beforeNavigate_(url)) return;
  url_ = url;
  // Drops the entries ahead of the current one, as a new page ends the forward path: with three
  // entries at position 1, two are kept, the new one is added and the position becomes 2. An empty
  // history stays at size 0.
  history_.resize(std::min(history_.size(), historyPos_ + (history_.empty() ? 0 : 1)));
  history_.push_back(url);
  historyPos_ = history_.size() - 1;
  backend_.Emit("{\"ev\":\"navigate\"," + WindowField(spec_.role) + ",\"url\":" + JsonQuote(url) + "}");
}

// Moves within the history without asking beforeNavigate_ again, and leaves the later entries for
// GoForward.
void HeadlessWindow::GoBack() {
  if (historyPos_ == 0 || history_.empty()) return;
  url_ = history_[--historyPos_];
  backend_.Emit("{\"ev\":\"navigate\"," + WindowField(spec_.role) + ",\"url\":" + JsonQuote(url_) + "}");
}

void HeadlessWindow::GoForward() {
  // Written as a sum because size() - 1 would wrap around on an empty history.
  if (historyPos_ + 1 >= history_.size()) return;
  url_ = history_[++historyPos_];
  backend_.Emit("{\"ev\":\"navigate\"," + WindowField(spec_.role) + ",\"url\":" + JsonQuote(url_) + "}");
}

void HeadlessWindow::Refresh() {
  if (!url_.empty())
    backend_.Emit("{\"ev\":\"navigate\"," + WindowField(spec_.role) + ",\"url\":" + JsonQuote(url_) + "}");
}

void HeadlessWindow::RaiseNavigationError(const std::string& url, int status) {
  if (navError_) navError_(url, status);
}

void HeadlessWindow::RaiseClick(const std::string& elementId) {
  // The rfind at position 0 is a prefix test: clicks reach the handler only while the current page
  // is a file: address.
  if (click_ && url_.rfind("file:", 0) == 0) click_(elementId);
}

std::optional<std::intptr_t> HeadlessWindow::RaiseStoreCommand(const std::string& command) {
  if (!storeCommand_) return std::nullopt;
  std::string host = UrlHost(url_);
  // The page's host must equal a listed one exactly; a subdomain does not match. No value means
  // the command was dropped, which the caller keeps apart from a result of 0.
  if (host.empty() || std::find(storeHosts_.begin(), storeHosts_.end(), host) == storeHosts_.end()) return std::nullopt;
  return storeCommand_(command);
}

}  // namespace platform::headless

namespace platform {

// Call this on the thread that will run the event loop, since the constructor records the current
// thread as the UI thread.
std::unique_ptr<Backend> CreateHeadlessBackend(const HeadlessOptions& options) {
  return std::make_unique<headless::HeadlessBackend>(options);
}

}  // namespace platform
