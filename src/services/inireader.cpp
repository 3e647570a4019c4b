// The own INI reader. Its rules are iniparser 4.1's, quirks included, so a
// settings file reads the same on every build; where a rule looks odd, the
// comment says what iniparser does.
#include "services/inireader.h"

#include <cstdlib>
#include <cstring>

namespace {

// iniparser's line buffer: a line (continuations joined) of this many bytes
// or more, newline included, makes the whole file refused.
const int LINE_SIZE = 1024;

// isspace and tolower of the C locale, the one the daemon runs in.
bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string Strip(const char *s, size_t len)
{
    while (len > 0 && IsSpace(*s)) {
        ++s;
        --len;
    }
    while (len > 0 && IsSpace(s[len - 1]))
        --len;
    return std::string(s, len);
}

std::string Lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

// fgets as glibc and musl have it: up to size - 1 bytes, up to and with a
// newline; false at the end of the file with nothing read. NUL bytes are
// stored as read, so the line ends at the first of them.
bool ReadLine(FILE *in, char *buf, int size)
{
    if (size == 1) {
        buf[0] = '\0';
        return true;
    }
    int n = 0;
    while (n < size - 1) {
        int c = getc(in);
        if (c == EOF)
            break;
        buf[n++] = (char)c;
        if (c == '\n')
            break;
    }
    if (n == 0)
        return false;
    buf[n] = '\0';
    return true;
}

}  // namespace

IniReader *IniReader::Load(const char *path)
{
    FILE *in = fopen(path, "r");
    if (in == nullptr) {
        fprintf(stderr, "cannot open %s\n", path);
        return nullptr;
    }
    IniReader *ini = new IniReader;
    bool ok = ini->Parse(in, path);
    fclose(in);
    if (!ok) {
        delete ini;
        return nullptr;
    }
    return ini;
}

bool IniReader::Parse(FILE *in, const char *path)
{
    char line[LINE_SIZE + 1] = "";
    int last = 0;  // where a continued line goes on (its backslash is overwritten)
    int number = 0;
    int errors = 0;
    while (ReadLine(in, line + last, LINE_SIZE - last)) {
        ++number;
        int len = (int)strlen(line) - 1;
        // A newline alone, a single byte at the end of the file, or a line
        // that starts with NUL: skipped, and a continuation stays pending.
        if (len <= 0)
            continue;
        // A line cut by the buffer, or by a NUL byte before its newline.
        if (line[len] != '\n' && !feof(in)) {
            fprintf(stderr, "%s: line %d too long\n", path, number);
            return false;
        }
        while (len >= 0 && IsSpace(line[len]))
            line[len--] = '\0';
        if (len < 0)
            len = 0;
        if (line[len] == '\\') {
            last = len;
            continue;
        }
        last = 0;
        if (!ParseLine(line)) {
            fprintf(stderr, "%s: syntax error in line %d: %s\n", path, number, line);
            ++errors;
        }
    }
    // A continuation still pending at the end of the file is dropped.
    return errors == 0;
}

bool IniReader::ParseLine(const char *text)
{
    const std::string line = Strip(text, strlen(text));
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return true;
    if (line[0] == '[' && line.back() == ']') {
        size_t close = line.find(']');
        if (close > 1) {
            m_section = Lower(Strip(line.c_str() + 1, close - 1));
        } else {
            // "[]": iniparser keeps the section before, cut to the length of
            // this line less one.
            m_section = Strip(m_section.c_str(), m_section.size());
            if (m_section.size() > line.size() - 1)
                m_section.resize(line.size() - 1);
        }
        Set(m_section, nullptr);
        return true;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    const std::string key = Lower(Strip(line.c_str(), equals));
    const char *rest = line.c_str() + equals + 1;
    while (IsSpace(*rest))
        ++rest;
    std::string value;
    if ((rest[0] == '"' || rest[0] == '\'') && rest[1] != rest[0] && rest[1] != '\0') {
        // Quoted: kept as written up to the closing quote or the line's end;
        // what follows is ignored.
        value.assign(rest + 1, strcspn(rest + 1, rest[0] == '"' ? "\"" : "'"));
    } else if (rest[0] != '\0' && rest[0] != ';' && rest[0] != '#') {
        // Up to a comment, blanks stripped; "" and '' alone are empty.
        value = Strip(rest, strcspn(rest, ";#"));
        if (value == "\"\"" || value == "''")
            value.clear();
    }
    Set(m_section + ":" + key, value.c_str());
    return true;
}

namespace {

const size_t NONE = (size_t)-1;

uint32_t Hash(const std::string &s)
{
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : s)
        h = (h ^ c) * 16777619u;
    return h;
}

}  // namespace

// The slot of m_index that holds the name, or the free one where it goes.
size_t IniReader::Slot(const std::string &name, uint32_t hash) const
{
    const size_t mask = m_index.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        size_t e = m_index[i];
        if (e == NONE || (m_entries[e].hash == hash && m_entries[e].name == name))
            return i;
    }
}

void IniReader::Reindex()
{
    size_t size = 16;
    while (size < 4 * (m_entries.size() + 1))
        size *= 2;
    m_index.assign(size, NONE);
    for (size_t e = 0; e < m_entries.size(); ++e)
        m_index[Slot(m_entries[e].name, m_entries[e].hash)] = e;
}

// A name seen again keeps its place and takes the new value.
void IniReader::Set(const std::string &name, const char *value)
{
    if (m_index.size() < 2 * (m_entries.size() + 1))
        Reindex();
    const uint32_t hash = Hash(name);
    const size_t slot = Slot(name, hash);
    if (m_index[slot] != NONE) {
        Entry &e = m_entries[m_index[slot]];
        e.value = value != nullptr ? value : "";
        e.defined = value != nullptr;
        return;
    }
    m_index[slot] = m_entries.size();
    m_entries.push_back(Entry{name, value != nullptr ? value : "", value != nullptr, hash});
}

void IniReader::Dump(FILE *out) const
{
    for (const Entry &e : m_entries) {
        if (e.defined)
            fprintf(out, "[%s]=[%s]\n", e.name.c_str(), e.value.c_str());
        else
            fprintf(out, "[%s]=UNDEF\n", e.name.c_str());
    }
}

const char *IniReader::Text(const char *name, const char *def) const
{
    if (name == nullptr)
        return def;
    // iniparser folds the name in a buffer of its line size.
    const std::string wanted = Lower(std::string(name, strnlen(name, LINE_SIZE)));
    if (m_index.empty())
        return def;
    const size_t e = m_index[Slot(wanted, Hash(wanted))];
    if (e == NONE)
        return def;
    return m_entries[e].defined ? m_entries[e].value.c_str() : nullptr;
}

int IniReader::Integer(const char *name, int def) const
{
    const char *value = Text(name, nullptr);
    return value != nullptr ? (int)strtol(value, nullptr, 0) : def;
}
