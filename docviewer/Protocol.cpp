/*
 * Packs fields into messages and moves whole messages over a stream socket. Send writes an 8-byte
 * header, the word and the fields' length, and then the fields; Receive reads them back in that
 * order. A stream may take or give fewer bytes than asked, so both directions loop until the full
 * size has passed. A failure midway can leave part of a message in the stream, after which the
 * next header can no longer be found.
 */
#include "docviewer/Protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace docviewer::wire {

void Writer::Str(std::string_view s) {
  U32(static_cast<std::uint32_t>(s.size()));
  Raw(s.data(), s.size());
}

bool Reader::Raw(void* data, std::size_t size) {
  if (!ok_ || in_.size() < size) {
    ok_ = false;
    return false;
  }
  std::memcpy(data, in_.data(), size);
  in_.remove_prefix(size);
  return true;
}

bool Reader::Str(std::string* s) {
  std::uint32_t size = 0;
  // The length is checked against what is left before anything is copied: a length of 10 with 4
  // bytes left fails and leaves the string as it was.
  if (!U32(&size) || in_.size() < size) {
    ok_ = false;
    return false;
  }
  s->assign(in_.data(), size);
  in_.remove_prefix(size);
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

bool SendAll(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Waits for something to read until `deadline` (none when `forever`).
bool WaitReadable(int socket, bool forever, Clock::time_point deadline) {
  for (;;) {
    int wait = -1;
    if (!forever) {
      // Worked out again on each round, so a signal that interrupts poll does not lengthen the
      // wait. Less than a whole millisecond left counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
    pollfd p{socket, POLLIN, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool ReceiveAll(int socket, char* data, std::size_t size, int* fd, bool forever, Clock::time_point deadline) {
  while (size > 0) {
    if (!WaitReadable(socket, forever, deadline)) return false;
    iovec io{data, size};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fd) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        int got = -1;
        std::memcpy(&got, CMSG_DATA(c), sizeof got);
        // A second descriptor replaces the first, which is closed so that it does not leak. The
        // caller must therefore start with -1 in *fd, and owns what it finds there even when the
        // receive fails.
        if (*fd >= 0) ::close(*fd);
        *fd = got;
      }
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool Send(int socket, std::uint32_t word, std::string_view fields, int fd) {
  if (fields.size() > kMaxMessage) return false;
  std::uint32_t header[2] = {word, static_cast<std::uint32_t>(fields.size())};
  if (fd >= 0) {
    // The descriptor travels with the header's bytes.
    iovec io{header, sizeof header};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do {
      n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    // The descriptor went with the first bytes, so the rest of the header follows as plain data:
    // if sendmsg took 3 bytes, the other 5 go here.
    if (!SendAll(socket, reinterpret_cast<const char*>(header) + n, sizeof header - static_cast<std::size_t>(n)))
      return false;
  } else if (!SendAll(socket, reinterpret_cast<const char*>(header), sizeof header)) {
    return false;
  }
  return SendAll(socket, fields.data(), fields.size());
}

bool Receive(int socket, std::uint32_t* word, std::string* fields, int* fd, int timeoutMs) {
  bool forever = timeoutMs < 0;
  // One deadline covers the header and the fields together.
  auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  std::uint32_t header[2];
  if (!ReceiveAll(socket, reinterpret_cast<char*>(header), sizeof header, fd, forever, deadline)) return false;
  // Refused before the resize, so a bad length cannot make this end allocate gigabytes.
  if (header[1] > kMaxMessage) return false;
  *word = header[0];
  fields->resize(header[1]);
  return ReceiveAll(socket, fields->data(), fields->size(), nullptr, forever, deadline);
}

}  // namespace docviewer::wire
