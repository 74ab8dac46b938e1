// How a live capture ends when it does not run to its count: interrupted
// twice or under an ignored interrupt, unable to write its report, or
// started without a standard output. (One interrupt, link events and a
// ring that overflows are scenarios of confinement_test.cpp.) Nothing that was captured before the end may be
// lost, and no failure may pass for success.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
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

class Stop : public LiveTest {
 protected:
  // Seconds from `start` to now.
  static double since(steady_clock::time_point start) {
    return std::chrono::duration<double>(steady_clock::now() - start).count();
  }
};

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
  frame_sender(link.host_b, test_link::B_INTERFACE).send_all(frames);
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
  frame_sender(link.host_b, test_link::B_INTERFACE).send_all(frames);
  const auto start = steady_clock::now();
  wirepry.send_signal(SIGINT);
  std::this_thread::sleep_for(milliseconds(50));
  wirepry.send_signal(SIGINT);
  const process_result result = wirepry.wait();
  EXPECT_LT(since(start), 0.5 * time_scale());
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
      frame_sender(link.host_b, test_link::B_INTERFACE).send_all(datagrams(5, each.payload_size));
      start = steady_clock::now();
    }
    const process_result result = wirepry.wait(std::chrono::seconds(10));
    EXPECT_LT(since(start), 0.5 * time_scale());
    EXPECT_EQ(result.err, "Couldn't write the report: No space left on device\n");
    EXPECT_EQ(result.status, 1);
  }
  umount(small_disk.c_str());
  std::filesystem::remove_all(small_disk);
}

// A terminal that hangs up while SIGHUP does not reach the program (it is
// not the program's controlling terminal: setsid, or a trapped HUP in an
// ssh session) fails every later write with EIO. glibc shows that on a
// line-buffered stream only in its error flag, not in the counts.
TEST_F(Stop, ATerminalThatHangsUpEndsTheCapture) {
  const test_link link;
  program_setup setup;
  setup.output_terminal = true;
  running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE}, setup);
  wirepry.wait_until_capturing();
  const frame_sender sender(link.host_b, test_link::B_INTERFACE);
  const auto before = datagrams(3, 10);
  sender.send_all(before);
  const auto give_up = steady_clock::now() + std::chrono::seconds(5);
  while (wirepry.output_so_far() != HEADER + reports_of(before) && steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(wirepry.output_so_far(), HEADER + reports_of(before));
  close(wirepry.output_pipe_end);
  wirepry.output_pipe_end = -1;
  const auto start = steady_clock::now();
  sender.send_all(datagrams(3, 20));
  const process_result result = wirepry.wait(std::chrono::seconds(10));
  EXPECT_LT(since(start), 0.5 * time_scale());
  EXPECT_EQ(result.err, "Couldn't write the report: " + std::string(std::strerror(EIO)) + "\n");
  EXPECT_EQ(result.status, 1);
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

}  // namespace
}  // namespace wirepry::test
