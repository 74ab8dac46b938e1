// The run a user makes, side by side: wirepry as built for users, which
// counts ten frames and ends, beside `tcpdump -nn -X -c 10` and
// `tshark -n -x -c 10` (where tshark is installed), each alone on host A's
// interface, its output a terminal. For each run:
//  - quiet link: host B sends ten datagrams 30 ms apart once the capture
//    is live; the time from each send until its report shows (the tenth's
//    apart), and the whole run, from the start until the capturer has
//    ended;
//  - busy link: host B already sends 100,000 frames a second when the
//    capturer starts, so that its ten frames come at once; the whole run;
//  - the start-up, until the capture is live (its packet socket holds the
//    "udp" filter: ss, looked at back to back); peak RSS (VmHWM, summed over
//    the capturer and its children: tshark captures in dumpcap); the bytes
//    its packet ring maps (/proc/PID/map_files).
// A run starts with `ip netns exec`, whose own start is in each figure.
// Prints a Markdown table, medians over the runs (largest in parentheses).
//
// Usage: user_run [--smoke] WIREPRY-BINARY
// --smoke makes one run of each, so that the bench keeps working.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/datagrams.h"
#include "live/test_hosts.h"

namespace {

using namespace wirepry::test;
using steady_clock = std::chrono::steady_clock;

int runs = 5;
constexpr int FRAMES = 10;
constexpr auto DATAGRAM_SPACING = std::chrono::milliseconds(30);
constexpr auto GIVE_UP = std::chrono::seconds(3);
constexpr double BUSY_FRAMES_PER_SECOND = 100'000;
constexpr auto BUSY_LONGEST = std::chrono::seconds(20);

enum class output_kind { wirepry, tcpdump, tshark };

struct capturer {
  std::string label;
  std::vector<std::string> command;
  output_kind kind;
};

// What in the output shows the report of `frame`: wirepry's source port
// line, tcpdump's first line, tshark's dump line of the port's bytes.
std::string mark_of(const capturer& who, const frame_bytes& frame) {
  const unsigned port = (frame[34] << 8U) | frame[35];
  switch (who.kind) {
    case output_kind::wirepry:
      return "Src port: " + std::to_string(port) + "\n";
    case output_kind::tcpdump:
      return "." + std::to_string(port) + " > ";
    case output_kind::tshark:
      break;
  }
  std::array<char, 32> line{};
  std::snprintf(line.data(), line.size(), "0020  %02x %02x %02x %02x ", frame[32], frame[33], frame[34], frame[35]);
  return line.data();
}

// What `command` writes to its standard output.
std::string output_of(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r"); pipe != nullptr) {
    std::array<char, 4096> chunk{};
    for (std::size_t length = 0; (length = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
      text.append(chunk.data(), length);
    }
    pclose(pipe);
  }
  return text;
}

// The process and its children, as the kernel lists them.
std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    const std::string children =
        read_file("/proc/" + std::to_string(tree[at]) + "/task/" + std::to_string(tree[at]) + "/children");
    std::istringstream list(children);
    for (pid_t child = 0; list >> child;) {
      tree.push_back(child);
    }
  }
  return tree;
}

long tree_peak_kib(pid_t pid) {
  long sum = 0;
  for (const pid_t each : process_tree(pid)) {
    sum += std::max(0L, peak_rss_kib(each));
  }
  return sum;
}

// The bytes that the tree's packet rings map: the mappings of a socket.
long ring_bytes(pid_t pid) {
  long bytes = 0;
  for (const pid_t each : process_tree(pid)) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(each) + "/map_files", error)) {
      if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) {
        const std::string range = entry.path().filename();
        const std::size_t dash = range.find('-');
        bytes += std::stol(range.substr(dash + 1), nullptr, 16) - std::stol(range.substr(0, dash), nullptr, 16);
      }
    }
  }
  return bytes;
}

// Waits until a packet socket of `host` holds a filter of more than one
// instruction (the capturer is alone there); the seconds since the start.
double seconds_until_live(running_program& program, const test_namespace& host) {
  const std::regex live("bpf filter \\(([0-9]+)\\)");
  const auto give_up = steady_clock::now() + std::chrono::seconds(20);
  while (steady_clock::now() < give_up && !program.has_ended()) {
    const std::string sockets = output_of("ip netns exec " + host.name + " ss -0 -b 2>/dev/null");
    for (std::sregex_iterator at(sockets.begin(), sockets.end(), live), end; at != end; ++at) {
      if (std::stoi((*at)[1]) > 1) {
        return std::chrono::duration<double>(steady_clock::now() - program.launched).count();
      }
    }
  }
  throw std::runtime_error("the capture of " + program.directory + " did not become live");
}

