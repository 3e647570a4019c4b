// The INI file through one set of calls, read by iniparser where the build
// links it and by the daemon's own reader elsewhere (the same results).
#pragma once

#include <cstdio>

#ifdef DLZ655_WITH_INIPARSER
#include <iniparser.h>

typedef dictionary IniFile;

inline IniFile *IniLoad(const char *path) { return iniparser_load(path); }
inline void IniDump(const IniFile *ini, FILE *out) { iniparser_dump(ini, out); }
// nullptr for a section's own entry ("[morvek:delay1]" names one).
inline const char *IniString(const IniFile *ini, const char *name, const char *def)
{
    return iniparser_getstring(ini, name, def);
}
inline void IniFree(IniFile *ini) { iniparser_freedict(ini); }

#else
#include "services/inireader.h"

typedef IniReader IniFile;

inline IniFile *IniLoad(const char *path) { return IniReader::Load(path); }
inline void IniDump(const IniFile *ini, FILE *out) { ini->Dump(out); }
inline const char *IniString(const IniFile *ini, const char *name, const char *def)
{
    return ini->Text(name, def);
}
inline void IniFree(IniFile *ini) { delete ini; }
#endif
