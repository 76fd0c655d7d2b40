/*
 * Merges one book's reading records (bookmarks, notes, lines, last-read page, category, bin)
 * between this machine's library and the server's file. LocalRecords compares the library's rows
 * with the base, the state both sides last shared, and Merge weighs the result against the
 * server's records. PlaceHere then finds pages for records that come from another layout, and
 * ChangesForLibrary turns the merged file into row edits. Throughout, `id` names a record across
 * machines, while `at` names its row in this library and is empty when it has none.
 */
#include "sync/Merge.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace readingsync {
namespace {

// Record times and `now` are in milliseconds, so the tombstone age is too.
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

// Kinds with one record per book: the id is the kind's name and the row is "book", so they are not
// matched by row as the others are.
bool Singleton(Kind kind) { return kind == Kind::kPosition || kind == Kind::kCategory || kind == Kind::kBin; }

// Page 12, number 3 gives "12:3"; PageAndNumber takes it apart again.
std::string NoteAt(std::uint32_t page, std::uint32_t number) {
  return std::to_string(page) + ':' + std::to_string(number);
}

// The later of two changes; equal times fall to the larger text, so both machines
// would pick the same one.
const Record* Later(const Record* a, const Record* b) {
  if (a->time != b->time) return a->time > b->time ? a : b;
  // Each record goes alone into a file so that Canonical can turn it into comparable text.
  BookFile fa, fb;
  fa.records = {*a};
  fb.records = {*b};
  return Canonical(fa) >= Canonical(fb) ? a : b;
}

}  // namespace

std::string RowKey(Kind kind, const std::string& at) { return std::string(KindName(kind)) + '|' + at; }

// ChangesForLibrary compares the anchor list with the stored one element by element, so both must
// be in this one order or equal lists would look changed.
void SortAnchors(std::vector<library::SyncAnchor>& anchors) {
  std::sort(anchors.begin(), anchors.end(), [](const library::SyncAnchor& a, const library::SyncAnchor& b) {
    return std::tie(a.kind, a.page, a.id, a.place, a.offset, a.length) <
           std::tie(b.kind, b.page, b.id, b.place, b.offset, b.length);
  });
}

// Writes 64 random bits as 16 hex digits, filled from the right, so small values keep their
// leading zeros. The engine is one per thread and needs no lock.
std::string RandomRecordId() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::uint64_t v = engine();
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) id[i] = hex[v & 15];
  return id;
}

