#include "report/report_text.h"

#include <unistd.h>

#include <cerrno>

namespace wirepry {

void flush_text(report_text& out) {
  std::size_t written = 0;
  while (written < out.used && out.write_error == 0) {
    const ssize_t count = write(out.descriptor, out.text.data() + written, out.used - written);
    if (count >= 0) {
      written += static_cast<std::size_t>(count);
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
