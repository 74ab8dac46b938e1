// Per-frame cost of the report, in process: frames of several payload sizes
// and a realistic mix, appended to the output buffer and written to /dev/null
// as it fills, as in a capture.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

#include "report/packet_report.h"
#include "support/frames.h"

namespace {

using wirepry::test::frame_bytes;

// The byte pattern repeats only after 256 bytes, since 37 is odd; at i = 7 the sum 270 wraps to
// 14.
frame_bytes frame_with_payload(std::size_t size) {
  wirepry::test::udp_datagram datagram;
  datagram.payload.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    datagram.payload[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  return wirepry::test::build_udp_frame(datagram);
}

std::size_t report_size(const frame_bytes& frame) {
  return wirepry::test::capture_output([&](wirepry::report_text& out) { wirepry::append_packet_report(out, 1, frame); })
      .size();
}

// Report sizes are summed before the timed loop, so that measuring them costs the benchmark
// nothing. Each is taken as packet number 1, while the loop's numbers go on rising across rounds.
void run(benchmark::State& state, const std::vector<frame_bytes>& frames) {
  const int sink = open("/dev/null", O_WRONLY);
  // Static, so every call shares one buffer; start_text must point it at the newly opened sink
  // before anything is appended.
  static wirepry::report_text out;
  wirepry::start_text(out, sink);
  std::size_t output = 0;
  for (const auto& frame : frames) {
    output += report_size(frame);
  }
  std::uint64_t number = 1;
  for (auto _ : state) {
    for (const auto& frame : frames) {
      wirepry::append_packet_report(out, number++, frame);
    }
    benchmark::DoNotOptimize(out.used);
  }
  // What is still buffered needs the descriptor, so this comes before close.
  wirepry::flush_text(out);
  close(sink);
  const auto rounds = static_cast<std::int64_t>(state.iterations());
  // An item is one frame: ten rounds of the 1,200-frame mix count as 12,000.
  state.SetItemsProcessed(rounds * static_cast<std::int64_t>(frames.size()));
  state.SetBytesProcessed(rounds * static_cast<std::int64_t>(output));
}

void BM_Report(benchmark::State& state) { run(state, {frame_with_payload(static_cast<std::size_t>(state.range(0)))}); }
BENCHMARK(BM_Report)->Arg(0)->Arg(18)->Arg(512)->Arg(1472);

void BM_ReportMix(benchmark::State& state) {
  // The fixed seed gives every call the same frames in the same order.
  std::mt19937 random(1);
  std::vector<frame_bytes> frames;
  for (int i = 0; i < 1200; ++i) {
    // Of twelve equally likely picks, 0 to 6 give 18 bytes, 7 to 10 give 548 and 11 gives 1472.
    const int pick = std::uniform_int_distribution<int>(0, 11)(random);
    frames.push_back(frame_with_payload(pick < 7 ? 18 : pick < 11 ? 548 : 1472));
  }
  run(state, frames);
}
BENCHMARK(BM_ReportMix);

}  // namespace

BENCHMARK_MAIN();
