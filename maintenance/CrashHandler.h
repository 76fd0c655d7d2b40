// The fatal-signal handler: on SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT it writes a
// dump of what a developer needs into the error folder, notes the dump as pending and
// lets the process die of the signal as it would have.
//
// Dump files are "<folder>/error<N>.dmp", N the smallest number from 0 up that is
// free; they are plain text:
//   Lexora crash dump
//   version: <version text>
//   signal: <number> (<name>)
//   fault address: 0x...
//   thread: <name>
//   user: <account name, when one was signed in>
//   registers: ...           (x86-64)
//   backtrace:               (one frame a line, function names where known)
//   run log:                 (the last lines of the run log)
//   memory map:              (/proc/self/maps)
// "<folder>/pending" gets the dump's file name, one a line; the next start asks about
// it (CrashReport.h).
//
// The handler runs on an alternate stack (that of the thread that installed it, so a
// stack overflow there is caught; workers use their own stacks) and does only
// async-signal-safe work: open, write, close and the one backtrace call, whose library
// is loaded at installation.
// One dump per run: a second thread that crashes meanwhile waits for the process to
// end; a fault inside the handler ends the process at once.
#pragma once

#include <string>
#include <string_view>

namespace maintenance {

inline constexpr const char* kDumpPrefix = "error";

// $XDG_STATE_HOME/Lexora/errors.
std::string DefaultErrorFolder();

// Creates the folder (an existing one is fine) and installs the handler; once per
// process, later calls only change the folder and version. False when the folder
// cannot be made (no handler then).
bool InstallCrashHandler(const std::string& errorFolder, const std::string& versionText);

// The next free dump name in the folder (what the handler would take now).
std::string NextDumpPath(const std::string& errorFolder);

// The signed-in account's name, recorded in a dump made later (empty: none). Any
// thread.
void SetCrashUser(std::string_view name);

// Keeps `line` among the last run-log lines a dump carries (the run log's observer).
void NoteRunLogLine(std::string_view line);

}  // namespace maintenance
