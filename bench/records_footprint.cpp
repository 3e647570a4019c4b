// Sizes, CPU time and peak memory of the record writing of a full native
// plant: 253 two-channel micro-inverters, then 253 hybrid inverters, with
// every register at its largest value (inside the limits the records
// apply), every error bit and every status flag set at a report time, so
// every record is as long as it can be. One pass writes the LOG and ERRLOG
// records, saves the three slot files, the MIList and the device list, as
// the end of a polling cycle does (the device reads themselves are not
// part of it); the records that reached the slot files are counted.
//   build/records_footprint [passes]
#include "native/cz655.h"

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <initializer_list>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

static double CpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Fills the table with 253 devices of one kind whose records are as long
// as they can be.
static void FillPlant(CZ655 &cz, bool hybrid)
{
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        DeviceRecord &d = cz.m_devices[i];
        snprintf(d.m_Sn, sizeof d.m_Sn, "FFFFFFFFFFFF%04X", i);
        d.m_Device = hybrid ? 0xFFFF : 0;
        d.m_Online = 1;
        d.m_FWVer = 0x7FFFFFFF;
    }
    cz.m_snCount = DEVICE_COUNT;
    auto fill = [](void *block, size_t size, int value) {
        int *f = static_cast<int *>(block);
        for (size_t k = 0; k < size / sizeof(int); ++k)
            f[k] = value;
    };
    fill(&cz.m_mi_power, sizeof cz.m_mi_power, 65535);
    if (!hybrid)
        return;
    fill(&cz.m_hy_id, sizeof cz.m_hy_id, 65535);
    fill(&cz.m_hy_rs, sizeof cz.m_hy_rs, 65535);
    fill(&cz.m_hy_rrs, sizeof cz.m_hy_rrs, 65535);
    fill(&cz.m_hy_rt, sizeof cz.m_hy_rt, 65535);
    fill(&cz.m_hy_bms, sizeof cz.m_hy_bms, 65535);
    HybridRTInfo &r = cz.m_hy_rt;
    r.Load_Power = r.Grid_Power = r.PBat = -32768;
    // Just inside every limit, so that every tag is written.
    r.PV1_Voltage = r.PV2_Voltage = r.Load_Voltage = r.Battery_SOC = 9999;
    r.Invert_Frequency = r.Grid_Frequency = 9999;
}

// Occurrences of what in a file, read in pieces (the figures are not to
// include a copy of the file).
static int Count(const char *logical, const char *what)
{
    FILE *fp = HostOpen(logical, "rb");
    if (fp == nullptr)
        return -1;
    const size_t keep = strlen(what) - 1;
    char text[65536 + 64];
    size_t have = 0;
    int count = 0;
    for (;;) {
        size_t n = fread(text + have, 1, sizeof text - 1 - have, fp);
        if (n == 0)
            break;
        have += n;
        text[have] = '\0';
        for (const char *p = strstr(text, what); p != nullptr; p = strstr(p + 1, what))
            ++count;
        // A match across the cut is found with the next piece.
        size_t tail = have < keep ? have : keep;
        memmove(text, text + have - tail, tail);
        have = tail;
    }
    fclose(fp);
    return count;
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
    for (const char *d : {"/tmp", "/tmp/test", "/tmp/test/XML", "/tmp/test/XML/LOG",
                          "/tmp/test/XML/LOG/20240305", "/tmp/test/XML/ERRLOG",
                          "/tmp/test/XML/ERRLOG/20240305", "/tmp/test/XML/ENV",
                          "/tmp/test/XML/ENV/20240305"})
        HostMkdir(d, 0755);
    // The console lines of the writers would swamp the figures.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 1;

    std::unique_ptr<CZ655> cz(new CZ655);
    cz->m_now = {};
    cz->m_now.tm_year = cz->m_cycle_year = 2024 - 1900;
    cz->m_now.tm_mon = cz->m_cycle_mon = 2;
    cz->m_now.tm_mday = cz->m_cycle_day = 5;
    cz->m_now.tm_hour = cz->m_cycle_hour = 14;
    cz->m_tm = &cz->m_now;
    cz->m_cfg.m_com_port = 1;
    snprintf(cz->m_out.m_paths.m_log_path, PATH_SIZE, "/tmp/test/XML/LOG/20240305");
    snprintf(cz->m_out.m_paths.m_errlog_path, PATH_SIZE, "/tmp/test/XML/ERRLOG/20240305");
    snprintf(cz->m_out.m_paths.m_env_path, PATH_SIZE, "/tmp/test/XML/ENV/20240305");
    cz->m_out.m_paths.m_sys_flags = 0xF;

    for (bool hybrid : {false, true}) {
        FillPlant(*cz, hybrid);
        double start = CpuSeconds();
        for (int pass = 0; pass < passes; ++pass) {
            cz->m_out.m_log_buf.Clear();
            cz->m_out.m_errlog_buf.Clear();
            cz->SetLogXML();
            cz->SetErrorLogXML();
            cz->SetEnvXML();
            for (int i = 0; i < DEVICE_COUNT; ++i) {
                cz->m_offline = 1;
                cz->WriteLogXML(i);
                cz->m_offline = 1;  // a hybrid record of Status 2 leaves it as it was
                cz->WriteErrorLogXML(i);
            }
            cz->SaveLogXML(true, true);
            cz->SaveErrorLogXML(true, true);
            cz->SaveEnvXML(true, true);
            cz->WriteMIListXML();
            cz->SaveDeviceList(true, true);
        }
        double cpu = (CpuSeconds() - start) / passes;
        int records = hybrid ? DEVICE_COUNT : 2 * DEVICE_COUNT;
        fprintf(stderr, "253 %s, largest records, %d passes\n",
                hybrid ? "hybrid inverters" : "two-channel micro-inverters", passes);
        fprintf(stderr, "LOG buffer   %zu bytes of %zu, slot file %ld bytes, %d of %d records\n",
                cz->m_out.m_log_buf.Length(), cz->m_out.m_log_buf.Size(), HostFileSize(cz->m_out.m_log_file),
                Count(cz->m_out.m_log_file, "</record>"), records);
        fprintf(stderr, "ERRLOG buffer %zu bytes of %zu, slot file %ld bytes, %d of %d records\n",
                cz->m_out.m_errlog_buf.Length(), cz->m_out.m_errlog_buf.Size(),
                HostFileSize(cz->m_out.m_errlog_file), Count(cz->m_out.m_errlog_file, "</record>"), records);
        fprintf(stderr, "device list  %ld bytes, %d lines\n", HostFileSize("/tmp/DeviceList"),
                Count("/tmp/DeviceList", "\n"));
        fprintf(stderr, "MIList       %ld bytes\n", HostFileSize("/tmp/tmpMIList"));
        fprintf(stderr, "CPU time per pass %.2f ms\n", cpu * 1000);
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    fprintf(stderr, "peak resident memory %ld KiB\n", ru.ru_maxrss);

    nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
