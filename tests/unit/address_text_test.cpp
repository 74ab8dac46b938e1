#include "report/address_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <string>

#include "support/frames.h"

namespace wirepry {
namespace {

std::string inet_ntop_text(const std::array<std::uint8_t, IPV6_ADDRESS_BYTES>& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  EXPECT_NE(inet_ntop(AF_INET6, address.data(), text.data(), text.size()), nullptr);
  return text.data();
}

template <std::size_t Bytes>
std::string formatted(const std::array<std::uint8_t, Bytes>& address) {
  std::array<char, ADDRESS_TEXT_MAX> text{};
  return {text.data(), format_address(text, std::span<const std::uint8_t, Bytes>(address))};
}

// The address text is inet_ntop's: on the special forms, which RFC 5952
// and glibc treat each its own way, and on a million random addresses,
// half of them with runs of zero groups.
TEST(Ipv6Address, WrittenAsInetNtopWritesIt) {
  const char* const special[] = {
      "::",
      "::1",
      "::2",
      "1::",
      "fe80::1",
      "ff02::fb",
      "ff02::1:2",
      "2001:db8::1:0:0:1",
      "2001:db8:0:0:1::1",
      "2001:0:0:1::1",
      "2001:db8::",
      "2001:db8:1:2:3:4:5:6",
      "2001:db8:0:1:2:3:4:5",
      "2001:db8:1:2:3:4:5:0",
      "0:1:2:3:4:5:6:7",
      "1:0:2:3:4:5:6:7",
      "::ffff:192.0.2.1",
      "::ffff:0.0.0.0",
      "::ffff:0:192.0.2.1",
      "::192.0.2.1",
      "::0.0.0.1",
      "::1:192.0.2.1",
      "::fffe:192.0.2.1",
      "64:ff9b::192.0.2.1",
      "::ffff:1:192.0.2.1",
      "0:0:1::",
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      "fe80::211:22ff:fe33:4455",
  };
  for (const char* text : special) {
    std::array<std::uint8_t, IPV6_ADDRESS_BYTES> address{};
    ASSERT_EQ(inet_pton(AF_INET6, text, address.data()), 1) << text;
    EXPECT_EQ(formatted(address), inet_ntop_text(address)) << text;
  }
  std::uint64_t state = 0x9e3779b97f4a7c15U;
  const auto next = [&] {
    state ^= state << 13U;
    state ^= state >> 7U;
    state ^= state << 17U;
    return state;
  };
  for (int round = 0; round < 1'000'000; ++round) {
    std::array<std::uint8_t, IPV6_ADDRESS_BYTES> address{};
    const std::uint64_t high = next();
    const std::uint64_t low = next();
    const std::uint64_t zero_groups = round % 2 == 0 ? next() : 0;
    for (std::size_t group = 0; group < 8; ++group) {
      const std::uint64_t bits = group < 4 ? high >> (16 * group) : low >> (16 * (group - 4));
      // Groups zeroed at random, and a few with only the low byte set.
      const bool zero = (zero_groups >> (group * 2) & 3U) != 0;
      const bool small = (zero_groups >> (group + 32) & 7U) == 0;
      address[2 * group] = zero || small ? 0 : static_cast<std::uint8_t>(bits >> 8U);
      address[2 * group + 1] = zero ? 0 : static_cast<std::uint8_t>(bits);
    }
    if (round % 1000 == 1) {  // now and then an IPv4-mapped or -compatible address
      std::fill_n(address.begin(), 10, 0);
      address[10] = address[11] = round % 3 == 0 ? 0 : 0xff;
    }
    ASSERT_EQ(formatted(address), inet_ntop_text(address)) << test::to_hex(address);
  }
}

// IPv4 addresses are inet_ntoa's text, for every value of each octet.
TEST(Ipv4Address, WrittenAsInetNtoaWritesIt) {
  for (std::size_t position = 0; position < IPV4_ADDRESS_BYTES; ++position) {
    for (unsigned value = 0; value < 256; ++value) {
      std::array<std::uint8_t, IPV4_ADDRESS_BYTES> address = {192, 0, 2, 1};
      address[position] = static_cast<std::uint8_t>(value);
      in_addr in{};
      std::copy(address.begin(), address.end(), reinterpret_cast<std::uint8_t*>(&in.s_addr));
      EXPECT_EQ(formatted(address), inet_ntoa(in)) << position << " " << value;
    }
  }
}

// The line: the label, the address of either family, a newline.
TEST(AddressLine, LabelAddressNewline) {
  const std::array<std::uint8_t, IPV4_ADDRESS_BYTES> ipv4 = {198, 51, 100, 7};
  std::array<std::uint8_t, IPV6_ADDRESS_BYTES> ipv6{};
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", ipv6.data()), 1);
  const std::string text = test::capture_output([&](report_text& out) {
    append_address_line(out, "         To: ", std::span<const std::uint8_t, IPV4_ADDRESS_BYTES>(ipv4));
    append_address_line(out, "       From: ", std::span<const std::uint8_t, IPV6_ADDRESS_BYTES>(ipv6));
  });
  EXPECT_EQ(text, "         To: 198.51.100.7\n       From: 2001:db8::1\n");
}

}  // namespace
}  // namespace wirepry
