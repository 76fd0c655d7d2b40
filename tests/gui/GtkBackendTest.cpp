// The gtk backend on a real display: the movie bridge both ways, the event loop's
// primitives, window input, and the main movie rendering its settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/Bridge.h"
#include "gui/GuiSupport.h"
#include "gui/WebSupport.h"
#include "platform/Backend.h"
#include "support/Sandbox.h"

namespace {

using bridge::EscapePayload;
using guitest::Call;
using guitest::Utf16;
using guitest::Utf8;

using namespace std::chrono_literals;
using platform::Message;

// The host's payload escaping for the texts used here.
std::string Request(const std::string& name, const std::string& escapedArg) {
  return "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments><string>" + escapedArg +
         "</string></arguments></invoke>";
}

struct Recorder final : platform::WindowDelegate {
  std::vector<std::uint32_t> messages;
  std::vector<std::intptr_t> timerIds;
  int closes = 0;
  std::vector<platform::Key> keys;
  std::vector<platform::Point> moves;
  std::intptr_t sendResult = 0;

  std::intptr_t OnMessage(Message& msg) override {
    if (msg.id == platform::kMsgTimer) {
      timerIds.push_back(msg.wparam);
    } else {
      messages.push_back(msg.id);
    }
    return sendResult;
  }
  void OnClose() override { ++closes; }
  bool OnKey(platform::Key key) override {
    keys.push_back(key);
    return key != platform::Key::kOther;
  }
  void OnMouseMove(platform::Point p) override { moves.push_back(p); }
};

class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = guitest::NoDisplayReason(); !reason.empty()) GTEST_SKIP() << reason;
    backend = platform::CreateGtkBackend(nullptr, nullptr);
    if (!backend) GTEST_SKIP() << "the display cannot be opened";
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return guitest::WaitFor(*backend, done, limit);
  }
  static WebKitWebView* ViewOf(const std::string& role) { return guitest::ViewOf(role); }
  std::string Eval(WebKitWebView* view, const std::string& script) { return guitest::Eval(*backend, view, script); }
  GdkPixbuf* Snapshot(WebKitWebView* view, const std::filesystem::path& png) {
    return guitest::Snapshot(*backend, view, png);
  }

  std::unique_ptr<platform::Window> MovieWindow(const std::string& role, const std::filesystem::path& movie) {
    platform::WindowSpec spec;
    spec.role = role;
    spec.title = u"测试";
    spec.content = platform::WindowContent::kMovie;
    auto window = backend->CreateHostWindow(spec, &delegate);
    window->Movie()->SetFlashCallHandler([this](const std::u16string& request) { requests.push_back(request); });
    window->Move({0, 0, 975, 696});
    window->Show();
    window->Movie()->LoadMovie(Utf16(movie.string()));
    return window;
  }

  // Waits for the next request of the movie and returns it as UTF-8.
  std::string NextRequest() {
    std::size_t want = seen + 1;
    if (!WaitFor([&] { return requests.size() >= want; })) return "<no request>";
    return Utf8(requests[seen++]);
  }

  std::unique_ptr<platform::Backend> backend;
  Recorder delegate;
  std::vector<std::u16string> requests;
  std::size_t seen = 0;
};

const std::filesystem::path kEchoMovie = testsupport::SourceDir() / "tests/gui/data/echo.html";

