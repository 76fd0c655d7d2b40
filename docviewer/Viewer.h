// The document window on GTK: pages scroll continuously or one at a time, render off
// the user-interface thread, and the window reports back to the program through the
// plug-in's post function. Every page, search and selection comes from document
// helpers (docviewer/Client.h); when one dies the window says so and stays.
#pragma once

#include <memory>
#include <string>

#include "docviewer/Client.h"
#include "reader/open/PluginAbi.h"

namespace docviewer {

struct ViewerOptions {
  std::string title;
  std::string fingerprint;
  std::string password;      // empty when the document has none
  std::string positionFile;  // empty: the default under the state folder
  std::string helper;        // the path of lexora-render
  void* mainWindow = nullptr;
  LexoraPostFn post = nullptr;
};

// Shows a new window for the document `client` has opened from `bytes`. The window
// owns itself and goes when the user closes it.
void ShowViewer(std::unique_ptr<DocumentClient> client, std::shared_ptr<DocumentBytes> bytes,
                const ViewerOptions& options);

// Asks for the password of an encrypted document until `client` opens it or the user
// gives up; the last opening's result.
OpenError AskPassword(DocumentClient& client, const DocumentBytes& bytes, const std::string& title,
                      std::string* password);

}  // namespace docviewer
