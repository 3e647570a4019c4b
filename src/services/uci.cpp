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

int GetDLConfig(DLConfig &cfg, bool native)
{
    // In reading order; a port option's name carries the family's port number.
    struct Item {
        const char *option;
        const char *label;
        int *number;  // or a text field:
        char *text;
        int text_size;
    };
    const Item items[] = {
        {"dlsetting.@sms[0].sms_server", "SMS Server = %s\n", nullptr, cfg.m_sms_server,
         sizeof cfg.m_sms_server},
        {"dlsetting.@sms[0].sms_port", "SMS Port = %d\n", &cfg.m_sms_port, nullptr, 0},
        {"dlsetting.@sms[0].sample_time", "Sample time (Min.) = %d\n", &cfg.m_sample_time, nullptr,
         0},
        {"dlsetting.@sms[0].delay_time_1",
         native ? "MI delay time (us.) = %d\n" : "Delay time (us.) = %d\n", &cfg.m_delay_time_1,
         nullptr, 0},
        {native ? "dlsetting.@sms[0].delay_time_2" : nullptr, "Hybrid delay time (us.) = %d\n",
         &cfg.m_delay_time_2, nullptr, 0},
        {"dlsetting.@comport[0].com%d_baud", "Baud rate = %d\n", &cfg.m_baud, nullptr, 0},
        {"dlsetting.@comport[0].com%d_data_bits", "Data bits = %d\n", &cfg.m_data_bits, nullptr, 0},
        {"dlsetting.@comport[0].com%d_parity", "Parity = %s\n", nullptr, cfg.m_parity,
         sizeof cfg.m_parity},
        {"dlsetting.@comport[0].com%d_stop_bits", "Stop bits = %d\n", &cfg.m_stop_bits, nullptr, 0},
    };

    printf("#### GetDLConfig Start ####\n");
    char option[96];
    for (const Item &item : items) {
        if (item.option == nullptr)
            continue;
        snprintf(option, sizeof option, item.option, cfg.m_com_port);
        int r = item.number != nullptr ? UciGetInt(option, item.number)
                                       : ReadText(option, item.text, item.text_size);
        if (r < 0) {
            printf("popen fail!\n");
            return 0;
        }
        if (item.number != nullptr)
            printf(item.label, *item.number);
        else
            printf(item.label, item.text);
    }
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
