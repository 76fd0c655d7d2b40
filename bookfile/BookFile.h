// The book-file library: format version, metadata and content of a book file.
//
// A book file starts with the letters "LXB" and a 16-bit little-endian format
// version at offset 3. Version 1000 is the paged container (bookfile/lxb); its content
// is the file's bytes as stored. Every other version is a document book in the
// wrapper described in docs/book-formats.md: a small header with the metadata and
// the embedded PDF as the content. A file that does not start with "LXB" (or is too
// short to carry a version) has version -1.
//
// Paths are NUL-terminated UTF-8 texts. The calls keep no state between them, open
// the file each time and may be made from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bookfile {

inline constexpr int32_t kPagedVersion = 1000;     // the paged container
inline constexpr int32_t kDocumentVersion = 2000;  // what our writer puts in a document book
inline constexpr int32_t kNoVersion = -1;

// Caller buffer sizes of the metadata call (each including the terminating NUL).
inline constexpr size_t kTitleSize = 256;
inline constexpr size_t kAuthorSize = 64;
inline constexpr size_t kPublisherSize = 128;

// Codes of a failed read-at-offset.
inline constexpr int32_t kReadCannotOpen = -1;  // missing, unreadable or not a regular file
inline constexpr int32_t kReadNoContent = -2;   // not a book, or a document book whose wrapper is invalid
inline constexpr int32_t kReadOutOfRange = -3;  // offset + count beyond the content
inline constexpr int32_t kReadIoError = -4;     // the system read failed or came up short

// Version call: the format version, or -1 (also for an empty or null path, and for a
// file that cannot be opened).
int32_t BookVersion(const char* path);

// Metadata call. The three buffers (of kTitleSize, kAuthorSize, kPublisherSize bytes)
// are cleared and receive the texts in the installation's ANSI character set,
// NUL-terminated (cut at a character boundary when too long); the integers receive
// page count, content length in bytes and store resource id (0 when unknown). A paged
// book gives empty texts, page count 0 and the file's length (at most INT32_MAX) as
// size. Returns 0, or -1 when the file is not a book or not a valid document book
// (texts empty, numbers 0). Null out-pointers are skipped.
int32_t BookMetadata(const char* path, char* title, char* author, char* publisher, int32_t* pageCount, int32_t* size,
                     int32_t* resourceId);

class BookFile;
// The same for a file already open.
int32_t BookMetadata(const BookFile& file, char* title, char* author, char* publisher, int32_t* pageCount,
                     int32_t* size, int32_t* resourceId);

// Read-at-offset: `count` bytes of the content from `offset` into `buffer`. Returns 0
// when all of them were read, otherwise one of the kRead* codes (the buffer may then
// hold part of the bytes).
int32_t BookReadAt(const char* path, uint64_t offset, uint32_t count, void* buffer);

// Layout of the document-book wrapper (docs/book-formats.md).
namespace wrapper {
inline constexpr char kSignature[4] = {'L', 'X', 'D', 'W'};
inline constexpr uint16_t kWrapperVersion = 1;
inline constexpr size_t kFixedHeaderSize = 39;  // bytes before the three texts
inline constexpr size_t kMaxTitle = kTitleSize - 1;
inline constexpr size_t kMaxAuthor = kAuthorSize - 1;
inline constexpr size_t kMaxPublisher = kPublisherSize - 1;
inline constexpr uint64_t kMaxContent = 0x7FFFFFFF;  // the size travels as a signed 32-bit number
}  // namespace wrapper

// Metadata as UTF-8, for our own callers and the writer.
struct DocumentMetadata {
  std::string title, author, publisher;
  int32_t pageCount = 0;
  int32_t resourceId = 0;
};

// An open book file, for callers that read many times (the container's book source).
// Not thread-safe; one per thread.
class BookFile {
 public:
  // None when the file cannot be opened or is not a regular file.
  static std::unique_ptr<BookFile> Open(const char* path);
  ~BookFile();
  BookFile(const BookFile&) = delete;
  BookFile& operator=(const BookFile&) = delete;

  int32_t Version() const { return version_; }
  // True for a paged book and for a valid document book: the content can be read.
  bool HasContent() const { return hasContent_; }
  uint64_t ContentLength() const { return contentLength_; }
  // Where the content starts in the file (0 for a paged book; a document book's PDF
  // follows its wrapper), for callers that map the content instead of reading it.
  uint64_t ContentOffset() const { return contentOffset_; }
  // Only meaningful for a valid document book.
  const DocumentMetadata& Metadata() const { return meta_; }
  bool IsDocument() const { return hasContent_ && version_ != kPagedVersion; }

  // Same contract as BookReadAt.
  int32_t ReadAt(uint64_t offset, uint32_t count, void* buffer) const;

 private:
  BookFile(int fd, uint64_t fileSize);
  void Classify();
  bool ReadRaw(uint64_t offset, size_t count, void* buffer) const;

  int fd_ = -1;
  uint64_t fileSize_ = 0;
  int32_t version_ = kNoVersion;
  bool hasContent_ = false;
  uint64_t contentOffset_ = 0;
  uint64_t contentLength_ = 0;
  DocumentMetadata meta_;
};

// The wrapper's bytes for a document (used by the writer and the tests). Texts longer
// than their limits are cut at a character boundary; a content above kMaxContent or a
// version of 1000 gives an empty result.
std::string EncodeDocumentBook(const DocumentMetadata& meta, std::string_view pdf,
                               uint16_t formatVersion = kDocumentVersion);

}  // namespace bookfile
