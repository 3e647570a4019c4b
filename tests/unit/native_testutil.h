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
    return req[1] == 0x03 ? (req[2] << 8) | req[3] : (req[8] << 8) | req[9];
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
