// The capture as libpcap's buffered ring makes it, to measure wirepry's
// live loop against: the program's own filter and report code, on a
// capture opened as pcap_open_live opens one (TPACKET_V3, whose blocks of
// frames are handed over when one is full or after the read timeout of
// 1000 ms), read in blocking pcap_dispatch calls, the reports written out
// after each. It ends after COUNT frames or at SIGINT, with what it has
// reported written out.
//
// Usage: buffered_ring COUNT INTERFACE
#include <pcap/pcap.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "report/packet_report.h"
#include "report/report_text.h"

namespace {

constexpr int SNAPLEN = 1518;
constexpr int PROMISC = 1;
constexpr int TIMEOUT_MS = 1000;

std::atomic<pcap_t*> capture_to_stop{nullptr};

extern "C" void on_interrupt(int /*signal*/) {
  if (pcap_t* capture = capture_to_stop.load(); capture != nullptr) {
    pcap_breakloop(capture);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: buffered_ring COUNT INTERFACE\n");
    return EXIT_FAILURE;
  }
  const long count = std::stol(argv[1]);
  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  pcap_t* capture = pcap_open_live(argv[2], SNAPLEN, PROMISC, TIMEOUT_MS, errbuf.data());
  if (capture == nullptr) {
    std::fprintf(stderr, "buffered_ring: %s\n", errbuf.data());
    return EXIT_FAILURE;
  }
  bpf_program filter{};
  if (pcap_compile(capture, &filter, "udp", 0, PCAP_NETMASK_UNKNOWN) == PCAP_ERROR ||
      pcap_setfilter(capture, &filter) == PCAP_ERROR) {
    std::fprintf(stderr, "buffered_ring: %s\n", pcap_geterr(capture));
    return EXIT_FAILURE;
  }
  pcap_freecode(&filter);
  capture_to_stop = capture;
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  sigaction(SIGINT, &action, nullptr);

  static wirepry::report_text out;
  wirepry::start_text(out, STDOUT_FILENO);
  wirepry::report_state report{&out, 0};
  while (static_cast<long>(report.count) < count) {
    const int handed = pcap_dispatch(capture, static_cast<int>(count - static_cast<long>(report.count)),
                                     wirepry::got_packet, reinterpret_cast<u_char*>(&report));
    wirepry::flush_text(out);
    if (handed < 0 || out.write_error != 0) {
      break;
    }
  }
  wirepry::flush_text(out);
  pcap_close(capture);
  return out.write_error == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
