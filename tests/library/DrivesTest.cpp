// The removable-drive list on a fake system: sysfs, mountinfo and a folder standing in
// for the stick's mount.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "bookfile/lxb/LxbWriter.h"
#include "bridge/Bridge.h"
#include "bridge/Xml.h"
#include "library/Drives.h"
#include "platform/headless/HeadlessBackend.h"
#include "support/Sandbox.h"

// The disk cases name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// A system with block devices, mounts and sticks, all below one folder.
class FakeSystem {
 public:
  // A new system has just its root file system, on a number no test disk uses, so a scan starts
  // from a valid mount table that holds no stick.
  explicit FakeSystem(const fs::path& root) : root_(root) {
    fs::create_directories(root_ / "sys/block");
    WriteFile(root_ / "mountinfo", "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n");
  }

  // The defaults describe one ordinary stick: disk sdb on 8:16 with partition sdb1 on 8:17. Tests
  // use designated initializers, which C++ accepts only in declaration order, so moving a field
  // here breaks the cases that name it.
  struct Disk {
    std::string name = "sdb";
    // This value brings its own newline, while AddDisk adds one to the other texts. A case that
    // changes it has to write "0\n".
    std::string removable = "1\n";
    std::string vendor = "Kingston", model = "DataTraveler";  // "-" : no such file
    std::string number = "8:16";
    std::string partitionNumber = "8:17";  // empty: no partition
    bool usbPath = false;                  // the sysfs entry is a link through a USB bus
    std::string type;
  };
  void AddDisk(const Disk& d) {
    fs::path dir = root_ / "sys/block" / d.name;
    // The files go to the long device path and sys/block gets a link to it. A scan sees the USB
    // part only when it resolves that link, while reading through the link finds the same files
    // either way.
    if (d.usbPath) {
      dir = root_ / "sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host3/block" / d.name;
      fs::create_directories(dir);
      fs::create_directory_symlink(dir, root_ / "sys/block" / d.name);
    }
    fs::create_directories(dir / "device");
    WriteFile(dir / "removable", d.removable);
    WriteFile(dir / "dev", d.number + "\n");
    // A dash leaves the file out, whereas an empty string writes a file with just a newline. The
    // two are different cases: the missing file is what gives "(NULL)" in the drive's name.
    if (d.vendor != "-") WriteFile(dir / "device/vendor", d.vendor + "\n");
    if (d.model != "-") WriteFile(dir / "device/model", d.model + "\n");
    if (!d.type.empty()) WriteFile(dir / "device/type", d.type + "\n");
    // The partition is a folder inside the disk's own, named with a 1 appended, such as sdb/sdb1.
    // Its dev number is what a mount line has to match; without it only the disk's own number can.
    if (!d.partitionNumber.empty()) {
      fs::create_directories(dir / (d.name + "1"));
      WriteFile(dir / (d.name + "1") / "dev", d.partitionNumber + "\n");
      WriteFile(dir / (d.name + "1") / "partition", "1\n");
    }
  }

  // A folder standing in for the mounted volume, listed in mountinfo.
  fs::path Mount(const std::string& number, const std::string& source, const std::string& folder = "STICK") {
    const fs::path point = root_ / "media" / folder;
    fs::create_directories(point);
    // The number ties the line to a dev file written by AddDisk. Mount("8:17", "/dev/sdb1") gives
    // "40 22 8:17 / <root>/media/STICK rw,nosuid shared:9 - vfat /dev/sdb1 rw,uid=1000". Lines
    // pile up in mounts_, so the same number may be mounted at several folders.
    mounts_ +=
        "40 22 " + number + " / " + Escape(point.string()) + " rw,nosuid shared:9 - vfat " + source + " rw,uid=1000\n";
    Write();
    return point;
  }
  // Only the mount table changes: the folder, its files and the sysfs entries stay. A list that is
  // empty afterwards therefore follows from the missing mount line and not from missing files.
  void UnmountAll() {
    mounts_.clear();
    Write();
  }

  platform::DriveRoots Roots() const { return {(root_ / "sys").string(), (root_ / "mountinfo").string()}; }