TEST_F(GtkBackendTest, MovieRequestsAndCallsRoundTrip) {
  auto window = MovieWindow("main", kEchoMovie);
  // Issued before the page exists: it must wait for the page, not vanish.
  window->Movie()->CallFunction(Call("echo", {"x &amp; 中文", "&lt;pxp a=\"1\"/&gt;"}));

  EXPECT_EQ(NextRequest(), Request("hello", "ping &lt;&amp;&gt; \"q\""));
  EXPECT_EQ(NextRequest(), Request("reply", "2:x &amp; 中文|&lt;pxp a=\"1\"/&gt;"));

  // Calls the shim must drop without harm; the one after them still arrives, and first.
  for (const std::u16string& bad : {std::u16string(), Utf16("not xml"), Utf16("<invoke name=\"echo\""),
                                    Utf16("<Invoke name=\"echo\" returntype=\"xml\"><arguments></arguments></Invoke>"),
                                    Call("nosuch", {}), Call("boom", {}), Call("toString", {}), Call("__proto__", {})})
    window->Movie()->CallFunction(bad);
  window->Movie()->CallFunction(Call("echo", {"after"}));
  EXPECT_EQ(NextRequest(), Request("reply", "1:after"));

  struct Case {
    std::u16string call;
    std::u16string reply;
  };
  const Case cases[] = {
      // A character outside the BMP crosses both conversions as one character.
      {Call("echo", {"😀"}),
       u"<invoke name=\"reply\" returntype=\"xml\"><arguments><string>1:😀</string>"
       u"</arguments></invoke>"},
      // A control character reference and a bare ampersand do not cost the call.
      {Call("echo", {"a&#x01;b", "R&D"}),
       u"<invoke name=\"reply\" returntype=\"xml\"><arguments><string>"
       u"2:a\uFFFDb|R&amp;D</string></arguments></invoke>"},
      // An unescaped XML payload reaches the handler as XML text.
      {Call("echo", {"<usb><d n=\"1\"/></usb>"}),
       u"<invoke name=\"reply\" returntype=\"xml\"><arguments>"
       u"<string>1:&lt;usb&gt;&lt;d n=\"1\"/&gt;&lt;/usb&gt;</string>"
       u"</arguments></invoke>"},
      {Call("echo", {}),
       u"<invoke name=\"reply\" returntype=\"xml\"><arguments><string>0:</string>"
       u"</arguments></invoke>"},
      // Attribute escaping of the argument-document builder, then text escaping.
      {Call("pxp", {"x\"&lt;&amp;'"}),
       u"<invoke name=\"pxpReply\" returntype=\"xml\"><arguments><string>&lt;pxp a=\"x&amp;quot;&amp;lt;&amp;amp;"
       u"&amp;apos;\" n=\"\" t=\"tab&amp;#x09;here\"/&gt;</string></arguments></invoke>"},
      {Call("bare", {}), u"<invoke name=\"bareReply\" returntype=\"xml\"><arguments></arguments></invoke>"},
  };
  for (const auto& [call, reply] : cases) {
    window->Movie()->CallFunction(call);
    EXPECT_EQ(NextRequest(), Utf8(reply)) << "call: " << Utf8(call);
  }
}

// A movie window that joins the running web process is mapped once its movie's load
// has ended (WebKit's first draw of a view still loading would hold the loop up to
// half a second); it counts as shown meanwhile, and a hide before then keeps it hidden.
TEST_F(GtkBackendTest, LaterMovieWindowsAreMappedOnceTheirMovieHasLoaded) {
  auto first = MovieWindow("main", kEchoMovie);
  ASSERT_EQ(NextRequest(), Request("hello", "ping &lt;&amp;&gt; \"q\""));

  struct Case {
    const char* role;
    std::filesystem::path movie;
    bool hideAgain;
  };
  const Case cases[] = {
      {"reader", kEchoMovie, false},
      // A movie that cannot load still brings its window up.
      {"loading", "/nonexistent/movie.html", false},
      {"prompt", kEchoMovie, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    platform::WindowSpec spec;
    spec.role = c.role;
    spec.content = platform::WindowContent::kMovie;
    auto window = backend->CreateHostWindow(spec, &delegate);
    window->Move({20, 20, 400, 300});
    WebKitWebView* view = ViewOf(c.role);
    GtkWindow* native = guitest::WindowOf(c.role);
    ASSERT_TRUE(view && native);
    struct Seen {
      WebKitWebView* view;
      bool mapped = false;
      bool loadingWhenMapped = false;
    } seen{view};
    const gulong handler = g_signal_connect(native, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                              auto* s = static_cast<Seen*>(data);
                                              s->mapped = true;
                                              s->loadingWhenMapped = webkit_web_view_is_loading(s->view);
                                            }),
                                            &seen);
    window->Movie()->LoadMovie(Utf16(c.movie.string()));
    window->Show();
    EXPECT_TRUE(window->IsVisible());
    EXPECT_FALSE(seen.mapped);
    if (c.hideAgain) {
      window->Hide();
      EXPECT_FALSE(window->IsVisible());
      // Past the load and past the longest wait: still not mapped.
      WaitFor([] { return false; }, 1500ms);
      EXPECT_FALSE(seen.mapped);
    } else {
      ASSERT_TRUE(WaitFor([&] { return seen.mapped; }));
      EXPECT_FALSE(seen.loadingWhenMapped);
      EXPECT_TRUE(window->IsVisible());
    }
    g_signal_handler_disconnect(native, handler);
  }
}

