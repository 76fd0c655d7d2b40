// Internal to the Linux services: the private folder that replaces $XDG_RUNTIME_DIR
// when the session has none.
#pragma once

#include <string>

namespace platform::linux_impl {

// Creates `path` with mode 0700 when missing and returns it; returns "" when the
// entry is not a real folder (a symlink, a file) or belongs to another user, since
// then someone else could read or replace our socket. A folder of ours with looser
// permissions is tightened to 0700.
std::string EnsurePrivateFolder(const std::string& path);

}  // namespace platform::linux_impl
