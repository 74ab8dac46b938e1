// The system call filter changes nothing a user sees: the confined build
// and the same sources built without the filter go through the same live
// events, with three frames in the kernel's ring when each event comes, and
// must give the same standard output, standard error and exit, and these
// must be the sound ones.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "live/datagrams.h"
#include "live/live_test.h"
#include "live/program_texts.h"
#include "live/test_hosts.h"
#include "report/report_text.h"

namespace wirepry::test {
namespace {

using std::chrono::milliseconds;
using steady_clock = std::chrono::steady_clock;

// The three frames in the ring before each event, and the seven that make
// up the count of ten after it.
const std::vector<frame_bytes> BEFORE = datagrams(3, 100);
const std::vector<frame_bytes> AFTER = datagrams(7, 200);

std::vector<frame_bytes> all_ten() {
  std::vector<frame_bytes> frames = BEFORE;
  frames.insert(frames.end(), AFTER.begin(), AFTER.end());
  return frames;
}

const std::string A = test_link::A_INTERFACE;

// What a scenario's event may reach: the link, the running program, the
// sender on host B; and when the event happened, for the time to the end.
struct scene {
  const test_link& link;
  running_program& program;
  const frame_sender& sender;
  steady_clock::time_point event = steady_clock::now();
  steady_clock::time_point interrupt_taken = steady_clock::now();  // once the program has taken the interrupt
  std::string piped;                                               // what a pipe reader took
  std::thread reader;                                              // started by read_pipe()
  std::vector<frame_bytes> witnessed;                              // what another capture of A's interface saw
  std::vector<steady_clock::time_point> sent_at;                   // when each frame of a flood was sent
  std::string hold_directory;  // where a program held in its open says so, and is let go
  // A capture of A's interface opened before the program's, which sees a
  // frame once the program's ring has it; none once a scenario closed it.
  std::optional<frame_receiver>* arrivals = nullptr;

