// Operator request files: the line readers, the hybrid settings written
// from "/tmp/TODOList", the white-list changes of "/tmp/WL_Changed", the
// claiming of each file and what bad input gets.
#include "native_testutil.h"
#include "virtual_clock.h"

#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// ---- line readers -------------------------------------------------------------

std::vector<std::pair<RequestLine, std::string>> Lines(const std::string &text, int size = 128)
{
    // The length is passed explicitly, so a NUL inside the text reaches the reader. For an empty
    // text fmemopen may return null on some systems; the checks for null then give an empty list,
    // the same result as an empty file.
    FILE *f = fmemopen((void *)text.data(), text.size(), "r");
    std::vector<std::pair<RequestLine, std::string>> out;
    std::vector<char> line((size_t)size);
    RequestLine r;
    // The buffer size includes the closing NUL, so size 5 leaves room for four characters. A line
    // that is too long is still stored, cut to that length, next to its status.
    while (f != nullptr && (r = ReadRequestLine(f, line.data(), size)) != REQ_END)
        out.push_back({r, line.data()});
    if (f != nullptr)
        fclose(f);
    return out;
}

// Pins down where a line ends. An empty line is a line of its own, while a NUL ends the whole
// input, so the "c" after it isn't delivered either.
TEST(RequestLines, SplitBoundedAndEndedByNul)
{
    typedef std::vector<std::pair<RequestLine, std::string>> L;
    EXPECT_EQ(Lines(""), L{});
    EXPECT_EQ(Lines("Rejoin"), (L{{REQ_TEXT, "Rejoin"}}));  // no line feed at the end
    EXPECT_EQ(Lines("a\n\nb\n"), (L{{REQ_TEXT, "a"}, {REQ_TEXT, ""}, {REQ_TEXT, "b"}}));
    // The length 7 is needed because the string would otherwise stop at the NUL and the case would
    // test nothing.
    EXPECT_EQ(Lines(std::string("a\n\0b\nc\n", 7)), (L{{REQ_TEXT, "a"}}));
    // The rest of a long line is passed over, never taken as the next line.
    EXPECT_EQ(Lines("abcdefgh\nok\n", 5), (L{{REQ_TOO_LONG, "abcd"}, {REQ_TEXT, "ok"}}));
    // Exactly four characters fit into five bytes; the line feed takes no room and doesn't make
    // the line too long.
    EXPECT_EQ(Lines("abcd\n", 5), (L{{REQ_TEXT, "abcd"}}));
    EXPECT_TRUE(BlankLine(" \t\r"));
    EXPECT_FALSE(BlankLine(" x"));
}

TEST(RequestLines, TodoFields)
{
    struct Case {
        const char *line;
        const char *why;  // null: parsed
        const char *sn;
        int addr, count;
    } cases[] = {
        {"0123456789ABCDEF 160 7 0001000A", nullptr, "0123456789ABCDEF", 160, 7},
        {"  0123456789ABCDEF\t1  0  x\r", nullptr, "0123456789ABCDEF", 1, 0},
        {"0123456789ABCDEFXYZ 1 2 0000", nullptr, "0123456789ABCDEFXYZ", 1, 2},
        {"0123456789ABCDEFXYZW 1 2 0000", "serial longer than 19 characters", "", 0, 0},
        {"0123456789ABCDEF 160 7", "fewer than four fields", "", 0, 0},
        {"", "fewer than four fields", "", 0, 0},
        {"0123456789ABCDEF 0xA0 7 0000", "block is not a decimal number", "", 0, 0},
        {"0123456789ABCDEF 99999999999 7 0000", "block is not a decimal number", "", 0, 0},
        {"0123456789ABCDEF 160 -1 0000", "count is not a decimal number of 0 or more", "", 0, 0},
        {"0123456789ABCDEF 160 7x 0000", "count is not a decimal number of 0 or more", "", 0, 0},
    };
    for (const Case &c : cases) {
        // Names the input line in a failure message, as all cases share the same checks.
        SCOPED_TRACE(c.line);
        TodoRequest req;
        const char *why = ParseTodoLine(c.line, req);
        if (c.why == nullptr) {
            // The parsed fields are compared on success only; after a refusal their content isn't
            // part of what is promised.
            EXPECT_EQ(why, nullptr);
            EXPECT_STREQ(req.sn, c.sn);
            EXPECT_EQ(req.addr, c.addr);
            EXPECT_EQ(req.count, c.count);
        } else {
            EXPECT_STREQ(why, c.why);
        }
    }
    std::string longest(200, 'A');
    TodoRequest req;
    EXPECT_STREQ(ParseTodoLine(longest.c_str(), req), "line longer than 127 characters");

    // Word k is made of characters 4k to 4k + 3. In "0001000aFFFF" word 1 is "000a", which is 10,
    // and word 3 would start right at the end, hence -1.
    EXPECT_EQ(TodoWord("0001000aFFFF", 0), 1);
    EXPECT_EQ(TodoWord("0001000aFFFF", 1), 10);  // the digits of "%04X" in either case
    EXPECT_EQ(TodoWord("0001000aFFFF", 2), 0xFFFF);
    EXPECT_EQ(TodoWord("0001000aFFFF", 3), -1);
    // The two errors are kept apart: -2 for four characters that aren't all hexadecimal, here
    // "0G0a", and -1 for a word that is missing or, as in "000", cut short.
    EXPECT_EQ(TodoWord("00010G0a", 1), -2);
    EXPECT_EQ(TodoWord("000", 0), -1);
}

