#include "online/UsageReports.h"

#include "bridge/UrlEncode.h"
#include "online/HttpQuery.h"

namespace online {

std::string SetupReportAddress(const app::Settings& settings) {
  std::string format = settings.submiturl.empty() ? settings.SubmitUrlTemplate() : settings.submiturl;
  const std::string* values[] = {&settings.oemid, &settings.product, &settings.from};
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (next < 3 && format.compare(i, 2, "%s") == 0) {
      out += bridge::UnreservedEncode(*values[next++]);
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string QuitReportAddress(const app::Settings& settings) { return settings.statHost + "/common/quitlog.jsp"; }

UsageReports::UsageReports(platform::EventLoop& loop, app::Settings& settings) : loop_(loop), settings_(settings) {}

UsageReports::~UsageReports() { Stop(); }

bool UsageReports::SendSetupReport() {
  if (settings_.submitok != 0) return false;
  auto* loop = &loop_;
  auto* settings = &settings_;
  return workers_.Start(
      [address = SetupReportAddress(settings_), loop, settings, alive = alive_](const std::atomic<bool>& cancel) {
        QueryOptions options;
        options.cancel = &cancel;
        if (HttpQuery(address, {}, options) != 0 || cancel.load()) return;
        // The settings belong to the user-interface thread.
        loop->PostTask("setup-report-done", [settings, alive] {
          if (*alive) settings->submitok = 1;
        });
      });
}

void UsageReports::SendQuitReport() {
  workers_.Start([address = QuitReportAddress(settings_)](const std::atomic<bool>& cancel) {
    QueryOptions options;
    options.cancel = &cancel;
    // The program is leaving: the whole request gets the connect time-out, no more.
    options.totalTimeoutMs = kConnectTimeoutMs;
    (void)HttpQuery(address, {}, options);
  });
}

void UsageReports::Stop() {
  workers_.WaitFor(kConnectTimeoutMs);
  workers_.Stop();
  *alive_ = false;
}

}  // namespace online
