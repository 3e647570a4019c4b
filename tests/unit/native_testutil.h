// Answers of the maker's devices for tests of the native reads: version-2
// and version-3 register answers and the blocks of a micro-inverter.
#pragma once

#include "coordinator_testutil.h"

// Answer to a version-2 read: address, 0x03, byte count, the words, CRC.
inline Bytes V2Answer(uint8 addr, const std::vector<int> &words)
{
    Bytes b = {addr, 0x03, (uint8)(2 * words.size())};
    for (int w : words) {
        b.push_back((uint8)(w >> 8));
        b.push_back((uint8)(w & 0xFF));
    }
    return WithCRC(b);
}

// Answer to a version-3 read: 0x01, the code, total length, six header
// bytes, the words, CRC.
inline Bytes V3Answer(const std::vector<int> &words, uint8 code = 0x33)
{
    Bytes b = {0x01, code, (uint8)(9 + 2 * words.size() + 2), 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    for (int w : words) {
        b.push_back((uint8)(w >> 8));
        b.push_back((uint8)(w & 0xFF));
    }
    return WithCRC(b);
}

// Start register of a version-2 (byte 1 0x03) or version-3 read request.
inline int StartRegister(const Bytes &req)
{
    if (req.size() >= 4 && req[1] == 0x03)
        return (req[2] << 8) | req[3];
    // Other frames (a removal, an allocation) are too short or name no register.
    return req.size() >= 10 ? (req[8] << 8) | req[9] : -1;
}

// The identification block: Customer, Model, SN Hi, SN Lo, Years, Month,
// Data, Device, (not kept), FW VER.
inline std::vector<int> IdWords(int device)
{
    return {0x0003, 0x0001, 0x1234, 0xABCD, 2023, 7, 9, device, 0xEEEE, 0x0102};
}

// The power block, each stored word distinct and the five registers that
// are not kept marked 0xEEEE. Total_EacH 12, Total_EacL 3456.
inline std::vector<int> PowerWords()
{
    std::vector<int> w(33);
    for (int i = 0; i < 33; ++i)
        w[i] = 0x8000 + i;  // above 0x7FFF: taken as unsigned
    for (int skipped : {6, 9, 12, 18, 22})
        w[skipped] = 0xEEEE;
    w[10] = 12;
    w[11] = 3456;
    return w;
}

// ---- hybrid inverters ----------------------------------------------------------

// Register values of a hybrid inverter's blocks by start register; every
// word distinct where it matters.
struct HybridBlocks {
    std::vector<int> id = {1,      0x2103, 0x1234, 0x5678, 2023,   4,      21,
                           0x0110, 0x0203, 7,      0x0105, 0xEEEE, 0x0007, 0x0201};
    std::vector<int> rtc = {10, 9, 8, 5, 3, 2024};
    std::vector<int> rs = {5, 22, 30, 6, 15, 2, 3, 50, 460, 548, 20, 35, 602, 615, 46};
    std::vector<int> rrs = {1, 30, 28, 15, 215, 9, 40};
    std::vector<int> rt = std::vector<int>(48, 0);
    std::vector<int> rt2 = {0, 0};
    std::vector<int> bms = {5124, 1530, 86, 31, 212, 0x11, 0x0102, 16, 5, 3342, 3311, 9600};

    HybridBlocks()
    {
        for (int i = 0; i < 48; ++i)
            rt[i] = 100 + i;
        for (int error : {35, 36, 37, 43})  // the error records and Error_Code: none
            rt[error] = 0;
    }

    // The words a read of count registers from start gets; empty for none.
    std::vector<int> Read(int start, int count) const
    {
        const std::pair<int, const std::vector<int> *> blocks[] = {
            {0x0001, &id}, {0x0040, &rtc}, {0x0090, &rs}, {0x00A0, &rrs},
            {0x00B0, &rt}, {0x00F0, &rt2}, {0x0200, &bms}};
        for (const auto &b : blocks)
            if (b.first == start && (int)b.second->size() == count)
                return *b.second;
        if (start >= 0x0238 && start + count <= 0x05B8 && count == 28) {
            std::vector<int> w(28);
            for (int k = 0; k < 28; ++k)
                w[k] = (start + k) ^ 0xA000;  // each register its own value
            return w;
        }
        return {};
    }
};

// The 8-byte acknowledgement of a block write: its first six bytes, CRC.
inline Bytes WriteAck(const Bytes &request)
{
    return WithCRC(Bytes(request.begin(), request.begin() + 6));
}
