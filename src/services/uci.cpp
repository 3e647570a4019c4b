// Reading the gateway's uci options, and the dlsetting copy that every
// device family keeps.
#include "services/services.h"

#include <cstring>

// A real uci answers in milliseconds; the limit only guards a hung tool.
static const int UCI_TIMEOUT_MS = 120000;

int UciGet(const char *option, char *buf, int size)
{
    if (buf == nullptr || size <= 0)
        return -1;
    const char *argv[] = {"uci", "get", option, nullptr};
    // One line of at most size - 1 characters, like a bounded fgets.
    if (RunTool(argv, buf, size, UCI_TIMEOUT_MS) < 0) {
        buf[0] = '\0';
        return -1;
    }
    char *nl = strchr(buf, '\n');
    if (nl != nullptr)
        *nl = '\0';
    return (int)strlen(buf);
}

int UciGetInt(const char *option, int *value)
{
    char buf[32];
    int n = UciGet(option, buf, sizeof buf);
    if (n < 0)
        return -1;
    int v;
    if (n == 0 || sscanf(buf, "%d", &v) != 1)
        return 0;
    *value = v;
    return 1;
}

// Reads one option into a text field of the given size; an empty answer
// keeps what the field held. Returns -1 when the tool could not start.
static int ReadText(const char *option, char *field, int size)
{
    char buf[128];
    int cap = size < (int)sizeof buf ? size : (int)sizeof buf;
    int n = UciGet(option, buf, cap);
    if (n > 0)
        memcpy(field, buf, (size_t)n + 1);
    return n < 0 ? -1 : 1;
}

static bool ReadNumber(const char *option, int *value)
{
    if (UciGetInt(option, value) < 0) {
        printf("popen fail!\n");
        return false;
    }
    return true;
}

int GetDLConfig(DLConfig &cfg, bool native)
{
    char option[96];
    printf("#### GetDLConfig Start ####\n");

    if (ReadText("dlsetting.@sms[0].sms_server", cfg.m_sms_server, sizeof cfg.m_sms_server) < 0) {
        printf("popen fail!\n");
        return 0;
    }
    printf("SMS Server = %s\n", cfg.m_sms_server);
    if (!ReadNumber("dlsetting.@sms[0].sms_port", &cfg.m_sms_port))
        return 0;
    printf("SMS Port = %d\n", cfg.m_sms_port);
    if (!ReadNumber("dlsetting.@sms[0].sample_time", &cfg.m_sample_time))
        return 0;
    printf("Sample time (Min.) = %d\n", cfg.m_sample_time);
    if (!ReadNumber("dlsetting.@sms[0].delay_time_1", &cfg.m_delay_time_1))
        return 0;
    printf(native ? "MI delay time (us.) = %d\n" : "Delay time (us.) = %d\n", cfg.m_delay_time_1);
    if (native) {
        if (!ReadNumber("dlsetting.@sms[0].delay_time_2", &cfg.m_delay_time_2))
            return 0;
        printf("Hybrid delay time (us.) = %d\n", cfg.m_delay_time_2);
    }

    snprintf(option, sizeof option, "dlsetting.@comport[0].com%d_baud", cfg.m_com_port);
    if (!ReadNumber(option, &cfg.m_baud))
        return 0;
    printf("Baud rate = %d\n", cfg.m_baud);
    snprintf(option, sizeof option, "dlsetting.@comport[0].com%d_data_bits", cfg.m_com_port);
    if (!ReadNumber(option, &cfg.m_data_bits))
        return 0;
    printf("Data bits = %d\n", cfg.m_data_bits);
    snprintf(option, sizeof option, "dlsetting.@comport[0].com%d_parity", cfg.m_com_port);
    if (ReadText(option, cfg.m_parity, sizeof cfg.m_parity) < 0) {
        printf("popen fail!\n");
        return 0;
    }
    printf("Parity = %s\n", cfg.m_parity);
    snprintf(option, sizeof option, "dlsetting.@comport[0].com%d_stop_bits", cfg.m_com_port);
    if (!ReadNumber(option, &cfg.m_stop_bits))
        return 0;
    printf("Stop bits = %d\n", cfg.m_stop_bits);

    printf("##### GetDLConfig End #####\n");
    return 1;
}

int CheckConfig(DLConfig &cfg)
{
    printf("#### CheckConfig start ####\n");
    int value = 0;
    int r = UciGetInt("dlsetting.@sms[0].sample_time", &value);
    if (r < 0) {
        printf("popen fail!\n");
    } else {
        printf("tmp sample_time = %d\n", value);
        if (r > 0 && value != cfg.m_sample_time)
            cfg.m_sample_time = value;
    }
    r = UciGetInt("dlsetting.@sms[0].delay_time", &value);
    if (r < 0) {
        printf("popen fail!\n");
    } else {
        printf("tmp delay_time = %d\n", value);
        if (r > 0 && value != cfg.m_delay_time_1)
            cfg.m_delay_time_1 = value;
    }
    printf("#### CheckConfig end ####\n");
    return 1;
}

void GetMAC()
{
    char mac[18];
    int n = UciGet("network.lan_dev.macaddr", mac, sizeof mac);
    if (n < 0) {
        printf("popen fail!\n");
        return;
    }
    if (n > 0)
        memcpy(g_dlData + DLDATA_MAC, mac, (size_t)n + 1);
    printf("MAC = %s\n", (const char *)(g_dlData + DLDATA_MAC));
}
