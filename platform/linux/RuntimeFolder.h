// Internal to the Linux services: the private folder that replaces $XDG_RUNTIME_DIR
// when the session has none, or one we cannot trust.
#pragma once

#include <string>

namespace platform::linux_impl {

// Creates `path` with mode 0700 when missing and returns it; returns "" when the
// entry is not a real folder (a symlink, a file) or belongs to another user, since
// then someone else could read or replace our socket. A folder of ours with looser
// permissions is tightened to 0700.
std::string EnsurePrivateFolder(const std::string& path);

// The folder for the lock and the socket, tried in this order:
//   `xdgRuntime`, if it is an absolute path naming a folder of ours that only we can
//     enter (the session made it; it is used as it stands, never changed);
//   <tmpRoot>/lexora-<uid>, through EnsurePrivateFolder;
//   <cacheHome>/lexora/run (missing folders made 0700), when another user holds the
//     name above: below our own home nobody else can create it first.
// "" when none can be used.
std::string ChooseRuntimeFolder(const char* xdgRuntime, const std::string& tmpRoot, const std::string& cacheHome);

}  // namespace platform::linux_impl
