// How a live capture ends when it does not run to its count: interrupted,
// unable to write its report, started without a standard output, or
// outpaced by the link. Nothing that was captured before the end may be
// lost, and no failure may pass for success.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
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

const std::string HEADER = BANNER + startup_report(test_link::A_INTERFACE);

class Stop : public LiveTest {
 protected:
  static std::vector<frame_bytes> datagrams(std::size_t count, std::size_t payload_size) {
    std::vector<frame_bytes> frames;
    for (std::size_t i = 0; i < count; ++i) {
      frames.push_back(udp_frame_of_size(payload_size + i));
    }
    return frames;
  }

  static void send_all(const test_link& link, const std::vector<frame_bytes>& frames) {
    const frame_sender sender(link.host_b, test_link::B_INTERFACE);
    for (const auto& frame : frames) {
      sender.send(frame);
    }
  }

  // Seconds from `start` to now.
  static double since(steady_clock::time_point start) {
    return std::chrono::duration<double>(steady_clock::now() - start).count();
  }
};

// Frames sent right before the signal are still in the kernel's ring, in a
// block it has not handed over yet: they must be reported all the same.
TEST_F(Stop, AnInterruptReportsWhatWasCapturedAndEndsByTheSignal) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const std::size_t frames_sent : {3, 0}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + ", " + std::to_string(frames_sent) + " frames");
      const test_link link;
      running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE});
      wirepry.wait_until_capturing();
      const auto frames = datagrams(frames_sent, 100);
      send_all(link, frames);
      const auto start = steady_clock::now();
      wirepry.send_signal(signal);
      const process_result result = wirepry.wait();
      EXPECT_LT(since(start), 2.5);
      EXPECT_EQ(result.out, HEADER + reports_of(frames));
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.signal, signal);
    }
  }
}

// Under nohup, or as a background job of a script, SIGINT is ignored from
// the start, and stays so.
TEST_F(Stop, AnIgnoredInterruptStaysIgnored) {
  const test_link link;
  program_setup setup;
  setup.ignored_signals = {SIGINT};
  running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE}, setup);
  wirepry.wait_until_capturing();
  wirepry.send_signal(SIGINT);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(wirepry.has_ended());
  const auto frames = datagrams(2, 10);
  send_all(link, frames);
  wirepry.send_signal(SIGTERM);
  const process_result result = wirepry.wait();
  EXPECT_EQ(result.out, HEADER + reports_of(frames));
  EXPECT_EQ(result.signal, SIGTERM);
}

// The second interrupt does not wait for the kernel; what is written is
// still whole reports.
TEST_F(Stop, ASecondInterruptEndsAtOnce) {
  const test_link link;
  running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE});
  wirepry.wait_until_capturing();
  const auto frames = datagrams(3, 1000);
  send_all(link, frames);
  const auto start = steady_clock::now();
  wirepry.send_signal(SIGINT);
  std::this_thread::sleep_for(milliseconds(50));
  wirepry.send_signal(SIGINT);
  const process_result result = wirepry.wait();
  EXPECT_LT(since(start), 0.5);
  EXPECT_EQ(result.signal, SIGINT);
  bool whole = false;
  for (std::size_t reported = 0; reported <= frames.size(); ++reported) {
    whole = whole || result.out == HEADER + reports_of({frames.begin(), frames.begin() + reported});
  }
  EXPECT_TRUE(whole) << result.out;
}

