// The document plug-in's answer to the program: the page count of a document it can
// open, 0 (and the reason) for one it cannot, whatever the bytes are.
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "MakePdf.h"
#include "docviewer/Document.h"
#include "docviewer/Positions.h"
#include "reader/open/PluginAbi.h"

namespace {

using docviewer::OpenError;

OpenError Classify(const std::string& bytes, int* pages, const char* password = nullptr) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  OpenError error;
  docviewer::Document doc = docviewer::Document::Open(data, password, &error);
  g_bytes_unref(data);
  *pages = doc.PageCount();
  return error;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The trailer names an encryption dictionary whose keys no empty password matches.
std::string Encrypted(const std::string& pdf) {
  std::string hex(64, 'A');
  return ReplaceAll(pdf, "trailer\n<<",
                    "trailer\n<< /Encrypt << /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" + hex + "> /U <" + hex +
                        "> >> /ID [<0102030405060708> <0102030405060708>]");
}

TEST(DocumentPlugin, AnswersThroughItsCInterface) {
  void* module = dlopen(DOCVIEWER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto entry = reinterpret_cast<LexoraDocTemplateFn>(dlsym(module, LEXORA_PLUGIN_ENTRY));
  ASSERT_NE(entry, nullptr);
  // Nothing else leaks out of the module for the program to bind to by accident.
  EXPECT_EQ(dlsym(module, "_ZN9docviewer11FingerprintEPKhm"), nullptr);

  std::u16string path = u"/books/文档.pdf";
  auto call = [&](const std::string& bytes) {
    return entry(reinterpret_cast<const uint16_t*>(path.data()), path.size(), "0", 1,
                 reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()), 0, nullptr,
                 nullptr);
  };
  EXPECT_EQ(call(testpdf::Make(5)), 5);
  EXPECT_EQ(call(""), 0);
  EXPECT_EQ(call("%PDF-1.4 and nothing else"), 0);
  // Without a display nothing is shown, so nothing is posted either (post is null).
}

TEST(DocumentPlugin, BadInputsAreRefusedWithTheirReason) {
  const std::string good = testpdf::Make(3);
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random());

