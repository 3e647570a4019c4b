// The operator request files over any content, carried out whole against
// a line that plays the rest of the input: "/tmp/TODOList" (RunTODOList)
// and, built with WL_CHANGED, "/tmp/WL_Changed" (RunWhiteListChanged).
//   [records in use, 0..7] [file length:2] [file] [line...]
// A "ClearAll" in the file would end the process as it must; it is made
// an unknown type here.
#include "fuzz_records.h"
#include "fuzz_support.h"

#include "native/cz655.h"

#include <cstring>
#include <vector>

#ifdef WL_CHANGED
static const char FILE_NAME[] = "/tmp/WL_Changed";
static const char CLAIMED[] = "/tmp/.dlz655-WL_Changed";
#else
static const char FILE_NAME[] = "/tmp/TODOList";
static const char CLAIMED[] = "/tmp/.dlz655-TODOList";
#endif

// Hybrids, micro-inverters, one off line, one freed record: the seeds name them.
static const char *const KNOWN[] = {"00000C0312345678", "0000000112345678", "00000C0587654321",
                                    "", "0000000312345678", "00000C0711111111",
                                    "0000000222222222"};
static const int CODES[] = {0x0110, 1, 0x0110, -2, 3, 0x0112, 2};

void FuzzOne(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    int records = in.Byte() % 8;
    size_t len = (size_t)in.Word();
    if (len > in.RestSize())
        len = in.RestSize();
    std::vector<uint8_t> file(in.Rest(), in.Rest() + len);
    for (size_t k = 0; k + 8 <= file.size(); ++k) {
        // The first byte alone first: libFuzzer intercepts every memcmp.
        if (file[k] == 'C' && memcmp(&file[k], "ClearAll", 8) == 0)
            file[k] = 'c';
    }
    WriteSandboxFile(FILE_NAME, file.data(), file.size());
    PlayLine(in.Rest() + len, in.RestSize() - len);

    KeptObject<CZ655> z;
    z->GetLocalTime();
    z->m_fd = NullPort();
    z->m_cfg.m_delay_time_1 = z->m_cfg.m_delay_time_2 = 200000;
    z->m_plcver = 2;
    for (int i = 0; i < records; ++i) {
        snprintf(z->m_devices[i].m_Sn, SN_TEXT, "%s", KNOWN[i]);
        z->m_devices[i].m_Device = CODES[i];
        z->m_devices[i].m_Online = i == 2 ? 0 : 1;
    }
    z->m_snCount = records;

#ifdef WL_CHANGED
    int r = z->RunWhiteListChanged();
    // At most one record per line, and none past the usable ones.
    FUZZ_CHECK(z->m_snCount >= records && z->m_snCount <= z->m_usable);
    for (int i = 0; i < z->m_snCount; ++i) {
        const DeviceRecord &d = z->m_devices[i];
        FUZZ_CHECK(d.m_Addr == i + 1);
        // Only the serial form goes into a record (and so into the files).
        FUZZ_CHECK(d.m_Sn[0] == '\0' || SerialTextValid(d.m_Sn));
    }
    FUZZ_CHECK(SerialsUnique(*z, z->m_snCount));
#else
    int r = z->RunTODOList();
    FUZZ_CHECK(z->m_snCount == records);
    FUZZ_CHECK(strnlen(z->m_req_sn, sizeof z->m_req_sn) < sizeof z->m_req_sn);
#endif
    FUZZ_CHECK(r == 1);
    // Carried out and gone, whatever was in it.
    FUZZ_CHECK(!HostExists(FILE_NAME) && !HostExists(CLAIMED));
}
