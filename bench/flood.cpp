// A live flood, side by side: in two test hosts joined by a veth pair,
// wirepry and tcpdump capture host A's interface at the same time, each
// writing its reports to a file, while host B sends a bounded number of UDP
// frames at a given rate. Other capturers (an earlier commit's wirepry,
// libpcap's buffered ring) may capture beside them. Prints one CSV line per
// run: frame size, target rate, achieved rate, frames sent, then for each
// capturer in turn (wirepry, tcpdump, the others in their order) the
// reports it wrote, its CPU seconds, its peak RSS (KiB) and its voluntary
// context switches (its wake-ups).
//
// Usage: flood WIREPRY-BINARY FRAMES FRAME-SIZE RATE[,RATE...] REPEATS [OTHER...]
// FRAMES should be the packet count the wirepry binaries were built with;
// a capturer that counts more is interrupted once the frames are sent. A
// rate of 0 sends as fast as the senders can. One sender thread tops out
// near 150,000 frames a second with capturers beside it, so the frames
// are sent by eight (at most one per two CPUs), each on a CPU of its own
// with an equal share of the rate; the achieved rate is what they reached
// together. An OTHER is a command whose
// words are separated by spaces, to which the interface is added last (a
// wirepry binary's path, say); in it, FRAMES stands for the frame count.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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

// An OTHER's words, FRAMES replaced by the count, then the interface.
std::vector<std::string> command_of(const std::string& other, std::size_t frames) {
  std::vector<std::string> command;
  std::stringstream words(other);
  for (std::string word; words >> word;) {
    command.push_back(word == "FRAMES" ? std::to_string(frames) : word);
  }
  command.emplace_back(test_link::A_INTERFACE);
  return command;
}

// How many threads send: eight, within half the CPUs.
std::size_t sender_count() {
  constexpr long SENDERS = 8;
  return static_cast<std::size_t>(std::clamp(sysconf(_SC_NPROCESSORS_ONLN) / 2, 1L, SENDERS));
}

// Frame i goes to share i % `count`: one share for each sender.
std::vector<std::vector<frame_bytes>> shares_of(const std::vector<frame_bytes>& frames, std::size_t count) {
  std::vector<std::vector<frame_bytes>> shares(count);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    shares[i % count].push_back(frames[i]);
  }
  return shares;
}

// Sends each share from its sender, each on a CPU of its own (every other
// one) at its part of `rate` (0: as fast as it can).
void send_from_all(const std::vector<std::unique_ptr<frame_sender>>& senders,
                   const std::vector<std::vector<frame_bytes>>& shares, double rate) {
  const std::size_t count = senders.size();
  const auto cpus = static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  std::vector<std::thread> threads;
  for (std::size_t which = 0; which < count; ++which) {
    threads.emplace_back([&, which] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(which * 2 % cpus, &one);
      sched_setaffinity(0, sizeof one, &one);
      senders[which]->send_paced(shares[which], rate > 0 ? rate / static_cast<double>(count) : 1e12,
                                 std::chrono::seconds(120));
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 6) {
    std::cerr << "Usage: flood WIREPRY-BINARY FRAMES FRAME-SIZE RATE[,RATE...] REPEATS [OTHER...]\n";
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
  std::vector<std::unique_ptr<frame_sender>> senders;
  for (std::size_t which = sender_count(); which > 0; --which) {
    senders.push_back(std::make_unique<frame_sender>(link.host_b, test_link::B_INTERFACE));
  }
  const std::vector<std::vector<frame_bytes>> shares = shares_of(frames, senders.size());
  std::vector<std::string> others(argv + 6, argv + argc);
  for (const double rate : rates) {
    for (int run = 0; run < repeats; ++run) {
      std::vector<std::unique_ptr<running_program>> capturers;
      capturers.push_back(
          std::make_unique<running_program>(&link.host_a, std::vector<std::string>{wirepry, test_link::A_INTERFACE}));
      capturers.push_back(std::make_unique<running_program>(
          &link.host_a, std::vector<std::string>{"tcpdump", "-nn", "-X", "-c", std::to_string(frames_per_run), "-i",
                                                 test_link::A_INTERFACE, "udp"}));
      for (const auto& other : others) {
        capturers.push_back(std::make_unique<running_program>(&link.host_a, command_of(other, frames_per_run)));
      }
      for (const auto& each : capturers) {
        each->wait_until_capturing();
      }
      // Peak RSS from /proc while each runs: the figure that wait4 gives
      // would include `ip netns exec`'s own, from before it exec'd.
      std::vector<long> peaks(capturers.size(), 0);
      std::atomic<bool> sampling{true};
      std::thread sampler([&] {
        while (sampling) {
          for (std::size_t which = 0; which < capturers.size(); ++which) {
            peaks[which] = std::max(peaks[which], peak_rss_kib(capturers[which]->pid));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      const auto start = std::chrono::steady_clock::now();
      send_from_all(senders, shares, rate);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Give each time to write what it has, then interrupt whichever is
      // still waiting for frames it lost: each writes out what it has
      // captured on SIGINT.
      const auto grace = std::chrono::seconds(5 + static_cast<long>(seconds));
      const auto deadline = std::chrono::steady_clock::now() + grace;
      const auto all_ended = [&] {
        return std::all_of(capturers.begin(), capturers.end(), [](const auto& each) { return each->has_ended(); });
      };
      while (std::chrono::steady_clock::now() < deadline && !all_ended()) {
        struct timespec pause = {0, 20'000'000};
        nanosleep(&pause, nullptr);
      }
      sampling = false;
      sampler.join();
      std::vector<process_result> ends;
      for (const auto& each : capturers) {
        each->send_signal(SIGINT);
      }
      for (const auto& each : capturers) {
        ends.push_back(each->wait(std::chrono::seconds(10)));
      }
      const auto reported = [&](std::size_t which) {
        const std::string out = capturers[which]->directory + "/out";
        return which == 1 ? count_lines_starting(out, "", true) : count_lines_starting(out, "Packet number ", false);
      };
      std::cout << frame_size << "," << rate << "," << static_cast<long>(static_cast<double>(frames.size()) / seconds)
                << "," << frames.size();
      for (std::size_t which = 0; which < capturers.size(); ++which) {
        std::cout << "," << reported(which) << "," << ends[which].cpu_seconds << "," << peaks[which] << ","
                  << ends[which].voluntary_switches;
      }
      std::cout << std::endl;
    }
  }
  return 0;
}
