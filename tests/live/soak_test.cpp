// A long capture of valid and hostile frames alike: every frame that passes
// the filter is reported, in order and as the report code renders it, and
// the process's memory stays flat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <random>
#include <string_view>
#include <thread>

#include "live/live_test.h"
#include "live/program_texts.h"
#include "live/test_hosts.h"
#include "report/packet_report.h"
#include "support/frames.h"

namespace wirepry::test {
namespace {

constexpr std::size_t SOAK_FRAMES = WIREPRY_SOAK_PACKET_COUNT;
constexpr std::size_t EARLY_POINT = 10'000;
// Where the flood pauses until the program has reported every frame sent,
// so that one reading of its memory is taken that late, however busy the
// machine is.
constexpr std::size_t LATE_POINT = SOAK_FRAMES * 19 / 20;
// Slow enough that the kernel drops nothing on a loaded machine, fast
// enough to finish in seconds: at most SOAK_RATE, and at most a quarter of
// the rate at which this build renders the same reports in the test's own
// process, as the program does, into its buffer and out to /dev/null (the
// program is built alike, and also takes each frame from the ring). A
// sanitizer runtime that is slower (Debian 13's keeps fake stacks to find
// uses of a stack after its return), or an emulated machine, is flooded
// more slowly, and must still report every frame.
constexpr double SOAK_RATE = 40'000;
constexpr double RENDER_RATE_SHARE = 0.25;
// What the rate cannot foresee is a machine that takes the CPUs away for a
// moment, as other jobs on a busy machine do: the capture's ring has 32
// blocks, each of which takes what comes in a millisecond (here a batch
// of the sender's), and once they are all full the kernel drops what
// follows. So the sender also stays at most this many frames ahead of the
// reports written, well within the ring even with a batch in flight and a
// buffer of reports not yet written; how long it waited for the program is
// shown.
constexpr std::size_t AHEAD_AT_MOST = 2'048;

// How long a step of the soak may take before the test gives up on it:
// four times what sending its frames at the rate takes, at least two
// minutes. The rate follows the machine, and so does this.
std::chrono::seconds time_limit(std::size_t frames, double rate) {
  const double seconds = std::max(120.0, 4 * static_cast<double>(frames) / rate);
  return std::chrono::seconds(static_cast<long>(seconds));
}

double soak_rate(const std::vector<frame_bytes>& frames) {
  const auto out = std::make_unique<report_text>();
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  start_text(*out, null);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    append_packet_report(*out, i + 1, frames[i]);
  }
  flush_text(*out);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(null);
  const double rendered = static_cast<double>(frames.size()) / seconds;
  std::cout << "soak: this build renders " << rendered << " of these frames a second in process\n";
  return std::min(SOAK_RATE, RENDER_RATE_SHARE * rendered);
}

// Frames that all pass the "udp" filter (IPv4, protocol 17) but are often
// anything but valid past that: a random IHL, a lying total length, frames
// cut short, random bytes behind the protocol byte. Sent to a MAC address
// that is not host A's, so host A's own stack drops them.
std::vector<frame_bytes> soak_frames(std::size_t count) {
  std::mt19937 random(20261222);
  auto below = [&](std::uint32_t bound) { return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random); };
  std::vector<frame_bytes> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    udp_datagram datagram;
    datagram.destination_mac = "00:00:5e:00:53:99";
    datagram.source_port = static_cast<std::uint16_t>(below(65536));
    datagram.payload.resize(below(50) == 0 ? 1472 : below(129));
    for (auto& byte : datagram.payload) {
      byte = static_cast<std::uint8_t>(below(256));
    }
    frame_bytes frame = build_udp_frame(datagram);
    switch (below(6)) {
      case 0:  // IHL anything from 0 to 15
        frame[14] = static_cast<std::uint8_t>(0x40 | below(16));
        break;
      case 1:  // total length anything
        frame[16] = static_cast<std::uint8_t>(below(256));
        frame[17] = static_cast<std::uint8_t>(below(256));
        break;
      case 2:  // cut short anywhere past the protocol byte
        frame.resize(24 + below(static_cast<std::uint32_t>(frame.size() - 24)));
        break;
      case 3:  // random bytes after the protocol byte
        for (std::size_t at = 24; at < frame.size(); ++at) {
          frame[at] = static_cast<std::uint8_t>(below(256));
        }
        break;
      default:  // valid
        break;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::string expected_reports(const std::vector<frame_bytes>& frames, std::vector<std::size_t>& ends) {
  return capture_output([&](report_text& out) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      append_packet_report(out, i + 1, frames[i]);
      flush_text(out);
      ends.push_back(static_cast<std::size_t>(lseek(out.descriptor, 0, SEEK_CUR)));
    }
  });
}

