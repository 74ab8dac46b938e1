// The live capture, and how it ends.
//
// The capture runs in libpcap's immediate mode: each frame is ours to read
// in the ring as soon as the kernel has written it. The loop takes what the
// ring holds with pcap_dispatch, writes out what it reported (so that a
// report shows when its frame comes, and a full disk or a closed pipe at
// once), and waits with ppoll for more.
//
// An interrupt (SIGINT, SIGTERM, SIGHUP) notes when it came and calls
// pcap_breakloop. From then on every frame is held against that moment
// before it is reported: the capture reports the frames the kernel
// captured before it, and no later one, and ends; main then ends the
// process by that signal. The loop looks for an interrupt before every
// dispatch, so one that came while a report was being written, or before
// the loop began (during the open, the filter or the privilege drop, when
// there was no capture to break yet), is honoured the same way. Nothing
// ends the capture past the count.
//
// A second interrupt ends the process at once, by that signal, whatever it
// is waiting for (a reader that has stopped reading, say); only then may
// the output end inside a report. When the interface goes down or away,
// libpcap reads the ring before it looks at the socket's error, so every
// frame captured before is reported first.
#include "capture.h"

#include <linux/if_packet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "report/report_text.h"

namespace wirepry {

namespace {

constexpr int CAPTURE_SNAPLEN = 1518;  // a full Ethernet frame with a VLAN tag, less the FCS
constexpr int CAPTURE_PROMISC = 1;
// libpcap's read timeout. In immediate mode the kernel hands over each
// frame at once, so nothing waits for it; libpcap still takes one.
constexpr int CAPTURE_TIMEOUT_MS = 1000;

// Batching. A wake-up costs more CPU than the reports of many small frames,
// so under a flood the loop lets frames gather in the ring and takes them
// a batch at a time; on a quiet link it must not wait at all. After a
// dispatch that handed over fewer than BATCH_FRAMES frames (the ring is
// empty), the loop writes out what it reported and sleeps before it looks
// again:
//  - QUIET_WAIT when fewer than BUSY_FRAMES frames came since the last
//    sleep began, so that a lone frame's report is out at once and the
//    next frame waits at most that long;
//  - on a busy link, as long as a quarter of the ring takes to fill at the
//    rate just seen, within BUSY_WAIT_LONGEST, so that the loop wakes
//    about as seldom as it would on libpcap's buffered ring, while a burst
//    at several times the rate (a flood comes in bursts, as its senders and
//    the kernel's receive work get and lose their CPUs), or a wake-up
//    late by as long again, still finds room.
// An interrupt, or the output's reader going, ends any sleep at once. What
// these bounds and the ring's size cost and keep, beside libpcap's buffered
// ring, is measured in bench/RESULTS.md.
constexpr int BATCH_FRAMES = 256;
constexpr int BUSY_FRAMES = 16;
constexpr std::int64_t QUIET_WAIT_NS = 1'000'000;
constexpr std::int64_t BUSY_WAIT_LONGEST_NS = 16'000'000;
// The ring holds the frames the capture will report, and no more: every
// frame is reported in the order it came, so a ring with room for the
// count loses none that would be reported. For large counts it is at most
// four times what a busy sleep gathers (see above). A larger one costs more for
// every frame (the kernel and the loop walk more memory), and it makes a
// stop longer while a slow reader holds the program up: every frame the
// ring holds when the interrupt comes is reported first. It is never less
// than 64 KiB, which holds at least one block of libpcap's ring whatever
// the page size.
constexpr int RING_BYTES_LARGEST = 8 * 1024 * 1024;
constexpr int RING_BYTES_LEAST = 64 * 1024;
// In immediate mode libpcap's ring is TPACKET_V2's. libpcap sizes its slots
// (pcap-linux.c, create_ring) for the kernel's frame header and the link
// address, room for a link header of up to 256 bytes and the 4 bytes of a
// VLAN tag that it puts back into the frame, then the snapshot: 1,600
// bytes here. It asks for the bytes given rounded up to whole slots, then
// keeps the whole blocks' worth (for the largest ring, 5,242 slots in
// 10.2 MiB with 4 KiB pages, two to a page). Where the device takes no
// larger frames than its MTU, libpcap makes the slots smaller, and more of
// them: the loop's waits, which only need the ring's size roughly, take
// the slots of a full snapshot.
constexpr int LIBPCAP_LINK_HEADER_ROOM = 256;
constexpr int LIBPCAP_VLAN_TAG_ROOM = 4;
constexpr int RING_SLOT_BYTES =
    static_cast<int>(TPACKET_ALIGN(TPACKET_ALIGN(TPACKET2_HDRLEN + LIBPCAP_LINK_HEADER_ROOM) + LIBPCAP_VLAN_TAG_ROOM -
                                   LIBPCAP_LINK_HEADER_ROOM + CAPTURE_SNAPLEN));
static_assert(RING_SLOT_BYTES == 1600, "the slot libpcap maps for a 1518-byte snapshot");

// The bytes that hold `packet_count` frames in libpcap's ring: it keeps
// whole blocks of at least a page (`page_bytes`), so one block more than
// the frames take makes sure of room for them all.
constexpr std::int64_t ring_bytes_holding(int packet_count, std::int64_t page_bytes) {
  return (std::int64_t{packet_count} * RING_SLOT_BYTES) + std::max<std::int64_t>(page_bytes, RING_SLOT_BYTES);
}
static_assert(ring_bytes_holding(10, 4096) < RING_BYTES_LEAST && ring_bytes_holding(3000, 4096) < RING_BYTES_LARGEST &&
                  ring_bytes_holding(200'000, 4096) > RING_BYTES_LARGEST,
              "the default ring is the least, a build of many frames the largest");

// About how many frames the ring of the open capture holds, and whether it
// holds the count.
int ring_frames = (RING_BYTES_LARGEST + RING_SLOT_BYTES - 1) / RING_SLOT_BYTES;
bool ring_holds_count = false;

constexpr std::array INTERRUPT_SIGNALS = {SIGINT, SIGTERM, SIGHUP};

// The first interrupt's signal, and when it came in microseconds since the
// epoch, the clock of libpcap's frame times. The time is stored first.
volatile std::sig_atomic_t first_signal = 0;
std::atomic<std::int64_t> interrupted_at{0};
std::atomic<pcap_t*> capture_to_stop{nullptr};
static_assert(std::atomic<pcap_t*>::is_always_lock_free, "the handler stores the capture without a lock");
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "the handler stores the time without a lock");
// The errno of a wait that failed.
int wait_error = 0;
// The report's output, which the waits watch for its reader going (-1:
// none), and what a write to it would then fail with.
int watched_output = -1;
int output_gone = 0;

constexpr std::int64_t MICROSECONDS_PER_SECOND = 1'000'000;
constexpr std::int64_t NANOSECONDS_PER_MICROSECOND = 1'000;

extern "C" void on_interrupt(int signal) {
  if (first_signal != 0) {
    // The second: the signal is blocked while its handler runs, so it is
    // taken, with its default action, as soon as this returns.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal, &default_action, nullptr);
    raise(signal);
    return;
  }
  // Without the time, the drain has only its bound of the ring.
  timespec now{};
  interrupted_at = clock_gettime(CLOCK_REALTIME, &now) == 0
                       ? (now.tv_sec * MICROSECONDS_PER_SECOND) + (now.tv_nsec / NANOSECONDS_PER_MICROSECOND)
                       : std::numeric_limits<std::int64_t>::max();
  first_signal = signal;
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

// Waits for the next frame, or as long as libpcap asks to be called again
// within: while the interface is down, it looks soon whether it came back
// or went away.
bool wait_for_frames(pcap_t* capture) {
  const timeval* required = pcap_get_required_select_timeout(capture);
  if (required == nullptr) {
    return wait_for_capture(capture, true, nullptr);
  }
  // Below a second in nanoseconds, which every tv_nsec holds (a 32-bit
  // long on 32-bit architectures).
  const timespec soon{required->tv_sec,
                      static_cast<decltype(timespec::tv_nsec)>(required->tv_usec * NANOSECONDS_PER_MICROSECOND)};
  return wait_for_capture(capture, true, &soon);
}

// What the capture's handler works with. After an interrupt, a frame
// that the kernel captured later than it came ends the capture, unreported.
struct capture_state {
  capture_report* report;
  pcap_t* capture;
  bool passed;  // a frame captured after the interrupt came
};

// Whether the kernel captured the frame after the interrupt came, if one
// has come. The time is read only then: the handler stores it first.
bool captured_after_interrupt(const struct pcap_pkthdr& header) {
  return first_signal != 0 && (header.ts.tv_sec * MICROSECONDS_PER_SECOND) + header.ts.tv_usec >
                                  interrupted_at.load(std::memory_order_relaxed);
}

// The shape is libpcap's: its user pointer is not const.
void capture_packet(u_char* user,  // NOLINT(readability-non-const-parameter)
                    const struct pcap_pkthdr* header, const u_char* packet) {
  auto& state = *reinterpret_cast<capture_state*>(user);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  if (captured_after_interrupt(*header)) [[unlikely]] {
    state.passed = true;
    pcap_breakloop(state.capture);
    return;
  }
  auto* report = reinterpret_cast<u_char*>(state.report);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  got_packet(report, header, packet);
}

// pcap_open_live's wording of a failed activation (libpcap's pcap.c): the
// device, then the error text, or the status's text with the error text in
// parentheses when there is one, each cut to fit the buffer as it cuts it.
// A warning is worded the same way: PCAP_WARNING as PCAP_ERROR, by its
// error text.
void describe_open_failure(std::span<char, PCAP_ERRBUF_SIZE> errbuf, const char* device, pcap_t* capture, int status) {
  const char* text = pcap_geterr(capture);
  if (status == PCAP_ERROR) {
    std::snprintf(errbuf.data(), errbuf.size(), "%s: %.*s", device, PCAP_ERRBUF_SIZE - 6, text);
  } else if ((status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
              status == PCAP_ERROR_PROMISC_PERM_DENIED || status == PCAP_WARNING_PROMISC_NOTSUP) &&
             text[0] != '\0') {
    std::snprintf(errbuf.data(), errbuf.size(), "%s: %s (%.*s)", device, pcap_statustostr(status), PCAP_ERRBUF_SIZE - 9,
                  text);
  } else {
    std::snprintf(errbuf.data(), errbuf.size(), "%s: %s", device, pcap_statustostr(status));
  }
}

}  // namespace

pcap_t* open_capture(const char* device, std::span<char, PCAP_ERRBUF_SIZE> errbuf, int packet_count) {
  pcap_t* capture = pcap_create(device, errbuf.data());
  if (capture == nullptr) {
    return nullptr;
  }
  // The loop waits for frames itself, so that it can also wait for an
  // interrupt. Each pcap_set_ call fails only on a capture that is already
  // active, which this one is not; should one fail all the same, the
  // capture would not be the one the report describes, so it is not opened.
  const char* failed_setting = nullptr;
  int status = 0;
  const auto set = [&](const char* setting, int result) {
    if (result != 0 && failed_setting == nullptr) {
      failed_setting = setting;
      status = result;
    }
  };
  set("the snapshot length", pcap_set_snaplen(capture, CAPTURE_SNAPLEN));
  set("promiscuous mode", pcap_set_promisc(capture, CAPTURE_PROMISC));
  set("the read timeout", pcap_set_timeout(capture, CAPTURE_TIMEOUT_MS));
  set("immediate mode", pcap_set_immediate_mode(capture, 1));
  const std::int64_t wanted = ring_bytes_holding(packet_count, sysconf(_SC_PAGESIZE));
  ring_holds_count = wanted <= RING_BYTES_LARGEST;
  const int ring_bytes = static_cast<int>(std::clamp<std::int64_t>(wanted, RING_BYTES_LEAST, RING_BYTES_LARGEST));
  ring_frames = (ring_bytes + RING_SLOT_BYTES - 1) / RING_SLOT_BYTES;
  set("the buffer size", pcap_set_buffer_size(capture, ring_bytes));
  if (failed_setting != nullptr) {
    std::snprintf(errbuf.data(), errbuf.size(), "%s: couldn't set %s: %s", device, failed_setting,
                  pcap_statustostr(status));
    pcap_close(capture);
    return nullptr;
  }
  // pcap_setnonblock words its own failure in errbuf.
  if (pcap_setnonblock(capture, 1, errbuf.data()) == PCAP_ERROR) {
    std::array<char, PCAP_ERRBUF_SIZE> reason{};
    std::snprintf(reason.data(), reason.size(), "%s", errbuf.data());
    std::snprintf(errbuf.data(), errbuf.size(), "%s: couldn't set non-blocking mode: %.*s", device,
                  PCAP_ERRBUF_SIZE - 40, reason.data());
    pcap_close(capture);
    return nullptr;
  }
  // A positive status is a warning (promiscuous mode not supported, say),
  // which pcap_open_live lets pass too: worded as a failure would be, in
  // `errbuf`, and the capture goes on.
  status = pcap_activate(capture);
  if (status < 0) {
    describe_open_failure(errbuf, device, capture, status);
    pcap_close(capture);
    return nullptr;
  }
  errbuf[0] = '\0';
  if (status > 0) {
    describe_open_failure(errbuf, device, capture, status == PCAP_WARNING ? PCAP_ERROR : status);
  }
  return capture;
}

// SA_RESTART, so that a write to a slow pipe resumes rather than failing;
// the handler's own mask holds the other interrupts back while it runs.
// A parent (a supervisor, a wrapper) may have left an interrupt blocked,
// which every wait would inherit: they are let in, and one that was
// ignored stays ignored.
void catch_interrupts() {
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupt_set();
  action.sa_flags = SA_RESTART;
  for (const int signal : INTERRUPT_SIGNALS) {
    struct sigaction before = {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signal, &action, nullptr);
    }
  }
  const sigset_t interrupts = interrupt_set();
  sigprocmask(SIG_UNBLOCK, &interrupts, nullptr);
}

bool wait_for_capture(pcap_t* capture, bool on_socket, const timespec* timeout) {
  // A descriptor below 0 is not polled. The output is asked for no event:
  // poll reports its error (a pipe without a reader) and its hang-up (a
  // terminal, a socket) all the same, and a file or /dev/null never.
  std::array<pollfd, 2> watched{
      {{on_socket ? pcap_get_selectable_fd(capture) : -1, POLLIN, 0}, {watched_output, 0, 0}}};
  const sigset_t interrupts = interrupt_set();
  sigset_t unblocked;
  sigprocmask(SIG_BLOCK, &interrupts, &unblocked);
  bool waited = true;
  if (first_signal == 0 && ppoll(watched.data(), watched.size(), timeout, &unblocked) < 0) {
    if (errno != EINTR) {
      wait_error = errno;
      waited = false;
    }
  } else if ((watched[1].revents & POLLERR) != 0) {
    output_gone = EPIPE;
  } else if ((watched[1].revents & POLLHUP) != 0) {
    output_gone = EIO;
  }
  sigprocmask(SIG_SETMASK, &unblocked, nullptr);
  return waited;
}

capture_end capture_ending(const capture_report& report, int handed, int packet_count, bool interrupted) {
  if (report.out->write_error != 0) {
    return capture_end::write_failed;
  }
  if (handed < 0 && handed != PCAP_ERROR_BREAK) {
    return capture_end::capture_failed;
  }
  if (report.count == static_cast<std::uint64_t>(packet_count)) {
    return interrupted ? capture_end::interrupted : capture_end::complete;
  }
  return capture_end::going_on;
}

namespace {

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
capture_end end_for_gone_output(report_text& out) {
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

// Should the clock fail (it does not on Linux), 0: the next sleep is then
// the quiet one or the longest, either of them safe.
std::int64_t monotonic_ns() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return 0;
  }
  return (now.tv_sec * MICROSECONDS_PER_SECOND * NANOSECONDS_PER_MICROSECOND) + now.tv_nsec;
}

// How long to sleep after `frames` were handed over in the `elapsed_ns`
// since the last sleep began (see the batching above).
timespec batch_wait(std::int64_t frames, std::int64_t elapsed_ns) {
  std::int64_t wait_ns = QUIET_WAIT_NS;
  if (frames >= BUSY_FRAMES) {
    const std::int64_t frames_per_wait = ring_frames / 4;
    wait_ns = std::clamp(elapsed_ns / frames * frames_per_wait, QUIET_WAIT_NS, BUSY_WAIT_LONGEST_NS);
  }
  return {0, static_cast<decltype(timespec::tv_nsec)>(wait_ns)};
}

// Reports on until the first interrupt, unless something ends the capture
// first: the count is reached, a report cannot be written, the capture or
// a wait fails. An interrupt is looked for before every dispatch: one that
// came while a report was written, or before the loop, has set no break
// that a dispatch would see before its first frame.
capture_end capture_until_interrupted(pcap_t* capture, capture_state& state, int packet_count) {
  const capture_report& report = *state.report;
  // The frames handed over since the last sleep began, and when it began.
  std::int64_t frames_since_sleep = 0;
  std::int64_t sleep_began_ns = monotonic_ns();
  for (;;) {
    if (first_signal != 0) {
      return capture_end::interrupted;
    }
    const int handed =
        pcap_dispatch(capture, packet_count - static_cast<int>(report.count), capture_packet, as_user(state));
    if (const capture_end how = capture_ending(report, handed, packet_count, first_signal != 0);
        how != capture_end::going_on) {
      return how;
    }
    if (first_signal != 0) {
      return capture_end::interrupted;
    }
    frames_since_sleep += std::max(handed, 0);
    if (handed >= BATCH_FRAMES) {
      continue;
    }
    flush_text(*report.out);
    if (report.out->write_error != 0) {
      return capture_end::write_failed;
    }
    bool waited = false;
    if (handed > 0) {
      const std::int64_t now_ns = monotonic_ns();
      const timespec wait = batch_wait(frames_since_sleep, now_ns - sleep_began_ns);
      sleep_began_ns = now_ns;
      frames_since_sleep = 0;
      waited = wait_for_capture(capture, false, &wait);
    } else {
      // Nothing came during the last sleep: the link is quiet, and the
      // next frame's report goes out as it comes.
      waited = wait_for_frames(capture);
      sleep_began_ns = monotonic_ns();
      frames_since_sleep = 0;
    }
    if (!waited) {
      return capture_end::wait_failed;
    }
    if (output_gone != 0) {
      return end_for_gone_output(*report.out);
    }
  }
}

// At most how many frames the ring holds that the loop has not handed
// over: the frames the kernel has put in it (those it captured, less those
// it dropped) less those reported, the counts that pcap_stats reads and
// adds up. Each count is libpcap's u_int, which may have wrapped: the
// difference is taken in the same width. Should the counts not be read,
// the ring's size as the capture asked for it.
int frames_in_ring(pcap_t* capture, const capture_report& report) {
  pcap_stat stats{};
  if (pcap_stats(capture, &stats) != 0) {
    return ring_frames;
  }
  const u_int unreported = stats.ps_recv - stats.ps_drop - static_cast<u_int>(report.count);
  return static_cast<int>(std::min<u_int>(unreported, std::numeric_limits<int>::max()));
}

// Reports what the ring holds of the frames captured before the interrupt
// came, and ends at the first later one, when the ring is empty, or at the
// count. A break that the interrupt asked for ends the first dispatch after
// at most one frame (libpcap's ring reader looks for it after each frame),
// which has been held against the interrupt's time like every other; the
// next dispatch reads on. It reports no more frames than the ring held
// when it began, a bound should the frames' times be wrong (the clock set
// back, say).
capture_end drain(pcap_t* capture, capture_state& state, int packet_count) {
  const capture_report& report = *state.report;
  for (int left = frames_in_ring(capture, report); left > 0 && !state.passed;) {
    // Never 0 frames: to pcap_dispatch that means no limit.
    const int remaining = packet_count - static_cast<int>(report.count);
    if (remaining <= 0) {
      break;
    }
    const int handed = pcap_dispatch(capture, std::min(remaining, left), capture_packet, as_user(state));
    if (const capture_end how = capture_ending(report, handed, packet_count, true); how != capture_end::going_on) {
      return how;
    }
    if (handed == 0) {
      break;
    }
    left -= std::max(handed, 0);
  }
  return capture_end::interrupted;
}

}  // namespace

capture_end run_capture(pcap_t* capture, capture_report& report, int packet_count) {
  capture_to_stop = capture;
  watched_output = report.out->descriptor;
  capture_state state{&report, capture, false};
  capture_end how = capture_until_interrupted(capture, state, packet_count);
  if (how == capture_end::interrupted) {
    how = drain(capture, state, packet_count);
  }
  capture_to_stop = nullptr;
  watched_output = -1;
  return how;
}

int first_interrupt() { return first_signal; }

int failed_wait_error() { return wait_error; }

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

bool drops_may_cost_reports() { return !ring_holds_count; }

std::optional<u_int> frames_dropped(pcap_t* capture) {
  pcap_stat stats{};
  if (pcap_stats(capture, &stats) != 0) {
    return std::nullopt;
  }
  return stats.ps_drop;
}

}  // namespace wirepry
