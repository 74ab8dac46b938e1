// Arbitrary bytes as a captured frame: the report must neither crash nor
// read past the captured length, whatever the frame holds. The same bytes
// as a payload: every dump path this machine can run must print exactly
// what the portable path prints.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "report/hex_dump.h"
#include "report/packet_report.h"

namespace {

// The dump of `payload` by `path`, gathered in `out` and never written: a
// frame of the fuzzer's -max_len dumps to a fraction of the buffer.
std::string_view dump_with(wirepry::dump_path path, std::span<const std::uint8_t> payload, wirepry::report_text& out) {
  wirepry::start_text(out, -1);
  wirepry::use_dump_path(path);
  wirepry::print_payload(out, payload);
  return {out.text.data(), out.used};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The report goes to standard output; the fuzzer only needs it formatted.
  return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pcap_pkthdr header{};
  header.caplen = static_cast<bpf_u_int32>(size);
  header.len = header.caplen;
  static wirepry::report_text out{STDOUT_FILENO, 0, 0, {}};
  static wirepry::report_state report{&out, 0};
  wirepry::got_packet(reinterpret_cast<u_char*>(&report), &header, data);
  wirepry::flush_text(out);

  const std::span<const std::uint8_t> payload(data, size);
  const wirepry::dump_path chosen = wirepry::chosen_dump_path();
  static wirepry::report_text portable;
  static wirepry::report_text other;
  const std::string_view expected = dump_with(wirepry::dump_path::portable, payload, portable);
  for (const auto path : wirepry::DUMP_PATHS) {
    if (wirepry::dump_path_available(path) && dump_with(path, payload, other) != expected) {
      std::fprintf(stderr, "the %s dump differs from the portable one\n", wirepry::dump_path_name(path));
      std::abort();
    }
  }
  wirepry::use_dump_path(chosen);
  return 0;
}