// Waits until the program has ended, reading its terminal meanwhile; the
// seconds since its start.
double seconds_until_ended(running_program& program) {
  const auto give_up = steady_clock::now() + std::chrono::seconds(20);
  while (!program.has_ended() && steady_clock::now() < give_up) {
    program.output_so_far();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return std::chrono::duration<double>(steady_clock::now() - program.launched).count();
}

struct figures {
  std::vector<double> quiet_run, busy_run, startup, latency, tenth;
  std::vector<double> peak_kib, ring;
};

void quiet_run(const capturer& who, figures& got) {
  const test_link link;
  program_setup setup;
  setup.output_terminal = true;
  running_program program(&link.host_a, who.command, setup);
  // Peak RSS from /proc while it runs: wait4's would include ip netns
  // exec's own, from before it exec'd.
  std::atomic<bool> sampling{true};
  long peak = 0;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, tree_peak_kib(program.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  got.startup.push_back(seconds_until_live(program, link.host_a));
  got.ring.push_back(static_cast<double>(ring_bytes(program.pid)));
  const frame_sender sender(link.host_b, test_link::B_INTERFACE);
  const std::vector<frame_bytes> frames = datagrams(FRAMES, 18);
  for (const frame_bytes& frame : frames) {
    const std::string mark = mark_of(who, frame);
    const std::size_t seen = program.output_so_far().size();
    const auto sent = steady_clock::now();
    sender.send(frame);
    // Looked at without a pause: a reader that slept would add its own
    // wake-up to the figure.
    while (program.output_so_far().find(mark, seen) == std::string::npos && steady_clock::now() < sent + GIVE_UP) {
    }
    got.latency.push_back(std::chrono::duration<double, std::milli>(steady_clock::now() - sent).count());
    std::this_thread::sleep_until(sent + DATAGRAM_SPACING);
  }
  got.tenth.push_back(got.latency.back());
  got.quiet_run.push_back(seconds_until_ended(program));
  sampling = false;
  sampler.join();
  got.peak_kib.push_back(static_cast<double>(peak));
  program.wait(std::chrono::seconds(10));
}

void busy_run(const capturer& who, figures& got) {
  const test_link link;
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    const frame_sender sender(link.host_b, test_link::B_INTERFACE);
    const std::vector<frame_bytes> chunk(10'000, udp_frame_of_size(18));
    const auto until = steady_clock::now() + BUSY_LONGEST;
    while (flooding && steady_clock::now() < until) {
      sender.send_paced(chunk, BUSY_FRAMES_PER_SECOND, std::chrono::seconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  program_setup setup;
  setup.output_terminal = true;
  running_program program(&link.host_a, who.command, setup);
  got.busy_run.push_back(seconds_until_ended(program));
  flooding = false;
  flood.join();
  program.wait(std::chrono::seconds(10));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string shown(const std::vector<double>& values, double scale, int decimals) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.*f (%.*f)", decimals, median(values) * scale, decimals,
                *std::max_element(values.begin(), values.end()) * scale);
  return text.data();
}

}  // namespace

int main(int argc, char* argv[]) {
  int first = 1;
  if (first < argc && std::string(argv[first]) == "--smoke") {
    runs = 1;
    ++first;
  }
  if (argc != first + 1) {
    std::cerr << "Usage: user_run [--smoke] WIREPRY-BINARY\n";
    return 2;
  }
  if (const std::string why = why_no_live_tests(); !why.empty()) {
    std::cerr << "user_run: " << why << "\n";
    return 1;
  }
  const std::string count = std::to_string(FRAMES);
  std::vector<capturer> capturers = {{"wirepry", {argv[first], test_link::A_INTERFACE}, output_kind::wirepry},
                                     {"tcpdump -nn -X -c 10",
                                      {"tcpdump", "-nn", "-X", "-c", count, "-i", test_link::A_INTERFACE, "udp"},
                                      output_kind::tcpdump}};
  if (std::system("command -v tshark >/dev/null") == 0) {
    capturers.push_back({"tshark -n -x -c 10",
                         {"tshark", "-n", "-x", "-c", count, "-i", test_link::A_INTERFACE, "-f", "udp"},
                         output_kind::tshark});
  } else {
    std::cout << "(tshark is not installed: its row is left out.)\n\n";
  }
  std::cout
      << "| capturer | quiet link: whole run, s | busy link: whole run, s | start-up until live, ms | latency, ms |"
         " the tenth's latency, ms | peak RSS, MiB | ring mapped, KiB |\n"
         "|---|---|---|---|---|---|---|---|\n";
  for (const capturer& who : capturers) {
    figures got;
    for (int run = 0; run < runs; ++run) {
      quiet_run(who, got);
      busy_run(who, got);
    }
    std::cout << "| " << who.label << " | " << shown(got.quiet_run, 1, 3) << " | " << shown(got.busy_run, 1, 3) << " | "
              << shown(got.startup, 1000, 1) << " | " << shown(got.latency, 1, 2) << " | " << shown(got.tenth, 1, 2)
              << " | " << shown(got.peak_kib, 1.0 / 1024, 1) << " | " << shown(got.ring, 1.0 / 1024, 0) << " |\n";
  }
  return 0;
}
