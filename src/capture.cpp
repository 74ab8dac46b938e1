// The capture loop, and how it ends.
//
// Frames. The kernel fills the blocks of the capture's ring and hands a
// block over when it is full or when CAPTURE_TIMEOUT_MS has passed since it
// was opened. The loop takes what has been handed over with pcap_dispatch;
// when there is nothing, it writes out what it reported (so that a full
// disk or a closed pipe shows at once) and waits on the socket with ppoll,
// the interrupts let in only while it waits, and only if none came since
// it last looked, so that none is missed between the look and the wait.
//
// Interrupts (SIGINT, SIGTERM, SIGHUP). The handler only counts them,
// remembers the first and calls pcap_breakloop, which stops pcap_dispatch
// between two frames; everything else happens here and in main.
//  - The first starts the drain: the loop goes on taking frames for at most
//    DRAIN_LIMIT, one read timeout and a margin for the timer and the
//    scheduler, so that the frames in a block the kernel has not handed
//    over yet are reported too; it stops sooner once pcap_stats shows that
//    the kernel holds no frame it has not handed over. main then writes
//    everything out and ends the process by that signal.
//  - The second ends the loop at once, after the frame in hand.
//  - The third gets the default action: writing out the report may be what
//    the process is waiting for.
//
// Link events. When the capture's interface goes down or away, the socket
// reports an error (POLLERR). libpcap reads it on its next wait, and for an
// interface that is gone ends the capture with "The interface disappeared"
// at once, although the kernel still hands over the block that holds the
// last frames within the read timeout. So when the error comes while the
// kernel holds frames, the loop first waits for that block, as long as a
// drain at most, before it asks libpcap again. While an interface is down
// libpcap asks, through its required select timeout, to be called again
// soon, to see whether it came back or went away; the waits honour it.
#include "capture.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace wirepry {

namespace {

constexpr std::array INTERRUPT_SIGNALS = {SIGINT, SIGTERM, SIGHUP};
constexpr auto DRAIN_LIMIT = std::chrono::milliseconds(CAPTURE_TIMEOUT_MS + 200);
// How often the wait for the last block of a link that went down looks
// whether the kernel has handed it over: the socket's error would wake a
// ppoll on it at once.
constexpr auto BLOCK_CHECK_INTERVAL = std::chrono::milliseconds(10);

volatile std::sig_atomic_t interrupt_count = 0;
volatile std::sig_atomic_t first_signal = 0;
std::atomic<pcap_t*> capture_to_stop{nullptr};
static_assert(std::atomic<pcap_t*>::is_always_lock_free, "the handler reads the capture without a lock");

extern "C" void on_interrupt(int signal) {
  if (interrupt_count == 0) {
    first_signal = signal;
  }
  if (interrupt_count < 2) {
    interrupt_count = interrupt_count + 1;
  }
  if (interrupt_count >= 2) {
    for (const int each : INTERRUPT_SIGNALS) {
      std::signal(each, SIG_DFL);
    }
  }
  pcap_t* capture = capture_to_stop.load();
  if (capture != nullptr) {
    pcap_breakloop(capture);
  }
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : INTERRUPT_SIGNALS) {
    sigaddset(&set, signal);
  }
  return set;
}

using steady_clock = std::chrono::steady_clock;
using time_point = steady_clock::time_point;

// Whether every frame that the kernel accepted has been handed over: none
// dropped or delivered is still in the ring. Frames the kernel took before
// the filter was in place are counted but never handed over, so this can
// stay false; the waits then run to their limits.
bool kernel_holds_nothing(pcap_t* capture, std::uint64_t handed_over) {
  pcap_stat stats{};
  return pcap_stats(capture, &stats) == 0 && stats.ps_recv - stats.ps_drop == static_cast<u_int>(handed_over);
}

