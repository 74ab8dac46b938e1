// Writes a capture file of UDP frames for the benchmarks: a fixed payload
// size, "mix" for a realistic blend of sizes, or "tagged" for that blend as
// a trunk port carries it: untagged, behind an 802.1Q tag or QinQ tags,
// cut short in a tag, and as fragments. "ipv6:" before any of these gives
// the same over IPv6, where "tagged" also puts in extension headers.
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

// The `i`th frame of a trunk port's blend, made of `frame`.
wirepry::test::frame_bytes as_on_a_trunk(wirepry::test::frame_bytes frame, long i) {
  using wirepry::test::with_vlan_tag;
  const auto vid = static_cast<std::uint16_t>(i % 4096);
  constexpr std::size_t FRAGMENT_AT = 14 + 6;
  switch (i % 6) {
    case 1:
      return with_vlan_tag(frame, vid);
    case 2:
      return with_vlan_tag(with_vlan_tag(frame, vid), 100, 0x88a8);
    case 3:  // cut in the tag, after 0 to 4 of its bytes
      frame = with_vlan_tag(frame, vid);
      frame.resize(12 + static_cast<std::size_t>(i % 5));
      return frame;
    case 4:  // a later fragment, at offset 1480
      frame[FRAGMENT_AT] = 0x00;
      frame[FRAGMENT_AT + 1] = 0xb9;
      return frame;
    case 5:  // the first fragment, more to come
      frame[FRAGMENT_AT] = 0x20;
      return frame;
    default:
      return frame;
  }
}

// `frame`, an IPv6 frame without extension headers, with `extension` put
// in after its fixed header, first in the chain.
wirepry::test::frame_bytes with_extension(wirepry::test::frame_bytes frame, wirepry::test::frame_bytes extension) {
  constexpr std::size_t PAYLOAD_LENGTH_AT = 14 + 4;
  constexpr std::size_t NEXT_HEADER_AT = 14 + 6;
  constexpr std::size_t EXTENSIONS_AT = 14 + 40;
  const unsigned length = (frame[PAYLOAD_LENGTH_AT] << 8U | frame[PAYLOAD_LENGTH_AT + 1]) + extension.size();
  frame[PAYLOAD_LENGTH_AT] = static_cast<std::uint8_t>(length >> 8U);
  frame[PAYLOAD_LENGTH_AT + 1] = static_cast<std::uint8_t>(length);
  extension[0] = frame[NEXT_HEADER_AT];
  frame[NEXT_HEADER_AT] = extension[1] == 0xff ? 44 : 0;  // a fragment header, or hop-by-hop options
  if (extension[1] == 0xff) {
    extension[1] = 0;
  }
  frame.insert(frame.begin() + EXTENSIONS_AT, extension.begin(), extension.end());
  return frame;
}

// The `i`th frame of an IPv6 trunk port's blend, made of `frame`.
wirepry::test::frame_bytes as_ipv6_on_a_trunk(wirepry::test::frame_bytes frame, long i) {
  using wirepry::test::from_hex;
  switch (i % 6) {
    case 1:
      return wirepry::test::with_vlan_tag(frame, static_cast<std::uint16_t>(i % 4096));
    case 2:  // hop-by-hop options: a router alert and padding
      return with_extension(frame, from_hex("0000 05020000 0100"));
    case 3:  // the first fragment, more to come (0xff marks a fragment header)
      return with_extension(frame, from_hex("00ff 0001 12345678"));
    case 4:  // a later fragment, at offset 1448
      return with_extension(frame, from_hex("00ff 05a8 12345678"));
    case 5:  // cut in the extension headers or the transport header
      frame = with_extension(frame, from_hex("0000 05020000 0100"));
      frame.resize(14 + 40 + static_cast<std::size_t>(i % 14));
      return frame;
    default:
      return frame;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fprintf(stderr, "Usage: %s output.pcap frames [ipv6:]payload-size|mix|tagged\n",
                 argc > 0 ? argv[0] : "make_capture");
    return EXIT_FAILURE;
  }
  const std::string path = argv[1];
  const long frames = std::strtol(argv[2], nullptr, 10);
  std::string size = argv[3];
  const bool ipv6 = size.starts_with("ipv6:");
  if (ipv6) {
    size.erase(0, 5);
  }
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
    const bool mixed = size == "mix" || size == "tagged";
    datagram.payload.resize(mixed ? mix_payload_size(random) : std::stoul(size));
    for (auto& byte : datagram.payload) {
      byte = static_cast<std::uint8_t>(random());
    }
    if (ipv6) {
      datagram.source = "2001:db8::7";
      datagram.destination = "2001:db8::1";
    }
    auto frame = ipv6 ? wirepry::test::build_ipv6_udp_frame(datagram) : wirepry::test::build_udp_frame(datagram);
    if (size == "tagged") {
      frame = ipv6 ? as_ipv6_on_a_trunk(frame, i) : as_on_a_trunk(frame, i);
    }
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