// A type that contains ADD or DEL asks for a serial, and that serial is read from a fixed
// position. XADDX shows both effects: it counts as such a type, and its own last letter becomes
// the serial.
TEST(RequestLines, ChangeFields)
{
    struct Case {
        const char *line;
        const char *why;
        const char *type;
        bool has_sn;
        const char *sn;
    } cases[] = {
        {"ADD 0123456789ABCDEF", nullptr, "ADD", true, "0123456789ABCDEF"},
        {"DEL\t0123456789ABCDEF\r", nullptr, "DEL", true, "0123456789ABCDEF"},
        {"ADD", nullptr, "ADD", true, ""},
        {"Rejoin", nullptr, "Rejoin", false, ""},
        {"ClearAll junk", nullptr, "ClearAll", false, ""},
        {"XADDX 0123", nullptr, "XADDX", true, "X"},  // the serial starts at the fifth character
        {"ADD 0123456789ABCDEF0", "serial longer than 16 characters", "ADD", true,
         "0123456789ABCDEF0"},
        {"ADDADDADDADDADDAD 0123456789ABCDEF", "request type longer than 15 characters", "",
         false, ""},
        {"   ", "no request type", "", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ChangeRequest req;
        const char *why = ParseChangeLine(c.line, req);
        if (c.why == nullptr)
            EXPECT_EQ(why, nullptr);
        else
            EXPECT_STREQ(why, c.why);
        // Checked after a refusal too. With a serial that is too long, type and serial are still
        // filled in; with a type that is too long, they stay empty.
        EXPECT_STREQ(req.type, c.type);
        EXPECT_EQ(req.has_sn, c.has_sn);
        EXPECT_STREQ(req.sn, c.sn);
    }
    // The form is strict: sixteen characters, digits and upper-case A to F. The refused ones are
    // lower case, one character short, and a letter past F.
    EXPECT_TRUE(SerialTextValid("0123456789ABCDEF"));
    EXPECT_FALSE(SerialTextValid("0123456789abcdef"));
    EXPECT_FALSE(SerialTextValid("0123456789ABCDE"));
    EXPECT_FALSE(SerialTextValid("0123456789ABCDEG"));
}

// ---- the files against a coordinator line ---------------------------------------

const char HYBRID[] = "00000C0312345678";
// Record 1, with device code 1; settings meant for a hybrid inverter must pass it by although it
// is online.
const char MI[] = "0000000112345678";
const char OFF[] = "00000C0587654321";

class Requests : public CoordinatorLine {
protected:
    void SetUp() override
    {
        CoordinatorLine::SetUp();
        m_z->m_cfg.m_delay_time_2 = 200000;
        m_z->m_plcver = 2;
        const char *sns[] = {HYBRID, MI, OFF};
        int codes[] = {0x0110, 1, 0x0110};
        for (int i = 0; i < 3; ++i) {
            AddRecord(i, sns[i]);
            m_z->m_devices[i].m_Device = codes[i];
            m_z->m_devices[i].m_Online = i == 2 ? 0 : 1;
            m_z->m_devices[i].m_ok_time = (int)ClockNow();
        }
        m_z->m_snCount = 3;
        StartLog();
    }
    std::string Run(int (CZ655::*op)(), int expect)
    {
        CaptureStdout();
        int r = (m_z.get()->*op)();
        std::string out = GetCapturedStdout();
        EXPECT_EQ(r, expect);
        return out;
    }
    // Acknowledges block writes, answers the device-code read with code and
    // the generation-3 commands with their acknowledgements.
    void AnswerAll(int code = 1)
    {
        m_respond = [code](const Bytes &req) {
            if (req[1] == 0x10)
                return std::vector<Bytes>{WriteAck(req)};
            if (req[1] == 0x03)
                return std::vector<Bytes>{V2Answer(req[0], {code})};
            if (req[1] == 0xFF)
                return std::vector<Bytes>{AllocAck()};
            if (req[0] == 0x01 && req[1] == 0x4E)  // its length byte says 15
                return std::vector<Bytes>{WithCRC({0x01, 0x4E, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0})};
            if (req[0] == 0x01 && req[1] >= 0x40)
                return std::vector<Bytes>{V3Ack(req[1])};
            return std::vector<Bytes>{};
        };
    }
    // Register values of a block write, after start, count and byte count.
    static std::vector<int> Written(const Bytes &f)
    {
        std::vector<int> w;
        for (size_t k = 7; k + 3 < f.size(); k += 2)
            w.push_back((f[k] << 8) | f[k + 1]);
        return w;
    }
};

// A missing file gives 0; an existing one gives 1 and is removed even if it holds nothing but
// blank lines. Otherwise it would be picked up again at each call.
TEST_F(Requests, NoFileNoWorkAndEmptyFilesAreRemoved)
{
    Run(&CZ655::RunTODOList, 0);
    Run(&CZ655::RunWhiteListChanged, 0);
    Write("/tmp/TODOList", "");
    Write("/tmp/WL_Changed", "\n \n");
    Run(&CZ655::RunTODOList, 1);
    Run(&CZ655::RunWhiteListChanged, 1);
    EXPECT_FALSE(HostExists("/tmp/TODOList"));
    EXPECT_FALSE(HostExists("/tmp/WL_Changed"));
    EXPECT_TRUE(m_sent.empty());
}

// One file mixes three good lines with eleven that must send nothing, which shows that a bad line
// doesn't stop those around it. The serial must name an online hybrid, the block must be known,
// and the count must match the words and the block.
TEST_F(Requests, TodoWritesTheThreeBlocksOfAnOnlineHybridOnly)
{
    AnswerAll();
    std::string words144;
    // Gives the words 0x0100 to 0x010E. Their high byte of 1 makes it visible below which
    // registers are cut down to the low byte.
    for (int k = 0; k < 15; ++k) {
        char w[8];
        snprintf(w, sizeof w, "%04X", 0x0100 + k);
        words144 += w;
    }
    // The position of each line matters, because the messages checked below name it by number,
    // starting at 1.
    Write("/tmp/TODOList",
          std::string(HYBRID) + " 160 7 0001000A0005003200640001000F\n" +
              HYBRID + " 144 15 " + words144 + "\n" +
              HYBRID + " 1 14 00010305111122222024000C001F0110020300070105EEEE00030201\n" +
              MI + " 160 7 0001000A0005003200640001000F\n" +         // a micro-inverter
              HYBRID + " 2 1 0001\n" +                                // no such block
              OFF + " 160 7 0001000A0005003200640001000F\n" +        // offline
              "FFFFFFFFFFFFFFFF 160 7 0001000A0005003200640001000F\n" +  // in no record
              HYBRID + " 160 7 0001000A000500320064\n" +              // words missing
              HYBRID + " 160 7 0001000A0005003200640001000G\n" +      // not hexadecimal
              HYBRID + " 144 7 0001000A0005003200640001000F\n" +      // count short of the block
              HYBRID + " 160 7\n" +                                   // a field missing
              HYBRID + "XXXX 160 7 0001000A0005003200640001000F\n" +  // serial too long
              HYBRID + " 160 7 " + std::string(120, '0') + "\n" +     // line too long
              "\n");
    std::string out = Run(&CZ655::RunTODOList, 1);
    EXPECT_FALSE(HostExists("/tmp/TODOList"));
    EXPECT_FALSE(HostExists("/tmp/.dlz655-TODOList"));

    std::vector<Bytes> writes = Sent(0x10);
    // The three writes come in the order of the lines, so index 0 is block 160, index 1 block 144
    // and index 2 block 1.
    ASSERT_EQ(writes.size(), 3u);
    for (const Bytes &f : writes)
        EXPECT_EQ(f[0], 1);  // the hybrid's address
    // RRS: seven registers, zeros, the block checksum over 0x00A0..0x00A4.
    std::vector<int> rrs = Written(writes[0]);
    // The block number in the file is the decimal start register: 160 is 0x00A0, 144 is 0x0090.
    EXPECT_EQ((writes[0][2] << 8) | writes[0][3], 0x00A0);
    EXPECT_EQ(std::vector<int>(rrs.begin(), rrs.begin() + 7),
              (std::vector<int>{1, 10, 5, 50, 100, 1, 15}));
    // RS: register 0x0090 + k holds word k (low bytes where the block sends one).
    std::vector<int> rs = Written(writes[1]);
    EXPECT_EQ((writes[1][2] << 8) | writes[1][3], 0x0090);
    // Word 3 is 0x0103 and goes out as 0x0003, while word 8 goes out whole as 0x0108.
    for (int k = 0; k < 15; ++k) {
        bool low = k <= 7 || k == 10;
        EXPECT_EQ(rs[k], low ? (0x0100 + k) & 0xFF : 0x0100 + k) << k;
    }
    // ID: word 1 = 0x0305 is HW_Ver 3 (high byte), Model 5 (low byte);
    // word 11 goes nowhere (register 0x000C is sent as zero).
    std::vector<int> id = Written(writes[2]);
    EXPECT_EQ((writes[2][2] << 8) | writes[2][3], 0x0001);
    // The twelfth value is 0 although the file says EEEE; the words before and after it keep their
    // places.
    EXPECT_EQ(std::vector<int>(id.begin(), id.begin() + 14),
              (std::vector<int>{0x0001, 0x0305, 0x1111, 0x2222, 0x2024, 0x000C, 0x001F, 0x0110,
                                0x0203, 0x0007, 0x0105, 0, 0x0003, 0x0201}));
    // The values sent are also kept in the object's own identification data, split into fields.
    EXPECT_EQ(m_z->m_hy_id.Model, 5);
    EXPECT_EQ(m_z->m_hy_id.HW_Ver, 3);

    EXPECT_NE(out.find("Get SN = 00000C0312345678, addr = 160, count = 7, "
                       "data = 0001000A0005003200640001000F\n"),
              std::string::npos);
    EXPECT_NE(out.find("data[6] = 000F\n"), std::string::npos);
    EXPECT_NE(out.find("device[2] 00000C0587654321 offline, do nothing!\n"), std::string::npos);
    const char *skips[] = {"line 8 skipped : count 7, but 5 data words",
                           "line 9 skipped : data word 6 is not hexadecimal",
                           "line 10 skipped : block 144 needs 15 data words, count 7",
                           "line 11 skipped : fewer than four fields",
                           "line 12 skipped : serial longer than 19 characters",
                           "line 13 skipped : line longer than 127 characters"};
    for (const char *s : skips)
        EXPECT_NE(out.find(s), std::string::npos) << s;
    EXPECT_NE(out.find("\n#### RunTODOList start ####"), std::string::npos);
    EXPECT_NE(out.find("\n#### RunTODOList end ####"), std::string::npos);
    std::string log = LogText();
    // The log words a skip slightly differently from the printed text, with a comma after
    // "skipped" instead of a colon.
    for (const char *l : {"DataLogger RunTODOList() : run SetHybridRRSInfo()",
                          "DataLogger RunTODOList() : run SetHybridRSInfo()",
                          "DataLogger RunTODOList() : run SetHybridIDData()",
                          "DataLogger SetHybridIDData() : OK",
                          "DataLogger RunTODOList() : line 8 skipped, count 7, but 5 data words"})
        EXPECT_NE(log.find(l), std::string::npos) << l;
}

TEST(RequestOwners, OnlyAPlainFileOfRootsOrOursThatOnlyItsOwnerWrites)
{
    const uid_t self = 1000;
    struct Case {
        mode_t mode;
        uid_t uid;
        nlink_t links;
        const char *why;  // null: carried out
    } cases[] = {
        {S_IFREG | 0644, 0, 1, nullptr},
        {S_IFREG | 0600, self, 1, nullptr},
        {S_IFREG | 0644, 65534, 1, "belongs to uid 65534 ("},
        {S_IFREG | 0666, 0, 1, "is writable by others"},
        {S_IFREG | 0620, self, 1, "is writable by others"},
        {S_IFREG | 0602, 0, 1, "is writable by others"},
        {S_IFREG | 0644, 0, 2, "has another name"},
        {S_IFLNK | 0777, 0, 1, "is a link"},
        {S_IFDIR | 0755, 0, 2, "is a folder"},
        {S_IFIFO | 0644, 0, 1, "is not a regular file"},
        {S_IFSOCK | 0644, 0, 1, "is not a regular file"},
    };
    for (const Case &c : cases) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_mode = c.mode;
        st.st_uid = c.uid;
        st.st_nlink = c.links;
        char why[96];
        const char *r = RequestFileRefusal(st, self, why, sizeof why);
        SCOPED_TRACE(c.mode);
        if (c.why == nullptr)
            EXPECT_EQ(r, nullptr) << r;
        else
            EXPECT_EQ(std::string(r != nullptr ? r : "").rfind(c.why, 0), 0u) << r;
    }
}

