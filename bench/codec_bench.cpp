// Record codec throughput and latency on the records the relays and the
// control session use most.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "extender_protocol/extender_protocol.hpp"
#include "secsh/marshal.hpp"

namespace {

using namespace orv;
using namespace orv::extender_protocol;

UDPDatagram BigDatagram() {
  UDPDatagram d;
  d.Addr = "192.168.100.200:51234";
  d.Payload.resize(64 * 1024);
  // The cast keeps the low eight bits, so i = 9 gives 279 and stores 23. Because 31 is odd, each
  // run of 256 bytes holds every byte value once before the pattern repeats.
  for (size_t i = 0; i < d.Payload.size(); ++i) d.Payload[i] = static_cast<uint8_t>(i * 31);
  return d;
}

DialRequest Dial() {
  DialRequest r;
  r.ID = "6f1c2d3e-4a5b-6c7d-8e9f-0a1b2c3d4e5f";
  r.Network = "tcp";
  r.Address = "db-primary.internal.example:5432";
  return r;
}

StatusMessageRequest_v6 Status() {
  StatusMessageRequest_v6 m;
  m.ClientID = "client-0123456789";
  m.ClientVersion = "42.3-220";
  m.BuildDate = "2024-05-01T10:00:00+00:00";
  m.Status = "Extender is running";
  auto& d = m.StatusDetails;
  for (const char* p : {"/", "/var", "/opt/orvane"}) {
    // The braced int64_t makes the shift 64 bits wide: 40 << 30 is 42949672960, which a 32-bit int
    // cannot hold. The two sizes are 40 GiB and 100 GiB.
    d.DiskMountStatuses.push_back(MountPoints{p, int64_t{40} << 30, int64_t{100} << 30, secsh::Word(10)});
  }
  d.AvailableMemory = int64_t{3} << 30;
  d.TotalMemory = int64_t{8} << 30;
  d.HostOS = "linux";
  d.HostID = "4c4c4544-0042-3510-8052-b4c04f4e4332";
  d.HostName = "extender-01";
  d.HostArch = "x86_64";
  d.HostPlatform = "debian 12.5";
  d.ActiveConnections = 120;
  d.ExtenderUptime = 86400;
  d.SSHProxies = "ssh-proxy";
  d.RDPProxies = "rdp-proxy";
  d.ExtenderServices = "extender-service";
  // Copied from the outer message, so ClientVersion and BuildDate must be set on m before these
  // two lines run.
  d.ClientVersion = m.ClientVersion;
  d.BuildDate = m.BuildDate;
  d.GitVersion = "0123456789abcdef0123456789abcdef01234567";
  d.MaxInstances = 3;
  d.CookieRefreshInterval = 300;
  d.StatusDetailsRefreshInterval = 60;
  d.StatusMessage = "ok";
  d.DockerVersion = "24.0.7";
  return m;
}

template <class R>
secsh::Bytes Encoded(const R& r) {
  Result<secsh::Bytes> w = secsh::Marshal(r);
  // Callers use this to prepare input before their timed loop. A failed encode ends the program,
  // so no decode is ever timed on a missing record.
  if (!w.ok()) std::abort();
  return *w;
}

void BM_UDPDatagramEncode64K(benchmark::State& state) {
  const UDPDatagram d = BigDatagram();
  for (auto _ : state) {
    // The result is created and destroyed in each pass, so the cost of its buffer counts towards
    // the time, while building the datagram does not.
    Result<secsh::Bytes> w = secsh::Marshal(d);
    benchmark::DoNotOptimize(w);
  }
  // Counts payload bytes only, 65536 per pass; the address and the encoding's own bytes are left
  // out of the rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.Payload.size()));
}
BENCHMARK(BM_UDPDatagramEncode64K);

void BM_UDPDatagramDecode64K(benchmark::State& state) {
  const secsh::Bytes wire = Encoded(BigDatagram());
  for (auto _ : state) {
    // A new record per pass keeps a decode from reusing storage that the previous one filled.
    UDPDatagram d;
    if (secsh::Unmarshal(wire, d)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  // Must stay equal to the payload size set in BigDatagram, or the reported rate is wrong.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 1024);
}
BENCHMARK(BM_UDPDatagramDecode64K);

void BM_DialRequestEncode(benchmark::State& state) {
  const DialRequest r = Dial();
  for (auto _ : state) {
    Result<secsh::Bytes> w = secsh::Marshal(r);
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_DialRequestEncode);

// Into a reused buffer, as a transport that frames into its own buffer would.
void BM_DialRequestEncodeAppend(benchmark::State& state) {
  const DialRequest r = Dial();
  secsh::Bytes out;
  for (auto _ : state) {
    // MarshalAppend adds to what is already there, so without this the buffer would grow by one
    // record per pass.
    out.clear();
    if (secsh::MarshalAppend(out, r)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DialRequestEncodeAppend);

void BM_DialRequestDecode(benchmark::State& state) {
  const secsh::Bytes wire = Encoded(Dial());
  for (auto _ : state) {
    DialRequest r;
    if (secsh::Unmarshal(wire, r)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DialRequestDecode);

void BM_StatusMessageEncode(benchmark::State& state) {
  const StatusMessageRequest_v6 m = Status();
  size_t size = 0;
  for (auto _ : state) {
    Result<secsh::Bytes> w = secsh::Marshal(m);
    size = w->size();
    benchmark::DoNotOptimize(w);
  }
  // A plain counter, not a rate: it shows the encoded size of one message, as left by the last
  // pass.
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_StatusMessageEncode);

}  // namespace

BENCHMARK_MAIN();
