// Storage root and dated folders, shared by the device families: which
// storage is there, the status bits for the missing ones, and the day's tree
// with its fallback twin below /tmp/test.
#include "output/output.h"

#include "services/places.h"
#include "services/services.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// printf into a path member; a path that does not fit is left empty and
// said so, so that nothing is made from a cut name.
static bool FormPath(char *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
static bool FormPath(char *out, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(out, PATH_SIZE, format, ap);
    va_end(ap);
    if (n < 0 || n >= PATH_SIZE) {
        printf("path too long: %s\n", out);
        out[0] = '\0';
        return false;
    }
    return true;
}

// Forms a folder name and makes sure the folder exists; an empty base
// (itself too long) makes nothing.
static void Ensure(char *out, const char *format, const char *base, const struct tm *t)
{
    out[0] = '\0';
    if (base[0] == '\0')
        return;
    if (FormPath(out, format, base, t->tm_year + 1900, t->tm_mon + 1, t->tm_mday))
        EnsureFolder(out);
}

int SetPath(StoragePaths &paths, const StorageRoots &roots, const struct tm *now)
{
    if (now == nullptr)
        return 1;

    const char *root;
    bool fallback = true;
    if (HostExists(roots.usb_check)) {
        root = roots.usb_root;
        paths.m_sys_flags &= ~(uint32_t)SYS_NO_USB;
    } else if (HostExists(SD_ROOT)) {
        root = SD_ROOT;
        paths.m_sys_flags &= ~(uint32_t)SYS_NO_SD;
    } else {
        root = FALLBACK_ROOT;
        paths.m_sys_flags |= SYS_NO_USB | SYS_NO_SD;
        fallback = false;  // the primary tree already lies there
    }

    char folder[PATH_SIZE];
    // The RAM folder is not there after a boot; a stick or card root is a
    // mount point and is never made here.
    if (!fallback)
        EnsureFolder(FALLBACK_ROOT);
    FormPath(paths.m_root_path, "%s", root);
    Ensure(paths.m_xml_path, "%s/XML", paths.m_root_path, now);
    Ensure(folder, "%s/LOG", paths.m_xml_path, now);
    Ensure(paths.m_log_path, "%s/LOG/%4d%02d%02d", paths.m_xml_path, now);
    Ensure(folder, "%s/ERRLOG", paths.m_xml_path, now);
    Ensure(paths.m_errlog_path, "%s/ERRLOG/%4d%02d%02d", paths.m_xml_path, now);
    Ensure(folder, "%s/ENV", paths.m_xml_path, now);
    Ensure(paths.m_env_path, "%s/ENV/%4d%02d%02d", paths.m_xml_path, now);
    Ensure(folder, "%s/BMS", paths.m_root_path, now);
    Ensure(paths.m_bms_path, "%s/BMS/%4d%02d%02d", paths.m_root_path, now);
    Ensure(paths.m_syslog_path, "%s/SYSLOG", paths.m_root_path, now);

    if (roots.print_paths != nullptr)
        roots.print_paths(paths);
    if (!fallback)
        return 1;

    // Where the staging copy goes when the stick or card refuses it.
    static const char *const FALLBACK[] = {
        "%s/XML",        "%s/XML/LOG",   "%s/XML/LOG/%4d%02d%02d", "%s/XML/ERRLOG",
        "%s/XML/ERRLOG/%4d%02d%02d",
    };
    static const char *const FALLBACK_ENV[] = {"%s/XML/ENV", "%s/XML/ENV/%4d%02d%02d"};
    static const char *const FALLBACK_REST[] = {"%s/BMS", "%s/BMS/%4d%02d%02d", "%s/SYSLOG"};
    EnsureFolder(FALLBACK_ROOT);
    for (const char *f : FALLBACK)
        Ensure(folder, f, FALLBACK_ROOT, now);
    if (roots.fallback_env) {
        for (const char *f : FALLBACK_ENV)
            Ensure(folder, f, FALLBACK_ROOT, now);
    }
    for (const char *f : FALLBACK_REST)
        Ensure(folder, f, FALLBACK_ROOT, now);
    return 1;
}

bool SlotPath(char *out, const char *folder, int hour, int minute)
{
    if (folder == nullptr || folder[0] == '\0') {
        out[0] = '\0';
        return false;
    }
    return FormPath(out, "%s/%02d%02d", folder, hour, minute);
}

int SetPath(FamilyOutput &out, const OutputRow &row, const struct tm *t)
{
    return SetPath(out.m_paths, row.roots, t);
}

int SetSlotFile(FamilyOutput &out, const OutputRow &row, SlotKind kind, const struct tm &cycle)
{
    static const char *const FOLDER_LINE[] = {"log path = %s\n", "errlog path = %s\n",
                                              "env path = %s\n"};
    const char *folder = kind == SLOT_LOG      ? out.m_paths.m_log_path
                         : kind == SLOT_ERRLOG ? out.m_paths.m_errlog_path
                                               : out.m_paths.m_env_path;
    char *slot = out.SlotFile(kind);
    SlotPath(slot, folder, cycle.tm_hour, cycle.tm_min);
    if (kind == SLOT_ENV || row.print_slot_paths)
        printf(FOLDER_LINE[kind], slot);
    return 1;
}
