// The native family's generation-2 coordinator commands and the helpers its
// files share: register words, device codes and table indexes, the
// version-2 read frame, energies and serial text.
#pragma once

#include "native/registers.h"
#include "services/services.h"

int MySyncOffLineQuery(int fd, uint8 addr, uint8 slots, uint8 *buf, int len);
int MyOffLineQuery(int fd, uint8 addr, uint8 *buf, int len);
void RemoveRegisterQuery(int fd, uint8 addr);
void SendAllocatedAddress(int fd, const uint8 *sn, uint8 addr);
int MyAssignAddress(int fd, const uint8 *sn, uint8 addr);

// Register i of a block's data bytes (high byte first).
inline int RegisterWord(const uint8 *data, int i)
{
    return (data[2 * i] << 8) | data[2 * i + 1];
}

// The device code rule: "MI" up to 9, "Hybrid" above.
inline const char *DeviceKind(int device)
{
    return device <= MI_DEVICE_LIMIT ? "MI" : "Hybrid";
}

inline bool ValidDeviceIndex(int index)
{
    return index >= 0 && index < DEVICE_COUNT;
}

// An energy carried as a high and a low word: 100 kWh and 0.01 kWh counts.
inline double EnergyKWh(int high, int low)
{
    return high * 100.0 + low / 100.0;
}

// Serial text <-> bytes. Reading stops at the first pair that is not two
// hexadecimal digits; the bytes not read stay 0. Returns the bytes read.
int SerialBytes(const char *text, uint8 *sn, int count);
void SerialText(const uint8 *sn, char *text);  // 16 characters and a NUL
