// Loading a library at run time: symbols, the failure texts callers show, and that a
// library kept loaded really stays while one that is not is unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "platform/SharedLibrary.h"

namespace {

bool StillLoaded() {
  void* h = dlopen(SHARED_LIBRARY_MODULE, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(SharedLibrary, SymbolsFailuresAndUnloading) {
  platform::SharedLibrary missing;
  EXPECT_FALSE(missing.Open("/nonexistent/lexora-none.so"));
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_NE(missing.Error().find("lexora-none.so"), std::string::npos) << missing.Error();
  EXPECT_EQ(missing.Symbol("anything"), nullptr);
  EXPECT_EQ(missing.ErrorNumber(), ENOENT);

  // A file that is no library leaves errno alone; the code must still not be 0.
  std::string notLibrary = testing::TempDir() + "lexora-not-a-library.so";
  std::ofstream(notLibrary) << "plain text";
  platform::SharedLibrary bad;
  EXPECT_FALSE(bad.Open(notLibrary));
  EXPECT_NE(bad.ErrorNumber(), 0) << bad.Error();

  {
    platform::SharedLibrary lib;
    ASSERT_TRUE(lib.Open(SHARED_LIBRARY_MODULE)) << lib.Error();
    auto answer = lib.Function<int (*)()>("lexora_test_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(lib.Symbol("lexora_no_such_symbol"), nullptr);
    EXPECT_NE(lib.Error().find("lexora_no_such_symbol"), std::string::npos) << lib.Error();
    platform::SharedLibrary moved = std::move(lib);
    EXPECT_TRUE(moved.IsOpen());
    EXPECT_FALSE(lib.IsOpen());
  }
  EXPECT_FALSE(StillLoaded()) << "unloaded with its last owner";

  {
    platform::SharedLibrary lib;
    ASSERT_TRUE(lib.Open(SHARED_LIBRARY_MODULE));
    lib.KeepLoaded();
  }
  EXPECT_TRUE(StillLoaded()) << "a kept library outlives its owner";
}

}  // namespace
