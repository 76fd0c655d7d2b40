// Pieces of web addresses the platform layer and its users share.
#pragma once

#include <string>

namespace platform {

// host[:port] of an http or https address (credentials dropped); empty for any other.
std::string UrlHost(const std::string& url);

}  // namespace platform