// Rebuilds the records from the library's rows. A row the base knows keeps its id, and also its
// time if the content is the same; a new or edited row is stamped `now`, and a base record whose
// row has disappeared becomes a tombstone.
std::vector<Record> LocalRecords(const BookFile& base, const LocalBook& local, std::int64_t now, const NewId& newId) {
  std::map<std::string, const Record*> byRow;
  std::map<std::string, const Record*> byId;
  for (const auto& r : base.records) {
    byId[r.id] = &r;
    // Only live records with a row can be matched; of two that claim the same row, the first is
    // kept.
    if (!r.gone && !Singleton(r.kind) && !r.at.empty()) byRow.emplace(RowKey(r.kind, r.at), &r);
  }
  // Ids already given out. This stops two rows from taking the same record, and whatever base id
  // is not in here at the end has lost its row.
  std::set<std::string> used;
  std::vector<Record> out;
  auto anchorOf = [&](Record& r) {
    auto a = local.anchors.find(RowKey(r.kind, r.at));
    // An offset means something only together with the layout the page belongs to, so a record
    // gets both or neither.
    if (a == local.anchors.end() || local.layout.empty()) return;
    r.anchor = a->second;
    r.layout = local.layout;
  };
  auto take = [&](Record r) {
    anchorOf(r);
    auto it = byRow.find(RowKey(r.kind, r.at));
    if (it != byRow.end() && !used.count(it->second->id)) {
      const Record& b = *it->second;
      r.id = b.id;
      // Keeping the old time matters: stamped `now`, an untouched row would look newer than a real
      // edit made on another machine.
      r.time = r.SameContent(b) ? b.time : now;
    } else {
      r.id = newId();
      r.time = now;
    }
    used.insert(r.id);
    out.push_back(std::move(r));
  };

  // The set drops repeated labels, so a page gives one mark record.
  std::set<std::uint32_t> pages(local.labels.begin(), local.labels.end());
  for (std::uint32_t page : pages) {
    Record r;
    r.kind = Kind::kMark;
    r.page = page;
    r.at = std::to_string(page);
    take(std::move(r));
  }
  for (const auto& n : local.remarks) {
    Record r;
    r.kind = Kind::kNote;
    r.page = n.page;
    r.x = n.markx;
    r.y = n.marky;
    r.text = n.text;
    r.at = NoteAt(n.page, n.markid);
    take(std::move(r));
  }
  for (const auto& l : local.lines) {
    Record r;
    r.kind = Kind::kLine;
    r.page = l.pageno;
    r.lx = l.x;
    r.ly = l.y;
    r.lwidth = l.width;
    r.lstyle = l.style;
    r.lcolor = l.color;
    r.at = NoteAt(l.pageno, l.lineid);
    take(std::move(r));
  }

  // The book-wide records. Never set (page 0, no category, not in the bin) counts as
  // no change at all, so a machine that just got the book does not undo the others.
  auto single = [&](Record r, bool initial) {
    // A fixed id lets every machine's record for this kind meet in Merge without any matching.
    r.id = KindName(r.kind);
    r.at = "book";
    if (r.kind == Kind::kPosition) anchorOf(r);
    auto it = byId.find(r.id);
    if (it != byId.end() && !it->second->gone) {
      r.time = r.SameContent(*it->second) ? it->second->time : now;
    } else {
      // Time 0 marks a value never set here. Merge does not count it as a change when the base has
      // no such record, so a current page of 0 cannot push aside the server's page 40.
      r.time = initial ? 0 : now;
    }
    used.insert(r.id);
    out.push_back(std::move(r));
  };
  Record position;
  position.kind = Kind::kPosition;
  position.page = local.curpage;
  single(std::move(position), local.curpage == 0);
  Record category;
  category.kind = Kind::kCategory;
  category.text = local.categoryName;
  single(std::move(category), local.categoryName.empty());
  Record bin;
  bin.kind = Kind::kBin;
  bin.value = local.discard ? 1 : 0;
  single(std::move(bin), bin.value == 0);

  // A deletion is stamped `now` once. A record that was already a tombstone keeps its time, or it
  // would never grow old enough to be dropped.
  for (const auto& b : base.records) {
    if (used.count(b.id)) continue;
    Record r = b;
    r.at.clear();
    if (!r.gone) {
      r.gone = true;  // its row is gone from the library
      r.time = now;
    }
    used.insert(r.id);
    out.push_back(std::move(r));
  }
  return out;
}

