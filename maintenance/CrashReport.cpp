#include "maintenance/CrashReport.h"

#include <sys/utsname.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/RunLog.h"
#include "archive/ZipWriter.h"
#include "platform/System.h"
#include "platform/Thread.h"
#include "platform/Utf.h"

namespace maintenance {
namespace {

namespace fs = std::filesystem;

// The header's display name: an encoded word for other than plain ASCII, else a
// quoted string (the name holds a ':').
std::string DisplayName(const std::string& bytes, const std::string& charset) {
  std::string word = net::EncodeHeaderWord(bytes, charset);
  if (word != bytes) return word;
  std::string quoted = "\"";
  for (char c : bytes) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string CrashMailSubject(std::string_view release) {
  int numbers[3] = {0, 0, 0};
  size_t at = 0;
  for (int i = 0; i < 3 && at < release.size(); ++i) {
    int value = 0;
    bool any = false;
    while (at < release.size() && release[at] >= '0' && release[at] <= '9' && value < 100000) {
      value = value * 10 + (release[at++] - '0');
      any = true;
    }
    if (!any) break;
    numbers[i] = value;
    if (at >= release.size() || release[at] != '.') break;
    ++at;
  }
  char text[80];
  std::snprintf(text, sizeof text, "%s winver:%d.%d.%d", "error", numbers[0], numbers[1], numbers[2]);
  return text;
}

std::string KernelRelease() {
  utsname name{};
  return uname(&name) == 0 ? name.release : "";
}

std::u16string CrashQuestion(const std::string& dumpPath) {
  // A folder name that is not UTF-8 still shows, with U+FFFD for its stray bytes.
  return u"很抱歉，程序发生异常错误!\n希望您能把错误报告发给开发组。\n错误报告文件名:\n" +
         platform::Utf8ToUtf16Replacing(dumpPath) + u"\n\n您要发送该错误报告吗？";
}

std::vector<std::string> TakePendingDumps(const std::string& errorFolder) {
  const std::string list = errorFolder + "/pending";
  std::vector<std::string> dumps;
  std::ifstream in(list);
  for (std::string name; std::getline(in, name);) {
    // Only names the handler writes: error<N>.dmp in this folder.
    if (name.rfind("error", 0) != 0 || name.find('/') != std::string::npos || !name.ends_with(".dmp")) continue;
    const std::string path = errorFolder + "/" + name;
    if (platform::FileExists(path)) dumps.push_back(path);
  }
  in.close();
  std::remove(list.c_str());
  return dumps;
}

std::string DumpField(const std::string& dumpPath, std::string_view key) {
  std::ifstream in(dumpPath);
  const std::string prefix = std::string(key) + ": ";
  int lines = 0;
  for (std::string line; lines < 16 && std::getline(in, line); ++lines) {
    if (line == "backtrace:") break;
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

net::MailMessage BuildCrashMail(const CrashMailSettings& settings, const std::string& userText,
                                const std::string& versionText, const std::string& attachmentPath) {
  std::string charset = kCrashMailCharset;
  const std::string body = "sender: " + userText + "\r\n Content: " + versionText;
  auto convert = [&](const std::string& text) { return platform::ConvertCharset(text, "UTF-8", "GB2312"); };
  auto sender = convert("bug:" + userText);
  auto encodedBody = convert(body);
  if (!sender || !encodedBody) {
    // A name outside the character set goes as UTF-8 rather than not at all.
    charset = "utf-8";
    sender = "bug:" + userText;
    encodedBody = body;
  }
  net::MailMessage mail;
  mail.server = settings.smtp;
  mail.fromAddress = settings.mailbox;
  mail.recipients = {settings.mailbox};
  mail.headers = {"From: " + DisplayName(*sender, charset) + " <" + settings.mailbox + ">",
                  "To: \"LEXORA_bug\" <" + settings.mailbox + ">", "Subject: " + CrashMailSubject(KernelRelease())};
  mail.body = *encodedBody;
  mail.bodyType = "text/plain; charset=" + charset;
  mail.attachmentPath = attachmentPath;
  mail.attachmentName = fs::path(attachmentPath).filename().string();
  return mail;
}

net::MailResult SendCrashReport(const std::string& dumpPath, const CrashMailSettings& settings,
                                const std::string& fallbackVersion) {
  const std::string zipPath = dumpPath + ".zip";
  archive::EntryOptions options;
  options.level = 9;
  if (auto time = platform::FileModificationTime(dumpPath)) options.modified = static_cast<std::time_t>(*time);
  bool zipped = false;
  {
    archive::ZipWriter zip;
    zipped = zip.Open(zipPath) && zip.AddFile(fs::path(dumpPath).filename().string(), dumpPath, options) && zip.Close();
  }
  std::string user = DumpField(dumpPath, "user");
  if (user.empty()) user = kUnknownCrashUser;
  std::string version = DumpField(dumpPath, "version");
  if (version.empty()) version = fallbackVersion;
  net::MailResult result = net::SendMail(BuildCrashMail(settings, user, version, zipped ? zipPath : dumpPath));
  if (!result.sent) std::fprintf(stderr, "Lexora: the crash report was not sent: %s\n", result.error.c_str());
  std::error_code ec;
  fs::remove(dumpPath, ec);
  fs::remove(zipPath, ec);
  return result;
}

void CrashReporter::Start(const std::string& errorFolder, const CrashMailSettings& settings,
                          const std::string& versionText,
                          const std::function<bool(const std::u16string& text)>& askYesNo) {
  if (worker_.joinable()) return;
  auto dumps = TakePendingDumps(errorFolder);
  if (dumps.empty()) return;
  // One question per run, about the newest dump.
  const std::string dump = dumps.back();
  if (!askYesNo || !askYesNo(CrashQuestion(dump))) return;
  app::Log("发送错误报告\n");
  worker_ = platform::StartThread(
      "lx-crash-mail", [dump, settings, versionText] { (void)SendCrashReport(dump, settings, versionText); });
}

void CrashReporter::Stop() {
  if (worker_.joinable()) worker_.join();
}

}  // namespace maintenance
