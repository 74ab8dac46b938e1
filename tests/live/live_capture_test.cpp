// The real binary on real captures: wirepry runs on host A's end of a veth
// pair, frames come from host B through a packet socket, and the whole
// output is compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live/datagrams.h"
#include "live/live_test.h"
#include "live/program_texts.h"
#include "live/test_hosts.h"
#include "privileges.h"
#include "support/frames.h"
#include "support/reference_report.h"
#include "support/worked_example.h"

namespace wirepry::test {
namespace {

class LiveCapture : public LiveTest {
 protected:
  // Starts wirepry in host A, waits until its capture is live, checks that
  // it turned promiscuous mode on, sends `frames` from host B, and returns
  // what it did. veth hands foreign frames up even without promiscuous
  // mode, so only the interface's own counter shows that it was asked for.
  static process_result capture(const test_link& link, const std::vector<std::string>& arguments,
                                const std::vector<frame_bytes>& frames,
                                std::chrono::seconds limit = std::chrono::seconds(30)) {
    const int promiscuity_before = promiscuity(link.host_a, test_link::A_INTERFACE);
    running_program wirepry(&link.host_a, arguments);
    wirepry.wait_until_capturing(limit);
    EXPECT_EQ(promiscuity(link.host_a, test_link::A_INTERFACE), promiscuity_before + 1);
    frame_sender(link.host_b, test_link::B_INTERFACE).send_all(frames);
    return wirepry.wait(limit);
  }

  // Ten datagrams that the report shows in full.
  static std::vector<frame_bytes> ten_datagrams() {
    std::vector<frame_bytes> frames;
    for (std::size_t size = 0; size < 10; ++size) {
      frames.push_back(udp_frame_of_size(size * 100));
    }
    return frames;
  }
};

// Waits until `wirepry` has reported `count` packets, for at most 5 s.
void wait_for_reports(running_program& wirepry, int count) {
  const std::string last = "\nPacket number " + std::to_string(count) + ":\n";
  wait_until([&] { return wirepry.output_so_far().find(last) != std::string::npos; }, std::chrono::seconds(5));
}

TEST_F(LiveCapture, ReportsTheUdpFramesOnTheLinkInOrder) {
  const test_link link;
  udp_datagram to_foreign_host;
  to_foreign_host.destination_mac = "00:00:5e:00:53:99";
  to_foreign_host.payload = text_bytes("to a MAC address that is not host A's");
  udp_datagram tiny;
  tiny.payload = text_bytes("AB");
  frame_bytes padded = build_udp_frame(tiny);
  padded.resize(60, 0x00);  // what a NIC pads a short frame to
  frame_bytes lying = udp_frame_of_size(40);
  lying[16] = 0x03;  // total length 1000, of which the frame holds 68
  lying[17] = 0xe8;
  const frame_bytes ipv6_udp = from_hex(
      "00005e005301 00005e005302 86dd 60000000 000c1140 20010db8000000000000000000000002 "
      "20010db8000000000000000000000001"
      "d4310035 000c0000 41424344");
  const frame_bytes arp =
      from_hex("ffffffffffff 00005e005302 0806 0001 0800 06 04 0001 00005e005302 c6336407 000000000000 c0000201");
  udp_datagram not_udp;
  not_udp.payload = text_bytes("not UDP");
  const frame_bytes tcp = build_ipv4_frame(not_udp, 6);
  const frame_bytes icmp = build_ipv4_frame(not_udp, 1);

  const std::vector<frame_bytes> udp = {
      udp_frame_of_size(0),
      udp_frame_of_size(100),
      build_udp_frame(to_foreign_host),
      padded,
      udp_frame_of_size(1472),
      lying,
      udp_frame_of_size(512),
      udp_frame_of_size(1000),
  };
  ASSERT_EQ(udp[4].size(), 1514U);
  const std::vector<frame_bytes> sent = {
      from_hex(WORKED_EXAMPLE_FRAME_HEX),
      arp,
      udp[0],
      tcp,
      udp[1],
      udp[2],
      icmp,
      udp[3],
      udp[4],
      ipv6_udp,
      udp[5],
      tcp,
      udp[6],
      udp[7],
  };
  std::string expected = HEADER + "\nPacket number 1:\n" + WORKED_EXAMPLE_REPORT;
  for (std::size_t i = 0; i < 5; ++i) {
    expected += reference_udp_report(static_cast<int>(i + 2), udp[i]);
  }
  expected +=
      "\nPacket number 7:\n       From: 2001:db8::2\n         To: 2001:db8::1\n   Protocol: UDP\n"
      "   Src port: 54321\n   Dst port: 53\nudp length:12\nudp sum:0\n   Payload (4 bytes):\n" +
      reference_dump(text_bytes("ABCD"));
  for (std::size_t i = 5; i < 8; ++i) {
    expected += reference_udp_report(static_cast<int>(i + 3), udp[i]);
  }
  expected += COMPLETION;

  const int promiscuity_before = promiscuity(link.host_a, test_link::A_INTERFACE);
  const process_result result = capture(link, {wirepry_binary(), test_link::A_INTERFACE}, sent);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(promiscuity(link.host_a, test_link::A_INTERFACE), promiscuity_before);
}

// On a trunk port the kernel takes the VLAN tag off before the filter, and
// libpcap puts it back into the captured bytes: the report skips it. Of
// QinQ tags the kernel takes off only the outer one, so the "udp" filter
// reads the inner tag's type and passes nothing; such frames reach the
// report only from a capture that kept both tags (the unit tests).
TEST_F(LiveCapture, TaggedFramesAreReportedAsTheirDatagrams) {
  const test_link link;
  const std::vector<frame_bytes> datagrams = {udp_frame_of_size(100), udp_frame_of_size(101), udp_frame_of_size(102),
                                              udp_frame_of_size(103)};
  const std::vector<frame_bytes> sent = {
      with_vlan_tag(datagrams[0], 1380),
      with_vlan_tag(datagrams[1], 100),
      with_vlan_tag(with_vlan_tag(datagrams[2], 1380), 100, 0x88a8),
      datagrams[3],
  };
  running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE});
  wirepry.wait_until_capturing();
  frame_sender(link.host_b, test_link::B_INTERFACE).send_all(sent);
  wait_for_reports(wirepry, 3);
  wirepry.send_signal(SIGINT);
  const process_result result = wirepry.wait();
  EXPECT_EQ(result.out, HEADER + reports_of({datagrams[0], datagrams[1], datagrams[3]}));
  EXPECT_EQ(result.signal, SIGINT);
}

