// What every movie window shares: its platform window with the movie control,
// loading the movie, reading requests and dispatching them through a command table,
// and delivering calls back. Also the window handshake of the auxiliary movie
// windows (minimize, close, maximize to the work area and back, about).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/Bridge.h"
#include "platform/Backend.h"

namespace bridge {

enum class Compare { kAnyCase, kExact };

// A dispatcher's list of commands, tried in order; the first match runs. A command
// that needs an argument (plain or an argument document) and has none does nothing;
// so does a document command whose document lacks its root element.
class CommandTable {
 public:
  using NoArg = std::function<void()>;
  using PlainArg = std::function<void(const std::string&)>;
  using DocArg = std::function<void(const ArgumentDocument&)>;
  // For handlers written against an optional document; it is always engaged here.
  using OptionalDocArg = std::function<void(const std::optional<ArgumentDocument>&)>;
  // For a command that runs with or without its argument and reads it itself.
  using RawArg = std::function<void(const Request&)>;

  CommandTable& None(const char* name, Compare compare, NoArg run);
  CommandTable& Plain(const char* name, Compare compare, PlainArg run);
  CommandTable& Doc(const char* name, Compare compare, DocArg run, const char* root = "pxp");
  CommandTable& Doc(const char* name, Compare compare, OptionalDocArg run, const char* root = "pxp");
  CommandTable& Raw(const char* name, Compare compare, RawArg run);

  // True when a command matched, whether or not it ran.
  bool Dispatch(const Request& request) const;
  size_t size() const { return rows_.size(); }

 private:
  struct Row {
    std::string name;
    Compare compare;
    NoArg none;
    PlainArg plain;
    DocArg doc;
    std::string root;
    OptionalDocArg optionalDoc;
    RawArg raw;
  };
  std::vector<Row> rows_;
};

class FlashHost : public platform::WindowDelegate {
 public:
  FlashHost(platform::Backend& backend, platform::WindowSpec spec);
  ~FlashHost() override;

  // Creates the (hidden) window and connects the movie's requests. Idempotent.
  void Create();
  void Destroy();
  bool Exists() const { return window_ != nullptr; }
  platform::Window* Wnd() const { return window_.get(); }
  platform::WindowId Id() const { return window_ ? window_->Id() : platform::kNoWindow; }
  platform::MovieControl* Movie() const { return window_ ? window_->Movie() : nullptr; }
  platform::Backend& Backend() const { return backend_; }

  void LoadMovie(const std::u16string& path);
  void SetBackgroundColour(const std::u16string& colour);
  void DeliverCall(const std::u16string& call);
  // Calls a movie function with plain arguments (UTF-8 texts, each escaped as the
  // text of its string element).
  void Call(std::string_view callback, const std::vector<std::string>& args = {});
  // Delivers one payload argument, escaped unless the payload travels as XML.
  bool DeliverPayload(std::u16string_view callback, std::string_view payloadUtf8, bool escape = true);

  // The movie's request: read and dispatched through Commands().
  void OnFlashCall(const std::u16string& request);

 protected:
  virtual const CommandTable& Commands() const = 0;
  platform::Backend& backend_;
  platform::WindowSpec spec_;
  std::unique_ptr<platform::Window> window_;
};

// The window commands of the auxiliary movie windows.
class AuxWindowHandshake {
 public:
  // closeMessage is posted to the main window, which destroys the dialog; toabout posts
  // the main window's menu command aboutCommand.
  AuxWindowHandshake(FlashHost& host, std::function<platform::WindowId()> mainWindow, std::uint32_t closeMessage,
                     int aboutCommand);
  void AddTo(CommandTable& table, Compare compare);

  void MiniWindow();
  void CloseWindow();
  // The movie's vcsetmaxWindow is called with these arguments (the trial-reading
  // window gives one).
  void CallMaxWindow(const std::vector<std::string>& answer = {});
  void CallNormalWindow();
  void ToAbout();
  bool Maximized() const { return maximized_; }

 private:
  FlashHost& host_;
  std::function<platform::WindowId()> mainWindow_;
  std::uint32_t closeMessage_;
  int aboutCommand_;
  bool maximized_ = false;
  platform::Rect saved_;
};

}  // namespace bridge
