// Where the reader left each document: page and zoom, keyed by the document's
// fingerprint, in one small text file of the plug-in's own.
#pragma once

#include <optional>
#include <string>

namespace docviewer {

enum class ZoomMode { kFitWidth = 0, kFitPage = 1, kFixed = 2 };

struct Position {
  int page = 0;  // 0-based
  ZoomMode mode = ZoomMode::kFitWidth;
  double zoom = 1.0;  // the scale when mode is kFixed
};

class Positions {
 public:
  // `file` empty: the default, document-positions under the user's state folder.
  explicit Positions(std::string file = {});
  std::optional<Position> Find(const std::string& fingerprint) const;
  // Keeps the newest kKept documents; false when the file cannot be written.
  bool Remember(const std::string& fingerprint, const Position& position);

  static constexpr std::size_t kKept = 500;

 private:
  std::string file_;
};

}  // namespace docviewer
