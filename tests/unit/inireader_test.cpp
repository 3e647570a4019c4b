// The own INI reader: the dictionary and dump text iniparser 4.1 gives for
// each file of one table. Where iniparser is linked, each row is also read
// by it and every look-up of the two compared.
#include "services/inireader.h"

#include "inicompare.h"
#include "sandbox.h"

namespace {

const char INI[] = "/usr/home/Z655.ini";

struct IniCase {
    const char *what;
    std::string text;
    std::string dump;  // "refused": the file is not loaded
};

std::string Long(size_t n, char c = 'x')
{
    return std::string(n, c);
}

// A line of exactly n bytes with its newline: "k=xxx...\n".
std::string LineOf(size_t n)
{
    return "k=" + Long(n - 3) + "\n";
}

// Enough names to grow the reader's index several times; the first seen
// again at the end.
std::string ManyNames(bool dump)
{
    std::string s = dump ? "[s]=UNDEF\n" : "[S]\n";
    for (int i = 0; i < 100; ++i) {
        const std::string n = std::to_string(i);
        s += dump ? "[s:k" + n + "]=[" + (i == 0 ? "last" : n) + "]\n" : "K" + n + "=" + n + "\n";
    }
    return dump ? s : s + "k0 = last\n";
}

const IniCase CASES[] = {
    {"empty file", "", ""},
    {"names folded to lower case, values kept",
     "[MorVek]\nDelay1 = 0x20\nPLCID=AbC\n",
     "[morvek]=UNDEF\n[morvek:delay1]=[0x20]\n[morvek:plcid]=[AbC]\n"},
    {"blanks around names and values", "  [ A b ]  \n\t k  x \t=\t v  w \t\n",
     "[a b]=UNDEF\n[a b:k  x]=[v  w]\n"},
    {"double quotes keep blanks and comment marks", "[s]\nk = \" a ; b # \" rest\n",
     "[s]=UNDEF\n[s:k]=[ a ; b # ]\n"},
    {"single quotes", "[s]\nk = 'x \"y\" ;z'\n", "[s]=UNDEF\n[s:k]=[x \"y\" ;z]\n"},
    {"a quote left open runs to the end of the line", "[s]\nk = \"abc ; d\nl='e\n",
     "[s]=UNDEF\n[s:k]=[abc ; d]\n[s:l]=[e]\n"},
    {"empty quotes are an empty value, unless more follows",
     "[s]\na=\"\"\nb=''\nc=\"\" ; x\nd=\"\"x\ne=\"\n",
     "[s]=UNDEF\n[s:a]=[]\n[s:b]=[]\n[s:c]=[]\n[s:d]=[\"\"x]\n[s:e]=[\"]\n"},
    {"comments", "; one\n# two\n   ; indented\n[s]\nk = v ; c\nl = v#c\nm = ; c\n",
     "[s]=UNDEF\n[s:k]=[v]\n[s:l]=[v]\n[s:m]=[]\n"},
    {"empty values", "[s]\na=\nb =   \nc=#\nd=;\n",
     "[s]=UNDEF\n[s:a]=[]\n[s:b]=[]\n[s:c]=[]\n[s:d]=[]\n"},
    {"an equals sign in the value", "[s]\nk==v\nl = a=b\n", "[s]=UNDEF\n[s:k]=[=v]\n[s:l]=[a=b]\n"},
    {"blank lines and CRLF", "\n   \n\t\r\n[s]\r\nk = v\r\n\r\n", "[s]=UNDEF\n[s:k]=[v]\n"},
    {"continuation lines joined where the backslash was", "[s]\nk = a \\\n  b\\\nc\n",
     "[s]=UNDEF\n[s:k]=[a   bc]\n"},
    {"a continued comment takes the next line", "; note \\\nk=1\n[s]\n", "[s]=UNDEF\n"},
    {"a continuation open at the end is dropped", "[s]\nk=1\nl=2\\\n", "[s]=UNDEF\n[s:k]=[1]\n"},
    {"a backslash alone is no continuation", "[s]\n\\\nk=1\n", "[s]=UNDEF\n[s:k]=[1]\n"},
    {"a line without '=' refuses the file", "[s]\nk=1\nbare word\n", "refused"},
    {"a line that starts with '=' refuses the file", "[s]\n= v\n", "refused"},
    {"an unclosed section is a line without '='", "[s\n", "refused"},
    {"a key before any section", "k=1\n[s]\n", "[:k]=[1]\n[s]=UNDEF\n"},
    {"a duplicate key keeps its place, the last value wins", "[s]\nk=1\nj=2\nK=3\n",
     "[s]=UNDEF\n[s:k]=[3]\n[s:j]=[2]\n"},
    {"a section seen again", "[s]\nk=1\n[t]\n[S]\nj=2\n",
     "[s]=UNDEF\n[s:k]=[1]\n[t]=UNDEF\n[s:j]=[2]\n"},
    {"a section named like a key", "[morvek]\ndelay1=5\n[morvek:delay1]\n",
     "[morvek]=UNDEF\n[morvek:delay1]=UNDEF\n"},
    {"a section name ends at the first bracket", "[a]b]\nk=1\n", "[a]=UNDEF\n[a:k]=[1]\n"},
    {"\"[]\" cuts the section before to its own length less one",
     "[abcdef]\n[]\nk=1\n[]]]\nj=2\n[]\n",
     "[abcdef]=UNDEF\n[a]=UNDEF\n[a:k]=[1]\n[a:j]=[2]\n"},
    {"\"[ ]\" is the empty section", "[s]\n[ ]\nk=1\n", "[s]=UNDEF\n[]=UNDEF\n[:k]=[1]\n"},
    {"the longest line that fits", "[s]\n" + LineOf(1023),
     "[s]=UNDEF\n[s:k]=[" + Long(1020) + "]\n"},
    {"a line one byte longer", "[s]\n" + LineOf(1024), "refused"},
    {"a last line without newline of the longest length", "[s]\nk=" + Long(1020),
     "[s]=UNDEF\n[s:k]=[" + Long(1020) + "]\n"},
    {"a last line without newline one byte longer", "[s]\nk=" + Long(1021), "refused"},
    {"continued lines together past the buffer", "[s]\nk=" + Long(600) + "\\\n" + Long(500) + "\n",
     "refused"},
    {"a single byte at the end of the file is skipped", "[s]\nk=1\nx", "[s]=UNDEF\n[s:k]=[1]\n"},
    {"a NUL byte inside a line refuses the file", std::string("[s]\nk=1\0x\nj=2\n", 14), "refused"},
    {"a line that starts with NUL is skipped", std::string("[s]\n\0k=1\nj=2\n", 13),
     "[s]=UNDEF\n[s:j]=[2]\n"},
    {"bytes from 0x80 kept as they are, not folded", "[\xC4S]\n\xC4K=\xFF\xFE \xA0\n",
     "[\xC4s]=UNDEF\n[\xC4s:\xC4k]=[\xFF\xFE \xA0]\n"},
    {"a binary file", std::string("\x7f" "ELF\x01\x01\x01\0\0\0\0\n\x02\0>\0", 16), "refused"},
    {"the daemon's settings", "[morvek]\ndelay1 = 1000\ndelay2 = 500\nfetchtime = 60\n"
     "plcid = 0x00,0x05,0x00,0x01,0x00,0x00,0x00,0xFF\ninternal_ip = 192.168.1.1\n"
     "external_ip = 8.8.8.8\ntimezone_service = \"http://ip-api.com/json\"\n",
     "[morvek]=UNDEF\n[morvek:delay1]=[1000]\n[morvek:delay2]=[500]\n[morvek:fetchtime]=[60]\n"
     "[morvek:plcid]=[0x00,0x05,0x00,0x01,0x00,0x00,0x00,0xFF]\n"
     "[morvek:internal_ip]=[192.168.1.1]\n[morvek:external_ip]=[8.8.8.8]\n"
     "[morvek:timezone_service]=[http://ip-api.com/json]\n"},
    {"many names", ManyNames(false), ManyNames(true)},
};

class IniReaderTest : public Sandbox {};

}  // namespace

