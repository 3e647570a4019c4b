// Record framing shared by the families' LOG, ERRLOG and ENV writers: the
// start tag from a record's identity and the cycle time, and the rule that
// a record goes into its buffer whole or not at all.
#include "output/output.h"

#include "services/services.h"

#include <cstdio>

int AppendRecordStart(RecordBuffer &buf, const RecordId &id, const struct tm &cycle)
{
    if (id.letter != 0)
        return buf.Appendf("<record dev_id=\"%lld\" date=\"%04d-%02d-%02d %02d:%02d:00\" sn=\"%c%s\">",
                           id.dev_id, cycle.tm_year + 1900, cycle.tm_mon + 1, cycle.tm_mday,
                           cycle.tm_hour, cycle.tm_min, id.letter, id.sn);
    return buf.Appendf("<record dev_id=\"%lld\" date=\"%04d-%02d-%02d %02d:%02d:00\" sn=\"%s\">",
                       id.dev_id, cycle.tm_year + 1900, cycle.tm_mon + 1, cycle.tm_mday,
                       cycle.tm_hour, cycle.tm_min, id.sn);
}

int EndRecord(RecordBuffer &buf, size_t mark, int ok, const char *kind, const char *op,
              const char *sn, const struct tm *now)
{
    if (ok && buf.Append("</record>"))
        return 1;
    // A cut record would spoil the whole slot file.
    buf.Rewind(mark);
    printf("%s buffer full, record of %s dropped\n", kind, sn);
    SaveLogf(now, "%s : buffer full, %s dropped", op, sn);
    return 0;
}