TEST_F(GtkBackendTest, LoopRunsPostsTimersAndModalLoops) {
  platform::WindowSpec spec;
  spec.role = "about";
  spec.content = platform::WindowContent::kNone;
  auto window = backend->CreateHostWindow(spec, &delegate);
  auto& loop = backend->Loop();
  const platform::WindowId id = window->Id();
  EXPECT_TRUE(loop.IsUiThread());

  // From a worker: a task, a posted message and a send that waits for its answer.
  delegate.sendResult = 77;
  std::atomic<bool> taskOnUi{false}, taskRan{false};
  std::intptr_t sent = 0;
  std::thread worker([&] {
    EXPECT_FALSE(loop.IsUiThread());
    loop.PostTask("test-task", [&] {
      taskOnUi = loop.IsUiThread();
      taskRan = true;
    });
    Message posted;
    posted.id = 0x8D1;
    loop.Post(id, std::move(posted));
    Message send;
    send.id = 0x8D2;
    sent = loop.Send(id, std::move(send));
  });
  EXPECT_TRUE(WaitFor([&] { return taskRan.load() && delegate.messages.size() == 2; }));
  worker.join();
  EXPECT_TRUE(taskOnUi);
  EXPECT_EQ(sent, 77);
  EXPECT_EQ(delegate.messages, (std::vector<std::uint32_t>{0x8D1, 0x8D2}));

  loop.StartTimer(id, 3, 10);
  EXPECT_TRUE(WaitFor([&] { return delegate.timerIds.size() >= 3; }));
  loop.StopTimer(id, 3);
  EXPECT_EQ(delegate.timerIds.front(), 3);

  // A modal loop ended by a task posted from another thread.
  std::thread ender([&] { loop.PostTask("end-modal", [&] { loop.EndModal(id, 42); }); });
  EXPECT_EQ(loop.RunModal(id), 42);
  ender.join();
  // Nested: an inner modal loop ends first, then the outer one.
  platform::WindowSpec innerSpec = spec;
  innerSpec.role = "prompt";
  Recorder innerDelegate;
  auto inner = backend->CreateHostWindow(innerSpec, &innerDelegate);
  int innerResult = 0;
  loop.PostTask("inner-modal", [&] {
    loop.PostTask("end-inner", [&] { loop.EndModal(inner->Id(), 5); });
    innerResult = loop.RunModal(inner->Id());
    loop.EndModal(id, 6);
  });
  EXPECT_EQ(loop.RunModal(id), 6);
  EXPECT_EQ(innerResult, 5);
}

