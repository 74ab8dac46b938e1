#include "capture_wait.h"

#include <poll.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "interrupts.h"

namespace wirepry {

namespace {

constexpr std::int64_t NANOSECONDS_PER_MICROSECOND = 1'000;
constexpr int BLOCK_WAIT_LONGEST_MS = 100;

}  // namespace

bool wait_for_capture(pcap_t* capture, const timespec* timeout, capture_waits& waits) {
  // A descriptor below 0 is not polled. The output is asked for no event:
  // poll reports its error (a pipe without a reader) and its hang-up (a
  // terminal, a socket) all the same, and a file or /dev/null never.
  std::array<pollfd, 2> watched{{{pcap_get_selectable_fd(capture), POLLIN, 0}, {waits.output, 0, 0}}};
  const sigset_t interrupts = interrupt_set();
  sigset_t unblocked;
  sigprocmask(SIG_BLOCK, &interrupts, &unblocked);
  bool waited = true;
  if (first_interrupt() == 0 && ppoll(watched.data(), watched.size(), timeout, &unblocked) < 0) {
    if (errno != EINTR) {
      waits.error = errno;
      waited = false;
    }
  } else if ((watched[1].revents & POLLERR) != 0) {
    waits.output_gone = EPIPE;
  } else if ((watched[1].revents & POLLHUP) != 0) {
    waits.output_gone = EIO;
  }
  sigprocmask(SIG_SETMASK, &unblocked, nullptr);
  return waited;
}

bool wait_for_frames(pcap_t* capture, capture_waits& waits) {
  const timeval* required = pcap_get_required_select_timeout(capture);
  if (required == nullptr) {
    return wait_for_capture(capture, nullptr, waits);
  }
  // Below a second in nanoseconds, which every tv_nsec holds (a 32-bit
  // long on 32-bit architectures).
  const timespec soon{required->tv_sec,
                      static_cast<decltype(timespec::tv_nsec)>(required->tv_usec * NANOSECONDS_PER_MICROSECOND)};
  return wait_for_capture(capture, &soon, waits);
}

bool wait_for_block(pcap_t* capture) {
  pollfd socket{pcap_get_selectable_fd(capture), POLLIN, 0};
  return poll(&socket, 1, BLOCK_WAIT_LONGEST_MS) > 0;
}

}  // namespace wirepry
