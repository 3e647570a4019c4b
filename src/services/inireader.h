// The daemon's own reader of INI files, for targets without iniparser: the
// same dictionary as iniparser 4.1 builds from any file (names folded to
// lower case, "section:key" entries in the order first seen, a section's own
// entry without value) and the same dump text. A file that iniparser refuses
// (a line without '=', a line past its 1024-byte buffer) is refused too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class IniReader {
public:
    // nullptr when the file cannot be opened or iniparser would refuse it;
    // the reason is printed on standard error.
    static IniReader *Load(const char *path);

    // One line per entry: "[name]=[value]", or "[name]=UNDEF" for a section.
    void Dump(FILE *out) const;
    // The value of a name ("section:key", any case); nullptr for a section's
    // own entry; def when the name is absent.
    const char *Text(const char *name, const char *def) const;
    // The value read as strtol reads it in base 0; def when absent or a
    // section's own entry (which iniparser would dereference).
    int Integer(const char *name, int def) const;

private:
    struct Entry {
        std::string name;
        std::string value;
        bool defined;
        uint32_t hash;
    };

    IniReader() = default;
    bool Parse(FILE *in, const char *path);
    bool ParseLine(const char *line);
    void Set(const std::string &name, const char *value);
    size_t Slot(const std::string &name, uint32_t hash) const;
    void Reindex();

    std::vector<Entry> m_entries;  // in the order first seen, as dumped
    // Open addressing over m_entries (NONE: a free slot), at most half full,
    // so that a file of many names loads in linear time.
    std::vector<size_t> m_index;
    std::string m_section;
};