  struct Case {
    std::string name;
    std::string bytes;
    OpenError error;
    int pages;
  };
  std::vector<Case> cases = {
      {"whole", good, OpenError::kNone, 3},
      {"empty", "", OpenError::kEmpty, 0},
      {"random bytes", noise, OpenError::kNotPdf, 0},
      {"random bytes behind a header", "%PDF-1.5\n" + noise + "\n%%EOF\n", OpenError::kDamaged, 0},
      {"encrypted", Encrypted(good), OpenError::kNeedsPassword, 0},
      // A wrong table of offsets is rebuilt from the objects themselves.
      {"broken xref", ReplaceAll(good, " 00000 n", " 99999 n"), OpenError::kNone, 3},
      {"xref pointing nowhere", ReplaceAll(good, "startxref\n", "startxref\n9"), OpenError::kNone, 3},
      // A stream that claims a gigabyte is read as far as it goes.
      {"huge declared stream", ReplaceAll(good, "/Length ", "/Length 100000000"), OpenError::kNone, 3},
  };
  for (int tenth = 1; tenth <= 9; ++tenth)
    cases.push_back({"cut at " + std::to_string(tenth * 10) + "%", good.substr(0, good.size() * tenth / 10),
                     OpenError::kTruncated, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pages = -1;
    EXPECT_EQ(Classify(c.bytes, &pages), c.error) << docviewer::DescribeError(Classify(c.bytes, &pages));
    EXPECT_EQ(pages, c.pages);
  }
  int pages = 0;
  EXPECT_EQ(Classify(Encrypted(good), &pages, "guess"), OpenError::kWrongPassword);
}

// A PDF locked by a real encryption tool (`keys`: its key length and options), with
// user and owner passwords: unlike a hand-written dictionary, the keys check out
// against the right password.
std::string Locked(const std::string& pdf, const std::string& user, const std::string& owner, const std::string& keys) {
  std::string dir = testing::TempDir() + "lexora-locked-" + std::to_string(getpid());
  std::string in = dir + "-in.pdf", out = dir + "-out.pdf";
  std::ofstream(in, std::ios::binary) << pdf;
  std::string command = "qpdf --encrypt " + user + " " + owner + " " + keys + " -- " + in + " " + out + " 2>/dev/null";
  std::string locked;
  if (std::system(command.c_str()) == 0) {
    std::ifstream file(out, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    locked = text.str();
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  return locked;
}

TEST(DocumentPlugin, PasswordProtectedDocumentAsksAndChecksThePassword) {
  if (std::system("command -v qpdf >/dev/null 2>&1") != 0) GTEST_SKIP() << "qpdf is not installed (scripts/setup)";
  void* module = dlopen(DOCVIEWER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto entry = reinterpret_cast<LexoraDocTemplateFn>(dlsym(module, LEXORA_PLUGIN_ENTRY));
  ASSERT_NE(entry, nullptr);
  const std::string reason = docviewer::DescribeError(OpenError::kNeedsPassword);

  // The two kinds of keys writers use today: 128-bit AES and 256-bit AES.
  for (const char* keys : {"128 --use-aes=y", "256"}) {
    SCOPED_TRACE(keys);
    const std::string locked = Locked(testpdf::Make(4), "lesen", "eigner", keys);
    ASSERT_FALSE(locked.empty());

    // Without a display the program gets 0 pages and the reason once, on the log.
    std::u16string path = u"/books/锁.pdf";
    testing::internal::CaptureStderr();
    int32_t answered = entry(reinterpret_cast<const uint16_t*>(path.data()), path.size(), "0", 1,
                             reinterpret_cast<const uint8_t*>(locked.data()), static_cast<int32_t>(locked.size()), 0,
                             nullptr, nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answered, 0);
    ASSERT_NE(log.find(reason), std::string::npos) << log;
    EXPECT_EQ(log.find(reason), log.rfind(reason)) << "one message: " << log;

    struct Case {
      const char* password;
      OpenError error;
      int pages;
    };
    const Case cases[] = {
        {nullptr, OpenError::kNeedsPassword, 0}, {"lesen", OpenError::kNone, 4},
        {"eigner", OpenError::kNone, 4},  // the owner's password opens it too
        {"Lesen", OpenError::kWrongPassword, 0}, {"", OpenError::kWrongPassword, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.password ? c.password : "(none)");
      int pages = -1;
      EXPECT_EQ(Classify(locked, &pages, c.password), c.error);
      EXPECT_EQ(pages, c.pages);
    }
  }
}

TEST(DocumentPlugin, PositionsAreKeptPerDocument) {
  std::string file = testing::TempDir() + "lexora-positions/document-positions";
  std::remove(file.c_str());
  docviewer::Positions positions(file);
  EXPECT_FALSE(positions.Find("a"));
  ASSERT_TRUE(positions.Remember("a", {4, docviewer::ZoomMode::kFixed, 1.5}));
  ASSERT_TRUE(positions.Remember("b", {9, docviewer::ZoomMode::kFitPage, 1.0}));
  ASSERT_TRUE(positions.Remember("a", {6, docviewer::ZoomMode::kFixed, 2.0}));
  auto a = docviewer::Positions(file).Find("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->page, 6);
  EXPECT_DOUBLE_EQ(a->zoom, 2.0);
  EXPECT_EQ(docviewer::Positions(file).Find("b")->mode, docviewer::ZoomMode::kFitPage);
  // The file stays small: the oldest documents give way.
  for (std::size_t i = 0; i < docviewer::Positions::kKept + 5; ++i) positions.Remember("k" + std::to_string(i), {});
  EXPECT_FALSE(positions.Find("a"));
  EXPECT_TRUE(positions.Find("k" + std::to_string(docviewer::Positions::kKept + 4)));
  // Same bytes, same key; one byte more, another key.
  std::string pdf = testpdf::Make(2);
  auto key = [](const std::string& s) {
    return docviewer::Fingerprint(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(key(pdf), key(std::string(pdf)));
  EXPECT_NE(key(pdf), key(pdf + " "));
}

}  // namespace
