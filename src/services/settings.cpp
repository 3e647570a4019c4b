// The INI settings file and the settle delay, loaded before every family
// initialisation.
#include "services/inifile.h"
#include "services/services.h"

#include <cstdlib>
#include <cstring>

GlobalSettings g_global = {0, 0, 0, 0};
int g_on_arrival = 0;
uint8 g_dlData[DLDATA_SIZE];

static const char DEFAULT_PLCID[] = "0x00,0x05,0x00,0x01,0x00,0x00,0x00,0xFF";
static const char DEFAULT_INTERNAL_IP[] = "192.168.1.1";
static const char DEFAULT_EXTERNAL_IP[] = "8.8.8.8";
// The time-zone sources of a gateway with internet access. No public table
// in the two-column form is known to us: that look-up is off until the
// installer names one.
static const char DEFAULT_TZ_GEO[] = "http://ip-api.com/json";
static const char DEFAULT_TZ_TABLE[] =
    "https://raw.githubusercontent.com/openwrt/luci/openwrt-19.07/modules/luci-base/luasrc/sys/"
    "zoneinfo/tzdata.lua";
static const char DEFAULT_TZ_DATABASE[] = "";

// An address of the time services; one that does not fit is refused whole
// (a cut address would ask somewhere else).
static void StoreAddress(char *field, size_t size, const char *key, const char *value)
{
    if (strlen(value) >= size) {
        printf("%s is longer than %d characters, not used\n", key, (int)size - 1);
        value = "";
    }
    snprintf(field, size, "%s", value);
}

// Copies a text into its field of g_dlData, cut at the field's end.
static void StoreText(const char *name, const char *value, int offset, int field)
{
    size_t len = strlen(value);
    if (len > (size_t)(field - 1)) {
        printf("%s '%s' is longer than %d characters, cut\n", name, value, field - 1);
        len = (size_t)(field - 1);
    }
    memcpy(g_dlData + offset, value, len);
    memset(g_dlData + offset + len, 0, (size_t)field - len);
}

// A section line named like a key ("[morvek:delay1]") makes an entry with
// no value, which iniparser hands back as null and its own getint then
// dereferences: such a key is taken as missing, with a line that says so.
static const char *IniText(const IniFile *ini, const char *key, const char *def)
{
    static const char MISSING[] = "";
    const char *value = IniString(ini, key, MISSING);
    if (value == MISSING)
        return def;
    if (value == nullptr) {
        printf("Z655.ini: %s has no value, default taken\n", key);
        return def;
    }
    return value;
}

// Read as iniparser reads integers: decimal, 0x hexadecimal or 0 octal.
static int IniInt(const IniFile *ini, const char *key, int def)
{
    const char *value = IniText(ini, key, nullptr);
    return value != nullptr ? (int)strtol(value, nullptr, 0) : def;
}

int initenv(const char *path)
{
    HostPath host(path);
    IniFile *ini = host.ok() ? IniLoad(host.c_str()) : nullptr;
    if (ini == nullptr) {
        fprintf(stderr, "cannot parse file: %s\n", path);
        return -1;
    }
    IniDump(ini, stderr);

    g_global.delay1 = IniInt(ini, "morvek:delay1", 1000);
    g_global.delay2 = IniInt(ini, "morvek:delay2", 500);

    if (UciGetInt("dlsetting.@sms[0].cleartx_delay", &g_global.g_delay3) < 0)
        printf("popen fail!\n");
    if (g_global.g_delay3 <= 0)
        g_global.g_delay3 = 100;
    printf("g_delay3: %d \n", g_global.g_delay3);

    // Items that the value does not give are stored as 0.
    unsigned items[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const char *plcid = IniText(ini, "morvek:plcid", DEFAULT_PLCID);
    sscanf(plcid, "%x,%x,%x,%x,%x,%x,%x,%x", &items[0], &items[1], &items[2], &items[3],
           &items[4], &items[5], &items[6], &items[7]);
    for (int i = 0; i < 8; ++i)
        g_dlData[DLDATA_PLCID + i] = (uint8)(items[i] & 0xFF);

    g_global.fetchtime = IniInt(ini, "morvek:fetchtime", 60);

    StoreText("internal_ip", IniText(ini, "morvek:internal_ip", DEFAULT_INTERNAL_IP),
              DLDATA_INTERNAL_IP, DLDATA_EXTERNAL_IP - DLDATA_INTERNAL_IP);
    StoreText("external_ip", IniText(ini, "morvek:external_ip", DEFAULT_EXTERNAL_IP),
              DLDATA_EXTERNAL_IP, DLDATA_SIZE - DLDATA_EXTERNAL_IP);

    StoreAddress(g_tz.geo, sizeof g_tz.geo, "timezone_service",
                 IniText(ini, "morvek:timezone_service", DEFAULT_TZ_GEO));
    StoreAddress(g_tz.table, sizeof g_tz.table, "timezone_table",
                 IniText(ini, "morvek:timezone_table", DEFAULT_TZ_TABLE));
    StoreAddress(g_tz.database, sizeof g_tz.database, "timezone_db",
                 IniText(ini, "morvek:timezone_db", DEFAULT_TZ_DATABASE));

    IniFree(ini);
    return 0;
}
