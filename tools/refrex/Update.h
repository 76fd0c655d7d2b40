// The updater's core: the signed manifest, fetching and staging an update, and moving
// the staged files into the installation with a journal.
//
// Manifest (UTF-8 text, LF line ends, at most kMaxManifestBytes):
//   lexora-update 1
//   version <dotted numbers>
//   archive <file name> <size> <sha256 hex>
//   file <relative path> <size> <sha256 hex>      (one line per file of the archive)
//   signature <base64 Ed25519 signature>
// The signature covers every byte before the "signature" line and must be the last
// line. The archive is fetched from the manifest's address with its last path segment
// replaced by the archive's name; it holds exactly the listed files.
//
// Folders below the installation (`root`, ending in '/'):
//   Refrex.file/files/     the staged files, in the installation's layout; anything in
//                          it means an update is waiting (the program checks this)
//   Refrex.file/manifest   the verified manifest of the staged files
//   Refrex.file/download/  the archive while it is fetched (resumed on the next run)
//   Refrex.file/unpack/    the archive's files until they are checked
//   Refrex.file/backup/    the replaced files while a move runs
//   Refrex.file/journal    written before the first file is moved: "lexora-move 1",
//                          then "<0|1> <path>" per file (1: it existed before)
//   Refrex.file/committed  written once every file is in place
// A file is replaced without a gap: the old one gets a second name in backup/ (a hard
// link, a copy where none can be made), then the staged one is renamed over it, so
// every path of the installation holds its old or its new file at every instant and
// the program and the updater are always there to start.
// A move that was cut short (journal, no committed) is rolled back by Recover: every
// replaced file comes back from backup/ and every new one returns to files/, so the
// installation is old or new as a whole, never mixed, and the move is retried later.
// Old rather than new, because the old files are the set that ran here, their backup
// is whole for every path touched, and the new ones are checked against the signed
// manifest again when the move is retried. Once committed is there the new set is
// whole, and Recover only clears the folder.
//
// Threads: a move and a recovery hold an exclusive flock on the Refrex.file folder
// itself, so two runs (a move and the launcher's recovery, or two recoveries) never
// act on the journal at once; the second waits for the first or gives up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace refrex {

inline constexpr std::size_t kMaxManifestBytes = 256 * 1024;
inline constexpr std::uint64_t kMaxArchiveBytes = 2ull << 30;

struct ManifestFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

struct Manifest {
  std::string version;
  std::string archive;
  std::uint64_t archiveSize = 0;
  std::string archiveSha256;
  std::vector<ManifestFile> files;
  const ManifestFile* Find(std::string_view path) const;
};

// Reads the manifest's lines without checking the signature. `signedPart` gets the
// bytes the signature covers and `signature` the decoded signature. Nothing (and a
// reason in `error`) for any line out of form.
std::optional<Manifest> ParseManifest(std::string_view text, std::string* signedPart, std::string* signature,
                                      std::string* error);

// Parses the manifest and checks its signature with the PEM public key.
std::optional<Manifest> VerifyManifest(std::string_view text, const std::string& publicKeyPem, std::string* error);

// The manifest body signed with the PEM private key: body + "signature ..." line.
// Empty when the key cannot be used.
std::string SignManifest(const std::string& body, const std::string& privateKeyPem);

// A new Ed25519 key pair as PEM texts (private, public); empty texts on failure.
std::pair<std::string, std::string> GenerateKeyPair();

// Writes an update into `outDir`: the archive `archiveName` holding `files` (path,
// bytes) and `manifest` describing it, signed. False on any failure.
bool MakeUpdate(const std::string& privateKeyPem, const std::string& version,
                const std::vector<std::pair<std::string, std::string>>& files, const std::string& outDir,
                const std::string& archiveName);

std::string Sha256Hex(std::string_view bytes);
std::optional<std::string> Sha256OfFile(const std::string& path);

// <0, 0, >0 as `a` is older than, the same as or newer than `b` (dotted numbers;
// missing parts count as 0). Nothing when either is not such a text.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// The installation's version: the first line of conf/version, "0" without it.
std::string InstalledVersion(const std::string& root);

enum class Outcome {
  kUpToDate,       // nothing newer on offer
  kStaged,         // an update was fetched, checked and staged
  kAlreadyStaged,  // staged files are already waiting
  kNothingToMove,  // -mvfiles with an empty staging folder
  kMoved,          // the staged files are in place
  kOffered,        // CheckForUpdate: a newer signed version is on offer
  kRefused,        // unsigned, tampered or older: deleted, nothing moved
  kFailed,         // network or file failure; tried again on a later run
};
const char* OutcomeName(Outcome outcome);

struct FetchOptions {
  std::string root;  // the installation, ending in '/'
  std::string manifestUrl;
  std::string publicKeyPem;
  long timeoutSeconds = 600;
};

// Fetches the manifest, and when it is signed and newer, the archive (resumed from
// an earlier partial download), checks it and stages its files.
Outcome FetchAndStage(const FetchOptions& options, std::string* message);

// Looks for a newer signed version on offer without staging anything (for an
// installation that only its package manager may change): kOffered with its version,
// or kUpToDate, kRefused, kFailed.
Outcome CheckForUpdate(const FetchOptions& options, std::string* version, std::string* message);

// How long a move or a recovery waits for another run to let go of the folder.
inline constexpr std::chrono::milliseconds kLockWait{60000};

// Called after each step of a move (a file's backup name made, a file renamed into
// place, the commit mark written) with its running number (from 1); tests use it to
// stop the move at every point.
using MoveHook = std::function<void(int step)>;

// Checks the staged files against the stored manifest (signature, version, hashes)
// and moves them into place: refused and deleted when anything does not match, rolled
// back when a rename fails.
Outcome MoveStagedFiles(const std::string& root, const std::string& publicKeyPem, std::string* message,
                        const MoveHook& hook = {});

// Finishes or rolls back a move that was cut short. True when nothing was left over
// or it was put right; false, with nothing changed, when another run held the folder
// for longer than `lockWait`.
bool Recover(const std::string& root, std::chrono::milliseconds lockWait = kLockWait);

// The staging folder of an installation.
std::string StagingFolder(const std::string& root);

}  // namespace refrex
