#include "platform/Thread.h"

#include <pthread.h>

#include <string>

namespace platform {

void NameCurrentThread(std::string_view name) {
  // A longer name is refused whole by the kernel, so it is cut rather than lost.
  const std::string cut(name.substr(0, kThreadNameMax));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace platform
