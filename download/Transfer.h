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
// different threads. InitTransfers must have run (start-up does it) before any run;
// RunTransfer calls it as well, so forgetting it is harmless.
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
// RunTransfer's result when the server answered 404.
inline constexpr int kTransferNotFound = -10004;
// RunTransfer's result when the progress hook asked to stop (a pause or shutdown); the
// side files are kept for a later resume. Equals libcurl's "aborted by callback".
inline constexpr int kTransferAborted = 42;

// Collects body bytes until a whole block can be written.
struct TransferBuffer {
  std::unique_ptr<char[]> block{new char[kTransferBlock]};
  std::size_t fill = 0;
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
};

// Classic libcurl progress callback: (context, total to download, downloaded now,
// total to upload, uploaded now); the download counts cover the current run only.
// A non-zero return stops the run with kTransferAborted.
using ProgressHook = int (*)(void* context, double dlTotal, double dlNow, double ulTotal, double ulNow);

// libcurl's global initialisation (net::InitHttp), done once; any thread.
void InitTransfers();

// -1 when url or target is empty (nothing touched). Otherwise sets the names and
// prepares the side files: resumes at the last resume record when .temp holds at least
// that much (cutting any excess off), else starts afresh with both files emptied.
[[nodiscard]] int OpenTransfer(TransferState& state, const std::string& url, const std::string& targetPath);

// One GET of url into .temp, resuming at the committed length, which is also written
// to startLengthOut. 0: the body arrived completely (streams stay open for
// CommitTransfer). kTransferNotFound: 404, side files deleted, state released.
// kTransferAborted: the hook asked to stop; side files kept, state released. Any other
// value: libcurl's error code (or -1 when the run could not start or the last write
// failed); side files deleted, state released.
[[nodiscard]] int RunTransfer(TransferState& state, const std::string& url, ProgressHook hook, void* hookContext,
                              std::int64_t* startLengthOut);

// Deletes .resume, then renames .temp to the target (replacing it); releases the state.
void CommitTransfer(TransferState& state);
// Closes the streams and deletes both side files; the names stay.
void DiscardTransfer(TransferState& state);
// Closes any open stream, frees the buffer and clears the state (files stay).
void ReleaseTransfer(TransferState& state);

}  // namespace download
