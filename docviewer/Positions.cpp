#include "docviewer/Positions.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace docviewer {
namespace {

struct Line {
  std::string key;
  Position pos;
};

std::vector<Line> ReadAll(const std::string& file) {
  std::vector<Line> lines;
  std::ifstream in(file);
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream fields(text);
    Line line;
    int mode = 0;
    if (!(fields >> line.key >> line.pos.page >> mode >> line.pos.zoom)) continue;
    if (line.pos.page < 0 || mode < 0 || mode > 2 || !(line.pos.zoom > 0.05 && line.pos.zoom < 100)) continue;
    line.pos.mode = static_cast<ZoomMode>(mode);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

Positions::Positions(std::string file) : file_(std::move(file)) {
  if (file_.empty()) {
    gchar* path = g_build_filename(g_get_user_state_dir(), "Lexora", "document-positions", nullptr);
    file_ = path;
    g_free(path);
  }
}

std::optional<Position> Positions::Find(const std::string& fingerprint) const {
  std::optional<Position> found;
  for (const auto& line : ReadAll(file_))
    if (line.key == fingerprint) found = line.pos;
  return found;
}

bool Positions::Remember(const std::string& fingerprint, const Position& position) {
  auto lines = ReadAll(file_);
  std::erase_if(lines, [&](const Line& l) { return l.key == fingerprint; });
  lines.push_back({fingerprint, position});
  if (lines.size() > kKept) lines.erase(lines.begin(), lines.end() - kKept);
  gchar* folder = g_path_get_dirname(file_.c_str());
  g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  // Written beside and renamed, so a crash never leaves half a file.
  std::string temp = file_ + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out.imbue(std::locale::classic());
    for (const auto& l : lines)
      out << l.key << ' ' << l.pos.page << ' ' << static_cast<int>(l.pos.mode) << ' ' << l.pos.zoom << '\n';
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), file_.c_str()) == 0;
}

}  // namespace docviewer
