#include "net/Mail.h"

#include <curl/curl.h>

#include <memory>

#include "net/Http.h"

namespace net {
namespace {

std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string EncodeHeaderWord(const std::string& bytes, const std::string& charset) {
  bool plain = true;
  for (unsigned char c : bytes)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '=' || c == '?') plain = false;
  if (plain) return bytes;
  return "=?" + charset + "?B?" + Base64(bytes) + "?=";
}

MailResult SendMail(const MailMessage& message) {
  InitHttp();
  MailResult result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = "no libcurl handle";
    return result;
  }
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, message.server.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, message.timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + message.fromAddress + ">").c_str());
  curl_slist* recipients = nullptr;
  for (const auto& r : message.recipients) recipients = curl_slist_append(recipients, ("<" + r + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients);
  curl_slist* headers = nullptr;
  for (const auto& h : message.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  curl_mime* mime = curl_mime_init(c);
  curl_mimepart* text = curl_mime_addpart(mime);
  curl_mime_data(text, message.body.data(), message.body.size());
  curl_mime_type(text, message.bodyType.c_str());
  if (!message.attachmentPath.empty()) {
    curl_mimepart* file = curl_mime_addpart(mime);
    curl_mime_filedata(file, message.attachmentPath.c_str());
    curl_mime_filename(file, message.attachmentName.c_str());
    curl_mime_type(file, "application/octet-stream");
    curl_mime_encoder(file, "base64");
  }
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  CURLcode rc = curl_easy_perform(c);
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_slist_free_all(recipients);
  result.sent = rc == CURLE_OK;
  if (!result.sent) result.error = curl_easy_strerror(rc);
  return result;
}

}  // namespace net