TEST_F(GtkBackendTest, WindowReportsInputAndKeepsItsState) {
  platform::WindowSpec spec;
  spec.role = "about";
  spec.content = platform::WindowContent::kNone;
  auto window = backend->CreateHostWindow(spec, &delegate);
  window->Move({40, 50, 300, 200});
  EXPECT_EQ(window->GetRect(), (platform::Rect{40, 50, 300, 200}));
  window->SetRoundedCorners(12);
  EXPECT_FALSE(window->ShowPicture("/nonexistent/about.png", u"v", {1, 1}));
  window->Show();
  EXPECT_TRUE(window->IsVisible());
  GtkWindow* native = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (gtk_window_get_role(GTK_WINDOW(l->data)) && std::string("about") == gtk_window_get_role(GTK_WINDOW(l->data)))
      native = GTK_WINDOW(l->data);
  g_list_free(toplevels);
  ASSERT_NE(native, nullptr);
  ASSERT_TRUE(WaitFor([&] { return gtk_widget_get_mapped(GTK_WIDGET(native)); }));

  // The close command reaches the delegate, and the window stays until its host destroys it.
  gtk_window_close(native);
  EXPECT_TRUE(WaitFor([&] { return delegate.closes == 1; }));
  EXPECT_TRUE(window->IsVisible());

  // Key presses as the display would deliver them to the window.
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(native));
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default()));
  for (guint key : {GDK_KEY_Return, GDK_KEY_Escape, GDK_KEY_a}) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gdkWindow));
    event->key.keyval = key;
    event->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, keyboard);
    gdk_display_put_event(gdk_display_get_default(), event);
    gdk_event_free(event);
  }
  EXPECT_TRUE(WaitFor([&] { return delegate.keys.size() == 3; }));
  EXPECT_EQ(delegate.keys,
            (std::vector<platform::Key>{platform::Key::kEnter, platform::Key::kEscape, platform::Key::kOther}));

  // While captured, pointer motion anywhere on the screen arrives in screen coordinates.
  window->CaptureMouse();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  gdk_device_warp(pointer, gdk_screen_get_default(), 600, 400);
  EXPECT_TRUE(WaitFor([&] { return !delegate.moves.empty() && delegate.moves.back() == platform::Point{600, 400}; }));
  window->ReleaseMouse();
  EXPECT_EQ(backend->Desktop().CursorPos(), (platform::Point{600, 400}));
  platform::Rect work = backend->Desktop().WorkArea();
  EXPECT_GT(work.width, 0);
  EXPECT_GT(work.height, 0);

  // The about box's picture fills the window, with its text in white.
  testsupport::TempDir dir;
  GdkPixbuf* red = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 300, 200);
  gdk_pixbuf_fill(red, 0xd02020ff);
  const std::string png = (dir / "about.png").string();
  ASSERT_TRUE(gdk_pixbuf_save(red, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(red);
  ASSERT_TRUE(window->ShowPicture(png, u"版本 2.02", {20, 20}));
  long redPixels = 0, whitePixels = 0;
  WaitFor(
      [&] {
        GdkPixbuf* shown = gdk_pixbuf_get_from_window(gdkWindow, 0, 0, 300, 200);
        if (!shown) return false;
        redPixels = guitest::CountPixelsNear(shown, 0xd02020, 4);
        whitePixels = guitest::CountPixelsNear(shown, 0xffffff, 40);
        g_object_unref(shown);
        return redPixels > 50000 && whitePixels > 20;
      },
      5s);
  EXPECT_GT(redPixels, 50000);
  EXPECT_GT(whitePixels, 20);

  // No tray host runs on this display; adding and removing the icon must still be harmless.
  backend->Desktop().AddTrayIcon(window->Id(), 131, 0x4EE, "/nonexistent/icon.png", u"Quillora",
                                 {{1001, u"打开(&O)", false, true}, {0, u"", true, false}, {57665, u"退出(&E)"}});
  backend->Desktop().RemoveTrayIcon(window->Id(), 131);

  window->Minimize();
  EXPECT_TRUE(window->IsMinimized());
  window->Restore();
  EXPECT_FALSE(window->IsMinimized());
  window->Hide();
  EXPECT_FALSE(window->IsVisible());
}

// A loopback server that answers every request with 404.
// A loopback server giving every request the same answer.
class FixedAnswerServer {
 public:
  explicit FixedAnswerServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        // A connection opened ahead of time may carry no request; it must not hold up
        // the ones that do.
        pollfd c{client, POLLIN, 0};
        char buf[4096];
        if (poll(&c, 1, 200) > 0 && read(client, buf, sizeof buf) > 0) {
          [[maybe_unused]] auto sent = write(client, answer_.data(), answer_.size());
        }
        close(client);
      }
    });
  }
  ~FixedAnswerServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers 404 to everything.