  void send(const std::vector<frame_bytes>& frames) const { sender.send_all(frames); }
  // Sends `frames` and waits until the program's ring holds them.
  void send_into_the_ring(const std::vector<frame_bytes>& frames) const {
    send(frames);
    EXPECT_EQ((*arrivals)->wait_until_received(frames), frames.size()) << "frames that reached A";
  }
  void ip_a(const std::string& command) const { link.host_a.ip(command); }
  void read_pipe() {
    reader = std::thread([this] { piped = read_to_end(program.output_pipe_end); });
  }
  // Waits until the program is blocked in a write to its standard output,
  // as the kernel shows it: the system call it is in, and its first
  // argument.
  void wait_for_blocked_write() const {
    const std::string writing = std::to_string(SYS_write) + " 0x1 ";
    const std::string path = "/proc/" + std::to_string(program.pid) + "/syscall";
    const bool blocked = wait_until([&] { return read_file(path).starts_with(writing); }, std::chrono::seconds(20));
    EXPECT_TRUE(blocked) << "in the system call " << read_file(path);
  }
  // Stops the program while `frames` reach the ring, then lets it go on.
  void send_while_stopped(const std::vector<frame_bytes>& frames) const {
    program.send_signal(SIGSTOP);
    EXPECT_TRUE(
        wait_until([&] { return process_status(program.pid)["State"].starts_with("T"); }, std::chrono::seconds(5)));
    send_into_the_ring(frames);
    program.send_signal(SIGCONT);
  }
  // Reads the pipe at about 64 MB/s, as a slow consumer would.
  // It counts what it has read, for the reader's pace.
  void read_pipe_slowly() {
    reading_since = steady_clock::now();
    reader = std::thread([this] {
      std::vector<char> chunk(64 * 1024);
      for (ssize_t count = 0; (count = read(program.output_pipe_end, chunk.data(), chunk.size())) > 0;) {
        piped.append(chunk.data(), static_cast<std::size_t>(count));
        bytes_read += static_cast<std::size_t>(count);
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  std::atomic<std::size_t> bytes_read{0};
  steady_clock::time_point reading_since{};
  // The slow reader's pace before the event, in bytes a second, and what
  // it had read by then: on this machine, now, a drain can go no faster.
  double reader_pace = 0;
  std::size_t read_before_event = 0;
  // Waits until the program's output file holds `count` reports.
  void wait_for_reports(std::size_t count) const {
    const std::string marker = "\nPacket number " + std::to_string(count) + ":\n";
    wait_until([&] { return read_file(program.directory + "/out").find(marker) != std::string::npos; },
               std::chrono::seconds(10));
  }
  // Waits until A's interface has its carrier again, after it came up.
  void wait_for_carrier() const {
    wait_until([&] { return has_carrier(link.host_a, A); }, std::chrono::seconds(10));
  }
};

struct outcome {
  process_result result;
  double seconds_after_event;
  std::vector<frame_bytes> witnessed;
  std::vector<double> sent_after_interrupt;  // each flood frame's send, in seconds after the interrupt was taken
  double startup_seconds = 0;                // the program's own start-up in this run
  double drain_at_reader_pace = 0;           // what was written after the event, at the slow reader's pace
};

enum class output_kind { file, pipe_read, pipe_read_slowly, pipe_unread, pipe_reader_leaves };

// How a scenario's program starts, where it differs from the usual: the
// output pipe's capacity and mode, whether the test holds it inside the
// open (see libpcap_shim.cpp), and whether BEFORE's three frames come
// before the event.
struct program_start {
  int pipe_capacity = 0;
  bool output_nonblocking = false;
  bool held_in_open = false;
  bool frames_before = true;
};

process_result as_it_is(const outcome& end) { return end.result; }

struct scenario {
  const char* name;
  bool many_packets;  // the builds that stop after 3000 packets, not 10
  output_kind output;
  bool sigpipe_ignored;
  std::function<void(scene&)> event;
  std::function<void(const outcome&)> check;
  // What may differ from run to run (which frames a full ring dropped, how
  // many frames came before the interface went), taken out before the
  // builds are compared.
  std::function<process_result(const outcome&)> normalize = as_it_is;
  bool flood_build = false;  // the builds that stop after 200,000 packets
  program_start start = {};
};

// GoogleTest names a scenario by its name, not its bytes.
void PrintTo(const scenario& each, std::ostream* out) { *out << each.name; }

void expect_complete(const outcome& end) {
  EXPECT_EQ(end.result.out, HEADER + reports_of(all_ten()) + COMPLETION);
  EXPECT_EQ(end.result.err, "");
  EXPECT_EQ(end.result.status, 0);
}

std::vector<frame_bytes> joined(std::vector<frame_bytes> first, const std::vector<frame_bytes>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

void expect_interrupted_by(const outcome& end, int signal, const std::vector<frame_bytes>& frames = BEFORE) {
  EXPECT_EQ(end.result.out, HEADER + reports_of(frames));
  EXPECT_EQ(end.result.err, "");
  EXPECT_EQ(end.result.signal, signal);
  EXPECT_LT(end.seconds_after_event, answer_bound(STOP_PROMISE_SECONDS, end.startup_seconds));
}

// The frames captured are reported, then the failure, in libpcap's words
// after ours, at once.
void expect_interface_gone(const outcome& end, const std::string& out = HEADER + reports_of(BEFORE)) {
  EXPECT_EQ(end.result.out, out);
  const std::string ours = "Couldn't capture on device " + A + ": ";
  EXPECT_EQ(end.result.err.rfind(ours, 0), 0U) << end.result.err;
  EXPECT_EQ(std::count(end.result.err.begin(), end.result.err.end(), '\n'), 1) << end.result.err;
  EXPECT_EQ(end.result.status, 1);
  EXPECT_LT(end.seconds_after_event, answer_bound(STOP_PROMISE_SECONDS, end.startup_seconds));
}

// The frames of a flow that another capture of A's interface saw: those
// that reached the interface before it went.
std::vector<frame_bytes> flow_frames_seen(const outcome& end) {
  std::vector<frame_bytes> seen;
  for (const auto& frame : end.witnessed) {
    const bool udp_to_a = frame.size() > 23 && frame[12] == 0x08 && frame[13] == 0x00 && frame[23] == 17;
    if (udp_to_a && std::find(BEFORE.begin(), BEFORE.end(), frame) == BEFORE.end()) {
      seen.push_back(frame);
    }
  }
  return seen;
}

// What the builds that stop after many packets print before the reports.
const std::string MANY_HEADER = BANNER + startup_report(A, WIREPRY_DROPS_PACKET_COUNT);

// What a capture that reported every frame of the flow is said to show.
const std::string EVERY_FRAME_SEEN = "the reports of the frames before the event and of every frame seen\n";

// Sends frames from B, one every 100 µs, until `stop` or until B's end of
// the link is gone; bounded in count.
void send_flow(const frame_sender& sender, const std::atomic<bool>& stop) {
  for (std::size_t i = 0; i < 5000 && !stop; ++i) {
    try {
      sender.send(udp_frame_of_size(300 + i % 50));
    } catch (const std::runtime_error&) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void interrupt_with(scene& now, int signal) {
  now.event = steady_clock::now();
  now.program.send_signal(signal);
}

// A flood frame: 1472 bytes of payload that begin with its sequence number
// in eight decimal digits.
frame_bytes flood_frame(std::size_t sequence) {
  udp_datagram datagram;
  datagram.payload.assign(1472, 'f');
  const std::string digits = std::to_string(100000000 + sequence).substr(1);
  std::copy(digits.begin(), digits.end(), datagram.payload.begin());
  return build_udp_frame(datagram);
}

// Floods from B as fast as it can, noting when it sent each frame, until
// `stop`; bounded in count and time. Each frame is the first with its
// sequence number written in (the checksum is not looked at).
void flood(const frame_sender& sender, std::vector<steady_clock::time_point>& sent_at, std::atomic<std::size_t>& sent,
           const std::atomic<bool>& stop) {
  constexpr std::size_t MOST = 2'000'000;
  constexpr std::size_t PAYLOAD_AT = 14 + 20 + 8;
  const auto give_up = steady_clock::now() + std::chrono::seconds(20);
  sent_at.reserve(MOST);
  frame_bytes frame = flood_frame(0);
  for (std::size_t sequence = 0; sequence < MOST && !stop && steady_clock::now() < give_up; ++sequence) {
    const std::string digits = std::to_string(100000000 + sequence).substr(1);
    std::copy(digits.begin(), digits.end(), frame.begin() + PAYLOAD_AT);
    sent_at.push_back(steady_clock::now());
    sender.send(frame);
    sent = sequence + 1;
  }
}

// The sequence numbers of the flood frames that `output` reports, from the
// first dump line of each report: its text column starts with them.
std::vector<std::size_t> reported_sequences(const std::string& output) {
  constexpr std::string_view FIRST_LINE = "\n00000   ";
  constexpr std::size_t TEXT_COLUMN = 60;  // after the offset, the hex columns and the gap
  constexpr std::size_t DIGITS = 8;
  std::vector<std::size_t> sequences;
  for (std::size_t at = output.find(FIRST_LINE); at != std::string::npos; at = output.find(FIRST_LINE, at + 1)) {
    const std::string digits = output.substr(at + 1 + TEXT_COLUMN, DIGITS);
    if (digits.size() == DIGITS &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      sequences.push_back(std::stoul(digits));
    }
  }
  return sequences;
}

// A drain to a slow reader takes as long as writing what the ring held:
// about 5,000 reports of 7.4 KB at 64 MB/s, 0.6 s.
constexpr double DRAIN_PROMISE_SECONDS = 0.6;

// Thirty frames whose reports are about 7 KB each, and the smallest pipe
// the kernel makes, which holds about half of one.
const std::vector<frame_bytes> LARGE_BURST = datagrams(30, 1400);
constexpr int SMALL_PIPE_BYTES = 4096;
// A pipe holds whole pages: the smallest is one page, 64 KiB where pages
// are that large (Debian's ppc64el), and the usual one is 64 KiB where
// pages are 4 KiB. (With 64 KiB pages such a pipe is a single page, which
// a write that does not fit beside what it holds already finds full.)
constexpr int USUAL_PIPE_BYTES = 65536;

std::vector<frame_bytes> first_of_burst(std::size_t count) {
  return {LARGE_BURST.begin(), LARGE_BURST.begin() + static_cast<std::ptrdiff_t>(count)};
}

// The fewest frames of the burst whose reports do not fit in the smallest
// pipe, so that a write of them blocks.
std::size_t frames_that_fill_a_small_pipe() {
  const auto capacity = static_cast<std::size_t>(std::max<long>(SMALL_PIPE_BYTES, sysconf(_SC_PAGESIZE)));
  std::size_t count = 1;
  while (HEADER.size() + reports_of(first_of_burst(count)).size() <= capacity) {
    ++count;
  }
  return count;
}

const std::string FLOOD_REPORTED = "whole reports, each of a frame sent before the interrupt\n";

const std::vector<scenario> SCENARIOS = {
    {"NormalCapture", false, output_kind::file, false, [](scene& now) { now.send(AFTER); }, expect_complete},
    {"LinkDownAndUp", false, output_kind::file, false,
     [](scene& now) {
       now.ip_a("link set " + A + " down");
       std::this_thread::sleep_for(milliseconds(500));
       now.ip_a("link set " + A + " up");
       now.wait_for_carrier();
       now.send(AFTER);
     },
     expect_complete},
    {"LinkLeftDownThenInterrupt", false, output_kind::file, false,
     [](scene& now) {
       now.ip_a("link set " + A + " down");
       std::this_thread::sleep_for(milliseconds(500));
       interrupt_with(now, SIGINT);
     },
     [](const outcome& end) { expect_interrupted_by(end, SIGINT); }},
    // By the delete, the frames have been reported and the link has been
    // down a while: what is timed is how soon the capture sees that its
    // interface is gone.
    {"LinkDownThenDeleted", false, output_kind::file, false,
     [](scene& now) {
       now.wait_for_reports(BEFORE.size());
       now.ip_a("link set " + A + " down");
       std::this_thread::sleep_for(milliseconds(500));
       now.event = steady_clock::now();
       now.ip_a("link delete " + A);
     },
     [](const outcome& end) { expect_interface_gone(end); }},
    {"InterfaceDeleted", false, output_kind::file, false,
     [](scene& now) {
       now.event = steady_clock::now();
       now.ip_a("link delete " + A);
     },
     [](const outcome& end) { expect_interface_gone(end); }},
    // The interface goes while frames come one after another: each frame
    // that reached it is reported, the last ones too.
    {"InterfaceDeletedWhileFramesFlow", true, output_kind::file, false,
     [](scene& now) {
       const frame_receiver witness(now.link.host_a, A);
       std::atomic<bool> stop{false};
       std::thread flow([&] { send_flow(now.sender, stop); });
       now.wait_for_reports(BEFORE.size() + 20);
       now.event = steady_clock::now();
       now.ip_a("link delete " + A);
       stop = true;
       flow.join();
       now.witnessed = witness.take_frames();
     },
     [](const outcome& end) {
       EXPECT_GE(flow_frames_seen(end).size(), 20U);
       expect_interface_gone(end, EVERY_FRAME_SEEN);
     },
     [](const outcome& end) {
       process_result result = end.result;
       if (result.out == MANY_HEADER + reports_of(joined(BEFORE, flow_frames_seen(end)))) {
         result.out = EVERY_FRAME_SEEN;
       }
       return result;
     }},
    {"MtuChange", false, output_kind::file, false,
     [](scene& now) {
       now.ip_a("link set " + A + " mtu 1400");
       now.send(AFTER);
     },
     expect_complete},
    // A pipe that nobody reads for a while holds the capture up while a
    // burst fills the kernel's ring; then enough frames, paced, for the
    // count. The ring has room for the count, so the frames it drops come
    // after the last one reported, and no drop is said to have cost one.
    {"RingOverflow", true, output_kind::pipe_read, false,
     [](scene& now) {
       // Four times what the ring holds of such frames.
       constexpr int BURST = 12000;
       const frame_bytes large = udp_frame_of_size(1472);
       for (int i = 0; i < BURST; ++i) {
         now.sender.send(large);
       }
       std::this_thread::sleep_for(milliseconds(300));
       now.read_pipe();
       const auto give_up = steady_clock::now() + std::chrono::seconds(20);
       for (int sent = BURST; !now.program.has_ended() && steady_clock::now() < give_up && sent < 4 * BURST;
            sent += 50) {
         for (int i = 0; i < 50; ++i) {
           now.sender.send(large);
         }
         std::this_thread::sleep_for(milliseconds(5));
       }
     },
     [](const outcome& end) {
       EXPECT_EQ(end.result.out, "3000 reports\nCapture complete.\n");
       EXPECT_EQ(end.result.err, "");
       EXPECT_EQ(end.result.status, 0);
     },
     [](const outcome& end) {
       process_result result = end.result;
       std::size_t gap = 0;
       const std::size_t reports = count_reports(result.out, gap);
       const bool complete = result.out.ends_with(COMPLETION);
       result.out = std::to_string(reports) + " reports" +
                    (gap == 0 ? "" : ", numbered wrong from " + std::to_string(gap)) + "\n" +
                    (complete ? "Capture complete.\n" : "");
       result.err = std::regex_replace(result.err, std::regex("Dropped [0-9]+ packets"), "Dropped N packets");
       return result;
     }},
    {"StopAndContinue", false, output_kind::file, false,
     [](scene& now) {
       for (const auto& frame : AFTER) {
         now.program.send_signal(SIGSTOP);
         std::this_thread::sleep_for(milliseconds(30));
         now.sender.send(frame);
         now.program.send_signal(SIGCONT);
         std::this_thread::sleep_for(milliseconds(30));
       }
     },
     expect_complete},
    {"PipeReaderLeaves", false, output_kind::pipe_reader_leaves, false, [](scene& now) { now.send(AFTER); },
     [](const outcome& end) {
       EXPECT_EQ(end.result.err, "");
       EXPECT_EQ(end.result.signal, SIGPIPE);
     }},
    {"PipeReaderLeavesWithSigpipeIgnored", false, output_kind::pipe_reader_leaves, true,
     [](scene& now) { now.send(AFTER); },
     [](const outcome& end) {
       EXPECT_EQ(end.result.err, "Couldn't write the report: " + std::string(std::strerror(EPIPE)) + "\n");
       EXPECT_EQ(end.result.status, 1);
     }},
    // The reader leaves while the link is quiet (wirepry | less, then q):
    // the capture ends then, not at the next frame's write.
    {"PipeReaderLeavesOnAQuietLink",
     false,
     output_kind::pipe_reader_leaves,
     false,
     [](scene&) {},
     [](const outcome& end) {
       EXPECT_EQ(end.result.err, "");
       EXPECT_EQ(end.result.signal, SIGPIPE);
       EXPECT_LT(end.seconds_after_event, answer_bound(STOP_PROMISE_SECONDS, end.startup_seconds));
     },
     as_it_is,
     false,
     {.frames_before = false}},
    {"PipeReaderLeavesOnAQuietLinkWithSigpipeIgnored",
     false,
     output_kind::pipe_reader_leaves,
     true,
     [](scene&) {},
     [](const outcome& end) {
       EXPECT_EQ(end.result.err, "Couldn't write the report: " + std::string(std::strerror(EPIPE)) + "\n");
       EXPECT_EQ(end.result.status, 1);
       EXPECT_LT(end.seconds_after_event, answer_bound(STOP_PROMISE_SECONDS, end.startup_seconds));
     },
     as_it_is,
     false,
     {.frames_before = false}},
    {"Sigint", false, output_kind::file, false, [](scene& now) { interrupt_with(now, SIGINT); },
     [](const outcome& end) { expect_interrupted_by(end, SIGINT); }},
    {"Sigterm", false, output_kind::file, false, [](scene& now) { interrupt_with(now, SIGTERM); },
     [](const outcome& end) { expect_interrupted_by(end, SIGTERM); }},
    {"Sighup", false, output_kind::file, false, [](scene& now) { interrupt_with(now, SIGHUP); },
     [](const outcome& end) { expect_interrupted_by(end, SIGHUP); }},
    // Stopped while frames arrive, the program finds them in the ring with
    // the interrupt.
    {"InterruptWithFramesInTheRing", false, output_kind::file, false,
     [](scene& now) {
       now.wait_for_reports(BEFORE.size());
       now.program.send_signal(SIGSTOP);
       EXPECT_TRUE(wait_until([&] { return process_status(now.program.pid)["State"].starts_with("T"); },
                              std::chrono::seconds(5)));
       now.send_into_the_ring(AFTER);
       now.program.send_signal(SIGINT);
       now.event = steady_clock::now();
       now.program.send_signal(SIGCONT);
     },
     [](const outcome& end) { expect_interrupted_by(end, SIGINT, all_ten()); }},
    // An interrupt during a flood, with a reader slower than the link: the
    // reports end with the frames the kernel had captured when it came,
    // however many more arrive.
    {"InterruptDuringAFloodToASlowReader", false, output_kind::pipe_read_slowly, false,
     [](scene& now) {
       // No other capture of A adds to the kernel's work under the flood.
       now.arrivals->reset();
       now.read_pipe_slowly();
       std::atomic<bool> stop{false};
       std::atomic<std::size_t> sent{0};
       std::thread sender([&] { flood(now.sender, now.sent_at, sent, stop); });
       wait_until([&] { return sent > 20000; }, std::chrono::seconds(10));
       // Frames sent between the signal and its handler may have been
       // captured before the interrupt came; those sent after it has been
       // taken were not.
       now.event = steady_clock::now();
       now.read_before_event = now.bytes_read;
       now.reader_pace = static_cast<double>(now.read_before_event) /
                         std::chrono::duration<double>(now.event - now.reading_since).count();
       now.program.interrupt_and_wait_until_taken(SIGINT);
       now.interrupt_taken = steady_clock::now();
       // The flood goes on until the program has ended.
       wait_until([&] { return now.program.has_ended(); }, std::chrono::seconds(15));
       stop = true;
       sender.join();
     },
     [](const outcome& end) {
       EXPECT_EQ(end.result.out, FLOOD_REPORTED);
       EXPECT_EQ(end.result.signal, SIGINT);
       // Or, on a machine so busy that its reader is slower than that,
       // three times what that reader takes to read what was written after
       // the interrupt, at the pace it read before it.
       EXPECT_LT(end.seconds_after_event,
                 std::max(answer_bound(DRAIN_PROMISE_SECONDS, end.startup_seconds), 3 * end.drain_at_reader_pace))
           << "the drain at the reader's pace takes " << end.drain_at_reader_pace << " s";
     },
     [](const outcome& end) {
       process_result result = end.result;
       const auto sequences = reported_sequences(result.out);
       std::size_t late = 0;
       for (const std::size_t sequence : sequences) {
         late += sequence >= end.sent_after_interrupt.size() || end.sent_after_interrupt[sequence] > 0;
       }
       const auto sent_after = std::count_if(end.sent_after_interrupt.begin(), end.sent_after_interrupt.end(),
                                             [](double seconds) { return seconds > 0; });
       std::cout << "flood: " << end.sent_after_interrupt.size() << " frames sent, " << sent_after
                 << " after the interrupt; " << sequences.size() << " reported, " << late
                 << " of them sent after it; ended " << end.seconds_after_event << " s after it, "
                 << end.drain_at_reader_pace << " s at the reader's pace\n";
       const bool whole = result.out.ends_with("ffffffffffffffff\n") || result.out.ends_with("ff\n");
       if (!sequences.empty() && late == 0 && whole) {
         result.out = FLOOD_REPORTED;
       }
       result.err = std::regex_replace(result.err, std::regex("Dropped [0-9]+ packets.*\n"), "");
       return result;
     },
     true},
    // The tenth report's write blocks on a reader that has paused, with
    // twenty more frames in the ring, and the interrupt comes meanwhile:
    // the count holds all the same.
    {"InterruptWhileTheLastReportIsWritten",
     false,
     output_kind::pipe_unread,
     false,
     [](scene& now) {
       // Nine such reports fit in the program's buffer and ten do not, so
       // that the buffer is written out, to the small pipe, in the tenth.
       EXPECT_LT(HEADER.size() + reports_of(first_of_burst(9)).size(), REPORT_TEXT_CAPACITY);
       EXPECT_GT(reports_of(first_of_burst(10)).size(), REPORT_TEXT_CAPACITY);
       now.send_while_stopped(LARGE_BURST);
       now.wait_for_blocked_write();
       now.program.interrupt_and_wait_until_taken(SIGINT);
       now.event = steady_clock::now();
       now.read_pipe();
     },
     [](const outcome& end) { expect_interrupted_by(end, SIGINT, first_of_burst(10)); },
     as_it_is,
     false,
     {.pipe_capacity = SMALL_PIPE_BYTES, .frames_before = false}},
    // The interrupt comes while a report's write blocks and the ring is
    // empty; frames come after it, before the write is done. None of them
    // is reported. The build of many packets: where a pipe is one 64 KiB
    // page, filling it takes as many reports as the count of ten.
    {"InterruptWhileAWriteBlocksThenFrames",
     true,
     output_kind::pipe_unread,
     false,
     [](scene& now) {
       const std::size_t before = frames_that_fill_a_small_pipe();
       now.send(first_of_burst(before));
       now.wait_for_blocked_write();
       now.program.interrupt_and_wait_until_taken(SIGINT);
       now.send({LARGE_BURST[before], LARGE_BURST[before + 1]});
       std::this_thread::sleep_for(milliseconds(50));
       now.event = steady_clock::now();
       now.read_pipe();
     },
     [](const outcome& end) {
       EXPECT_EQ(end.result.out, BANNER + startup_report(A, WIREPRY_DROPS_PACKET_COUNT) +
                                     reports_of(first_of_burst(frames_that_fill_a_small_pipe())));
       EXPECT_EQ(end.result.err, "");
       EXPECT_EQ(end.result.signal, SIGINT);
       EXPECT_LT(end.seconds_after_event, answer_bound(STOP_PROMISE_SECONDS, end.startup_seconds));
     },
     as_it_is,
     false,
     {.pipe_capacity = SMALL_PIPE_BYTES, .frames_before = false}},
    // The interrupt comes while the capture is being opened, and frames
    // reach the ring after it, before the loop: each came after the
    // interrupt, so none is reported.
    {"InterruptDuringTheOpen",
     false,
     output_kind::file,
     false,
     [](scene& now) {
       const std::string held = now.hold_directory + "/held";
       EXPECT_TRUE(wait_until([&] { return access(held.c_str(), F_OK) == 0; }, std::chrono::seconds(20)));
       now.program.interrupt_and_wait_until_taken(SIGINT);
       now.send(datagrams(5, 300));
       std::this_thread::sleep_for(milliseconds(50));
       now.event = steady_clock::now();
       run_or_throw("touch " + now.hold_directory + "/go");
     },
     [](const outcome& end) { expect_interrupted_by(end, SIGINT, {}); },
     as_it_is,
     false,
     {.held_in_open = true, .frames_before = false}},
    // Standard output is a pipe left non-blocking, whose reader is away
    // for a second while ten large reports are written: the program waits
    // for it, as for a blocking pipe.
    {"NonBlockingOutputWhileTheReaderIsAway",
     false,
     output_kind::pipe_unread,
     false,
     [](scene& now) {
       now.send(first_of_burst(10));
       std::this_thread::sleep_for(std::chrono::seconds(1));
       now.read_pipe();
     },
     [](const outcome& end) {
       EXPECT_EQ(end.result.out, HEADER + reports_of(first_of_burst(10)) + COMPLETION);
       EXPECT_EQ(end.result.err, "");
       EXPECT_EQ(end.result.status, 0);
     },
     as_it_is,
     false,
     {.output_nonblocking = true, .frames_before = false}},
    // A reader that has stopped reading: the program is blocked in a write
    // when the second interrupt comes, which ends it at once all the same.
    {"SecondInterruptWhileTheOutputIsBlocked",
     false,
     output_kind::pipe_unread,
     false,
     [](scene& now) {
       // The reports outgrow the 64 KiB pipe: the writer blocks.
       now.send(datagrams(40, 1400));
       now.wait_for_blocked_write();
       now.program.send_signal(SIGINT);
       std::this_thread::sleep_for(milliseconds(100));
       EXPECT_FALSE(now.program.has_ended());
       interrupt_with(now, SIGINT);
     },
     [](const outcome& end) {
       EXPECT_EQ(end.result.err, "");
       EXPECT_EQ(end.result.signal, SIGINT);
       // As soon as any stop: the program ends at once, and the rest of
       // the bound is the loaded machine's and the test's own polling.
       EXPECT_LT(end.seconds_after_event, answer_bound(STOP_PROMISE_SECONDS, end.startup_seconds));
     },
     // Where the output ends, inside a report or not, is not the same from
     // run to run.
     [](const outcome& end) {
       process_result result = end.result;
       result.out.clear();
       return result;
     },
     true,
     {.pipe_capacity = USUAL_PIPE_BYTES}},
};

class Confinement : public LiveTest, public testing::WithParamInterface<scenario> {
 protected:
  static outcome run(const scenario& each, const std::string& binary) {
    const test_link link;
    program_setup setup;
    setup.output_pipe = each.output != output_kind::file;
    if (each.sigpipe_ignored) {
      setup.ignored_signals = {SIGPIPE};
    }
    setup.pipe_capacity = each.start.pipe_capacity;
    setup.output_nonblocking = each.start.output_nonblocking;
    const temporary_directory hold_files;
    if (each.start.held_in_open) {
      // The sanitizer runtime asks to be the first library loaded, before
      // any that is preloaded.
      setup.environment = {std::string("LD_PRELOAD=") + WIREPRY_LIBPCAP_SHIM,
                           "WIREPRY_TEST_HELD=" + hold_files.path + "/held",
                           "WIREPRY_TEST_GO=" + hold_files.path + "/go", "ASAN_OPTIONS=verify_asan_link_order=0"};
    }
    std::optional<frame_receiver> arrivals(std::in_place, link.host_a, A);
    running_program program(&link.host_a, {binary, A}, setup);
    if (!each.start.held_in_open) {
      program.wait_until_capturing();
    }
    const frame_sender sender(link.host_b, test_link::B_INTERFACE);
    if (each.output == output_kind::pipe_reader_leaves) {
      close(program.output_pipe_end);
      program.output_pipe_end = -1;
    }
    scene now{link, program,         sender,   steady_clock::now(), steady_clock::now(), "", {}, {},
              {},   hold_files.path, &arrivals};
    if (each.start.frames_before) {
      now.send_into_the_ring(BEFORE);
    }
    now.event = steady_clock::now();
    each.event(now);
    outcome end{program.wait(std::chrono::seconds(40)), 0, std::move(now.witnessed), {}, program.startup_seconds};
    end.seconds_after_event = std::chrono::duration<double>(steady_clock::now() - now.event).count();
    for (const auto sent : now.sent_at) {
      end.sent_after_interrupt.push_back(std::chrono::duration<double>(sent - now.interrupt_taken).count());
    }
    if (now.reader.joinable()) {
      now.reader.join();
      end.result.out = now.piped + end.result.out;
    }
    if (now.reader_pace > 0) {
      end.drain_at_reader_pace = static_cast<double>(now.piped.size() - now.read_before_event) / now.reader_pace;
    }
    return end;
  }
};

TEST_P(Confinement, TheFilterChangesNothingAUserSees) {
  const scenario& each = GetParam();
  const auto binary = [&](bool confined) -> std::string {
    if (each.flood_build) {
      return confined ? WIREPRY_SOAK_BINARY : WIREPRY_SOAK_UNFILTERED_BINARY;
    }
    if (each.many_packets) {
      return confined ? WIREPRY_DROPS_BINARY : WIREPRY_DROPS_UNFILTERED_BINARY;
    }
    return confined ? wirepry_binary() : WIREPRY_UNFILTERED_BINARY;
  };
  const outcome confined = run(each, binary(true));
  const outcome unconfined = run(each, binary(false));
  std::cout << each.name << ": confined build ended " << confined.seconds_after_event << " s after the event, status "
            << confined.result.status << ", signal " << confined.result.signal << "; unconfined "
            << unconfined.seconds_after_event << " s, status " << unconfined.result.status << ", signal "
            << unconfined.result.signal << "\n";
  // Each outcome as its check sees it: what may differ from run to run
  // taken out.
  const auto normalized = [&](const outcome& end) {
    outcome checked = end;
    checked.result = each.normalize(end);
    return checked;
  };
  {
    SCOPED_TRACE("the confined build");
    each.check(normalized(confined));
  }
  {
    SCOPED_TRACE("the build without the filter");
    each.check(normalized(unconfined));
  }
  const process_result a = each.normalize(confined);
  const process_result b = each.normalize(unconfined);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.signal, b.signal);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Confinement, testing::ValuesIn(SCENARIOS),
                         [](const testing::TestParamInfo<scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wirepry::test
