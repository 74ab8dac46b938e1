/*
 * Renders a dump and a UDP report with snprintf, byte by byte, as the text that tests hold against
 * the program's output. reference_udp_report first makes sure that the fixed offsets it reads lie
 * within the frame, takes the addresses and the payload size from the IPv4 or IPv6 header, then
 * follows one path for the UDP fields. reference_dump supplies the payload lines.
 */
#include "support/reference_report.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace wirepry::test {

namespace {

template <typename... Args>
void add(std::string& text, const char* format, Args... args) {
  char line[128];
  std::snprintf(line, sizeof line, format, args...);
  text += line;
}

int field16(std::span<const std::uint8_t> bytes, std::size_t at) { return bytes[at] << 8 | bytes[at + 1]; }

}  // namespace

std::string reference_dump(std::span<const std::uint8_t> payload) {
  std::string text;
  for (std::size_t start = 0; start < payload.size(); start += 16) {
    const auto line = payload.subspan(start, std::min<std::size_t>(16, payload.size() - start));
    add(text, "%05d   ", static_cast<int>(start));
    for (std::size_t i = 0; i < line.size(); ++i) {
      add(text, "%02x ", line[i]);
      if (i == 7) {
        text += ' ';
      }
    }
    // A line of 8 or more bytes got its middle space in the loop; a shorter one gets it here, so
    // the text column stays at 60.
    if (line.size() < 8) {
      text += ' ';
    }
    text.append(3 * (16 - line.size()), ' ');
    text += "   ";
    for (const std::uint8_t byte : line) {
      text += std::isprint(byte) != 0 ? static_cast<char>(byte) : '.';
    }
    text += '\n';
  }
  return text;
}

std::string reference_udp_report(int number, std::span<const std::uint8_t> frame) {
  // 62 is 14 + 40 + 8: Ethernet, IPv6 and UDP headers. The size test comes first, so the reads
  // behind it stay in bounds.
  const bool ipv6 = frame.size() >= 62 && field16(frame, 12) == 0x86dd && frame[14] >> 4 == 6 && frame[20] == 17;
  if (!ipv6 && (frame.size() < 42 || frame[14] != 0x45 || frame[23] != 17)) {
    throw std::invalid_argument("reference_udp_report takes IPv4 frames without options holding a UDP header");
  }
  std::string text;
  add(text, "\nPacket number %d:\n", number);
  std::size_t udp = 34;
  int size = 0;
  if (ipv6) {
    char address[INET6_ADDRSTRLEN];
    add(text, "       From: %s\n", inet_ntop(AF_INET6, &frame[22], address, sizeof address));
    add(text, "         To: %s\n", inet_ntop(AF_INET6, &frame[38], address, sizeof address));
    udp = 54;
    size = field16(frame, 18) - 8;
  } else {
    in_addr source{};
    std::copy_n(frame.begin() + 26, 4, reinterpret_cast<std::uint8_t*>(&source.s_addr));
    add(text, "       From: %s\n", inet_ntoa(source));
    in_addr destination{};
    std::copy_n(frame.begin() + 30, 4, reinterpret_cast<std::uint8_t*>(&destination.s_addr));
    add(text, "         To: %s\n", inet_ntoa(destination));
    // 20 bytes of IPv4 header and 8 of UDP: total length 47 leaves 19.
    size = field16(frame, 16) - 28;
  }
  text += "   Protocol: UDP\n";
  add(text, "   Src port: %d\n", field16(frame, udp));
  add(text, "   Dst port: %d\n", field16(frame, udp + 2));
  add(text, "udp length:%d\n", field16(frame, udp + 4));
  add(text, "udp sum:%d\n", field16(frame, udp + 6));
  if (size > 0) {
    add(text, "   Payload (%d bytes):\n", size);
    // The size checks above keep this at 0 or more; min leaves out link padding.
    const int captured = std::min(size, static_cast<int>(frame.size() - udp) - 8);
    text += reference_dump(frame.subspan(udp + 8, static_cast<std::size_t>(captured)));
    if (captured < size) {
      add(text, "   * Payload truncated: %d of %d bytes captured\n", captured, size);
    }
  }
  return text;
}

}  // namespace wirepry::test
