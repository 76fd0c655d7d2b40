// A shared library loaded at run time (the document plug-in, later the companion
// library): every symbol resolved at load, kept local to this handle.
#pragma once

#include <string>

namespace platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();  // unloads, unless KeepLoaded was called
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library at `path` (a path, not a name to search for), replacing any
  // library held before. False with Error() and ErrorNumber() set when it cannot be
  // loaded.
  bool Open(const std::string& path);
  bool IsOpen() const { return handle_ != nullptr; }
  // The address of an exported symbol; nullptr (and Error() set) when it is missing.
  void* Symbol(const char* name);
  template <class Fn>
  Fn Function(const char* name) {
    return reinterpret_cast<Fn>(Symbol(name));
  }
  // The loader's text for the last failure, and the system error code of a failed
  // Open: errno, or when the loader left none, the code its text names (ELIBBAD for
  // a file that is no usable library). Never 0 after a failed Open.
  const std::string& Error() const { return error_; }
  int ErrorNumber() const { return errorNumber_; }
  // The library stays in the process after this object is gone: code of it may
  // still run on its own threads or hold callbacks into the program.
  void KeepLoaded() { keep_ = true; }
  void Close();

 private:
  void* handle_ = nullptr;
  bool keep_ = false;
  std::string error_;
  int errorNumber_ = 0;
};

}  // namespace platform
