// The viewer's side of its document helper: starts lexora-render, hands it the
// document and asks it for pages, text and selections. When the helper dies (a
// document that breaks the parser) or stops answering, every request fails from
// then on and the caller reports it; the program itself is never touched. One
// client serves one thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "docviewer/Document.h"
#include "docviewer/Layout.h"

typedef struct _cairo_surface cairo_surface_t;

namespace docviewer {

// A document's bytes behind a descriptor, handed to each helper without a copy: the
// book file itself when the program's bytes are its mapping, else a sealed memory file.
class DocumentBytes {
 public:
  // Null when no memory file can be made.
  static std::shared_ptr<DocumentBytes> Copy(const std::uint8_t* data, std::size_t length);
  // The file at `path` when [data, data + length) is a mapping of it in this process
  // (the program maps the documents it hands over); null otherwise.
  static std::shared_ptr<DocumentBytes> OfMappedFile(const std::string& path, const std::uint8_t* data,
                                                     std::size_t length);
  // The first that works of OfMappedFile and Copy.
  static std::shared_ptr<DocumentBytes> For(const std::string& path, const std::uint8_t* data, std::size_t length);
  ~DocumentBytes();
  DocumentBytes(const DocumentBytes&) = delete;
  DocumentBytes& operator=(const DocumentBytes&) = delete;
  int Fd() const { return fd_; }
  // At most `n` bytes of the document from `at`, read from its file: never through a
  // mapping, which a file cut short meanwhile would turn into SIGBUS. Fewer past the
  // file's end.
  std::string Read(std::uint64_t at, std::size_t n) const;
  std::uint64_t Offset() const { return offset_; }
  std::size_t Length() const { return length_; }

 private:
  DocumentBytes(int fd, std::uint64_t offset, std::size_t length) : fd_(fd), offset_(offset), length_(length) {}
  int fd_;
  std::uint64_t offset_;
  std::size_t length_;
};

// The document's Fingerprint, read through its file.
std::string FingerprintOf(const DocumentBytes& bytes);

struct Box {
  double x1, y1, x2, y2;
};

struct PixelRect {
  int x, y, width, height;
};

class DocumentClient {
 public:
  // `helper`: the path of lexora-render. `timeoutMs`: how long one answer may take
  // before the helper counts as hung (and is ended).
  explicit DocumentClient(std::string helper, int timeoutMs = 30000);
  ~DocumentClient();  // ends the helper
  DocumentClient(const DocumentClient&) = delete;
  DocumentClient& operator=(const DocumentClient&) = delete;

  // Starts the helper when none runs and opens the document; kHelperFailed when the
  // helper cannot start, dies or answers nonsense. Without `sizes` (a client that only
  // renders) the helper reads no page sizes and PageCount() stays 0.
  OpenError Open(const DocumentBytes& bytes, const char* password, bool sizes = true);
  int PageCount() const { return static_cast<int>(sizes_.size()); }
  const std::vector<PageSize>& Sizes() const { return sizes_; }

  // A page drawn at `scale` on white (RGB24, owned by the caller); null on failure.
  cairo_surface_t* Render(int page, double scale);
  // The places of `text` on a page, in page points with the origin at the bottom
  // left, as the parser gives them.
  std::optional<std::vector<Box>> Find(int page, const std::string& text);
  // The selection between two points (page points, origin top left): its pixels at
  // `scale`, and its text.
  std::optional<std::vector<PixelRect>> SelectedRegion(int page, double scale, const Box& area);
  std::optional<std::string> SelectedText(int page, const Box& area);

  // False once the helper has died, hung or was never started.
  bool Alive() const { return socket_ >= 0 && !broken_; }
  pid_t HelperPid() const { return pid_; }
  // From another thread: a request under way ends at once and fails (the renderer's
  // stop, while a slow page is being drawn).
  void Interrupt();

 private:
  bool Start();
  void Stop();
  bool Call(std::uint32_t op, const std::string& fields, std::string* answer, int fd = -1);

  std::string helper_;
  int timeoutMs_;
  std::mutex closing_;  // Interrupt never meets a descriptor being closed
  std::atomic<int> socket_{-1};
  pid_t pid_ = -1;
  bool broken_ = false;
  std::vector<PageSize> sizes_;
};

// Where lexora-render lies: beside the module holding this code (lexora.so).
std::string HelperBesideModule();

}  // namespace docviewer