// What is not an order stays where it is, unread, with one line each time,
// and what a link names is untouched.
TEST_F(Requests, AnythingButAnOrderIsLeftInPlaceUnread)
{
    const std::string request = "ADD 0123456789ABCDEF\nClearAll\n";
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;  // host path of /tmp/WL_Changed
        const char *line;
    } cases[] = {
        {"link",
         [&](const std::string &p) {
             Write("/secret", request);
             ASSERT_EQ(symlink(Host("/secret").c_str(), p.c_str()), 0);
         },
         "is a link"},
        {"folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
         "is a folder"},
        {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         "is not a regular file"},
        {"another owner",
         [&](const std::string &p) {
             Write("/tmp/WL_Changed", request);
             ASSERT_EQ(lchown(p.c_str(), 65534, 65534) == 0 || geteuid() != 0, true);
         },
         geteuid() == 0 ? "belongs to uid 65534 (" : nullptr},
        {"0666",
         [&](const std::string &p) {
             Write("/tmp/WL_Changed", request);
             ASSERT_EQ(chmod(p.c_str(), 0666), 0);
         },
         "is writable by others"},
        {"0620",
         [&](const std::string &p) {
             Write("/tmp/WL_Changed", request);
             ASSERT_EQ(chmod(p.c_str(), 0620), 0);
         },
         "is writable by others"},
        {"hard link",
         [&](const std::string &p) {
             Write("/secret", request);
             ASSERT_EQ(chmod(Host("/secret").c_str(), 0644), 0);
             ASSERT_EQ(link(Host("/secret").c_str(), p.c_str()), 0);
         },
         "has another name"},
    };
    AnswerAll();
    const std::string path = Host("/tmp/WL_Changed");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.line == nullptr)
            continue;  // needs root to give a file away
        c.make(path);
        struct stat before, after;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        for (int cycle = 0; cycle < 2; ++cycle) {
            std::string out = Run(&CZ655::RunWhiteListChanged, 0);
            std::string want = "#### RunWhiteListChanged : /tmp/WL_Changed " + std::string(c.line);
            EXPECT_EQ(out.rfind(want, 0), 0u) << out;
            EXPECT_NE(out.find(", not carried out ####\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("type = "), std::string::npos) << out;
        }
        EXPECT_TRUE(m_sent.empty());
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_FALSE(HostExists("/tmp/.dlz655-WL_Changed"));
        if (S_ISREG(after.st_mode) || S_ISLNK(after.st_mode)) {
            EXPECT_EQ(Read("/tmp/WL_Changed"), S_ISLNK(after.st_mode) || after.st_size > 0
                                                   ? request : "");
            unlink(path.c_str());
        } else if (S_ISDIR(after.st_mode)) {
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
        unlink(Host("/secret").c_str());
    }
    std::string log = LogText();
    EXPECT_NE(log.find("DataLogger RunWhiteListChanged() : /tmp/WL_Changed is a link, not carried "
                       "out"),
              std::string::npos)
        << log;
}

// Our own claimed name holds no one's order: what is there unfit is
// removed, and the request file waiting behind it is carried out.
TEST_F(Requests, AnUnfitClaimedFileIsRemovedAndTheRequestGoes)
{
    AnswerAll();
    Write("/tmp/.dlz655-WL_Changed", "ClearAll\n");
    ASSERT_EQ(chmod(Host("/tmp/.dlz655-WL_Changed").c_str(), 0646), 0);
    Write("/tmp/WL_Changed", "Rejoin\n");
    std::string out = Run(&CZ655::RunWhiteListChanged, 1);
    EXPECT_NE(out.find("#### RunWhiteListChanged : /tmp/.dlz655-WL_Changed is writable by "
                       "others, removed ####"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("run ClearAll"), std::string::npos);
    EXPECT_NE(out.find("type = Rejoin"), std::string::npos);
    EXPECT_EQ(Sent(0x4E).size(), 1u);
    EXPECT_FALSE(HostExists("/tmp/.dlz655-WL_Changed"));
    EXPECT_FALSE(HostExists("/tmp/WL_Changed"));
}

// Of three ADD lines only the last leads to frames: the first names a serial already in the table,
// the second is in lower case. Neither keeps the third from being carried out.
TEST_F(Requests, AddRegistersANewDeviceAndKeepsTheFiles)
{
    AnswerAll(0x0110);
    Write("/tmp/WL_Changed", std::string("ADD ") + MI + "\n"  // already listed: nothing sent
                             "ADD 0123456789abcdef\n"         // not the serial form
                             "ADD 0123456789ABCDEF");          // no line feed at the end
    std::string out = Run(&CZ655::RunWhiteListChanged, 1);
    EXPECT_FALSE(HostExists("/tmp/WL_Changed"));
    EXPECT_NE(out.find(std::string(MI) + " already in list!\n"), std::string::npos);
    EXPECT_NE(out.find("line 2 skipped : serial is not 16 upper-case hexadecimal characters"),
              std::string::npos);

    // The frames in order: add, removal of record 3's address, assignment,
    // the device-code read.
    std::vector<uint8> codes;
    for (const Bytes &f : m_sent)
        codes.push_back(f[1]);
    // The address is removed before it is assigned, so a device still holding it gives it up
    // first. The code read comes last, as it needs the new address.
    EXPECT_EQ(codes, (std::vector<uint8>{0x42, 0xFE, 0xFF, 0x03}));
    Bytes add = Sent(0x42)[0];
    // The serial takes bytes 13 to 20 and the CRC the last two, which makes 23.
    ASSERT_EQ(add.size(), 23u);
    EXPECT_EQ(Bytes(add.begin() + 13, add.begin() + 21),
              (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    // The new record has index 3 and so address 4, both in the removal and in the assignment.
    EXPECT_EQ(Sent(0xFE)[0][0], 4);
    EXPECT_EQ(Sent(0xFF)[0][15], 4);

    EXPECT_EQ(m_z->m_snCount, 4);
    const DeviceRecord &d = m_z->m_devices[3];
    EXPECT_STREQ(d.m_Sn, "0123456789ABCDEF");
    // Taken from the answer to the code read, which AnswerAll was told to give.
    EXPECT_EQ(d.m_Device, 0x0110);
    EXPECT_EQ(d.m_Online, 1);
    EXPECT_NE(out.find("#### MyAssignAddress(4) OK! ####"), std::string::npos);
    std::string wl = Read("/usr/home/White-List.txt");
    EXPECT_NE(wl.find("count=4\n"), std::string::npos);
    // The file keeps the device code as eight hexadecimal digits after the serial.
    EXPECT_NE(wl.find("0123456789ABCDEF 00000110 "), std::string::npos);
    EXPECT_TRUE(HostIsFile("/tmp/tmpMIList"));
    EXPECT_NE(out.find("\n##### RunWhiteListChanged end #####"), std::string::npos);
}

// Adding to the list and getting an address are separate: a device that stays silent is still
// listed, offline and with device code -2, so it isn't lost from the file.
TEST_F(Requests, AFailedAssignmentStillTakesTheRecord)
{
    // Not the roster's first family: the MIList is left to the cycle.
    m_z->m_first = false;
    Write("/tmp/WL_Changed", "ADD 0123456789ABCDEF\n");  // nobody answers
    std::string out = Run(&CZ655::RunWhiteListChanged, 1);
    EXPECT_NE(out.find("#### MyAssignAddress(4) fail! ####"), std::string::npos);
    EXPECT_EQ(m_z->m_snCount, 4);
    EXPECT_EQ(m_z->m_devices[3].m_Online, 0);
    EXPECT_EQ(m_z->m_devices[3].m_Device, -2);
    EXPECT_EQ(Sent(0x42).size(), 3u);  // three attempts of the add
    EXPECT_EQ(Sent(0xFF).size(), 3u);
    // Without an assigned address there is nothing to read the device code from, so the read is
    // left out.
    EXPECT_TRUE(Sent(0x03).empty());
    // FFFFFFFE is -2 written as 32-bit hexadecimal.
    EXPECT_NE(Read("/usr/home/White-List.txt").find("0123456789ABCDEF FFFFFFFE "),
              std::string::npos);
    EXPECT_FALSE(HostExists("/tmp/tmpMIList"));
}

// Lines are carried out in order and compared with regard to case, so REJOIN is unknown. A line
// that isn't understood is reported and the next one still runs.
TEST_F(Requests, RejoinAndUnknownLinesInFileOrder)
{
    AnswerAll();
    // A request file written while the first is being carried out is a
    // new one: it waits for the next call.
    auto answer = m_respond;
    // Wraps the former answers. The new file appears at the very moment the Rejoin frame goes out,
    // when the first file is already claimed but not yet finished.
    m_respond = [this, answer](const Bytes &req) {
        if (req[1] == 0x4E)
            Write("/tmp/WL_Changed", "Rejoin\n");
        return answer(req);
    };
    Write("/tmp/WL_Changed", "Hello world\nRejoin\nREJOIN\n");
    std::string out = Run(&CZ655::RunWhiteListChanged, 1);
    // One frame only: the file written during the run was neither read in the same call nor
    // deleted at its end.
    EXPECT_EQ(Sent(0x4E).size(), 1u);
    EXPECT_EQ(Sent(0x4E)[0], WithCRC({0x01, 0x4E, 0x0F, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0}));
    EXPECT_NE(out.find("type = Hello\nline 1 skipped : unknown request type"), std::string::npos);
    EXPECT_NE(out.find("type = Rejoin\nrun Rejoin\n#### RunRejoin start ####"),
              std::string::npos);
    EXPECT_NE(out.find("line 3 skipped : unknown request type"), std::string::npos);
    EXPECT_EQ(Read("/tmp/WL_Changed"), "Rejoin\n");

    // The wrapper has to go before the second run, or that run's Rejoin would write the file once
    // more and the check for its absence would fail.
    m_respond = answer;
    Run(&CZ655::RunWhiteListChanged, 1);
    // Two in total, since m_sent still holds the frame of the first run.
    EXPECT_EQ(Sent(0x4E).size(), 2u);
    EXPECT_FALSE(HostExists("/tmp/WL_Changed"));
    // Nothing changed in the list: the white-list file is not written.
    EXPECT_FALSE(HostExists("/usr/home/White-List.txt"));
    std::string log = LogText();
    EXPECT_NE(log.find("DataLogger RunWhiteListChanged() : run RunRejoin()"), std::string::npos);
}

// Clear-all: three rejoin calls and the list cleared, 5 s after each; the
// rejoin and 15 minutes for the devices to join; then the coordinator is
// asked every minute until it is idle, for at most an hour.
TEST_F(Requests, ClearAllWaitsAQuarterHourThenForAnIdleCoordinator)
{
    const long long SECOND = 1000000;
    struct Case {
        int busy;      // busy answers before the idle one; -1 never idle
        bool silent;   // no status answer at all
        size_t asked;  // status requests
        long long wait_s;  // from the list cleared to the end, the exchanges aside
        const char *last;
    } cases[] = {
        {0, false, 1, 5 + 900 + 1, "idle, sleep 1 sec.\n"},
        {2, false, 3, 5 + 900 + 2 * 60 + 1, "idle, sleep 1 sec.\n"},
        {-1, false, 60, 5 + 900 + 60 * 60, "busy 60 times, sleep 60 sec. and go on\n"},
        {0, true, 1, 5 + 900 + 60, "suppose busy, sleep 60 sec.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.busy);
        m_sent.clear();
        std::vector<long long> asked;
        m_respond = [&](const Bytes &req) {
            if (req[1] == 0x32) {
                asked.push_back(VirtualClock::SleptUs());
                if (c.silent)
                    return std::vector<Bytes>{};
                bool busy = c.busy < 0 || asked.size() <= (size_t)c.busy;
                return std::vector<Bytes>{StatusAnswer(busy ? 0x21 : 0x01)};
            }
            if (req[1] == 0x4E)  // its length byte says 15
                return std::vector<Bytes>{WithCRC({0x01, 0x4E, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0})};
            if (req[1] == 0x40 || req[1] == 0x4A)
                return std::vector<Bytes>{V3Ack(req[1])};
            return std::vector<Bytes>{};
        };
        StartLog();
        const time_t began = ClockNow();
        long long start = VirtualClock::SleptUs();
        std::string out = Run(&CZ655::RunClearAll, 1);
        long long end = VirtualClock::SleptUs();
        // A line goes into the file of the hour it is said in, and the run
        // spans up to two hours: every hour's file from its start to its end.
        const time_t ended = ClockNow();
        std::string log, last;
        for (time_t t = began;; t = t + 3600 < ended ? t + 3600 : ended) {
            localtime_r(&t, &m_log_tm);
            if (LogName() != last)
                log += LogText();
            last = LogName();
            if (t == ended)
                break;
        }
        EXPECT_EQ(Sent(0x4A).size(), 3u);
        EXPECT_EQ(Sent(0x40).size(), 1u);
        EXPECT_EQ(Sent(0x4E).size(), 1u);
        EXPECT_EQ(asked.size(), c.asked * (c.silent ? 2 : 1));  // two attempts when silent
        ASSERT_FALSE(asked.empty());
        // Each rejoin call is followed by 5 s; the list cleared, 5 s more
        // and the rejoin, then the quarter hour before the first question.
        EXPECT_GE(asked[0] - start, (15 + 5 + 900) * SECOND);
        EXPECT_LT(asked[0] - start, (15 + 5 + 900 + 10) * SECOND);
        for (size_t k = 1; !c.silent && k < asked.size(); ++k) {
            EXPECT_GE(asked[k] - asked[k - 1], 60 * SECOND) << k;
            EXPECT_LT(asked[k] - asked[k - 1], 61 * SECOND) << k;
        }
        // The exchanges take well under a second each.
        long long exchanges = (long long)(5 + asked.size()) * SECOND;
        EXPECT_GE(end - start, (15 + c.wait_s) * SECOND);
        EXPECT_LT(end - start, (15 + c.wait_s) * SECOND + exchanges);
        EXPECT_TRUE(Printed(out, "sleep 15 min.\n"));
        EXPECT_TRUE(Printed(out, std::string(c.last) + "##### RunClearAll end #####\n"));
        EXPECT_EQ(Printed(log, "DataLogger RunClearAll() : busy 60 times, go on"), c.busy < 0);
    }
}

// A call handles one file. The claimed one has priority and the newer request stays untouched
// until the next call, so the order in which they were written is kept.
TEST_F(Requests, AClaimedFileLeftFromBeforeGoesFirst)
{
    // Stopped while carrying out a claimed file: its lines are not lost.
    AnswerAll();
    Write("/tmp/.dlz655-WL_Changed", "Rejoin\n");
    Write("/tmp/WL_Changed", "Hello\n");
    std::string out = Run(&CZ655::RunWhiteListChanged, 1);
    EXPECT_NE(out.find("/tmp/.dlz655-WL_Changed left from before, carried out first"),
              std::string::npos);
    EXPECT_EQ(Sent(0x4E).size(), 1u);
    // The newer file's line must not appear in the first run's output.
    EXPECT_EQ(out.find("type = Hello"), std::string::npos);
    EXPECT_EQ(Read("/tmp/WL_Changed"), "Hello\n");
    out = Run(&CZ655::RunWhiteListChanged, 1);
    EXPECT_NE(out.find("type = Hello"), std::string::npos);
    EXPECT_FALSE(HostExists("/tmp/WL_Changed"));
    EXPECT_FALSE(HostExists("/tmp/.dlz655-WL_Changed"));
    // With both files gone a call returns 0 and prints nothing at all.
    EXPECT_EQ(Run(&CZ655::RunWhiteListChanged, 0), "");
}

}  // namespace
