// The daemon's fixed places, each spelled here only: the storage roots and
// the fallback tree, the staging files and lists of /tmp, the request files
// and their claimed names, the files of /usr/home, the time-zone files and
// the serial devices. All are looked up below DLZ655_ROOT by the host
// functions, so a sandbox sees the same names.
#pragma once

// ---- storage roots -------------------------------------------------------------

inline constexpr char NATIVE_USB_CHECK[] = "/dev/sda1";  // there while a stick is in
inline constexpr char NATIVE_USB_ROOT[] = "/mnt";
inline constexpr char MOUNTD_USB_ROOT[] = "/tmp/run/mountd/sda1";  // the Modbus families' stick
inline constexpr char SD_ROOT[] = "/tmp/sdcard";
// RAM: where a slot goes when no storage is there or the storage refused it.
inline constexpr char FALLBACK_ROOT[] = "/tmp/test";

// ---- staging files and lists ---------------------------------------------------

inline constexpr char TMP_DIR[] = "/tmp";
inline constexpr char LOG_STAGING[] = "/tmp/tmplog";
inline constexpr char ERRLOG_STAGING[] = "/tmp/tmperrlog";
inline constexpr char ENV_STAGING[] = "/tmp/tmpenv";
inline constexpr char DEVICELIST_STAGING[] = "/tmp/tmpDeviceList";
inline constexpr char MILIST_STAGING[] = "/tmp/tmpMIList";
inline constexpr char DEVICE_LIST[] = "/tmp/DeviceList";
// A published MIList is TMP_DIR/MIList_YYYYMMDD_HHMM00 (see MIListName).
inline constexpr char MILIST_NAME_START[] = "MIList_";

// ---- request files: written by the web pages, claimed by a rename --------------

inline constexpr char TODO_FILE[] = "/tmp/TODOList";
inline constexpr char TODO_CLAIMED[] = "/tmp/.dlz655-TODOList";
inline constexpr char WL_CHANGED_FILE[] = "/tmp/WL_Changed";
inline constexpr char WL_CHANGED_CLAIMED[] = "/tmp/.dlz655-WL_Changed";

// ---- configuration -----------------------------------------------------------

inline constexpr char WHITE_LIST_FILE[] = "/usr/home/White-List.txt";
inline constexpr char WHITE_LIST_V3_FILE[] = "/usr/home/White-List_V3.txt";
inline constexpr char MODEL_LIST_FILE[] = "/usr/home/ModelList";
inline constexpr char SETTINGS_FILE[] = "/usr/home/Z655.ini";

// ---- time zone -----------------------------------------------------------------

inline constexpr char ZONE_ANSWER_FILE[] = "/tmp/timezone";
inline constexpr char ZONE_MATCHES_FILE[] = "/tmp/time_offset";
inline constexpr char ZONE_TABLE_FILE[] = "/tmp/timezone_table";  // downloaded, removed after
inline constexpr char LOCAL_ZONE_FILE[] = "/etc/TZ";
inline constexpr char SYSTEM_SERVICE[] = "/etc/init.d/system";

// ---- serial lines: port number - 1 -> device -----------------------------------

inline constexpr const char *SERIAL_DEVICES[4] = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2",
                                                  "/dev/ttyUSB3"};
