// Building automation-channel commands and reading the library file, for the
// black-box tests of the installation.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

#include "support/Request.h"

namespace automation {

// The text as the inside of a JSON string.
inline std::string JsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The request of a movie: the argument text (if any) goes XML-escaped into the first
// `string` element, as a movie's bridge sends it.
inline std::string Invoke(const std::string& name, const std::optional<std::string>& argument = std::nullopt) {
  return testsupport::InvokeText(name, argument);
}

// The flashcall command carrying a request text as it stands.
inline std::string FlashCallText(const std::string& request, const std::string& window = "main") {
  return R"({"cmd":"flashcall","window":")" + window + R"(","request":")" + JsonEscape(request) + "\"}";
}

inline std::string FlashCall(const std::string& name, const std::optional<std::string>& argument = std::nullopt,
                             const std::string& window = "main") {
  return FlashCallText(Invoke(name, argument), window);
}

// Whether an event line is a call of `callback` into the movie of `window`.
inline bool IsCall(const std::string& line, const std::string& callback, const std::string& window = "main") {
  return line.find(R"("ev":"call","window":")" + window + "\"") != std::string::npos &&
         line.find("<invoke name=\\\"" + callback + "\\\"") != std::string::npos;
}

// First column of the first row as text; "<none>" without a row, "<null>" for NULL.
inline std::string Scalar(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  std::string out = "<none>";
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    auto* text = sqlite3_column_text(st, 0);
    out = text ? reinterpret_cast<const char*>(text) : "<null>";
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

}  // namespace automation