// The reports in `text`, each without its first line, which numbers it:
// what a report says of its frame.
std::vector<std::string_view> report_bodies(std::string_view text) {
  constexpr std::string_view MARKER = "\nPacket number ";
  std::vector<std::string_view> bodies;
  for (std::size_t at = text.find(MARKER); at != std::string_view::npos;) {
    const std::size_t body = text.find('\n', at + MARKER.size());
    const std::size_t end = text.find(MARKER, at + 1);
    if (body == std::string_view::npos) {
      bodies.emplace_back();
      break;
    }
    bodies.push_back(text.substr(body + 1, (end == std::string_view::npos ? text.size() : end) - body - 1));
    at = end;
  }
  return bodies;
}

// Skipped, saying why, where live captures cannot run.
using Soak = LiveTest;

TEST_F(Soak, HostileFloodIsReportedInFullWithFlatMemory) {
  const std::vector<frame_bytes> frames = soak_frames(SOAK_FRAMES);
  std::vector<std::size_t> ends;
  const std::string reports = expected_reports(frames, ends);
  const double rate = soak_rate(frames);

  const test_link link;
  running_program wirepry(&link.host_a, {WIREPRY_SOAK_BINARY, test_link::A_INTERFACE});
  wirepry.wait_until_capturing();
  const std::string header = BANNER + startup_report(test_link::A_INTERFACE, SOAK_FRAMES);

  // The most that was resident once the first EARLY_POINT reports had been
  // written, and up to as late as it can still be read, sampled often, and
  // once at LATE_POINT, with the flood paused.
  std::atomic<bool> sending{true};
  long early_peak = -1;
  long late_peak = -1;
  std::size_t late_output = 0;
  const std::string out_path = wirepry.directory + "/out";
  std::thread watcher([&] {
    const std::size_t early_output = ends[EARLY_POINT - 1] + header.size();
    for (;;) {
      struct stat file = {};
      stat(out_path.c_str(), &file);
      const long peak = resident_kib(wirepry.pid);
      if (peak < 0) {
        if (!sending) break;
      } else {
        if (early_peak < 0 && static_cast<std::size_t>(file.st_size) >= early_output) {
          early_peak = peak;
        }
        late_peak = std::max(late_peak, peak);
        late_output = static_cast<std::size_t>(file.st_size);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The reports written so far, from the output's size.
  const auto reports_written = [&] {
    struct stat file = {};
    if (stat(out_path.c_str(), &file) != 0 || static_cast<std::size_t>(file.st_size) < header.size()) {
      return std::size_t{0};
    }
    const std::size_t written = static_cast<std::size_t>(file.st_size) - header.size();
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
  };
  const frame_sender sender(link.host_b, test_link::B_INTERFACE);
  const auto start = std::chrono::steady_clock::now();
  const auto late_point = static_cast<std::ptrdiff_t>(LATE_POINT);
  const std::chrono::seconds limit = time_limit(frames.size(), rate);
  double waited =
      sender.send_paced({frames.begin(), frames.begin() + late_point}, rate, limit, reports_written, AHEAD_AT_MOST)
          .count();
  EXPECT_TRUE(wait_until([&] { return reports_written() >= LATE_POINT; }, limit));
  const long late_reading = resident_kib(wirepry.pid);
  const std::size_t late_reading_output = ends[LATE_POINT - 1] + header.size();
  waited += sender
                .send_paced(
                    {frames.begin() + late_point, frames.end()}, rate, limit,
                    [&] { return reports_written() - LATE_POINT; }, AHEAD_AT_MOST)
                .count();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const process_result result = wirepry.wait(limit);
  sending = false;
  watcher.join();
  if (late_reading > 0 && late_reading_output > late_output) {
    late_peak = std::max(late_peak, late_reading);
    late_output = late_reading_output;
  }

  std::size_t gap = 0;
  const std::size_t reported = count_reports(result.out, gap);
  std::cout << "soak: " << frames.size() << " frames sent in " << seconds << " s (" << rate << " a second, " << waited
            << " s of it waiting for the program), " << reported << " reported, first gap " << gap << "; most resident "
            << early_peak << " KiB after " << EARLY_POINT << " reports, " << late_peak << " KiB with " << late_output
            << " of " << result.out.size() << " output bytes written\n";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(reported, frames.size());
  EXPECT_EQ(gap, 0U);
  const std::string expected = header + reports + COMPLETION;
  EXPECT_EQ(result.out.size(), expected.size());
  const auto [differs, _] = std::mismatch(expected.begin(), expected.end(), result.out.begin(), result.out.end());
  EXPECT_TRUE(differs == expected.end()) << "the output differs first at byte " << (differs - expected.begin()) << ":\n"
                                         << expected.substr(static_cast<std::size_t>(differs - expected.begin()), 400);

  ASSERT_GT(early_peak, 0);
  EXPECT_GE(late_output, result.out.size() * 9 / 10) << "the last memory reading came too early to count";
  EXPECT_LT(late_peak - early_peak, 1024) << "residency grew from " << early_peak << " to " << late_peak << " KiB";
}

// Interrupted half-way, right after the last frame left host B: the output
// is every report up to the interrupt, numbered without a gap, and none cut
// short; only frames the kernel dropped may be missing, and then it says so.
TEST_F(Soak, InterruptedHalfWayLosesNothing) {
  const std::vector<frame_bytes> frames = soak_frames(SOAK_FRAMES / 2);
  std::vector<std::size_t> ends;
  const std::string reports = expected_reports(frames, ends);
  const double rate = soak_rate(frames);

  const test_link link;
  // Opened before the program's capture, it sees the last frame once that
  // is in the program's ring; only frames of its length, to keep it small.
  const frame_receiver last_arrival(link.host_a, test_link::A_INTERFACE, frames.back().size());
  running_program wirepry(&link.host_a, {WIREPRY_SOAK_BINARY, test_link::A_INTERFACE});
  wirepry.wait_until_capturing();
  const frame_sender sender(link.host_b, test_link::B_INTERFACE);
  const std::chrono::seconds limit = time_limit(frames.size(), rate);
  sender.send_paced(frames, rate, limit);
  EXPECT_EQ(last_arrival.wait_until_received({frames.back()}), 1U) << "the last frame did not reach A";
  const auto start = std::chrono::steady_clock::now();
  wirepry.send_signal(SIGINT);
  const process_result result = wirepry.wait(limit);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::size_t gap = 0;
  const std::size_t reported = count_reports(result.out, gap);
  std::size_t dropped = 0;
  if (!result.err.empty()) {
    ASSERT_EQ(std::sscanf(result.err.c_str(), "Dropped %zu packets", &dropped), 1) << result.err;
  }
  std::cout << "soak interrupted: " << frames.size() << " frames sent, " << reported << " reported, " << dropped
            << " dropped, ended " << seconds << " s after the signal\n";
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(gap, 0U);
  EXPECT_EQ(reported + dropped, frames.size());
  ASSERT_GT(reported, 0U);
  const std::string header = BANNER + startup_report(test_link::A_INTERFACE, SOAK_FRAMES);
  ASSERT_TRUE(result.out.starts_with(header));
  // Each report is that of the next frame sent that the kernel did not
  // drop, whole: the frames reported are the first ones sent, but for those
  // dropped, and no more.
  const std::vector<std::string_view> sent = report_bodies(reports);
  const std::vector<std::string_view> got = report_bodies(std::string_view(result.out).substr(header.size()));
  std::size_t next = 0;
  std::size_t matched = 0;
  for (const std::string_view body : got) {
    while (next < sent.size() && sent[next] != body) {
      ++next;
    }
    if (next == sent.size()) {
      break;
    }
    ++matched;
    ++next;
  }
  EXPECT_EQ(matched, reported) << "report " << matched + 1
                               << " is not the whole report of a frame sent after those before it";
  EXPECT_LE(next, reported + dropped) << "more frames were passed over than were dropped";
}

// The output is held up until the buffered ring is full, then the capture
// is interrupted: every frame the ring held is reported, so each frame
// sent is either reported or counted among those dropped.
TEST_F(Soak, AnInterruptReportsAFullRing) {
  const test_link link;
  // More than the ring holds, however full its blocks are when they are
  // handed over: 32 blocks of 256 KiB hold at most about 5,400 frames of
  // this size. The last is a byte longer, the one frame of its length
  // that the witness of its arrival takes.
  constexpr std::size_t FRAMES = 8'000;
  std::vector<frame_bytes> frames;
  udp_datagram datagram;
  datagram.destination_mac = test_link::A_MAC;
  for (std::size_t i = 0; i < FRAMES; ++i) {
    datagram.source_port = static_cast<std::uint16_t>(1024 + i);
    datagram.payload.assign(i + 1 < FRAMES ? 1'400 : 1'401, 0x5a);
    frames.push_back(build_udp_frame(datagram));
  }
  const frame_receiver last_arrival(link.host_a, test_link::A_INTERFACE, frames.back().size());
  // Not read until the interrupt: the first write that fills it blocks.
  // One page, so that the frames sent outnumber what the ring, the
  // program's buffer and the pipe hold together, whatever the page size
  // (the system's pipe is 16 pages: 1 MiB of reports with 64 KiB pages).
  program_setup setup;
  setup.output_pipe = true;
  setup.pipe_capacity = 4096;
  running_program wirepry(&link.host_a, {WIREPRY_SOAK_BINARY, test_link::A_INTERFACE}, setup);
  wirepry.wait_until_capturing();
  const frame_sender sender(link.host_b, test_link::B_INTERFACE);
  sender.send_paced(frames, 50'000, std::chrono::seconds(60));
  ASSERT_EQ(last_arrival.wait_until_received({frames.back()}), 1U) << "the last frame did not reach A";
  wirepry.interrupt_and_wait_until_taken(SIGINT);
  std::string out;
  std::thread reader([&] { out = read_to_end(wirepry.output_pipe_end); });
  const process_result result = wirepry.wait(std::chrono::seconds(60));
  reader.join();

  std::size_t gap = 0;
  const std::size_t reported = count_reports(out, gap);
  std::size_t dropped = 0;
  ASSERT_EQ(std::sscanf(result.err.c_str(), "Dropped %zu packets", &dropped), 1) << result.err;
  std::cout << "soak of a full ring: " << FRAMES << " frames sent, " << reported << " reported, " << dropped
            << " dropped\n";
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(gap, 0U);
  EXPECT_GT(dropped, 0U) << "the ring was never full";
  EXPECT_EQ(reported + dropped, FRAMES);
}

}  // namespace
}  // namespace wirepry::test
