#include "live/test_hosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace wirepry::test {

namespace {

// `status` is the raw value from pclose, not an exit code: a command that exits with 1 gives 256
// here. Callers therefore compare it only with 0.
struct command_result {
  int status;
  std::string text;
};

// Runs `command` through the shell and gathers its standard output.
command_result run_command(const std::string& command) {
  // popen connects standard output alone. A caller that wants the error message as well adds 2>&1
  // to its command.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run: " + command);
  }
  command_result result{0, ""};
  std::array<char, 4096> chunk{};
  std::size_t length = 0;
  while ((length = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    result.text.append(chunk.data(), length);
  }
  result.status = pclose(pipe);
  return result;
}

// The status is dropped, so a failed command looks like one that printed little or nothing.
// Callers search the text for what they need and treat its absence as the answer.
std::string output_of(const std::string& command) { return run_command(command).text; }

// Runs `work` with the calling thread inside the named namespace, then
// returns it to the namespace it came from.
template <typename Work>
void inside_namespace(const std::string& name, Work work) {
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (home < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    // Taken before the closes below, which may overwrite errno.
    const std::string reason = std::strerror(errno);
    if (home >= 0) close(home);
    if (target >= 0) close(target);
    throw std::runtime_error("cannot enter namespace " + name + ": " + reason);
  }
  close(target);
  // A socket opened in `work` stays in the target namespace after the thread has left it, which is
  // what the frame classes rely on. An exception from `work` would skip the way home, so the
  // callers' lambdas only store results, and the checks that throw come after this function has
  // returned.
  work();
  if (setns(home, CLONE_NEWNET) != 0) {
    std::perror("setns back to the test's own namespace");
    // Going on in the wrong namespace would make later set-up act on a test host instead of the
    // real one, so the process stops here.
    std::abort();
  }
  close(home);
}

// Cleanup that may fail harmlessly (the thing is gone already).
void run_ignoring_failure(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  static_cast<void>(status);
}

// What the tests made that must not outlive them, should a signal end the
// process before any destructor has run (a terminal closed, an interrupt
// that ctest or sudo hands on, ctest gone with the other end of the
// output): the programs they started, and their network namespaces. The
// handler kills the one and takes the other away with calls that are safe
// in a handler, as `ip netns delete` does (a lazy unmount, then the
// unlink), then ends the process by its signal. The temporary directories
// are in $TMPDIR, which the test runner makes for its run and removes.
constexpr std::size_t LEFTOVER_SLOTS = 256;
// The path sits in a fixed array because the signal handler must not allocate or touch a
// std::string. `used` tells the handler whether the path is complete.
struct namespace_slot {
  std::atomic<bool> used{false};
  std::array<char, 128> path{};
};
// A slot holding 0 is free, otherwise it holds the process ID of a program that has not been
// reaped yet.
std::array<std::atomic<pid_t>, LEFTOVER_SLOTS> started_programs{};
std::array<namespace_slot, LEFTOVER_SLOTS> made_namespaces{};
// Set once, when the handlers are installed. A forked child inherits both the handlers and the
// tables but has another process ID, so the comparison in the handler keeps it from killing its
// siblings.
pid_t harness_pid = 0;

extern "C" void end_without_leftovers(int signal) {
  if (getpid() == harness_pid) {  // not a child between its fork and its exec
    for (auto& program : started_programs) {
      if (const pid_t pid = program.load(); pid > 0) {
        kill(pid, SIGKILL);
      }
    }
    for (auto& made : made_namespaces) {
      if (made.used.load()) {
        umount2(made.path.data(), MNT_DETACH);
        unlink(made.path.data());
      }
    }
  }
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal, &default_action, nullptr);
  // The signal is blocked while its own handler runs, so this one stays pending and takes effect,
  // with the default action, as the handler returns. The parent then sees a death by that signal,
  // not an ordinary exit.
  raise(signal);
}

