// Sidlet.so on a real (virtual) display with a stand-in chat window: the label
// follows the chat window, clicking it pastes the book into the chat's text field
// and leaves the clipboard's earlier text in place, the panel opens under it and its
// book link pastes too, and the chat window vanishing under the label harms nothing.
// With LEXORA_SHOTS set to a folder, a picture of label and panel is saved there.
// GoogleTest before Xlib, whose macros (None, ...) would break it.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "imbinding/SidletAbi.h"
#include "platform/Utf.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

void PumpFor(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(5000);
  }
}

bool PumpUntil(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done()) return true;
    g_usleep(5000);
  }
  return done();
}

struct XRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool viewable = false;
};

XRect RectOf(Display* dpy, Window w) {
  XRect r;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  XWindowAttributes a;
  if (XGetWindowAttributes(dpy, w, &a)) {
    Window child;
    XTranslateCoordinates(dpy, w, a.root, 0, 0, &r.x, &r.y, &child);
    r.w = a.width;
    r.h = a.height;
    r.viewable = a.map_state == IsViewable;
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return r;
}

void Click(Display* dpy, int x, int y) {
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
}

std::string Clipboard() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// WebKit's web processes below this one (the view's process may sit under a sandbox
// helper, so every descendant counts).
int WebProcesses() {
  std::map<int, int> parents;
  std::map<int, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    names[std::stoi(pid)] = stat.substr(open + 1, close - open - 1);
    parents[std::stoi(pid)] = std::atoi(stat.c_str() + close + 4);
  }
  int count = 0;
  for (const auto& [pid, name] : names) {
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    for (int p = parents[pid]; p > 1; p = parents.count(p) ? parents[p] : 0)
      if (p == getpid()) {
        ++count;
        break;
      }
  }
  return count;
}

