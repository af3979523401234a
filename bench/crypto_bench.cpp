// Throughput of the packet cipher (Shannon) and of the audio cipher (AES-128-CTR through
// CryptoMbedTLS) on buffers of the size OpenSSL's speed test uses.
#include <benchmark/benchmark.h>

#include <vector>

#include "FennCrypto.h"
#include "Shannon.h"

namespace {

void BM_ShannonEncrypt(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  std::vector<uint8_t> mac(4);
  Shannon s;
  s.key(std::vector<uint8_t>(32, 0x11));
  uint32_t n = 0;
  for (auto _ : state) {
    // A new nonce opens each packet and finish closes it with the MAC, so all three calls are
    // timed. The counter goes in big-endian: 258 becomes 0, 0, 1, 2.
    s.nonce({uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    s.encrypt(data);
    s.finish(mac);
    n++;
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(mac.data());
  }
  // Only the buffer counts towards throughput; the 4 MAC bytes add time but no bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ShannonEncrypt)->Arg(16384)->Arg(1024);

void BM_Aes128Ctr(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5a);
  const std::vector<uint8_t> key(16, 0x22);
  std::vector<uint8_t> counter(16, 0);
  CryptoMbedTLS crypto;
  for (auto _ : state) {
    crypto.aesCTRXcrypt(key, counter, data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// At 1024 bytes, the fixed cost of a call weighs 16 times as much per byte as at 16384.
BENCHMARK(BM_Aes128Ctr)->Arg(16384)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
