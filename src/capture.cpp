// The live capture, and how it ends.
//
// The capture runs in libpcap's immediate mode: each frame is ours to read
// in the ring as soon as the kernel has written it. The loop takes what the
// ring holds with pcap_dispatch, then writes out what it reported (so that
// a report shows when its frame comes, and a full disk or a closed pipe at
// once) and waits with ppoll, the interrupts let in only while it waits.
//
// An interrupt (SIGINT, SIGTERM, SIGHUP) only counts itself and calls
// pcap_breakloop. The first ends the loop once the frames the ring held
// are reported; main then ends the process by that signal. The second ends
// it after the frame in hand; the third gets the default action. When the
// interface goes down or away, libpcap reads the ring before it looks at
// the socket's error, so every frame captured before is reported first.
#include "capture.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "report/report_text.h"

namespace wirepry {

namespace {

constexpr int CAPTURE_SNAPLEN = 1518;  // a full Ethernet frame with a VLAN tag, less the FCS
constexpr int CAPTURE_PROMISC = 1;
// libpcap's read timeout. In immediate mode the kernel hands over each
// frame at once, so nothing waits for it; libpcap still takes one.
constexpr int CAPTURE_TIMEOUT_MS = 1000;

// Batching, chosen by measurement (bench/RESULTS.md): after a dispatch that
// handed over fewer than BATCH_FRAMES frames, the loop writes out what it
// reported and sleeps BATCH_WAIT before it looks again, so that a busy link
// costs a wake-up per batch, not one per frame (which took eight times the
// CPU at 200,000 frames a second). A report is then written at most
// BATCH_WAIT after its frame came. The ring holds about 4,500 frames
// (libpcap's default of 2 MiB about 1,100), so that a flood at the sender's
// full rate, or a few milliseconds without the CPU, loses none meanwhile.
constexpr int BATCH_FRAMES = 256;
constexpr timespec BATCH_WAIT{0, 1'000'000};
constexpr int RING_BYTES = 8 * 1024 * 1024;
// More frames than the ring can hold: every slot has room for libpcap's
// frame header and 256 bytes of link-layer header besides the frame. After
// the first interrupt the loop reports at most this many more, so that a
// flood cannot hold up the stop, and every frame that was in the ring when
// the interrupt came is among them.
constexpr int RING_FRAMES_AT_MOST = RING_BYTES / 256;

constexpr std::array INTERRUPT_SIGNALS = {SIGINT, SIGTERM, SIGHUP};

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

// Waits on the capture's socket (or, with `on_socket` false, on nothing)
// for at most `timeout` (null: no limit), or until an interrupt comes. The
// interrupts are let in only during the wait, and only if none came since
// the loop last looked (`interrupts_seen`), so that none is missed between
// the look and the wait.
void wait_for(pcap_t* capture, bool on_socket, const timespec* timeout, std::sig_atomic_t interrupts_seen) {
  pollfd socket{pcap_get_selectable_fd(capture), POLLIN, 0};
  const sigset_t interrupts = interrupt_set();
  sigset_t unblocked;
  sigprocmask(SIG_BLOCK, &interrupts, &unblocked);
  if (interrupt_count == interrupts_seen) {
    ppoll(&socket, on_socket ? 1 : 0, timeout, &unblocked);
  }
  sigprocmask(SIG_SETMASK, &unblocked, nullptr);
}

// Waits for the next frame, or as long as libpcap asks to be called again
// within: while the interface is down, it looks soon whether it came back
// or went away.
void wait_for_frames(pcap_t* capture, std::sig_atomic_t interrupts_seen) {
  const timeval* required = pcap_get_required_select_timeout(capture);
  if (required == nullptr) {
    wait_for(capture, true, nullptr, interrupts_seen);
    return;
  }
  const timespec soon{required->tv_sec, required->tv_usec * 1000};
  wait_for(capture, true, &soon, interrupts_seen);
}

// How the loop ends after a dispatch that handed over `handed` frames, if
// it does: a report could not be written, the capture failed, a second
// interrupt came, or the count is reached.
std::optional<capture_end> ending(const capture_report& report, int handed, int packet_count) {
  if (report.write_error != 0) {
    return capture_end::write_failed;
  }
  if (handed == PCAP_ERROR) {
    return capture_end::capture_failed;
  }
  if (interrupt_count >= 2) {
    return capture_end::interrupted;
  }
  if (report.count == static_cast<std::uint64_t>(packet_count)) {
    return interrupt_count > 0 ? capture_end::interrupted : capture_end::complete;
  }
  return std::nullopt;
}

// pcap_open_live's wording of a failed activation (libpcap's pcap.c): the
// device, then the error text, or the status's text with the error text in
// parentheses when there is one, each cut to fit the buffer as it cuts it.
void describe_open_failure(std::span<char, PCAP_ERRBUF_SIZE> errbuf, const char* device, pcap_t* capture, int status) {
  const char* text = pcap_geterr(capture);
  if (status == PCAP_ERROR) {
    std::snprintf(errbuf.data(), errbuf.size(), "%s: %.*s", device, PCAP_ERRBUF_SIZE - 6, text);
  } else if ((status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
              status == PCAP_ERROR_PROMISC_PERM_DENIED) &&
             text[0] != '\0') {
    std::snprintf(errbuf.data(), errbuf.size(), "%s: %s (%.*s)", device, pcap_statustostr(status), PCAP_ERRBUF_SIZE - 9,
                  text);
  } else {
    std::snprintf(errbuf.data(), errbuf.size(), "%s: %s", device, pcap_statustostr(status));
  }
}

}  // namespace

pcap_t* open_capture(const char* device, std::span<char, PCAP_ERRBUF_SIZE> errbuf) {
  pcap_t* capture = pcap_create(device, errbuf.data());
  if (capture == nullptr) {
    return nullptr;
  }
  // Each setting can fail only on a capture that is already active. The
  // loop waits for frames itself, so that it can also wait for an interrupt.
  pcap_set_snaplen(capture, CAPTURE_SNAPLEN);
  pcap_set_promisc(capture, CAPTURE_PROMISC);
  pcap_set_timeout(capture, CAPTURE_TIMEOUT_MS);
  pcap_set_immediate_mode(capture, 1);
  pcap_set_buffer_size(capture, RING_BYTES);
  pcap_setnonblock(capture, 1, errbuf.data());
  // A positive status is a warning (promiscuous mode not supported, say),
  // which pcap_open_live lets pass too.
  if (const int status = pcap_activate(capture); status < 0) {
    describe_open_failure(errbuf, device, capture, status);
    pcap_close(capture);
    return nullptr;
  }
  return capture;
}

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
  // libpcap passes the handler's state as an untyped byte pointer.
  auto* user = reinterpret_cast<u_char*>(&report);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  int drain_left = -1;                              // frames still to report after the first interrupt
  for (;;) {
    const std::sig_atomic_t interrupts = interrupt_count;
    if (interrupts > 0 && drain_left < 0) {
      drain_left = RING_FRAMES_AT_MOST;
    }
    const int remaining = packet_count - static_cast<int>(report.count);
    const std::uint64_t before = report.count;
    const int handed =
        pcap_dispatch(capture, drain_left < 0 ? remaining : std::min(remaining, drain_left), got_packet, user);
    if (const auto how = ending(report, handed, packet_count)) {
      return end(*how);
    }
    if (drain_left >= 0) {
      drain_left -= static_cast<int>(report.count - before);
      if (handed == 0 || drain_left <= 0) {
        return end(capture_end::interrupted);
      }
      continue;
    }
    // pcap_breakloop stopped the dispatch between two frames: the interrupt
    // is seen at the top, and the ring is read on.
    if (handed == PCAP_ERROR_BREAK || handed >= BATCH_FRAMES) {
      continue;
    }
    if (const int error = flush_stream(report.stream); error != 0) {
      report.write_error = error;
      return end(capture_end::write_failed);
    }
    if (handed > 0) {
      wait_for(capture, false, &BATCH_WAIT, interrupts);
    } else {
      wait_for_frames(capture, interrupts);
    }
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
