// The document helper's side of the protocol (docviewer/Protocol.h): one document,
// opened from the bytes the viewer hands over, and the answers to its requests. All
// of poppler runs here, in lexora-render, never in the program; the fuzz target
// drives the same code in its own process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "docviewer/Document.h"

typedef struct _GBytes GBytes;

namespace docviewer {

class Service {
 public:
  // `crashMarker`: a test's trigger (empty in normal use): when the document holds
  // these bytes the helper dies as a parser fault would make it, on opening
  // ("open:<marker>") or on drawing a page ("render:<marker>").
  explicit Service(std::string crashMarker = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One request: the op, its fields and the descriptor that came with it (-1 for
  // none; taken over either way). Writes the answer's status and fields.
  void Handle(std::uint32_t op, std::string_view fields, int fd, std::uint32_t* status, std::string* answer);

  // The open request without a descriptor, over bytes in memory (the fuzz target's).
  void OpenBytes(GBytes* bytes, const char* password, std::string* answer, bool sizes = true);

 private:
  void Open(std::string_view fields, int fd, std::uint32_t* status, std::string* answer);
  bool Render(std::string_view fields, std::string* answer);
  bool Find(std::string_view fields, std::string* answer);
  bool SelectedRegion(std::string_view fields, std::string* answer);
  bool SelectedText(std::string_view fields, std::string* answer);
  void CrashIf(const char* when) const;

  std::string crashWhen_, crashMarker_;
  GBytes* bytes_ = nullptr;
  Document doc_;
};

}  // namespace docviewer
