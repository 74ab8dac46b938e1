// How soon a report shows, and how soon an interrupt ends the capture: in
// two test hosts joined by a veth pair, each capturer (the wirepry builds
// given, and tcpdump -nn -X) runs alone on host A's interface.
//  - Latency: on an otherwise quiet link, host B sends one datagram every
//    20 ms; the time from each send until the capturer has written its
//    report (its source port shows in the output, a terminal or a pipe,
//    which the bench reads without a pause).
//  - Stop: host B sends three datagrams, then the capturer gets SIGINT; the
//    time until it has ended, and how many of the three it reported, on a
//    terminal.
//  - Stop under a flood: host B sends 1514-byte frames at 150,000 a second
//    while the capturer writes to a pipe read at 50 MB/s, slower than the
//    reports come, so that its ring is full; SIGINT after half a second,
//    and the time until it has ended (wirepry reports every frame the ring
//    held first). Only for the wirepry builds.
// Prints Markdown tables: capturer, output, median, 99th percentile and
// largest latency in ms; capturer, median and largest stop time in s, and
// the fewest of the three datagrams reported; capturer, median and largest
// stop under the flood in s.
//
// Usage: latency [--smoke] [--only-latency] LABEL=WIREPRY-BINARY [LABEL=WIREPRY-BINARY...]
// --smoke sends a few datagrams and stops each once, so that the bench
// keeps working; its figures mean nothing. --only-latency measures the
// latency alone.
// Each binary must count more frames than the bench sends it before the
// interrupt: 300 datagrams, and a flood of 75,000 frames.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "live/datagrams.h"
#include "live/test_hosts.h"

namespace {

using namespace wirepry::test;
using steady_clock = std::chrono::steady_clock;

int datagrams_sent = 300;
constexpr auto DATAGRAM_SPACING = std::chrono::milliseconds(20);
constexpr auto GIVE_UP = std::chrono::seconds(3);
constexpr int MISSES_AT_MOST = 3;  // then the capturer shows none in time
int stops = 5;
constexpr double FLOOD_FRAMES_PER_SECOND = 150'000;
constexpr double READER_BYTES_PER_SECOND = 50e6;
constexpr auto FLOOD_BEFORE_INTERRUPT = std::chrono::milliseconds(500);
constexpr auto FLOOD_LONGEST = std::chrono::seconds(10);

struct capturer {
  std::string label;
  std::vector<std::string> command;
  bool is_tcpdump;
};

// Whether `output` shows the report of the datagram from `port`.
bool shows(const std::string& output, const capturer& who, std::uint16_t port) {
  const std::string text = std::to_string(port);
  return output.find(who.is_tcpdump ? "." + text + " > " : "Src port: " + text + "\n") != std::string::npos;
}

std::size_t reports_in(const std::string& output, const capturer& who) {
  std::size_t count = 0;
  const std::string marker = who.is_tcpdump ? " IP 198.51.100.7." : "\nPacket number ";
  for (std::size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
    ++count;
  }
  return count;
}

// The value below which `share` of `values` lie (the nearest rank).
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(share * static_cast<double>(values.size()));
  return values[std::min(rank, values.size() - 1)];
}

double median(const std::vector<double>& values) { return percentile(values, 0.5); }

void measure_latency(const capturer& who, bool terminal) {
  const test_link link;
  program_setup setup;
  setup.output_terminal = terminal;
  setup.output_pipe = !terminal;
  running_program program(&link.host_a, who.command, setup);
  program.wait_until_capturing();
  const frame_sender sender(link.host_b, test_link::B_INTERFACE);
  std::vector<double> milliseconds;
  int misses = 0;
  for (int i = 0; i < datagrams_sent && misses < MISSES_AT_MOST; ++i) {
    const std::size_t size = 18 + static_cast<std::size_t>(i % 28) * 50;
    const auto port = static_cast<std::uint16_t>(40000 + size);  // as udp_frame_of_size sets it
    const std::size_t seen = program.output_so_far().size();
    const auto sent = steady_clock::now();
    sender.send(udp_frame_of_size(size));
    const auto give_up = sent + GIVE_UP;
    // Looked at without a pause: a reader that slept would add its own
    // wake-up to the figure.
    while (!shows(program.output_so_far().substr(seen), who, port) && steady_clock::now() < give_up) {
    }
    milliseconds.push_back(std::chrono::duration<double, std::milli>(steady_clock::now() - sent).count());
    misses += steady_clock::now() >= give_up ? 1 : 0;
    std::this_thread::sleep_until(sent + DATAGRAM_SPACING);
  }
  program.send_signal(SIGINT);
  program.wait(std::chrono::seconds(10));
  const auto shown = [](double value) {
    return value >= 3000 ? std::string("not within 3 s") : std::to_string(value).substr(0, 5);
  };
  std::cout << "| " << who.label << " | " << (terminal ? "terminal" : "pipe") << " | " << milliseconds.size() << " | "
            << shown(median(milliseconds)) << " | " << shown(percentile(milliseconds, 0.99)) << " | "
            << shown(*std::max_element(milliseconds.begin(), milliseconds.end())) << " |\n";
}

