// wirepry: listens on one Ethernet interface in promiscuous mode, lets only
// UDP through, and prints a report of every captured frame.
#include <pcap/pcap.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "report/packet_report.h"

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

}  // namespace

int main(int argc, char* argv[]) {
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

  // A loop that ends in an error (the interface went down or disappeared)
  // is a failed capture, not a complete one.
  if (pcap_loop(handle.get(), CAPTURE_PACKET_COUNT, wirepry::got_packet, nullptr) == PCAP_ERROR) {
    std::fprintf(stderr, "Couldn't capture on device %s: %s\n", device, pcap_geterr(handle.get()));
    return EXIT_FAILURE;
  }
  handle.reset();
  std::printf("\nCapture complete.\n");
  return EXIT_SUCCESS;
}
