// The INI settings reader (initenv) over any file content.
#include "fuzz_support.h"

#include "services/services.h"

#include <cstdio>

static const char INI[] = "/usr/home/Z655.ini";

void FuzzOne(const uint8_t *data, size_t size)
{
    WriteSandboxFile(INI, data, size);
    // initenv dumps the dictionary to standard error, which libFuzzer uses.
    static FILE *quiet = fopen("/dev/null", "w");
    FILE *err = stderr;
    if (quiet != nullptr)
        stderr = quiet;
    int r = initenv(INI);
    stderr = err;
    FUZZ_CHECK(r == 0 || r == -1);
    if (r != 0)
        return;
    FUZZ_CHECK(g_global.g_delay3 > 0);
    // Both address texts end inside their fields.
    FUZZ_CHECK(g_dlData[DLDATA_EXTERNAL_IP - 1] == 0 && g_dlData[DLDATA_SIZE - 1] == 0);
}
