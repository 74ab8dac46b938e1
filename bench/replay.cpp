// Replays a capture file through the program's frame handler, so that the
// per-frame cost can be measured without a live link and compared with
// other tools on the same file. Reports go to standard output.
#include <pcap/pcap.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report/packet_report.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s capture-file\n", argc > 0 ? argv[0] : "wirepry-replay");
    return EXIT_FAILURE;
  }
  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  pcap_t* capture = pcap_open_offline(argv[1], errbuf.data());
  if (capture == nullptr) {
    std::fprintf(stderr, "Couldn't open capture file %s: %s\n", argv[1], errbuf.data());
    return EXIT_FAILURE;
  }
  wirepry::capture_report report{stdout, capture, 0, 0};
  const int result = pcap_loop(capture, -1, wirepry::got_packet, reinterpret_cast<u_char*>(&report));
  if (result == PCAP_ERROR) {
    std::fprintf(stderr, "Couldn't read capture file %s: %s\n", argv[1], pcap_geterr(capture));
  }
  pcap_close(capture);
  if (report.write_error == 0 && std::fflush(stdout) != 0) {
    report.write_error = errno;
  }
  if (report.write_error != 0) {
    std::fprintf(stderr, "Couldn't write the report: %s\n", std::strerror(report.write_error));
  }
  return result == PCAP_ERROR || report.write_error != 0 ? EXIT_FAILURE : EXIT_SUCCESS;
}
