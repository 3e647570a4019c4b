// Test helpers for the families on a Modbus-RTU line: a slave that answers
// reads from a register map, on a packet line.
#pragma once

#include "packetline.h"

#include <map>

typedef std::map<int, int> RegisterMap;

// A Modbus read answer: slave, code, byte count, the words, CRC.
inline Bytes ReadAnswer(uint8 slave, uint8 fcode, const std::vector<int> &words)
{
    Bytes b = {slave, fcode, (uint8)(2 * words.size())};
    for (int w : words) {
        b.push_back((uint8)(w >> 8));
        b.push_back((uint8)(w & 0xFF));
    }
    return WithCRC(b);
}

// The read request a family sends: slave, code, start, count, CRC.
inline Bytes ReadRequest(uint8 slave, uint8 fcode, int start, int count)
{
    return WithCRC({slave, fcode, (uint8)(start >> 8), (uint8)(start & 0xFF),
                    (uint8)(count >> 8), (uint8)(count & 0xFF)});
}

// Answers reads with code fcode addressed to slave from *regs (looked up at
// each request, so a test may change it); a read of a register the map
// lacks, and anything else, goes unanswered.
inline Responder MapResponder(uint8 slave, uint8 fcode, const RegisterMap *regs)
{
    return [slave, fcode, regs](const Bytes &req) {
        if (req.size() != 8 || req[0] != slave || req[1] != fcode)
            return std::vector<Bytes>{};
        int start = (req[2] << 8) | req[3], count = (req[4] << 8) | req[5];
        std::vector<int> words;
        for (int a = start; a < start + count; ++a) {
            auto it = regs->find(a);
            if (it == regs->end())
                return std::vector<Bytes>{};
            words.push_back(it->second);
        }
        return std::vector<Bytes>{ReadAnswer(slave, fcode, words)};
    };
}
