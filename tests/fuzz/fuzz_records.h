// Checks of the native object's device table shared by the fuzz targets.
#pragma once

#include "native/cz655.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

// True when no serial is held by two of the first count records (free
// ones, with no serial, aside). Sorted rather than pair by pair, and the
// 16 characters taken as two words rather than compared as strings, which
// libFuzzer intercepts: the check must not cost more than the work it checks.
inline bool SerialsUnique(const CZ655 &z, int count)
{
    std::pair<uint64_t, uint64_t> keys[DEVICE_COUNT];
    int n = 0;
    for (int i = 0; i < count && i < DEVICE_COUNT; ++i) {
        const char *sn = z.m_devices[i].m_Sn;
        if (sn[0] == '\0')
            continue;
        char text[16] = {};
        memcpy(text, sn, strnlen(sn, sizeof text));
        memcpy(&keys[n].first, text, 8);
        memcpy(&keys[n].second, text + 8, 8);
        ++n;
    }
    std::sort(keys, keys + n);
    return std::adjacent_find(keys, keys + n) == keys + n;
}
