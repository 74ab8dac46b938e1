// wirepry: listens on one Ethernet interface in promiscuous mode, lets only
// UDP through, and prints a report of every captured frame.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "privileges.h"
#include "report/packet_report.h"
#include "report/report_text.h"

namespace {

#ifndef WIREPRY_CAPTURE_PACKET_COUNT
#define WIREPRY_CAPTURE_PACKET_COUNT 10
#endif

constexpr const char* PROGRAM_NAME = "wirepry";
constexpr const char* PROGRAM_TITLE = "Wirepry using libpcap";
constexpr const char* PROGRAM_NOTICE = "Copyright (c) 2026 the wirepry authors";
constexpr const char* PROGRAM_DISCLAIMER =
    "Free software under the MIT License, provided \"as is\", without warranty of any kind.";

constexpr const char* CAPTURE_FILTER = "udp";
constexpr int CAPTURE_PACKET_COUNT = WIREPRY_CAPTURE_PACKET_COUNT;
constexpr int CAPTURE_SNAPLEN = 1518;  // a full Ethernet frame with a VLAN tag, less the FCS
constexpr int CAPTURE_PROMISC = 1;
constexpr int CAPTURE_TIMEOUT_MS = 1000;
constexpr int FILTER_OPTIMIZE = 0;

static_assert(CAPTURE_PACKET_COUNT > 0, "the capture stops after a positive number of packets");

// Whether the capture loop is confined to its system calls. Off only in the
// build for valgrind, which runs in the same process and would be confined
// with it (and cannot install the filter: it does not know seccomp).
#ifdef WIREPRY_SYSCALL_FILTER
constexpr bool SYSCALL_FILTER = WIREPRY_SYSCALL_FILTER != 0;
#else
constexpr bool SYSCALL_FILTER = true;
#endif

// After an interrupt, how long the capture waits for the frames the kernel
// already holds. The kernel hands a block of frames over when it is full or
// when the read timeout has passed since it was opened, so one timeout and a
// margin for the timer and the scheduler see every frame captured before
// the interrupt.
constexpr auto DRAIN_LIMIT = std::chrono::milliseconds(CAPTURE_TIMEOUT_MS + 200);

// Long enough for any name libpcap lists; Linux interface names are at most
// 15 characters.
constexpr std::size_t DEVICE_NAME_CAPACITY = 256;

using error_buffer = std::array<char, PCAP_ERRBUF_SIZE>;

void print_app_banner() {
  std::printf("%s - %s\n", PROGRAM_NAME, PROGRAM_TITLE);
  std::printf("%s\n", PROGRAM_NOTICE);
  std::printf("%s\n", PROGRAM_DISCLAIMER);
  std::printf("\n");
}

void print_app_usage() {
  std::printf("Usage: %s [interface]\n", PROGRAM_NAME);
  std::printf("\n");
  std::printf("Options:\n");
  std::printf("    interface    Listen on <interface> for packets.\n");
  std::printf("\n");
}

void print_startup_report(const char* device) {
  std::printf("Device: %s\n", device);
  std::printf("Number of packets: %d\n", CAPTURE_PACKET_COUNT);
  std::printf("Filter expression: %s\n", CAPTURE_FILTER);
}

void print_write_failure(int error) { std::fprintf(stderr, "Couldn't write the report: %s\n", std::strerror(error)); }

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no socket or file of the program can take one of those numbers (report
// text written into a packet socket would go out on the wire). Returns
// whether standard output was open.
bool open_standard_descriptors() {
  bool output_was_open = true;
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free number, which is this one.
      if (open("/dev/null", O_RDWR) != descriptor) {
        std::abort();
      }
      output_was_open = output_was_open && descriptor != STDOUT_FILENO;
    }
  }
  return output_was_open;
}

// libpcap's default capture device, as pcap_lookupdev chose it before it was
// deprecated: the first device listed, unless there is none or it is a
// loopback device. The name is copied into `name`, since the list is freed
// here. Returns null with the reason in `errbuf` when there is no such device.
const char* find_default_device(std::span<char, DEVICE_NAME_CAPACITY> name, error_buffer& errbuf) {
  pcap_if_t* devices = nullptr;
  if (pcap_findalldevs(&devices, errbuf.data()) == PCAP_ERROR) {
    return nullptr;
  }
  const bool suitable =
      devices != nullptr && (devices->flags & PCAP_IF_LOOPBACK) == 0 && std::strlen(devices->name) < name.size();
  if (suitable) {
    std::strcpy(name.data(), devices->name);
  } else {
    std::snprintf(errbuf.data(), errbuf.size(), "no suitable device found");
  }
  pcap_freealldevs(devices);
  return suitable ? name.data() : nullptr;
}

// Interrupts: SIGINT, SIGTERM and SIGHUP. The handler only counts them,
// remembers the first and stops the capture loop; main does the rest.
constexpr std::array INTERRUPT_SIGNALS = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t interrupt_count = 0;
volatile std::sig_atomic_t first_interrupt = 0;
std::atomic<pcap_t*> capture_to_stop{nullptr};
static_assert(std::atomic<pcap_t*>::is_always_lock_free, "the handler reads the capture without a lock");