// Captures on host A what host B's own stack makes of a 4000-byte datagram
// to `address` port 9, until three reports; and the source port and
// checksum field of the first report, which differ from run to run (none
// when the report has no such lines).
std::pair<process_result, std::vector<std::string>> capture_fragments(const test_link& link,
                                                                      const std::string& address) {
  running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE});
  wirepry.wait_until_capturing();
  run_or_throw("ip netns exec " + link.host_b.name + " bash -c 'head -c 4000 /dev/zero | tr \"\\0\" y > /dev/udp/" +
               address + "/9'");
  wait_for_reports(wirepry, 3);
  wirepry.send_signal(SIGINT);
  const process_result result = wirepry.wait();
  std::smatch fields;
  if (!std::regex_search(result.out, fields, std::regex("Src port: ([0-9]+)\n[^]*?udp sum:([0-9]+)\n"))) {
    return {result, {}};
  }
  return {result, {fields[1].str(), fields[2].str()}};
}

// A datagram larger than the link's MTU leaves host B's own stack in
// fragments: the first carries the UDP header, the others only payload.
TEST_F(LiveCapture, FragmentsAfterTheFirstHaveNoTransportHeader) {
  const test_link link;
  link.host_b.ip(std::string("route add 192.0.2.1 dev ") + test_link::B_INTERFACE);
  link.host_b.ip(std::string("neigh add 192.0.2.1 lladdr ") + test_link::A_MAC + " dev " + test_link::B_INTERFACE);
  const auto [result, fields] = capture_fragments(link, "192.0.2.1");
  ASSERT_EQ(fields.size(), 2U) << result.out;
  // The first fragment as the report shows a whole frame of its bytes: the
  // UDP length and checksum are the whole datagram's, the source port the
  // sending socket's.
  udp_datagram first;
  first.source_port = static_cast<std::uint16_t>(std::stoul(fields[0]));
  first.destination_port = 9;
  first.payload.assign(1472, 'y');
  frame_bytes first_fragment = build_udp_frame(first);
  const unsigned whole_length = 8 + 4000;
  const unsigned sum = std::stoul(fields[1]);
  first_fragment[38] = static_cast<std::uint8_t>(whole_length >> 8);
  first_fragment[39] = static_cast<std::uint8_t>(whole_length & 0xff);
  first_fragment[40] = static_cast<std::uint8_t>(sum >> 8);
  first_fragment[41] = static_cast<std::uint8_t>(sum & 0xff);
  const std::string later =
      "       From: 198.51.100.7\n         To: 192.0.2.1\n   Protocol: UDP\n   * Fragment at offset ";
  EXPECT_EQ(result.out, HEADER + reference_udp_report(1, first_fragment) + "\nPacket number 2:\n" + later +
                            "1480: no transport header\n" + "\nPacket number 3:\n" + later +
                            "2960: no transport header\n");
  EXPECT_EQ(result.signal, SIGINT);
}

// IPv6 on the link, which test hosts are made without: host A is
// 2001:db8::1 and host B 2001:db8::7, without duplicate address detection,
// so that the addresses are usable at once. What the kernels then send of
// their own accord (router solicitations, MLD) is ICMPv6, which the filter
// does not let through.
void add_ipv6_addresses(const test_link& link) {
  for (const auto& [host, interface] :
       {std::pair{&link.host_a, test_link::A_INTERFACE}, std::pair{&link.host_b, test_link::B_INTERFACE}}) {
    run_or_throw("ip netns exec " + host->name + " sysctl -qw net.ipv6.conf." + interface + ".disable_ipv6=0");
  }
  link.host_a.ip(std::string("-6 address add 2001:db8::1/64 nodad dev ") + test_link::A_INTERFACE);
  link.host_b.ip(std::string("-6 address add 2001:db8::7/64 nodad dev ") + test_link::B_INTERFACE);
  link.host_b.ip(std::string("-6 neigh add 2001:db8::1 lladdr ") + test_link::A_MAC + " dev " + test_link::B_INTERFACE);
}

// IPv4 and IPv6 frames interleaved, an IPv6 frame behind an 802.1Q tag, and
// a datagram from host B's own IPv6 socket: each is reported as its kind.
TEST_F(LiveCapture, Ipv6DatagramsAreReportedAsIpv6) {
  const test_link link;
  add_ipv6_addresses(link);
  const auto ipv6_frame = [](std::size_t size) {
    udp_datagram datagram;
    datagram.source = "2001:db8::7";
    datagram.destination = "2001:db8::1";
    datagram.source_port = static_cast<std::uint16_t>(50000 + size);
    datagram.payload.assign(size, static_cast<std::uint8_t>('a' + size % 26));
    return build_ipv6_udp_frame(datagram);
  };
  const std::vector<frame_bytes> frames = {udp_frame_of_size(10), ipv6_frame(11), udp_frame_of_size(12),
                                           ipv6_frame(1452), ipv6_frame(14)};
  running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE});
  wirepry.wait_until_capturing();
  frame_sender(link.host_b, test_link::B_INTERFACE)
      .send_all({frames[0], frames[1], frames[2], frames[3], with_vlan_tag(frames[4], 1380)});
  wait_for_reports(wirepry, 5);
  run_or_throw("ip netns exec " + link.host_b.name + " bash -c 'printf hello-v6 > /dev/udp/2001:db8::1/9'");
  wait_for_reports(wirepry, 6);
  wirepry.send_signal(SIGINT);
  const process_result result = wirepry.wait();
  std::smatch fields;
  ASSERT_TRUE(std::regex_search(result.out, fields,
                                std::regex("Packet number 6:\n[^]*Src port: ([0-9]+)\n[^]*?udp sum:([0-9]+)\n")))
      << result.out;
  EXPECT_EQ(result.out, HEADER + reports_of(frames) +
                            "\nPacket number 6:\n       From: 2001:db8::7\n         To: 2001:db8::1\n"
                            "   Protocol: UDP\n   Src port: " +
                            fields[1].str() + "\n   Dst port: 9\nudp length:16\nudp sum:" + fields[2].str() +
                            "\n   Payload (8 bytes):\n" + reference_dump(text_bytes("hello-v6")));
  EXPECT_EQ(result.signal, SIGINT);
}

