// The book feedback commands of the reader and search windows (app::StoreFeedback):
// each becomes one GET to the statistics host through HttpQuery on a worker, and its
// outcome goes back to the window that asked as returnResult or scoreResult.
//
//   bookRequest  (bookname) /common/sample_feedback.jsp?type=0&content=<form-encoded title>
//   scoreRequest ()         /common/sampledig.jsp?resid=<book id>
//   addScore     (score)    /common/sampledig.jsp?resid=<book id>&score=<score>
//   addComment   (comment)  /comment.do?id=<book id>&comment=<form-encoded comment>
//
// The book id and the score go in as they stand when they are plain (letters, digits,
// -_.!~*()); anything else in them is percent-encoded, so a value can never add
// parameters or break the address.
//
// Threads: commands on the user-interface thread; requests on workers; answers are
// posted to the asking window.
#pragma once

#include <functional>
#include <string>

#include "app/StoreFeedback.h"
#include "online/Workers.h"
#include "platform/EventLoop.h"

namespace online {

// returnResult's type numbers.
enum class FeedbackKind { kBookRequest = 0, kAddScore = 1, kAddComment = 2 };

// The answers before they are put into a call (they travel as XML, not escaped).
std::string ReturnResultPayload(FeedbackKind kind, float result);
std::string ScoreResultPayload(const std::string& bookId, float result);
// "%.2f" of the result, whatever the locale ("4.50", "-404.00").
std::string ScoreText(float result);

class BookFeedback final : public app::StoreFeedback {
 public:
  // statHost: scheme and host of the store's statistics pages, read when a command runs.
  BookFeedback(platform::EventLoop& loop, std::function<std::string()> statHost);
  ~BookFeedback() override;

  void AddCommands(bridge::CommandTable& table, std::function<platform::WindowId()> window,
                   std::function<std::string()> bookId) override;

  // Cancels the running requests and waits for them; later commands send nothing.
  void Stop();

 private:
  void Send(platform::WindowId window, std::string address, std::function<std::string(float)> payload,
            std::u16string callback);

  platform::EventLoop& loop_;
  std::function<std::string()> statHost_;
  Workers workers_{"lx-feedback"};
};

}  // namespace online