TEST_F(IniReaderTest, DictionaryAndDumpAsIniparser)
{
    for (const IniCase &c : CASES) {
        Write(INI, c.text);
        const std::string path = Host(INI);
        EXPECT_EQ(OwnIniDump(path.c_str()), c.dump) << c.what;
#ifdef DLZ655_WITH_INIPARSER
        // The table itself is iniparser's reading...
        QuietStderr quiet;
        iniparser_set_error_callback(IgnoreIniparserError);
        dictionary *lib = iniparser_load(path.c_str());
        iniparser_set_error_callback(nullptr);
        EXPECT_EQ(IniDumpText(lib != nullptr, [lib](FILE *out) { iniparser_dump(lib, out); }),
                  c.dump)
            << c.what;
        iniparser_freedict(lib);
        // ...and the two agree on every look-up.
        EXPECT_EQ(CompareIniReaders(path.c_str()), "") << c.what;
#endif
    }
}

TEST_F(IniReaderTest, FilesThatAreNoText)
{
    // Missing: refused. A folder opens and reads as nothing, in both.
    EXPECT_EQ(OwnIniDump(Host("/usr/home/none.ini").c_str()), "refused");
    EXPECT_EQ(OwnIniDump(Host("/usr/home").c_str()), "");
#ifdef DLZ655_WITH_INIPARSER
    EXPECT_EQ(CompareIniReaders(Host("/usr/home/none.ini").c_str()), "");
    EXPECT_EQ(CompareIniReaders(Host("/usr/home").c_str()), "");
#endif
}

