/*
 * Turns a file's modification time into the tail of a version number, so a changed file time
 * changes the version.
 */
#include "maintenance/Version.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace maintenance {

std::string BuildVersionText(const std::string& executablePath) {
  std::string text = "2.02";
  struct stat st {};
  if (::stat(executablePath.c_str(), &st) != 0) return text;
  std::tm tm{};
  time_t t = st.st_mtime;
  if (!localtime_r(&t, &tm)) return text;
  char month[8];
  char hm[8];
  std::strftime(month, sizeof month, "%m", &tm);
  std::strftime(hm, sizeof hm, "%H%M", &tm);
  // The day is not padded: 5 March 2024 09:07 gives "2.02.2403.50907".
  text += "." + std::to_string(tm.tm_year + 1900 - 2000) + month + "." + std::to_string(tm.tm_mday) + hm;
  return text;
}

}  // namespace maintenance