// A three-way merge by id: the side that differs from the base wins, and if both differ the later
// change does. A null `remote` means there is no server file to weigh, so the base stands in for
// it and only local changes count.
MergeResult Merge(const BookFile& base, const std::vector<Record>& localIn, const BookFile* remote, std::int64_t now,
                  const NewId& newId) {
  MergeResult result;
  result.merged.book = base.book;
  result.merged.title = base.title;
  std::map<std::string, const Record*> B, R;
  for (const auto& r : base.records) B[r.id] = &r;
  if (remote) {
    for (const auto& r : remote->records) R[r.id] = &r;
  }

  // A record new here and one new there with the same content are one record: the
  // server's id is kept (both machines made the same bookmark, or this machine's
  // library already holds what an interrupted sync brought).
  std::vector<Record> local = localIn;
  std::set<std::string> taken;  // ids a local record has, or has been matched to
  for (const auto& l : local) taken.insert(l.id);
  std::vector<const Record*> fresh;  // records new on the server
  for (const auto& entry : R)
    if (!entry.second->gone && !B.count(entry.first) && !taken.count(entry.first)) fresh.push_back(entry.second);
  for (auto& l : local) {
    if (fresh.empty()) break;
    // Only records new on this side may take over a server id; one known to the base or the server
    // already has its counterpart.
    if (l.gone || B.count(l.id) || R.count(l.id)) continue;
    for (const Record*& r : fresh) {
      if (!r || !r->SameContent(l)) continue;
      l.id = r->id;
      l.time = r->time;
      // Each server record is used up by one match, so two identical notes here need two there to
      // pair with.
      r = nullptr;
      break;
    }
  }
  // Built only now, so that it holds the ids taken over above.
  std::map<std::string, const Record*> L;
  for (const auto& r : local) L[r.id] = &r;

  std::set<std::string> ids;
  for (const auto& m : {&B, &L, &R})
    for (const auto& [id, r] : *m) ids.insert(id);

  std::vector<Record>& out = result.merged.records;
  for (const auto& id : ids) {
    const Record* b = B.count(id) ? B[id] : nullptr;
    const Record* l = L.count(id) ? L[id] : nullptr;
    const Record* r = remote ? (R.count(id) ? R[id] : nullptr) : b;
    // Declared outside the block below because `r` may point to it until the end of this round.
    Record expired;
    if (remote && !r && b) {
      // Gone from the server's file although both sides had it: deleted there and
      // its tombstone since dropped.
      expired = *b;
      // The time stays that of the base, so a local edit made since then is later and brings the
      // record back, while an untouched one is deleted here too.
      expired.gone = true;
      expired.at.clear();
      r = &expired;
    }
    // A book-wide record never set here (time 0) is no change to weigh against another's.
    const bool lChanged = l && !(b && l->SameState(*b)) && !(!b && l->time == 0);
    const bool rChanged = r && !(b && r->SameState(*b));
    // Rows belong to this library, so whichever side's content wins, the record keeps the local
    // row. Without it ChangesForLibrary would remove that row and add a new one.
    const std::string at = l && !l->gone ? l->at : std::string();
    Record res;
    if (!rChanged && l && !lChanged && r) {
      // The same state on both sides: the server's copy stays as it is (in another
      // layout it has another page, and that is no change), unless this side can give
      // it the anchor it went out without.
      res = r->anchor.empty() && !l->anchor.empty() && !l->gone ? *l : *r;
      res.at = at;
    } else if (!rChanged) {
      // Only this side changed, or the server has no such record.
      res = l ? *l : (r ? *r : *b);
    } else if (!lChanged) {
      res = *r;
      res.at = at;
    } else if (l->SameState(*r)) {
      res = *r;  // the same on both sides: the server's copy stays as it is
      res.at = at;
    } else {
      // The later record wins whole; fields of the two are not mixed.
      const Record* winner = Later(l, r);
      const Record* loser = winner == l ? r : l;
      res = *winner;
      res.at = at;
      result.conflicts.push_back(std::string(KindName(res.kind)) + ' ' + id + ": " +
                                 (winner == l ? "kept this machine's later change" : "kept the server's later change"));
      // A losing note is kept as a copy when its text would otherwise be lost: "a" against "b"
      // leaves both, while two notes that differ only in position leave just the winner. A
      // deletion that loses needs no copy.
      if (!loser->gone && loser->kind == Kind::kNote && (winner->gone || winner->text != loser->text)) {
        Record copy = *loser;
        copy.id = newId();
        copy.time = now;
        // With no row of its own, the copy is given a new one by ChangesForLibrary.
        copy.at.clear();
        // Moved a little, so that it does not lie exactly on a winner at the same spot.
        copy.y += 6;
        // The mark is put in front once, so a copy that loses again does not collect several.
        if (copy.text.rfind(kConflictMark, 0) != 0) copy.text = kConflictMark + copy.text;
        out.push_back(std::move(copy));
      }
    }
    if (res.gone) res.at.clear();
    out.push_back(std::move(res));
  }
  // Dropped before the comparison below, so that expired tombstones also cause the server's file
  // to be written.
  DropOldTombstones(result.merged, now);
  // Conflict copies went in with new ids, which broke the id order of the loop.
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.id < b.id; });
  result.writeRemote = Canonical(result.merged) != Canonical(remote ? *remote : base);
  return result;
}

// Live records stay whatever their age. A tombstone may go because Merge reads a record that the
// base has and the server lacks as deleted.
void DropOldTombstones(BookFile& file, std::int64_t now) {
  const std::int64_t cutoff = now - kTombstoneDays * kDayMs;
  std::erase_if(file.records, [&](const Record& r) { return r.gone && r.time < cutoff; });
}

// Covers the records only; a different book or title alone does not make two files differ.
std::string Canonical(const BookFile& file) {
  BookFile copy;
  copy.records = file.records;
  return WriteBookFile(copy, false);
}

