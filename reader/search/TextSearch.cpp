#include "reader/search/TextSearch.h"

#include <pthread.h>

#include <chrono>
#include <limits>
#include <system_error>

#include "bridge/Bridge.h"
#include "platform/Thread.h"
#include "platform/Utf.h"

namespace reader {
namespace {

constexpr int kBatchSize = 5;
// After each hit the worker steps aside so the user-interface thread can deliver.
constexpr std::chrono::milliseconds kYield{2};

// Snippets of a sound page are whole characters, but a damaged book may carry bytes
// that are not UTF-8; one of them would make the whole batch unconvertible. Each byte
// outside a well-formed character becomes U+FFFD (a cut sequence one per byte);
// everything else is copied as it is, lone surrogates in the three-byte form the
// bridge carries included.
void AppendSnippet(std::string& out, std::string_view snippet) {
  for (std::size_t i = 0; i < snippet.size();) {
    const platform::Utf8Step step = platform::DecodeUtf8AllowingSurrogates(snippet, i);
    if (step.wellFormed) {
      out.append(snippet.substr(i, step.length));
      i += step.length;
    } else {
      platform::AppendUtf8(out, platform::kReplacementCharacter);
      ++i;
    }
  }
}

}  // namespace

TextSearch::TextSearch(SearchSink& sink) : sink_(sink) {}

TextSearch::~TextSearch() { StopWorker(); }

void TextSearch::StopWorker() {
  if (!worker_.joinable()) return;
  cancel_.store(true, std::memory_order_release);
  // The worker checks the flag before every page step and every result, so the join
  // waits for one step at most; a thread is never killed from outside.
  worker_.join();
}

void TextSearch::Search(IContentIndex* index, std::string keyword) {
  if (Running() || !index || index->HasParseError()) return;
  // A worker that has finished is still joinable; its handle is forgotten here.
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> guard(lock_);
    state_.contentIndex = index;
    state_.keyword = std::move(keyword);
  }
  cancel_.store(false, std::memory_order_release);
  running_.store(true, std::memory_order_release);
  try {
    worker_ = platform::StartThread("lx-search", [this] { Run(); });
  } catch (const std::system_error&) {
    // Nothing is sent; the next Search may try again.
    running_.store(false, std::memory_order_release);
  }
}

void TextSearch::SearchHightLight(std::uint32_t pageNo) {
  std::string result;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!state_.contentIndex || !state_.contentIndex->Highlight(state_, pageNo)) return;
    result = state_.highlightResult;
  }
  auto text = bridge::Utf8ToUtf16(bridge::EscapePayload(result));
  if (!text) return;
  sink_.OnHighlightCall(bridge::BuildCall(u"hightLightResult", {*text}));
}

void TextSearch::SearchCancel() {
  StopWorker();
  std::lock_guard<std::mutex> guard(lock_);
  IContentIndex* index = state_.contentIndex;
  state_.keyword.clear();
  state_.contentIndex = nullptr;
  if (index) index->Reset();
}

bool TextSearch::FindFrom(std::uint64_t firstPage, Hit& hit) {
  for (std::uint64_t q = firstPage;; ++q) {
    if (cancel_.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    IContentIndex* index = state_.contentIndex;
    if (q > index->PageCount() || q > std::numeric_limits<std::uint32_t>::max()) return false;
    if (!index->SelectPage(static_cast<std::uint32_t>(q))) return false;
    // Every page is searched from its start and gives at most one hit.
    if (index->FindNext(state_)) {
      hit.page = state_.page;
      hit.snippet.assign(index->PageText().substr(state_.snippetStart, state_.snippetLength));
      return true;
    }
  }
}

void TextSearch::SendBatch(const std::string& batch, int count) {
  std::string payload = "<searchResult num=\"" + std::to_string(count) + "\">";
  payload += batch;
  payload += "</searchResult>";
  auto text = bridge::Utf8ToUtf16(bridge::EscapePayload(payload));
  if (!text) return;
  sink_.OnSearchCall(bridge::BuildCall(u"searchResult", {*text}));
}

void TextSearch::Run() {
  std::string batch;
  int count = 0;
  Hit hit;
  bool found = FindFrom(1, hit);
  while (found && !cancel_.load(std::memory_order_acquire)) {
    batch += "<result pageNum=\"";
    batch += std::to_string(hit.page);
    batch += "\" ><![CDATA[";
    AppendSnippet(batch, hit.snippet);
    batch += "]]></result>";
    if (++count == kBatchSize) {
      SendBatch(batch, count);
      batch.clear();
      count = 0;
    }
    found = FindFrom(static_cast<std::uint64_t>(hit.page) + 1, hit);
    std::this_thread::sleep_for(kYield);
  }
  if (count > 0 && !cancel_.load(std::memory_order_acquire)) SendBatch(batch, count);
  sink_.OnSearchCall(bridge::BuildCall(u"searchComplete"));
  running_.store(false, std::memory_order_release);
}

}  // namespace reader