// A datagram larger than the link's MTU leaves host B's IPv6 stack in
// fragments (RFC 8200, 4.5): 1448 bytes of the datagram in each but the
// last, the first with the UDP header behind the fragment header.
TEST_F(LiveCapture, Ipv6FragmentsAfterTheFirstHaveNoTransportHeader) {
  const test_link link;
  add_ipv6_addresses(link);
  const auto [result, fields] = capture_fragments(link, "2001:db8::1");
  ASSERT_EQ(fields.size(), 2U) << result.out;
  const std::string addresses = "       From: 2001:db8::7\n         To: 2001:db8::1\n   Protocol: UDP\n";
  EXPECT_EQ(result.out, HEADER + "\nPacket number 1:\n" + addresses + "   Src port: " + fields[0] +
                            "\n   Dst port: 9\nudp length:4008\nudp sum:" + fields[1] + "\n   Payload (1440 bytes):\n" +
                            reference_dump(frame_bytes(1440, 'y')) + "\nPacket number 2:\n" + addresses +
                            "   * Fragment at offset 1448: no transport header\n" + "\nPacket number 3:\n" + addresses +
                            "   * Fragment at offset 2896: no transport header\n");
  EXPECT_EQ(result.signal, SIGINT);
}

// The capture as nobody, which holds what the binary's file capabilities give.
std::vector<std::string> as_nobody(const std::string& binary) {
  return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", binary, test_link::A_INTERFACE};
}

// Ten datagrams reported in full however the capture was started: on the
// default device (the veth, the only Ethernet), on an interface without an
// IPv4 address (a warning, and the capture goes on), and without root, the
// Linux way: CAP_NET_RAW alone on the binary, which opens the packet socket
// and asks for promiscuous mode through it.
TEST_F(LiveCapture, TenDatagramsReportedHoweverItStarts) {
  struct start_case {
    const char* name;
    bool address_on_a;
    std::function<std::vector<std::string>()> arguments;
    std::function<std::string(const test_link&)> err;
  };
  const binary_copy copy(wirepry_binary());
  run_or_throw("setcap cap_net_raw=ep " + copy.path);
  const auto none = [](const test_link&) { return std::string(); };
  const auto on_the_veth = [] { return std::vector<std::string>{wirepry_binary(), test_link::A_INTERFACE}; };
  const start_case cases[] = {
      {"without an argument: the veth is the default device", true, [] { return std::vector{wirepry_binary()}; }, none},
      {"on an interface without an IPv4 address", false, on_the_veth,
       [](const test_link& link) {
         return "Couldn't get netmask for device wpa0: " + libpcap_netmask_error(link.host_a, test_link::A_INTERFACE) +
                "\n";
       }},
      {"as nobody, with cap_net_raw alone", true, [&] { return as_nobody(copy.path); }, none},
  };
  for (const auto& [name, address_on_a, arguments, err] : cases) {
    SCOPED_TRACE(name);
    const test_link link(address_on_a);
    const auto frames = ten_datagrams();
    const process_result result = capture(link, arguments(), frames);
    EXPECT_EQ(result.out, HEADER + reports_of(frames) + COMPLETION);
    EXPECT_EQ(result.err, err(link));
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(LiveCapture, InterfaceRemovedDuringCaptureIsAFailure) {
  const test_link link;
  running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE});
  wirepry.wait_until_capturing();
  link.host_a.ip(std::string("link delete ") + test_link::A_INTERFACE);
  const process_result result = wirepry.wait();
  EXPECT_EQ(result.out, HEADER);
  EXPECT_EQ(result.err.rfind("Couldn't capture on device wpa0: ", 0), 0U) << result.err;
  EXPECT_EQ(result.status, 1);
}

// The contents of the first fenced block after `marker` in `text`.
std::string block_after(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  const std::size_t fence = text.find("```", at == std::string::npos ? text.size() : at);
  const std::size_t start = text.find('\n', fence == std::string::npos ? text.size() : fence);
  const std::size_t end = text.find("\n```", start == std::string::npos ? text.size() : start);
  return end == std::string::npos ? "" : text.substr(start + 1, end - start);
}

