// Host time of the AES engine's three uses, each with the key (and the
// auxiliary block) written before the call as the firmware does, so the key
// schedule rebuilt on every call is part of the figure: one ECB block (the
// random pool, the ping-slot offset), a MIC over 64 bytes (the longest
// frame MIC), counter mode over 51 bytes (a full application payload).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "oskelo.h"

namespace {

constexpr std::array<u1_t, 16> KEY = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                      0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr std::array<u1_t, 16> AUX = {0x49, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0, 0, 0, 0, 0x40};

void run(benchmark::State& state, u1_t mode, unsigned len)
{
    std::array<u1_t, 64> buf{};
    for (auto _ : state) {
        std::memcpy(AESkey, KEY.data(), KEY.size());
        std::memcpy(AESaux, AUX.data(), AUX.size());
        benchmark::DoNotOptimize(os_aes(mode, buf.data(), u2_t(len)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * len);
}

void BM_AesEcbBlock(benchmark::State& state)
{
    run(state, AES_ENC, 16);
}

void BM_AesMic64(benchmark::State& state)
{
    run(state, AES_MIC, 64);
}

void BM_AesCtr51(benchmark::State& state)
{
    run(state, AES_CTR, 51);
}

} // namespace

BENCHMARK(BM_AesEcbBlock);
BENCHMARK(BM_AesMic64);
BENCHMARK(BM_AesCtr51);
