#include "download/Transfer.h"

// The classic progress callback is the hook of this module's contract; it is marked
// deprecated in libcurl's header but fully supported.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "net/Http.h"

namespace download {
namespace {

void CloseStream(std::FILE*& stream) {
  if (stream) std::fclose(stream);
  stream = nullptr;
}

std::int64_t StreamLength(std::FILE* stream) {
  if (fseeko(stream, 0, SEEK_END) != 0) return -1;
  return static_cast<std::int64_t>(ftello(stream));
}

bool CutStream(std::FILE* stream, std::int64_t length) {
  if (std::fflush(stream) != 0) return false;
  return ftruncate(fileno(stream), static_cast<off_t>(length)) == 0;
}

// The committed length of the last complete record, or -1 when there is none.
// Records are 9 bytes from offset 0, so they are looked for only at record
// boundaries: a length byte that happens to be 's' (the record for 7577600 bytes has
// one) can then never be taken for a marker. A torn tail after the last complete
// record is cut off, so the records appended from now on stay on their boundaries.
std::int64_t ReadLastRecord(std::FILE* resume) {
  const std::int64_t size = StreamLength(resume);
  if (size <= 1) return -1;
  constexpr auto kRecord = static_cast<std::int64_t>(kResumeRecordSize);
  for (std::int64_t end = (size / kRecord) * kRecord; end >= kRecord; end -= kRecord) {
    unsigned char record[kResumeRecordSize];
    if (fseeko(resume, static_cast<off_t>(end - kRecord), SEEK_SET) != 0) return -1;
    if (std::fread(record, 1, kResumeRecordSize, resume) != kResumeRecordSize) return -1;
    if (record[8] != static_cast<unsigned char>(kResumeMarker)) continue;
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | record[i];
    const auto length = static_cast<std::int64_t>(value);
    if (length < 0) continue;
    if (end < size && !CutStream(resume, end)) return -1;
    return length;
  }
  return -1;
}

// Writes one whole block, then its record. Each is flushed before the next step so
// that the block reaches the file before the record that claims it.
bool WriteBlock(TransferState& state) {
  TransferBuffer& buffer = *state.buffer;
  if (fseeko(state.temporary, 0, SEEK_END) != 0) return false;
  if (std::fwrite(buffer.block.get(), 1, kTransferBlock, state.temporary) != kTransferBlock) return false;
  if (std::fflush(state.temporary) != 0) return false;
  const std::int64_t length = static_cast<std::int64_t>(ftello(state.temporary));
  if (length < 0) return false;
  state.committedLength = length;
  unsigned char record[kResumeRecordSize];
  auto value = static_cast<std::uint64_t>(length);
  for (int i = 0; i < 8; ++i) record[i] = static_cast<unsigned char>(value >> (8 * i));
  if (fseeko(state.resume, 0, SEEK_END) != 0) return false;
  if (std::fwrite(record, 1, 8, state.resume) != 8) return false;
  record[8] = static_cast<unsigned char>(kResumeMarker);
  if (std::fwrite(record + 8, 1, 1, state.resume) != 1) return false;
  return std::fflush(state.resume) == 0;
}

size_t WriteHook(char* data, size_t size, size_t count, void* context) {
  auto& state = *static_cast<TransferState*>(context);
  const size_t total = size * count;
  size_t done = 0;
  while (done < total) {
    TransferBuffer& buffer = *state.buffer;
    const size_t take = std::min(total - done, kTransferBlock - buffer.fill);
    std::memcpy(buffer.block.get() + buffer.fill, data + done, take);
    buffer.fill += take;
    done += take;
    if (buffer.fill == kTransferBlock) {
      if (!WriteBlock(state)) return 0;  // any other count makes libcurl fail the run
      buffer.fill = 0;
    }
  }
  return total;
}

}  // namespace

void InitTransfers() { net::InitHttp(); }

int OpenTransfer(TransferState& state, const std::string& url, const std::string& targetPath) {
  if (url.empty() || targetPath.empty()) return -1;
  ReleaseTransfer(state);
  state.targetPath = targetPath;
  state.temporaryPath = targetPath + ".temp";
  state.resumePath = targetPath + ".resume";

  if (access(state.temporaryPath.c_str(), F_OK) == 0 && access(state.resumePath.c_str(), F_OK) == 0) {
    std::FILE* resume = std::fopen(state.resumePath.c_str(), "a+b");
    if (resume) {
      const std::int64_t committed = ReadLastRecord(resume);
      std::FILE* temporary = committed >= 0 ? std::fopen(state.temporaryPath.c_str(), "ab") : nullptr;
      if (temporary) {
        const std::int64_t length = StreamLength(temporary);
        if (length >= committed && (length == committed || CutStream(temporary, committed))) {
          state.temporary = temporary;
          state.resume = resume;
          state.committedLength = committed;
          state.startLength = committed;
          return 0;
        }
        std::fclose(temporary);
      }
      std::fclose(resume);
    }
  }

  state.temporary = std::fopen(state.temporaryPath.c_str(), "w+b");
  state.resume = std::fopen(state.resumePath.c_str(), "w+b");
  state.committedLength = 0;
  state.startLength = 0;
  return state.temporary && state.resume ? 0 : -1;
}

int RunTransfer(TransferState& state, const std::string& url, ProgressHook hook, void* hookContext,
                std::int64_t* startLengthOut) {
  InitTransfers();
  if (startLengthOut) *startLengthOut = state.committedLength;
  if (!state.temporary || !state.resume) {
    DiscardTransfer(state);
    ReleaseTransfer(state);
    return -1;
  }
  // A run repeated after one that ended early leaves an unrecorded tail behind the
  // committed length; the resumed body must follow the committed bytes directly.
  const std::int64_t onDisk = StreamLength(state.temporary);
  if (onDisk < 0 || (onDisk > state.committedLength && !CutStream(state.temporary, state.committedLength))) {
    DiscardTransfer(state);
    ReleaseTransfer(state);
    return -1;
  }

  std::unique_ptr<TransferBuffer> buffer(new (std::nothrow) TransferBuffer);
  CURL* handle = buffer ? curl_easy_init() : nullptr;
  if (!handle) {
    ReleaseTransfer(state);
    return -1;
  }
  state.buffer = buffer.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteHook);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(state.committedLength));
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  if (hook) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_PROGRESSFUNCTION, hook);
    curl_easy_setopt(handle, CURLOPT_PROGRESSDATA, hookContext);
  }
  const CURLcode result = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(handle);
  state.buffer = nullptr;

  if (status == 404) {
    DiscardTransfer(state);
    ReleaseTransfer(state);
    return kTransferNotFound;
  }
  if (result == CURLE_OK) {
    if (buffer->fill > 0) {
      bool written = fseeko(state.temporary, 0, SEEK_END) == 0 &&
                     std::fwrite(buffer->block.get(), 1, buffer->fill, state.temporary) == buffer->fill &&
                     std::fflush(state.temporary) == 0;
      if (!written) {
        DiscardTransfer(state);
        ReleaseTransfer(state);
        return -1;
      }
    }
    return 0;
  }
  if (result == CURLE_ABORTED_BY_CALLBACK) {
    ReleaseTransfer(state);
    return kTransferAborted;
  }
  DiscardTransfer(state);
  ReleaseTransfer(state);
  return static_cast<int>(result);
}

void CommitTransfer(TransferState& state) {
  CloseStream(state.resume);
  if (!state.resumePath.empty()) std::remove(state.resumePath.c_str());
  CloseStream(state.temporary);
  if (!state.temporaryPath.empty() && !state.targetPath.empty()) {
    if (std::rename(state.temporaryPath.c_str(), state.targetPath.c_str()) != 0) {
      std::remove(state.targetPath.c_str());
      (void)std::rename(state.temporaryPath.c_str(), state.targetPath.c_str());
    }
  }
  ReleaseTransfer(state);
}

void DiscardTransfer(TransferState& state) {
  CloseStream(state.resume);
  if (!state.resumePath.empty()) std::remove(state.resumePath.c_str());
  CloseStream(state.temporary);
  if (!state.temporaryPath.empty()) std::remove(state.temporaryPath.c_str());
}

void ReleaseTransfer(TransferState& state) {
  CloseStream(state.resume);
  CloseStream(state.temporary);
  state = TransferState{};
}

}  // namespace download