// Waits for frames on the capture's socket (or, with `on_socket` false,
// for nothing), an interrupt, or `until`. Returns the socket's events: 0
// when the time ran out or an interrupt came.
short wait_on_socket(pcap_t* capture, std::sig_atomic_t interrupts_seen, std::optional<time_point> until,
                     bool on_socket) {
  pollfd socket{pcap_get_selectable_fd(capture), POLLIN, 0};
  std::optional<timespec> timeout;
  if (until) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - steady_clock::now());
    const auto nanoseconds = std::max<std::int64_t>(left.count(), 0);
    timeout =
        timespec{static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
  }
  const sigset_t interrupts = interrupt_set();
  sigset_t unblocked;
  sigprocmask(SIG_BLOCK, &interrupts, &unblocked);
  if (interrupt_count == interrupts_seen) {
    ppoll(&socket, on_socket ? 1 : 0, timeout ? &*timeout : nullptr, &unblocked);
  }
  sigprocmask(SIG_SETMASK, &unblocked, nullptr);
  if (!on_socket) {
    return 0;
  }
  return socket.revents;
}

// Waits until the kernel has frames for the capture, an interrupt arrives,
// `until` passes, or libpcap's required timeout does. When the wait ends
// on the socket's error with frames still in the ring, it waits on for the
// block that holds them.
void wait_for_frames(pcap_t* capture, std::sig_atomic_t interrupts_seen, std::optional<time_point> until,
                     std::uint64_t handed_over) {
  std::optional<time_point> wake = until;
  if (const timeval* required = pcap_get_required_select_timeout(capture); required != nullptr) {
    const auto soon =
        steady_clock::now() + std::chrono::seconds(required->tv_sec) + std::chrono::microseconds(required->tv_usec);
    wake = wake ? std::min(*wake, soon) : soon;
  }
  const short events = wait_on_socket(capture, interrupts_seen, wake, true);
  if ((events & POLLERR) == 0 || (events & POLLIN) != 0 || kernel_holds_nothing(capture, handed_over)) {
    return;
  }
  const time_point limit = std::min(steady_clock::now() + DRAIN_LIMIT, until.value_or(time_point::max()));
  while (steady_clock::now() < limit && interrupt_count == interrupts_seen) {
    wait_on_socket(capture, interrupts_seen, std::min(limit, steady_clock::now() + BLOCK_CHECK_INTERVAL), false);
    if ((wait_on_socket(capture, interrupts_seen, steady_clock::now(), true) & POLLIN) != 0) {
      return;
    }
  }
}

}  // namespace

// SA_RESTART, so that a write to a slow pipe resumes rather than failing.
void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupt_set();
  action.sa_flags = SA_RESTART;
  for (const int signal : INTERRUPT_SIGNALS) {
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signal, &action, nullptr);
    }
  }
}

capture_end run_capture(pcap_t* capture, capture_report& report, int packet_count) {
  capture_to_stop = capture;
  const auto end = [](capture_end how) {
    capture_to_stop = nullptr;
    return how;
  };
  std::optional<time_point> drain_until;
  for (;;) {
    const std::sig_atomic_t interrupts = interrupt_count;
    const int remaining = packet_count - static_cast<int>(report.count);
    // libpcap passes the handler's state as an untyped byte pointer.
    auto* user = reinterpret_cast<u_char*>(&report);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    const int handed = pcap_dispatch(capture, remaining, got_packet, user);
    if (report.write_error != 0) {
      return end(capture_end::write_failed);
    }
    if (handed == PCAP_ERROR) {
      return end(capture_end::capture_failed);
    }
    if (interrupt_count >= 2) {
      return end(capture_end::interrupted);
    }
    if (report.count == static_cast<std::uint64_t>(packet_count)) {
      return end(interrupt_count > 0 ? capture_end::interrupted : capture_end::complete);
    }
    if (interrupt_count > 0 && !drain_until) {
      drain_until = steady_clock::now() + DRAIN_LIMIT;
    }
    if (drain_until && steady_clock::now() >= *drain_until) {
      return end(capture_end::interrupted);
    }
    if (handed > 0) {
      continue;  // more may have come meanwhile
    }
    if (std::fflush(report.stream) != 0) {
      report.write_error = errno;
      return end(capture_end::write_failed);
    }
    if (drain_until && kernel_holds_nothing(capture, report.count)) {
      return end(capture_end::interrupted);
    }
    wait_for_frames(capture, interrupts, drain_until, report.count);
  }
}

int first_interrupt() { return first_signal; }

void die_by(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  // Not reached unless the signal could not end the process.
  // cppcheck-suppress unreachableCode
  std::_Exit(128 + signal);
}

u_int frames_dropped(pcap_t* capture) {
  pcap_stat stats{};
  return pcap_stats(capture, &stats) == 0 ? stats.ps_drop : 0;
}

}  // namespace wirepry
