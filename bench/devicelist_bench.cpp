// CPU time of one device-list save of a full native plant: 253 two-channel
// micro-inverters, then 253 hybrid inverters, each with its LOG and ERRLOG
// records in the buffers as a polling cycle leaves them. SaveDeviceList is
// timed, and its record look-ups alone: a scan of the buffer per entry
// (FindRecord from the buffer's start, as each entry's part is defined)
// against FindRecords with all entries at once. The records are written
// once beforehand.
//   build/devicelist_bench [passes]
// On the gateway's CPU, under qemu-user (the library from the musl tree
// build-mipsel/; the same CPU and defines as the library):
//   tools/zig/mipsel-linux-musl-c++ -mcpu=mips32r2+soft_float -std=c++17 -Os -static
//       -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Isrc bench/devicelist_bench.cpp
//       build-mipsel/libdlz655core.a -o /tmp/dlbench
//   qemu-mipsel-static -cpu 24Kc /tmp/dlbench 5
#include "native/cz655.h"

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <initializer_list>
#include <memory>
#include <time.h>

static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

static double CpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    int passes = argc > 1 ? atoi(argv[1]) : 20;
    if (passes < 1)
        passes = 1;
    char root[] = "/tmp/dlz655-bench-XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 1;
    setenv("DLZ655_ROOT", root, 1);
    HostMkdir("/tmp", 0755);
    // The console lines of the writers would swamp the figures.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 1;

    std::unique_ptr<CZ655> cz(new CZ655);
    cz->m_cycle_year = 2024 - 1900;
    cz->m_cycle_mon = 2;
    cz->m_cycle_day = 5;
    cz->m_cycle_hour = 14;
    cz->m_out.m_paths.m_sys_flags = 0xF;  // report time: every device gets an ERRLOG record
    for (bool hybrid : {false, true}) {
        cz->m_out.m_log_buf.Clear();
        cz->m_out.m_errlog_buf.Clear();
        for (int i = 0; i < DEVICE_COUNT; ++i) {
            DeviceRecord &d = cz->m_devices[i];
            snprintf(d.m_Sn, sizeof d.m_Sn, "00000C03%08X", 0x12340000 + i);
            d.m_Device = hybrid ? 12 : 0;
            d.m_Online = 1;
            d.m_FWVer = 1;
            cz->m_mi_power.Error_Code1 = 0x6000;
            cz->m_hy_rt.Error_Code = 17;
            cz->WriteLogXML(i);
            cz->WriteErrorLogXML(i);
        }
        cz->m_snCount = DEVICE_COUNT;
        double start = CpuSeconds();
        for (int pass = 0; pass < passes; ++pass)
            cz->SaveDeviceList(true, true);
        double cpu = (CpuSeconds() - start) / passes;
        fprintf(stderr, "253 %s: LOG buffer %zu bytes, ERRLOG buffer %zu bytes, device list %ld bytes\n",
                hybrid ? "hybrid inverters" : "two-channel micro-inverters",
                cz->m_out.m_log_buf.Length(), cz->m_out.m_errlog_buf.Length(),
                HostFileSize("/tmp/DeviceList"));
        fprintf(stderr, "SaveDeviceList CPU time per call %.3f ms (%d calls)\n", cpu * 1000, passes);

        const char *texts[2] = {cz->m_out.m_log_buf.Text(), cz->m_out.m_errlog_buf.Text()};
        const char *keys[2][DEVICE_COUNT];
        for (int i = 0; i < DEVICE_COUNT; ++i) {
            keys[0][i] = cz->m_devices[i].m_Sn + 1;
            keys[1][i] = cz->m_devices[i].m_Sn;
        }
        size_t found = 0;
        start = CpuSeconds();
        for (int pass = 0; pass < passes; ++pass) {
            for (int t = 0; t < 2; ++t) {
                for (int i = 0; i < DEVICE_COUNT; ++i) {
                    size_t len = 0, len_b = 0;
                    const char *rec = FindRecord(texts[t], texts[t], keys[t][i], &len);
                    if (rec != nullptr)
                        found += len + (FindRecord(texts[t], rec + len - 9, keys[t][i], &len_b)
                                            ? len_b : 0);
                }
            }
        }
        double scan = (CpuSeconds() - start) / passes;
        size_t found_at_once = 0;
        start = CpuSeconds();
        for (int pass = 0; pass < passes; ++pass) {
            for (int t = 0; t < 2; ++t) {
                RecordSpan spans[DEVICE_COUNT];
                FindRecords(texts[t], keys[t], DEVICE_COUNT, spans);
                for (const RecordSpan &sp : spans)
                    found_at_once += sp.rec != nullptr ? sp.len + (sp.rec_b ? sp.len_b : 0) : 0;
            }
        }
        double at_once = (CpuSeconds() - start) / passes;
        fprintf(stderr, "look-ups per list: scan per entry %.3f ms, all entries at once %.3f ms%s\n",
                scan * 1000, at_once * 1000, found == found_at_once ? "" : " (FOUND DIFFERENT RECORDS)");
    }
    nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
