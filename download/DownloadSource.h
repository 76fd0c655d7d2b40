// A source of downloads other than the store (the open catalogs): its tasks sit in the
// same list, with the same resume and crash safety, but what their runs may do and
// what happens to the finished file is the source's.
//
// A task names its source (DownloadTask::source, saved in book.dat); the source
// registers itself with the list under that name before the list is loaded. Tasks of
// one source with the same publisher (for a catalog: the catalog's title) run one at a
// time, so a server gets one connection from us.
//
// Threads: user-interface thread only.
#pragma once

#include <string>

#include "download/Transfer.h"

namespace download {

struct DownloadTask;

struct DownloadSource {
  virtual ~DownloadSource() = default;
  // The limits of the task's next run (credentials are looked up here every time a
  // worker starts, so they are never written to book.dat).
  virtual TransferLimits LimitsOf(const DownloadTask& task) = 0;
  // The task has left the list; its file is complete at `path`.
  virtual void OnDownloaded(const DownloadTask& task, const std::string& path) = 0;
};

}  // namespace download
