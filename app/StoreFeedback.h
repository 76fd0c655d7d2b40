// The store's book feedback as a service that movie windows of any layer take from
// AppServices: asking for a title, a book's average score, giving a score, leaving a
// comment. The online subsystem implements it; the reader window and the search
// window add its commands to their tables.
#pragma once

#include <functional>
#include <string>

#include "bridge/FlashHost.h"
#include "platform/Types.h"

namespace app {

class StoreFeedback {
 public:
  virtual ~StoreFeedback() = default;
  // User-interface thread. Adds the rows bookRequest, scoreRequest, addScore and
  // addComment (exact names, argument document `pxp`) to a window's table. When a
  // command runs, `window` names the window that gets the answer (a MSG_DELIVER_CALL
  // message with the call text, dropped when the window has gone) and `bookId` the
  // store's id of its book.
  virtual void AddCommands(bridge::CommandTable& table, std::function<platform::WindowId()> window,
                           std::function<std::string()> bookId) = 0;
};

}  // namespace app
