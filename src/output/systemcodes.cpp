// ERRLOG parts shared by the families: the report-time rule and the
// system codes of the storage status flags.
#include "output/output.h"

static const char *const SYSTEM_CODES[] = {
    "SYS_0001_No_USB",
    "SYS_0002_Save_USB_Fail",
    "SYS_0004_No_SD",
    "SYS_0008_Save_SD_Fail",
};

bool IsReportTime(uint32_t sys_flags, int hour, int minute)
{
    return sys_flags != 0 && hour % 2 == 0 && minute == 0;
}

int AppendSystemCodes(RecordBuffer &buf, uint32_t sys_flags)
{
    int ok = 1;
    for (int bit = 0; bit < 4; ++bit) {
        if (sys_flags & (1u << bit))
            ok &= buf.Appendf("<code>%s</code>", SYSTEM_CODES[bit]);
    }
    return ok;
}