struct NotFoundServer : FixedAnswerServer {
  NotFoundServer()
      : FixedAnswerServer(
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
            "not found") {}
};

// Serves one small page for every request, under whatever host name it is reached by.
struct PageOnlyServer : FixedAnswerServer {
  PageOnlyServer()
      : FixedAnswerServer(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 39\r\nConnection: close\r\n\r\n"
            "<html><body><b id=x>x</b></body></html>") {}
};

TEST_F(GtkBackendTest, WebViewReportsFailedAndRefusedNavigations) {
  platform::WindowSpec spec;
  spec.role = "weblib";
  spec.content = platform::WindowContent::kWeb;
  auto window = backend->CreateHostWindow(spec, &delegate);
  ASSERT_EQ(window->Movie(), nullptr);
  platform::WebView* web = window->Web();
  ASSERT_NE(web, nullptr);
  std::vector<std::pair<std::string, int>> errors;
  std::vector<std::string> asked;
  web->SetNavigationErrorHandler([&](const std::string& url, int status) { errors.emplace_back(url, status); });
  web->SetBeforeNavigateHandler([&](const std::string& url) {
    asked.push_back(url);
    return url.find("refused") == std::string::npos;
  });
  window->Show();

  NotFoundServer server;
  ASSERT_GT(server.port(), 0);
  const std::string missing = "http://127.0.0.1:" + std::to_string(server.port()) + "/missing.html";
  web->Navigate(missing);
  ASSERT_TRUE(WaitFor([&] { return !errors.empty(); }));
  EXPECT_EQ(errors.back(), (std::pair<std::string, int>{missing, 404}));

  // A port that is bound but not listening refuses connections: a transport error. The
  // socket stays open so no other test can take the port in the meantime.
  int reserved = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(reserved, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(reserved, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int closedPort = ntohs(addr.sin_port);
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  web->Navigate(unreachable);
  ASSERT_TRUE(WaitFor([&] { return errors.size() == 2; }));
  EXPECT_EQ(errors.back().first, unreachable);
  EXPECT_LT(errors.back().second, 0);
  close(reserved);

  // A navigation the hook refuses neither loads nor counts as an error.
  const std::string refused = "http://127.0.0.1:" + std::to_string(server.port()) + "/refused.html";
  web->Navigate(refused);
  ASSERT_TRUE(WaitFor([&] { return !asked.empty() && asked.back() == refused; }));
  web->Navigate(missing);
  ASSERT_TRUE(WaitFor([&] { return errors.size() == 3; }));
  EXPECT_EQ(errors.back().first, missing);
  EXPECT_EQ(web->CurrentUrl(), missing);
}

TEST_F(GtkBackendTest, OnlyStorePagesSendStoreCommandsAndOnlyLocalPagesReportClicks) {
  PageOnlyServer server;
  ASSERT_GT(server.port(), 0);
  const std::string port = std::to_string(server.port());
  platform::WindowSpec spec;
  spec.role = "weblib";
  spec.content = platform::WindowContent::kWeb;
  auto window = backend->CreateHostWindow(spec, &delegate);
  platform::WebView* web = window->Web();
  std::vector<std::string> commands;
  std::vector<std::string> clicks;
  web->SetStoreCommandHandler({"127.0.0.1:" + port}, [&](const std::string& c) {
    commands.push_back(c);
    return static_cast<std::intptr_t>(40 + commands.size());
  });
  web->SetElementClickHandler([&](const std::string& id) { clicks.push_back(id); });
  window->Show();
  WebKitWebView* view = ViewOf("weblib");
  ASSERT_NE(view, nullptr);
  auto load = [&](const std::string& url) {
    web->Navigate(url);
    // The view's address changes when the navigation starts; the document only later.
    return WaitFor([&] { return Eval(view, "location.href + ' ' + document.readyState") == url + " complete"; });
  };

  // The page gets the command's result through the function's promise.
  ASSERT_TRUE(load("http://127.0.0.1:" + port + "/store.html"));
  EXPECT_EQ(guitest::CallAsync(*backend, view, "return await window.lexoraStore('<cmd type=\\\"addbook\\\"/>');"),
            "41");
  EXPECT_EQ(commands, std::vector<std::string>{"<cmd type=\"addbook\"/>"});
  EXPECT_EQ(Eval(view, "typeof (window.webkit && window.webkit.messageHandlers.lexoraStore)"), "undefined")
      << "the page itself never reaches the message handler";
  Eval(view, "document.getElementById('x').click(); 'clicked'");

  // Another host gets no function, and neither the handler nor the private world's
  // event reaches the host.
  ASSERT_TRUE(load("http://localhost:" + port + "/other.html"));
  EXPECT_EQ(Eval(view, "typeof window.lexoraStore"), "undefined") << "another host gets no store function";
  Eval(view,
       "document.dispatchEvent(new CustomEvent('lexora-store-send', {detail: '1:forged'}));"
       "try { window.webkit.messageHandlers.lexoraStore.postMessage('forged'); } catch (e) {} 'sent'");

  const std::string errorPage = "file://" + (testsupport::SourceDir() / "res/error.html").string();
  ASSERT_TRUE(load(errorPage));
  Eval(view, "document.getElementById('refresh').click(); 'clicked'");
  ASSERT_TRUE(WaitFor([&] { return !clicks.empty(); }));
  EXPECT_EQ(clicks, std::vector<std::string>{"refresh"}) << "the store page's click is not reported";

  ASSERT_TRUE(load("http://127.0.0.1:" + port + "/store.html"));
  EXPECT_EQ(guitest::CallAsync(*backend, view, "return await window.lexoraStore('second');"), "42");
  EXPECT_EQ(commands, (std::vector<std::string>{"<cmd type=\"addbook\"/>", "second"}))
      << "the forged messages of the other host were dropped";
}

// Answers the next dialog that appears with `response`, noting its title; `before`,
// when given, acts on the dialog first, once it has been drawn.
struct DialogAnswerer {
  int response;
  std::function<void(GtkWidget*)> before;
  std::string title;
  guint source = 0;
  int shown = 0;  // ticks since the dialog was mapped
  explicit DialogAnswerer(int r, std::function<void(GtkWidget*)> act = {}) : response(r), before(std::move(act)) {
    source = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<DialogAnswerer*>(data);
          GList* toplevels = gtk_window_list_toplevels();
          GtkWidget* dialog = nullptr;
          for (GList* l = toplevels; l; l = l->next)
            if (GTK_IS_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
          g_list_free(toplevels);
          if (!dialog) return G_SOURCE_CONTINUE;
          if (self->before && ++self->shown < 15) return G_SOURCE_CONTINUE;
          if (self->before) self->before(dialog);
          self->title = gtk_window_get_title(GTK_WINDOW(dialog)) ? gtk_window_get_title(GTK_WINDOW(dialog)) : "";
          gtk_dialog_response(GTK_DIALOG(dialog), self->response);
          self->source = 0;
          return G_SOURCE_REMOVE;
        },
        this);
  }
  ~DialogAnswerer() {
    if (source) g_source_remove(source);
  }
};

TEST_F(GtkBackendTest, DialogsReturnTheAnswer) {
  auto& dialogs = backend->Dialog();
  {
    DialogAnswerer answer(GTK_RESPONSE_YES);
    EXPECT_TRUE(dialogs.YesNo(platform::kNoWindow, u"确定删除这本书吗？", u""));
    EXPECT_EQ(answer.title, "Quillora");
  }
  {
    DialogAnswerer answer(GTK_RESPONSE_NO);
    EXPECT_FALSE(dialogs.YesNo(platform::kNoWindow, u"确定删除这本书吗？", u"删除"));
    EXPECT_EQ(answer.title, "删除");
  }
  {
    DialogAnswerer answer(GTK_RESPONSE_OK);
    dialogs.MessageBox(platform::kNoWindow, u"导入完成", u"");
    EXPECT_EQ(answer.title, "Quillora");
  }
  {
    DialogAnswerer answer(GTK_RESPONSE_CANCEL);
    EXPECT_EQ(dialogs.ChooseFolder(platform::kNoWindow, u"请选择图书的保存路径", "/tmp"), std::nullopt);
    EXPECT_EQ(answer.title, "请选择图书的保存路径");
  }
  {
    DialogAnswerer answer(GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(dialogs.OpenFiles(platform::kNoWindow, u"导入图书", {{u"图书文件", "*.lxb;*.pdf"}}, true).empty());
  }
  // A choice: one radio button per item, in order, the preselected one on; the one on
  // when 确定 is pressed comes back, nothing on 取消.
  // (What a short EUC-KR text reads as in each set.)
  const std::vector<std::u16string> sets = {u"GB18030：茄惫绢 氓", u"Big5：и措橫 疇", u"EUC-KR：한국어 책"};
  for (const bool ok : {true, false}) {
    std::vector<std::string> labels, active;
    DialogAnswerer answer(ok ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL, [&](GtkWidget* dialog) {
      std::vector<GtkWidget*> radios;
      GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))));
      for (GList* c = children; c; c = c->next)
        if (GTK_IS_RADIO_BUTTON(c->data)) radios.push_back(GTK_WIDGET(c->data));
      g_list_free(children);
      for (GtkWidget* r : radios) {
        labels.push_back(gtk_button_get_label(GTK_BUTTON(r)));
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r))) active.push_back(labels.back());
      }
      if (ok) {
        GdkWindow* window = gtk_widget_get_window(dialog);
        if (GdkPixbuf* shot =
                gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window))) {
          gdk_pixbuf_save(shot, (guitest::ArtifactsDir() / "encoding-choice.png").c_str(), "png", nullptr, nullptr);
          g_object_unref(shot);
        }
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(radios.back()), TRUE);
      }
    });
    const auto chosen = dialogs.Choose(platform::kNoWindow, u"请选择《짧은》的文本编码（每项后是按该编码读出的开头）：",
                                       u"重新选择编码", sets, 0);
    EXPECT_EQ(answer.title, "重新选择编码");
    EXPECT_EQ(labels, (std::vector<std::string>{"GB18030：茄惫绢 氓", "Big5：и措橫 疇", "EUC-KR：한국어 책"}));
    EXPECT_EQ(active, std::vector<std::string>{"GB18030：茄惫绢 氓"});
    EXPECT_EQ(chosen, ok ? std::optional<std::size_t>(2) : std::nullopt);
  }
}