 private:
  // Mount table fields are separated by spaces, so a space inside a path is written in octal:
  // "/media/A stick" becomes "/media/A\040stick". The backslash has to be escaped as well, or a
  // name that contains "\040" would be read back as a space.
  static std::string Escape(const std::string& path) {
    std::string out;
    for (char c : path) {
      if (c == ' ')
        out += "\\040";
      else if (c == '\\')
        out += "\\134";
      else
        out += c;
    }
    return out;
  }
  // Rewrites the whole table from mounts_, with the root file system's line kept first, so adding
  // and removing mounts share one path and cannot leave stale lines.
  void Write() {
    WriteFile(root_ / "mountinfo", "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n" + mounts_);
  }

  fs::path root_;
  std::string mounts_;
};

// The tests write their files moments before scanning, so the date expected in createtime is the
// current one, in local time.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d", &local);
  return date;
}

// Free space moves while other tests write to the same file system: lists compare with
// it masked.
std::string MaskFree(const std::string& list) {
  // Replaces just the digits, so " fill = \"812\"" becomes " fill = \"F\"". The attribute's
  // presence, its spacing and its place are still compared.
  return std::regex_replace(list, std::regex(" fill = \"[0-9]+\""), " fill = \"F\"");
}

// Gives the size attributes as whole mebibytes, rounded down. With a unit of 4096 bytes, 1000000
// blocks are 4096000000 bytes, which gives 3906. The unit is widened first so that the product is
// computed in 64 bits or more.
std::string SpaceOf(const fs::path& point) {
  struct statvfs v {};
  statvfs(point.c_str(), &v);
  const unsigned long long unit = v.f_frsize;
  return " size = \"" + std::to_string(v.f_blocks * unit / 1024 / 1024) + "\" fill = \"" +
         std::to_string(v.f_bfree * unit / 1024 / 1024) + "\"";
}

