#include "bookfile/BookFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bookfile/LittleEndian.h"
#include "bridge/Bridge.h"
#include "platform/Utf.h"

namespace bookfile {

namespace {

bool PlainUtf8(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  return bridge::Utf8ToUtf16(s).has_value();
}

// Copies a UTF-8 text into a caller buffer in the ANSI character set.
void CopyOut(char* buffer, size_t size, const std::string& utf8) {
  if (!buffer) return;
  std::memset(buffer, 0, size);
  std::string ansi = bridge::Utf16ToAnsi(bridge::Utf8ToUtf16(utf8).value_or(std::u16string()));
  std::string_view cut = bridge::AnsiCharset() == "UTF-8" || bridge::AnsiCharset().empty()
                             ? platform::CutUtf8(ansi, size - 1)
                             : std::string_view(ansi).substr(0, size - 1);
  std::memcpy(buffer, cut.data(), cut.size());
}

void ClearMetadata(char* title, char* author, char* publisher, int32_t* pageCount, int32_t* size, int32_t* resourceId) {
  CopyOut(title, kTitleSize, {});
  CopyOut(author, kAuthorSize, {});
  CopyOut(publisher, kPublisherSize, {});
  if (pageCount) *pageCount = 0;
  if (size) *size = 0;
  if (resourceId) *resourceId = 0;
}

}  // namespace

std::unique_ptr<BookFile> BookFile::Open(const char* path) {
  if (!path || !*path) return nullptr;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<BookFile> file(new BookFile(fd, static_cast<uint64_t>(st.st_size)));
  file->Classify();
  return file;
}

BookFile::BookFile(int fd, uint64_t fileSize) : fd_(fd), fileSize_(fileSize) {}

BookFile::~BookFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool BookFile::ReadRaw(uint64_t offset, size_t count, void* buffer) const {
  auto* out = static_cast<char*>(buffer);
  while (count > 0) {
    const ssize_t got = ::pread(fd_, out, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    count -= static_cast<size_t>(got);
  }
  return true;
}

void BookFile::Classify() {
  unsigned char head[wrapper::kFixedHeaderSize];
  if (fileSize_ < 5 || !ReadRaw(0, 5, head) || std::memcmp(head, "LXB", 3) != 0) return;
  version_ = Get16(head + 3);
  if (version_ == kPagedVersion) {
    hasContent_ = true;
    contentOffset_ = 0;
    contentLength_ = fileSize_;
    return;
  }
  // Any other version must be a valid document wrapper, or the file has no content.
  if (fileSize_ < wrapper::kFixedHeaderSize || !ReadRaw(0, wrapper::kFixedHeaderSize, head)) return;
  if (std::memcmp(head + 5, wrapper::kSignature, 4) != 0 || Get16(head + 9) != wrapper::kWrapperVersion) return;
  const size_t titleLen = head[11], authorLen = head[12], publisherLen = head[13];
  if (titleLen > wrapper::kMaxTitle || authorLen > wrapper::kMaxAuthor || publisherLen > wrapper::kMaxPublisher) return;
  const uint32_t pages = Get32(head + 15);
  const uint32_t resid = Get32(head + 19);
  const uint64_t offset = Get64(head + 23);
  const uint64_t length = Get64(head + 31);
  const uint64_t textsEnd = wrapper::kFixedHeaderSize + titleLen + authorLen + publisherLen;
  if (pages > 0x7FFFFFFF || resid > 0x7FFFFFFF || length > wrapper::kMaxContent) return;
  if (offset < textsEnd || offset > fileSize_ || length > fileSize_ - offset) return;
  std::string texts(textsEnd - wrapper::kFixedHeaderSize, '\0');
  if (!texts.empty() && !ReadRaw(wrapper::kFixedHeaderSize, texts.size(), texts.data())) return;
  DocumentMetadata meta;
  meta.title = texts.substr(0, titleLen);
  meta.author = texts.substr(titleLen, authorLen);
  meta.publisher = texts.substr(titleLen + authorLen, publisherLen);
  if (!PlainUtf8(meta.title) || !PlainUtf8(meta.author) || !PlainUtf8(meta.publisher)) return;
  meta.pageCount = static_cast<int32_t>(pages);
  meta.resourceId = static_cast<int32_t>(resid);
  meta_ = std::move(meta);
  hasContent_ = true;
  contentOffset_ = offset;
  contentLength_ = length;
}

int32_t BookFile::ReadAt(uint64_t offset, uint32_t count, void* buffer) const {
  if (!hasContent_) return kReadNoContent;
  if (offset > contentLength_ || count > contentLength_ - offset) return kReadOutOfRange;
  if (count == 0) return 0;
  if (!buffer) return kReadIoError;
  return ReadRaw(contentOffset_ + offset, count, buffer) ? 0 : kReadIoError;
}

int32_t BookVersion(const char* path) {
  auto file = BookFile::Open(path);
  return file ? file->Version() : kNoVersion;
}

int32_t BookMetadata(const char* path, char* title, char* author, char* publisher, int32_t* pageCount, int32_t* size,
                     int32_t* resourceId) {
  auto file = BookFile::Open(path);
  if (file) return BookMetadata(*file, title, author, publisher, pageCount, size, resourceId);
  ClearMetadata(title, author, publisher, pageCount, size, resourceId);
  return -1;
}

int32_t BookMetadata(const BookFile& file, char* title, char* author, char* publisher, int32_t* pageCount,
                     int32_t* size, int32_t* resourceId) {
  ClearMetadata(title, author, publisher, pageCount, size, resourceId);
  if (!file.HasContent()) return -1;
  const uint64_t length = file.ContentLength();
  if (size) *size = static_cast<int32_t>(length > 0x7FFFFFFF ? 0x7FFFFFFF : length);
  if (file.IsDocument()) {
    const DocumentMetadata& meta = file.Metadata();
    CopyOut(title, kTitleSize, meta.title);
    CopyOut(author, kAuthorSize, meta.author);
    CopyOut(publisher, kPublisherSize, meta.publisher);
    if (pageCount) *pageCount = meta.pageCount;
    if (resourceId) *resourceId = meta.resourceId;
  }
  return 0;
}

int32_t BookReadAt(const char* path, uint64_t offset, uint32_t count, void* buffer) {
  auto file = BookFile::Open(path);
  if (!file) return kReadCannotOpen;
  return file->ReadAt(offset, count, buffer);
}

std::string EncodeDocumentBook(const DocumentMetadata& meta, std::string_view pdf, uint16_t formatVersion) {
  if (formatVersion == kPagedVersion || pdf.size() > wrapper::kMaxContent) return {};
  const std::string_view title = platform::CutUtf8(meta.title, wrapper::kMaxTitle);
  const std::string_view author = platform::CutUtf8(meta.author, wrapper::kMaxAuthor);
  const std::string_view publisher = platform::CutUtf8(meta.publisher, wrapper::kMaxPublisher);
  std::string out = "LXB";
  Put16(out, formatVersion);
  out.append(wrapper::kSignature, 4);
  Put16(out, wrapper::kWrapperVersion);
  out += static_cast<char>(title.size());
  out += static_cast<char>(author.size());
  out += static_cast<char>(publisher.size());
  out += '\0';
  Put32(out, static_cast<uint32_t>(meta.pageCount < 0 ? 0 : meta.pageCount));
  Put32(out, static_cast<uint32_t>(meta.resourceId < 0 ? 0 : meta.resourceId));
  const uint64_t contentOffset = wrapper::kFixedHeaderSize + title.size() + author.size() + publisher.size();
  Put64(out, contentOffset);
  Put64(out, pdf.size());
  out.append(title).append(author).append(publisher).append(pdf);
  return out;
}

}  // namespace bookfile
