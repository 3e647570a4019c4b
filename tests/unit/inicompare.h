// The own INI reader beside iniparser over one file, for the unit test and
// the fuzz target: the dump texts, and every look-up the daemon makes.
#pragma once

#include "services/inireader.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

// A reader's dump as text; "refused" when it loaded nothing.
template <class Dump> std::string IniDumpText(bool loaded, Dump dump)
{
    if (!loaded)
        return "refused";
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (out == nullptr)
        abort();
    dump(out);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

// Both readers print why they refuse a file; the comparison wants quiet.
// The descriptor is redirected, not the stream: musl's stderr is const.
class QuietStderr {
public:
    QuietStderr()
    {
        fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~QuietStderr()
    {
        fflush(stderr);
        if (m_saved >= 0) {
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
        }
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

private:
    int m_saved;
};

inline std::string OwnIniDump(const char *path)
{
    QuietStderr quiet;
    IniReader *ini = IniReader::Load(path);
    std::string s = IniDumpText(ini != nullptr, [ini](FILE *out) { ini->Dump(out); });
    delete ini;
    return s;
}

#ifdef DLZ655_WITH_INIPARSER
#include <iniparser.h>

// The names the daemon reads, one in another case, and ones no file has.
static const char *const INI_NAMES[] = {
    "morvek:delay1", "morvek:delay2", "morvek:fetchtime", "morvek:plcid",
    "morvek:internal_ip", "morvek:external_ip", "morvek:timezone_service",
    "morvek:timezone_table", "morvek:timezone_db", "MORVEK:Delay1", "morvek", "",
    ":", "morvek:missing", "nosuch:delay1",
};

// "" when both readers give the same for a name.
inline std::string CompareLookups(const dictionary *lib, const IniReader *own, const char *name)
{
    static const char DEF[] = "default";
    auto show = [](const char *v) { return v == nullptr ? "null" : v == DEF ? "(default)" : v; };
    const char *a = iniparser_getstring(lib, name, DEF);
    const char *b = own->Text(name, DEF);
    const bool same =
        a == DEF || a == nullptr ? b == a : b != nullptr && b != DEF && strcmp(a, b) == 0;
    if (!same)
        return std::string("text of '") + name + "': iniparser " + show(a) + ", own reader " +
               show(b);
    // A section's own entry has no value: iniparser's getint dereferences it.
    if (a == nullptr)
        return "";
    int x = iniparser_getint(lib, name, -12345);
    int y = own->Integer(name, -12345);
    if (x != y)
        return std::string("integer of '") + name + "': iniparser " + std::to_string(x) +
               ", own reader " + std::to_string(y);
    return "";
}

inline int IgnoreIniparserError(const char *, ...)
{
    return 0;
}

// "" when both readers agree on the file; otherwise the first difference.
inline std::string CompareIniReaders(const char *path)
{
    QuietStderr quiet;
    iniparser_set_error_callback(IgnoreIniparserError);
    dictionary *lib = iniparser_load(path);
    IniReader *own = IniReader::Load(path);
    iniparser_set_error_callback(nullptr);
    std::string diff;
    const std::string lib_dump =
        IniDumpText(lib != nullptr, [lib](FILE *out) { iniparser_dump(lib, out); });
    const std::string own_dump =
        IniDumpText(own != nullptr, [own](FILE *out) { own->Dump(out); });
    if (lib_dump != own_dump)
        diff = "dump: iniparser\n" + lib_dump + "own reader\n" + own_dump;
    // The daemon's names, then every name the file has.
    std::vector<std::string> names(std::begin(INI_NAMES), std::end(INI_NAMES));
    for (int i = 0; lib != nullptr && i < lib->size; ++i)
        if (lib->key[i] != nullptr)
            names.push_back(lib->key[i]);
    for (size_t i = 0; own != nullptr && diff.empty() && i < names.size(); ++i)
        diff = CompareLookups(lib, own, names[i].c_str());
    iniparser_freedict(lib);
    delete own;
    return diff;
}
#endif
