// Importing book files into the library and exporting books with their notes.
//
// Book files. An LXB book `X/<id>.lxb` brings its whole folder X, which is copied to
// <bookpath><id>/; a PDF stays where it is and only its path is recorded. A reader's
// own file (`.txt`, `.epub`) is turned into a paged book in <bookpath><resid>/ by the
// program's converter and then registered as an LXB book. A book file that names no
// usable resource id (a document book with id 0, a paged book whose base name is not
// a decimal id, an own file) gets one derived from its fingerprint:
// 2000000000 + (the fingerprint's 64-bit value mod 147483648), which store ids (small
// numbers) never reach and which stays below 2^31 as the book-file calls require. The
// same file always gets the same id, so importing it again asks before replacing it.
//
// The notes file (UTF-8 XML, written and read with TinyXML):
//
//   <?xml version="1.0" encoding="UTF-8" ?>
//   <remark>
//       <id type="lxb|pdf" md5sum="<fingerprint or empty>" resid="<resource id>" />
//       <item page=".." text=".." markid=".." createtime=".." markx=".." marky=".." />
//   </remark>
//
// `id` names the book the notes belong to (a PDF by fingerprint, an LXB book by
// resource id); every `item` after it is one note. Readers accept any well-formed
// document with these elements; `createtime` is not read back.
//
// The export selection the movie sends: <result><item id="<book id>" name="<title>"/>…
// </result>. Exported layout in a target folder T for a title N made safe for file
// names: an LXB book becomes T/N/ (a copy of its folder) with the notes T/N/<resid>.xml,
// a PDF becomes T/N.pdf with the notes T/N.xml; the notes file only when the book has
// notes. That is the layout import reads back.
//
// Threads: the free functions marked "any thread" only touch files; everything that
// touches the library runs on the user-interface thread. `ImportExport` runs the file
// work of a command (walking folders, copying, fingerprints, conversions) on one
// worker, "lx-impex", and applies each book to the library on the user-interface
// thread in the order of the files, with the re-import prompt there.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/AppServices.h"
#include "bookfile/Formats.h"
#include "bridge/Bridge.h"
#include "bridge/FlashHost.h"
#include "library/BookFolder.h"
#include "library/LibraryDb.h"
#include "library/LibraryHost.h"

