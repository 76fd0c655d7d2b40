// The program's view of other programs' windows on a real (virtual) display: a
// stand-in chat window is listed with its class, title and process, and bringing it
// forward gives it the input focus.

// GoogleTest before Xlib, whose macros (None, ...) would break it.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/Backend.h"
#include "support/Sandbox.h"

namespace {

bool PumpUntil(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (done()) return true;
    g_usleep(5000);
  }
  return done();
}

TEST(DesktopWindows, ListsAndActivatesAnotherProgramsWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  gdk_set_allowed_backends("x11");
  int argc = 0;
  char** argv = nullptr;
  auto backend = platform::CreateGtkBackend(&argc, &argv);
  if (!backend) GTEST_SKIP() << "no X11 display";
  platform::DesktopWindows* windows = backend->Windows();
  ASSERT_TRUE(windows);

  testsupport::TempDir scratch;
  std::string program = SIDLET_CHAT_STANDIN, out = (scratch / "chat.txt").string();
  char* args[] = {program.data(), out.data(), nullptr};
  GPid pid = 0;
  int stdoutFd = -1;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, args, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, nullptr,
                                       &stdoutFd, nullptr, nullptr));
  FILE* in = fdopen(stdoutFd, "r");
  unsigned long id = 0;
  ASSERT_EQ(std::fscanf(in, "%lu", &id), 1);
  std::fclose(in);

  platform::TopLevelWindow found;
  for (const auto& w : windows->TopLevels())
    if (w.id == id) found = w;
  EXPECT_EQ(found.className, "LexoraChat");
  EXPECT_EQ(found.title, "聊天");
  EXPECT_EQ(found.pid, pid);
  EXPECT_TRUE(found.visible);

  Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
  windows->Activate(id);
  EXPECT_TRUE(PumpUntil([&] {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    return focus == id;
  }));

  // A window that is gone answers nothing and ends nothing.
  kill(pid, SIGKILL);
  EXPECT_TRUE(PumpUntil([&] {
    for (const auto& w : windows->TopLevels())
      if (w.id == id && w.visible) return false;
    return true;
  }));
  windows->Activate(id);
  EXPECT_TRUE(windows->DescendantClasses(id, 4095).empty());
}

}  // namespace