TEST_F(IniReaderTest, Lookups)
{
    Write(INI, "[Morvek]\nDelay1 = 0x20\nfetchtime = 010\ndelay2 = -7 ms\nplcid = abc\n"
               "[morvek:timezone_db]\n");
    IniReader *ini = IniReader::Load(Host(INI).c_str());
    ASSERT_NE(ini, nullptr);
    struct {
        const char *name;
        const char *text;  // nullptr: a section's own entry
        int integer;
    } cases[] = {
        {"morvek:delay1", "0x20", 0x20},
        {"MORVEK:DELAY1", "0x20", 0x20},
        {"morvek:fetchtime", "010", 8},
        {"morvek:delay2", "-7 ms", -7},
        {"morvek:plcid", "abc", 0},
        {"morvek:missing", "default", 99},
        {"other:delay1", "default", 99},
        {"morvek", nullptr, 99},
        {"morvek:timezone_db", nullptr, 99},  // iniparser's getint would dereference null
    };
    for (const auto &c : cases) {
        const char *text = ini->Text(c.name, "default");
        if (c.text == nullptr)
            EXPECT_EQ(text, nullptr) << c.name;
        else
            EXPECT_STREQ(text, c.text) << c.name;
        EXPECT_EQ(ini->Integer(c.name, 99), c.integer) << c.name;
    }
    EXPECT_STREQ(ini->Text(nullptr, "default"), "default");
    delete ini;

    Write(INI, ManyNames(false));
    ini = IniReader::Load(Host(INI).c_str());
    ASSERT_NE(ini, nullptr);
    for (int i = 0; i < 100; ++i) {
        const std::string name = "s:k" + std::to_string(i);
        const std::string want = i == 0 ? "last" : std::to_string(i);
        EXPECT_STREQ(ini->Text(name.c_str(), "default"), want.c_str()) << name;
    }
    delete ini;
}
