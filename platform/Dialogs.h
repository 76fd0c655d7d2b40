// Standard dialogs. Every call blocks the caller (running a nested loop) until the
// user answers. Paths are UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/Types.h"

namespace platform {

struct FileFilter {
  std::u16string name;  // for example u"图书文件"
  std::string pattern;  // for example "*.lxb;*.pdf"
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Plain OK box. An empty caption uses the program's default caption.
  virtual void MessageBox(WindowId owner, const std::u16string& text, const std::u16string& caption) = 0;
  virtual void WarningBox(WindowId owner, const std::u16string& text, const std::u16string& caption) = 0;
  virtual bool YesNo(WindowId owner, const std::u16string& text, const std::u16string& caption) = 0;
  // One of `choices`, by its index (`preselected` marked at first), or nothing when
  // cancelled; `text` says what is being chosen.
  virtual std::optional<std::size_t> Choose(WindowId owner, const std::u16string& text, const std::u16string& caption,
                                            const std::vector<std::u16string>& choices, std::size_t preselected) = 0;
  // The chosen folder, or nothing when cancelled.
  virtual std::optional<std::string> ChooseFolder(WindowId owner, const std::u16string& title,
                                                  const std::string& startFolder) = 0;
  // The chosen files (empty when cancelled).
  virtual std::vector<std::string> OpenFiles(WindowId owner, const std::u16string& title,
                                             const std::vector<FileFilter>& filters, bool multiple) = 0;
  // suggestedName: a file name, or a path whose folder the dialog opens in.
  virtual std::optional<std::string> SaveFile(WindowId owner, const std::u16string& title,
                                              const std::string& suggestedName,
                                              const std::vector<FileFilter>& filters) = 0;
};

}  // namespace platform