namespace {

// Line places are kept and compared as text, so they need one fixed form: 12.5 becomes "12.50".
std::string Percent(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// Text without leading digits, or a number too large for 32 bits, gives 0.
std::uint32_t Number(std::string_view text) {
  std::uint32_t v = 0;
  (void)std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// A row's page and number from its `at`.
std::pair<std::uint32_t, std::uint32_t> PageAndNumber(const std::string& at) {
  // "12:3" gives 12 and 3, a mark's "12" gives 12 and 0, and the position's "book" gives 0 and 0.
  const std::size_t colon = at.find(':');
  if (colon == std::string::npos) return {Number(at), 0};
  return {Number(std::string_view(at).substr(0, colon)), Number(std::string_view(at).substr(colon + 1))};
}

// These numbers are stored with the library's anchors and are part of their sort order;
// AnchorsHere writes the position's 3 directly.
int AnchorKind(Kind kind) {
  switch (kind) {
    case Kind::kMark:
      return 0;
    case Kind::kNote:
      return 1;
    case Kind::kLine:
      return 2;
    default:
      return 3;
  }
}

// The place text the library keeps with a row's anchor.
std::string PlaceText(const Record& r) {
  // Marks and the position have no place beyond their page, so their text is empty.
  if (r.kind == Kind::kNote) return std::to_string(r.x) + ',' + std::to_string(r.y);
  if (r.kind == Kind::kLine) return r.lx + ',' + r.ly + ',' + r.lwidth;
  return {};
}

// The row's page and place as a record; false when the library has no such row.
bool RowPlace(const LocalBook& local, Kind kind, const std::string& at, Record& out) {
  const auto [page, number] = PageAndNumber(at);
  out.kind = kind;
  out.page = page;
  switch (kind) {
    case Kind::kMark:
      return std::find(local.labels.begin(), local.labels.end(), page) != local.labels.end();
    case Kind::kNote:
      for (const auto& n : local.remarks)
        if (n.page == page && n.markid == number) {
          out.x = n.markx;
          out.y = n.marky;
          return true;
        }
      return false;
    case Kind::kLine:
      for (const auto& l : local.lines)
        if (l.pageno == page && l.lineid == number) {
          out.lx = l.x;
          out.ly = l.y;
          out.lwidth = l.width;
          return true;
        }
      return false;
    case Kind::kPosition:
      // "book" holds no page number, so the page comes from the book itself.
      out.page = local.curpage;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns, by record id, copies of the records with their page and place in this library's layout.
// A record that is left out needs no move or could not be placed.
std::map<std::string, Record> PlaceHere(const BookFile& merged, const LocalBook& local, const PlaceFn& place) {
  std::map<std::string, Record> placed;
  if (local.layout.empty()) return placed;
  std::vector<const Record*> asked;
  std::vector<lxb::MarkPlace> marks;
  for (const auto& r : merged.records) {
    if (r.gone || r.anchor.empty() || r.layout.empty() || r.layout == local.layout) continue;
    if (r.kind != Kind::kMark && r.kind != Kind::kNote && r.kind != Kind::kLine && r.kind != Kind::kPosition) continue;
    std::uint64_t offset = 0, length = 0;
    if (!ParseAnchor(r.anchor, offset, length)) continue;
    // A row here on the same words stays where it is.
    const std::string at = r.kind == Kind::kPosition ? std::string("book") : r.at;
    // The same anchor means the same words, so the row's present place is taken rather than
    // computed again, which could shift it slightly. If the row is not found, the record is placed
    // like the others.
    if (auto a = local.anchors.find(RowKey(r.kind, at));
        !at.empty() && a != local.anchors.end() && a->second == r.anchor) {
      Record row;
      if (RowPlace(local, r.kind, at, row)) {
        Record here = r;
        here.page = row.page;
        here.x = row.x;
        here.y = row.y;
        here.lx = row.lx;
        here.ly = row.ly;
        here.lwidth = row.lwidth;
        here.layout = local.layout;
        placed.emplace(r.id, std::move(here));
        continue;
      }
    }
    lxb::MarkPlace m;
    m.kind = r.kind == Kind::kMark   ? lxb::MarkPlace::kLabel
             : r.kind == Kind::kNote ? lxb::MarkPlace::kRemark
             : r.kind == Kind::kLine ? lxb::MarkPlace::kLine
                                     : lxb::MarkPlace::kCurPage;
    m.anchored = true;
    m.offset = offset;
    m.length = length;
    // `asked` and `marks` grow together; the index alone ties an answer to its record.
    asked.push_back(&r);
    marks.push_back(m);
  }
  // `place` fills in the marks themselves. If it fails, the rows settled above are still returned.
  if (marks.empty() || !place || !place(marks) || marks.size() != asked.size()) return placed;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    Record here = *asked[i];
    const lxb::MarkPlace& m = marks[i];
    // Page 0 means no place was found; ChangesForLibrary then uses the page the record came with.
    if (m.page == 0) continue;
    here.page = m.page;
    if (here.kind == Kind::kNote) {
      here.x = static_cast<std::int32_t>(std::lround(m.x));
      here.y = static_cast<std::int32_t>(std::lround(m.y));
    } else if (here.kind == Kind::kLine) {
      here.lx = Percent(m.x);
      here.ly = Percent(m.y);
      here.lwidth = Percent(m.width);
    }
    here.layout = local.layout;
    placed.emplace(here.id, std::move(here));
  }
  return placed;
}

namespace {

// The anchors of the book's rows once `c` is applied: a record's own where it is of
// this layout, else the row's while the row stays where it was. The last-read page's
// is always there, for its place names the layout the rows are in (without a known
// offset on page 0, which no reading place has).
std::vector<library::SyncAnchor> AnchorsHere(const BookFile& merged, const LocalBook& local,
                                             const library::SyncBookChanges& c) {
  std::vector<library::SyncAnchor> out;
  library::SyncAnchor position{3, 0, 0, local.layout, 0, 0};
  // The page as it will be once the changes are applied, not as it is now.
  const std::uint32_t curpage = c.setCurpage ? c.curpage : local.curpage;
  for (const auto& r : merged.records) {
    if (r.gone || r.kind == Kind::kCategory || r.kind == Kind::kBin) continue;
    const std::string at = r.kind == Kind::kPosition ? std::string("book") : r.at;
    if (at.empty()) continue;
    std::string anchor;
    if (!r.anchor.empty() && r.layout == local.layout) {
      anchor = r.anchor;
    } else if (auto a = local.anchors.find(RowKey(r.kind, at)); a != local.anchors.end()) {
      Record row;
      // The old anchor still holds only if the row is on the record's page and at its place; a
      // note the sync has moved no longer sits at those words.
      if (RowPlace(local, r.kind, at, row) && row.page == (r.kind == Kind::kPosition ? curpage : r.page) &&
          PlaceText(row) == PlaceText(r))
        anchor = a->second;
    }
    std::uint64_t offset = 0, length = 0;
    if (anchor.empty() || !ParseAnchor(anchor, offset, length)) continue;
    if (r.kind == Kind::kPosition) {
      position = {3, curpage, 0, local.layout, offset, 0};
      continue;
    }
    const auto [page, number] = PageAndNumber(at);
    out.push_back({AnchorKind(r.kind), page, r.kind == Kind::kMark ? 0 : number, PlaceText(r), offset, length});
  }
  out.push_back(position);
  SortAnchors(out);
  return out;
}

}  // namespace

// Works out the row edits that bring the library to the merged state. Only `at` is written back to
// `mergedFile`; pages and places found for this layout stay out of it, so the file keeps them as
// merged.
library::SyncBookChanges ChangesForLibrary(BookFile& mergedFile, const LocalBook& local,
                                           const std::map<std::string, Record>& placed) {
  // The records as this layout has them; their rows (`at`) go back to the merged file.
  BookFile work = mergedFile;
  for (auto& r : work.records)
    if (auto it = placed.find(r.id); it != placed.end() && !r.gone) {
      const std::string at = r.at;
      r = it->second;
      r.at = at;
    }
  BookFile& merged = work;
  library::SyncBookChanges c;
  std::map<std::string, Record*> live;  // by kind and row
  std::vector<Record*> homeless;
  for (auto& r : merged.records) {
    if (r.gone) continue;
    if (Singleton(r.kind)) {
      r.at = "book";
      if (r.kind == Kind::kPosition && r.page != local.curpage) {
        c.setCurpage = true;
        c.curpage = r.page;
      } else if (r.kind == Kind::kCategory && r.text != local.categoryName) {
        c.setCategory = true;
        c.categoryName = r.text;
      } else if (r.kind == Kind::kBin && r.value != (local.discard ? 1 : 0)) {
        c.setDiscard = true;
        c.discard = r.value;
      }
      continue;
    }
    // A record without a row, or a second one claiming the same row, waits here for a new row.
    if (r.at.empty() || !live.emplace(RowKey(r.kind, r.at), &r).second) homeless.push_back(&r);
  }

  // The highest numbers are taken over the whole book, rows about to be removed included, so a new
  // row cannot collide with one of them.
  std::uint32_t nextMark = 0, nextLine = 0;
  for (const auto& n : local.remarks) nextMark = std::max(nextMark, n.markid);
  for (const auto& l : local.lines) nextLine = std::max(nextLine, l.lineid);

  std::set<std::uint32_t> labelPages;
  for (std::uint32_t page : std::set<std::uint32_t>(local.labels.begin(), local.labels.end())) {
    auto it = live.find(RowKey(Kind::kMark, std::to_string(page)));
    // A label is its page, so a mark cannot be moved in place: a record with `at` "12" and page 15
    // removes label 12 and looks for a row on 15.
    if (it == live.end() || it->second->page != page) {
      c.removeLabels.push_back(page);
      if (it != live.end()) homeless.push_back(it->second);
    } else {
      labelPages.insert(page);
    }
  }
  for (const auto& n : local.remarks) {
    auto it = live.find(RowKey(Kind::kNote, NoteAt(n.page, n.markid)));
    if (it == live.end()) {
      c.removeRemarks.emplace_back(n.page, n.markid);
      continue;
    }
    const Record& r = *it->second;
    // The page is part of a note's key, so a note that changed page is removed and added again
    // under a new number.
    if (r.page != n.page) {
      c.removeRemarks.emplace_back(n.page, n.markid);
      homeless.push_back(it->second);
    } else if (r.text != n.text || r.x != n.markx || r.y != n.marky) {
      // Starts from the existing row so that fields the records do not carry are kept.
      library::RemarkRecord save = n;
      save.text = r.text;
      save.markx = r.x;
      save.marky = r.y;
      c.saveRemarks.push_back(std::move(save));
    }
  }
  for (const auto& l : local.lines) {
    auto it = live.find(RowKey(Kind::kLine, NoteAt(l.pageno, l.lineid)));
    if (it == live.end()) {
      c.removeLines.emplace_back(l.pageno, l.lineid);
      continue;
    }
    const Record& r = *it->second;
    // As with notes, a line on another page needs a new row.
    if (r.page != l.pageno) {
      c.removeLines.emplace_back(l.pageno, l.lineid);
      homeless.push_back(it->second);
    } else if (r.lx != l.x || r.ly != l.y || r.lwidth != l.width || r.lstyle != l.style || r.lcolor != l.color) {
      library::LineRecord save = l;
      save.x = r.lx;
      save.y = r.ly;
      save.width = r.lwidth;
      save.style = r.lstyle;
      save.color = r.lcolor;
      c.saveLines.push_back(std::move(save));
    }
  }

  // Records without a row get one: a free number after every number the book uses, as
  // the reader numbers its own.
  for (Record* r : homeless) {
    switch (r->kind) {
      case Kind::kMark:
        r->at = std::to_string(r->page);
        // A page holds one label, so a second mark for it shares the row and adds nothing.
        if (labelPages.insert(r->page).second) {
          // A row about to be removed stands for this record instead.
          auto gone = std::find(c.removeLabels.begin(), c.removeLabels.end(), r->page);
          // If the marks on 12 and 15 trade pages, both labels were listed for removal and both
          // are taken off the list here, so the library is not touched.
          if (gone != c.removeLabels.end()) {
            c.removeLabels.erase(gone);
          } else {
            c.addLabels.push_back(r->page);
          }
        }
        break;
      case Kind::kNote: {
        library::RemarkRecord save;
        save.bookid = local.id;
        save.page = r->page;
        save.markid = ++nextMark;
        save.text = r->text;
        save.markx = r->x;
        save.marky = r->y;
        r->at = NoteAt(save.page, save.markid);
        c.addRemarks.push_back(std::move(save));
        break;
      }
      case Kind::kLine: {
        library::LineRecord save;
        save.bookid = local.id;
        save.pageno = r->page;
        save.lineid = ++nextLine;
        save.x = r->lx;
        save.y = r->ly;
        save.width = r->lwidth;
        save.style = r->lstyle;
        save.color = r->lcolor;
        r->at = NoteAt(save.pageno, save.lineid);
        c.addLines.push_back(std::move(save));
        break;
      }
      default:
        break;
    }
  }
  // `work` began as a copy and neither list has been resized or reordered, so equal indexes are
  // the same record.
  for (std::size_t i = 0; i < merged.records.size(); ++i) mergedFile.records[i].at = merged.records[i].at;
  if (!local.layout.empty()) {
    // Runs after the new rows were numbered, so they get their anchors too.
    c.anchors = AnchorsHere(merged, local, c);
    c.setAnchors = c.anchors != local.storedAnchors;
  }
  return c;
}

}  // namespace readingsync