// The values of one attribute of every element named `tag`, as the movie's XML reader
// sees them; "<not XML>" when the list does not parse.
std::vector<std::string> Values(const std::string& list, const char* tag, const char* attribute) {
  TiXmlDocument doc;
  if (!bridge::ParseUtf8Xml(list, doc)) return {"<not XML>"};
  std::vector<std::string> out;
  // An explicit stack walks the tree depth first. Children are pushed in reverse, so the first
  // child is popped first and the values come out in document order, which the order checks of the
  // drive tests rely on.
  std::vector<const TiXmlElement*> stack{doc.RootElement()};
  while (!stack.empty()) {
    const TiXmlElement* e = stack.back();
    stack.pop_back();
    // A document without a root element puts a null pointer on the stack, and this skips it,
    // giving an empty result.
    if (!e) continue;
    if (e->ValueStr() == tag && e->Attribute(attribute)) out.push_back(e->Attribute(attribute));
    std::vector<const TiXmlElement*> children;
    for (auto* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) children.push_back(c);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return out;
}

std::string PagedBook(const std::string& resid) {
  lxb::PagedBookSpec spec;
  spec.resid = resid;
  spec.title = "书";
  spec.pages.push_back(lxb::PageFromText("一页"));
  return lxb::BuildPagedBook(spec);
}

class DrivesTest : public testsupport::SandboxTest {
 protected:
  // The base class is built first, so the sandbox folder is there when this initializer reads its
  // path.
  FakeSystem system{sandbox.path()};
};

TEST(MountInfo, ParsesTheKernelsLinesAndSkipsOthers) {
  const auto entries = platform::ParseMountInfo(
      "36 35 98:0 /mnt1 /mnt/with\\040space\\134x rw,noatime master:1 shared:2 - ext3 /dev/root rw\n"
      "37 35 8:17 / /media/u/\\344\\270\\255 rw - vfat /dev/sdb1 rw\n"
      "too few fields\n"
      "38 35 8:18 / /m rw no-dash-here ext4 /dev/x rw\n"
      "39 35 8:x / /m rw - ext4 /dev/x rw\n"
      "40 35 8:19 / relative rw - ext4 /dev/x rw\n"
      "41 35 8:20 / /ok rw - ext4\n"
      "42 35 8:21 / /bad\\9 rw - tmpfs tmpfs rw");
  // Of the eight lines the two well-formed ones and the last are kept. The others fail for too few
  // fields, no separating dash, a minor number that is not a number, a relative mount point, and a
  // missing source. The last line has no newline and still counts.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].major, 98u);
  EXPECT_EQ(entries[0].root, "/mnt1");
  EXPECT_EQ(entries[0].mountPoint, "/mnt/with space\\x");
  EXPECT_EQ(entries[0].fsType, "ext3");
  EXPECT_EQ(entries[0].source, "/dev/root");
  // The octal triples are single bytes: 344, 270 and 255 are E4 B8 AD, the UTF-8 form of this one
  // character. Unescaping must therefore work on bytes and not on code points.
  EXPECT_EQ(entries[1].mountPoint, "/media/u/中");
  EXPECT_EQ(entries[1].minor, 17u);
  EXPECT_EQ(entries[2].mountPoint, "/bad\\9") << "a backslash without three octal digits stays";
}

TEST_F(DrivesTest, NoDriveGivesTheEmptyList) {
  EXPECT_EQ(library::ScanDrives(system.Roots()).list, "<Embed> </Embed>");
  system.AddDisk({.removable = "0\n"});  // a fixed disk
  // The partition is mounted just like a stick's, so the mount alone must not be enough to list
  // the disk.
  system.Mount("8:17", "/dev/sdb1");
  EXPECT_EQ(library::ScanDrives(system.Roots()).list, "<Embed> </Embed>");
}

TEST_F(DrivesTest, StickListsLowerCasePdfsWithTheDoubledSeparator) {
  system.AddDisk({});
  const fs::path stick = system.Mount("8:17", "/dev/sdb1");
  // 3000 bytes are listed as size 2, since the size is in whole KiB rounded down; the files of one
  // byte are listed as 0.
  WriteFile(stick / "a.pdf", std::string(3000, 'x'));
  WriteFile(stick / "d/b.PDF", "x");
  WriteFile(stick / "d/c.pdf", "x");
  WriteFile(stick / "d/notes.txt", "x");
  // The drive's path already ends in a slash and each book path adds one more, so a.pdf is listed
  // as "<stick>//a.pdf". The import command compares with exactly this text, so the doubled slash
  // is part of the contract.
  const std::string root = stick.string() + "/";
  const std::string attrs = "createtime=\"" + Today() + "\"/>\n";
  // b.PDF and notes.txt are absent: the extension is compared in lower case only. The file in the
  // root comes before the one in folder d, and the space attributes are masked on both sides.
  EXPECT_EQ(MaskFree(library::ScanDrives(system.Roots()).list),
            MaskFree("<Embed> <Device Path=\"" + root + "\" Name=\"KingstonDataTraveler\"" + SpaceOf(stick) +
                     "><book type=\"pdf\" name=\"a.pdf\" path=\"" + root + "/a.pdf\" size=\"2\" " + attrs +
                     "<book type=\"pdf\" name=\"c.pdf\" path=\"" + root + "/d/c.pdf\" size=\"0\" " + attrs +
                     "</Device></Embed>"));
}

TEST_F(DrivesTest, LxbEntriesFollowTheirBookInformation) {
  system.AddDisk({});
  const fs::path stick = system.Mount("8:17", "/dev/sdb1");
  const std::string book = PagedBook("1001");
  WriteFile(stick / "bare/1001.lxb", book);  // no swfbook.xml: not listed
  WriteFile(stick / "good/1002.lxb", book);
  lxb::BookInfo info;
  info.bookname = "红楼梦";
  info.author = "曹雪芹";
  info.publish = "人民文学";
  WriteFile(stick / "good/swfbook.xml", lxb::BuildBookInfoXml(info));
  WriteFile(stick / "odd/1003.lxb", book);
  // The info element sits below <library> here and not below <book>. The book stays listed, but
  // author and publisher fall back to "..." and the name attribute is left out.
  WriteFile(stick / "odd/swfbook.xml", "<?xml version=\"1.0\"?><library><info bookname=\"x\"/></library>");
  bookfile::DocumentMetadata meta;
  meta.title = "文档";
  meta.author = "作者";
  meta.publisher = "出版";
  // This book has no swfbook.xml beside it. Its entry is filled from the metadata encoded in the
  // file itself, which is why it is listed while the bare paged book is not.
  WriteFile(stick / "wrapped/1004.lxb", bookfile::EncodeDocumentBook(meta, "%PDF-1.4\n"));
  WriteFile(stick / "upper/1005.LXB", book);

  const std::string list = library::ScanDrives(system.Roots()).list;
  const std::string root = stick.string() + "/";
  // The written size of a book depends on the writer, so the expected KiB are taken from the file
  // instead of being fixed numbers.
  const auto kib = [&](const char* rel) { return std::to_string(fs::file_size(stick / rel) / 1024); };
  const std::string date = "\" createtime=\"" + Today() + "\"";
  EXPECT_NE(list.find("<book type=\"lxb\" path=\"" + root + "/good/1002.lxb\" size=\"" + kib("good/1002.lxb") + date +
                      " auth=\"曹雪芹\"  pub=\"人民文学\"  name=\"红楼梦\"/>\n"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("<book type=\"lxb\" path=\"" + root + "/odd/1003.lxb\" size=\"" + kib("odd/1003.lxb") + date +
                      " auth=\"...\"  pub=\"...\"/>\n"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(" auth=\"作者\"  pub=\"出版\"  name=\"文档\"/>\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("1001.lxb"), std::string::npos);
  EXPECT_EQ(list.find("1005"), std::string::npos);
  // The three are 1002, 1003 and 1004. The count also catches a book listed twice, which the
  // searches above would miss.
  EXPECT_EQ(Values(list, "book", "path").size(), 3u);
}

TEST_F(DrivesTest, WhichDisksCount) {
  struct Case {
    const char* what;
    FakeSystem::Disk disk;
    const char* name;  // expected Name; null: not listed
  };
  // Each row changes as little as it can. The second one says it is fixed yet is listed for its
  // USB path, while the last says the same without such a path and is not. The optical drive is
  // marked removable and is mounted, so neither of these is enough to list a disk.
  const Case cases[] = {
      {"removable stick", {.name = "sdb"}, "KingstonDataTraveler"},
      {"usb disk that says fixed",
       {.name = "sdc", .removable = "0\n", .number = "8:32", .partitionNumber = "8:33", .usbPath = true},
       "KingstonDataTraveler"},
      {"no vendor or model",
       {.name = "sdd", .vendor = "-", .model = "-", .number = "8:48", .partitionNumber = "8:49"},
       "(NULL)(NULL)"},
      {"padded descriptor texts kept",
       {.name = "sde", .vendor = "SanDisk ", .model = "Cruzer  ", .number = "8:64", .partitionNumber = "8:65"},
       "SanDisk Cruzer  "},
      {"optical drive", {.name = "sr0", .number = "11:0", .partitionNumber = "", .type = "5"}, nullptr},
      {"fixed disk", {.name = "sdf", .removable = "0\n", .number = "8:80", .partitionNumber = "8:81"}, nullptr},
  };
  for (const auto& c : cases) {
    // Each case gets a folder of its own, so disks and mounts of the earlier rows cannot add names
    // to this one's list.
    testsupport::TempDir dir;
    FakeSystem sys(dir.path());
    sys.AddDisk(c.disk);
    // A disk without a partition is mounted by its own number and name: sr0 uses 11:0 and
    // /dev/sr0, while sdc uses 8:33 and /dev/sdc1.
    const std::string part = c.disk.partitionNumber.empty() ? c.disk.number : c.disk.partitionNumber;
    sys.Mount(part, "/dev/" + c.disk.name + (c.disk.partitionNumber.empty() ? "" : "1"));
    const auto names = Values(library::ScanDrives(sys.Roots()).list, "Device", "Name");
    if (c.name) {
      EXPECT_EQ(names, std::vector<std::string>{c.name}) << c.what;
    } else {
      EXPECT_TRUE(names.empty()) << c.what;
    }
  }
}

TEST_F(DrivesTest, WholeDiskMountAndTwoVolumesInMountPointOrder) {
  system.AddDisk({.partitionNumber = ""});
  system.AddDisk({.name = "sdc", .vendor = "B", .model = "", .number = "8:32", .partitionNumber = "8:33"});
  system.Mount("8:33", "/dev/sdc1", "A stick");
  system.Mount("8:16", "/dev/sdb", "Z");
  system.Mount("8:16", "/dev/sdb", "Z again");  // the same volume again counts once
  const auto paths = Values(library::ScanDrives(system.Roots()).list, "Device", "Path");
  // sdb was added first, but "A stick" sorts before "Z", so the order follows the mount points. "Z
  // again" has the same number 8:16 as "Z" and is dropped, which keeps the first mount point in
  // order.
  EXPECT_EQ(paths, (std::vector<std::string>{(sandbox / "media/A stick/").string(), (sandbox / "media/Z/").string()}));
}

TEST_F(DrivesTest, LinkLoopsEndAndOddNamesSurviveTheMoviesReading) {
  system.AddDisk({});
  const fs::path stick = system.Mount("8:17", "/dev/sdb1", "U&\"盘");
  // The names hold what an XML attribute must escape, plain multi-byte text, a character outside
  // the basic plane (four UTF-8 bytes) and a tab, which has to come back as a tab after parsing.
  const std::vector<std::string> names = {"a\"b&<c>'.pdf", "红楼梦.pdf", "\xF0\x9D\x84\x9E.pdf", "tab\there.pdf"};
  for (const auto& n : names) WriteFile(stick / "x" / n, "x");
  fs::create_directory_symlink(stick, stick / "x/loop");
  // Seen from folder x, ".." is the stick's root, so both links lead back to where the walk began.
  // A walk that followed them would list the same files again and again.
  fs::create_directory_symlink("..", stick / "x/up");
  const std::string list = library::ScanDrives(system.Roots()).list;
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // Comparing the full sorted list proves both points at once: each name is read back byte for
  // byte, and none appears twice by way of a link.
  EXPECT_EQ(Values(list, "book", "name"), sorted) << list;
  EXPECT_EQ(Values(list, "Device", "Path"), std::vector<std::string>{stick.string() + "/"});
}

TEST_F(DrivesTest, FolderThatCannotBeListedIsSkipped) {
  system.AddDisk({});
  const fs::path stick = system.Mount("8:17", "/dev/sdb1");
  WriteFile(stick / "a.pdf", "x");
  WriteFile(stick / "locked/b.pdf", "x");
  // The child may run as another user, which must still be able to enter the sandbox. Without read
  // and execute for others it could reach nothing, and the list would be empty for the wrong
  // reason.
  fs::permissions(sandbox.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(stick / "locked", fs::perms::none);
  // Root reads any folder: the scan runs as another user then.
  int pipeFd[2];
  // The scan runs in a child process, so its result has to come back through a pipe; a string
  // filled there would stay in the child's own memory.
  ASSERT_EQ(pipe(pipeFd), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFd[0]);
    // The group is changed first, because once the user id is given up the process may no longer
    // change its group. Exit code 2 tells a failure here from a failed write, which gives 3.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const std::string list = library::ScanDrives(system.Roots()).list;
    const bool ok = write(pipeFd[1], list.data(), list.size()) == static_cast<ssize_t>(list.size());
    // _exit leaves without running destructors or the test runner's exit work. A normal exit in
    // the child could remove the sandbox that the parent still uses.
    _exit(ok ? 0 : 3);
  }
  // The parent must close its own copy of the write end. While that stays open, read never reports
  // the end of the data and the loop below would wait forever.
  close(pipeFd[1]);
  std::string list;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFd[0], buffer, sizeof buffer)) > 0;) list.append(buffer, static_cast<size_t>(n));
  close(pipeFd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // The folder gets its rights back before the checks, so the sandbox can be removed even if an
  // assertion ends the test early.
  fs::permissions(stick / "locked", fs::perms::owner_all);
  // An ordinary exit with code 0 is required before the list is judged, or a child that never
  // scanned could pass for one that found nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Values(list, "book", "name"), std::vector<std::string>{"a.pdf"}) << list;
}

// ---- the poll ----

struct RecordingHost final : library::LibraryHost {
  // Records each list and checks on the way that it goes to the expected callback unescaped. A
  // wrong callback thus fails in whichever poll test caused it.
  void Deliver(std::u16string_view callback, std::string_view payload, bool escape) override {
    EXPECT_EQ(callback, u"usbResult");
    EXPECT_FALSE(escape) << "the list travels as XML inside the call";
    sent.emplace_back(payload);
  }
  std::string CurrentBookPath() override { return {}; }
  void ImportFiles(const std::vector<std::string>& paths) override {
    imported.insert(imported.end(), paths.begin(), paths.end());
  }
  std::vector<std::string> sent;
  std::vector<std::string> imported;
};

// Hands the window's messages to the poll, through which a worker's result gets back to the loop's
// thread. The pointer is null until the fixture sets it, so messages sent while the window is
// being made are ignored.
struct PollWindow : platform::WindowDelegate {
  library::DrivePoll* poll = nullptr;
  std::intptr_t OnMessage(platform::Message& m) override {
    if (poll) poll->OnMessage(m);
    return 0;
  }
};

class PollTest : public DrivesTest {
 protected:
  void SetUp() override {
    platform::WindowSpec spec;
    spec.role = "main";
    window = backend.CreateHostWindow(spec, &delegate);
    // The delegate must know the poll before Start gives it the window, or an early message would
    // be dropped.
    delegate.poll = &poll;
    poll.Start(window->Id());
  }
  void Tick() {
    poll.OnDriveTimer();
    WaitForScan();
  }
  // The headless loop does not wait for a worker's post by itself.
  void WaitForScan() {
    // Alternates between running the loop, which delivers a finished scan, and short sleeps that
    // give the worker time. The limit of 1000 rounds of 5 ms ends a stuck scan after about five
    // seconds with a failed assertion instead of a hang.
    for (int i = 0; i < 1000 && poll.Scanning(); ++i) {
      backend.RunUntilIdle();
      if (poll.Scanning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(poll.Scanning());
  }

  platform::headless::HeadlessBackend backend{platform::HeadlessOptions{}};
  RecordingHost host;
  PollWindow delegate;
  std::unique_ptr<platform::Window> window;
  // Members are built in the order they are declared, so the poll comes last: its initializer uses
  // the host and the backend above it, and the fake system from the base class.
  library::DrivePoll poll{host, backend.Loop(), system.Roots()};
};

TEST_F(PollTest, SendsOnlyChangedListsAsDrivesComeAndGo) {
  Tick();
  Tick();
  ASSERT_EQ(host.sent, std::vector<std::string>{"<Embed> </Embed>"}) << "sent once, then nothing";

  system.AddDisk({});
  const fs::path stick = system.Mount("8:17", "/dev/sdb1");
  WriteFile(stick / "a.pdf", "x");
  // The scan started here may already read the new stick, so disk, mount and file are all in place
  // before the first tick.
  poll.OnDriveTimer();
  poll.OnDriveTimer();  // a tick during a scan starts no second one
  WaitForScan();
  // Two ticks give one more list, so the count goes from 1 to 2 and not to 3.
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(Values(host.sent[1], "book", "name"), std::vector<std::string>{"a.pdf"});

  system.UnmountAll();
  Tick();
  ASSERT_EQ(host.sent.size(), 3u);
  EXPECT_EQ(host.sent[2], "<Embed> </Embed>");
}

TEST_F(PollTest, ImportTakesOnlyBooksOfTheListSent) {
  system.AddDisk({});
  const fs::path stick = system.Mount("8:17", "/dev/sdb1");
  WriteFile(stick / "a.pdf", "x");
  Tick();
  bridge::CommandTable table;
  poll.AddCommands(table);
  // Built with the doubled slash, just as the scan writes it. The same file with a single slash is
  // among the tried paths and must be refused, as a path counts only when it equals a listed one.
  const std::string listed = stick.string() + "//a.pdf";
  for (const std::string& path : {listed, stick.string() + "/a.pdf", std::string("/etc/passwd")}) {
    // The path is escaped twice: once as an attribute value of pxp, then the whole pxp element as
    // text inside the string argument. Leaving out either step would change the path or break the
    // request's XML.
    auto request = bridge::ReadRequest(
        bridge::Utf8ToUtf16("<invoke name=\"usbImport\" returntype=\"xml\"><arguments><string>" +
                            bridge::EscapePayload("<pxp path=\"" + bridge::EscapeXmlText(path) + "\"/>") +
                            "</string></arguments></invoke>")
            .value());
    ASSERT_TRUE(request);
    table.Dispatch(*request);
  }
  EXPECT_EQ(host.imported, std::vector<std::string>{listed});
}

TEST_F(PollTest, StopWaitsForTheScanAndSendsNothingAfter) {
  system.AddDisk({});
  const fs::path stick = system.Mount("8:17", "/dev/sdb1");
  // 200 folders make it likely that the scan is still going when Stop is called. The result must
  // be the same if it has already ended.
  for (int i = 0; i < 200; ++i) WriteFile(stick / ("f" + std::to_string(i)) / "a.pdf", "x");
  poll.OnDriveTimer();
  poll.Stop();
  // Running the loop gives a posted result its chance to arrive. Without this step an empty list
  // of sent messages would prove nothing.
  backend.RunUntilIdle();
  EXPECT_TRUE(host.sent.empty());
  EXPECT_FALSE(poll.Scanning());
}

}  // namespace
