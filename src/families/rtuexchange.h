// The register read of the families that sit on a port themselves
// (CyberPower inverters, ADtek sensors): one request, up to three attempts,
// each outcome on the console and in the system log.
#pragma once

#include "services/services.h"

#include <ctime>

// What one read asks for and how it is reported.
struct RtuRead {
    const char *family;  // log prefix: "CyberPower", "ADtek"
    const char *name;    // operation: "GetSN"
    uint8 fcode;         // 0x04 input registers, 0x03 holding registers
    int reg;             // first register
    int count;           // registers
    // The family's collector (GetCyberPowerRespond, GetADtekRespond).
    uint8 *(*collect)(int fd, int size, int delay_us);
};

enum { RTU_ATTEMPTS = 3 };

// Sends the read to slave on fd; each attempt waits delay_us before it
// collects. The answer's data bytes (2 * count of them), or null after
// RTU_ATTEMPTS attempts without an answer of exactly that many registers.
// Log lines carry log_time.
const uint8 *RtuReadRegisters(int fd, int slave, const RtuRead &how, int delay_us,
                              const struct tm *log_time);
