// Arbitrary bytes as a captured frame: the report must neither crash nor
// read past the captured length, whatever the frame holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "report/packet_report.h"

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
  return 0;
}
