/*
 * Checks that a password turned into its stored text comes back unchanged, and that altered text
 * or the wrong key gives nothing back. The tests point Secret at a key file inside the sandbox,
 * call Protect, then hand the result or a damaged copy to Unprotect. The key file is the state
 * that separate Secret objects share: one object reads another's values when both name the same
 * path.
 */
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/Secret.h"
#include "support/Sandbox.h"

namespace {

using platform::Secret;
using testsupport::SandboxTest;

std::string KeyPath(const testsupport::TempDir& dir) { return (dir / "keys/secret.key").string(); }

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(SandboxTest, SecretRoundTrip) {
  Secret secret(KeyPath(sandbox));
  // The explicit length 9 keeps the NUL inside "pass\0word"; without it the string would end after
  // "pass" and the case would test nothing new.
  for (const std::string& plain : {std::string(), std::string("p"), std::string("pass\0word", 9),
                                   std::string("密码 ☃ abc"), std::string(5000, 'x')}) {
    auto stored = secret.Protect(plain);
    ASSERT_TRUE(stored) << plain;
    EXPECT_TRUE(Secret::IsProtected(*stored));
    // Printable text that fits on one line of a configuration file.
    for (char c : *stored) ASSERT_TRUE(c > ' ' && c < 0x7f) << *stored;
    EXPECT_EQ(secret.Unprotect(*stored), plain);
  }
  // A fresh nonce each time: equal passwords are not recognisable as such.
  EXPECT_NE(secret.Protect("same"), secret.Protect("same"));
  // Another object on the same key file reads what the first wrote.
  EXPECT_EQ(Secret(KeyPath(sandbox)).Unprotect(*secret.Protect("shared")), "shared");
}

TEST_F(SandboxTest, SecretDefaultKeyFileIsPrivate) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // The value is copied because the setenv below may invalidate the pointer getenv returned;
  // afterwards that pointer is only compared with null.
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", (sandbox / "data").c_str(), 1);
  Secret secret;
  auto stored = secret.Protect("pw");
  // Restoring comes before the assertions, since a failing ASSERT leaves the test at once and
  // would leak the changed variable into later tests.
  if (old)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");

  ASSERT_TRUE(stored);
  auto key = sandbox / "data/lexora/secret.key";
  ASSERT_TRUE(std::filesystem::exists(key));
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(ModeOf(key.parent_path()), 0700u);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key.parent_path()), {}), 1);
}

TEST_F(SandboxTest, SecretRejectsTamperedOrForeignValues) {
  Secret secret(KeyPath(sandbox));
  const std::string stored = *secret.Protect("a password of some length");
  const std::size_t body = std::strlen(Secret::kMarker);

  auto flip = [&](std::size_t pos) {
    // Swaps one character for another letter of the base64 alphabet, so the text still decodes and
    // the refusal has to come from the content.
    std::string s = stored;
    s[pos] = s[pos] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    const char* what;
    std::string value;
  };
  // The tag case flips the first character of the last group of four, which holds data even when
  // the group ends in padding.
  for (const auto& [what, value] : std::array<Case, 11>{{
           {"nonce changed", flip(body + 1)},
           {"ciphertext changed", flip(body + 20)},
           {"tag changed", flip(stored.size() - 4)},
           {"cut short", stored.substr(0, stored.size() - 4)},
           {"one group only", stored.substr(0, body + 4)},
           {"marker alone", Secret::kMarker},
           {"not base64", std::string(Secret::kMarker) + "!!!!"},
           {"padding inside", std::string(Secret::kMarker) + "QQ==" + stored.substr(body)},
           {"white space", stored.substr(0, body + 8) + " " + stored.substr(body + 8)},
           {"clear value", "plainpassword"},
           {"empty", ""},
       }}) {
    EXPECT_EQ(secret.Unprotect(value), std::nullopt) << what;
  }
  EXPECT_FALSE(Secret::IsProtected("plainpassword"));
}

TEST_F(SandboxTest, SecretNeedsTheKeyItWasMadeWith) {
  const std::string stored = *Secret(KeyPath(sandbox)).Protect("pw");

  // Three folders stand for three states: a different valid key, no key file, and later a key file
  // of the wrong size. Protect runs first on the other folder so that a key exists there.
  testsupport::TempDir other;
  EXPECT_EQ(Secret(KeyPath(other)).Protect("x").has_value(), true);
  EXPECT_EQ(Secret(KeyPath(other)).Unprotect(stored), std::nullopt) << "another user's key";

  testsupport::TempDir empty;
  EXPECT_EQ(Secret(KeyPath(empty)).Unprotect(stored), std::nullopt) << "no key file";
  EXPECT_FALSE(std::filesystem::exists(KeyPath(empty))) << "Unprotect must not make a key";

  // A damaged key file is neither used nor replaced: replacing it would lose every
  // value protected with the original.
  testsupport::WriteFile(KeyPath(empty), "short");
  EXPECT_EQ(Secret(KeyPath(empty)).Unprotect(stored), std::nullopt);
  EXPECT_EQ(Secret(KeyPath(empty)).Protect("x"), std::nullopt);
  EXPECT_EQ(testsupport::ReadFile(KeyPath(empty)), "short");
}

}  // namespace
