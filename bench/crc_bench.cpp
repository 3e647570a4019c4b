// CRC-16 throughput and the answer search over a full receive buffer, each
// against the plainest correct alternative.
#include "seriallink/seriallink.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <vector>

namespace {

// Bit-at-a-time CRC-16/MODBUS, in the codec's byte order.
int BitwiseCRC(const uint8 *data, int len)
{
    unsigned crc = 0xFFFF;
    for (int k = 0; k < len; ++k) {
        crc ^= data[k];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return (int)(((crc & 0xFF) << 8) | (crc >> 8));
}

// The same search for a read answer (code 0x03, length byte + 5), with the
// bitwise CRC: what one would write without the table.
int BitwiseFind(const uint8 *buf, int len, uint8 addr, uint8 fcode)
{
    for (int i = 0; i < len - 6; ++i) {
        if (buf[i] != addr || buf[i + 1] != fcode)
            continue;
        int flen = buf[i + 2] + 5;
        if (flen > len - i)
            continue;
        int crc = BitwiseCRC(buf + i, flen - 2);
        if (buf[i + flen - 2] == (uint8)(crc >> 8) && buf[i + flen - 1] == (uint8)crc)
            return i;
    }
    return -1;
}

std::vector<uint8> Noise(size_t n)
{
    std::vector<uint8> b(n);
    srand(655);
    for (uint8 &v : b)
        v = (uint8)(rand() & 0xFF);
    return b;
}

// 4096 bytes ending in a 7-byte read answer of slave 1. Random noise seldom
// looks like a candidate; "candidates" repeats 01 03 F0 so every third
// position starts a would-be 245-byte answer whose CRC must be checked.
std::vector<uint8> Gathered(bool candidates)
{
    std::vector<uint8> b = Noise(RESPOND_SIZE);
    if (candidates)
        for (size_t k = 0; k + 3 <= b.size(); k += 3) {
            b[k] = 0x01;
            b[k + 1] = 0x03;
            b[k + 2] = 0xF0;
        }
    uint8 *f = b.data() + RESPOND_SIZE - 7;
    const uint8 answer[] = {0x01, 0x03, 0x02, 0x09, 0x29};
    for (int k = 0; k < 5; ++k)
        f[k] = answer[k];
    MakeReadDataCRC(f, 7);
    return b;
}

void BM_CalculateCRC(benchmark::State &state)
{
    std::vector<uint8> data = Noise((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(CalculateCRC(data.data(), (int)data.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BitwiseCRC(benchmark::State &state)
{
    std::vector<uint8> data = Noise((size_t)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(BitwiseCRC(data.data(), (int)data.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_FindFrame(benchmark::State &state)
{
    std::vector<uint8> buf = Gathered(state.range(0) != 0);
    int at = -1;
    for (auto _ : state) {
        int len = 0;
        at = FindFrame(buf.data(), (int)buf.size(), 0x01, 0x03, &len);
        benchmark::DoNotOptimize(at);
    }
    if (at != RESPOND_SIZE - 7)
        state.SkipWithError("frame not found at the end");
    state.SetBytesProcessed(state.iterations() * RESPOND_SIZE);
}

void BM_BitwiseFind(benchmark::State &state)
{
    std::vector<uint8> buf = Gathered(state.range(0) != 0);
    int at = -1;
    for (auto _ : state) {
        at = BitwiseFind(buf.data(), (int)buf.size(), 0x01, 0x03);
        benchmark::DoNotOptimize(at);
    }
    if (at != RESPOND_SIZE - 7)
        state.SkipWithError("frame not found at the end");
    state.SetBytesProcessed(state.iterations() * RESPOND_SIZE);
}

}  // namespace

BENCHMARK(BM_CalculateCRC)->Arg(8)->Arg(256)->Arg(4096);
BENCHMARK(BM_BitwiseCRC)->Arg(8)->Arg(256)->Arg(4096);
// Argument 0: random noise; 1: a candidate frame every third byte.
BENCHMARK(BM_FindFrame)->Arg(0)->Arg(1);
BENCHMARK(BM_BitwiseFind)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
