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
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "capture_wait.h"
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
  // Two datagrams are reported, then SIGTERM ends the capture, with both.
  static void expect_two_reports_then_the_end_by_sigterm(const test_link& link, running_program& wirepry) {
    const auto frames = datagrams(2, 10);
    frame_sender(link.host_b, test_link::B_INTERFACE).send_all(frames);
    wait_until([&] { return wirepry.output_so_far() == HEADER + reports_of(frames); }, std::chrono::seconds(10));
    wirepry.send_signal(SIGTERM);
    const process_result result = wirepry.wait();
    EXPECT_EQ(result.out, HEADER + reports_of(frames));
    EXPECT_EQ(result.signal, SIGTERM);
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
  // Given time to end, it does not.
  EXPECT_FALSE(wait_until([&] { return wirepry.has_ended(); }, milliseconds(300)));
  expect_two_reports_then_the_end_by_sigterm(link, wirepry);
}

// A supervisor or a wrapper may start the program with the interrupts
// blocked, which its waits would inherit: each is taken all the same.
TEST_F(Stop, AnInterruptLeftBlockedByTheParentIsTaken) {
  const test_link link;
  program_setup setup;
  setup.blocked_signals = {SIGINT, SIGTERM, SIGHUP};
  running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE}, setup);
  wirepry.wait_until_capturing();
  expect_two_reports_then_the_end_by_sigterm(link, wirepry);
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
  EXPECT_LT(since(start), answer_bound(STOP_PROMISE_SECONDS, wirepry.startup_seconds));
  EXPECT_EQ(result.signal, SIGINT);
  bool whole = false;
  for (std::size_t reported = 0; reported <= frames.size(); ++reported) {
    whole = whole || result.out == HEADER + reports_of({frames.begin(), frames.begin() + reported});
  }
  EXPECT_TRUE(whole) << result.out;
}

// Fewer frames than the count arrive, so a program that went on after the
// failure would wait for ever, and be ended by the test, which its
// standard error would then say. /dev/full fails the first write, when the
// capture has caught up with the kernel for the first time; the small disk
// fills after two large reports, and the capture then ends at once. A
// tmpfs holds whole pages: where a page is larger than the disk (64 KiB on
// Debian's ppc64el), five reports do not fill it, and that case is left
// out, saying so.
TEST_F(Stop, AFailedWriteEndsTheCapture) {
  const std::filesystem::path small_disk =
      std::filesystem::temp_directory_path() / ("wirepry-small-disk-" + std::to_string(getpid()));
  std::filesystem::create_directories(small_disk);
  constexpr long SMALL_DISK_BYTES = 16 * 1024;
  const std::string size = "size=" + std::to_string(SMALL_DISK_BYTES);
  ASSERT_EQ(mount("tmpfs", small_disk.c_str(), "tmpfs", 0, size.c_str()), 0) << std::strerror(errno);
  const struct case_ {
    std::string output;
    std::size_t payload_size;
  } cases[] = {
      {"/dev/full", 10},
      // About 6.5 KiB a report.
      {(small_disk / "capture.txt").string(), 1400},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.output);
    if (each.payload_size > 100 && sysconf(_SC_PAGESIZE) > SMALL_DISK_BYTES) {
      std::cout << "left out: " << each.output << ", as a tmpfs page of " << sysconf(_SC_PAGESIZE)
                << " bytes holds every report\n";
      continue;
    }
    const test_link link;
    program_setup setup;
    setup.output_path = each.output;
    running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE}, setup);
    const bool sends = each.payload_size > 100;
    if (sends) {
      wirepry.wait_until_capturing();
      frame_sender(link.host_b, test_link::B_INTERFACE).send_all(datagrams(5, each.payload_size));
    }
    const auto start = steady_clock::now();
    const process_result result = wirepry.wait(std::chrono::seconds(20));
    if (sends) {
      EXPECT_LT(since(start), answer_bound(STOP_PROMISE_SECONDS, wirepry.startup_seconds));
    }
    EXPECT_EQ(result.err, "Couldn't write the report: No space left on device\n");
    EXPECT_EQ(result.status, 1);
  }
  umount(small_disk.c_str());
  std::filesystem::remove_all(small_disk);
}

// A terminal that hangs up while SIGHUP does not reach the program (it is
// not the program's controlling terminal: setsid, or a trapped HUP in an
// ssh session) fails every later write with EIO: the capture ends as the
// terminal hangs up, or at the next write. The controlling terminal's
// hang-up also sends SIGHUP, which ends the program whichever of the two
// comes first; ignored (under nohup), the program ends as the other.
TEST_F(Stop, ATerminalThatHangsUpEndsTheCapture) {
  const struct {
    const char* terminal;
    bool controlling;
    std::vector<int> ignored;
    int status;
    int signal;
  } cases[] = {
      {"not the controlling terminal", false, {}, 1, 0},
      {"the controlling terminal", true, {}, -1, SIGHUP},
      {"the controlling terminal, SIGHUP ignored", true, {SIGHUP}, 1, 0},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.terminal);
    const test_link link;
    program_setup setup;
    setup.output_terminal = true;
    setup.controlling_terminal = each.controlling;
    setup.ignored_signals = each.ignored;
    running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE}, setup);
    wirepry.wait_until_capturing();
    const frame_sender sender(link.host_b, test_link::B_INTERFACE);
    const auto before = datagrams(3, 10);
    sender.send_all(before);
    wait_until([&] { return wirepry.output_so_far() == HEADER + reports_of(before); }, std::chrono::seconds(5));
    ASSERT_EQ(wirepry.output_so_far(), HEADER + reports_of(before));
    close(wirepry.output_pipe_end);
    wirepry.output_pipe_end = -1;
    const auto start = steady_clock::now();
    sender.send_all(datagrams(3, 20));
    const process_result result = wirepry.wait(std::chrono::seconds(10));
    EXPECT_LT(since(start), answer_bound(STOP_PROMISE_SECONDS, wirepry.startup_seconds));
    EXPECT_EQ(result.err,
              each.signal == 0 ? "Couldn't write the report: " + std::string(std::strerror(EIO)) + "\n" : "");
    EXPECT_EQ(result.status, each.status);
    EXPECT_EQ(result.signal, each.signal);
  }
}

