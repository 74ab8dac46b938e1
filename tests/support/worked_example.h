// The example of the program's documentation: a datagram from 192.0.2.1
// port 520 to 198.51.100.7 port 53, checksum field 0x0102, carrying the 17
// characters "Hello, UDP world!" and the bytes 00 01, and its report.
#pragma once

#include <string>

namespace wirepry::test {

inline const std::string WORKED_EXAMPLE_FRAME_HEX =
    "00005e005301 00005e005302 0800 "                // Ethernet II to host A, type IPv4
    "4500002f 00000000 40110000 c0000201 c6336407 "  // IPv4, total length 47, UDP
    "02080035 001b0102 "                             // UDP: ports 520 and 53, length 27, sum 0x0102
    "48656c6c6f2c2055445020776f726c6421 0001";       // the payload

// What follows the "Packet number N:" line.
inline const std::string WORKED_EXAMPLE_REPORT =
    "       From: 192.0.2.1\n"
    "         To: 198.51.100.7\n"
    "   Protocol: UDP\n"
    "   Src port: 520\n"
    "   Dst port: 53\n"
    "udp length:27\n"
    "udp sum:258\n"
    "   Payload (19 bytes):\n"
    "00000   48 65 6c 6c 6f 2c 20 55  44 50 20 77 6f 72 6c 64    Hello, UDP world\n"
    "00016   21 00 01                                            !..\n";

}  // namespace wirepry::test
