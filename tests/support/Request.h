// The request text a movie's bridge sends: the argument (if any) XML-escaped as the
// text of the first `string` element.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

inline std::string InvokeText(const std::string& name, const std::optional<std::string>& argument = std::nullopt) {
  std::string r = "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments>";
  if (argument) {
    std::string escaped;
    for (char c : *argument) {
      if (c == '<')
        escaped += "&lt;";
      else if (c == '>')
        escaped += "&gt;";
      else if (c == '&')
        escaped += "&amp;";
      else if (c == '"')
        escaped += "&quot;";
      else
        escaped += c;
    }
    r += "<string>" + escaped + "</string>";
  }
  return r + "</arguments></invoke>";
}

}  // namespace testsupport
