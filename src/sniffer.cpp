// wirepry: listens on one Ethernet interface in promiscuous mode, lets only
// UDP through, and prints a report of every captured frame.
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "capture.h"
#include "interrupts.h"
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
constexpr const char* PROGRAM_DISCLAIMER = "Free software under the MIT License, without warranty of any kind.";

constexpr const char* CAPTURE_FILTER = "udp";
constexpr int CAPTURE_PACKET_COUNT = WIREPRY_CAPTURE_PACKET_COUNT;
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

// Long enough for any name libpcap lists; Linux interface names are at most
// 15 characters.
constexpr std::size_t DEVICE_NAME_CAPACITY = 256;

using error_buffer = std::array<char, PCAP_ERRBUF_SIZE>;

// Everything the program prints on standard output goes through this one
// buffer, in order; static, as the program allocates no memory of its own.
wirepry::report_text output;

void print_app_banner() {
  wirepry::append_text(output, PROGRAM_NAME);
  wirepry::append_text(output, " - ");
  wirepry::append_text(output, PROGRAM_TITLE);
  wirepry::append_text(output, "\n");
  wirepry::append_text(output, PROGRAM_NOTICE);
  wirepry::append_text(output, "\n");
  wirepry::append_text(output, PROGRAM_DISCLAIMER);
  wirepry::append_text(output, "\n\n");
}

void print_app_usage() {
  wirepry::append_text(output, "Usage: ");
  wirepry::append_text(output, PROGRAM_NAME);
  wirepry::append_text(output, " [interface]\n\nOptions:\n    interface    Listen on <interface> for packets.\n\n");
}

void print_startup_report(const char* device) {
  wirepry::append_text(output, "Device: ");
  wirepry::append_text(output, device);
  std::array<char, 16> count{};
  const auto written = std::to_chars(count.begin(), count.end(), CAPTURE_PACKET_COUNT);
  wirepry::append_text(output, "\nNumber of packets: ");
  wirepry::append_text(output, std::string_view(count.data(), static_cast<std::size_t>(written.ptr - count.data())));
  wirepry::append_text(output, "\n");
  wirepry::append_text(output, "Filter expression: ");
  wirepry::append_text(output, CAPTURE_FILTER);
  wirepry::append_text(output, "\n");
}

// Standard error's own buffer, in which a failure or warning line is
// formatted whole, to be written in one write: waited on when standard
// error is a full non-blocking pipe, as standard output is, and never
// dropped for it.
wirepry::report_text errors;

// A line on standard error. The compiler checks each line's format against
// its arguments; a line longer than the buffer is cut to fit it.
// (A C variadic function: the format check is for those alone.) The one
// that takes a va_list has a name of its own: where va_list is a plain
// pointer (i386, ppc64el, riscv64, mips64el), an overload would be chosen
// for a line whose one argument is a string.
// NOLINTBEGIN(cert-dcl50-cpp,cppcoreguidelines-pro-bounds-array-to-pointer-decay,cppcoreguidelines-pro-type-vararg)
[[gnu::format(printf, 1, 0)]] void vprint_error_line(const char* format, std::va_list arguments) {
  const int length = std::vsnprintf(errors.text.data(), errors.text.size(), format, arguments);
  if (length > 0) {
    wirepry::commit_text(errors, std::min(static_cast<std::size_t>(length), errors.text.size() - 1));
    wirepry::flush_text(errors);
  }
}

[[gnu::format(printf, 1, 2)]] void print_error_line(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  vprint_error_line(format, arguments);
  va_end(arguments);
}

// A failure or warning, after what standard output has been given so far,
// so that the two read in order on one terminal.
[[gnu::format(printf, 1, 2)]] void print_failure(const char* format, ...) {
  wirepry::flush_text(output);
  std::va_list arguments;
  va_start(arguments, format);
  vprint_error_line(format, arguments);
  va_end(arguments);
}
// NOLINTEND(cert-dcl50-cpp,cppcoreguidelines-pro-bounds-array-to-pointer-decay,cppcoreguidelines-pro-type-vararg)

void print_write_failure(int error) { print_error_line("Couldn't write the report: %s\n", std::strerror(error)); }

