// Framing of control messages: type byte and length in front of a payload,
// and the split on the way in.
#include <benchmark/benchmark.h>

#include <string>

#include "extenderutil/framing.hpp"

namespace {

void BM_FrameControlMessage(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::string framed = orv::extenderutil::FrameControlMessage(16, payload);
    benchmark::DoNotOptimize(framed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameControlMessage)->Arg(32)->Arg(65536);

void BM_ParseControlMessage(benchmark::State& state) {
  const std::string framed = orv::extenderutil::FrameControlMessage(
      16, std::string(static_cast<size_t>(state.range(0)), 'x'));
  for (auto _ : state) {
    std::string copy = framed;  // a read hands over its buffer; parsing works in place
    uint8_t type = 0;
    orv::Error e = orv::extenderutil::ParseControlMessage(copy, type);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseControlMessage)->Arg(32)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
