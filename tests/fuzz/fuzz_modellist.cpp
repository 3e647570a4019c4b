// The model-list reader (GetModelList) over any file content, and the
// roster print that follows it every cycle.
#include "fuzz_support.h"

#include "supervisor/roster.h"

#include <cstring>

void FuzzOne(const uint8_t *data, size_t size)
{
    WriteSandboxFile("/usr/home/ModelList", data, size);
    memset(MList, 0, sizeof MList);
    FUZZ_CHECK(GetModelList() == 1);
    for (const MListRecord &rec : MList) {
        if (rec.Addr <= 0) {
            FUZZ_CHECK(rec.devid == 0 && rec.port == 0 && rec.model[0] == '\0');
            continue;
        }
        FUZZ_CHECK(rec.port >= 1 && rec.port <= PORT_COUNT);
        // The native family counts its bus addresses up from the DEVID.
        FUZZ_CHECK(rec.devid >= 1 && rec.devid <= 253);
        FUZZ_CHECK(memchr(rec.model, '\0', sizeof rec.model) != nullptr);
    }
    Show_State();
}
