#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {
namespace {

// The loader does not always leave errno set (a file that is not a library, a
// missing dependency found later); its text ends with the system's wording when a
// system call failed, which gives the code back.
int CodeOfLoaderText(const std::string& text) {
  for (int code = 1; code < 134; ++code) {
    const char* wording = std::strerror(code);
    size_t n = std::strlen(wording);
    if (text.size() > n + 2 && text.compare(text.size() - n, n, wording) == 0 &&
        text.compare(text.size() - n - 2, 2, ": ") == 0)
      return code;
  }
  return ELIBBAD;  // the file was found but is no library this loader can use
}

}  // namespace

SharedLibrary::~SharedLibrary() { Close(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      keep_(other.keep_),
      error_(std::move(other.error_)),
      errorNumber_(other.errorNumber_) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    keep_ = other.keep_;
    error_ = std::move(other.error_);
    errorNumber_ = other.errorNumber_;
  }
  return *this;
}

bool SharedLibrary::Open(const std::string& path) {
  Close();
  error_.clear();
  errno = 0;
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  errorNumber_ = handle_ ? 0 : errno;
  if (!handle_) {
    const char* why = dlerror();
    error_ = why ? why : "dlopen failed";
    if (errorNumber_ == 0) errorNumber_ = CodeOfLoaderText(error_);
  }
  return handle_ != nullptr;
}

void* SharedLibrary::Symbol(const char* name) {
  if (!handle_) return nullptr;
  dlerror();  // a symbol may legitimately be null; only the loader's text tells
  void* address = dlsym(handle_, name);
  if (!address) {
    const char* why = dlerror();
    error_ = why ? why : std::string("no symbol ") + name;
  }
  return address;
}

void SharedLibrary::Close() {
  if (handle_ && !keep_) dlclose(handle_);
  handle_ = nullptr;
  keep_ = false;
}

}  // namespace platform
