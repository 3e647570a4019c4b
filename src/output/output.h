// Output files shared by the device families: the storage root with its
// dated folders and status flags.
#pragma once

#include <cstdint>
#include <ctime>

enum { PATH_SIZE = 128 };

// m_sys_flags bits.
enum {
    SYS_NO_USB = 1,
    SYS_SAVE_USB_FAIL = 2,
    SYS_NO_SD = 4,
    SYS_SAVE_SD_FAIL = 8,
};

// The storage members every family holds.
struct StoragePaths {
    char m_root_path[PATH_SIZE];
    char m_xml_path[PATH_SIZE];
    char m_log_path[PATH_SIZE];
    char m_errlog_path[PATH_SIZE];
    char m_bms_path[PATH_SIZE];
    char m_syslog_path[PATH_SIZE];
    char m_env_path[PATH_SIZE];
    uint32_t m_sys_flags;
};

// A family's row of the root table: where it looks for a USB stick and
// where that stick is mounted, whether its fallback tree has ENV folders,
// and how it prints the chosen paths (null: prints nothing).
struct StorageRoots {
    const char *usb_check;
    const char *usb_root;
    bool fallback_env;
    void (*print_paths)(const StoragePaths &);
};

extern const StorageRoots NATIVE_ROOTS;

// Chooses the root (USB stick, SD card, or /tmp/test), keeps the status
// bits, ensures the day's folders for the date in now and, with a stick
// or card, the fallback tree below /tmp/test. Returns 1.
int SetPath(StoragePaths &paths, const StorageRoots &roots, const struct tm *now);