extern "C" void on_interrupt(int signal) {
  if (interrupt_count == 0) {
    first_interrupt = signal;
  }
  if (interrupt_count < 2) {
    interrupt_count = interrupt_count + 1;
  }
  if (interrupt_count >= 2) {
    // A third one ends the process by the default action, in case writing
    // out the report is what it waits for.
    for (const int each : INTERRUPT_SIGNALS) {
      std::signal(each, SIG_DFL);
    }
  }
  pcap_t* capture = capture_to_stop.load();
  if (capture != nullptr) {
    pcap_breakloop(capture);
  }
}

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : INTERRUPT_SIGNALS) {
    sigaddset(&set, signal);
  }
  return set;
}

// Catches each interrupt that was not ignored when the program started: one
// that was (under nohup, or for a background job) stays ignored. SA_RESTART,
// so that a write to a slow pipe resumes rather than failing.
void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_mask = interrupt_set();
  action.sa_flags = SA_RESTART;
  for (const int signal : INTERRUPT_SIGNALS) {
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signal, &action, nullptr);
    }
  }
}

// Ends the process by `signal`, as if it had not been caught, so that the
// caller sees the status it expects of an interrupted program.
[[noreturn]] void die_by(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  // Not reached unless the signal could not end the process.
  // cppcheck-suppress unreachableCode
  std::_Exit(128 + signal);
}

enum class capture_end { complete, interrupted, capture_failed, write_failed };

using steady_clock = std::chrono::steady_clock;

// Whether every frame that the kernel accepted has been handed over: none
// dropped or delivered is still in the ring. Frames the kernel took before
// the filter was in place are counted but never handed over, so this can
// stay false; the drain then waits out its limit.
bool kernel_holds_nothing(pcap_t* capture, std::uint64_t handed_over) {
  pcap_stat stats{};
  return pcap_stats(capture, &stats) == 0 && stats.ps_recv - stats.ps_drop == static_cast<u_int>(handed_over);
}

// Waits until the kernel has frames for the capture, an interrupt arrives,
// or `until` passes. Interrupts are let in only while waiting, and only if
// none came since the caller last looked, so none is missed between the
// look and the wait.
void wait_for_frames(pcap_t* capture, std::sig_atomic_t interrupts_seen,
                     std::optional<steady_clock::time_point> until) {
  pollfd socket{pcap_get_selectable_fd(capture), POLLIN, 0};
  std::optional<timespec> timeout;
  if (until) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - steady_clock::now());
    const auto nanoseconds = std::max<std::int64_t>(left.count(), 0);
    timeout =
        timespec{static_cast<time_t>(nanoseconds / 1'000'000'000), static_cast<long>(nanoseconds % 1'000'000'000)};
  }
  const sigset_t interrupts = interrupt_set();
  sigset_t unblocked;
  sigprocmask(SIG_BLOCK, &interrupts, &unblocked);
  if (interrupt_count == interrupts_seen) {
    ppoll(&socket, 1, timeout ? &*timeout : nullptr, &unblocked);
  }
  sigprocmask(SIG_SETMASK, &unblocked, nullptr);
}

// Hands every captured frame to got_packet until the count is reached, an
// interrupt, a failed write or a failed capture. Each time it has caught up
// with the kernel it writes out what it reported, so that a full disk or a
// closed pipe shows at once. After the first interrupt it takes what the
// kernel still holds, for at most DRAIN_LIMIT; a second ends it at once.
capture_end run_capture(pcap_t* capture, wirepry::capture_report& report) {
  std::optional<steady_clock::time_point> drain_until;
  for (;;) {
    const std::sig_atomic_t interrupts = interrupt_count;
    const int remaining = CAPTURE_PACKET_COUNT - static_cast<int>(report.count);
    // libpcap passes the handler's state as an untyped byte pointer.
    auto* user = reinterpret_cast<u_char*>(&report);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    const int handed = pcap_dispatch(capture, remaining, wirepry::got_packet, user);
    if (report.write_error != 0) {
      return capture_end::write_failed;
    }
    if (handed == PCAP_ERROR) {
      return capture_end::capture_failed;
    }
    if (interrupt_count >= 2) {
      return capture_end::interrupted;
    }
    if (report.count == static_cast<std::uint64_t>(CAPTURE_PACKET_COUNT)) {
      return interrupt_count > 0 ? capture_end::interrupted : capture_end::complete;
    }
    if (interrupt_count > 0 && !drain_until) {
      drain_until = steady_clock::now() + DRAIN_LIMIT;
    }
    if (drain_until && steady_clock::now() >= *drain_until) {
      return capture_end::interrupted;
    }
    if (handed > 0) {
      continue;  // more may have come meanwhile
    }
    if (std::fflush(stdout) != 0) {
      report.write_error = errno;
      return capture_end::write_failed;
    }
    if (drain_until && kernel_holds_nothing(capture, report.count)) {
      return capture_end::interrupted;
    }
    wait_for_frames(capture, interrupts, drain_until);
  }
}