// Catches the signals that end a test run, each unless it is ignored.
void remove_leftovers_when_ended() {
  // Both the first namespace and the first program lead here, possibly from several threads, and
  // the handlers must go in only once.
  static std::once_flag installed;
  std::call_once(installed, [] {
    harness_pid = getpid();
    struct sigaction action = {};
    action.sa_handler = end_without_leftovers;
    for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
      struct sigaction before = {};
      // The present action is read first and replaced only if it is the default. An ignored SIGHUP
      // under nohup stays ignored, and a handler that something else installed is kept too.
      if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_DFL) {
        sigaction(signal, &action, nullptr);
      }
    }
  });
}

// The caller has called remove_leftovers_when_ended() before the fork.
void note_program(pid_t pid) {
  // The exchange succeeds only on a slot that still holds 0, so two threads cannot claim the same
  // one, and no lock is needed that a handler could find held. With all 256 slots taken the
  // program runs as usual but goes unrecorded.
  for (auto& program : started_programs) {
    pid_t free = 0;
    if (program.compare_exchange_strong(free, pid)) {
      return;
    }
  }
}

// Called once the process has been reaped. Its number may then be given to an unrelated process,
// which the handler must not kill.
void forget_program(pid_t pid) {
  for (auto& program : started_programs) {
    pid_t noted = pid;
    if (program.compare_exchange_strong(noted, 0)) {
      return;
    }
  }
}

void note_namespace(const std::string& name) {
  remove_leftovers_when_ended();
  static std::mutex slots;
  const std::lock_guard<std::mutex> hold(slots);
  for (auto& made : made_namespaces) {
    if (!made.used.load()) {
      // The path is written before `used` is set, so a signal that arrives between the two steps
      // finds the slot still free and never reads half a path.
      std::snprintf(made.path.data(), made.path.size(), "/run/netns/%s", name.c_str());
      made.used.store(true);
      return;
    }
  }
}

void forget_namespace(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  for (auto& made : made_namespaces) {
    if (made.used.load() && path == made.path.data()) {
      // Only the flag is cleared. The old path stays in the slot until note_namespace writes over
      // it.
      made.used.store(false);
      return;
    }
  }
}

// A new directory PREFIX-XXXXXX in $TMPDIR, or in /tmp.
std::string make_temporary_directory(const std::string& prefix) {
  // A TMPDIR that is set but empty counts as unset, as it would otherwise put the directory in the
  // file system's root.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X in the string itself, so `pattern` is the finished path from here
  // on.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory in " + pattern);
  }
  return pattern;
}

// The first line of a command's message, without its newline.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// An empty result means that live tests can run, any other text is the reason to skip them. The
// answer is worked out on the first call and kept for the process, so the probe namespace is made
// at most once.
std::string why_no_live_tests() {
  static const std::string why = [] {
    if (geteuid() != 0) {
      return std::string("live captures need root: the test creates network namespaces and opens packet sockets");
    }
    if (std::system("ip netns list >/dev/null 2>&1") != 0) {
      return std::string("live captures need iproute2's 'ip netns' to create test hosts");
    }
    // A plain chroot (its root no mount point) lets `ip netns add` make a
    // namespace but not `ip netns exec` enter one; a container without
    // CAP_SYS_ADMIN allows neither. Try both once, on a namespace of our own.
    const std::string probe = "wirepry-" + std::to_string(getpid()) + "-probe";
    const command_result added = run_command("ip netns add " + probe + " 2>&1");
    if (added.status != 0) {
      return "live captures need network namespaces, and 'ip netns add' fails here: " + first_line(added.text);
    }
    const command_result entered = run_command("ip netns exec " + probe + " true 2>&1");
    // Deleted before the result of the exec is judged, so that neither outcome leaves the probe
    // behind.
    run_ignoring_failure("ip netns delete " + probe);
    if (entered.status != 0) {
      return "live captures need to enter network namespaces, and 'ip netns exec' fails here: " +
             first_line(entered.text);
    }
    return std::string();
  }();
  return why;
}

// Works like why_no_live_tests: empty when a user namespace can be made, otherwise the reason,
// tried once and then remembered.
std::string why_no_user_namespaces() {
  static const std::string why = [] {
    const command_result made = run_command("unshare --user --map-root-user true 2>&1");
    return made.status == 0 ? std::string()
                            : "this needs a user namespace, and 'unshare --user' fails here (in a chroot, say): " +
                                  first_line(made.text);
  }();
  return why;
}

