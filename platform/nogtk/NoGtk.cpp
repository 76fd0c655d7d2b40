/*
 * Stands in for the GTK backend: creation yields null, arguments untouched.
 */
#include "platform/Backend.h"

namespace platform {

std::unique_ptr<Backend> CreateGtkBackend(int*, char***) { return nullptr; }

}  // namespace platform
