// The version text shown in the about box and sent with crash reports.
#pragma once

#include <string>

namespace maintenance {

// "2.02" + "." + (year - 2000) + month (two digits) + "." + day + hours and minutes
// (four digits), from the executable's last modification in local time; "2.02" when
// the file's time cannot be read. Example: 15 July 2010 14:30 -> "2.02.1007.151430".
std::string BuildVersionText(const std::string& executablePath);

}  // namespace maintenance
