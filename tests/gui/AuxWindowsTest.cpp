// The auxiliary movies on a real display: the sliding notice as a window that takes no
// focus, rising into its corner with the text the host gave it, and the trial-reading
// and search windows showing the demo store's pages. Screenshots go to the artifacts.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "app/ResourceIndex.h"
#include "app/Settings.h"
#include "gui/GuiSupport.h"
#include "gui/WebSupport.h"
#include "online/AuxWindows.h"
#include "platform/Backend.h"
#include "support/Child.h"
#include "support/Sandbox.h"

namespace {

using guitest::Eval;

class AuxMoviesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = guitest::NoDisplayReason(); !reason.empty()) GTEST_SKIP() << reason;
    backend = platform::CreateGtkBackend(nullptr, nullptr);
    if (!backend) GTEST_SKIP() << "the display cannot be opened";
    programDir = testsupport::SourceDir().string() + "/";
    resources = *app::LoadResourceIndex(programDir + "conf/main.resc", programDir);
    services.backend = backend.get();
    services.settings = &settings;
    services.resources = &resources;
    services.programDir = programDir;
    platform::WindowSpec spec;
    spec.role = "main";
    main = backend->CreateHostWindow(spec, &mainDelegate);
    aux = std::make_unique<online::AuxWindows>(services, [this] { return main->Id(); });
  }
  void TearDown() override {
    aux.reset();
    main.reset();
  }
  // The demo store on a port of its own; its address without a trailing '/'.
  std::string StartStore() {
    auto bin = testsupport::BuildDir() / "bin" / "demo-store";
    if (!std::filesystem::exists(bin)) return {};
    store = std::make_unique<testsupport::Child>(
        bin.string(), std::vector<std::string>{"--port", "0", "--data", (testsupport::BuildDir() / "store").string()},
        std::map<std::string, std::string>{});
    auto banner = store->ReadLine();
    std::smatch m;
    if (!banner || !std::regex_search(*banner, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) return {};
    return "http://127.0.0.1:" + m[1].str();
  }
  bool WaitForScript(WebKitWebView* view, const std::string& script) {
    return guitest::WaitFor(*backend, [&] { return Eval(*backend, view, script) == "true"; });
  }

  struct Quiet final : platform::WindowDelegate {
  } mainDelegate;
  std::unique_ptr<platform::Backend> backend;
  std::string programDir;
  app::ResourceIndex resources;
  app::Settings settings;
  app::AppServices services;
  std::unique_ptr<platform::Window> main;
  std::unique_ptr<online::AuxWindows> aux;
  std::unique_ptr<testsupport::Child> store;
};

