// The live capture's loop, and how it ends.
//
// The loop takes what the ring hands over with pcap_dispatch, writes out
// what it reported (so that a report shows when its frame comes, and a
// full disk or a closed pipe at once), and waits with ppoll for more
// (capture_wait.h). The ring hands over each frame as soon as the kernel
// has written it, or, for a capture of more frames than that ring holds,
// a block of frames at a time (capture_open.cpp).
//
// After an interrupt (interrupts.h) every frame is held against its time
// before it is reported. The loop looks for an interrupt before every
// dispatch, so one that came while a report was being written, or before
// the loop began (during the open, the filter or the privilege drop, when
// there was no capture to break yet), is honoured the same way; the drain
// then reports what the ring holds of the frames captured before it.
// Nothing ends the capture past the count. When the interface goes down
// or away, libpcap reads the ring before it looks at the socket's error,
// so every frame captured before is reported first.
#include "capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>

#include "capture_wait.h"
#include "interrupts.h"
#include "report/report_text.h"

namespace wirepry {

namespace {

constexpr std::int64_t MICROSECONDS_PER_SECOND = 1'000'000;

// What the capture's handler works with. After an interrupt, a frame
// that the kernel captured later than it came ends the capture, unreported.
struct capture_state {
  report_state* reports = nullptr;
  pcap_t* capture = nullptr;
  int ring_frames = 0;
  bool buffered = false;  // libpcap's buffered ring (capture_open.cpp)
  capture_waits waits;
  bool passed = false;  // a frame captured after the interrupt came
};

// The capture's handler. The shape is libpcap's: its user pointer is not
// const, and points to the capture_state.
void capture_packet(u_char* user,  // NOLINT(readability-non-const-parameter)
                    const struct pcap_pkthdr* header, const u_char* packet) {
  auto& state = *reinterpret_cast<capture_state*>(user);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  if (captured_after_interrupt((header->ts.tv_sec * MICROSECONDS_PER_SECOND) + header->ts.tv_usec)) [[unlikely]] {
    state.passed = true;
    pcap_breakloop(state.capture);
    return;
  }
  report_state& reports = *state.reports;
  append_packet_report(*reports.out, ++reports.count, std::span<const std::uint8_t>(packet, header->caplen));
  // Reporting on after a failed write would only lose more: the capture
  // stops before the next frame, and the loop says why.
  if (reports.out->write_error != 0) [[unlikely]] {
    pcap_breakloop(state.capture);
  }
}

// libpcap passes the handler's state as an untyped byte pointer.
u_char* as_user(capture_state& state) {
  return reinterpret_cast<u_char*>(&state);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// The output's reader is gone while the capture waits, with every report
// so far written out: the capture ends as the next write would end it. The
// kernel is asked first, with a write of nothing, which fails as any write
// would on a terminal that hung up (EIO) or a socket shut down (EPIPE,
// and SIGPIPE). A pipe takes it, and without a reader it fails a write
// with EPIPE after SIGPIPE (which the program never catches) has ended the
// process, unless SIGPIPE is ignored.
capture_end end_for_gone_output(report_text& out, int output_gone) {
  if (write(out.descriptor, "", 0) < 0 && errno != EINTR) {
    out.write_error = errno;
    return capture_end::write_failed;
  }
  struct sigaction broken_pipe = {};
  if (output_gone == EPIPE && sigaction(SIGPIPE, nullptr, &broken_pipe) == 0 && broken_pipe.sa_handler != SIG_IGN) {
    die_by(SIGPIPE);
  }
  out.write_error = output_gone;
  return capture_end::write_failed;
}

// Reports on until the first interrupt, unless something ends the capture
// first: the count is reached, a report cannot be written, the capture or
// a wait fails. An interrupt is looked for before every dispatch: one that
// came while a report was written, or before the loop, has set no break
// that a dispatch would see before its first frame.
capture_end capture_until_interrupted(pcap_t* capture, capture_state& state, int packet_count) {
  const report_state& reports = *state.reports;
  for (;;) {
    if (first_interrupt() != 0) {
      return capture_end::interrupted;
    }
    const int handed =
        pcap_dispatch(capture, packet_count - static_cast<int>(reports.count), capture_packet, as_user(state));
    if (const capture_end how = capture_ending(reports, handed, packet_count, first_interrupt() != 0);
        how != capture_end::going_on) {
      return how;
    }
    if (first_interrupt() != 0) {
      return capture_end::interrupted;
    }
    flush_text(*reports.out);
    if (reports.out->write_error != 0) {
      return capture_end::write_failed;
    }
    if (!wait_for_frames(capture, state.waits)) {
      return capture_end::wait_failed;
    }
    if (state.waits.output_gone != 0) {
      return end_for_gone_output(*reports.out, state.waits.output_gone);
    }
  }
}

// At most how many frames the ring holds that the loop has not handed
// over: the frames the kernel has put in it (those it captured, less those
// it dropped) less those reported, the counts that pcap_stats reads and
// adds up. Each count is libpcap's u_int, which may have wrapped: the
// difference is taken in the same width. Should the counts not be read,
// the ring's size as the capture asked for it.
int frames_in_ring(const capture_state& state) {
  pcap_stat stats{};
  if (pcap_stats(state.capture, &stats) != 0) {
    return state.ring_frames;
  }
  const u_int unreported = stats.ps_recv - stats.ps_drop - static_cast<u_int>(state.reports->count);
  return static_cast<int>(std::min<u_int>(unreported, std::numeric_limits<int>::max()));
}

// Reports what the ring holds of the frames captured before the interrupt
// came, and ends at the first later one, when the ring is empty, or at the
// count. A break that the interrupt asked for ends the first dispatch after
// at most one frame (libpcap's ring reader looks for it after each frame),
// which has been held against the interrupt's time like every other; the
// next dispatch reads on. It reports no more frames than the ring held
// when it began, a bound should the frames' times be wrong (the clock set
// back, say). The buffered ring hands over the frames of its open block
// only when the block's timeout has passed: while the ring holds frames
// that none of the dispatches could read, the drain waits for their
// block, once.
capture_end drain(pcap_t* capture, capture_state& state, int packet_count) {
  const report_state& reports = *state.reports;
  bool waited = false;
  for (int left = frames_in_ring(state); left > 0 && !state.passed;) {
    // Never 0 frames: to pcap_dispatch that means no limit.
    const int remaining = packet_count - static_cast<int>(reports.count);
    if (remaining <= 0) {
      break;
    }
    const int handed = pcap_dispatch(capture, std::min(remaining, left), capture_packet, as_user(state));
    if (const capture_end how = capture_ending(reports, handed, packet_count, true); how != capture_end::going_on) {
      return how;
    }
    if (handed == 0) {
      if (waited || !state.buffered || !wait_for_block(capture)) {
        break;
      }
      waited = true;
      continue;
    }
    waited = false;
    left -= std::max(handed, 0);
  }
  return capture_end::interrupted;
}

}  // namespace

capture_end capture_ending(const report_state& reports, int handed, int packet_count, bool interrupted) {
  if (reports.out->write_error != 0) {
    return capture_end::write_failed;
  }
  if (handed < 0 && handed != PCAP_ERROR_BREAK) {
    return capture_end::capture_failed;
  }
  if (reports.count == static_cast<std::uint64_t>(packet_count)) {
    return interrupted ? capture_end::interrupted : capture_end::complete;
  }
  return capture_end::going_on;
}

capture_outcome run_capture(pcap_t* capture, report_state& reports, int packet_count) {
  break_on_interrupt(capture);
  capture_state state{
      &reports, capture, ring_frames(packet_count), ring_is_buffered(packet_count), {reports.out->descriptor, 0, 0},
      false};
  capture_end how = capture_until_interrupted(capture, state, packet_count);
  if (how == capture_end::interrupted) {
    how = drain(capture, state, packet_count);
  }
  break_on_interrupt(nullptr);
  return {how, state.waits.error};
}

std::optional<u_int> frames_dropped(pcap_t* capture) {
  pcap_stat stats{};
  if (pcap_stats(capture, &stats) != 0) {
    return std::nullopt;
  }
  return stats.ps_drop;
}

}  // namespace wirepry