// The README's sample report is what its own loopback commands give, in a
// host of their own: the capture on lo and the loop that sends to
// 127.0.0.1. The sample shows the first report and "..." for the rest; the
// source port and the checksum differ from run to run.
TEST_F(LiveCapture, TheReadmeSampleIsWhatItsCommandsShow) {
  std::ifstream file(WIREPRY_SOURCE_DIR "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string send = block_after(readme, "send some UDP to 127.0.0.1");
  const std::string sample = block_after(readme, "A report captured on loopback");
  ASSERT_NE(send, "");
  ASSERT_NE(sample, "");
  ASSERT_NE(block_after(readme, "In one shell:").find("IFACE=lo"), std::string::npos);

  const test_namespace host("readme");
  host.ip("link set lo up");
  running_program wirepry(&host, {wirepry_binary(), "lo"});
  wirepry.wait_until_capturing();
  const std::string script = wirepry.directory + "/send.sh";
  std::ofstream(script) << send;
  run_or_throw("ip netns exec " + host.name + " bash " + script);
  const process_result result = wirepry.wait();
  ASSERT_EQ(result.status, 0) << result.err;

  const std::size_t second = result.out.find("\nPacket number 2:\n");
  const std::size_t completion = result.out.rfind(COMPLETION);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(completion, std::string::npos);
  const std::string shown = result.out.substr(0, second) + "...\n" + result.out.substr(completion);
  const auto mask = [](const std::string& text) {
    const std::string ports = std::regex_replace(text, std::regex("Src port: [0-9]+"), "Src port: N");
    return std::regex_replace(ports, std::regex("udp sum:[0-9]+"), "udp sum:N");
  };
  EXPECT_EQ(mask(sample), mask(shown));
}

// A whole capture under valgrind: no invalid read or write, no use of
// uninitialised memory, nothing definitely or indirectly lost. valgrind runs
// in the program's own process, so it gets the build without the system
// call filter, which would confine valgrind too.
TEST_F(LiveCapture, CleanUnderValgrind) {
#ifdef WIREPRY_SANITIZERS
  GTEST_SKIP() << "valgrind cannot run a binary built with AddressSanitizer";
#endif
  if (std::system("valgrind --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  const test_link link;
  const auto frames = ten_datagrams();
  const process_result result =
      capture(link,
              {"valgrind", "--quiet", "--vgdb=no", "--error-exitcode=99", "--leak-check=full",
               "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect",
               WIREPRY_UNFILTERED_BINARY, test_link::A_INTERFACE},
              frames, std::chrono::seconds(60));
  EXPECT_EQ(result.out, HEADER + reports_of(frames) + COMPLETION);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// Capturing without root: file capabilities on the binary. libpcap needs
// CAP_NET_RAW for the packet socket.
using Unprivileged = LiveCapture;

TEST_F(Unprivileged, WithoutCapabilitiesTheOpenIsRefused) {
  const test_link link;
  const binary_copy copy(wirepry_binary());
  for (const char* capabilities : {"", "cap_net_admin=ep"}) {
    if (*capabilities != '\0') {
      run_or_throw("setcap " + std::string(capabilities) + " " + copy.path);
    }
    const process_result result = run_in(&link.host_a, as_nobody(copy.path));
    EXPECT_EQ(result.out, HEADER) << capabilities;
    EXPECT_EQ(result.err,
              "Couldn't open device wpa0: " + libpcap_open_error(link.host_a, test_link::A_INTERFACE, true) + "\n");
    EXPECT_EQ(result.status, 1) << capabilities;
  }
}

// Waits until the capture has made its drop, moments after the socket's
// filter: no_new_privs and, in the confined build, the system call filter
// (its last step). Gives what /proc/PID/status shows of it then.
std::map<std::string, std::string> status_once_confined(pid_t pid, const std::string& seccomp = "2") {
  std::map<std::string, std::string> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((status["NoNewPrivs"] != "1" || status["Seccomp"] != seccomp) && std::chrono::steady_clock::now() < deadline) {
    status = process_status(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

void expect_confined(std::map<std::string, std::string> status, const std::string& uid,
                     const std::string& seccomp = "2") {
  EXPECT_EQ(status["Seccomp"], seccomp);
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(status["CapEff"], "0000000000000000");
  EXPECT_EQ(status["CapPrm"], "0000000000000000");
  EXPECT_EQ(status["CapInh"], "0000000000000000");
  EXPECT_EQ(status["CapAmb"], "0000000000000000");
  EXPECT_EQ(status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
}

// The process below `ancestor` that runs `binary`, or -1: sudo runs its
// command as a child, or as a grandchild when it gives it a terminal. The
// file is compared, not its path, which /proc gives as seen from the
// process's own mount namespace (a chroot's root shows there).
pid_t descendant_running(pid_t ancestor, const std::string& binary, std::chrono::seconds limit) {
  struct stat wanted = {};
  if (stat(binary.c_str(), &wanted) != 0) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::map<pid_t, pid_t> parent_of;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") == std::string::npos) {
        const std::string parent = process_status(std::stoi(name))["PPid"];
        if (!parent.empty()) {
          parent_of[std::stoi(name)] = std::stoi(parent);
        }
      }
    }
    for (const auto& [pid, parent] : parent_of) {
      struct stat running = {};
      if (stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) != 0 || running.st_dev != wanted.st_dev ||
          running.st_ino != wanted.st_ino) {
        continue;
      }
      for (pid_t up = parent; up > 1; up = parent_of.contains(up) ? parent_of[up] : 0) {
        if (up == ancestor) {
          return pid;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Where operators run a capture, each started as it is there: whatever it
// started with, it reads frames holding no capability, with no_new_privs
// and (in the confined build) the system call filter, as nobody where it
// could become nobody and as the uid it kept where it could not, which it
// then says. Root on the host is root as under ip netns exec; the tests
// capture in namespaces of their own only.
TEST_F(Unprivileged, EachPlaceCapturesConfined) {
  const std::string nobody = std::to_string(CAPTURE_UID);
  const std::string kept_root = "Capturing as uid 0 without any capability: it cannot become uid 65534, as ";
  const bool has_sudo = std::system("command -v sudo >/dev/null") == 0;
  if (!has_sudo) {
    std::cout << "skipped: the place 'sudo wirepry': sudo is not installed\n";
  }
  const struct {
    const char* name;
    std::string binary;
    const char* seccomp;
  } builds[] = {{"the confined build", wirepry_binary(), "2"},
                {"the build without the filter", WIREPRY_UNFILTERED_BINARY, "0"}};
  for (const auto& build : builds) {
    SCOPED_TRACE(build.name);
    const binary_copy with_capability(build.binary);
    run_or_throw("setcap cap_net_raw=ep " + with_capability.path);
    const binary_copy plain(build.binary);
    // Group root's and setgid, with the capability: the effective and
    // saved group ids are 0 when a user runs it.
    const binary_copy setgid_root(build.binary);
    run_or_throw("chown root:root " + setgid_root.path + " && chmod 2755 " + setgid_root.path +
                 " && setcap cap_net_raw=ep " + setgid_root.path);
    // Capabilities given as permitted only, the form for a program that
    // raises them itself: not in effect when it starts.
    const binary_copy permitted_only(build.binary);
    run_or_throw("setcap cap_net_raw=p " + permitted_only.path);
    const binary_copy permitted_to_leave_root(build.binary);
    run_or_throw("setcap cap_net_raw,cap_setuid,cap_setgid=p " + permitted_to_leave_root.path);
    const struct {
      const char* place;
      std::vector<std::string> arguments;
      std::string uid;
      std::string err;
      bool below_sudo = false;
      std::string gid = std::to_string(CAPTURE_GID);
    } cases[] = {
        {"root, in a namespace of ip netns exec", {build.binary, test_link::A_INTERFACE}, nobody, ""},
        {"a binary given cap_net_raw, run by nobody", as_nobody(with_capability.path), nobody, ""},
        {"a service manager's ambient cap_net_raw for User=nobody",
         {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=+net_raw",
          "--ambient-caps=+net_raw", plain.path, test_link::A_INTERFACE},
         nobody,
         ""},
        {"a container that grants root cap_net_raw alone",
         {"setpriv", "--inh-caps=-all", "--bounding-set=-all,+net_raw", "--", build.binary, test_link::A_INTERFACE},
         "0",
         kept_root + "it holds no CAP_SETUID and CAP_SETGID\n",
         false,
         "0"},
        {"sudo wirepry, by root", {"sudo", "-n", plain.path, test_link::A_INTERFACE}, nobody, "", true},
        {"a binary given cap_net_raw, run by nobody whose real group is root",
         {"setpriv", "--reuid=nobody", "--regid=0", "--clear-groups", with_capability.path, test_link::A_INTERFACE},
         nobody,
         "Capturing with group id 0 without any capability: it cannot give it up, as its real group id is 0 and it "
         "holds no CAP_SETGID\n",
         false,
         "0"},
        {"a binary given cap_net_raw as permitted only, run by nobody", as_nobody(permitted_only.path), nobody, ""},
        {"root without root's powers (SECBIT_NOROOT), CAP_SETUID permitted but not effective",
         {"setpriv", "--securebits=+noroot", "--", permitted_to_leave_root.path, test_link::A_INTERFACE},
         nobody,
         ""},
        {"a setgid-root binary given cap_net_raw, run by a user",
         {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", setgid_root.path, test_link::A_INTERFACE},
         "1000",
         "",
         false,
         "1000"},
    };
    for (const auto& each : cases) {
      if (each.below_sudo && !has_sudo) {
        continue;
      }
      SCOPED_TRACE(each.place);
      const test_link link;
      running_program wirepry(&link.host_a, each.arguments);
      const pid_t capture =
          each.below_sudo ? descendant_running(wirepry.pid, plain.path, std::chrono::seconds(20)) : wirepry.pid;
      if (capture <= 0) {
        const process_result ended = wirepry.wait(std::chrono::seconds(5));
        ADD_FAILURE() << "no process below sudo runs " << plain.path << "; status " << ended.status << ", "
                      << ended.err;
        continue;
      }
      const auto status = status_once_confined(capture, build.seccomp);
      expect_confined(status, each.uid, build.seccomp);
      EXPECT_EQ(status.at("Gid"), each.gid + "\t" + each.gid + "\t" + each.gid + "\t" + each.gid);
      const auto frames = ten_datagrams();
      frame_sender(link.host_b, test_link::B_INTERFACE).send_all(frames);
      process_result result = wirepry.wait();
      if (each.below_sudo) {
        // sudo's own warnings (a host name it cannot resolve, in a fresh
        // root) are not the capture's.
        result.err = std::regex_replace(result.err, std::regex("(^|\n)sudo: [^\n]*\n"), "$1");
      }
      EXPECT_EQ(result.out, HEADER + reports_of(frames) + COMPLETION);
      EXPECT_EQ(result.err, each.err);
      EXPECT_EQ(result.status, 0);
    }
  }
}

// An ordinary user's own user and network namespace (unshare -rn), as a
// developer watches a service without sudo: root there, which maps no
// nobody, so the capture keeps that uid, without any capability.
TEST_F(Unprivileged, AUsersOwnNamespaceCapturesConfined) {
  if (const std::string why = why_no_user_namespaces(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // Root of that namespace is not root of the files: a copy it can reach,
  // since the build may lie under a home that only its owner may enter.
  const binary_copy copy(wirepry_binary());
  running_program wirepry(
      nullptr, {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/unshare", "--user",
                "--map-root-user", "--net", "sh", "-c", "ip link set lo up && exec " + copy.path + " lo"});
  // Seen from here, its root is nobody, whom the namespace maps it to.
  expect_confined(status_once_confined(wirepry.pid), std::to_string(CAPTURE_UID));
  // Ten datagrams over its loopback, sent from inside its namespace.
  run_or_throw("nsenter --target " + std::to_string(wirepry.pid) +
               " --net bash -c 'for i in 1 2 3 4 5 6 7 8 9 10; do echo datagram $i > /dev/udp/127.0.0.1/9; done'");
  const process_result result = wirepry.wait();
  std::size_t gap = 0;
  EXPECT_EQ(count_reports(result.out, gap), 10U) << result.out;
  EXPECT_EQ(gap, 0U);
  EXPECT_TRUE(result.out.ends_with(COMPLETION)) << result.out;
  EXPECT_EQ(result.err,
            "Capturing as uid 0 without any capability: it cannot become uid 65534, as its user "
            "namespace maps no uid and gid 65534\n");
  EXPECT_EQ(result.status, 0);
}

// Root of a user namespace whose uid_map and gid_map read back longer
// than a page (130 lines of 33 bytes), 65534 mapped in the last line: the
// whole map is read, and the capture leaves root for it. (A map is
// written in less than a page, so there are not more lines.)
TEST_F(Unprivileged, ANamespaceOfTheLongestMapsIsLeft) {
  if (const std::string why = why_no_user_namespaces(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const binary_copy copy(wirepry_binary());
  // A process that holds the namespaces until its input is closed.
  program_setup setup;
  setup.input_pipe = true;
  running_program holder(nullptr, {"/usr/bin/unshare", "--user", "--net", "sh", "-c", "read until_closed"}, setup);
  const std::string own_namespace = std::filesystem::read_symlink("/proc/self/ns/user");
  const std::string its_namespace = "/proc/" + std::to_string(holder.pid) + "/ns/user";
  ASSERT_TRUE(wait_until([&] { return std::filesystem::read_symlink(its_namespace) != own_namespace; },
                         std::chrono::seconds(10)));
  constexpr unsigned OUTSIDE = 200'000;
  constexpr unsigned LINES = 130;
  std::string map = "0 " + std::to_string(OUTSIDE) + " 1\n";
  for (unsigned inside = 1; inside < LINES - 1; ++inside) {
    map += std::to_string(inside) + " " + std::to_string(OUTSIDE + inside) + " 1\n";
  }
  map += std::to_string(CAPTURE_UID) + " " + std::to_string(OUTSIDE + CAPTURE_UID) + " 1\n";
  for (const char* file : {"uid_map", "gid_map"}) {
    // In one write, as the kernel takes a map.
    const int out = open(("/proc/" + std::to_string(holder.pid) + "/" + file).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0) << file << ": " << std::strerror(errno);
    EXPECT_EQ(write(out, map.data(), map.size()), static_cast<ssize_t>(map.size()))
        << file << ": " << std::strerror(errno);
    close(out);
  }
  // The capture as root of that namespace, in its network namespace.
  const std::string target = std::to_string(holder.pid);
  run_or_throw("nsenter --target " + target + " --user --net --setuid 0 --setgid 0 ip link set lo up");
  running_program wirepry(nullptr, {"/usr/bin/nsenter", "--target", target, "--user", "--net", "--setuid", "0",
                                    "--setgid", "0", copy.path, "lo"});
  const std::string nobody_outside = std::to_string(OUTSIDE + CAPTURE_UID);
  const auto status = status_once_confined(wirepry.pid);
  expect_confined(status, nobody_outside);
  EXPECT_EQ(status.at("Gid"), nobody_outside + "\t" + nobody_outside + "\t" + nobody_outside + "\t" + nobody_outside);
  run_or_throw("nsenter --target " + target +
               " --net bash -c 'for i in 1 2 3 4 5 6 7 8 9 10; do echo datagram $i > /dev/udp/127.0.0.1/9; done'");
  const process_result result = wirepry.wait();
  std::size_t gap = 0;
  EXPECT_EQ(count_reports(result.out, gap), 10U) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  holder.close_input();
  holder.wait();
}

class DriverErrors : public LiveCapture {};

// What a report waits for once its frame has arrived, on each kind of
// standard output and on each ring: one datagram at a time on an otherwise
// quiet link, each report complete in the output as its frame comes. make
// bench measures how soon (bench/RESULTS.md); the bounds here are ten
// times its promise of 5 ms for the median and, for the slowest, half of
// libpcap's read timeout of a second, which a report that waited for a
// buffer to fill, for the next frame, or for a block of the buffered ring
// held back as pcap_open_live holds it, would pass.
TEST_F(LiveCapture, EachReportIsWrittenAsItsFrameArrives) {
  const struct {
    const char* build;
    std::string binary;
    std::string header;
  } builds[] = {
      {"the build of ten, on the immediate ring", wirepry_binary(), HEADER},
      {"a build of many, on the buffered ring", WIREPRY_SOAK_BINARY,
       BANNER + startup_report(test_link::A_INTERFACE, WIREPRY_SOAK_PACKET_COUNT)},
  };
  const struct {
    const char* output;
    bool pipe;
    bool terminal;
  } outputs[] = {
      {"a file", false, false},
      {"a pipe", true, false},
      {"a terminal", false, true},
  };
  for (const auto& build : builds) {
    for (const auto& each : outputs) {
      SCOPED_TRACE(std::string(build.build) + ", to " + each.output);
      const test_link link;
      program_setup setup;
      setup.output_pipe = each.pipe;
      setup.output_terminal = each.terminal;
      running_program wirepry(&link.host_a, {build.binary, test_link::A_INTERFACE}, setup);
      wirepry.wait_until_capturing();
      const frame_sender sender(link.host_b, test_link::B_INTERFACE);
      std::string expected = build.header;
      std::vector<double> milliseconds;
      for (int number = 1; number <= 8; ++number) {
        const frame_bytes frame = udp_frame_of_size(static_cast<std::size_t>(number) * 50);
        expected += reference_udp_report(number, frame);
        const auto sent = std::chrono::steady_clock::now();
        sender.send(frame);
        const auto give_up = sent + std::chrono::seconds(3);
        while (wirepry.output_so_far().size() < expected.size() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        EXPECT_EQ(wirepry.output_so_far(), expected);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::sort(milliseconds.begin(), milliseconds.end());
      std::cout << "latency of " << build.build << " to " << each.output << ": median "
                << milliseconds[milliseconds.size() / 2] << " ms, most " << milliseconds.back() << " ms\n";
      EXPECT_LT(milliseconds[milliseconds.size() / 2], 10 * 5.0 * time_scale());
      EXPECT_LT(milliseconds.back(), 500.0 * time_scale());
      wirepry.send_signal(SIGINT);
      EXPECT_EQ(wirepry.wait().signal, SIGINT);
    }
  }
}

// The reports of the last dispatch, ten frames that came at once among
// them, are out before the capture is closed, which waits for the kernel:
// libpcap's close is held until the test has read the tenth report, and
// "Capture complete." follows it.
TEST_F(LiveCapture, TheLastReportsAreOutBeforeTheCaptureCloses) {
  const test_link link;
  program_setup setup;
  setup.output_pipe = true;
  setup.input_pipe = true;
  setup.environment = {std::string("LD_PRELOAD=") + WIREPRY_LIBPCAP_SHIM, "WIREPRY_TEST_HOLD_CLOSE=1",
                       "ASAN_OPTIONS=verify_asan_link_order=0"};
  running_program wirepry(&link.host_a, {wirepry_binary(), test_link::A_INTERFACE}, setup);
  wirepry.wait_until_capturing();
  std::vector<frame_bytes> frames;
  std::string expected = HEADER;
  for (int number = 1; number <= 10; ++number) {
    frames.push_back(udp_frame_of_size(static_cast<std::size_t>(number) * 30));
    expected += reference_udp_report(number, frames.back());
  }
  const frame_sender sender(link.host_b, test_link::B_INTERFACE);
  sender.send_all(frames);
  // Held in the close, the program ends only once let go, or after the
  // shim's own bound, when it says so.
  while (wirepry.output_so_far().size() < expected.size() && !wirepry.has_ended()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(wirepry.output_so_far(), expected);
  wirepry.close_input();
  const process_result result = wirepry.wait();
  EXPECT_EQ(result.out, expected + COMPLETION);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// Names that are no interface are still taken as one, a dash included:
// the program has no options.
TEST_F(DriverErrors, UnknownInterface) {
  const test_namespace host("errors");
  for (const std::string device : {"-h", "--help", "--version", "nosuch0"}) {
    const process_result result = run_in(&host, {wirepry_binary(), device});
    EXPECT_EQ(result.out, BANNER + startup_report(device)) << device;
    const std::string warning = "Couldn't get netmask for device " + device + ": ";
    const std::string failure = "Couldn't open device " + device + ": ";
    const std::size_t second_line = result.err.find('\n') + 1;
    EXPECT_EQ(result.err.rfind(warning, 0), 0U) << result.err;
    EXPECT_EQ(result.err.compare(second_line, failure.size(), failure), 0) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    EXPECT_EQ(result.status, 1) << device;
  }
}

// The open's failure reads as pcap_open_live words the same failure on the
// installed libpcap, whichever way the open fails: asked of libpcap in the
// same host, on the same device.
TEST_F(DriverErrors, AFailedOpenReadsAsLibpcapWordsIt) {
  const test_link link;
  link.host_a.ip("link set lo down");
  link.host_a.ip("link add wpdown0 type veth peer name wpdown1");
  const binary_copy copy(wirepry_binary());
  const struct {
    const char* why;
    std::string device;
    bool without_privilege;
  } cases[] = {
      {"no such device", "nosuch0", false}, {"a name too long for an interface", "an-interface-name-too-long", false},
      {"an empty name", "", false},         {"a device that is not up", "wpdown0", false},
      {"loopback, not up", "lo", false},    {"no permission", test_link::A_INTERFACE, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.why);
    std::vector<std::string> command = {wirepry_binary(), each.device};
    if (each.without_privilege) {
      command = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", copy.path, each.device};
    }
    const process_result result = run_in(&link.host_a, command);
    EXPECT_EQ(result.out, BANNER + startup_report(each.device));
    const std::string failure = "Couldn't open device " + each.device + ": " +
                                libpcap_open_error(link.host_a, each.device, each.without_privilege) + "\n";
    EXPECT_TRUE(result.err.ends_with(failure)) << result.err << "not followed by\n" << failure;
    // Before it, only the netmask warning of a device without an address.
    const std::string before = result.err.substr(0, result.err.size() - std::min(failure.size(), result.err.size()));
    EXPECT_TRUE(before.empty() || (before.starts_with("Couldn't get netmask for device " + each.device + ": ") &&
                                   std::count(before.begin(), before.end(), '\n') == 1))
        << result.err;
    EXPECT_EQ(result.status, 1);
  }
}

// A capture setting that libpcap refuses is a failed open, which names the
// setting with libpcap's text: no capture starts that would not be the one
// the report describes.
TEST_F(DriverErrors, ARefusedSettingFailsTheOpen) {
  const test_link link;
  const std::string refused_text = pcap_statustostr(PCAP_ERROR_ACTIVATED);
  const struct {
    const char* function;
    std::string reason;
  } cases[] = {
      {"pcap_set_snaplen", "couldn't set the snapshot length: " + refused_text},
      {"pcap_set_promisc", "couldn't set promiscuous mode: " + refused_text},
      {"pcap_set_timeout", "couldn't set the read timeout: " + refused_text},
      {"pcap_set_immediate_mode", "couldn't set immediate mode: " + refused_text},
      {"pcap_set_buffer_size", "couldn't set the buffer size: " + refused_text},
      {"pcap_setnonblock", "couldn't set non-blocking mode: refused by the test"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.function);
    // The sanitizer runtime asks to be the first library loaded, before
    // any that is preloaded.
    const process_result result =
        run_in(&link.host_a, {"env", std::string("LD_PRELOAD=") + WIREPRY_LIBPCAP_SHIM,
                              std::string("WIREPRY_TEST_REFUSED=") + each.function,
                              "ASAN_OPTIONS=verify_asan_link_order=0", wirepry_binary(), test_link::A_INTERFACE});
    EXPECT_EQ(result.out, HEADER);
    EXPECT_EQ(result.err, "Couldn't open device " + std::string(test_link::A_INTERFACE) + ": " +
                              test_link::A_INTERFACE + ": " + each.reason + "\n");
    EXPECT_EQ(result.status, 1);
  }
}

// A warning of libpcap's activation, and a failed read of the drop
// statistics at the end, are each a line on standard error, and the
// capture is as it would be without them.
TEST_F(LiveCapture, AnOpenWarningAndAFailedStatisticsReadAreEachALine) {
  const struct {
    const char* function;
    std::string err;
  } cases[] = {
      {"pcap_activate", "Couldn't open device " + std::string(test_link::A_INTERFACE) +
                            " in full: " + test_link::A_INTERFACE + ": " +
                            pcap_statustostr(PCAP_WARNING_PROMISC_NOTSUP) + " (warned by the test)\n"},
      {"pcap_stats", "Couldn't read the count of dropped packets: refused by the test\n"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.function);
    const test_link link;
    const auto frames = ten_datagrams();
    const process_result result = capture(
        link,
        {"env", std::string("LD_PRELOAD=") + WIREPRY_LIBPCAP_SHIM, std::string("WIREPRY_TEST_REFUSED=") + each.function,
         "ASAN_OPTIONS=verify_asan_link_order=0", wirepry_binary(), test_link::A_INTERFACE},
        frames);
    EXPECT_EQ(result.out, HEADER + reports_of(frames) + COMPLETION);
    EXPECT_EQ(result.err, each.err);
    EXPECT_EQ(result.status, 0);
  }
}

// A device whose link type is not Ethernet, named on the command line.
TEST_F(DriverErrors, ADeviceThatIsNotAnEthernetIsRefused) {
  struct device_case {
    const char* name;
    std::vector<std::string> ip_commands;
    std::vector<std::string> arguments;
    std::string device;
  };
  const device_case cases[] = {
      {"a TUN device",
       {"tuntap add dev wptun0 mode tun", "address add 203.0.113.1/24 dev wptun0", "link set wptun0 up"},
       {wirepry_binary(), "wptun0"},
       "wptun0"},
  };
  for (const auto& [name, ip_commands, arguments, device] : cases) {
    SCOPED_TRACE(name);
    const test_namespace host("ne");
    for (const auto& command : ip_commands) {
      host.ip(command);
    }
    const process_result result = run_in(&host, arguments);
    EXPECT_EQ(result.out, BANNER + startup_report(device));
    EXPECT_EQ(result.err, device + " is not an Ethernet\n");
    EXPECT_EQ(result.status, 1);
  }
}

// Without an argument the capture is on an Ethernet device, even where
// libpcap would list "any" or loopback first (a fresh namespace, an
// unplugged cable); with none, the failure says so.
TEST_F(DriverErrors, TheDefaultDeviceIsAnEthernet) {
  {
    SCOPED_TRACE("only loopback");
    const test_namespace host("dd");
    host.ip("link set lo up");
    const process_result result = run_in(&host, {wirepry_binary()});
    EXPECT_EQ(result.out, BANNER);
    EXPECT_EQ(result.err, "Couldn't find default device: no Ethernet device found\n");
    EXPECT_EQ(result.status, 1);
  }
  {
    SCOPED_TRACE("loopback, and an Ethernet whose link is down");
    const test_namespace host("dd");
    host.ip("link set lo up");
    host.ip("link add wpnc0 type veth peer name wpnc1");
    const process_result result = run_in(&host, {wirepry_binary()});
    EXPECT_TRUE(result.out.starts_with(BANNER + startup_report("wpnc0")) ||
                result.out.starts_with(BANNER + startup_report("wpnc1")))
        << result.out;
  }
}

// The usage text names the program as it is, whatever it was started as,
// and it and the banner fit a terminal of 80 columns.
TEST(CommandLine, TwoArgumentsGiveTheUsage) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("wirepry-usage-" + std::to_string(getpid()));
  std::filesystem::create_directories(directory);
  const std::filesystem::path other_name = directory / "sniff";
  std::filesystem::create_symlink(wirepry_binary(), other_name);
  for (const std::string& program : {wirepry_binary(), other_name.string()}) {
    const process_result result = run_in(nullptr, {program, "eth0", "extra"});
    EXPECT_EQ(result.out, BANNER + USAGE) << program;
    EXPECT_EQ(result.err, "error: unrecognized command-line options\n\n") << program;
    EXPECT_EQ(result.status, 1) << program;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 80U) << line;
    }
  }
  std::filesystem::remove_all(directory);
}

// Standard error a non-blocking pipe that is full, as another program that
// shares it can leave it: the failure line waits for the reader, and
// arrives whole, in one piece after what filled the pipe.
TEST(CommandLine, AFailureLineWaitsForAFullStandardError) {
  std::array<int, 2> pipe_ends{-1, -1};
  ASSERT_EQ(pipe2(pipe_ends.data(), O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  std::size_t filled = 0;
  for (ssize_t count = 0; (count = write(pipe_ends[1], filler.data(), filler.size())) > 0;) {
    filled += static_cast<std::size_t>(count);
  }
  ASSERT_EQ(errno, EAGAIN);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  std::string program = wirepry_binary();
  std::string one = "one";
  std::string two = "two";
  std::array<char*, 4> arguments{program.data(), one.data(), two.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  // Given time to give up, it waits instead.
  int status = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "it ended without waiting for the reader";
  const std::string text = read_to_end(pipe_ends[0]);
  close(pipe_ends[0]);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(text.substr(std::min(filled, text.size())), "error: unrecognized command-line options\n\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
}  // namespace wirepry::test
