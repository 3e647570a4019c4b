// The white-list file readers over any file content: generation 2
// (LoadWhiteList, serials by position) and, built with WHITELIST_V3,
// generation 3 (LoadWhiteListV3, serials matched against the table).
#include "fuzz_support.h"

#include "native/cz655.h"

#include <cstring>

#ifdef WHITELIST_V3
static const char FILE_NAME[] = "/usr/home/White-List_V3.txt";
#else
static const char FILE_NAME[] = "/usr/home/White-List.txt";
#endif

// The table the generation-3 file is matched against (the seeds use them).
static const char *const KNOWN[] = {"0102030405060708", "1112131415161718", "A1A2A3A4A5A6A7A8"};
enum { KNOWN_COUNT = 3 };

void FuzzOne(const uint8_t *data, size_t size)
{
    WriteSandboxFile(FILE_NAME, data, size);
    KeptObject<CZ655> z;
    z->GetLocalTime();
    for (int i = 0; i < KNOWN_COUNT; ++i)
        memcpy(z->m_devices[i].m_Sn, KNOWN[i], SN_TEXT);
    z->m_snCount = KNOWN_COUNT;
#ifdef WHITELIST_V3
    int r = z->LoadWhiteListV3();
    FUZZ_CHECK(z->m_wl_count >= 0 && z->m_wl_count <= WHITELIST_SIZE);
    // Only the records in use may be touched.
    for (int i = KNOWN_COUNT; i < DEVICE_COUNT; ++i)
        FUZZ_CHECK(z->m_devices[i].m_Device == -2 && z->m_devices[i].m_ok_time == 0);
#else
    int r = z->LoadWhiteList();
    FUZZ_CHECK(z->m_wl_count >= 0 && z->m_wl_count <= DEVICE_COUNT);
    if (r == 1) {
        // A list that passed its checksum test is one the registration may use.
        int sum = 0;
        for (int k = 0; k < SN_BYTES * z->m_wl_count; ++k)
            sum += z->arySNobj[k];
        FUZZ_CHECK(sum == z->m_wl_checksum);
    }
#endif
    FUZZ_CHECK(r == 0 || r == 1);
}
