// The three-way merge of one book: base (last agreed), this library, the server's file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sync/Merge.h"

namespace readingsync {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

int counter = 0;
std::string NextId() { return "new" + std::to_string(++counter); }

library::RemarkRecord Note(std::uint32_t page, std::uint32_t markid, const std::string& text) {
  library::RemarkRecord r;
  r.bookid = 1000;
  r.page = page;
  r.markid = markid;
  r.text = text;
  return r;
}

LocalBook Book() {
  LocalBook b;
  b.id = 1000;
  b.key = "r7";
  return b;
}

// The base after a sync of `local` with an empty server: what both sides then hold.
BookFile Agreed(const LocalBook& local, std::int64_t when) {
  BookFile base;
  base.book = local.key;
  auto records = LocalRecords(base, local, when, NextId);
  MergeResult m = Merge(base, records, nullptr, when, NextId);
  (void)ChangesForLibrary(m.merged, local);
  return m.merged;
}

const Record* Find(const BookFile& f, Kind kind, const std::string& text = {}) {
  for (const auto& r : f.records)
    if (r.kind == kind && !r.gone && (text.empty() || r.text == text)) return &r;
  return nullptr;
}

Record* NoteIn(BookFile& f, const std::string& text) {
  for (auto& r : f.records)
    if (r.kind == Kind::kNote && r.text == text) return &r;
  return nullptr;
}

TEST(Merge, ChangeOnOneSideOnlyTakesThatSide) {
  LocalBook here = Book();
  here.remarks = {Note(3, 1, "mine")};
  const BookFile base = Agreed(here, kNow - 5000);

  // Edited here, server unchanged: the server's file is rewritten, the library stays.
  LocalBook edited = here;
  edited.remarks[0].text = "mine, edited";
  MergeResult m = Merge(base, LocalRecords(base, edited, kNow, NextId), nullptr, kNow, NextId);
  EXPECT_TRUE(m.writeRemote);
  EXPECT_TRUE(ChangesForLibrary(m.merged, edited).Empty());
  EXPECT_NE(Find(m.merged, Kind::kNote, "mine, edited"), nullptr);

  // Edited there, unchanged here: the library takes it, the server's file stays.
  BookFile remote = base;
  NoteIn(remote, "mine")->text = "theirs";
  NoteIn(remote, "theirs")->time = kNow - 100;
  m = Merge(base, LocalRecords(base, here, kNow, NextId), &remote, kNow, NextId);
  EXPECT_FALSE(m.writeRemote);
  auto changes = ChangesForLibrary(m.merged, here);
  ASSERT_EQ(changes.saveRemarks.size(), 1u);
  EXPECT_EQ(changes.saveRemarks[0].text, "theirs");
  EXPECT_EQ(changes.saveRemarks[0].markid, 1u);  // the same row
  EXPECT_TRUE(m.conflicts.empty());
}

TEST(Merge, NewRecordsFromTheServerGetFreeNumbers) {
  LocalBook here = Book();
  here.remarks = {Note(3, 4, "mine")};
  const BookFile base = Agreed(here, kNow - 5000);
  BookFile remote = base;
  Record theirs;
  theirs.id = "their1";
  theirs.kind = Kind::kNote;
  theirs.time = kNow - 10;
  theirs.page = 3;  // the same page, and the other machine numbered it 4 too
  theirs.text = "theirs";
  remote.records.push_back(theirs);
  Record line;
  line.id = "their2";
  line.kind = Kind::kLine;
  line.time = kNow - 10;
  line.page = 8;
  line.lx = "1";
  remote.records.push_back(line);
  MergeResult m = Merge(base, LocalRecords(base, here, kNow, NextId), &remote, kNow, NextId);
  auto changes = ChangesForLibrary(m.merged, here);
  ASSERT_EQ(changes.addRemarks.size(), 1u);
  EXPECT_EQ(changes.addRemarks[0].markid, 5u);
  EXPECT_EQ(changes.addRemarks[0].text, "theirs");
  ASSERT_EQ(changes.addLines.size(), 1u);
  EXPECT_EQ(changes.addLines[0].pageno, 8u);
  EXPECT_EQ(NoteIn(m.merged, "theirs")->at, "3:5");  // the base remembers the row
}

TEST(Merge, SameRecordChangedOnBothSidesKeepsTheLaterAndACopyOfTheEarlier) {
  LocalBook here = Book();
  here.remarks = {Note(3, 1, "original")};
  here.curpage = 10;
  const BookFile base = Agreed(here, kNow - 5000);

  LocalBook edited = here;
  edited.remarks[0].text = "edited here";  // detected now
  edited.curpage = 20;
  BookFile remote = base;
  NoteIn(remote, "original")->time = kNow - 1000;  // edited there earlier
  NoteIn(remote, "original")->text = "edited there";
  for (auto& r : remote.records)
    if (r.kind == Kind::kPosition) {
      r.page = 30;
      r.time = kNow + 1000;  // moved there later
    }
  MergeResult m = Merge(base, LocalRecords(base, edited, kNow, NextId), &remote, kNow, NextId);
  EXPECT_TRUE(m.writeRemote);
  EXPECT_EQ(m.conflicts.size(), 2u);
  ASSERT_NE(Find(m.merged, Kind::kNote, "edited here"), nullptr);
  const Record* copy = Find(m.merged, Kind::kNote, std::string(kConflictMark) + "edited there");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->page, 3u);
  EXPECT_EQ(Find(m.merged, Kind::kPosition)->page, 30u);
  auto changes = ChangesForLibrary(m.merged, edited);
  EXPECT_TRUE(changes.setCurpage);
  EXPECT_EQ(changes.curpage, 30u);
  ASSERT_EQ(changes.addRemarks.size(), 1u);  // the copy, as a note of its own
  EXPECT_EQ(changes.addRemarks[0].markid, 2u);
}