// Whether `signal` is ignored, as it was when the program started (the
// interrupts are caught only where they were not).
bool ignored(int signal) {
  struct sigaction action = {};
  return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// Whether `descriptor` is the process's controlling terminal, whose
// hang-up sends the process SIGHUP too: only of that terminal may the
// process ask the foreground process group.
bool is_controlling_terminal(int descriptor) { return tcgetpgrp(descriptor) != -1; }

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

// Whether the kernel gives `device` an Ethernet link (ARPHRD_ETHER), which
// libpcap captures as DLT_EN10MB, as the device's hardware address in this
// network namespace says. libpcap's "any" is no device of the kernel's.
bool is_ethernet(const char* device) {
  ifreq request{};
  const std::string_view name(device);
  if (name.size() >= sizeof request.ifr_name) {
    return false;
  }
  std::copy(name.begin(), name.end(), std::begin(request.ifr_name));
  const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    return false;
  }
  const bool ethernet = ioctl(socket, SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
  close(socket);
  return ethernet;
}

// The device to capture on when none is named: libpcap's default (the first
// device it lists, as pcap_lookupdev chose it before it was deprecated),
// unless that is a loopback device, "any" or any other that is not an
// Ethernet; then the first Ethernet device listed that is up and running,
// or else the first Ethernet device listed. The name is copied into `name`,
// since the list is freed here. Returns null with the reason in `errbuf`
// when there is no such device.
const char* find_default_device(std::span<char, DEVICE_NAME_CAPACITY> name, error_buffer& errbuf) {
  pcap_if_t* devices = nullptr;
  if (pcap_findalldevs(&devices, errbuf.data()) == PCAP_ERROR) {
    return nullptr;
  }
  const auto ethernet = [&](const pcap_if_t* device) {
    return (device->flags & PCAP_IF_LOOPBACK) == 0 && std::strlen(device->name) < name.size() &&
           is_ethernet(device->name);
  };
  constexpr bpf_u_int32 UP_AND_RUNNING = PCAP_IF_UP | PCAP_IF_RUNNING;
  const pcap_if_t* chosen = devices != nullptr && ethernet(devices) ? devices : nullptr;
  for (const pcap_if_t* device = devices; device != nullptr && chosen == nullptr; device = device->next) {
    if (ethernet(device) && (device->flags & UP_AND_RUNNING) == UP_AND_RUNNING) {
      chosen = device;
    }
  }
  for (const pcap_if_t* device = devices; device != nullptr && chosen == nullptr; device = device->next) {
    if (ethernet(device)) {
      chosen = device;
    }
  }
  if (chosen != nullptr) {
    std::strcpy(name.data(), chosen->name);
  } else {
    std::snprintf(errbuf.data(), errbuf.size(), "no Ethernet device found");
  }
  pcap_freealldevs(devices);
  return chosen != nullptr ? name.data() : nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  wirepry::start_text(errors, STDERR_FILENO);
  if (!open_standard_descriptors()) {
    print_write_failure(EBADF);
    return EXIT_FAILURE;
  }
  wirepry::start_text(output, STDOUT_FILENO);
  wirepry::catch_interrupts();
  // Asked now: the allowlist has no ioctl of standard output.
  const bool output_is_controlling_terminal = is_controlling_terminal(STDOUT_FILENO);
  print_app_banner();
  if (argc > 2) {
    print_failure("error: unrecognized command-line options\n\n");
    print_app_usage();
    wirepry::flush_text(output);
    return EXIT_FAILURE;
  }

  error_buffer errbuf{};
  std::array<char, DEVICE_NAME_CAPACITY> default_device{};
  const char* device = argc == 2 ? argv[1] : find_default_device(default_device, errbuf);
  if (device == nullptr) {
    print_failure("Couldn't find default device: %s\n", errbuf.data());
    return EXIT_FAILURE;
  }

  // Only the netmask is used, by the filter compiler for broadcast tests;
  // without one the capture still works.
  bpf_u_int32 network = 0;
  bpf_u_int32 netmask = 0;
  if (pcap_lookupnet(device, &network, &netmask, errbuf.data()) == PCAP_ERROR) {
    print_failure("Couldn't get netmask for device %s: %s\n", device, errbuf.data());
    network = 0;
    netmask = 0;
  }

  print_startup_report(device);

  wirepry::raise_permitted_capabilities();
  // Closed on every way out, so that no run leaves the socket or the ring
  // buffer for the process exit to reclaim.
  std::unique_ptr<pcap_t, decltype(&pcap_close)> handle(wirepry::open_capture(device, errbuf, CAPTURE_PACKET_COUNT),
                                                        &pcap_close);
  if (handle == nullptr) {
    print_failure("Couldn't open device %s: %s\n", device, errbuf.data());
    return EXIT_FAILURE;
  }
  if (errbuf[0] != '\0') {
    print_failure("Couldn't open device %s in full: %s\n", device, errbuf.data());
  }
  if (pcap_datalink(handle.get()) != DLT_EN10MB) {
    print_failure("%s is not an Ethernet\n", device);
    return EXIT_FAILURE;
  }

  bpf_program filter{};
  if (pcap_compile(handle.get(), &filter, CAPTURE_FILTER, FILTER_OPTIMIZE, netmask) == PCAP_ERROR) {
    print_failure("Couldn't parse filter %s: %s\n", CAPTURE_FILTER, pcap_geterr(handle.get()));
    return EXIT_FAILURE;
  }
  const int installed = pcap_setfilter(handle.get(), &filter);
  pcap_freecode(&filter);  // the kernel holds its own copy once it is installed
  if (installed == PCAP_ERROR) {
    print_failure("Couldn't install filter %s: %s\n", CAPTURE_FILTER, pcap_geterr(handle.get()));
    return EXIT_FAILURE;
  }
  // The privilege was needed to open the capture, and nothing after that.
  const char* kept_root = nullptr;
  const char* kept_group = nullptr;
  if (const char* reason =
          wirepry::drop_privileges(pcap_get_selectable_fd(handle.get()), SYSCALL_FILTER, &kept_root, &kept_group);
      reason != nullptr) {
    print_failure("Couldn't drop privileges: %s\n", reason);
    return EXIT_FAILURE;
  }
  if (kept_root != nullptr) {
    print_failure("Capturing as uid 0 without any capability: it cannot become uid 65534, as %s\n", kept_root);
  }
  if (kept_group != nullptr) {
    print_failure("Capturing with group id 0 without any capability: it cannot give it up, as %s\n", kept_group);
  }

  wirepry::report_state reports{&output, 0};
  const auto [end, wait_error] = wirepry::run_capture(handle.get(), reports, CAPTURE_PACKET_COUNT);
  const std::optional<u_int> dropped = wirepry::frames_dropped(handle.get());
  if (!dropped) {
    print_failure("Couldn't read the count of dropped packets: %s\n", pcap_geterr(handle.get()));
  }
  // The reports of the last dispatch are out before the capture is closed:
  // closing a packet socket with a ring waits for the kernel to let go of
  // it, tens of milliseconds on a busy machine.
  wirepry::flush_text(output);

  // A loop that ends in an error (the interface went down or disappeared)
  // is a failed capture, not a complete one.
  int status = EXIT_SUCCESS;
  if (end == wirepry::capture_end::capture_failed) {
    print_failure("Couldn't capture on device %s: %s\n", device, pcap_geterr(handle.get()));
    status = EXIT_FAILURE;
  } else if (end == wirepry::capture_end::wait_failed) {
    print_failure("Couldn't wait for frames: %s\n", std::strerror(wait_error));
    status = EXIT_FAILURE;
  }
  handle.reset();
  if (end == wirepry::capture_end::complete) {
    wirepry::append_text(output, "\nCapture complete.\n");
  }
  wirepry::flush_text(output);
  // The controlling terminal hung up: the kernel sends SIGHUP with the
  // hang-up, and whether the failed write or the signal came first, the
  // program ends by the signal, unless it ignores it (under nohup).
  if (output.write_error == EIO && output_is_controlling_terminal && !ignored(SIGHUP)) {
    wirepry::die_by(SIGHUP);
  }
  if (output.write_error != 0) {
    print_write_failure(output.write_error);
    status = EXIT_FAILURE;
  }
  if (dropped.value_or(0) > 0 && wirepry::ring_is_buffered(CAPTURE_PACKET_COUNT)) {
    print_error_line("Dropped %u packets: they arrived faster than they could be reported\n", *dropped);
  }
  if (end == wirepry::capture_end::interrupted) {
    wirepry::die_by(wirepry::first_interrupt());
  }
  return status;
}
