#include "download/Transfer.h"

// The classic progress callback is the hook of this module's contract; it is marked
// deprecated in libcurl's header but fully supported.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "net/Http.h"
#include "platform/AsciiCase.h"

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

bool IsDiskFullError(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// A decimal number at the start of `text` (after blanks); -1 when there is none or it
// does not fit in 63 bits.
std::int64_t LeadingNumber(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos || !std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
  std::int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (value > (INT64_MAX - 9) / 10) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool IsSuccess(long status) { return status >= 200 && status < 300; }

// Writes one whole block, then its record. Each is flushed before the next step so
// that the block reaches the file before the record that claims it.
bool WriteBlock(TransferState& state) {
  TransferBuffer& buffer = *state.buffer;
  if (fseeko(state.temporary, 0, SEEK_END) != 0) return false;
  if (std::fwrite(buffer.block.get(), 1, kTransferBlock, state.temporary) != kTransferBlock) return false;
  if (std::fflush(state.temporary) != 0) return false;
  const auto length = static_cast<std::int64_t>(ftello(state.temporary));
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
  // The body of an error page or an unfollowed redirect is not part of the file.
  if (!IsSuccess(state.buffer->status)) return total;
  if (state.buffer->maxBytes > 0 &&
      state.committedLength + static_cast<std::int64_t>(state.buffer->fill + total) > state.buffer->maxBytes) {
    state.buffer->tooLarge = true;
    return 0;
  }
  size_t done = 0;
  while (done < total) {
    TransferBuffer& buffer = *state.buffer;
    const size_t take = std::min(total - done, kTransferBlock - buffer.fill);
    std::memcpy(buffer.block.get() + buffer.fill, data + done, take);
    buffer.fill += take;
    done += take;
    if (buffer.fill == kTransferBlock) {
      if (!WriteBlock(state)) {
        state.buffer->diskFull = IsDiskFullError(errno);
        return 0;  // any other count makes libcurl fail the run
      }
      buffer.fill = 0;
    }
  }
  return total;
}

// Reads the status of every answer (a redirect's too), the whole size a 416 names, and
// refuses a body the disk cannot hold before any of it is written.
size_t HeaderHook(char* data, size_t size, size_t count, void* context) {
  auto& state = *static_cast<TransferState*>(context);
  TransferBuffer& buffer = *state.buffer;
  const size_t total = size * count;
  const std::string_view line(data, total);
  if (platform::HasNoCaseAt(line, 0, "http/")) {
    const auto blank = line.find(' ');
    buffer.status = blank == std::string_view::npos ? 0 : static_cast<long>(LeadingNumber(line.substr(blank)));
    buffer.rangeTotal = -1;
  } else if (platform::HasNoCaseAt(line, 0, "content-range:")) {
    const auto slash = line.find('/');
    if (slash != std::string_view::npos) buffer.rangeTotal = LeadingNumber(line.substr(slash + 1));
  } else if (platform::HasNoCaseAt(line, 0, "content-length:") && IsSuccess(buffer.status)) {
    const std::int64_t length = LeadingNumber(line.substr(15));
    if (buffer.maxBytes > 0 && length > 0 && state.committedLength + length > buffer.maxBytes) {
      buffer.tooLarge = true;
      return 0;
    }
    struct statvfs vfs {};
    if (length > 0 && fstatvfs(fileno(state.temporary), &vfs) == 0) {
      const auto available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      if (static_cast<std::uint64_t>(length) > available) {
        buffer.diskFull = true;
        return 0;  // stops the run before the body
      }
    }
  }
  return total;
}

}  // namespace

bool IsTransferAddress(const std::string& url) {
  return platform::HasNoCaseAt(url, 0, "http://") || platform::HasNoCaseAt(url, 0, "https://");
}

bool IsTransferInterruption(int result, long httpStatus) {
  if (result == CURLE_HTTP_RETURNED_ERROR) {
    return httpStatus >= 500 || httpStatus == 408 || httpStatus == 429;
  }
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

std::string TransferFailureText(int result, long httpStatus) {
  if (result == kTransferNotFound) return "文件不存在";
  if (result == kTransferDiskFull) return "磁盘空间不足";
  if (result == kTransferTooLarge) return "文件超过大小限制";
  if (httpStatus >= 400 && result != CURLE_OK) return "服务器错误 (HTTP " + std::to_string(httpStatus) + ")";
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return "找不到服务器";
    case CURLE_COULDNT_CONNECT:
      return "无法连接服务器";
    case CURLE_OPERATION_TIMEDOUT:
      return "连接超时";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return "安全连接失败";
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "连接中断";
    case CURLE_HTTP_RETURNED_ERROR:
      return "服务器错误";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "下载地址无效";
    case CURLE_TOO_MANY_REDIRECTS:
      return "下载地址转向过多";
    case CURLE_WRITE_ERROR:
    case -1:
      return "下载的文件无法保存或不完整";
    default:
      return "错误代码 " + std::to_string(result);
  }
}

bool IsTransferStartOver(int result, long httpStatus) {
  return result == CURLE_RANGE_ERROR || httpStatus == 416 || httpStatus == 412;
}

void InitTransfers() { net::InitHttp(); }

int OpenTransfer(TransferState& state, const std::string& url, const std::string& targetPath) {
  if (url.empty() || targetPath.empty() || !IsTransferAddress(url)) return -1;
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
                std::int64_t* startLengthOut, long* httpStatusOut, const TransferLimits* limits) {
  InitTransfers();
  if (startLengthOut) *startLengthOut = state.committedLength;
  if (httpStatusOut) *httpStatusOut = 0;
  if (!IsTransferAddress(url)) {
    ReleaseTransfer(state);
    return CURLE_UNSUPPORTED_PROTOCOL;
  }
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
  if (limits) buffer->maxBytes = limits->maxBytes;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  if (limits && !limits->basicAuth.empty()) {
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(handle, CURLOPT_USERPWD, limits->basicAuth.c_str());
    curl_easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  // A store address must never reach a local file or another kind of service, not
  // even through a redirect.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteHook);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HeaderHook);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(state.committedLength));
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, state.stallSeconds);
  if (hook) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_PROGRESSFUNCTION, hook);
    curl_easy_setopt(handle, CURLOPT_PROGRESSDATA, hookContext);
  }
  CURLcode result = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(handle);
  state.buffer = nullptr;
  if (httpStatusOut) *httpStatusOut = status;

  if (status == 404 || status == 410) {
    DiscardTransfer(state);
    ReleaseTransfer(state);
    return kTransferNotFound;
  }
  if (buffer->diskFull) {
    ReleaseTransfer(state);
    return kTransferDiskFull;
  }
  if (buffer->tooLarge) {
    DiscardTransfer(state);
    ReleaseTransfer(state);
    return kTransferTooLarge;
  }
  // The side files already hold the whole file: the resume asked for nothing more.
  if (status == 416 && state.committedLength > 0 && buffer->rangeTotal == state.committedLength) return 0;
  // An answer that is not the file (an unfollowed redirect, say) fetched nothing.
  if (result == CURLE_OK && !IsSuccess(status)) result = CURLE_HTTP_RETURNED_ERROR;
  if (result == CURLE_OK) {
    if (buffer->fill > 0) {
      bool written = fseeko(state.temporary, 0, SEEK_END) == 0 &&
                     std::fwrite(buffer->block.get(), 1, buffer->fill, state.temporary) == buffer->fill &&
                     std::fflush(state.temporary) == 0;
      if (!written) {
        const bool full = IsDiskFullError(errno);
        ReleaseTransfer(state);
        return full ? kTransferDiskFull : -1;
      }
    }
    return 0;
  }
  if (result == CURLE_ABORTED_BY_CALLBACK) {
    ReleaseTransfer(state);
    return kTransferAborted;
  }
  if (IsTransferStartOver(result, status)) DiscardTransfer(state);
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