void run_or_throw(const std::string& command) {
  const command_result result = run_command(command + " 2>&1");
  if (result.status != 0) {
    throw std::runtime_error("failed: " + command + ": " + result.text);
  }
}

test_namespace::test_namespace(const std::string& role) {
  static std::atomic<int> serial{0};
  // The process ID keeps parallel test processes apart and the serial keeps hosts within one
  // process apart: process 4242 names its first two wirepry-4242-0-ROLE and wirepry-4242-1-ROLE.
  name = "wirepry-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + "-" + role;
  run_or_throw("ip netns add " + name);
  // Noted straight after the add, so that a signal during the sysctl below still finds the
  // namespace in the table.
  note_namespace(name);
  // The destructor runs only for a finished constructor: a set-up that
  // fails after the add removes the namespace itself.
  try {
    // No IPv6: the kernel would otherwise send router solicitations and the
    // like of its own accord.
    run_or_throw("ip netns exec " + name +
                 " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
  } catch (...) {
    run_ignoring_failure("ip netns delete " + name);
    forget_namespace(name);
    throw;
  }
}

test_namespace::~test_namespace() {
  // Deleted first and forgotten second: a signal between the two makes the handler try a namespace
  // that is already gone, which does no harm, while the reverse order could leave one behind.
  run_ignoring_failure("ip netns delete " + name);
  forget_namespace(name);
}

void test_namespace::ip(const std::string& command) const { run_or_throw("ip -n " + name + " " + command); }

test_link::test_link(bool address_on_a) {
  // Both ends are made in one command, with the peer placed directly in the other host, so neither
  // end ever appears in the namespace of the test itself. The hardware addresses are fixed here so
  // that they do not vary from run to run.
  host_a.ip(std::string("link add ") + A_INTERFACE + " address " + A_MAC + " type veth peer name " + B_INTERFACE +
            " address " + B_MAC + " netns " + host_b.name);
  if (address_on_a) {
    host_a.ip(std::string("address add 192.0.2.1/24 dev ") + A_INTERFACE);
  }
  host_b.ip(std::string("address add 198.51.100.7/24 dev ") + B_INTERFACE);
  // A veth end has carrier only while its peer is up as well, so the link works once both of these
  // commands have run.
  host_a.ip(std::string("link set ") + A_INTERFACE + " up");
  host_b.ip(std::string("link set ") + B_INTERFACE + " up");
}

running_program::running_program(const test_namespace* host_, const std::vector<std::string>& arguments,
                                 const program_setup& setup_)
    : host(host_), setup(setup_) {
  directory = make_temporary_directory("wirepry-live");
  // `ip netns exec` runs the program in the namespace with /sys remounted
  // for it, as libpcap's device list needs, and execs it under the same PID.
  std::vector<std::string> command;
  if (host != nullptr) {
    command = {"ip", "netns", "exec", host->name};
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : command) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const std::string out_path = setup.output_path.empty() ? directory + "/out" : setup.output_path;
  const std::string err_path = directory + "/err";
  std::array<int, 2> pipe_ends{-1, -1};
  if (setup.output_pipe && (pipe2(pipe_ends.data(), O_CLOEXEC) != 0 ||
                            (setup.pipe_capacity > 0 && fcntl(pipe_ends[1], F_SETPIPE_SZ, setup.pipe_capacity) < 0) ||
                            (setup.output_nonblocking && fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK) != 0))) {
    throw std::runtime_error("cannot make a pipe");
  }
  std::array<int, 2> input_ends{-1, -1};
  if (setup.input_pipe && pipe2(input_ends.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make a pipe");
  }
  std::string terminal_path;
  if (setup.output_terminal) {
    pipe_ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (pipe_ends[0] < 0 || grantpt(pipe_ends[0]) != 0 || unlockpt(pipe_ends[0]) != 0 ||
        tcgetattr(pipe_ends[0], &raw) != 0) {
      throw std::runtime_error("cannot make a terminal");
    }
    cfmakeraw(&raw);  // the output as written, without a carriage return per newline
    tcsetattr(pipe_ends[0], TCSANOW, &raw);
    terminal_path = ptsname(pipe_ends[0]);
  }

  launched = std::chrono::steady_clock::now();
  remove_leftovers_when_ended();
  pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid > 0) {
    note_program(pid);
  }
  if (pid == 0) {
    const int null_in = setup.input_pipe ? input_ends[0] : open("/dev/null", O_RDONLY);
    int out = -1;
    if (setup.output_pipe) {
      out = pipe_ends[1];
    } else if (setup.output_terminal) {
      // A terminal becomes the controlling one only when opened for reading.
      out = setsid() < 0 ? -1 : open(terminal_path.c_str(), setup.controlling_terminal ? O_RDWR : O_WRONLY | O_NOCTTY);
    } else {
      out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_in < 0 || out < 0 || err < 0 || dup2(null_in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(126);
    }
    if (setup.output_closed) {
      close(1);
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      std::signal(signal, SIG_DFL);
    }
    for (const int signal : setup.ignored_signals) {
      std::signal(signal, SIG_IGN);
    }
    for (const std::string& variable : setup.environment) {
      putenv(const_cast<char*>(variable.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast): held until exec
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : setup.blocked_signals) {
      sigaddset(&blocked, signal);
    }
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    if (host == nullptr) {
      execv(argv[0], argv.data());
    } else {
      execvp(argv[0], argv.data());
    }
    _exit(127);
  }
  if (setup.output_pipe) {
    close(pipe_ends[1]);
  }
  output_pipe_end = pipe_ends[0];
  if (setup.input_pipe) {
    close(input_ends[0]);
  }
  input_pipe_end = input_ends[1];
}

void running_program::close_input() {
  if (input_pipe_end >= 0) {
    close(input_pipe_end);
    input_pipe_end = -1;
  }
}

running_program::~running_program() {
  if (pid > 0 && !ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    forget_program(pid);
  }
  close_input();
  if (output_pipe_end >= 0) {
    close(output_pipe_end);
  }
  run_ignoring_failure("rm -rf " + directory);
}

void running_program::send_signal(int signal) const {
  // After a forced end `pid` is -1, and kill with -1 would signal every process it may reach.
  // After a reaping the number may belong to another process. Both are ruled out here.
  if (pid > 0 && !ended) {
    kill(pid, signal);
  }
}

// The signal counts as taken when it has left both pending sets and a later reading shows the
// program asleep again, or when the program is gone. A program that is still busy with the signal
// is thus not mistaken for one that has dealt with it.
void running_program::interrupt_and_wait_until_taken(int signal, std::chrono::seconds limit) {
  send_signal(signal);
  // The masks in /proc have signal n at bit n - 1: SIGINT, 2, is 0x2 and SIGTERM, 15, is 0x4000.
  const unsigned long bit = 1UL << static_cast<unsigned>(signal - 1);
  const auto pending = [&](const std::map<std::string, std::string>& status, const char* field) {
    const auto mask = status.find(field);
    return mask != status.end() && (std::stoul(mask->second, nullptr, 16) & bit) != 0;
  };
  progress_deadline deadline(pid, limit);
  bool delivered = false;
  for (;;) {
    const bool last_look = deadline.passed();
    const auto status = process_status(pid);
    const auto state = status.find("State");
    // A zombie has ended but is not reaped here; that is left to has_ended, which keeps its status
    // and usage.
    if (status.empty() || (state != status.end() && state->second.starts_with("Z"))) {
      return;  // gone
    }
    if (delivered && state != status.end() && state->second.starts_with("S")) {
      return;
    }
    // The state is read before the pending sets, so the program is seen
    // asleep only in a reading after the one that found it delivered.
    delivered = delivered || (!pending(status, "SigPnd") && !pending(status, "ShdPnd"));
    if (last_look) {
      throw std::runtime_error("the program did not take signal " + std::to_string(signal) + " in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool running_program::has_ended() {
  // wait4 reaps the process, which can be done only once, so the status and the resource usage are
  // kept for wait() and later calls answer from `ended`.
  if (!ended && pid > 0 && wait4(pid, &wait_status, WNOHANG, &usage) == pid) {
    ended = true;
    forget_program(pid);
  }
  return ended;
}

std::string read_to_end(int descriptor) {
  std::string text;
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t length = read(descriptor, chunk.data(), chunk.size());
    if (length < 0 && errno == EINTR) {
      continue;
    }
    if (length <= 0) {
      return text;
    }
    text.append(chunk.data(), static_cast<std::size_t>(length));
  }
}

// Needs a program started with a host, whose name it uses to look. The comma in the pattern keeps
// process 424 from matching the sockets of 4242, and the number in brackets on the next line is
// the filter's instruction count.
void running_program::wait_until_capturing(std::chrono::seconds limit) {
  // ss lists each packet socket with its owner and, with -b, its classic BPF
  // filter. libpcap first attaches a one-instruction filter that drops
  // everything while it drains the socket, then the compiled one.
  const std::regex live("pid=" + std::to_string(pid) + ",[^\n]*\n\\s*bpf filter \\(([0-9]+)\\)");
  // The deadline is read before each look, so that the last look comes
  // after it has passed, however long the look itself takes.
  progress_deadline deadline(pid, limit);
  for (;;) {
    const bool last_look = deadline.passed();
    const std::string sockets = output_of("ip netns exec " + host->name + " ss -0 -b -p 2>/dev/null");
    std::smatch match;
    // One instruction is the filter that drops everything, so only a longer one shows that frames
    // are being captured.
    if (std::regex_search(sockets, match, live) && std::stoi(match[1]) > 1) {
      startup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
      return;
    }
    if (has_ended()) {
      throw std::runtime_error("the program ended before its capture was live: " + read_file(directory + "/err"));
    }
    if (last_look) {
      throw std::runtime_error("the capture did not become live in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

process_result running_program::wait(std::chrono::seconds limit) {
  process_result result;
  progress_deadline deadline(pid, limit);
  // The deadline is read after each sleep and the program is looked at once more before
  // `last_look` counts, so a program that ended during the final sleep is not killed.
  for (bool last_look = false; pid > 0 && !has_ended(); last_look = deadline.passed()) {
    if (last_look) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      forget_program(pid);
      // Marks the process as reaped, so that send_signal and the destructor leave the number
      // alone. `ended` stays false, so status and usage in the result are not filled in.
      pid = -1;
      result.err = "(ended by the test after " + std::to_string(limit.count()) + " s)\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ended) {
    // Exactly one of the two is meaningful: a program that exits with 1 gives status 1 and signal
    // 0, one killed by SIGTERM gives status -1 and signal 15.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    result.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    result.voluntary_switches = usage.ru_nvcsw;
  }
  // Output that output_so_far has already read is no longer in the pipe, so the result is that
  // part followed by the rest.
  if (setup.output_pipe || setup.output_terminal) {
    // A terminal's master reads EIO, not an end, once the program is gone.
    result.out = output_taken + (output_pipe_end >= 0 ? read_to_end(output_pipe_end) : "");
  } else if (setup.output_path.empty() && !setup.output_closed) {
    result.out = read_file(directory + "/out");
  }
  // Appended, so that after a forced end the note about it comes first and the program's own
  // messages follow.
  result.err += read_file(directory + "/err");
  return result;
}

// A file is read anew from its start at each call, while a pipe or terminal gives up its bytes
// once and they are gathered in `output_taken`. The poll with no timeout keeps the call from
// blocking when nothing has been written.
const std::string& running_program::output_so_far() {
  if (!setup.output_pipe && !setup.output_terminal) {
    output_taken = read_file(setup.output_path.empty() ? directory + "/out" : setup.output_path);
    return output_taken;
  }
  std::array<char, 65536> chunk{};
  pollfd readable{output_pipe_end, POLLIN, 0};
  while (output_pipe_end >= 0 && poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0) {
    const ssize_t length = read(output_pipe_end, chunk.data(), chunk.size());
    if (length <= 0) {
      break;
    }
    output_taken.append(chunk.data(), static_cast<std::size_t>(length));
  }
  return output_taken;
}

process_result run_in(const test_namespace* host, const std::vector<std::string>& arguments) {
  running_program program(host, arguments);
  return program.wait();
}

frame_sender::frame_sender(const test_namespace& host, const std::string& interface) {
  inside_namespace(host.name, [&] {
    // Protocol 0 makes a socket that receives nothing, so no queue fills up behind the sender. The
    // index is looked up in the same namespace because interface numbers hold only there; 0 means
    // no such interface.
    socket = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    interface_index = static_cast<int>(if_nametoindex(interface.c_str()));
  });
  if (socket < 0 || interface_index == 0) {
    throw std::runtime_error("cannot open a packet socket on " + interface + " in " + host.name);
  }
}

frame_sender::~frame_sender() { close(socket); }

void frame_sender::send(std::span<const std::uint8_t> frame) const {
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_ifindex = interface_index;
  address.sll_halen = ETH_ALEN;
  // An Ethernet frame begins with its destination address, so `frame` must hold at least six
  // bytes.
  std::memcpy(address.sll_addr, frame.data(), ETH_ALEN);
  const ssize_t sent =
      sendto(socket, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (sent != static_cast<ssize_t>(frame.size())) {
    throw std::runtime_error(std::string("sending a frame failed: ") + std::strerror(errno));
  }
}

namespace {

// The calling thread held on the CPU it runs on, while it lives. A frame
// sent into a veth is queued for the receiving side on the sending CPU:
// a sender that moved between CPUs in a burst could see two of its frames
// taken up in the other order (seen in an emulated guest, whose threads
// move often), and the capture would rightly report them so.
struct held_on_this_cpu {
  held_on_this_cpu() {
    const int cpu = sched_getcpu();
    if (cpu >= 0 && sched_getaffinity(0, sizeof before, &before) == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      held = sched_setaffinity(0, sizeof one, &one) == 0;
    }
  }
  ~held_on_this_cpu() {
    if (held) {
      sched_setaffinity(0, sizeof before, &before);
    }
  }
  held_on_this_cpu(const held_on_this_cpu&) = delete;
  held_on_this_cpu& operator=(const held_on_this_cpu&) = delete;
  cpu_set_t before{};
  bool held = false;
};

}  // namespace

void frame_sender::send_all(const std::vector<std::vector<std::uint8_t>>& frames) const {
  const held_on_this_cpu in_order;
  for (const auto& frame : frames) {
    send(frame);
  }
}

std::chrono::duration<double> frame_sender::send_paced(const std::vector<std::vector<std::uint8_t>>& frames,
                                                       double frames_per_second, std::chrono::seconds limit,
                                                       const std::function<std::size_t()>& taken,
                                                       std::size_t ahead_at_most) const {
  const held_on_this_cpu in_order;
  constexpr std::size_t BATCH = 256;
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_ifindex = interface_index;
  address.sll_halen = ETH_ALEN;
  std::array<iovec, BATCH> pieces{};
  std::array<mmsghdr, BATCH> messages{};
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  std::chrono::steady_clock::duration waited{};
  for (std::size_t first = 0; first < frames.size();) {
    if (taken && first > taken() + ahead_at_most) {
      const auto wait_start = std::chrono::steady_clock::now();
      do {
        if (std::chrono::steady_clock::now() > deadline) {
          throw std::runtime_error("the capture took " + std::to_string(taken()) + " of " +
                                   std::to_string(frames.size()) + " frames in " + std::to_string(limit.count()) +
                                   " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } while (first > taken() + ahead_at_most);
      waited += std::chrono::steady_clock::now() - wait_start;
    }
    const std::size_t count = std::min(BATCH, frames.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& frame = frames[first + i];
      pieces[i] = {const_cast<std::uint8_t*>(frame.data()), frame.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &address;
      messages[i].msg_hdr.msg_namelen = sizeof address;
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = sendmmsg(socket, messages.data(), static_cast<unsigned>(count), 0);
    if (sent <= 0) {
      if (errno == ENOBUFS || errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      throw std::runtime_error(std::string("sending frames failed: ") + std::strerror(errno));
    }
    first += static_cast<std::size_t>(sent);
    const auto due = start + waited +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(first) / frames_per_second));
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("sending took longer than " + std::to_string(limit.count()) + " s");
    }
    std::this_thread::sleep_until(due);
  }
  return waited;
}

frame_receiver::frame_receiver(const test_namespace& host, const std::string& interface, std::size_t only_of_length) {
  // Takes a frame of that length whole, and no other.
  std::array<sock_filter, 4> of_length{{
      {BPF_LD | BPF_W | BPF_LEN, 0, 0, 0},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<std::uint32_t>(only_of_length)},
      {BPF_RET | BPF_K, 0, 0, 0xffff},
      {BPF_RET | BPF_K, 0, 0, 0},
  }};
  // For a length of 60, a 60-byte frame falls through to the return that keeps up to 65535 bytes;
  // another length jumps over it to the return of 0, which drops the frame.
  const sock_fprog program{static_cast<unsigned short>(of_length.size()), of_length.data()};
  inside_namespace(host.name, [&] {
    // Non-blocking, because take_frames reads until the queue is empty and must then return.
    socket = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    // Room for every frame a test sends (root may exceed the system's limit).
    const int room = 16 * 1024 * 1024;
    const bool filtered =
        only_of_length == 0 || setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
    if (socket >= 0 && (!filtered || bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                        setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)) {
      close(socket);
      // The failure is only marked here and thrown below, once the thread is back in its own
      // namespace.
      socket = -1;
    }
  });
  if (socket < 0) {
    throw std::runtime_error("cannot receive frames on " + interface + " in " + host.name);
  }
}

frame_receiver::~frame_receiver() { close(socket); }

std::vector<std::vector<std::uint8_t>> frame_receiver::take_frames() const {
  std::vector<std::vector<std::uint8_t>> frames;
  std::array<std::uint8_t, 65536> frame{};
  for (;;) {
    const ssize_t length = recv(socket, frame.data(), frame.size(), 0);
    // An interface that went away is reported once, before the frames that
    // are still queued.
    if (length < 0 && errno == ENETDOWN) {
      continue;
    }
    if (length < 0) {
      return frames;
    }
    frames.emplace_back(frame.begin(), frame.begin() + length);
  }
}

std::size_t frame_receiver::wait_until_received(const std::vector<std::vector<std::uint8_t>>& frames,
                                                std::chrono::seconds limit) const {
  std::size_t received = 0;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (received < frames.size() && std::chrono::steady_clock::now() < give_up) {
    for (const auto& frame : take_frames()) {
      // Frames are matched in order and anything else is passed over. If A, B and C are expected
      // and A, X and C arrive, the count stays at 1, since C is compared with B. A result below
      // the number expected means that the time ran out.
      received += received < frames.size() && frame == frames[received] ? 1 : 0;
    }
    if (received < frames.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return received;
}

// Turns a line such as "State: S (sleeping)" into the field State with the value "S (sleeping)".
// The map is empty when the process no longer exists, which callers take as the sign that it has
// gone.
std::map<std::string, std::string> process_status(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::size_t first = line.find_first_not_of(" \t", colon + 1);
    const std::size_t last = line.find_last_not_of(" \t");
    fields[line.substr(0, colon)] = first == std::string::npos ? "" : line.substr(first, last - first + 1);
  }
  return fields;
}

namespace {

// The time `pid` has spent ready to run but waiting for a CPU, or none
// when the kernel does not say (the process has gone, or no schedstat).
std::optional<std::chrono::nanoseconds> run_delay(pid_t pid) {
  // The first two figures are nanoseconds spent on a CPU and nanoseconds spent waiting for one;
  // only the second is used.
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long running = 0;
  unsigned long long waiting = 0;
  if (!(schedstat >> running >> waiting)) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(waiting));
}

}  // namespace

// Notes how long the process had already waited for a CPU, so that only waiting from now on
// extends the limit.
progress_deadline::progress_deadline(pid_t pid, std::chrono::nanoseconds limit)
    : pid(pid),
      give_up(std::chrono::steady_clock::now() + limit),
      delay_then(run_delay(pid).value_or(std::chrono::nanoseconds(0))) {}

bool progress_deadline::passed() {
  // With a limit of 5 s, a delay of 2 s at the start and 3.5 s now, the deadline falls 6.5 s after
  // the start. When the process has gone, the last known extension stays in force.
  if (const auto delay = run_delay(pid); delay && *delay > delay_then) {
    delay_since = *delay - delay_then;
  }
  return std::chrono::steady_clock::now() >= give_up + delay_since;
}

namespace {

// The number on the line of `file` that starts with `label` (a figure in
// KiB of a process's /proc files), or -1 when there is none: the process
// has gone.
long kib_field(const std::string& file, const std::string& label) {
  std::ifstream lines(file);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(label, 0) == 0) {
      // stol skips the padding before the number and stops at the unit: "VmHWM:    5120 kB" gives
      // 5120.
      return std::stol(line.substr(label.size()));
    }
  }
  return -1;
}

}  // namespace

long peak_rss_kib(pid_t pid) { return kib_field("/proc/" + std::to_string(pid) + "/status", "VmHWM:"); }

long resident_kib(pid_t pid) { return kib_field("/proc/" + std::to_string(pid) + "/smaps_rollup", "Rss:"); }

temporary_directory::temporary_directory() {
  path = make_temporary_directory("wirepry-copy");
  // mkdtemp lets only the owner in; a program run as another user must be able to reach what is
  // put here.
  chmod(path.c_str(), 0755);
}

temporary_directory::~temporary_directory() { run_ignoring_failure("rm -rf " + path); }

// Both paths are derived from `place`, so it has to be initialised before them.
binary_copy::binary_copy(const std::string& binary) : directory(place.path), path(place.path + "/wirepry") {
  run_or_throw("cp " + binary + " " + path);
  chmod(path.c_str(), 0755);
}

// A file that is missing or cannot be read gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool has_carrier(const test_namespace& host, const std::string& interface) {
  // An interface that does not exist also counts as having no carrier, since the failed command
  // prints no flags.
  return output_of("ip -n " + host.name + " link show " + interface).find("LOWER_UP") != std::string::npos;
}

int promiscuity(const test_namespace& host, const std::string& interface) {
  const std::string details = output_of("ip -n " + host.name + " -d link show " + interface);
  std::smatch match;
  if (!std::regex_search(details, match, std::regex("promiscuity ([0-9]+)"))) {
    throw std::runtime_error("no promiscuity counter for " + interface + ": " + details);
  }
  return std::stoi(match[1]);
}

// Asks libpcap in a forked child, because entering the namespace and giving up root could not be
// undone in the test process. The message comes back through the pipe, and the exit status says
// whether it can be believed.
std::string libpcap_open_error(const test_namespace& host, const std::string& device, bool without_privilege) {
  std::array<int, 2> ends{-1, -1};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make a pipe");
  }
  const pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    // Leaving root for nobody clears its capabilities, as for wirepry
    // started by nobody.
    std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
    // The namespace is entered while still root, and the user ID is given up last, as the groups
    // can no longer be changed without it.
    const int target = open(("/run/netns/" + host.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || setns(target, CLONE_NEWNET) != 0 ||
        (without_privilege &&
         (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))) {
      _exit(2);
    }
    // The open as wirepry makes it: snapshot length, promiscuous, timeout.
    pcap_t* capture = pcap_open_live(device.c_str(), 1518, 1, 1000, errbuf.data());
    // An open that succeeds has no error to report, so the caller gets an exception and not an
    // empty text.
    if (capture != nullptr) {
      _exit(3);
    }
    const ssize_t written = write(ends[1], errbuf.data(), std::strlen(errbuf.data()));
    _exit(written >= 0 ? 0 : 4);
  }
  // The child must hold the only write end, or the read below would not end when it exits.
  close(ends[1]);
  std::string text = read_to_end(ends[0]);
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The number shown is the raw wait status: a child that exits with 2 appears as 512.
    throw std::runtime_error("could not ask libpcap for its open error (status " + std::to_string(status) + ")");
  }
  return text;
}

std::string libpcap_netmask_error(const test_namespace& host, const std::string& device) {
  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  int result = 0;
  inside_namespace(host.name, [&] {
    bpf_u_int32 network = 0;
    bpf_u_int32 netmask = 0;
    result = pcap_lookupnet(device.c_str(), &network, &netmask, errbuf.data());
  });
  // The lookup is expected to fail, as its message is what the caller wants. One that succeeds
  // means the device has an address, and the test's set-up is not what it assumed.
  if (result != PCAP_ERROR) {
    throw std::runtime_error("the netmask of " + device + " could be looked up");
  }
  return errbuf.data();
}

std::string wirepry_binary() { return WIREPRY_BINARY; }

}  // namespace wirepry::test