// The frames the kernel dropped because the report fell behind.
u_int frames_dropped(pcap_t* capture) {
  pcap_stat stats{};
  return pcap_stats(capture, &stats) == 0 ? stats.ps_drop : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!open_standard_descriptors()) {
    print_write_failure(EBADF);
    return EXIT_FAILURE;
  }
  wirepry::buffer_stream(stdout);
  catch_interrupts();
  print_app_banner();
  if (argc > 2) {
    std::fputs("error: unrecognized command-line options\n\n", stderr);
    print_app_usage();
    return EXIT_FAILURE;
  }

  error_buffer errbuf{};
  std::array<char, DEVICE_NAME_CAPACITY> default_device{};
  const char* device = argc == 2 ? argv[1] : find_default_device(default_device, errbuf);
  if (device == nullptr) {
    std::fprintf(stderr, "Couldn't find default device: %s\n", errbuf.data());
    return EXIT_FAILURE;
  }

  // Only the netmask is used, by the filter compiler for broadcast tests;
  // without one the capture still works.
  bpf_u_int32 network = 0;
  bpf_u_int32 netmask = 0;
  if (pcap_lookupnet(device, &network, &netmask, errbuf.data()) == PCAP_ERROR) {
    std::fprintf(stderr, "Couldn't get netmask for device %s: %s\n", device, errbuf.data());
    network = 0;
    netmask = 0;
  }

  print_startup_report(device);

  // Closed on every way out, so that no run leaves the socket or the ring
  // buffer for the process exit to reclaim.
  std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(
      pcap_open_live(device, CAPTURE_SNAPLEN, CAPTURE_PROMISC, CAPTURE_TIMEOUT_MS, errbuf.data()), &pcap_close);
  if (handle == nullptr) {
    std::fprintf(stderr, "Couldn't open device %s: %s\n", device, errbuf.data());
    return EXIT_FAILURE;
  }
  if (pcap_datalink(handle.get()) != DLT_EN10MB) {
    std::fprintf(stderr, "%s is not an Ethernet\n", device);
    return EXIT_FAILURE;
  }

  bpf_program filter{};
  if (pcap_compile(handle.get(), &filter, CAPTURE_FILTER, FILTER_OPTIMIZE, netmask) == PCAP_ERROR) {
    std::fprintf(stderr, "Couldn't parse filter %s: %s\n", CAPTURE_FILTER, pcap_geterr(handle.get()));
    return EXIT_FAILURE;
  }
  const int installed = pcap_setfilter(handle.get(), &filter);
  pcap_freecode(&filter);  // the kernel holds its own copy once it is installed
  if (installed == PCAP_ERROR) {
    std::fprintf(stderr, "Couldn't install filter %s: %s\n", CAPTURE_FILTER, pcap_geterr(handle.get()));
    return EXIT_FAILURE;
  }
  // The loop waits for frames itself, so that it can also wait for an
  // interrupt and for a deadline.
  if (pcap_setnonblock(handle.get(), 1, errbuf.data()) == PCAP_ERROR) {
    std::fprintf(stderr, "Couldn't set up the capture on device %s: %s\n", device, errbuf.data());
    return EXIT_FAILURE;
  }
  // The privilege was needed to open the capture, and nothing after that.
  if (const char* reason = wirepry::drop_privileges(pcap_get_selectable_fd(handle.get()), SYSCALL_FILTER);
      reason != nullptr) {
    std::fprintf(stderr, "Couldn't drop privileges: %s\n", reason);
    return EXIT_FAILURE;
  }

  wirepry::capture_report report{stdout, handle.get(), 0, 0};
  capture_to_stop = handle.get();
  const capture_end end = run_capture(handle.get(), report);
  capture_to_stop = nullptr;
  const u_int dropped = frames_dropped(handle.get());

  // A loop that ends in an error (the interface went down or disappeared)
  // is a failed capture, not a complete one.
  int status = EXIT_SUCCESS;
  if (end == capture_end::capture_failed) {
    std::fprintf(stderr, "Couldn't capture on device %s: %s\n", device, pcap_geterr(handle.get()));
    status = EXIT_FAILURE;
  }
  handle.reset();
  if (end == capture_end::complete) {
    std::printf("\nCapture complete.\n");
  }
  if (report.write_error == 0 && std::fflush(stdout) != 0) {
    report.write_error = errno;
  }
  if (report.write_error != 0) {
    print_write_failure(report.write_error);
    status = EXIT_FAILURE;
  }
  if (dropped > 0) {
    std::fprintf(stderr, "Dropped %u packets: they arrived faster than they could be reported\n", dropped);
  }
  if (end == capture_end::interrupted) {
    die_by(first_interrupt);
  }
  return status;
}
