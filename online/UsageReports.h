// The installation report (once, until the store has acknowledged it) and the quit
// report (every exit), each one GET through HttpQuery on a worker.
//
//   installation: `submiturl` with its three "%s" replaced by oemid, product and from
//                 (in that order); an answer of exactly 0 sets `submitok` to 1, which the
//                 next write of conf/main.cfg keeps, so later starts send nothing.
//   quit:         stathost + "/common/quitlog.jsp"; the answer is not used.
//
// Threads: the calls on the user-interface thread; the requests on workers.
#pragma once

#include <string>

#include "app/Settings.h"
#include "online/Workers.h"
#include "platform/EventLoop.h"

namespace online {

// `submiturl` with its first three "%s" replaced; the values are inserted as they
// stand when plain (letters, digits, -_.!~*()), otherwise percent-encoded. Any other
// '%' of the address stays as it is (the address is no format string).
std::string SetupReportAddress(const app::Settings& settings);
std::string QuitReportAddress(const app::Settings& settings);

class UsageReports {
 public:
  UsageReports(platform::EventLoop& loop, app::Settings& settings);
  ~UsageReports();

  // Sends the installation report when `submitok` is 0; true when one was sent.
  bool SendSetupReport();
  // Sends the quit report; never waits for it.
  void SendQuitReport();
  // Gives a running report at most the connect time-out to finish, then cancels it.
  void Stop();

 private:
  platform::EventLoop& loop_;
  app::Settings& settings_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Workers workers_{"lx-report"};
};

}  // namespace online
