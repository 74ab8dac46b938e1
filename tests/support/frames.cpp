/*
 * Builds Ethernet frames byte by byte for tests, converts bytes to and from hex text, and collects
 * what a report writer prints. Both frame builders size a zeroed buffer first, then fill in the
 * Ethernet header, the IP header and, through put_udp, the UDP part. That order matters: each
 * checksum is summed over bytes already in place while its own field is still zero. Malformed hex
 * or addresses throw std::invalid_argument, so a mistyped test fails instead of producing a wrong
 * frame.
 */
#include "support/frames.h"

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <netinet/ether.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace wirepry::test {

// Whitespace may stand anywhere, even between the two digits of a byte: "0 8 00" gives 08 00.
// Empty text gives an empty frame.
frame_bytes from_hex(std::string_view hex) {
  frame_bytes bytes;
  std::string digits;
  for (const char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      continue;
    }
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
      throw std::invalid_argument("not a hex digit in frame text");
    }
    digits += c;
    if (digits.size() == 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::strtoul(digits.c_str(), nullptr, 16)));
      digits.clear();
    }
  }
  if (!digits.empty()) {
    throw std::invalid_argument("odd number of hex digits in frame text");
  }
  return bytes;
}

frame_bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

namespace {

// Writes the low 16 bits in network byte order, dropping higher ones. The buffer must already
// reach past at + 1.
void put16(frame_bytes& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// RFC 1071 ones' complement sum.
std::uint32_t ones_complement_sum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  // An odd last byte counts as the high half of a word padded with zero: 12 34 56 sums as 0x1234 +
  // 0x5600 = 0x6834. A sum carried in from an earlier part is therefore right only if that part
  // had an even length.
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0U);
  }
  // One fold can carry again: 0x1ffff becomes 0x10000, then 1.
  while ((sum >> 16) != 0) {
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return sum;
}

