// Arbitrary bytes as a captured frame: the report must neither crash nor
// read past the captured length, whatever the frame holds. The same bytes
// as a payload: every dump path this machine can run must print exactly
// what the portable path prints.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "report/hex_dump.h"
#include "report/packet_report.h"

namespace {

// The dump of `payload` by `path`, into `text` (a stream on memory).
std::size_t dump_with(wirepry::dump_path path, std::span<const std::uint8_t> payload, char*& text) {
  std::size_t length = 0;
  std::FILE* stream = open_memstream(&text, &length);
  if (stream == nullptr) {
    std::abort();
  }
  wirepry::use_dump_path(path);
  wirepry::print_payload(stream, payload);
  std::fclose(stream);
  return length;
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
  static wirepry::capture_report report{stdout, nullptr, 0, 0};
  wirepry::got_packet(reinterpret_cast<u_char*>(&report), &header, data);

  const std::span<const std::uint8_t> payload(data, size);
  const wirepry::dump_path chosen = wirepry::chosen_dump_path();
  char* expected = nullptr;
  const std::size_t expected_length = dump_with(wirepry::dump_path::portable, payload, expected);
  for (const auto path : wirepry::DUMP_PATHS) {
    if (wirepry::dump_path_available(path)) {
      char* text = nullptr;
      const std::size_t length = dump_with(path, payload, text);
      if (length != expected_length || std::memcmp(text, expected, length) != 0) {
        std::fprintf(stderr, "the %s dump differs from the portable one\n", wirepry::dump_path_name(path));
        std::abort();
      }
      std::free(text);
    }
  }
  std::free(expected);
  wirepry::use_dump_path(chosen);
  return 0;
}