TEST_F(AuxMoviesTest, NoticeRisesWithoutTakingTheFocus) {
  aux->ShowPrompt(u"开始下载:\n经济学的思维方式 & 其他");
  GtkWindow* window = guitest::WindowOf("prompt");
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(gtk_window_get_accept_focus(window));
  EXPECT_FALSE(gtk_window_get_focus_on_map(window));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));
  EXPECT_FALSE(gtk_window_get_decorated(window));
  EXPECT_EQ(gtk_window_get_type_hint(window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  // Risen: the notice sits in slot 0 (8 ticks of 50 ms), at the work area's bottom. While
  // it rises the real window is only as high as the part risen so far.
  online::CDlgPrompt& notice = *aux->Notices().Live().front();
  int lowest = 116;
  ASSERT_TRUE(guitest::WaitFor(
      *backend,
      [&] {
        if (notice.phase() == online::CDlgPrompt::Phase::kRising && gtk_widget_get_mapped(GTK_WIDGET(window)))

          lowest = std::min(lowest, gdk_window_get_height(gtk_widget_get_window(GTK_WIDGET(window))));
        return notice.phase() == online::CDlgPrompt::Phase::kResting;
      },
      std::chrono::seconds(5)));
  EXPECT_LT(lowest, 116);
  WebKitWebView* view = guitest::ViewOf("prompt");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(WaitForScript(view, "document.getElementById('text').textContent.indexOf('其他') > 0"));
  EXPECT_EQ(Eval(*backend, view, "document.getElementById('text').textContent"), "开始下载:\n经济学的思维方式 & 其他");
  const std::string worst = Eval(*backend, view, guitest::WorstContrastScript(""));
  EXPECT_GE(std::stod(worst), 4.5) << worst;
  auto work = backend->Desktop().WorkArea();
  EXPECT_EQ(notice.current().y, work.y + work.height - 116);
  ASSERT_TRUE(guitest::WaitFor(
      *backend, [&] { return gdk_window_get_height(gtk_widget_get_window(GTK_WIDGET(window))) == 116; }));
  GdkPixbuf* picture = guitest::Snapshot(*backend, view, guitest::ArtifactsDir() / "prompt.png");
  ASSERT_NE(picture, nullptr);
  // The blue head strip is there.
  EXPECT_GT(guitest::CountPixelsNear(picture, 0x2f6fde, 12), 201 * 20);
  g_object_unref(picture);
  // Its close button ends it.
  Eval(*backend, view, "document.getElementById('close').click(); 'ok'");
  ASSERT_TRUE(guitest::WaitFor(*backend, [&] { return aux->Notices().Live().empty(); }));
}

// Two notices at once (a purchase and a loan) on the display: both rise to rest inside
// the work area, the second one on top of the first. The screen's corner goes to the
// artifacts.
TEST_F(AuxMoviesTest, TwoNoticesRestInsideTheWorkArea) {
  aux->ShowPrompt(u"开始下载:\n购买的书");
  aux->ShowPrompt(u"开始下载:\n借阅的书");
  const auto& live = aux->Notices().Live();
  ASSERT_EQ(live.size(), 2u);
  // The notices' windows on the display, lowest first.
  std::vector<GdkRectangle> shown;
  ASSERT_TRUE(guitest::WaitFor(
      *backend,
      [&] {
        for (const auto& n : live)
          if (n->phase() != online::CDlgPrompt::Phase::kResting) return false;
        shown.clear();
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* l = toplevels; l; l = l->next) {
          const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
          GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(l->data));
          if (!role || std::string(role) != "prompt" || !gw || !gdk_window_is_visible(gw)) continue;
          GdkRectangle r;
          gdk_window_get_frame_extents(gw, &r);
          shown.push_back(r);
        }
        g_list_free(toplevels);
        std::sort(shown.begin(), shown.end(), [](const GdkRectangle& a, const GdkRectangle& b) { return a.y > b.y; });
        return shown.size() == 2 && shown[0].height == 116 && shown[1].height == 116;
      },
      std::chrono::seconds(5)));
  const auto work = backend->Desktop().WorkArea();
  for (const auto& r : shown) {
    EXPECT_GE(r.y, work.y);
    EXPECT_LE(r.y + r.height, work.y + work.height);
    EXPECT_LE(r.x + r.width, work.x + work.width);
  }
  EXPECT_EQ(shown[1].y + shown[1].height, shown[0].y + 2);
  if (auto corner =
          backend->Desktop().CaptureScreen({work.x + work.width - 260, work.y + work.height - 260, 260, 260})) {
    GdkPixbuf* picture = gdk_pixbuf_new_from_data(corner->rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, corner->width,
                                                  corner->height, corner->width * 3, nullptr, nullptr);
    gdk_pixbuf_save(picture, (guitest::ArtifactsDir() / "prompt-two.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(picture);
  }
}

TEST_F(AuxMoviesTest, TrialAndSearchWindowsShowTheStoresPages) {
  const std::string base = StartStore();
  if (base.empty()) GTEST_SKIP() << "demo-store is not built";
  ASSERT_EQ(aux->OpenTrialReading("1203", base + "/trial.html?id=1203"), 0);
  WebKitWebView* shidu = guitest::ViewOf("shidu");
  ASSERT_NE(shidu, nullptr);
  ASSERT_TRUE(WaitForScript(shidu, "document.getElementById('page').getAttribute('data-loaded') === '1'"));
  EXPECT_EQ(Eval(*backend, shidu, "document.getElementById('info').textContent"), "图书编号 1203");
  GdkPixbuf* trial = guitest::Snapshot(*backend, shidu, guitest::ArtifactsDir() / "shidu.png");
  ASSERT_NE(trial, nullptr);
  g_object_unref(trial);

  ASSERT_EQ(aux->OpenSearchWindow({"from", "client", "经济", "1203", base + "/search.html"}), 0);
  WebKitWebView* search = guitest::ViewOf("search");
  ASSERT_NE(search, nullptr);
  ASSERT_TRUE(WaitForScript(search, "document.getElementById('page').getAttribute('data-loaded') === '1'"));
  EXPECT_EQ(Eval(*backend, search, "document.getElementById('key').value"), "经济");
  EXPECT_EQ(Eval(*backend, search, "document.getElementById('book-id').textContent"), "1203");
  // Every text reads, the answers of the store (good and bad) and a chosen score among them.
  for (auto [view, script] :
       {std::pair{shidu, "''"}, std::pair{search,
                                          "document.getElementById('score-status').className = 'status ok';"
                                          "document.getElementById('score-status').textContent = '评分成功';"
                                          "document.getElementById('comment-status').className = 'status bad';"
                                          "document.getElementById('comment-status').textContent = '提交失败';"
                                          "document.querySelectorAll('.star')[0].classList.add('on'); ''"}}) {
    Eval(*backend, view, script);
    const std::string worst = Eval(*backend, view, guitest::WorstContrastScript(""));
    EXPECT_GE(std::stod(worst), 4.5) << worst;
  }
  GdkPixbuf* found = guitest::Snapshot(*backend, search, guitest::ArtifactsDir() / "search.png");
  ASSERT_NE(found, nullptr);
  g_object_unref(found);
}

}  // namespace