void put_mac(frame_bytes& bytes, std::size_t at, const std::string& text) {
  // ether_aton returns a static buffer that its next call overwrites, so the octets are copied out
  // at once.
  const ether_addr* mac = ether_aton(text.c_str());
  if (mac == nullptr) {
    throw std::invalid_argument("bad MAC address " + text);
  }
  std::copy(std::begin(mac->ether_addr_octet), std::end(mac->ether_addr_octet),
            bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The Ethernet header: the datagram's two MAC addresses and the type.
void put_ethernet(frame_bytes& frame, const udp_datagram& datagram, std::uint16_t ethertype) {
  put_mac(frame, 0, datagram.destination_mac);
  put_mac(frame, 6, datagram.source_mac);
  put16(frame, 12, ethertype);
}

void put_address(frame_bytes& bytes, std::size_t at, const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
    throw std::invalid_argument("bad IPv4 address " + text);
  }
  // inet_pton leaves the address in network order, so its bytes are copied as they stand.
  const auto* octets = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
  std::copy(octets, octets + 4, bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The UDP header and payload of `datagram` at `udp`, the rest of the frame
// filled in already, with the checksum over them and `pseudo`, the IP
// version's pseudo-header.
void put_udp(frame_bytes& frame, std::size_t udp, const udp_datagram& datagram, const frame_bytes& pseudo) {
  put16(frame, udp, datagram.source_port);
  put16(frame, udp + 2, datagram.destination_port);
  put16(frame, udp + 4, static_cast<std::uint32_t>(8 + datagram.payload.size()));
  std::copy(datagram.payload.begin(), datagram.payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(udp + 8));
  // Both pseudo-headers have an even length (12 and 40 bytes), so their sum can be the start of
  // this one.
  const std::uint32_t checksum =
      ~ones_complement_sum(std::span(frame).subspan(udp), ones_complement_sum(pseudo)) & 0xffff;
  // In UDP a checksum field of zero means that none was computed, so a result of zero is sent as
  // its ones' complement equal, 0xffff.
  put16(frame, udp + 6, checksum == 0 ? 0xffff : checksum);
}

}  // namespace

// `protocol` changes only the IP header and the pseudo-header; what follows is laid out as UDP
// whatever its value. A 4-byte payload gives a UDP length of 12, an IP total length of 32 and a
// frame of 46 bytes, with no Ethernet padding added.
frame_bytes build_ipv4_frame(const udp_datagram& datagram, std::uint8_t protocol) {
  constexpr std::size_t ip = 14;
  constexpr std::size_t udp = ip + 20;
  const std::size_t udp_length = 8 + datagram.payload.size();
  frame_bytes frame(udp + udp_length, 0);
  put_ethernet(frame, datagram, ETHERTYPE_IP);

  // Version 4, and a header of five 32-bit words, so 20 bytes without options.
  frame[ip] = 0x45;
  put16(frame, ip + 2, static_cast<std::uint32_t>(20 + udp_length));
  put16(frame, ip + 4, 0x1234);  // identification
  frame[ip + 8] = 64;            // time to live
  frame[ip + 9] = protocol;
  put_address(frame, ip + 12, datagram.source);
  put_address(frame, ip + 16, datagram.destination);
  // Comes after every other header field, since it covers them all.
  put16(frame, ip + 10, ~ones_complement_sum(std::span(frame).subspan(ip, 20)) & 0xffff);

  // The checksum covers a pseudo-header of the addresses, protocol and length.
  frame_bytes pseudo(frame.begin() + ip + 12, frame.begin() + ip + 20);
  pseudo.insert(pseudo.end(),
                {0, protocol, static_cast<std::uint8_t>(udp_length >> 8), static_cast<std::uint8_t>(udp_length)});
  put_udp(frame, udp, datagram, pseudo);
  return frame;
}

frame_bytes build_udp_frame(const udp_datagram& datagram) { return build_ipv4_frame(datagram, 17); }

frame_bytes build_ipv6_udp_frame(const udp_datagram& datagram) {
  constexpr std::size_t ip = 14;
  constexpr std::size_t udp = ip + 40;
  const std::size_t udp_length = 8 + datagram.payload.size();
  frame_bytes frame(udp + udp_length, 0);
  put_ethernet(frame, datagram, ETHERTYPE_IPV6);
  frame[ip] = 0x60;
  // Unlike IPv4's total length, this one leaves out the IP header itself.
  put16(frame, ip + 4, static_cast<std::uint32_t>(udp_length));
  frame[ip + 6] = 17;  // next header: UDP
  frame[ip + 7] = 64;  // hop limit
  for (const auto& [at, text] : {std::pair{ip + 8, &datagram.source}, std::pair{ip + 24, &datagram.destination}}) {
    if (inet_pton(AF_INET6, text->c_str(), &frame[at]) != 1) {
      throw std::invalid_argument("bad IPv6 address " + *text);
    }
  }
  frame_bytes pseudo(frame.begin() + ip + 8, frame.begin() + ip + 40);
  // The length takes four bytes here, then three zeros and the next header.
  pseudo.insert(pseudo.end(),
                {0, 0, static_cast<std::uint8_t>(udp_length >> 8), static_cast<std::uint8_t>(udp_length), 0, 0, 0, 17});
  put_udp(frame, udp, datagram, pseudo);
  return frame;
}

// The tag goes between the MAC addresses and the old type, so the frame needs at least 12 bytes. A
// second call puts its tag outside the first. The mask keeps the priority bits zero: vid 100 with
// type 0x8100 inserts 81 00 00 64.
frame_bytes with_vlan_tag(const frame_bytes& frame, std::uint16_t vid, std::uint16_t tag_type) {
  frame_bytes tagged(frame.begin(), frame.begin() + 12);
  for (const unsigned value : {unsigned{tag_type}, vid & 0x0fffU}) {
    tagged.push_back(static_cast<std::uint8_t>(value >> 8));
    tagged.push_back(static_cast<std::uint8_t>(value & 0xff));
  }
  tagged.insert(tagged.end(), frame.begin() + 12, frame.end());
  return tagged;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

std::string capture_output(const std::function<void(report_text&)>& write) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) {
    throw std::runtime_error("tmpfile failed");
  }
  const auto out = std::make_unique<report_text>();
  start_text(*out, fileno(file));
  write(*out);
  // Text still held in the buffer would be missing from the file when it is read back.
  flush_text(*out);
  std::string result;
  // The descriptor and the stream share one file offset, which the writing left at the end.
  std::rewind(file);
  std::array<char, 65536> chunk{};
  for (std::size_t count = 0; (count = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
    result.append(chunk.data(), count);
  }
  std::fclose(file);
  // Checked only after the file is closed, so that throwing does not leak it.
  if (out->write_error != 0) {
    throw std::runtime_error("the report could not be written to its file");
  }
  return result;
}

}  // namespace wirepry::test