namespace library {

// Every ':', '?', '|', '*', '"', '/', '\', '<' and '>' becomes '-'. A name that would
// still not stay inside the target folder (empty, "." or "..") becomes dashes too.
std::string SafeFileTitle(std::string_view title);

// Copies the folder tree `source` into `target` (created when missing); an existing
// file is replaced unless `failIfExists`. Links are neither followed nor copied; a file
// link in the target is replaced, and a folder link there (the target itself too) fails
// the copy: nothing is ever written through a link; a folder copied onto itself
// is left alone and the target is never copied into itself when it lies inside the
// source. Stops at the first file that cannot be copied, or when `cancel` is set.
// True when everything was copied. Any thread.
bool CopyFolder(const std::string& source, const std::string& target, bool failIfExists,
                const std::atomic<bool>* cancel = nullptr);
// One file, under the same rules; the target is replaced whole (written beside it as
// "<target>.lx-part" and renamed over it). Any thread.
bool CopyBookFile(const std::string& source, const std::string& target, bool failIfExists);

// The resource id of a book that names none, from its fingerprint (0 for none).
std::uint32_t DerivedResourceId(std::string_view fingerprint);

// Reads a notes file into the library: its notes go to the book its `id` element names
// when that book is here, otherwise to `bookId`. 0, or -1 when the file cannot be read
// as XML (nothing changes then).
int ImportNotes(LibraryDb& db, const std::string& path, std::uint32_t bookId);
// The notes document of a book, as text; -1 (and nothing) when it has no notes.
int BuildNotesDocument(LibraryDb& db, std::uint32_t bookId, std::string& textOut);
// Parses the document text and writes TinyXML's printed form to `path`. 0 or -1. Any
// thread.
int SaveNotesDocument(const std::string& text, const std::string& path);
// Both: -1 without writing anything when the book has no notes, else 0.
int ExportNotes(LibraryDb& db, const std::string& path, std::uint32_t bookId);

// The files below `folder` that a folder import takes (every kind, under each kind's
// letter-case rule of import: bookfile/Formats.h), depth first in name order; returns
// how many other files were passed over (a book's swfbook.xml and notes files aside). Links are not followed;
// unreadable folders are skipped. Any thread.
std::uint32_t ListImportFiles(const std::string& folder, std::vector<std::string>& out,
                              const std::atomic<bool>* cancel = nullptr);

// What the file work makes of one book file before the library is touched.
struct PreparedImport {
  enum class Kind { kSkip, kPdf, kLxb, kMessage };
  Kind kind = Kind::kSkip;
  BookRecord record;
  std::string notesPath;       // empty: no notes file to read
  std::string message;         // kMessage: why the file was not imported (UTF-8, for the user)
  std::string note;            // a converted file: what the converter tells the user of it, if anything
  bool textGuessed = false;    // a plain text whose character set the converter had to guess
  std::uint32_t replaces = 0;  // a book converted again: its row, which keeps its title and place
  std::string source;          // the file imported
  bool applied = false;        // set once the book went into the library
  std::optional<bool> asks;    // WouldAskToReplace, once asked on the user-interface thread
  // An LXB book's folder, staged beside the book directory until it is applied; it goes
  // with the last copy of the prepared book when never applied.
  std::shared_ptr<StagedBookFolder> staged;
};

struct ImportContext {
  std::string bookpath;  // ends with '/'
  // Turns a reader's own file into a paged book (app::AppServices::convertOwnFile).
  std::function<std::string(const std::string&, const std::string&, const std::string&, std::string*,
                            const std::function<bool(double)>&)>
      convertOwnFile;
  // A plain text converted again in a set the user chose
  // (app::AppServices::convertOwnFileInEncoding): the set, and the book's resource id.
  std::function<std::string(const std::string&, const std::string&, const std::string&, const std::string&,
                            std::string*, const std::function<bool(double)>&)>
      convertInEncoding;
  std::string encoding;
  std::uint32_t resid = 0;
  const std::atomic<bool>* cancel = nullptr;
  // Told the percentage of a long conversion done (the file being converted, each new
  // whole percent); the calling thread's.
  std::function<void(const std::string& path, int percent)> converting;
};

// A book converted from a plain text keeps that text, under its own file name, in its
// folder beside swfbook.xml, so that it can be converted again in another character
// set. Its path for the book at `bookPath`; empty when the book keeps none. Any thread.
std::string KeptTextOf(const std::string& bookPath);

// The file work of importing `path` of type `type`: the book's folder copied into the
// book directory (LXB, once it passes the check a download passes), the fingerprint
// taken (PDF), the own file converted. Any thread.
PreparedImport PrepareImport(bookfile::FileType type, const std::string& path, const ImportContext& context);

// Applies a prepared book to the library: the re-import prompt (owned by `owner`) when
// the book is there already, the insert or update with its log line and error report,
// then its notes. User-interface thread. Returns the registration's result (-1 for
// nothing applied). `report`, when given, takes the error report instead of
// app::ReportError.
int ApplyImport(LibraryDb& db, const app::AppServices& services, platform::WindowId owner, PreparedImport& prepared,
                const std::function<void(std::u16string, int)>& report = {});
// True when applying the book would ask before replacing one in the library.
bool WouldAskToReplace(LibraryDb& db, const PreparedImport& prepared);

// Both at once, on the calling (user-interface) thread; `owner` owns the dialogs.
// `type` is the lower-case name of the file's type ("lxb", "pdf", ...).
int ImportBook(LibraryDb& db, const app::AppServices& services, platform::WindowId owner, const std::string& type,
               const std::string& path);

// One book of an export: what to copy where, and the notes to write.
struct ExportStep {
  std::string title;
  std::string sourceFolder;  // LXB: the book's folder
  std::string sourceFile;    // PDF: the book file
  std::string target;        // LXB: T/N, PDF: T/N.pdf
  std::string notesText;     // empty: the book has no notes
  std::string notesPath;
};

// The steps of exporting the selection into `targetFolder`; nothing when the selection
// does not parse or lacks `result`. User-interface thread.
std::vector<ExportStep> PlanExport(LibraryDb& db, const std::string& bookpath, std::string_view selection,
                                   const std::string& targetFolder);
// Copies and writes one step's files; false when the book's files could not all be
// written (a target that is a link is never written through). A PDF whose copy failed
// still gets its notes; a book folder that could not be made gets none. Any thread.
bool RunExportStep(const ExportStep& step, const std::atomic<bool>* cancel = nullptr);

// The main movie's import and export commands, run as jobs (one at a time).
//
// Progress goes to the main movie as `importResult` and `exportResult`, each with one
// escaped payload <import|export state=".." count="N" total="M" title=".."/>:
// state "find" (import: looking for books, total not known yet), "start" (total
// known), "book" (book `count` of `total` is done; `title` its title), then "done" or
// "cancelled". The movie's cancel commands are `cancelImport` and `cancelExport`. The
// removable drives' page imports its books through Drop as well.
class ImportExport {
 public:
  using Args = std::optional<bridge::ArgumentDocument>;

