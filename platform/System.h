// Small operating-system services: program location, processes, files, character sets.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The folder of the running executable with a trailing '/'.
std::string ExecutableDirectory();
std::string ExecutablePath();

// Starts the program at `path` (no PATH search, no shell) with argv = path, args...,
// without waiting for it. Returns 0, or -1 when it cannot be started (missing, not
// executable). The child gets only descriptors 0-2 and default signal handling; a
// detached thread waits for it, so it never lingers as a zombie and callers must
// not wait for it themselves.
int StartProcess(const std::string& path, const std::vector<std::string>& args);
// As StartProcess, but waits for the program to end. Returns its exit status, or -1
// when it cannot be started or ended by a signal. While it runs, `running` (when
// given) holds its process id, so another thread can end it with TerminateProcess;
// it is 0 before and after.
int RunProcess(const std::string& path, const std::vector<std::string>& args, std::atomic<int>* running = nullptr);
// Asks the process to end (SIGTERM); 0 does nothing.
void TerminateProcess(int pid);

// Creates the folder and every missing parent. Returns false on failure.
bool MakeDirectories(const std::string& path);
bool FileExists(const std::string& path);
// Replaces the file with `bytes` through a temporary file beside it (written, synced,
// then renamed over it), so a failed or interrupted write leaves the old file whole.
bool WriteFileAtomically(const std::string& path, std::string_view bytes);
bool ChangeDirectory(const std::string& path);
std::optional<long long> FileModificationTime(const std::string& path);  // seconds since the epoch

// XDG base folders, honouring XDG_* variables when they hold absolute paths, else
// $HOME/.local/share, $HOME/.config and $HOME/.local/state (no trailing '/').
std::string XdgDataHome();
std::string XdgConfigHome();
std::string XdgStateHome();
// A user folder: XDG_<name>_DIR of $XDG_CONFIG_HOME/user-dirs.dirs ("$HOME/..." or an
// absolute path), else $HOME/<fallback> when it exists, else $HOME (no trailing '/').
std::string XdgUserDir(std::string_view name, std::string_view fallback);
std::string XdgPicturesDir();   // PICTURES, Pictures
std::string XdgDocumentsDir();  // DOCUMENTS, Documents

// Freed blocks of 256 KiB or more (a list call of megabytes, its payload) go back to the
// system at once. The allocator would otherwise raise that mark to the size of the
// first such block freed and keep the later ones in the heap for good.
void ReturnLargeBlocksWhenFreed();

// Converts bytes between character sets with iconv. Nothing when the conversion
// fails (an unknown set or an invalid sequence).
std::optional<std::string> ConvertCharset(const std::string& bytes, const char* from, const char* to);

}  // namespace platform
