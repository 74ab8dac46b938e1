// Test hosts for live captures: network namespaces made by the test itself,
// joined by a veth pair, and the means to run wirepry in one of them and to
// send raw frames from the other.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace wirepry::test {

// Why live tests cannot run here, or empty when they can.
std::string why_no_live_tests();

// Why a user namespace cannot be made here, or empty when it can.
std::string why_no_user_namespaces();

// Runs `command` through the shell; throws with its text when it fails.
void run_or_throw(const std::string& command);

// A network namespace that exists until this object is destroyed.
struct test_namespace {
  explicit test_namespace(const std::string& role);
  ~test_namespace();
  test_namespace(const test_namespace&) = delete;
  test_namespace& operator=(const test_namespace&) = delete;

  // `command` (an ip subcommand line, without "ip") inside this namespace.
  void ip(const std::string& command) const;

  std::string name;
};

// Host A (192.0.2.1, the capture side) and host B (198.51.100.7, the
// sender), joined by a veth pair with fixed documentation MAC addresses.
struct test_link {
  explicit test_link(bool address_on_a = true);

  test_namespace host_a{"a"};
  test_namespace host_b{"b"};
  static constexpr const char* A_INTERFACE = "wpa0";
  static constexpr const char* B_INTERFACE = "wpb0";
  static constexpr const char* A_MAC = "00:00:5e:00:53:01";
  static constexpr const char* B_MAC = "00:00:5e:00:53:02";
};

struct process_result {
  int status = -1;  // exit status, or -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
  double cpu_seconds = 0;       // user and system time, once it has ended
  long voluntary_switches = 0;  // times it gave up the CPU to wait, once it has ended
};

// Where a program's standard output goes, and what it starts with.
struct program_setup {
  // A file of this path, or empty for a file of the program's own (read
  // back by wait()).
  std::string output_path;
  bool output_closed = false;  // started with descriptor 1 closed
  bool output_pipe = false;    // a pipe whose read end is output_pipe_end
  // A terminal (a pty in raw mode) whose master is output_pipe_end. The
  // program runs in a session of its own, without a controlling terminal,
  // so that the terminal's hang-up sends it no SIGHUP.
  bool output_terminal = false;
  // With output_terminal: the terminal is the program's controlling one
  // (the leader of its own session opens it so), whose hang-up sends it
  // SIGHUP.
  bool controlling_terminal = false;
  std::vector<int> ignored_signals;  // set to SIG_IGN before it starts
  std::vector<int> blocked_signals;  // blocked when it starts, as a parent can leave them
  // With output_pipe: the pipe's capacity in bytes (0: the system's, 64
  // KiB), and whether the program's end is non-blocking, as another
  // program that shares a pipe can leave it.
  int pipe_capacity = 0;
  bool output_nonblocking = false;
  std::vector<std::string> environment;  // NAME=VALUE, added to the test's own
  // Standard input a pipe whose write end the test holds (input_pipe_end)
  // until close_input(), rather than empty.
  bool input_pipe = false;
};

// A program running in a namespace (or, without one, in the test's own),
// its standard output and error going to files and its standard input
// empty (or a pipe of the test's). SIGINT, SIGTERM and SIGHUP start with their default action unless
// the setup ignores them. The destructor ends it (by its PID) if it is
// still running.
struct running_program {
  running_program(const test_namespace* host, const std::vector<std::string>& arguments,
                  const program_setup& setup = {});
  ~running_program();
  running_program(const running_program&) = delete;
  running_program& operator=(const running_program&) = delete;

  // Sends it `signal`.
  void send_signal(int signal) const;

  // Sends it `signal` and waits until its handler has run, as the kernel
  // shows it: the signal is no longer pending, and after that the program
  // has been seen asleep (a handler never sleeps) or gone. Whatever happens
  // next, the program took the signal first. Throws if the program has had
  // `limit` to do so (a progress_deadline) and has not.
  void interrupt_and_wait_until_taken(int signal, std::chrono::seconds limit = std::chrono::seconds(20));

  // Whether it has ended (without waiting for it).
  bool has_ended();

  // Waits until the program holds a packet socket with a filter of more
  // than one instruction attached, that is, until the capture is live with
  // the "udp" filter in place. Throws if the program has had `limit` (a
  // progress_deadline) and is not live.
  void wait_until_capturing(std::chrono::seconds limit = std::chrono::seconds(20));

  // Waits for the program to end, and ends it once it has had `limit` (a
  // progress_deadline) and has not.
  process_result wait(std::chrono::seconds limit = std::chrono::seconds(30));

  // What the program has written to its standard output so far (a file of
  // its own, a pipe or a terminal), without waiting.
  const std::string& output_so_far();

  // With input_pipe: closes the test's end of the program's standard input.
  void close_input();

  const test_namespace* host;
  pid_t pid = -1;
  std::chrono::steady_clock::time_point launched;  // when it was started
  // From its start until wait_until_capturing() saw the capture live: how
  // fast this machine is now, for the bounds on how soon it must answer.
  double startup_seconds = 0;
  std::string directory;
  program_setup setup;
  int output_pipe_end = -1;
  int input_pipe_end = -1;
  std::string output_taken;  // read from the pipe or terminal by output_so_far()
  int wait_status = 0;
  rusage usage{};
  bool ended = false;
};

