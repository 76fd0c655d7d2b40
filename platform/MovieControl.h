// The movie control of a host window: an HTML5 movie that speaks the bridge protocol.
// The movie raises FlashCall with a request text; the host answers with CallFunction.
#pragma once

#include <functional>
#include <string>

namespace platform {

class MovieControl {
 public:
  using FlashCallHandler = std::function<void(const std::u16string& request)>;

  virtual ~MovieControl() = default;

  // Loads the movie file (absolute path). A missing file shows an empty control.
  virtual void LoadMovie(const std::u16string& path) = 0;
  // Calls a movie function with one call text; the movie's return value is given
  // back as it stands (callers ignore it). Never throws.
  virtual std::u16string CallFunction(const std::u16string& call) = 0;
  // The same call given as UTF-8 (a list built on a worker): controls that speak UTF-8
  // take it as it is, so no conversion of a large call runs on the user-interface
  // thread. The default converts and calls CallFunction.
  virtual void CallFunctionUtf8(std::string call);
  virtual void SetBGColor(const std::u16string& colour) = 0;
  // The handler runs on the user-interface thread for every request of the movie.
  virtual void SetFlashCallHandler(FlashCallHandler handler) = 0;
};

}  // namespace platform
