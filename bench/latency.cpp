// How soon a report shows, and how soon an interrupt ends the capture: in
// two test hosts joined by a veth pair, each capturer (the wirepry builds
// given, and tcpdump -nn -X) runs alone on host A's interface.
//  - Latency: on an otherwise quiet link, host B sends one datagram every
//    100 ms; the time from each send until its report (its source port)
//    shows in the capturer's output, a terminal or a pipe.
//  - Stop: host B sends three datagrams, then the capturer gets SIGINT; the
//    time until it has ended, and how many of the three it reported, on a
//    terminal.
// Prints Markdown table rows: capturer, output, median and largest latency
// in ms; then capturer, median and largest stop time in s, and the fewest
// of the three datagrams reported.
//
// Usage: latency LABEL=WIREPRY-BINARY [LABEL=WIREPRY-BINARY...]
#include <algorithm>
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

constexpr int DATAGRAMS = 8;
constexpr int STOPS = 5;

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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measure_latency(const capturer& who, bool terminal) {
  const test_link link;
  program_setup setup;
  setup.output_terminal = terminal;
  setup.output_pipe = !terminal;
  running_program program(&link.host_a, who.command, setup);
  program.wait_until_capturing();
  const frame_sender sender(link.host_b, test_link::B_INTERFACE);
  std::vector<double> milliseconds;
  for (int i = 1; i <= DATAGRAMS; ++i) {
    const auto size = static_cast<std::size_t>(i) * 50;
    const auto port = static_cast<std::uint16_t>(40000 + size);  // as udp_frame_of_size sets it
    const auto sent = steady_clock::now();
    sender.send(udp_frame_of_size(size));
    const auto give_up = sent + std::chrono::seconds(3);
    while (!shows(program.output_so_far(), who, port) && steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    milliseconds.push_back(std::chrono::duration<double, std::milli>(steady_clock::now() - sent).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  program.send_signal(SIGINT);
  program.wait(std::chrono::seconds(10));
  const auto shown = [](double value) {
    return value >= 3000 ? std::string("not within 3 s") : std::to_string(value).substr(0, 5);
  };
  std::cout << "| " << who.label << " | " << (terminal ? "terminal" : "pipe") << " | " << shown(median(milliseconds))
            << " | " << shown(*std::max_element(milliseconds.begin(), milliseconds.end())) << " |\n";
}

void measure_stop(const capturer& who) {
  std::vector<double> seconds;
  std::size_t fewest = 3;
  for (int run = 0; run < STOPS; ++run) {
    const test_link link;
    program_setup setup;
    setup.output_terminal = true;
    running_program program(&link.host_a, who.command, setup);
    program.wait_until_capturing();
    frame_sender(link.host_b, test_link::B_INTERFACE).send_all(datagrams(3, 100));
    const auto start = steady_clock::now();
    program.send_signal(SIGINT);
    while (!program.has_ended() && steady_clock::now() < start + std::chrono::seconds(10)) {
      program.output_so_far();  // a terminal that is not read holds its writer up
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    seconds.push_back(std::chrono::duration<double>(steady_clock::now() - start).count());
    fewest = std::min(fewest, reports_in(program.wait(std::chrono::seconds(10)).out, who));
  }
  std::cout << "| " << who.label << " | " << median(seconds) << " | "
            << *std::max_element(seconds.begin(), seconds.end()) << " | " << fewest << " of 3 |\n";
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::cerr << "Usage: latency LABEL=WIREPRY-BINARY [LABEL=WIREPRY-BINARY...]\n";
    return 2;
  }
  const std::string why = why_no_live_tests();
  if (!why.empty()) {
    std::cerr << "latency: " << why << "\n";
    return 1;
  }
  std::vector<capturer> capturers;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::size_t equals = argument.find('=');
    capturers.push_back({argument.substr(0, equals), {argument.substr(equals + 1), test_link::A_INTERFACE}, false});
  }
  capturers.push_back({"tcpdump -nn -X", {"tcpdump", "-nn", "-X", "-i", test_link::A_INTERFACE, "udp"}, true});
  std::cout.precision(3);
  std::cout << "| capturer | output | median latency, ms | largest, ms |\n|---|---|---|---|\n";
  for (const auto& who : capturers) {
    measure_latency(who, true);
    measure_latency(who, false);
  }
  std::cout << "\n| capturer | median stop, s | largest, s | reported |\n|---|---|---|---|\n";
  for (const auto& who : capturers) {
    measure_stop(who);
  }
  return 0;
}