// A poll that fails is a failure with a line, not a loop that spins. Only
// a fault makes one fail: here a limit of no descriptors, set while the
// program runs (by its own user, nobody, as no one else may here), makes
// the next poll EINVAL. The loop's own wait after the frames' dispatch,
// which watches the output for its reader, polls first.
TEST_F(Stop, AFailedPollEndsTheCaptureWithALine) {
  const test_link link;
  running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE});
  wirepry.wait_until_capturing();
  run_or_throw("setpriv --reuid=65534 --regid=65534 --clear-groups prlimit --pid " + std::to_string(wirepry.pid) +
               " --nofile=0:0");
  const auto frames = datagrams(2, 10);
  frame_sender(link.host_b, test_link::B_INTERFACE).send_all(frames);
  const process_result result = wirepry.wait(std::chrono::seconds(10));
  EXPECT_EQ(result.out.rfind(HEADER, 0), 0U) << result.out;
  EXPECT_EQ(result.err, "Couldn't wait for frames: " + std::string(std::strerror(EINVAL)) + "\n");
  EXPECT_EQ(result.status, 1);
}

// A capture of many frames, on libpcap's buffered ring, interrupted while
// the kernel still holds its last frames back in their block (up to 60 ms,
// the read timeout the shim sets): the drain waits for the block, and
// reports them. On a machine slow enough that the block was handed over before the
// interrupt came, the frames are reported all the same.
TEST_F(Stop, AnInterruptReportsTheFramesTheBufferedRingHoldsBack) {
  const test_link link;
  program_setup setup;
  setup.environment = {std::string("LD_PRELOAD=") + WIREPRY_LIBPCAP_SHIM, "WIREPRY_TEST_READ_TIMEOUT_MS=60",
                       "ASAN_OPTIONS=verify_asan_link_order=0"};
  const auto frames = datagrams(3, 10);
  const frame_receiver last_arrival(link.host_a, test_link::A_INTERFACE, frames.back().size());
  running_program wirepry(&link.host_a, {WIREPRY_SOAK_BINARY, test_link::A_INTERFACE}, setup);
  wirepry.wait_until_capturing();
  frame_sender(link.host_b, test_link::B_INTERFACE).send_all(frames);
  ASSERT_EQ(last_arrival.wait_until_received({frames.back()}), 1U) << "the last frame did not reach A";
  wirepry.send_signal(SIGINT);
  const process_result result = wirepry.wait();
  EXPECT_EQ(result.out,
            BANNER + startup_report(test_link::A_INTERFACE, WIREPRY_SOAK_PACKET_COUNT) + reports_of(frames));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.signal, SIGINT);
}

// The loop's own wait, given a time that ppoll refuses, says so with the
// errno, so that the loop ends with "Couldn't wait for frames" (a capture
// that is not live has no socket to wait on).
TEST(CaptureWait, AFailedWaitIsReportedWithItsErrno) {
  pcap_t* capture = pcap_open_dead(DLT_EN10MB, 1518);
  ASSERT_NE(capture, nullptr);
  capture_waits waits;
  const timespec refused{0, 2'000'000'000};
  EXPECT_FALSE(wait_for_capture(capture, &refused, waits));
  EXPECT_EQ(waits.error, EINVAL);
  const timespec soon{0, 1'000'000};
  EXPECT_TRUE(wait_for_capture(capture, &soon, waits));
  pcap_close(capture);
}

// How the loop ends after each dispatch, for the statuses libpcap can give
// and those only a fault would: every negative one but a break is a failed
// capture.
TEST(CaptureEnding, EveryNegativeStatusButABreakFailsTheCapture) {
  struct ending_case {
    int handed;
    std::uint64_t count;
    int write_error;
    bool interrupted;
    capture_end expected;
  };
  const ending_case cases[] = {
      {5, 5, 0, false, capture_end::going_on},
      {0, 9, 0, false, capture_end::going_on},
      {1, 10, 0, false, capture_end::complete},
      {1, 10, 0, true, capture_end::interrupted},
      {PCAP_ERROR_BREAK, 3, 0, true, capture_end::going_on},
      {PCAP_ERROR, 3, 0, false, capture_end::capture_failed},
      {-3, 3, 0, false, capture_end::capture_failed},
      {-1000, 3, 0, true, capture_end::capture_failed},
      {2, 3, EPIPE, false, capture_end::write_failed},
      {PCAP_ERROR, 3, EIO, false, capture_end::write_failed},
  };
  for (const auto& [handed, count, write_error, interrupted, expected] : cases) {
    report_text out{};
    out.write_error = write_error;
    const report_state report{&out, count};
    EXPECT_EQ(capture_ending(report, handed, 10, interrupted), expected)
        << "status " << handed << ", " << count << " reported, write error " << write_error;
  }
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