TEST(Merge, DeletionsTravelAndExpiredTombstonesStillDelete) {
  LocalBook here = Book();
  here.remarks = {Note(3, 1, "a"), Note(4, 2, "b")};
  here.labels = {9};
  const BookFile base = Agreed(here, kNow - 5000);

  // There: "a" deleted (tombstone), "b" deleted long ago (no trace left), bookmark kept.
  BookFile remote = base;
  NoteIn(remote, "a")->gone = true;
  NoteIn(remote, "a")->time = kNow - 10;
  std::erase_if(remote.records, [](const Record& r) { return r.kind == Kind::kNote && r.text == "b"; });
  MergeResult m = Merge(base, LocalRecords(base, here, kNow, NextId), &remote, kNow, NextId);
  auto changes = ChangesForLibrary(m.merged, here);
  EXPECT_EQ(changes.removeRemarks.size(), 2u);
  EXPECT_TRUE(changes.removeLabels.empty());

  // Deleted here: the server gets tombstones, which go once old enough.
  LocalBook emptied = here;
  emptied.remarks.clear();
  m = Merge(base, LocalRecords(base, emptied, kNow, NextId), nullptr, kNow, NextId);
  EXPECT_TRUE(m.writeRemote);
  EXPECT_EQ(std::count_if(m.merged.records.begin(), m.merged.records.end(), [](const Record& r) { return r.gone; }), 2);
  DropOldTombstones(m.merged, kNow + (kTombstoneDays + 1) * 86'400'000LL);
  EXPECT_TRUE(std::none_of(m.merged.records.begin(), m.merged.records.end(), [](const Record& r) { return r.gone; }));
}

TEST(Merge, AMachineThatJustGotTheBookTakesTheOthersState) {
  // The other machine's state, never seen here; this library has the book unread, and
  // holds by chance the same bookmark.
  LocalBook there = Book();
  there.curpage = 77;
  there.categoryName = "小说";
  there.labels = {5};
  there.remarks = {Note(6, 1, "n")};
  const BookFile remote = Agreed(there, kNow - 9000);

  LocalBook here = Book();
  here.labels = {5};
  BookFile base;
  base.book = "r7";
  MergeResult m = Merge(base, LocalRecords(base, here, kNow, NextId), &remote, kNow, NextId);
  EXPECT_FALSE(m.writeRemote);  // nothing here that the server lacks
  auto changes = ChangesForLibrary(m.merged, here);
  EXPECT_TRUE(changes.setCurpage);
  EXPECT_EQ(changes.curpage, 77u);
  EXPECT_TRUE(changes.setCategory);
  EXPECT_EQ(changes.categoryName, "小说");
  EXPECT_TRUE(changes.addLabels.empty());  // one bookmark, not two
  EXPECT_EQ(changes.addRemarks.size(), 1u);
}

