#include "report/report_text.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace wirepry {

namespace {

// Waits until `descriptor` takes more, for a descriptor left non-blocking
// (a pipe whose O_NONBLOCK another program that shares it set). The signal
// mask is the one in force, which lets the interrupts in as the frame wait
// does: a first one is noted by its handler and the wait goes on, so that
// the report is written whole; a second ends the process at once. Returns
// 0, or the errno of a wait that failed.
int wait_until_writable(int descriptor) {
  pollfd output{descriptor, POLLOUT, 0};
  while (ppoll(&output, 1, nullptr, nullptr) < 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

void flush_text(report_text& out) {
  std::size_t written = 0;
  while (written < out.used && out.write_error == 0) {
    const ssize_t count = write(out.descriptor, out.text.data() + written, out.used - written);
    if (count >= 0) {
      written += static_cast<std::size_t>(count);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      out.write_error = wait_until_writable(out.descriptor);
    } else if (errno != EINTR) {
      out.write_error = errno;
    }
  }
  out.used = 0;
}

void append_long_text(report_text& out, std::string_view text) {
  while (!text.empty()) {
    if (out.used == REPORT_TEXT_CAPACITY) {
      flush_text(out);
    }
    const std::size_t length = std::min(text.size(), REPORT_TEXT_CAPACITY - out.used);
    std::copy_n(text.begin(), length, std::span<char>(out.text).subspan(out.used).begin());
    out.used += length;
    text.remove_prefix(length);
  }
}

}  // namespace wirepry
