// A live flood, side by side: in two test hosts joined by a veth pair,
// wirepry and tcpdump capture host A's interface at the same time, each
// writing its reports to a file, while host B sends a bounded number of UDP
// frames at a given rate. Prints one CSV line per run: frame size, target
// rate, achieved rate, frames sent, reports written by each tool.
//
// Usage: flood WIREPRY-BINARY FRAMES FRAME-SIZE RATE[,RATE...] REPEATS
// FRAMES must be the packet count the wirepry binary was built with. A rate
// of 0 sends as fast as the sender can.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "live/test_hosts.h"
#include "support/frames.h"

namespace {

using namespace wirepry::test;

std::size_t count_lines_starting(const std::string& path, const std::string& prefix, bool any_but_whitespace) {
  std::ifstream file(path);
  std::string line;
  std::size_t count = 0;
  while (std::getline(file, line)) {
    if (any_but_whitespace ? !line.empty() && line[0] != ' ' && line[0] != '\t' : line.rfind(prefix, 0) == 0) {
      ++count;
    }
  }
  return count;
}

std::vector<frame_bytes> flood_frames(std::size_t count, std::size_t frame_size) {
  std::vector<frame_bytes> frames;
  frames.reserve(count);
  udp_datagram datagram;
  datagram.destination_mac = test_link::A_MAC;
  datagram.payload.resize(frame_size - 42);
  for (std::size_t i = 0; i < datagram.payload.size(); ++i) {
    datagram.payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  for (std::size_t i = 0; i < count; ++i) {
    datagram.source_port = static_cast<std::uint16_t>(1024 + i % 60000);
    frames.push_back(build_udp_frame(datagram));
  }
  return frames;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 6) {
    std::cerr << "Usage: flood WIREPRY-BINARY FRAMES FRAME-SIZE RATE[,RATE...] REPEATS\n";
    return 2;
  }
  const std::string why = why_no_live_tests();
  if (!why.empty()) {
    std::cerr << "flood: " << why << "\n";
    return 1;
  }
  const std::string wirepry = argv[1];
  const std::size_t frames_per_run = std::stoul(argv[2]);
  const std::size_t frame_size = std::stoul(argv[3]);
  std::vector<double> rates;
  std::stringstream rate_list(argv[4]);
  for (std::string rate; std::getline(rate_list, rate, ',');) {
    rates.push_back(std::stod(rate));
  }
  const int repeats = std::stoi(argv[5]);
  const std::vector<frame_bytes> frames = flood_frames(frames_per_run, frame_size);

  const test_link link;
  // No kernel of host A answers frames it has no socket for.
  const frame_sender sender(link.host_b, test_link::B_INTERFACE);
  for (const double rate : rates) {
    for (int run = 0; run < repeats; ++run) {
      running_program ours(&link.host_a, {wirepry, test_link::A_INTERFACE});
      running_program theirs(&link.host_a, {"tcpdump", "-nn", "-X", "-c", std::to_string(frames_per_run), "-i",
                                            test_link::A_INTERFACE, "udp"});
      ours.wait_until_capturing();
      theirs.wait_until_capturing();
      const auto start = std::chrono::steady_clock::now();
      sender.send_paced(frames, rate > 0 ? rate : 1e12, std::chrono::seconds(120));
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Give both time to write what they have, then interrupt whichever is
      // still waiting for frames it lost: both write out what they have
      // captured on SIGINT.
      const auto grace = std::chrono::seconds(5 + static_cast<long>(seconds));
      const auto deadline = std::chrono::steady_clock::now() + grace;
      while (std::chrono::steady_clock::now() < deadline && !(ours.has_ended() && theirs.has_ended())) {
        struct timespec pause = {0, 20'000'000};
        nanosleep(&pause, nullptr);
      }
      theirs.send_signal(SIGINT);
      ours.send_signal(SIGINT);
      theirs.wait(std::chrono::seconds(10));
      ours.wait(std::chrono::seconds(10));
      const std::size_t ours_reported = count_lines_starting(ours.directory + "/out", "Packet number ", false);
      const std::size_t theirs_reported = count_lines_starting(theirs.directory + "/out", "", true);
      std::cout << frame_size << "," << rate << "," << static_cast<long>(static_cast<double>(frames.size()) / seconds)
                << "," << frames.size() << "," << ours_reported << "," << theirs_reported << std::endl;
    }
  }
  return 0;
}