TEST_F(GtkBackendTest, MainMovieShowsSettingsAndSendsChanges) {
  auto window = MovieWindow("main", testsupport::SourceDir() / "res/movies/main.html");
  EXPECT_EQ(NextRequest(), "<invoke name=\"getIniData\" returntype=\"xml\"><arguments></arguments></invoke>");
  // The library and the account are asked for as well (their pages have tests of their own).
  EXPECT_EQ(NextRequest(), "<invoke name=\"tologin\" returntype=\"xml\"><arguments></arguments></invoke>");
  EXPECT_EQ(NextRequest(), Request("toBook", "&lt;pxp id=\"0\"/&gt;"));

  // Values go into the payload as they are, so an "&" in the path reaches the movie
  // bare; an escaped one must read the same.
  for (std::string pathInPayload : {"/home/读者/R&D 书/", "/home/读者/R&amp;D 书/"}) {
    std::string payload = "<init type=\"response\"><set savePath=\"" + pathInPayload +
                          "\" autostart=\"true\" colorid=\"0\" skinid=\"0\" setcolor=\"\" saveUser=\"false\" "
                          "savePwd=\"false\" autoLogin=\"false\" showflip=\"false\" updatetype=\"1\" menu=\"书库首页\" "
                          "defaultcover=\"/opt/lexora/res\" /></init>";
    window->Movie()->CallFunction(Call("InitResult", {EscapePayload(payload)}));
    EXPECT_EQ(NextRequest(), Request("debug", "main: settings shown"));
  }
  WebKitWebView* view = ViewOf("main");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(Eval(view, "document.getElementById('save-path').value"), "/home/读者/R&D 书/");
  EXPECT_EQ(Eval(view, "String(document.getElementById('autostart').checked)"), "true");

  GdkPixbuf* picture = Snapshot(view, guitest::ArtifactsDir() / "gui-smoke.png");
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 975);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 696);
  // The title bar in the default accent colour is on screen.
  EXPECT_GT(guitest::CountPixelsNear(picture, 0x2f6fde, 8), 975L * 30);
  g_object_unref(picture);

  struct Action {
    const char* script;
    std::string request;
  };
  const std::string escapedPath = "/home/读者/R&amp;amp;D 书/";
  const Action actions[] = {
      {"document.getElementById('autostart').click()",
       Request("generalSet", "&lt;pxp savePath=\"" + escapedPath + "\" autostart=\"false\" showfilp=\"false\"/&gt;")},
      {"document.getElementById('showflip').click()",
       Request("generalSet", "&lt;pxp savePath=\"" + escapedPath + "\" autostart=\"false\" showfilp=\"true\"/&gt;")},
      {"document.querySelectorAll('.swatch')[2].click()",
       Request("uiSet", "&lt;pxp colorid=\"2\" skinid=\"0\" setcolor=\"7b5cd6\"/&gt;")},
      {"document.querySelectorAll('.segment')[1].click()",
       Request("uiSet", "&lt;pxp colorid=\"2\" skinid=\"1\" setcolor=\"7b5cd6\"/&gt;")},
      {"document.getElementById('btn-browse').click()", Request("onBrowse", "1")},
      {"document.getElementById('btn-minimize').click()",
       "<invoke name=\"miniWindow\" returntype=\"xml\"><arguments></arguments></invoke>"},
      {"document.getElementById('btn-close').click()",
       "<invoke name=\"closeWindow\" returntype=\"xml\"><arguments></arguments></invoke>"},
      {"document.getElementById('titlebar').dispatchEvent(new MouseEvent('mousedown', {button: 0, bubbles: true}))",
       "<invoke name=\"startMove\" returntype=\"xml\"><arguments></arguments></invoke>"},
      {"document.querySelector('[data-action=about]').click()",
       "<invoke name=\"toabout\" returntype=\"xml\"><arguments></arguments></invoke>"},
      {"document.querySelector('[data-page=settings]').click()",
       "<invoke name=\"toSetting\" returntype=\"xml\"><arguments></arguments></invoke>"},
  };
  for (const auto& [script, request] : actions) {
    Eval(view, script);
    EXPECT_EQ(NextRequest(), request) << script;
  }

  // The chosen folder comes back unescaped; the movie stores it with generalSet. A
  // cancelled picker (empty text) changes nothing.
  window->Movie()->CallFunction(Call("browseResult", {""}));
  window->Movie()->CallFunction(Call("browseResult", {"/tmp/新书"}));
  EXPECT_EQ(NextRequest(),
            Request("generalSet", "&lt;pxp savePath=\"/tmp/新书\" autostart=\"false\" showfilp=\"true\"/&gt;"));
}

}  // namespace
