// Writes a capture file of UDP frames for the benchmarks: a fixed payload
// size, or "mix" for a realistic blend of sizes.
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/frames.h"

namespace {

// A blend in the spirit of the "simple IMIX" (7:4:1 of 64-, 594- and
// 1518-byte frames on the wire): UDP payloads of 18, 548 and 1472 bytes.
std::size_t mix_payload_size(std::mt19937& random) {
  const auto pick = std::uniform_int_distribution<int>(0, 11)(random);
  return pick < 7 ? 18 : pick < 11 ? 548 : 1472;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fprintf(stderr, "Usage: %s output.pcap frames payload-size|mix\n", argc > 0 ? argv[0] : "make_capture");
    return EXIT_FAILURE;
  }
  const std::string path = argv[1];
  const long frames = std::strtol(argv[2], nullptr, 10);
  const std::string size = argv[3];
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    std::fprintf(stderr, "Couldn't write %s: %s\n", path.c_str(), pcap_geterr(dead));
    return EXIT_FAILURE;
  }
  std::mt19937 random(1);
  for (long i = 0; i < frames; ++i) {
    wirepry::test::udp_datagram datagram;
    datagram.source_port = static_cast<std::uint16_t>(1024 + i % 60000);
    datagram.payload.resize(size == "mix" ? mix_payload_size(random) : std::stoul(size));
    for (auto& byte : datagram.payload) {
      byte = static_cast<std::uint8_t>(random());
    }
    const auto frame = wirepry::test::build_udp_frame(datagram);
    pcap_pkthdr header{};
    header.ts.tv_sec = 1'800'000'000 + i / 1000;
    header.ts.tv_usec = static_cast<suseconds_t>(i % 1000) * 1000;
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return EXIT_SUCCESS;
}