// Fewer frames than the count arrive, so a program that went on after the
// failure would wait for ever. /dev/full fails the first write, when the
// capture has caught up with the kernel for the first time; the small disk
// fills after two large reports.
TEST_F(Stop, AFailedWriteEndsTheCapture) {
  const std::filesystem::path small_disk =
      std::filesystem::temp_directory_path() / ("wirepry-small-disk-" + std::to_string(getpid()));
  std::filesystem::create_directories(small_disk);
  ASSERT_EQ(mount("tmpfs", small_disk.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
  const struct case_ {
    std::string output;
    std::size_t payload_size;
  } cases[] = {
      {"/dev/full", 10}, {(small_disk / "capture.txt").string(), 1400},  // about 6.5 KiB a report
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.output);
    const test_link link;
    program_setup setup;
    setup.output_path = each.output;
    auto start = steady_clock::now();
    running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE}, setup);
    if (each.payload_size > 100) {
      wirepry.wait_until_capturing();
      send_all(link, datagrams(5, each.payload_size));
      start = steady_clock::now();
    }
    const process_result result = wirepry.wait(std::chrono::seconds(10));
    EXPECT_LT(since(start), 2.0);
    EXPECT_EQ(result.err, "Couldn't write the report: No space left on device\n");
    EXPECT_EQ(result.status, 1);
  }
  umount(small_disk.c_str());
  std::filesystem::remove_all(small_disk);
}

// A descriptor the capture opens would otherwise take the number 1, and the
// report would be written into the packet socket: onto the wire.
TEST_F(Stop, AClosedStandardOutputIsAFailureBeforeAnyCapture) {
  const test_link link;
  const frame_receiver peer(link.host_b, test_link::B_INTERFACE);
  program_setup setup;
  setup.output_closed = true;
  running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE}, setup);
  const process_result result = wirepry.wait();
  EXPECT_EQ(result.err, "Couldn't write the report: Bad file descriptor\n");
  EXPECT_EQ(result.status, 1);
  std::this_thread::sleep_for(milliseconds(100));
  for (const auto& frame : peer.take_frames()) {
    const std::string text(frame.begin(), frame.end());
    EXPECT_EQ(text.find("wirepry"), std::string::npos) << "a frame carried report text";
  }
}

// A pipe that nobody reads holds the capture up while a burst fills the
// kernel's ring; the frames the kernel then drops are counted on the way
// out, and the capture still completes.
TEST_F(Stop, DroppedFramesAreCounted) {
  constexpr std::size_t BURST = 3000;
  const test_link link;
  program_setup setup;
  setup.output_pipe = true;
  running_program wirepry(&link.host_a, {WIREPRY_DROPS_BINARY, test_link::A_INTERFACE}, setup);
  wirepry.wait_until_capturing();
  const frame_sender sender(link.host_b, test_link::B_INTERFACE);
  const auto burst = datagrams(1, 1472);
  for (std::size_t i = 0; i < BURST; ++i) {
    sender.send(burst[0]);
  }
  std::this_thread::sleep_for(milliseconds(300));
  std::string out;
  std::thread reader([&] { out = read_to_end(wirepry.output_pipe_end); });
  // Then enough frames, paced, for the count to be reached.
  std::size_t sent = BURST;
  const auto give_up = steady_clock::now() + std::chrono::seconds(30);
  while (!wirepry.has_ended() && steady_clock::now() < give_up && sent < 4 * BURST) {
    for (int i = 0; i < 50; ++i, ++sent) {
      sender.send(burst[0]);
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto last_chance = steady_clock::now() + std::chrono::seconds(10);
  while (!wirepry.has_ended() && steady_clock::now() < last_chance) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (!wirepry.has_ended()) {
    wirepry.send_signal(SIGKILL);
  }
  reader.join();  // at the end of the output, when the program has ended
  const process_result result = wirepry.wait();
  EXPECT_EQ(result.status, 0);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      result.err, match, std::regex("Dropped ([0-9]+) packets: they arrived faster than they could be reported\n")))
      << result.err;
  const std::size_t dropped = std::stoul(match[1]);
  std::cout << "drops: " << sent << " frames sent, " << WIREPRY_DROPS_PACKET_COUNT << " reported, " << dropped
            << " dropped\n";
  EXPECT_GE(dropped, 1U);
  EXPECT_LE(dropped, sent - WIREPRY_DROPS_PACKET_COUNT);
  EXPECT_EQ(out.substr(out.size() - COMPLETION.size()), COMPLETION);
}

}  // namespace
}  // namespace wirepry::test
