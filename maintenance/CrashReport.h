// Crash reports at the start after a crash: the question, the zip of the dump and the
// mail to the developers' crash mailbox, then the dump and the zip are deleted.
//
// The fatal-signal handler (CrashHandler.h) cannot safely show a window or talk to a
// server, so it only writes the dump and notes it in "<folder>/pending"; the next
// start takes that list, asks once about the newest dump there, and on "yes" sends it
// on a worker. Other dumps of the list stay in the folder, as a dump does after "no".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/Mail.h"

namespace maintenance {

inline constexpr const char* kUnknownCrashUser = "LexoraUnKonownUser";
inline constexpr const char* kCrashMailCharset = "gb2312";

struct CrashMailSettings {
  std::string smtp;     // "smtp://host:port"
  std::string mailbox;  // the crash mailbox: sender address and recipient
};

// "error winver:<major>.<minor>.<patch>" from the kernel's release text
// ("6.1.0-18-amd64" gives "6.1.0"; missing numbers are 0).
std::string CrashMailSubject(std::string_view kernelRelease);
// The release of the running kernel (uname).
std::string KernelRelease();

// The question box's text for a dump.
std::u16string CrashQuestion(const std::string& dumpPath);

// The dumps the pending list names that still exist (full paths, in the order
// written); the list is removed.
std::vector<std::string> TakePendingDumps(const std::string& errorFolder);

// The value of a "key: value" line of a dump's head ("" without it).
std::string DumpField(const std::string& dumpPath, std::string_view key);

// The mail of a report, as handed to the SMTP client: sender "bug:" + user, recipient
// "LEXORA_bug", the subject, a gb2312 body "sender: <user>\r\n Content: <version>" and
// the attachment.
net::MailMessage BuildCrashMail(const CrashMailSettings& settings, const std::string& userText,
                                const std::string& versionText, const std::string& attachmentPath);

// Zips the dump (deflate level 9, the dump's time) beside it, mails the zip (or the
// dump when the zip cannot be made) and deletes both whatever the mail did.
net::MailResult SendCrashReport(const std::string& dumpPath, const CrashMailSettings& settings,
                                const std::string& fallbackVersion);

// The start-up participant: Start asks (on the calling, user-interface thread) and
// sends on a worker; Stop waits for the worker.
class CrashReporter {
 public:
  ~CrashReporter() { Stop(); }
  void Start(const std::string& errorFolder, const CrashMailSettings& settings, const std::string& versionText,
             const std::function<bool(const std::u16string& text)>& askYesNo);
  void Stop();

 private:
  std::thread worker_;
};

}  // namespace maintenance
