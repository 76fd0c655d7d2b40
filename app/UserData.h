// Where the user's own files live. A portable installation keeps them in its folder;
// an installation the user cannot write (a system package under /opt) keeps them in
// the user's XDG folders instead, without a word to the user:
//   $XDG_DATA_HOME/Lexora/    Lexora.db, books/, log/, book.dat
//   $XDG_CONFIG_HOME/Lexora/  main.cfg
// The first start there copies the installation's database (made from the shipped
// schema, with the sample book) and its books/ folder.
// What the program keeps of its own state (crash dumps in errors/, the document
// viewer's document-positions) lives in $XDG_STATE_HOME/Lexora/ in either case.
#pragma once

#include <string>

namespace app {

struct UserFolders {
  std::string dataDir;  // ends with '/'
  std::string confDir;  // no trailing '/'; holds main.cfg
  bool inProgramFolder = true;
};

// Decides (and makes, when they are the user's) the folders for an installation.
UserFolders PrepareUserFolders(const std::string& programDir);

// Earlier versions kept the document viewer's positions in $XDG_STATE_HOME/lexora:
// the file moves into $XDG_STATE_HOME/Lexora unless one is there already, and the old
// folder goes once it is empty.
void MoveOldStateFolder();

}  // namespace app
