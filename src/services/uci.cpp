// Reading the gateway's uci options, and the dlsetting copy that every
// device family keeps.
#include "services/services.h"

#include <cstdlib>
#include <cstring>

// A real uci answers in milliseconds; the limit only guards a hung tool.
static const int UCI_TIMEOUT_MS = 120000;

// ---- one "uci -q show PACKAGE" for many reads ----------------------------------

// What the tool printed for the package held, and its name; not held while
// s_show_len is -1.
static char s_show[16384];
static int s_show_len = -1;
static char s_show_pkg[32];

int UciShow(const char *package)
{
    UciForget();
    if (package == nullptr || strlen(package) >= sizeof s_show_pkg || strchr(package, '.'))
        return -1;
    const char *argv[] = {"uci", "-q", "show", package, nullptr};
    int status = -1;
    int n = RunTool(argv, s_show, sizeof s_show, UCI_TIMEOUT_MS, &status);
    // A tool that cannot start, or an answer that may be cut, is not held:
    // the reads then run the tool one by one, as without it.
    if (n < 0 || n >= (int)sizeof s_show - 1 || status < 0)
        return -1;
    // A missing package prints nothing and fails: every option is missing.
    if (status != 0)
        n = 0;
    s_show[n] = '\0';
    s_show_len = n;
    snprintf(s_show_pkg, sizeof s_show_pkg, "%s", package);
    return n > 0 ? 1 : 0;
}

bool UciHeld(const char *package)
{
    return s_show_len >= 0 && package != nullptr && strcmp(package, s_show_pkg) == 0;
}

void UciForget()
{
    s_show_len = -1;
    s_show_pkg[0] = '\0';
}

// An entry of the show output: "KEY=VALUE" with the value quoted the uci way.
struct ShowEntry {
    const char *key;
    int key_len;
    const char *value;  // up to the unquoted line end
    int value_len;
};

// The entry that starts at *at, moving *at past it; false at the end.
static bool NextEntry(const char **at, ShowEntry *e)
{
    const char *p = *at;
    const char *end = s_show + s_show_len;
    while (p < end && *p == '\n')
        ++p;
    if (p >= end)
        return false;
    e->key = p;
    while (p < end && *p != '=' && *p != '\n')
        ++p;
    e->key_len = (int)(p - e->key);
    if (p < end && *p == '=')
        ++p;
    e->value = p;
    bool quoted = false;
    while (p < end && (quoted || *p != '\n')) {
        if (*p == '\'')
            quoted = !quoted;
        else if (!quoted && *p == '\\' && p + 1 < end && p[1] == '\'')
            ++p;  // an escaped quote: a character of the value
        ++p;
    }
    e->value_len = (int)(p - e->value);
    *at = p;
    return true;
}

static bool KeyIs(const ShowEntry &e, const char *section, int section_len, const char *option)
{
    // KEY is PACKAGE.SECTION or PACKAGE.SECTION.OPTION.
    int pkg_len = (int)strlen(s_show_pkg);
    int opt_len = option != nullptr ? (int)strlen(option) : 0;
    int want = pkg_len + 1 + section_len + (option != nullptr ? 1 + opt_len : 0);
    if (e.key_len != want || strncmp(e.key, s_show_pkg, (size_t)pkg_len) != 0 ||
        e.key[pkg_len] != '.' || strncmp(e.key + pkg_len + 1, section, (size_t)section_len) != 0)
        return false;
    if (option == nullptr)
        return true;
    const char *o = e.key + pkg_len + 1 + section_len;
    return *o == '.' && strncmp(o + 1, option, (size_t)opt_len) == 0;
}

// The value as "uci get" prints it: the quotes taken away ('\'' is a quote),
// list items separated by one blank; its first line, at most size - 1 bytes.
static int Unquote(const ShowEntry &e, char *buf, int size)
{
    int n = 0;
    bool quoted = false;
    for (int i = 0; i < e.value_len; ++i) {
        char c = e.value[i];
        if (c == '\'') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && c == '\\' && i + 1 < e.value_len && e.value[i + 1] == '\'') {
            c = '\'';
            ++i;
        }
        if (c == '\n')
            break;
        if (n < size - 1)
            buf[n++] = c;
    }
    buf[n] = '\0';
    return n;
}

// The name the show output gives the section that ref names: a name as it
// is, "@TYPE[N]" the N-th section of that type (from the end when negative).
static bool SectionName(const char *ref, int ref_len, const char **name, int *name_len)
{
    if (ref_len < 4 || ref[0] != '@' || ref[ref_len - 1] != ']') {
        *name = ref;
        *name_len = ref_len;
        return true;
    }
    const char *open = (const char *)memchr(ref, '[', (size_t)ref_len);
    if (open == nullptr)
        return false;
    char number[16];
    int digits = (int)(ref + ref_len - 1 - (open + 1));
    if (digits <= 0 || digits >= (int)sizeof number)
        return false;
    memcpy(number, open + 1, (size_t)digits);
    number[digits] = '\0';
    char *stop = nullptr;
    long want = strtol(number, &stop, 10);
    if (*stop != '\0')
        return false;
    const char *type = ref + 1;
    int type_len = (int)(open - type);

    // Sections are the entries whose key has no option part.
    int pkg_len = (int)strlen(s_show_pkg);
    for (int pass = 0; pass < 2; ++pass) {
        long count = 0;
        const char *at = s_show;
        ShowEntry e;
        while (NextEntry(&at, &e)) {
            const char *sec = e.key + pkg_len + 1;
            int sec_len = e.key_len - pkg_len - 1;
            if (sec_len <= 0 || memchr(sec, '.', (size_t)sec_len) != nullptr)
                continue;
            char value[64];
            if (Unquote(e, value, sizeof value) != type_len || strncmp(value, type, (size_t)type_len))
                continue;
            if (pass == 1 && count == want) {
                *name = sec;
                *name_len = sec_len;
                return true;
            }
            ++count;
        }
        if (pass == 0) {
            if (want < 0)
                want += count;
            if (want < 0 || want >= count)
                return false;
        }
    }
    return false;
}

// Answers a read from the package held: true when it applies (the option
// is of that package), with buf holding the value ("" when missing).
static bool ShowGet(const char *option, char *buf, int size)
{
    int pkg_len = (int)strlen(s_show_pkg);
    if (s_show_len < 0 || strncmp(option, s_show_pkg, (size_t)pkg_len) != 0 ||
        option[pkg_len] != '.')
        return false;
    buf[0] = '\0';
    const char *ref = option + pkg_len + 1;
    const char *dot = strchr(ref, '.');
    int ref_len = dot != nullptr ? (int)(dot - ref) : (int)strlen(ref);
    const char *opt = dot != nullptr ? dot + 1 : nullptr;
    const char *name = nullptr;
    int name_len = 0;
    if (!SectionName(ref, ref_len, &name, &name_len))
        return true;
    const char *at = s_show;
    ShowEntry e;
    while (NextEntry(&at, &e)) {
        if (KeyIs(e, name, name_len, opt)) {
            Unquote(e, buf, size);
            break;
        }
    }
    return true;
}

int UciGet(const char *option, char *buf, int size)
{
    if (buf == nullptr || size <= 0)
        return -1;
    if (option != nullptr && ShowGet(option, buf, size))
        return (int)strlen(buf);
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
