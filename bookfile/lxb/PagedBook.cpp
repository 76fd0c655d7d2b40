#include "bookfile/lxb/PagedBook.h"

#include <tinyxml.h>

#include "bridge/Xml.h"

namespace lxb {

bool CheckContentText(std::string_view contentText) {
  TiXmlDocument doc;
  if (!bridge::ParseXml(contentText, doc)) return false;
  const TiXmlElement* root = doc.RootElement();
  return root && root->ValueStr() == "content" && root->FirstChildElement("page") != nullptr;
}

int LoadPagedBook(const std::string& bookPath, PagedBook& out, const ContentIndexBuilder& buildContentIndex,
                  const LoadOptions& options) {
  out = PagedBook();
  out.container = LxbContainer::Open(std::make_unique<BookSource>(bookPath), options.memoryLimit);
  if (!out.container) return kLoadNoContainer;
  LxbContainer& c = *out.container;

  if (const int rc = c.ReadHeaderAndTable(); rc != 0) return rc - 20000;

  LxbEntry* entry = nullptr;
  if (const int rc = c.LoadEntry(kContentTextEntry, &entry); rc != 0) return rc - 20000;
  const bool contentOk = buildContentIndex ? buildContentIndex(std::move(entry->data)) : CheckContentText(entry->data);
  c.ReleaseEntry(*entry);
  if (!contentOk) return kLoadBadContent;

  if (const int rc = c.LoadEntry(kPageIndexEntry, &entry); rc != 0) return rc - 20000;
  const bool indexOk = BuildPageIndex(entry->data, out.pageIndex);
  c.ReleaseEntry(*entry);
  if (!indexOk) return kLoadBadIndex;
  return 0;
}

}  // namespace lxb
