/*
 * Reads numbered entries of an LXB container through callbacks while counting the memory they
 * take. BookSource supplies such callbacks for a book file, adding a current position to reads
 * that take an offset. After Open, ReadHeaderAndTable has to run before LoadEntry, since it fills
 * the entry list; it does not seek, so the source must stand at the container's start. Bytes pass
 * from the read callback through ReadExactly, which joins partial reads, to ReadInto, which
 * charges memory before growing its buffer. A path that gives up a buffer must also return its
 * charge.
 */
#include "bookfile/lxb/LxbContainer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bookfile/BookFile.h"
#include "bookfile/LittleEndian.h"

namespace lxb {

namespace {

using bookfile::Get16;
using bookfile::Get32;
using bookfile::Get64;

// Without a known source size, buffers grow by this much as bytes arrive, so a
// made-up length never turns into one large allocation.
constexpr uint64_t kGrowStep = 1u << 20;

}  // namespace

// ---- book source ----

BookSource::BookSource(std::string path) : path_(std::move(path)) {}
// Marked as opened even when `file` is null, so File() never tries the path itself.
BookSource::BookSource(std::string path, std::unique_ptr<bookfile::BookFile> file)
    : path_(std::move(path)), file_(std::move(file)), opened_(true) {}
// Defined here because destroying the unique_ptr needs the complete BookFile type, which the
// header only declares.
BookSource::~BookSource() = default;

bookfile::BookFile* BookSource::File() {
  if (!opened_) {
    // Set before the attempt, so a failed open is remembered and not repeated.
    opened_ = true;
    file_ = bookfile::BookFile::Open(path_.c_str());
  }
  return file_.get();
}

int64_t BookSource::Read(void* buffer, uint32_t n) {
  bookfile::BookFile* file = File();
  const int32_t rc = file ? file->ReadAt(position_, n, buffer) : bookfile::kReadCannotOpen;
  if (rc < 0) return rc;
  // The position moves only after a complete read; a failed one can be repeated from the same
  // place.
  position_ += n;
  return n;
}

// No range check here: a position beyond the content shows up as an error of the next Read.
int64_t BookSource::Seek(uint64_t position) {
  position_ = position;
  return static_cast<int64_t>(position);
}

int64_t BookSource::Size() {
  bookfile::BookFile* file = File();
  if (!file || !file->HasContent()) return -1;
  return static_cast<int64_t>(file->ContentLength());
}

LxbCallbacks BookSource::Callbacks() {
  LxbCallbacks cb;
  cb.read = [this](void* buffer, uint32_t n) { return Read(buffer, n); };
  cb.write = [](const void*, uint32_t) -> int64_t { return -1; };
  cb.seek = [this](uint64_t position) { return Seek(position); };
  cb.size = [this] { return Size(); };
  return cb;
}

// ---- container ----

LxbContainer::LxbContainer(LxbCallbacks callbacks, uint64_t memoryLimit)
    : cb_(std::move(callbacks)), memoryLimit_(memoryLimit) {}

LxbContainer::~LxbContainer() = default;

std::unique_ptr<LxbContainer> LxbContainer::Open(LxbCallbacks callbacks, uint64_t memoryLimit) {
  // Together with the assignment below this establishes memoryUsed_ <= memoryLimit_, which the
  // subtraction in Charge relies on.
  if (memoryLimit < sizeof(LxbContainer)) return nullptr;
  std::unique_ptr<LxbContainer> c(new (std::nothrow) LxbContainer(std::move(callbacks), memoryLimit));
  if (c) c->memoryUsed_ = sizeof(LxbContainer);
  return c;
}

std::unique_ptr<LxbContainer> LxbContainer::Open(std::unique_ptr<BookSource> source, uint64_t memoryLimit) {
  if (!source) return nullptr;
  auto c = Open(source->Callbacks(), memoryLimit);
  // The callbacks hold the source's address, which moving the unique_ptr does not change.
  if (c) c->source_ = std::move(source);
  return c;
}

bool LxbContainer::Charge(uint64_t bytes) {
  // Compares with what is left instead of adding, so a huge request cannot wrap. With limit 1000
  // and 900 used, 100 passes and 101 is refused.
  if (bytes > memoryLimit_ - memoryUsed_) return false;
  memoryUsed_ += bytes;
  return true;
}

void LxbContainer::Uncharge(uint64_t bytes) { memoryUsed_ -= std::min(bytes, memoryUsed_); }

int64_t LxbContainer::ReadExactly(void* buffer, uint32_t n) {
  if (!cb_.read) return kErrGeneral;
  auto* out = static_cast<char*>(buffer);
  uint32_t have = 0;
  while (have < n) {
    const int64_t got = cb_.read(out + have, n - have);
    if (got <= 0) {
      // Bytes that arrived hide the code: for n = 10, a read of 6 followed by -4 returns 6.
      // Callers must therefore compare the result with n.
      if (have > 0) return have;
      return got == 0 ? kErrEndOfData : got;
    }
    // Capped so that a callback reporting more than it was asked for cannot push `have` past n.
    have += static_cast<uint32_t>(std::min<int64_t>(got, n - have));
  }
  return n;
}

// Returns 1 for a short read. On success the n bytes stay charged and the caller must return them
// later; on failure the charge is already returned and `out` is empty.
int LxbContainer::ReadInto(std::string& out, uint64_t n, int64_t& got) {
  std::string().swap(out);
  got = 0;
  // With a known source size the caller has checked that n bytes can be there, so the
  // buffer is made at once; otherwise it grows step by step as bytes arrive.
  const bool sized = cb_.size && cb_.size() >= 0;
  uint64_t charged = 0;
  uint64_t have = 0;
  try {
    while (have < n) {
      // A table of 65535 records is 1179630 bytes: one step when the size is known, otherwise
      // 1048576 and then 131054. Callers keep n below 2^32, so the cast to 32 bits further down
      // loses nothing.
      const uint64_t step = sized ? n - have : std::min(n - have, kGrowStep);
      if (!Charge(step)) {
        Uncharge(charged);
        std::string().swap(out);
        return kErrNoMemory;
      }
      charged += step;
      out.resize(have + step);
      const int64_t r = ReadExactly(out.data() + have, static_cast<uint32_t>(step));
      if (r != static_cast<int64_t>(step)) {
        // Earlier full steps count too: 1048576 bytes followed by a read of 100 gives 1048676. The
        // negative code survives only if nothing arrived at all.
        got = r > 0 ? static_cast<int64_t>(have) + r : (have > 0 ? static_cast<int64_t>(have) : r);
        Uncharge(charged);
        std::string().swap(out);
        return 1;
      }
      have += step;
    }
  } catch (const std::bad_alloc&) {
    // `charged` already includes the step whose resize failed.
    Uncharge(charged);
    std::string().swap(out);
    return kErrNoMemory;
  }
  got = static_cast<int64_t>(n);
  return 0;
}

int LxbContainer::ReadHeaderAndTable() {
  unsigned char head[kHeaderSize];
  if (ReadExactly(head, kHeaderSize) < static_cast<int64_t>(kHeaderSize) || std::memcmp(head, "LXB", 3) != 0) {
    return kErrNotContainer;
  }
  if (!Charge(sizeof(LxbHeader))) return kErrNoMemory;
  auto header = std::unique_ptr<LxbHeader>(new (std::nothrow) LxbHeader);
  if (!header) return kErrNoMemory;
  header->value16 = Get16(head + 3);
  header->value32 = Get32(head + 5);
  header->value64 = Get64(head + 9);
  header->entryCount = Get16(head + 17);
  const uint64_t tableBytes = uint64_t{header->entryCount} * kRecordSize;
  // Stored before the table is read, so Header() is available even after a short table.
  header_ = std::move(header);

  // The table directly follows the header; a source too small to hold it is a short
  // table, found before anything is allocated for it.
  const int64_t total = cb_.size ? cb_.size() : -1;
  // The header test comes first so that the subtraction cannot wrap. Three records need 54 bytes,
  // hence a source of at least 73.
  if (total >= 0 && (static_cast<uint64_t>(total) < kHeaderSize || tableBytes > uint64_t(total) - kHeaderSize)) {
    return kErrShortTable;
  }
  std::string table;
  int64_t got = 0;
  const int rc = ReadInto(table, tableBytes, got);
  if (rc == kErrNoMemory) return kErrNoMemory;
  if (rc != 0) return kErrShortTable;

  const uint64_t entryBytes = uint64_t{header_->entryCount} * sizeof(LxbEntry);
  // The raw table is still held here, so the limit has to cover both at once for a moment.
  if (!Charge(entryBytes)) {
    Uncharge(tableBytes);
    return kErrNoMemory;
  }
  try {
    entries_.reserve(header_->entryCount);
    for (size_t i = 0; i < header_->entryCount; ++i) {
      const auto* rec = reinterpret_cast<const unsigned char*>(table.data()) + i * kRecordSize;
      LxbEntry e;
      e.id = Get16(rec);
      e.offset = Get64(rec + 2);
      e.size = Get64(rec + 10);
      e.dataLength = e.size - kEntrySkip;
      entries_.push_back(std::move(e));
    }
  } catch (const std::bad_alloc&) {
    entries_.clear();
    Uncharge(tableBytes + entryBytes);
    return kErrNoMemory;
  }
  Uncharge(tableBytes);  // the raw table is gone; the entries stay charged
  return 0;
}

int LxbContainer::LoadEntry(uint16_t id, LxbEntry** entryOut) {
  if (entryOut) *entryOut = nullptr;
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const LxbEntry& e) { return e.id == id; });
  if (it == entries_.end()) return kErrGeneral;
  LxbEntry& entry = *it;
  // Done before the checks, so a failed reload leaves the entry empty and not loaded, and a
  // repeated load is not charged twice.
  ReleaseEntry(entry);
  // Keeps the addition below from wrapping to a small position.
  if (entry.offset > std::numeric_limits<uint64_t>::max() - kEntrySkip) return kErrGeneral;
  const uint64_t start = entry.offset + kEntrySkip;
  // A stored size of 30 gives 20 bytes. A size of 4 wraps to 4294967290, which the next check
  // refuses when the source is known to be smaller.
  const uint64_t length = entry.dataLength & 0xFFFFFFFFu;
  // The data must lie inside a source of known size; nothing is allocated otherwise.
  const int64_t total = cb_.size ? cb_.size() : -1;
  if (total >= 0 && (start > uint64_t(total) || length > uint64_t(total) - start)) return kErrGeneral;
  if (cb_.seek) cb_.seek(start);
  int64_t got = 0;
  const int rc = ReadInto(entry.data, length, got);
  if (rc == kErrNoMemory) return kErrNoMemory;
  // A short read is an error too: the data would be incomplete.
  if (rc != 0) return kErrGeneral;
  // Set only after a full read, because ReleaseEntry takes it as the sign that the data is still
  // charged.
  entry.loaded = true;
  if (entryOut) *entryOut = &entry;
  return 0;
}

void LxbContainer::ReleaseEntry(LxbEntry& entry) {
  // The mask must match the one in LoadEntry, or more or less would be returned than was charged.
  if (entry.loaded) Uncharge(entry.dataLength & 0xFFFFFFFFu);
  entry.loaded = false;
  // Swapping with an empty string gives the memory back, where clear() may keep the capacity.
  std::string().swap(entry.data);
}

}  // namespace lxb