// A loopback listener standing in for the store: the test answers each request itself.
class StoreStandIn {
 public:
  StoreStandIn() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~StoreStandIn() { close(fd_); }
  int port() const { return port_; }
  // The next request's first line, answered with a small page; empty when none came.
  // Connections that bring no request (the engine opens some ahead) are dropped.
  std::string Serve(int ms) {
    std::vector<std::pair<int, std::string>> open;
    int chosen = -1;
    std::string request;
    PumpUntil(
        [&] {
          for (int conn; (conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
            open.push_back({conn, {}});
          char buffer[4096];
          for (auto& [conn, text] : open) {
            for (ssize_t n; (n = recv(conn, buffer, sizeof buffer, 0)) > 0;)
              text.append(buffer, static_cast<std::size_t>(n));
            if (text.find("\r\n\r\n") != std::string::npos) {
              chosen = conn;
              request = text;
              return true;
            }
          }
          return false;
        },
        ms);
    if (chosen >= 0) {
      const std::string page = "<body>store</body>";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
          "\r\nConnection: close\r\n\r\n" + page;
      (void)!send(chosen, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    for (auto& [conn, text] : open) close(conn);
    return request.substr(0, request.find("\r\n"));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Exports {
  void* handle = nullptr;
  SidletCreateFn create = nullptr;
  SidletCloseFn close = nullptr;
  SidletAddResFn addRes = nullptr;
  SidletUnHookFn unhook = nullptr;
};

class SidletGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no X11 display";
    dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    int e, r, ma, mi;
    if (!XTestQueryExtension(dpy, &e, &r, &ma, &mi)) GTEST_SKIP() << "no XTest on this display";

    // Sidlet.so reads its files from the host program's folder: this test's own.
    fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
    fs::create_directories(folder / "conf");
    fs::create_directories(folder / "res");
    testsupport::WriteFile(folder / "conf" / "sidlet.ini",
                           "[default]\nlabel=Quillora\nurl=http://127.0.0.1:8180/\ntoken=qz#l#x#\n"
                           "[coupon]\nsidleturl=data:text/html;charset=utf-8,<body style='font:13px sans-serif'>"
                           "<b>书城推荐</b> (%LANG%)</body>\n"
                           "[kiss]\nnum=1\n1=lexorachat$ $ $stand-in$0$90,5,10,25$1\n");
    fs::copy_file(testsupport::SourceDir() / "res" / "sidlet.tmpl", folder / "res" / "sidlet.tmpl",
                  fs::copy_options::overwrite_existing);
    fs::remove(folder / "res" / "Local.html");

    lib.handle = dlopen(SIDLET_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib.handle) << dlerror();
    lib.create = reinterpret_cast<SidletCreateFn>(dlsym(lib.handle, "CreateSidlet"));
    lib.close = reinterpret_cast<SidletCloseFn>(dlsym(lib.handle, "CloseSidlet"));
    lib.addRes = reinterpret_cast<SidletAddResFn>(dlsym(lib.handle, "AddRes"));
    lib.unhook = reinterpret_cast<SidletUnHookFn>(dlsym(lib.handle, "UnHook"));
    ASSERT_TRUE(lib.create && lib.close && lib.addRes && lib.unhook);
  }

  void TearDown() override {
    if (lib.close) lib.close();
    if (chatPid > 0) kill(chatPid, SIGTERM);
  }

  // Starts the stand-in chat window and gives it the input focus.
  void StartChat() {
    std::string program = SIDLET_CHAT_STANDIN;
    std::string out = chatOut.str();
    char* argv[] = {program.data(), out.data(), const_cast<char*>("earlier text"), nullptr};
    int stdoutFd = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &chatPid, nullptr,
                                         &stdoutFd, nullptr, &error))
        << (error ? error->message : "");
    FILE* in = fdopen(stdoutFd, "r");
    unsigned long id = 0;
    ASSERT_EQ(std::fscanf(in, "%lu", &id), 1);
    std::fclose(in);
    chat = static_cast<Window>(id);
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    XRaiseWindow(dpy, chat);
    XSetInputFocus(dpy, chat, RevertToParent, CurrentTime);
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  }

  // The field's text; the text view keeps line ends its own way, so CRs are dropped.
  std::string ChatText() {
    std::ifstream in(chatOut.path(), std::ios::binary);
    std::string text = in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
    std::erase(text, '\r');
    return text;
  }

  // The label sits 90 to 10 pixels left of the chat's right edge, 5 to 25 below its top.
  bool LabelOnChat(Window label) {
    XRect c = RectOf(dpy, chat), l = RectOf(dpy, label);
    return l.viewable && l.x == c.x + c.w - 90 && l.y == c.y + 5 && l.w == 80 && l.h == 20;
  }

  void Shot(const char* name, int x, int y, int w, int h) {
    const char* folder = std::getenv("LEXORA_SHOTS");
    if (!folder) return;
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, w, h);
    if (!shot) return;
    gdk_pixbuf_save(shot, (fs::path(folder) / name).c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  }

  Display* dpy = nullptr;
  Exports lib;
  GPid chatPid = 0;
  Window chat = 0;
  testsupport::TempDir scratch;
  struct ChatFile {
    const fs::path& path() const { return p; }
    std::string str() const { return p.string(); }
    fs::path p;
  } chatOut{scratch / "chat.txt"};
};

TEST_F(SidletGuiTest, LabelFollowsPastesAndLetsGo) {
  StartChat();
  Window label = static_cast<Window>(static_cast<std::uint32_t>(lib.create()));
  ASSERT_NE(label, 0u);
  ASSERT_TRUE(PumpUntil([&] { return LabelOnChat(label); })) << "label not on the chat window";

  // The chat window moves: the label goes with it.
  XMoveWindow(dpy, chat, 320, 260);
  XFlush(dpy);
  ASSERT_TRUE(PumpUntil([&] { return RectOf(dpy, chat).x == 320 && LabelOnChat(label); }));

  std::u16string cover =
      u"file://" + platform::Utf8ToUtf16Replacing((testsupport::SourceDir() / "res" / "Lexora.png").string());
  ASSERT_EQ(lib.addRes((u"<春江花月夜><" + cover + u"><http://127.0.0.1:8180/detail.do?id=5&borrowid=7>").c_str(), 0),
            1);
  PumpFor(300);

  // Clicking the label's text pastes title and link into the chat's field.
  XRect l = RectOf(dpy, label);
  Click(dpy, l.x + 50, l.y + 10);
  const std::string expected = "春江花月夜\nhttp://127.0.0.1:8180/detail.do?id=5&borrowid=7\n";
  ASSERT_TRUE(PumpUntil([&] { return ChatText() == expected; })) << "chat has: " << ChatText();
  PumpFor(400);
  EXPECT_EQ(Clipboard(), "earlier text");

  // The icon opens the panel under the label; its book link pastes with the token.
  Click(dpy, l.x + 8, l.y + 10);
  Window panel = 0;
  ASSERT_TRUE(PumpUntil([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
      GtkWidget* widget = GTK_WIDGET(w->data);
      if (gtk_widget_get_visible(widget) && gtk_window_get_transient_for(GTK_WINDOW(widget)))
        panel = GDK_WINDOW_XID(gtk_widget_get_window(widget));
    }
    g_list_free(all);
    return panel != 0;
  }));
  PumpFor(1500);  // both views load
  XRect p = RectOf(dpy, panel);
  EXPECT_EQ(p.y, l.y + l.h);
  EXPECT_EQ(p.h, 72 + 130);
  XRect c = RectOf(dpy, chat);
  Shot("sidlet-label-panel.png", c.x - 10, c.y - 10, std::max(c.w, p.x + p.w - c.x) + 20,
       std::max(c.h, p.y + p.h - c.y) + 20);

  Click(dpy, p.x + 40, p.y + 40);
  ASSERT_TRUE(PumpUntil([&] { return ChatText().find("&u=qz") != std::string::npos; })) << "chat has: " << ChatText();
  EXPECT_NE(ChatText().find(expected + "春江花月夜\nhttp://127.0.0.1:8180/detail.do?id=5&borrowid=7&u=qz"),
            std::string::npos);
  EXPECT_FALSE(RectOf(dpy, panel).viewable);
  PumpFor(400);
  EXPECT_EQ(Clipboard(), "earlier text");

  // The chat window goes away under the label: nothing fails, the label goes off.
  kill(chatPid, SIGKILL);
  chatPid = 0;
  EXPECT_TRUE(PumpUntil([&] { return !RectOf(dpy, label).viewable; }));
  PumpFor(300);
}

// The panel comes with the label and its store page loads at once, before the panel is
// ever shown. Once its pages have loaded and been quiet, the hidden panel lets its web
// processes go; showing it makes its views again, which load the page again.
TEST_F(SidletGuiTest, StorePageLoadsWithThePanelAndItsEngineGoesWhenIdle) {
  StoreStandIn store;
  ASSERT_NE(store.port(), 0);
  fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  testsupport::WriteFile(folder / "conf" / "sidlet.ini",
                         "[default]\nlabel=Quillora\nurl=http://127.0.0.1:8180/\n"
                         "[coupon]\nsidleturl=http://127.0.0.1:" +
                             std::to_string(store.port()) +
                             "/%LANG%/panel.jsp\nviewidle=300\n"
                             "[kiss]\nnum=1\n1=lexorachat$ $ $stand-in$0$90,5,10,25$1\n");
  StartChat();
  Window label = static_cast<Window>(static_cast<std::uint32_t>(lib.create()));
  ASSERT_NE(label, 0u);
  const std::string first = store.Serve(10000);
  EXPECT_TRUE(first.starts_with("GET /") && first.find("/panel.jsp HTTP/1.1") != std::string::npos) << first;
  EXPECT_GE(WebProcesses(), 1);

  EXPECT_TRUE(PumpUntil([] { return WebProcesses() == 0; }, 15000)) << "the hidden panel's engine stays";

  ASSERT_TRUE(PumpUntil([&] { return LabelOnChat(label); }));
  XRect l = RectOf(dpy, label);
  Click(dpy, l.x + 8, l.y + 10);
  const std::string again = store.Serve(10000);
  EXPECT_EQ(again, first) << "the panel shown again loads its store page";
  PumpFor(600);  // shown: the views stay however quiet
  EXPECT_GE(WebProcesses(), 1);
}

// The hook library is told the label and the panel; its hide message closes the panel
// and clears its shown state; UnHook clears the hook.
TEST_F(SidletGuiTest, MouseHookIsSetClearedAndHidesThePanel) {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  if (!path || std::string(path).find(SIDLET_HOOK_DIR) == std::string::npos)
    GTEST_SKIP() << "the stand-in Mousling.so is not on LD_LIBRARY_PATH (run through ctest)";
  fs::path log = scratch / "hook.log";
  setenv("SIDLET_HOOK_LOG", log.c_str(), 1);
  StartChat();
  Window label = static_cast<Window>(static_cast<std::uint32_t>(lib.create()));
  ASSERT_NE(label, 0u);
  ASSERT_TRUE(PumpUntil([&] { return LabelOnChat(label); }));
  unsigned long setLabel = 0, panel = 0;
  ASSERT_EQ(std::sscanf(testsupport::ReadFile(log).c_str(), "set %lu %lu", &setLabel, &panel), 2);
  EXPECT_EQ(setLabel, label);
  ASSERT_NE(panel, 0u);

  XRect l = RectOf(dpy, label);
  Click(dpy, l.x + 8, l.y + 10);
  ASSERT_TRUE(PumpUntil([&] { return RectOf(dpy, panel).viewable; }));
  XEvent hide{};
  hide.xclient.type = ClientMessage;
  hide.xclient.window = label;
  hide.xclient.message_type = XInternAtom(dpy, kMouseHideMessage, False);
  hide.xclient.format = 32;
  XSendEvent(dpy, label, False, NoEventMask, &hide);
  XFlush(dpy);
  ASSERT_TRUE(PumpUntil([&] { return !RectOf(dpy, panel).viewable; }));
  Click(dpy, l.x + 8, l.y + 10);  // not shown any more: one click opens it again
  EXPECT_TRUE(PumpUntil([&] { return RectOf(dpy, panel).viewable; }));

  lib.unhook();
  EXPECT_NE(testsupport::ReadFile(log).find("clear " + std::to_string(label) + " 0"), std::string::npos);
  unsetenv("SIDLET_HOOK_LOG");
}

}  // namespace
