// The system call filter changes nothing a user sees: the confined build
// and the same sources built without the filter go through the same live
// events, with three frames in the kernel's ring when each event comes, and
// must give the same standard output, standard error and exit, and these
// must be the sound ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "live/datagrams.h"
#include "live/live_test.h"
#include "live/program_texts.h"
#include "live/test_hosts.h"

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

// An interrupt ends the run this soon, whatever the ring held; the program
// itself takes well under 100 ms, the rest is for a loaded machine.
const double STOP_SECONDS = 0.25 * time_scale();

// What a scenario's event may reach: the link, the running program, the
// sender on host B; and when the event happened, for the time to the end.
struct scene {
  const test_link& link;
  running_program& program;
  const frame_sender& sender;
  steady_clock::time_point event = steady_clock::now();
  std::string piped;                   // what a pipe reader took
  std::thread reader;                  // started by read_pipe()
  std::vector<frame_bytes> witnessed;  // what another capture of A's interface saw

  void send(const std::vector<frame_bytes>& frames) const { sender.send_all(frames); }
  void ip_a(const std::string& command) const { link.host_a.ip(command); }
  void read_pipe() {
    reader = std::thread([this] { piped = read_to_end(program.output_pipe_end); });
  }
  // Waits until the program's output file holds `count` reports.
  void wait_for_reports(std::size_t count) const {
    const std::string marker = "\nPacket number " + std::to_string(count) + ":\n";
    const auto give_up = steady_clock::now() + std::chrono::seconds(10);
    while (read_file(program.directory + "/out").find(marker) == std::string::npos && steady_clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  // Waits until A's interface has its carrier again, after it came up.
  void wait_for_carrier() const {
    const auto give_up = steady_clock::now() + std::chrono::seconds(10);
    while (!has_carrier(link.host_a, A) && steady_clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
};

struct outcome {
  process_result result;
  double seconds_after_event;
  std::vector<frame_bytes> witnessed;
};

enum class output_kind { file, pipe_read, pipe_reader_leaves };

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
  std::function<process_result(const outcome&)> normalize = [](const outcome& end) { return end.result; };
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
  EXPECT_LT(end.seconds_after_event, STOP_SECONDS);
}

// The frames captured are reported, then the failure, in libpcap's words
// after ours, at once.
void expect_interface_gone(const outcome& end, const std::string& out = HEADER + reports_of(BEFORE)) {
  EXPECT_EQ(end.result.out, out);
  const std::string ours = "Couldn't capture on device " + A + ": ";
  EXPECT_EQ(end.result.err.rfind(ours, 0), 0U) << end.result.err;
  EXPECT_EQ(std::count(end.result.err.begin(), end.result.err.end(), '\n'), 1) << end.result.err;
  EXPECT_EQ(end.result.status, 1);
  EXPECT_LT(end.seconds_after_event, STOP_SECONDS);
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
    // count.
    {"RingOverflow", true, output_kind::pipe_read, false,
     [](scene& now) {
       // Three times what the ring holds of such frames.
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
       EXPECT_EQ(end.result.err, "Dropped N packets: they arrived faster than they could be reported\n");
       EXPECT_EQ(end.result.status, 0);
     },
     [](const outcome& end) {
       process_result result = end.result;
       const std::regex report_start("\nPacket number [0-9]+:\n");
       const auto reports = std::distance(std::sregex_iterator(result.out.begin(), result.out.end(), report_start),
                                          std::sregex_iterator());
       const bool complete = result.out.ends_with(COMPLETION);
       result.out = std::to_string(reports) + " reports\n" + (complete ? "Capture complete.\n" : "");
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
       now.send(AFTER);
       now.program.send_signal(SIGINT);
       now.event = steady_clock::now();
       now.program.send_signal(SIGCONT);
     },
     [](const outcome& end) { expect_interrupted_by(end, SIGINT, all_ten()); }},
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
    running_program program(&link.host_a, {binary, A}, setup);
    program.wait_until_capturing();
    const frame_sender sender(link.host_b, test_link::B_INTERFACE);
    if (each.output == output_kind::pipe_reader_leaves) {
      close(program.output_pipe_end);
      program.output_pipe_end = -1;
    }
    scene now{link, program, sender, steady_clock::now(), "", {}, {}};
    now.send(BEFORE);
    now.event = steady_clock::now();
    each.event(now);
    outcome end{program.wait(std::chrono::seconds(40)), 0, std::move(now.witnessed)};
    end.seconds_after_event = std::chrono::duration<double>(steady_clock::now() - now.event).count();
    if (now.reader.joinable()) {
      now.reader.join();
      end.result.out = now.piped + end.result.out;
    }
    return end;
  }
};

TEST_P(Confinement, TheFilterChangesNothingAUserSees) {
  const scenario& each = GetParam();
  const outcome confined = run(each, each.many_packets ? WIREPRY_DROPS_BINARY : wirepry_binary());
  const outcome unconfined = run(each, each.many_packets ? WIREPRY_DROPS_UNFILTERED_BINARY : WIREPRY_UNFILTERED_BINARY);
  std::cout << each.name << ": confined build ended " << confined.seconds_after_event << " s after the event, status "
            << confined.result.status << ", signal " << confined.result.signal << "; unconfined "
            << unconfined.seconds_after_event << " s, status " << unconfined.result.status << ", signal "
            << unconfined.result.signal << "\n";
  {
    SCOPED_TRACE("the confined build");
    each.check({each.normalize(confined), confined.seconds_after_event, confined.witnessed});
  }
  {
    SCOPED_TRACE("the build without the filter");
    each.check({each.normalize(unconfined), unconfined.seconds_after_event, unconfined.witnessed});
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
