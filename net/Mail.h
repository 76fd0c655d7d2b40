// Sending one mail over SMTP (libcurl), with a text part and an attached file.
//
// Synchronous: run it on a worker. No login and no TLS unless the server address asks
// for it ("smtps://"); the header values are sent as given, so the caller encodes
// non-ASCII text (RFC 2047) first.
#pragma once

#include <string>
#include <vector>

namespace net {

struct MailMessage {
  std::string server;       // "smtp://host:port"
  std::string fromAddress;  // the envelope sender
  std::vector<std::string> recipients;
  std::vector<std::string> headers;  // "From: ...", "To: ...", "Subject: ..."
  std::string body;
  std::string bodyType = "text/plain; charset=utf-8";
  std::string attachmentPath;  // empty: none
  std::string attachmentName;
  long timeoutSeconds = 30;
};

struct MailResult {
  bool sent = false;
  std::string error;  // libcurl's text when not sent
};

MailResult SendMail(const MailMessage& message);

// RFC 2047 "encoded word" in base64 for a header value in `charset`, or the text as
// it stands when it is plain printable ASCII.
std::string EncodeHeaderWord(const std::string& bytes, const std::string& charset);

}  // namespace net
