// Small books for the tests, made with the writer.
#pragma once

#include <string>
#include <vector>

#include "bookfile/lxb/LxbWriter.h"
#include "support/Sandbox.h"

namespace lxbtest {

// Five Chinese pages (text and HTML), two pages per block: page total 6, 3 blocks.
inline lxb::PagedBookSpec SmallSpec() {
  lxb::PagedBookSpec spec;
  spec.resid = "1203";
  spec.title = "测试之书";
  spec.author = "作者甲";
  spec.publisher = "出版社乙";
  spec.year = "2024";
  spec.pagesPerBlock = 2;
  spec.pages.push_back(lxb::PageFromText("第一页的文字，春天来了。\n第二行"));
  spec.pages.push_back(lxb::PageFromHtml("<h2>第二页</h2><p>江水 &amp; 山色</p>"));
  spec.pages.push_back(lxb::PageFromText("第三页：夏天的雨"));
  spec.pages.push_back(lxb::PageFromText("第四页：秋天的风"));
  spec.pages.push_back(lxb::PageFromHtml("<p>第五页：冬天的雪</p>"));
  return spec;
}

inline const char* kValidContent =
    "<content pages=\"1\"><page><tag content=\"a\" matrix=\"0,1,0,1\" fontsize=\"1\" "
    "fontcount=\"1\"/></page></content>";

inline std::string PageIndexXml(const std::string& blocks, const std::string& page = "page=\"1\"") {
  return "<body " + page + ">" + blocks + "</body>";
}

// A container with the given entries and nothing else.
inline std::string Container(const std::vector<lxb::WriterEntry>& entries) { return lxb::BuildContainer(entries); }

// The two entries of a minimal valid book.
inline std::string MinimalBook(const std::string& index = PageIndexXml("")) {
  return Container({{lxb::kContentTextEntry, kValidContent}, {lxb::kPageIndexEntry, index}});
}

}  // namespace lxbtest
