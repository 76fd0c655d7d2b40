/*
 * Runs a separate helper process and trades one request and one answer at a time with it over a
 * socket pair. The document travels as a descriptor with a length and an offset, never as bytes in
 * a message. Requests go through Call, which starts the helper on first use and turns a failed
 * exchange into a lasting failure of the client. The public requests then check that an answer has
 * exactly the size its own counts promise before they unpack it. Interrupt may come from another
 * thread and touches only socket_, under the lock that Stop holds while closing it.
 */
#include "docviewer/Client.h"

#include <cairo.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "docviewer/Protocol.h"

// Handed to posix_spawn so that the helper inherits the viewer's environment.
extern char** environ;

namespace docviewer {

std::shared_ptr<DocumentBytes> DocumentBytes::Copy(const std::uint8_t* data, std::size_t length) {
  // Without MFD_ALLOW_SEALING the file would refuse the seals added below.
  int fd = ::memfd_create("lexora-document", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too, otherwise the loop could spin without progress.
    if (n <= 0) {
      ::close(fd);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  // A helper may read the bytes but never change them under another.
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  // The new object owns fd from here on and closes it in its destructor.
  return std::shared_ptr<DocumentBytes>(new DocumentBytes(fd, 0, length));
}

// Looks up the address in this process's own memory map, then opens `path` and accepts it only
// when it is the very file behind that mapping. The check is needed because the path may name
// another file by now.
std::shared_ptr<DocumentBytes> DocumentBytes::OfMappedFile(const std::string& path, const std::uint8_t* data,
                                                           std::size_t length) {
  if (!data || length == 0 || path.empty()) return nullptr;
  // The mapping that holds the bytes, with its file's device, inode and offset.
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return nullptr;
  char line[4096];
  bool found = false;
  unsigned long long start = 0, end = 0, fileOffset = 0, inode = 0;
  unsigned devMajor = 0, devMinor = 0;
  while (!found && std::fgets(line, sizeof line, maps)) {
    char perms[8];
    if (std::sscanf(line, "%llx-%llx %7s %llx %x:%x %llu", &start, &end, perms, &fileOffset, &devMajor, &devMinor,
                    &inode) != 7)
      continue;
    // Compared as a distance, so a huge length cannot overflow at + length. Inode 0 marks memory
    // with no file behind it. The bytes must lie inside this one entry.
    found = at >= start && at < end && length <= end - at && inode != 0;
    // Entries do not overlap, so once the right one is unsuitable no later line can match.
    if (at >= start && at < end && !found) break;
  }
  std::fclose(maps);
  if (!found) return nullptr;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Example: a mapping from 0x7000 at file offset 0x1000, with data at 0x7200, puts the document
  // at 0x1200 in the file.
  const std::uint64_t offset = fileOffset + (at - start);
  // The size is compared with the offset first, so the unsigned subtraction after it cannot wrap.
  // A 5000-byte file with offset 4096 has 904 bytes left, and a length of 1000 is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || major(st.st_dev) != devMajor || minor(st.st_dev) != devMinor ||
      st.st_ino != inode || static_cast<std::uint64_t>(st.st_size) < offset ||
      static_cast<std::uint64_t>(st.st_size) - offset < length) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<DocumentBytes>(new DocumentBytes(fd, offset, length));
}

std::shared_ptr<DocumentBytes> DocumentBytes::For(const std::string& path, const std::uint8_t* data,
                                                  std::size_t length) {
  if (auto file = OfMappedFile(path, data, length)) return file;
  return Copy(data, length);
}

DocumentBytes::~DocumentBytes() { ::close(fd_); }

std::string DocumentBytes::Read(std::uint64_t at, std::size_t n) const {
  // With a length of 100, asking for 20 bytes at 90 gives 10, and asking at 100 or beyond gives an
  // empty string.
  std::string out(std::min<std::uint64_t>(n, at < length_ ? length_ - at : 0), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // pread leaves the file position alone, which matters because a descriptor passed to a helper
    // shares that position.
    ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset_ + at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

std::string FingerprintOf(const DocumentBytes& bytes) {
  const std::size_t length = bytes.Length();
  const std::size_t head = std::min(length, kFingerprintPart);
  // Taken from what the head leaves, so the parts never overlap: 1.5 MiB gives a 1 MiB head and a
  // 0.5 MiB tail, and up to 1 MiB the tail is empty. The split must match the in-memory
  // Fingerprint, or the same document would get two keys.
  const std::size_t tail = std::min(length - head, kFingerprintPart);
  return Fingerprint(length, bytes.Read(0, head), bytes.Read(length - tail, tail));
}

DocumentClient::DocumentClient(std::string helper, int timeoutMs) : helper_(std::move(helper)), timeoutMs_(timeoutMs) {}

DocumentClient::~DocumentClient() { Stop(); }

// Does nothing when a helper already runs. Failing to get a socket leaves the client usable for
// another try, while a failed spawn marks it broken for good.
bool DocumentClient::Start() {
  if (broken_) return false;
  if (socket_ >= 0) return true;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // Moved clear of 3 first: a descriptor already at 3 would keep its close-on-exec.
  int child = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  ::close(pair[1]);
  if (child < 0) {
    ::close(pair[0]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy at 3 loses close-on-exec and survives into the helper, which reads its requests
  // there. The other descriptors of the pair close at exec, so the helper sees end of file once
  // the viewer's end is closed.
  posix_spawn_file_actions_adddup2(&actions, child, 3);
  char* argv[] = {const_cast<char*>(helper_.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, helper_.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(child);
  if (rc != 0) {
    // posix_spawn returns its error number, so rc is used here and not errno.
    std::fprintf(stderr, "lexora.so: cannot start %s: %s\n", helper_.c_str(), std::strerror(rc));
    ::close(pair[0]);
    broken_ = true;
    return false;
  }
  pid_ = pid;
  socket_ = pair[0];
  return true;
}

// Can run twice, from Call and again from the destructor: the second run finds -1 in both fields
// and does nothing.
void DocumentClient::Stop() {
  {
    std::lock_guard lock(closing_);
    // Cleared and closed under one lock, so Interrupt sees either an open descriptor or -1, never
    // a number already reused for something else.
    int fd = socket_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  if (pid_ > 0) {
    // It would end at the closed socket; a helper stuck in a page must not be waited for.
    ::kill(pid_, SIGKILL);
    // Collects the killed child, which would otherwise stay as a zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

void DocumentClient::Interrupt() {
  std::lock_guard lock(closing_);
  int fd = socket_.load();
  // shutdown wakes a thread blocked on the socket but keeps the descriptor valid. The failed Call
  // then closes it through Stop on its own thread.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool DocumentClient::Call(std::uint32_t op, const std::string& fields, std::string* answer, int fd) {
  if (!Start()) return false;
  std::uint32_t status = wire::kFailed;
  if (!wire::Send(socket_, op, fields, fd) || !wire::Receive(socket_, &status, answer, nullptr, timeoutMs_)) {
    // Dead, hung or cut off: this helper answers nothing more.
    broken_ = true;
    Stop();
    return false;
  }
  // A refusal by the helper fails this request only; the helper keeps running for the next one.
  return status == wire::kOk;
}

OpenError DocumentClient::Open(const DocumentBytes& bytes, const char* password, bool sizes) {
  // Cleared first, so after a failed opening PageCount() is 0 and not the previous document's.
  sizes_.clear();
  wire::Writer out;
  out.U64(bytes.Length());
  out.U8(static_cast<std::uint8_t>((password ? wire::kHasPassword : 0) | (sizes ? 0 : wire::kNoSizes)));
  out.Str(password ? password : "");
  if (bytes.Offset() != 0) out.U64(bytes.Offset());
  std::string answer;
  if (!Call(wire::kOpen, out.Text(), &answer, bytes.Fd())) return OpenError::kHelperFailed;
  wire::Reader in(answer);
  std::uint32_t error = 0, pages = 0;
  // kDamaged is the last error a helper may report, as kHelperFailed is decided on this side. Each
  // page size is two doubles, so 3 pages must leave exactly 48 bytes.
  if (!in.U32(&error) || !in.U32(&pages) || error > static_cast<std::uint32_t>(OpenError::kDamaged) ||
      pages > wire::kMaxPages || in.Left() != (sizes ? pages * 2 * sizeof(double) : 0))
    return OpenError::kHelperFailed;
  if (error != 0) return static_cast<OpenError>(error);
  if (pages == 0) return OpenError::kDamaged;
  if (!sizes) return OpenError::kNone;
  sizes_.resize(pages);
  for (auto& size : sizes_) {
    in.F64(&size.width);
    in.F64(&size.height);
  }
  return OpenError::kNone;
}

cairo_surface_t* DocumentClient::Render(int page, double scale) {
  wire::Writer out;
  out.U32(static_cast<std::uint32_t>(page));
  out.F64(scale);
  std::string answer;
  // A negative page has become a large unsigned number in the request, but is turned away before
  // sending.
  if (page < 0 || !Call(wire::kRender, out.Text(), &answer)) return nullptr;
  wire::Reader in(answer);
  std::uint32_t w = 0, h = 0, stride = 0, pad = 0;
  if (!in.U32(&w) || !in.U32(&h) || !in.U32(&stride) || !in.U32(&pad) || w == 0 || h == 0 || w > wire::kMaxSide ||
      h > wire::kMaxSide)
    return nullptr;
  // Cairo will read stride * h bytes from the buffer, so both must fit exactly: 100 x 50 pixels at
  // 4 bytes each need a stride of 400 and 20000 bytes.
  if (static_cast<int>(stride) != cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, static_cast<int>(w)) ||
      in.Left() != static_cast<std::size_t>(stride) * h)
    return nullptr;
  // The picture is the answer's own rows, not a copy of them: a page across the window
  // is megabytes. The answer goes with the picture.
  auto* rows = new std::string(std::move(answer));
  // Skips the four header words. The string must not be changed from here on, since the surface
  // points into it.
  auto* data = reinterpret_cast<unsigned char*>(rows->data() + 4 * sizeof(std::uint32_t));
  cairo_surface_t* picture = cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, static_cast<int>(w),
                                                                 static_cast<int>(h), static_cast<int>(stride));
  static const cairo_user_data_key_t kRows{};
  // Once this succeeds, cairo deletes the rows together with the surface; until then they belong
  // to this function.
  if (cairo_surface_status(picture) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_set_user_data(picture, &kRows, rows, [](void* p) { delete static_cast<std::string*>(p); }) !=
          CAIRO_STATUS_SUCCESS) {
    // The surface goes before the rows it points into.
    cairo_surface_destroy(picture);
    delete rows;
    return nullptr;
  }
  return picture;
}

// An empty list means no match, and nullopt means the request failed.
std::optional<std::vector<Box>> DocumentClient::Find(int page, const std::string& text) {
  wire::Writer out;
  out.U32(static_cast<std::uint32_t>(page));
  out.Str(text);
  std::string answer;
  if (page < 0 || !Call(wire::kFind, out.Text(), &answer)) return std::nullopt;
  wire::Reader in(answer);
  std::uint32_t n = 0;
  // Checked before the vector is made, so a false count cannot ask for a huge allocation. Three
  // boxes need 96 bytes.
  if (!in.U32(&n) || in.Left() != static_cast<std::size_t>(n) * 4 * sizeof(double)) return std::nullopt;
  std::vector<Box> boxes(n);
  for (auto& b : boxes) in.F64(&b.x1), in.F64(&b.y1), in.F64(&b.x2), in.F64(&b.y2);
  return boxes;
}

namespace {

void PutBox(wire::Writer& out, const Box& b) {
  out.F64(b.x1);
  out.F64(b.y1);
  out.F64(b.x2);
  out.F64(b.y2);
}

}  // namespace

std::optional<std::vector<PixelRect>> DocumentClient::SelectedRegion(int page, double scale, const Box& area) {
  wire::Writer out;
  out.U32(static_cast<std::uint32_t>(page));
  out.F64(scale);
  PutBox(out, area);
  std::string answer;
  if (page < 0 || !Call(wire::kSelectedRegion, out.Text(), &answer)) return std::nullopt;
  wire::Reader in(answer);
  std::uint32_t n = 0;
  // Four 32-bit integers make 16 bytes a rectangle.
  if (!in.U32(&n) || in.Left() != static_cast<std::size_t>(n) * 4 * sizeof(std::int32_t)) return std::nullopt;
  std::vector<PixelRect> rects(n);
  for (auto& r : rects) in.I32(&r.x), in.I32(&r.y), in.I32(&r.width), in.I32(&r.height);
  return rects;
}

std::optional<std::string> DocumentClient::SelectedText(int page, const Box& area) {
  wire::Writer out;
  out.U32(static_cast<std::uint32_t>(page));
  PutBox(out, area);
  std::string answer;
  if (page < 0 || !Call(wire::kSelectedText, out.Text(), &answer)) return std::nullopt;
  wire::Reader in(answer);
  std::string text;
  if (!in.Str(&text) || in.Left() != 0) return std::nullopt;
  return text;
}

// Asks the loader which module contains this very function and swaps the file name:
// /opt/app/lexora.so gives /opt/app/lexora-render. Without a directory to go by, the bare name is
// returned.
std::string HelperBesideModule() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&HelperBesideModule), &info) || !info.dli_fname) return "lexora-render";
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "lexora-render";
}

}  // namespace docviewer
