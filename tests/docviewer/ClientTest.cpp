// The viewer's side of the document helper: pages, text and selections come back
// from lexora-render, and a helper that dies, hangs or cannot start makes requests
// fail, never the process that asked.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "MakePdf.h"
#include "docviewer/Client.h"

namespace {

using docviewer::DocumentBytes;
using docviewer::DocumentClient;
using docviewer::OpenError;

std::shared_ptr<DocumentBytes> Bytes(const std::string& text) {
  auto bytes = DocumentBytes::Copy(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_TRUE(bytes);
  return bytes;
}

// Sets the helper's test trigger for the clients made while it lives.
struct CrashTrigger {
  explicit CrashTrigger(const char* value) { setenv("LEXORA_RENDER_TEST_CRASH", value, 1); }
  ~CrashTrigger() { unsetenv("LEXORA_RENDER_TEST_CRASH"); }
};

TEST(DocumentClient, AnswersPagesTextAndSelections) {
  auto bytes = Bytes(testpdf::Make(3, "Page"));
  DocumentClient client(DOCVIEWER_HELPER);
  ASSERT_EQ(client.Open(*bytes, nullptr), OpenError::kNone);
  ASSERT_EQ(client.PageCount(), 3);
  EXPECT_DOUBLE_EQ(client.Sizes()[2].width, 420);
  EXPECT_DOUBLE_EQ(client.Sizes()[2].height, 595);

  cairo_surface_t* picture = client.Render(1, 0.5);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(cairo_image_surface_get_width(picture), 210);
  EXPECT_EQ(cairo_image_surface_get_height(picture), 298);
  // The line of text near the top is drawn: dark pixels in the upper part.
  int dark = 0;
  const unsigned char* px = cairo_image_surface_get_data(picture);
  int stride = cairo_image_surface_get_stride(picture);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 210; ++x) dark += px[y * stride + x * 4 + 1] < 100;
  EXPECT_GT(dark, 20);
  cairo_surface_destroy(picture);

  auto hits = client.Find(1, "Page 2");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_LT((*hits)[0].x1, 60);   // at x 40
  EXPECT_GT((*hits)[0].y1, 500);  // near the top, counted from the bottom
  EXPECT_EQ(client.Find(0, "Page 2")->size(), 0u);

  docviewer::Box all{0, 0, 420, 595};
  EXPECT_EQ(client.SelectedText(2, all).value_or(""), "Page 3");
  auto region = client.SelectedRegion(2, 1.0, all);
  ASSERT_TRUE(region);
  EXPECT_FALSE(region->empty());

  // Requests the helper declines fail one at a time; the helper stays.
  EXPECT_EQ(client.Render(3, 1.0), nullptr);
  EXPECT_EQ(client.Render(0, 1000.0), nullptr);
  EXPECT_FALSE(client.Find(7, "Page"));
  EXPECT_TRUE(client.Alive());

  // A wrong document: its reason, from the same helper.
  auto noise = Bytes("%PDF-1.4 and nothing else");
  EXPECT_EQ(client.Open(*noise, nullptr), OpenError::kTruncated);
  EXPECT_TRUE(client.Alive());

  // A client that only renders has no sizes read, and renders the same.
  DocumentClient renderer(DOCVIEWER_HELPER);
  ASSERT_EQ(renderer.Open(*bytes, nullptr, false), OpenError::kNone);
  EXPECT_EQ(renderer.PageCount(), 0);
  cairo_surface_t* again = renderer.Render(1, 0.5);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(cairo_image_surface_get_height(again), 298);
  cairo_surface_destroy(again);
  EXPECT_EQ(renderer.Open(*noise, nullptr, false), OpenError::kTruncated);
}

// The program hands over its mapping of the file; what the plug-in reads of the
// document itself goes through the file, so a file cut short while open is a short
// read, not SIGBUS in the program. The key is the one of the same bytes in memory.
TEST(DocumentClient, AMappedDocumentIsReadThroughItsFile) {
  const std::string path = ::testing::TempDir() + "lexora-cut-" + std::to_string(getpid()) + ".pdf";
  std::string content = testpdf::Make(2, "Cut");
  for (int i = 0; content.size() < 3u << 20; ++i) content += "% padding line " + std::to_string(i) + "\n";
  std::ofstream(path, std::ios::binary) << content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, content.size(), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  const auto* data = static_cast<const std::uint8_t*>(map);
  // The whole file, and a document inside it (a paged book's content) at an offset.
  for (std::size_t skip : {std::size_t{0}, std::size_t{5000}}) {
    SCOPED_TRACE(skip);
    auto bytes = DocumentBytes::OfMappedFile(path, data + skip, content.size() - skip);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(FingerprintOf(*bytes), docviewer::Fingerprint(data + skip, content.size() - skip));
    EXPECT_EQ(bytes->Read(3, 5), content.substr(skip + 3, 5));
  }
  auto bytes = DocumentBytes::OfMappedFile(path, data, content.size());
  ASSERT_TRUE(bytes);
  const std::string whole = FingerprintOf(*bytes);
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  // Reading the mapping past 100 bytes now raises SIGBUS; the file gives what it has.
  EXPECT_NE(FingerprintOf(*bytes), whole);
  EXPECT_EQ(bytes->Read(90, 50), content.substr(90, 10));
  EXPECT_EQ(bytes->Read(200, 50), "");
  ::munmap(map, content.size());
  ::unlink(path.c_str());
}

TEST(DocumentClient, AHelperThatGoesMakesRequestsFail) {
  const std::string pdf = testpdf::Make(2) + "%lexora-test-crash\n";
  auto bytes = Bytes(pdf);

  {
    SCOPED_TRACE("killed mid-session");
    DocumentClient client(DOCVIEWER_HELPER);
    ASSERT_EQ(client.Open(*bytes, nullptr), OpenError::kNone);
    ASSERT_GT(client.HelperPid(), 0);
    kill(client.HelperPid(), SIGKILL);
    EXPECT_EQ(client.Render(0, 1.0), nullptr);
    EXPECT_FALSE(client.Alive());
    EXPECT_FALSE(client.Find(0, "Page"));
    EXPECT_FALSE(client.SelectedText(0, {0, 0, 10, 10}));
    // No new helper behind the caller's back: the document that ended one would end
    // the next.
    EXPECT_EQ(client.Open(*bytes, nullptr), OpenError::kHelperFailed);
  }
  {
    SCOPED_TRACE("crashes while parsing");
    CrashTrigger trigger("open:%lexora-test-crash");
    DocumentClient client(DOCVIEWER_HELPER);
    EXPECT_EQ(client.Open(*bytes, nullptr), OpenError::kHelperFailed);
    EXPECT_FALSE(client.Alive());
    // Only the marked document: another opens as usual.
    DocumentClient other(DOCVIEWER_HELPER);
    EXPECT_EQ(other.Open(*Bytes(testpdf::Make(2)), nullptr), OpenError::kNone);
  }
  {
    SCOPED_TRACE("crashes while drawing");
    CrashTrigger trigger("render:%lexora-test-crash");
    DocumentClient client(DOCVIEWER_HELPER);
    ASSERT_EQ(client.Open(*bytes, nullptr), OpenError::kNone);
    EXPECT_EQ(client.Render(0, 1.0), nullptr);
    EXPECT_FALSE(client.Alive());
  }
  {
    SCOPED_TRACE("no helper to start");
    DocumentClient client("/nonexistent/lexora-render");
    EXPECT_EQ(client.Open(*bytes, nullptr), OpenError::kHelperFailed);
  }
}

TEST(DocumentClient, AHelperThatHangsIsEnded) {
  // A helper that never answers stands for a parser caught in a loop.
  std::string hung = testing::TempDir() + "lexora-hung-helper-" + std::to_string(getpid());
  std::ofstream(hung) << "#!/bin/sh\nexec sleep 60\n";
  chmod(hung.c_str(), 0755);
  auto bytes = Bytes(testpdf::Make(1));
  auto start = std::chrono::steady_clock::now();
  {
    DocumentClient client(hung, 300);
    EXPECT_EQ(client.Open(*bytes, nullptr), OpenError::kHelperFailed);
    EXPECT_FALSE(client.Alive());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::remove(hung.c_str());
}

}  // namespace
