// Sizes, CPU time and peak memory of the record writing of a full native
// plant: 253 two-channel micro-inverters with every register at its
// largest value, every error bit and every status flag set at a report
// time, so every record is as long as it can be. One pass writes the LOG
// and ERRLOG records, saves the three slot files, the MIList and the
// device list, as the end of a polling cycle does (the device reads
// themselves are not part of it).
//   build/records_footprint [passes]
#include "native/cz655.h"

#include <cstdlib>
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
    snprintf(cz->m_paths.m_log_path, PATH_SIZE, "/tmp/test/XML/LOG/20240305");
    snprintf(cz->m_paths.m_errlog_path, PATH_SIZE, "/tmp/test/XML/ERRLOG/20240305");
    snprintf(cz->m_paths.m_env_path, PATH_SIZE, "/tmp/test/XML/ENV/20240305");
    cz->m_paths.m_sys_flags = 0xF;
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        DeviceRecord &d = cz->m_devices[i];
        snprintf(d.m_Sn, sizeof d.m_Sn, "FFFFFFFFFFFF%04X", i);
        d.m_Device = 0;
        d.m_Online = 1;
        d.m_FWVer = 0x7FFFFFFF;
    }
    cz->m_snCount = DEVICE_COUNT;
    int *fields = reinterpret_cast<int *>(&cz->m_mi_power);
    for (size_t k = 0; k < sizeof(MiPowerInfo) / sizeof(int); ++k)
        fields[k] = 65535;

    double start = CpuSeconds();
    for (int pass = 0; pass < passes; ++pass) {
        cz->m_log_buf.Clear();
        cz->m_errlog_buf.Clear();
        cz->SetLogXML();
        cz->SetErrorLogXML();
        cz->SetEnvXML();
        for (int i = 0; i < DEVICE_COUNT; ++i) {
            cz->m_offline = 1;
            cz->WriteLogXML(i);
            cz->WriteErrorLogXML(i);
        }
        cz->SaveLogXML(true, true);
        cz->SaveErrorLogXML(true, true);
        cz->SaveEnvXML(true, true);
        cz->WriteMIListXML();
        cz->SaveDeviceList(true, true);
    }
    double cpu = (CpuSeconds() - start) / passes;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);

    fprintf(stderr, "253 two-channel micro-inverters, largest records, %d passes\n", passes);
    fprintf(stderr, "LOG buffer   %zu bytes of %zu, slot file %ld bytes\n", cz->m_log_buf.Length(),
            cz->m_log_buf.Size(), HostFileSize(cz->m_log_file));
    fprintf(stderr, "ERRLOG buffer %zu bytes of %zu, slot file %ld bytes\n",
            cz->m_errlog_buf.Length(), cz->m_errlog_buf.Size(), HostFileSize(cz->m_errlog_file));
    fprintf(stderr, "device list  %ld bytes\n", HostFileSize("/tmp/DeviceList"));
    fprintf(stderr, "MIList       %ld bytes\n", HostFileSize("/tmp/tmpMIList"));
    fprintf(stderr, "CPU time per pass %.2f ms, peak resident memory %ld KiB\n", cpu * 1000,
            ru.ru_maxrss);

    nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
