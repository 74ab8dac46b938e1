// Replays a capture file through the program's frame handler, so that the
// per-frame cost can be measured without a live link and compared with
// other tools on the same file. Reports go to standard output.
#include <pcap/pcap.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "report/hex_dump.h"
#include "report/packet_report.h"
#include "report/report_text.h"

// Usage: wirepry_replay [--path=portable|ssse3] capture-file
//        wirepry_replay --which-path      (the dump path this machine takes)
int main(int argc, char* argv[]) {
  const std::span<char*> arguments(argv, static_cast<std::size_t>(argc));
  if (arguments.size() == 2 && std::strcmp(arguments[1], "--which-path") == 0) {
    std::printf("%s\n", wirepry::dump_path_name(wirepry::chosen_dump_path()));
    return EXIT_SUCCESS;
  }
  std::size_t file = 1;
  if (arguments.size() == 3 && std::strncmp(arguments[1], "--path=", 7) == 0) {
    const std::string_view name = arguments[1] + 7;
    bool known = false;
    for (const auto path : wirepry::DUMP_PATHS) {
      if (name == wirepry::dump_path_name(path) && wirepry::dump_path_available(path)) {
        wirepry::use_dump_path(path);
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr, "no dump path %s on this machine\n", arguments[1] + 7);
      return EXIT_FAILURE;
    }
    file = 2;
  }
  if (arguments.size() != file + 1) {
    std::fprintf(stderr, "Usage: %s [--path=portable|ssse3] capture-file\n", argc > 0 ? argv[0] : "wirepry-replay");
    return EXIT_FAILURE;
  }
  std::array<char, PCAP_ERRBUF_SIZE> errbuf{};
  pcap_t* capture = pcap_open_offline(arguments[file], errbuf.data());
  if (capture == nullptr) {
    std::fprintf(stderr, "Couldn't open capture file %s: %s\n", arguments[file], errbuf.data());
    return EXIT_FAILURE;
  }
  // Through the same buffer and writes as wirepry's reports.
  static wirepry::report_text out;
  wirepry::start_text(out, STDOUT_FILENO);
  wirepry::report_state report{&out, 0};
  const int result = pcap_loop(capture, -1, wirepry::got_packet, reinterpret_cast<u_char*>(&report));
  if (result == PCAP_ERROR) {
    std::fprintf(stderr, "Couldn't read capture file %s: %s\n", arguments[file], pcap_geterr(capture));
  }
  pcap_close(capture);
  wirepry::flush_text(out);
  if (out.write_error != 0) {
    std::fprintf(stderr, "Couldn't write the report: %s\n", std::strerror(out.write_error));
  }
  return result == PCAP_ERROR || out.write_error != 0 ? EXIT_FAILURE : EXIT_SUCCESS;
}