// A converted book read at 28 here while the other machine reads it at 20: the fake
// layout puts character n on page n / 30.
TEST(Merge, MarksOfAnotherLayoutArePlacedByTheirAnchorsAndStayPut) {
  LocalBook here = Book();
  here.layout = "28,1,1";
  here.curpage = 4;
  here.anchors["position|book"] = "120";
  const BookFile base = Agreed(here, kNow - 5000);

  BookFile remote = base;
  Record theirs;
  theirs.id = "their1";
  theirs.kind = Kind::kNote;
  theirs.time = kNow - 10;
  theirs.page = 50;
  theirs.x = 70;
  theirs.text = "by the mill";
  theirs.anchor = "900";
  theirs.layout = "20,1,1";
  Record sameLayout = theirs;  // of this machine's layout: taken as it is
  sameLayout.id = "their2";
  sameLayout.page = 8;
  sameLayout.text = "at 28 too";
  sameLayout.anchor = "4000";
  sameLayout.layout = "28,1,1";
  remote.records.push_back(theirs);
  remote.records.push_back(sameLayout);
  int asked = 0;
  const PlaceFn place = [&](std::vector<lxb::MarkPlace>& marks) {
    for (auto& m : marks) {
      EXPECT_TRUE(m.anchored);
      m.page = static_cast<std::uint32_t>(m.offset / 30);
      m.x = 12.4;
      m.y = 33.6;
      ++asked;
    }
    return true;
  };
  MergeResult m = Merge(base, LocalRecords(base, here, kNow, NextId), &remote, kNow, NextId);
  auto placed = PlaceHere(m.merged, here, place);
  EXPECT_EQ(asked, 1);
  auto changes = ChangesForLibrary(m.merged, here, placed);
  ASSERT_EQ(changes.addRemarks.size(), 2u);
  std::sort(changes.addRemarks.begin(), changes.addRemarks.end(),
            [](const auto& a, const auto& b) { return a.page < b.page; });
  EXPECT_EQ(changes.addRemarks[0].page, 8u);
  EXPECT_EQ(changes.addRemarks[0].markx, 70);
  EXPECT_EQ(changes.addRemarks[1].page, 30u);
  EXPECT_EQ(changes.addRemarks[1].markx, 12);
  EXPECT_EQ(changes.addRemarks[1].marky, 34);
  // The anchors of the new rows are kept, with the layout in the last-read page's.
  ASSERT_TRUE(changes.setAnchors);
  const std::vector<library::SyncAnchor> anchors{
      {1, 8, 2, "70,0", 4000, 0}, {1, 30, 1, "12,34", 900, 0}, {3, 4, 0, "28,1,1", 120, 0}};
  EXPECT_EQ(changes.anchors, anchors);
  EXPECT_EQ(NoteIn(m.merged, "by the mill")->page, 50u);  // the file keeps the other's page

  // Next time the row here stands on the same words: nothing to write or to move,
  // although its page is not the server's.
  LocalBook after = here;
  after.remarks = {changes.addRemarks[1], changes.addRemarks[0]};
  after.anchors["note|30:1"] = "900";
  after.anchors["note|8:2"] = "4000";
  after.storedAnchors = anchors;
  const BookFile agreed = m.merged;
  asked = 0;
  MergeResult again = Merge(agreed, LocalRecords(agreed, after, kNow + 10, NextId), nullptr, kNow + 10, NextId);
  EXPECT_FALSE(again.writeRemote);
  EXPECT_TRUE(ChangesForLibrary(again.merged, after, PlaceHere(again.merged, after, place)).Empty());
  EXPECT_EQ(asked, 0);

  // Moved here to other words, it goes out with this layout's page and anchor.
  after.remarks[0].marky = 80;
  after.anchors["note|30:1"] = "950";
  MergeResult moved = Merge(agreed, LocalRecords(agreed, after, kNow + 20, NextId), nullptr, kNow + 20, NextId);
  EXPECT_TRUE(moved.writeRemote);
  const Record* out = Find(moved.merged, Kind::kNote, "by the mill");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->page, 30u);
  EXPECT_EQ(out->anchor, "950");
  EXPECT_EQ(out->layout, "28,1,1");
}

// A mark synced before it had an anchor gets one once, with its own time: no later
// change elsewhere loses to it.
TEST(Merge, AnAnchorFoundLaterGoesOutOnceWithTheMarksTime) {
  LocalBook here = Book();
  here.labels = {40};
  const BookFile base = Agreed(here, kNow - 5000);
  here.layout = "20,1,1";
  here.anchors["mark|40"] = "5200";
  MergeResult m = Merge(base, LocalRecords(base, here, kNow, NextId), nullptr, kNow, NextId);
  EXPECT_TRUE(m.writeRemote);
  const Record* mark = Find(m.merged, Kind::kMark);
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->anchor + "|" + mark->layout, "5200|20,1,1");
  EXPECT_EQ(mark->time, kNow - 5000);
  MergeResult again = Merge(m.merged, LocalRecords(m.merged, here, kNow + 1, NextId), nullptr, kNow + 1, NextId);
  EXPECT_FALSE(again.writeRemote);
}

TEST(Merge, AMarkThatCannotBePlacedKeepsItsPage) {
  LocalBook here = Book();
  here.layout = "28,1,1";
  const BookFile base = Agreed(here, kNow - 5000);
  BookFile remote = base;
  Record theirs;
  theirs.id = "their1";
  theirs.kind = Kind::kMark;
  theirs.time = kNow - 10;
  theirs.page = 50;
  theirs.anchor = "900";
  theirs.layout = "20,1,1";
  remote.records.push_back(theirs);
  MergeResult m = Merge(base, LocalRecords(base, here, kNow, NextId), &remote, kNow, NextId);
  auto placed = PlaceHere(m.merged, here, [](std::vector<lxb::MarkPlace>&) { return false; });
  EXPECT_TRUE(placed.empty());
  auto changes = ChangesForLibrary(m.merged, here, placed);
  EXPECT_EQ(changes.addLabels, std::vector<std::uint32_t>{50});
  // Its anchor is of another layout: not one this library could trust for page 50.
  const std::vector<library::SyncAnchor> positionOnly{{3, 0, 0, "28,1,1", 0, 0}};
  EXPECT_EQ(changes.anchors, positionOnly);
}

}  // namespace
}  // namespace readingsync
