// A stand-in for the mouse-hook library Mousling.so: it writes each call to the file
// named by SIDLET_HOOK_LOG.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void Note(const char* what, std::uint32_t a, std::uint32_t b) {
  const char* path = std::getenv("SIDLET_HOOK_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %u %u\n", what, a, b);
    std::fclose(f);
  }
}
}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t setMouseProgressHook(std::uint32_t label,
                                                                                    std::uint32_t panel) {
  Note("set", label, panel);
  return 1;
}

extern "C" __attribute__((visibility("default"))) std::int32_t clearMouseProgressHook(std::uint32_t label) {
  Note("clear", label, 0);
  return 1;
}