// Sends the program SIGINT and waits until it has ended: the seconds that
// took. `take_output` reads its terminal meanwhile, which would otherwise
// hold it up.
double seconds_to_end(running_program& program, bool take_output) {
  const auto start = steady_clock::now();
  program.send_signal(SIGINT);
  while (!program.has_ended() && steady_clock::now() < start + std::chrono::seconds(20)) {
    if (take_output) {
      program.output_so_far();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

void measure_stop(const capturer& who) {
  std::vector<double> seconds;
  std::size_t fewest = 3;
  for (int run = 0; run < stops; ++run) {
    const test_link link;
    program_setup setup;
    setup.output_terminal = true;
    running_program program(&link.host_a, who.command, setup);
    program.wait_until_capturing();
    frame_sender(link.host_b, test_link::B_INTERFACE).send_all(datagrams(3, 100));
    seconds.push_back(seconds_to_end(program, true));
    fewest = std::min(fewest, reports_in(program.wait(std::chrono::seconds(10)).out, who));
  }
  std::cout << "| " << who.label << " | " << median(seconds) << " | "
            << *std::max_element(seconds.begin(), seconds.end()) << " | " << fewest << " of 3 |\n";
}

void measure_flood_stop(const capturer& who) {
  std::vector<double> seconds;
  const std::vector<frame_bytes> chunk(2048, udp_frame_of_size(1472));
  for (int run = 0; run < stops; ++run) {
    const test_link link;
    program_setup setup;
    setup.output_pipe = true;
    running_program program(&link.host_a, who.command, setup);
    program.wait_until_capturing();
    // The reader, at its pace until the program has ended.
    std::thread reader([&program] {
      std::vector<char> buffer(64 * 1024);
      const auto start = steady_clock::now();
      double bytes = 0;
      for (ssize_t count = 0; (count = read(program.output_pipe_end, buffer.data(), buffer.size())) > 0;) {
        bytes += static_cast<double>(count);
        std::this_thread::sleep_until(start + std::chrono::duration_cast<steady_clock::duration>(
                                                  std::chrono::duration<double>(bytes / READER_BYTES_PER_SECOND)));
      }
    });
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      const frame_sender sender(link.host_b, test_link::B_INTERFACE);
      const auto until = steady_clock::now() + FLOOD_LONGEST;
      while (flooding && steady_clock::now() < until) {
        sender.send_paced(chunk, FLOOD_FRAMES_PER_SECOND, std::chrono::seconds(5));
      }
    });
    std::this_thread::sleep_for(FLOOD_BEFORE_INTERRUPT);
    seconds.push_back(seconds_to_end(program, false));
    flooding = false;
    flood.join();
    program.wait(std::chrono::seconds(10));
    reader.join();
  }
  std::cout << "| " << who.label << " | " << median(seconds) << " | "
            << *std::max_element(seconds.begin(), seconds.end()) << " |\n";
}

}  // namespace

int main(int argc, char* argv[]) {
  int first = 1;
  bool only_latency = false;
  for (; first < argc && std::string(argv[first]).starts_with("--"); ++first) {
    if (std::string(argv[first]) == "--smoke") {
      datagrams_sent = 10;
      stops = 1;
    } else if (std::string(argv[first]) == "--only-latency") {
      only_latency = true;
    } else {
      first = argc;  // an option it does not know: the usage
    }
  }
  if (argc <= first) {
    std::cerr << "Usage: latency [--smoke] [--only-latency] LABEL=WIREPRY-BINARY [LABEL=WIREPRY-BINARY...]\n";
    return 2;
  }
  const std::string why = why_no_live_tests();
  if (!why.empty()) {
    std::cerr << "latency: " << why << "\n";
    return 1;
  }
  std::vector<capturer> capturers;
  for (int i = first; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::size_t equals = argument.find('=');
    capturers.push_back({argument.substr(0, equals), {argument.substr(equals + 1), test_link::A_INTERFACE}, false});
  }
  capturers.push_back({"tcpdump -nn -X", {"tcpdump", "-nn", "-X", "-i", test_link::A_INTERFACE, "udp"}, true});
  std::cout.precision(3);
  std::cout << "| capturer | output | datagrams | median latency, ms | 99th percentile, ms | largest, ms |\n"
               "|---|---|---|---|---|---|\n";
  for (const auto& who : capturers) {
    measure_latency(who, true);
    measure_latency(who, false);
  }
  if (only_latency) {
    return 0;
  }
  std::cout << "\n| capturer | median stop, s | largest, s | reported |\n|---|---|---|---|\n";
  for (const auto& who : capturers) {
    measure_stop(who);
  }
  std::cout << "\n| capturer | median stop under the flood, s | largest, s |\n|---|---|---|\n";
  for (const auto& who : capturers) {
    if (!who.is_tcpdump) {
      measure_flood_stop(who);
    }
  }
  return 0;
}
