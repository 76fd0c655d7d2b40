// The reading-state sync against a real WebDAV server (rclone serve webdav on a
// loopback port): a library of 1,000 books with 20 marks each (8 notes, 6 lines, 6
// bookmarks). The first upload, a sync where nothing changed (the goal: one request,
// under a second), a sync where every book changed, and a second machine taking
// everything. Counters: requests per sync, files written, books applied.
//   unshare -n bash -c 'ip link set lo up && build/bench/bench_sync'
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "sync/DavServer.h"
#include "sync/SyncEngine.h"

namespace {

namespace fs = std::filesystem;
// The ids run from 1000 to 1999, one for each book, and both libraries use the same ids, so marks
// taken from one find their books in the other.
constexpr int kBooks = 1000;

// Ends the process on the first SQL error, so no caller has to check a result and no timing is
// taken on a half-filled library. SQLite may leave the message null, hence the fallback.
void Exec(sqlite3* h, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "bench_sync: %s\n", err ? err : "?");
    std::exit(1);
  }
}

// An unreadable schema file gives an empty string here; the first insert in MakeLibrary then fails
// for want of its table and Exec stops the run.
std::string Schema() {
  std::ifstream in(std::string(LEXORA_SOURCE_DIR) + "/library/schema.sql");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A library with the books, and with their marks when `marks`.
std::string MakeLibrary(const fs::path& dir, bool marks) {
  fs::create_directories(dir);
  const std::string file = (dir / "Lexora.db").string();
  // The schema and the fixed ids need an empty database, so a file left in the directory goes
  // first.
  fs::remove(file);
  sqlite3* h = nullptr;
  sqlite3_open(file.c_str(), &h);
  // One transaction holds all the inserts, up to 21,000 of them (1,000 books and 20,000 marks).
  // Without it SQLite would commit each insert by itself, which is far slower.
  Exec(h, Schema() + "begin;");
  for (int b = 0; b < kBooks; ++b) {
    const std::string id = std::to_string(1000 + b);
    Exec(h, "insert into book values (" + id + ", '/books/" + id + ".lxb', '书 " + id +
                "', '', '', 1, 7, 300, '', '', 'lxb', 0, 0, 0, 0, 'NULL', " + std::to_string(5000 + b) + ", '');");
    if (!marks) continue;
    for (int i = 1; i <= 8; ++i)
      Exec(h, "insert into remark values (" + id + ", " + std::to_string(i * 3) + ", " + std::to_string(i) + ", '第 " +
                  std::to_string(i) + " 条笔记：一段不太长的文字', '20270103080000', 90, 6);");
    for (int i = 1; i <= 6; ++i)
      Exec(h, "insert into bookline values (" + id + ", " + std::to_string(i * 5) + ", " + std::to_string(i) +
                  ", '12.50', '40.00', '30.25', '0', 'solid', '#e0463c');");
    for (int i = 1; i <= 6; ++i) Exec(h, "insert into label values (" + id + ", " + std::to_string(i * 7) + ", '');");
  }
  Exec(h, "commit;");
  sqlite3_close(h);
  return file;
}

// The server, its directory and the first machine's library, shared by all the benchmarks. The
// process id in the path keeps two runs at the same time apart.
struct World {
  fs::path root = fs::temp_directory_path() / ("lexora-bench-sync-" + std::to_string(getpid()));
  std::unique_ptr<synctest::DavServer> server;
  std::string library;
  World() {
    fs::remove_all(root);
    server = std::make_unique<synctest::DavServer>((root / "dav").string());
    library = MakeLibrary(root / "a", true);
  }
  ~World() {
    // The server object goes first, because its directory lies under the root that is deleted
    // next.
    server.reset();
    fs::remove_all(root);
  }
  // A machine is no more than a library file and a state file: two jobs that differ in these meet
  // on the same server with the same account.
  readingsync::SyncJob Job(const std::string& lib, const fs::path& state) const {
    readingsync::SyncJob job;
    job.dav.url = server->Url();
    job.dav.user = synctest::DavServer::kUser;
    job.dav.password = synctest::DavServer::kPassword;
    job.dav.timeoutMs = 120000;
    job.libraryFile = lib;
    job.stateFile = state.string();
    return job;
  }
};

// Built on the first call. The benchmarks call it before their loops, so the setup is not timed.
World& TheWorld() {
  static World world;
  return world;
}

// The figures are those of the last sync in the loop, not a sum or an average over its iterations.
void Count(benchmark::State& state, const readingsync::SyncOutcome& out) {
  if (!out.ok) state.SkipWithError(out.error.c_str());
  state.counters["requests"] = out.requests;
  state.counters["written"] = out.written;
  state.counters["applied"] = out.applied;
}

void BM_FirstUpload(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.server->Running()) return state.SkipWithError("rclone serve webdav did not start");
  readingsync::SyncOutcome out;
  for (auto _ : state) out = readingsync::RunSync(w.Job(w.library, w.root / "a" / "sync.db"));
  Count(state, out);
}
// One iteration only: a second would find the state file and the server already filled.
BENCHMARK(BM_FirstUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uses the library and state file that BM_FirstUpload left, so that one has to run before it.
void BM_NothingChanged(benchmark::State& state) {
  World& w = TheWorld();
  readingsync::SyncOutcome out;
  for (auto _ : state) out = readingsync::RunSync(w.Job(w.library, w.root / "a" / "sync.db"));
  Count(state, out);
}
BENCHMARK(BM_NothingChanged)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EveryBookChanged(benchmark::State& state) {
  World& w = TheWorld();
  readingsync::SyncOutcome out;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* h = nullptr;
    sqlite3_open(w.library.c_str(), &h);
    // Adds to one note in each book, so after two rounds its text ends in " 改1 改2" and every sync
    // has 1,000 changed books to find.
    Exec(h, "update remark set text = text || ' 改" + std::to_string(++round) + "' where markid = 1;");
    // Closed before the timing resumes, so the sync does not meet a second open connection to the
    // library.
    sqlite3_close(h);
    state.ResumeTiming();
    out = readingsync::RunSync(w.Job(w.library, w.root / "a" / "sync.db"));
  }
  Count(state, out);
}
BENCHMARK(BM_EveryBookChanged)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecondMachineTakesAll(benchmark::State& state) {
  World& w = TheWorld();
  readingsync::SyncOutcome out;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string lib = MakeLibrary(w.root / "b", false);
    // Without a state file the machine counts as new, though its library already has the books.
    fs::remove(w.root / "b" / "sync.db");
    state.ResumeTiming();
    out = readingsync::RunSync(w.Job(lib, w.root / "b" / "sync.db"));
  }
  Count(state, out);
}
BENCHMARK(BM_SecondMachineTakesAll)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The benchmarks run in the order they are registered above, and each builds on what the earlier
// ones left on the server.
BENCHMARK_MAIN();