// Everything that can still be read from `descriptor`, up to its end.
std::string read_to_end(int descriptor);

// Runs a program to its end, with no capture to wait for.
process_result run_in(const test_namespace* host, const std::vector<std::string>& arguments);

// An AF_PACKET socket of host B's interface: frames sent through it leave
// B exactly as given, towards A.
struct frame_sender {
  frame_sender(const test_namespace& host, const std::string& interface);
  ~frame_sender();
  frame_sender(const frame_sender&) = delete;
  frame_sender& operator=(const frame_sender&) = delete;

  void send(std::span<const std::uint8_t> frame) const;
  void send_all(const std::vector<std::vector<std::uint8_t>>& frames) const;

  // Sends every frame, in order and in batches, at about `frames_per_second`;
  // throws if that takes longer than `limit`. Given `taken`, which says how
  // many frames the capture has taken so far, it never starts a batch more
  // than `ahead_at_most` frames past that: it waits, and then goes on at the
  // same pace, without catching up. Returns how long it waited so.
  std::chrono::duration<double> send_paced(const std::vector<std::vector<std::uint8_t>>& frames,
                                           double frames_per_second, std::chrono::seconds limit,
                                           const std::function<std::size_t()>& taken = nullptr,
                                           std::size_t ahead_at_most = 0) const;

  int socket = -1;
  int interface_index = 0;
};

// An AF_PACKET socket of an interface that takes every frame the interface
// receives, or only those of `only_of_length` bytes, read without waiting.
//
// The kernel hands each frame to the newest socket of an interface first.
// So one opened before a program's capture sees a frame only once it is in
// the program's ring, which a frame just sent is not yet: it is captured
// when the receiving end's softirq runs, later on a busy CPU.
struct frame_receiver {
  frame_receiver(const test_namespace& host, const std::string& interface, std::size_t only_of_length = 0);
  ~frame_receiver();
  frame_receiver(const frame_receiver&) = delete;
  frame_receiver& operator=(const frame_receiver&) = delete;

  // The frames received so far and not yet taken.
  std::vector<std::vector<std::uint8_t>> take_frames() const;

  // Waits until `frames` have been received, in their order (others
  // between them are passed over); how many of them were, at the end.
  std::size_t wait_until_received(const std::vector<std::vector<std::uint8_t>>& frames,
                                  std::chrono::seconds limit = std::chrono::seconds(10)) const;

  int socket = -1;
};

// The whole of a file, or empty when it cannot be read.
std::string read_file(const std::string& path);

// Whether `interface` of `host` has its carrier (is up and linked).
bool has_carrier(const test_namespace& host, const std::string& interface);

// The promiscuity counter of `interface`, as `ip -d link show` gives it.
int promiscuity(const test_namespace& host, const std::string& interface);

// The fields of /proc/PID/status by name, each value with the spaces
// around it removed; empty once the process has gone.
std::map<std::string, std::string> process_status(pid_t pid);

// A deadline on a program's own progress. It passes once the program has
// had `limit` in which it could run: the time since the deadline was set,
// less what the program spent ready but waiting for a CPU (the run delay
// of /proc/PID/schedstat), which a loaded machine can make as long as it
// likes. A program that sleeps, blocks or spins uses its time up as on an
// idle machine. Where the kernel gives no run delay, it is the plain time.
struct progress_deadline {
  progress_deadline(pid_t pid, std::chrono::nanoseconds limit);
  bool passed();

  pid_t pid;
  std::chrono::steady_clock::time_point give_up;
  std::chrono::nanoseconds delay_then;
  std::chrono::nanoseconds delay_since{0};  // the last seen: it stays once the program has gone
};

// The peak resident set size of a running process, in KiB (VmHWM), or -1
// once it has gone.
long peak_rss_kib(pid_t pid);

// What of a running process is resident now, in KiB, as its page tables
// say (smaps_rollup's Rss), or -1 once it has gone. Unlike VmRSS and VmHWM,
// which the kernel brings up to date only now and then (on arm64 they can
// lag by megabytes), it is exact when it is read.
long resident_kib(pid_t pid);

// A new directory that every user can reach; it goes, with what it holds,
// when the object does.
struct temporary_directory {
  temporary_directory();
  ~temporary_directory();
  temporary_directory(const temporary_directory&) = delete;
  temporary_directory& operator=(const temporary_directory&) = delete;

  std::string path;
};

// A copy of `binary` in a temporary directory.
struct binary_copy {
  explicit binary_copy(const std::string& binary);

  temporary_directory place;
  std::string directory;  // the place's path
  std::string path;
};

// libpcap's own texts for failures the tests provoke, as the installed
// version words them: the error of pcap_open_live on `device` in `host`
// (`without_privilege`: for a process that is nobody and holds no
// capability), and the error of pcap_lookupnet on it.
std::string libpcap_open_error(const test_namespace& host, const std::string& device, bool without_privilege);
std::string libpcap_netmask_error(const test_namespace& host, const std::string& device);

// Where the wirepry binary under test is.
std::string wirepry_binary();

}  // namespace wirepry::test
