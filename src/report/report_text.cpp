#include "report/report_text.h"

#include <unistd.h>

#include <cerrno>

namespace wirepry {

void buffer_stream(std::FILE* stream) {
  if (isatty(fileno(stream)) == 0) {
    // Static, as the program allocates no memory of its own; one stream only.
    static std::array<char, STREAM_BUFFER_SIZE> buffer;
    std::setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
  }
}

void flush_text(report_text& out) {
  if (out.used > 0) {
    // The program is single-threaded, so the stream needs no lock per call.
    // A short count means the stream's own write failed, with errno set; so
    // does the error flag, which is all that a line-buffered stream (a
    // terminal) shows of a write that failed: glibc returns the full count.
    errno = 0;
    const bool written = fwrite_unlocked(out.text.data(), 1, out.used, out.stream) == out.used;
    if ((!written || ferror_unlocked(out.stream) != 0) && out.write_error == 0) {
      out.write_error = errno != 0 ? errno : EIO;
    }
    out.used = 0;
  }
}

int flush_stream(std::FILE* stream) {
  errno = 0;
  if (std::fflush(stream) != 0 || std::ferror(stream) != 0) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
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
