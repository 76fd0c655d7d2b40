// What the viewer and its document helper (lexora-render) say to each other over
// their socket: a request is an operation, a length and its fields; an answer is a
// status, a length and its fields. Both ends check every length, since either side
// may be reading from a process that has gone wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace docviewer::wire {

// Flags of an open request. A helper that only renders needs no page sizes, and
// reading them loads every page (12 MB at 5,000 pages).
constexpr std::uint8_t kHasPassword = 1;
constexpr std::uint8_t kNoSizes = 2;

enum Op : std::uint32_t {
  kOpen = 1,            // fields: u64 length, u8 flags (kHasPassword, kNoSizes), str password[, u64 offset];
                        // the fd beside (the document is the fd's bytes from offset, 0 when not given)
                        // -> u32 error, u32 pages, pages x 2 f64 sizes (none with kNoSizes)
  kRender = 2,          // u32 page, f64 scale -> u32 width, u32 height, u32 stride, u32 0, the RGB24 rows
  kFind = 3,            // u32 page, str text -> u32 n, n x 4 f64 (origin at the bottom left)
  kSelectedRegion = 4,  // u32 page, f64 scale, 4 f64 -> u32 n, n x 4 i32 (pixels at scale)
  kSelectedText = 5,    // u32 page, 4 f64 -> str
};

// Open answers: u32 error (OpenError), u32 pages, pages x 2 f64 (width, height).
constexpr std::uint32_t kOk = 0, kFailed = 1;
constexpr std::size_t kMaxMessage = 256u << 20;  // a rendered page at the largest size fits
constexpr std::uint32_t kMaxPages = 1u << 20;
constexpr int kMaxSide = 8192;  // pixels of a rendered page side; the layout keeps below

// Fields appended in the machine's own byte order (both ends are the same program).
class Writer {
 public:
  void U8(std::uint8_t v) { Raw(&v, sizeof v); }
  void U32(std::uint32_t v) { Raw(&v, sizeof v); }
  void I32(std::int32_t v) { Raw(&v, sizeof v); }
  void U64(std::uint64_t v) { Raw(&v, sizeof v); }
  void F64(double v) { Raw(&v, sizeof v); }
  void Str(std::string_view s);
  void Raw(const void* data, std::size_t size) { out_.append(static_cast<const char*>(data), size); }
  std::string& Text() { return out_; }

 private:
  std::string out_;
};

// Fields read back; a short or overlong field makes every later read fail.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U8(std::uint8_t* v) { return Raw(v, sizeof *v); }
  bool U32(std::uint32_t* v) { return Raw(v, sizeof *v); }
  bool I32(std::int32_t* v) { return Raw(v, sizeof *v); }
  bool U64(std::uint64_t* v) { return Raw(v, sizeof *v); }
  bool F64(double* v) { return Raw(v, sizeof *v); }
  bool Str(std::string* s);
  bool Raw(void* data, std::size_t size);
  std::size_t Left() const { return in_.size(); }
  std::string_view Rest() const { return in_; }

 private:
  std::string_view in_;
  bool ok_ = true;
};

// One message over a stream socket: a 32-bit word (op or status), the length, the
// fields; optionally one file descriptor with it. Never raises SIGPIPE. `timeoutMs`
// < 0 waits for ever. False when the other end has gone, timed out or sent nonsense.
bool Send(int socket, std::uint32_t word, std::string_view fields, int fd = -1);
bool Receive(int socket, std::uint32_t* word, std::string* fields, int* fd, int timeoutMs);

}  // namespace docviewer::wire
