// The document window on GTK: pages scroll continuously or one at a time, render off
// the user-interface thread, and the window reports back to the program through the
// plug-in's post function.
#pragma once

#include <string>

#include "docviewer/Document.h"
#include "reader/open/PluginAbi.h"

namespace docviewer {

struct ViewerOptions {
  std::string title;
  std::string fingerprint;
  std::string password;      // empty when the document has none
  std::string positionFile;  // empty: the default under the state folder
  void* mainWindow = nullptr;
  LexoraPostFn post = nullptr;
};

// Shows a new window for `doc` (opened from `bytes`, which the window keeps a
// reference on). The window owns itself and goes when the user closes it.
void ShowViewer(Document doc, GBytes* bytes, const ViewerOptions& options);

// Asks for the password of an encrypted document until it opens or the user gives
// up (an empty document then, `error` telling why).
Document AskPassword(GBytes* bytes, const std::string& title, std::string* password, OpenError* error);

}  // namespace docviewer