  // `refreshBooks` re-sends the book list of category 0. The database, the services and
  // the host must outlive the object.
  ImportExport(LibraryDb& db, const app::AppServices& services, LibraryHost& host, std::function<void()> refreshBooks);
  ~ImportExport();
  ImportExport(const ImportExport&) = delete;
  ImportExport& operator=(const ImportExport&) = delete;

  void AddCommands(bridge::CommandTable& table);

  // Commands of the main movie.
  void ToImport();
  void ImportFolder();
  void ToExport(const Args& args);
  // Files and folders dropped on the main window: files as toImport takes them,
  // folders as importfolder does.
  void Drop(const std::vector<std::string>& paths);
  // Stops the running job after the book in hand.
  void Cancel();
  // The movie's `chooseEncoding` (pxp `id`), and the closing notice of an import whose
  // texts' sets were guessed: the sets the book's kept text reads in, each with its
  // opening words, in a choice dialog; the one chosen converts the text again as a job
  // of its own, whose book replaces the old one's pages in place (the same row and id,
  // its title, place, bookmarks and notes kept).
  void ChooseEncoding(std::uint32_t bookId);

  // Ends the running job and waits for its worker (the main window's shutdown).
  void Stop();
  bool Busy() const { return job_ != nullptr; }

  // Starts a job without a dialog (the commands' second half).
  struct Source {
    std::string path;
    bookfile::FileType type = bookfile::FileType::kUnknown;  // kUnknown for a folder
    // A file whose title and author are known better than the file says (a catalog's
    // entry): they replace the file's in its record when not empty.
    std::string title = {};
    std::string author = {};
    // Told on the user-interface thread once the file's book has been applied (its
    // record) or not (null: refused, declined or cancelled).
    std::function<void(const BookRecord*)> onApplied = {};
  };
  // `skipped`: files already passed over for their kind (a drop's).
  void StartImport(std::vector<Source> sources, std::uint32_t skipped = 0);
  // Converts the book's kept text again in `encoding`.
  void StartReconvert(const BookRecord& book, const std::string& keptText, const std::string& encoding);
  void StartExport(std::vector<ExportStep> steps);

 private:
  struct Job;
  struct Step;
  struct Inbox;

  bool RefuseWhileBusy();
  struct Reconversion {
    std::uint32_t bookId = 0, resid = 0;
    std::string encoding;
  };
  void RunImport(std::vector<Source> sources, std::uint32_t skipped, std::optional<Reconversion> again);
  // ChooseEncoding once the loop is back (never inside a job's last step).
  void PostChooseEncoding(std::uint32_t bookId);
  std::string StartFolder(const std::string& last) const;
  // The folder dialog for a purpose, starting where that purpose last ended; `last`
  // (a setting) takes the choice.
  std::optional<std::string> ChooseFolder(const char16_t* title, std::string* last);
  void StartJob(bool isExport, std::function<void(Job&)> work);
  void OnStep(Step step);
  void Pump();
  void Handle(Step& step, bool inBatch);
  // `percent`: of the file being converted ("convert"), or none.
  void Progress(const char* state, const std::string& title = {}, int percent = -1);
  void Finish(bool cancelled);

  LibraryDb& db_;
  const app::AppServices& services_;
  LibraryHost& host_;
  std::function<void()> refreshBooks_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Job> job_;
  std::thread worker_;
  std::deque<Step> queue_;
  bool pumping_ = false;
  bool pumpPosted_ = false;
  // Error reports of a batch, shown once its transaction is committed.
  std::vector<std::pair<std::u16string, int>> deferredErrors_;
  bool stopped_ = false;
  std::uint32_t count_ = 0;
  std::uint32_t total_ = 0;
  std::uint32_t imported_ = 0;          // books that went in
  std::uint32_t skipped_ = 0;           // files passed over for their kind
  std::vector<std::string> refused_;    // messages of files not imported
  std::vector<std::string> notes_;      // what the converter said of books that went in
  std::vector<std::uint32_t> guessed_;  // books that went in whose texts' sets were guessed
  std::deque<std::uint32_t> toChoose_;  // the user asked to choose a set for these, one after another
  // The running import's onApplied of each source, by the source's place.
  std::vector<std::function<void(const BookRecord*)>> appliedHooks_;
};

}  // namespace library
