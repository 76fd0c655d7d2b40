// One resumable HTTP transfer of a file into a local path.
//
// Side files beside the target:
//   <target>.temp    the body bytes received so far, from offset 0, no header.
//   <target>.resume  an append-only log of 9-byte records, no header:
//                    8 bytes  length of the .temp file after a block was written,
//                             signed 64-bit little-endian
//                    1 byte   's' (0x73), the end of a record
// Body bytes are written to .temp in blocks of kTransferBlock bytes; after each block
// has reached the file a record is appended, so a record never claims more than .temp
// holds. A crash therefore loses at most the block being written; the next
// OpenTransfer cuts .temp back to the last complete record and resumes there. Only a
// completed body is renamed to the target (CommitTransfer).
//
// Paths are UTF-8 with '/' separators. Threads: a TransferState is used by one thread
// at a time (the download worker that runs it); several transfers may run at once on
// different threads. RunTransfer does libcurl's global set-up (InitTransfers) on first
// use: this libcurl's is thread-safe, and start-up need not pay for TLS it may not use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace download {

inline constexpr std::size_t kTransferBlock = 51200;
inline constexpr std::size_t kResumeRecordSize = 9;
inline constexpr char kResumeMarker = 's';
// RunTransfer's result when the server answered 404 or 410 (the file is gone).
inline constexpr int kTransferNotFound = -10004;
// RunTransfer's result when the body does not fit on the disk (announced or met while
// writing); the side files are kept for a later resume.
inline constexpr int kTransferDiskFull = -10005;
// RunTransfer's result when the progress hook asked to stop (a pause or shutdown); the
// side files are kept for a later resume. Equals libcurl's "aborted by callback".
inline constexpr int kTransferAborted = 42;
// RunTransfer's result when the file passes the run's size limit (announced or met
// while receiving); the side files are deleted, since no later run can fetch it.
inline constexpr int kTransferTooLarge = -10006;

// What a run may do beyond the store's plain GET: Basic authentication (libcurl sends
// it only to the host first asked) and a limit on the file's whole size (0: none).
struct TransferLimits {
  std::string basicAuth;  // "user:password"; empty for none
  std::int64_t maxBytes = 0;
};

// Collects body bytes until a whole block can be written.
struct TransferBuffer {
  std::unique_ptr<char[]> block{new char[kTransferBlock]};
  std::size_t fill = 0;
  // What the headers of the current answer said.
  long status = 0;
  std::int64_t rangeTotal = -1;  // the whole size a Content-Range names
  bool diskFull = false;
  std::int64_t maxBytes = 0;  // the run's TransferLimits::maxBytes
  bool tooLarge = false;
};

// One transfer's side-file state. Plain data: a copy shares the names and streams of
// the original, and only one of the copies may close them.
struct TransferState {
  std::string temporaryPath;  // target + ".temp"
  std::string resumePath;     // target + ".resume"
  std::string targetPath;
  std::FILE* temporary = nullptr;
  std::FILE* resume = nullptr;
  std::int64_t committedLength = 0;  // covered by the last resume record
  std::int64_t startLength = 0;      // committedLength when the state was opened
  TransferBuffer* buffer = nullptr;  // only during a run
  // A run that receives nothing for this long (a stalled but open connection) ends
  // as a time-out, which counts as an interruption, so the download goes on later.
  long stallSeconds = 60;
};

// Classic libcurl progress callback: (context, total to download, downloaded now,
// total to upload, uploaded now); the download counts cover the current run only.
// A non-zero return stops the run with kTransferAborted.
using ProgressHook = int (*)(void* context, double dlTotal, double dlNow, double ulTotal, double ulNow);

// libcurl's global initialisation (net::InitHttp), done once; any thread.
void InitTransfers();

// True for an address of http or https, the only protocols a transfer (or any of its
// redirects) may use.
bool IsTransferAddress(const std::string& url);

// True when a failed run's result is a passing interruption (no connection, the
// connection dropped or timed out, a server error or "try later" answer): the side
// files are kept and a later run goes on from the committed length.
bool IsTransferInterruption(int result, long httpStatus);
// True when the answer means the file changed under a resume (its range cannot be
// served): the side files were deleted and only a fresh run can fetch it.
bool IsTransferStartOver(int result, long httpStatus);

// What a failed run's result means to a reader (UTF-8, a few words): "无法连接服务器",
// "连接超时", "服务器错误 (HTTP 503)", ... Shown in the download list's rows.
std::string TransferFailureText(int result, long httpStatus);

// -1 when url or target is empty or the url is not http or https (nothing touched).
// Otherwise sets the names and
// prepares the side files: resumes at the last resume record when .temp holds at least
// that much (cutting any excess off), else starts afresh with both files emptied.
[[nodiscard]] int OpenTransfer(TransferState& state, const std::string& url, const std::string& targetPath);

// One GET of url into .temp, resuming at the committed length, which is also written
// to startLengthOut; the last answer's HTTP status goes to httpStatusOut. Redirects are
// followed within http and https; any other protocol is refused before a request is
// made (CURLE_UNSUPPORTED_PROTOCOL). 0: the body arrived completely, or the committed
// length already is the whole file (a 416 naming that size); the streams stay open for
// CommitTransfer. Otherwise the state is released and the result says why:
// kTransferNotFound (404 or 410; side files deleted), kTransferDiskFull (kept),
// kTransferAborted (the hook asked to stop; kept), libcurl's error code (22 for an
// HTTP status of 400 or more) or -1 when the run could not start or a write failed.
// Side files are deleted only when IsTransferStartOver holds.
// With `limits`, kTransferTooLarge when the file passes limits->maxBytes.
[[nodiscard]] int RunTransfer(TransferState& state, const std::string& url, ProgressHook hook, void* hookContext,
                              std::int64_t* startLengthOut, long* httpStatusOut = nullptr,
                              const TransferLimits* limits = nullptr);

// Deletes .resume, then renames .temp to the target (replacing it); releases the state.
void CommitTransfer(TransferState& state);
// Closes the streams and deletes both side files; the names stay.
void DiscardTransfer(TransferState& state);
// Closes any open stream, frees the buffer and clears the state (files stay).
void ReleaseTransfer(TransferState& state);

}  // namespace download
