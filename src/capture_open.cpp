// The live capture's open: libpcap's settings, the ring's size, and the
// wording of a failure.
#include <linux/if_packet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "capture.h"

namespace wirepry {

namespace {

constexpr int CAPTURE_SNAPLEN = 1518;  // a full Ethernet frame with a VLAN tag, less the FCS
constexpr int CAPTURE_PROMISC = 1;
// libpcap's read timeout. In immediate mode the kernel hands over each
// frame at once, so nothing waits for it; libpcap still takes one.
constexpr int CAPTURE_TIMEOUT_MS = 1000;
// Two rings. A capture whose count the immediate ring can hold takes it:
// every frame is ours to read as soon as the kernel has written it, and
// as every frame is reported in the order it came, a ring with room for
// the count loses none that would be reported. It is never less than
// 64 KiB, which holds at least one block of libpcap's ring whatever the
// page size, and never more than RING_BYTES_LARGEST.
//
// A capture of more frames than that takes libpcap's buffered ring
// (TPACKET_V3) of RING_BYTES_LARGEST: the kernel packs the frames end to
// end in blocks of 256 KiB, and hands a block over when it is full or when
// its timeout has passed. 8 MiB hold about 58,000 frames of 60 bytes,
// where the immediate ring's fixed slots of 1,600 bytes hold 5,242 in
// 10.2 MiB: a flood's burst, or a wake-up late by tens of milliseconds,
// finds room, and a flood costs a wake-up a block. The block's timeout is
// libpcap's read timeout, BLOCK_TIMEOUT_MS: the kernel hands over a lone
// frame's block that long after it opened it (on kernels before 6.18, at
// its next tick: within 4 ms at 250 Hz), where pcap_open_live's second
// would hold its report back a second. A block's room is taken until it is
// read, however few frames it holds, so the ring holds at least 32
// milliseconds of frames, and fewer frames when they come only a few a
// millisecond.
constexpr int RING_BYTES_LARGEST = 8 * 1024 * 1024;
constexpr int RING_BYTES_LEAST = 64 * 1024;
constexpr int BLOCK_TIMEOUT_MS = 1;
// In immediate mode libpcap's ring is TPACKET_V2's. libpcap sizes its slots
// (pcap-linux.c, create_ring) for the kernel's frame header and the link
// address, room for a link header of up to 256 bytes and the 4 bytes of a
// VLAN tag that it puts back into the frame, then the snapshot: 1,600
// bytes here. It asks for the bytes given rounded up to whole slots, then
// keeps the whole blocks' worth (two slots to a 4 KiB page). Where the
// device takes no larger frames than its MTU, libpcap makes the slots
// smaller, and more of them.
constexpr int LIBPCAP_LINK_HEADER_ROOM = 256;
constexpr int LIBPCAP_VLAN_TAG_ROOM = 4;
constexpr int RING_SLOT_BYTES =
    static_cast<int>(TPACKET_ALIGN(TPACKET_ALIGN(TPACKET2_HDRLEN + LIBPCAP_LINK_HEADER_ROOM) + LIBPCAP_VLAN_TAG_ROOM -
                                   LIBPCAP_LINK_HEADER_ROOM + CAPTURE_SNAPLEN));
static_assert(RING_SLOT_BYTES == 1600, "the slot libpcap maps for a 1518-byte snapshot");

// The bytes that hold `packet_count` frames in libpcap's immediate ring: it
// keeps whole blocks of at least a page (`page_bytes`), so one block more
// than the frames take makes sure of room for them all.
constexpr std::int64_t ring_bytes_holding(int packet_count, std::int64_t page_bytes) {
  return (std::int64_t{packet_count} * RING_SLOT_BYTES) + std::max<std::int64_t>(page_bytes, RING_SLOT_BYTES);
}
static_assert(ring_bytes_holding(10, 4096) < RING_BYTES_LEAST && ring_bytes_holding(3000, 4096) < RING_BYTES_LARGEST &&
                  ring_bytes_holding(200'000, 4096) > RING_BYTES_LARGEST,
              "the default ring is the least, a build of many frames takes the buffered ring");

// The bytes asked of libpcap for the ring of a capture of `packet_count`
// frames.
int ring_bytes(int packet_count) {
  if (ring_is_buffered(packet_count)) {
    return RING_BYTES_LARGEST;
  }
  const std::int64_t wanted = ring_bytes_holding(packet_count, sysconf(_SC_PAGESIZE));
  return static_cast<int>(std::max<std::int64_t>(wanted, RING_BYTES_LEAST));
}

// pcap_open_live's wording of a failed activation (libpcap's pcap.c): the
// device, then the error text, or the status's text with the error text in
// parentheses when there is one, each cut to fit the buffer as it cuts it.
// A warning is worded the same way: PCAP_WARNING as PCAP_ERROR, by its
// error text.
void describe_open_failure(std::span<char, PCAP_ERRBUF_SIZE> errbuf, const char* device, pcap_t* capture, int status) {
  const char* text = pcap_geterr(capture);
  if (status == PCAP_ERROR) {
    std::snprintf(errbuf.data(), errbuf.size(), "%s: %.*s", device, PCAP_ERRBUF_SIZE - 6, text);
  } else if ((status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
              status == PCAP_ERROR_PROMISC_PERM_DENIED || status == PCAP_WARNING_PROMISC_NOTSUP) &&
             text[0] != '\0') {
    std::snprintf(errbuf.data(), errbuf.size(), "%s: %s (%.*s)", device, pcap_statustostr(status), PCAP_ERRBUF_SIZE - 9,
                  text);
  } else {
    std::snprintf(errbuf.data(), errbuf.size(), "%s: %s", device, pcap_statustostr(status));
  }
}

}  // namespace

bool ring_is_buffered(int packet_count) {
  return ring_bytes_holding(packet_count, sysconf(_SC_PAGESIZE)) > RING_BYTES_LARGEST;
}

// In the buffered ring each frame takes at least its header.
int ring_frames(int packet_count) {
  if (ring_is_buffered(packet_count)) {
    return RING_BYTES_LARGEST / static_cast<int>(TPACKET3_HDRLEN);
  }
  return (ring_bytes(packet_count) + RING_SLOT_BYTES - 1) / RING_SLOT_BYTES;
}

pcap_t* open_capture(const char* device, std::span<char, PCAP_ERRBUF_SIZE> errbuf, int packet_count) {
  pcap_t* capture = pcap_create(device, errbuf.data());
  if (capture == nullptr) {
    return nullptr;
  }
  // The loop waits for frames itself, so that it can also wait for an
  // interrupt. Each pcap_set_ call fails only on a capture that is already
  // active, which this one is not; should one fail all the same, the
  // capture would not be the one the report describes, so it is not opened.
  const char* failed_setting = nullptr;
  int status = 0;
  const auto set = [&](const char* setting, int result) {
    if (result != 0 && failed_setting == nullptr) {
      failed_setting = setting;
      status = result;
    }
  };
  set("the snapshot length", pcap_set_snaplen(capture, CAPTURE_SNAPLEN));
  set("promiscuous mode", pcap_set_promisc(capture, CAPTURE_PROMISC));
  const bool buffered = ring_is_buffered(packet_count);
  set("the read timeout", pcap_set_timeout(capture, buffered ? BLOCK_TIMEOUT_MS : CAPTURE_TIMEOUT_MS));
  set("immediate mode", pcap_set_immediate_mode(capture, buffered ? 0 : 1));
  set("the buffer size", pcap_set_buffer_size(capture, ring_bytes(packet_count)));
  if (failed_setting != nullptr) {
    std::snprintf(errbuf.data(), errbuf.size(), "%s: couldn't set %s: %s", device, failed_setting,
                  pcap_statustostr(status));
    pcap_close(capture);
    return nullptr;
  }
  // pcap_setnonblock words its own failure in errbuf.
  if (pcap_setnonblock(capture, 1, errbuf.data()) == PCAP_ERROR) {
    std::array<char, PCAP_ERRBUF_SIZE> reason{};
    std::snprintf(reason.data(), reason.size(), "%s", errbuf.data());
    std::snprintf(errbuf.data(), errbuf.size(), "%s: couldn't set non-blocking mode: %.*s", device,
                  PCAP_ERRBUF_SIZE - 40, reason.data());
    pcap_close(capture);
    return nullptr;
  }
  // A positive status is a warning (promiscuous mode not supported, say),
  // which pcap_open_live lets pass too: worded as a failure would be, in
  // `errbuf`, and the capture goes on.
  status = pcap_activate(capture);
  if (status < 0) {
    describe_open_failure(errbuf, device, capture, status);
    pcap_close(capture);
    return nullptr;
  }
  errbuf[0] = '\0';
  if (status > 0) {
    describe_open_failure(errbuf, device, capture, status == PCAP_WARNING ? PCAP_ERROR : status);
  }
  return capture;
}

}  // namespace wirepry
