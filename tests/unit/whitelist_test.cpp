// White list: the coordinator's count and pages, add and delete in batches,
// and the two white-list files with their checksum.
#include "coordinator_testutil.h"
#include "native/generation2.h"

#include <dirent.h>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The generation 2 list, written when m_plcver is 2 and read back by LoadWhiteList. The second
// path belongs to generation 3 and is read by LoadWhiteListV3, so a test that runs both must
// choose path and loader together.
const char WL[] = "/usr/home/White-List.txt";
const char WL_V3[] = "/usr/home/White-List_V3.txt";

// Serial number i of a test list, as bytes and as text.
Bytes ListSerial(int i)
{
    // The fixed bytes sum to 336, so for i below 256 a serial adds 336 + i to a checksum. The
    // index takes the last two bytes, high byte first: serial 300 ends in 0x01 0x2C.
    return {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, (uint8)(i >> 8), (uint8)i};
}

std::string Text(const Bytes &sn)
{
    char t[SN_TEXT];
    SerialText(sn.data(), t);
    return t;
}

// The checksum of a list adds up serial bytes, not characters of the text: 0102030405060708 gives
// 36, which is 0x0024.
int Sum(const Bytes &sn)
{
    int s = 0;
    for (uint8 b : sn)
        s += b;
    return s;
}

// A white-list file of serials 0 .. lines-1, with the given header values.
std::string ListFile(int count, int checksum, int lines)
{
    // The count and checksum are written as given and are independent of the lines that follow, so
    // a test can make a header that disagrees with its serials. %04X is a minimum width: the sum
    // of 300 serials, 134430, prints as 0x20D1E.
    char head[96];
    snprintf(head, sizeof head, "count=%d\nchecksum=0x%04X\nmaxid=0\n", count, checksum);
    std::string s = head;
    for (int i = 0; i < lines; ++i)
        s += Text(ListSerial(i)) + " 00000001 0000000100\n";
    return s;
}

// The full sum, not cut to 16 bits. ListSum(25) is 25 * 336 + 300 = 8700; a caller that plays the
// coordinator must mask larger sums itself.
int ListSum(int n)
{
    int s = 0;
    for (int i = 0; i < n; ++i)
        s += Sum(ListSerial(i));
    return s;
}

class WhiteListFiles : public CoordinatorLine {
protected:
    // The names in a folder of the sandbox, hidden ones too.
    std::vector<std::string> Names(const std::string &logical)
    {
        // A folder that cannot be opened gives an empty list, so comparing with an expected name
        // fails rather than passes. Hidden names are kept because a leftover temporary file could
        // be one; the "." and ".." entries are skipped.
        std::vector<std::string> out;
        if (DIR *d = opendir(Host(logical).c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0))
                    out.push_back(e->d_name);
            }
            closedir(d);
        }
        return out;
    }
};

// Saves the same records under both generations and compares the whole file, so field widths and
// order are fixed here. The device code is eight hexadecimal digits, with -2 written as FFFFFFFE,
// and the time is ten decimal digits.
TEST_F(WhiteListFiles, SavedFormatAndChecksum)
{
    struct Case {
        const char *what;
        // A freed record still occupies an index: m_snCount is 3 in the second case, but the file
        // says count=2 and has no line for it. The checksum covers the two written serials, 36 +
        // 164 = 200 = 0x00C8.
        std::vector<const char *> sns;  // "" for a record freed by a delete
        std::string text;
    } cases[] = {
        {"one serial", {"0102030405060708"},
         "count=1\nchecksum=0x0024\nmaxid=7\n0102030405060708 FFFFFFFE 0000000005\n"},
        {"a freed record", {"0102030405060708", "", "1112131415161718"},
         "count=2\nchecksum=0x00C8\nmaxid=7\n0102030405060708 FFFFFFFE 0000000005\n"
         "1112131415161718 FFFFFFFE 0000000005\n"},
    };
    for (const Case &c : cases) {
        for (int gen : {2, 3}) {
            m_z->m_plcver = gen;
            m_z->m_wl_maxid = 7;
            m_z->m_snCount = (int)c.sns.size();
            for (size_t i = 0; i < c.sns.size(); ++i) {
                AddRecord((int)i, c.sns[i]);
                m_z->m_devices[i].m_Device = -2;
                m_z->m_devices[i].m_ok_time = 5;
            }
            CaptureStdout();
            EXPECT_EQ(m_z->SaveWhiteList(), 1);
            GetCapturedStdout();
            EXPECT_EQ(Read(gen == 3 ? WL_V3 : WL), c.text) << c.what;
        }
    }
    // No generation yet: nothing is written.
    RemoveFile(WL);
    m_z->m_plcver = 0;
    CaptureStdout();
    EXPECT_EQ(m_z->SaveWhiteList(), 0);
    EXPECT_TRUE(Printed(GetCapturedStdout(), "#### SaveWhiteList open file Fail ####"));
    // The loop above left a file at this path. It had to be removed before the save, or this check
    // would find the old one.
    EXPECT_FALSE(Exists(WL));
}

// Save and load must be inverses for the serial, device code and time. The values cover a negative
// code, a serial with every bit set and a time of zero.
TEST_F(WhiteListFiles, LoadsWhatWasSaved)
{
    const char *sns[] = {"0102030405060708", "A1B2C3D4E5F60718", "FFFFFFFFFFFFFFFF"};
    const int devices[] = {-2, 3, 12};
    const int times[] = {5, 1700000000, 0};
    m_z->m_plcver = 2;
    m_z->m_wl_maxid = 41;
    m_z->m_snCount = 3;
    for (int i = 0; i < 3; ++i) {
        AddRecord(i, sns[i]);
        m_z->m_devices[i].m_Device = devices[i];
        m_z->m_devices[i].m_ok_time = times[i];
    }
    CaptureStdout();
    ASSERT_EQ(m_z->SaveWhiteList(), 1);
    // Loading into a new object proves that the values come from the file and not from the records
    // still held by m_z.
    std::unique_ptr<CZ655> fresh(new CZ655);
    fresh->m_tm = m_z->m_tm;
    int r = fresh->LoadWhiteList();
    std::string out = GetCapturedStdout();

    EXPECT_EQ(r, 1);
    EXPECT_TRUE(Printed(out, "#### LoadWhiteList OK ####"));
    EXPECT_EQ(fresh->m_wl_count, 3);
    EXPECT_EQ(fresh->m_wl_maxid, 41);
    for (int i = 0; i < 3; ++i) {
        // Serials lie packed in arySNobj, eight bytes each, so serial i starts at 8 * i. The
        // device code and time of the same serial are in m_devices[i]; the two tables must keep
        // the same order.
        Bytes want(8);
        SerialBytes(sns[i], want.data(), 8);
        EXPECT_EQ(Bytes(fresh->arySNobj + 8 * i, fresh->arySNobj + 8 * i + 8), want);
        EXPECT_EQ(fresh->m_devices[i].m_Device, devices[i]);
        EXPECT_EQ(fresh->m_devices[i].m_ok_time, times[i]);
    }
}

// Both spellings are read as hexadecimal: 0x1A2B is 6699. With no serial lines the sum is 0, so
// the load fails, yet the checksum from the intact header stays in m_wl_checksum.
TEST_F(WhiteListFiles, ChecksumReadsWithOrWithoutPrefix)
{
    for (const char *line : {"checksum=0x1A2B", "checksum=1A2B"}) {
        Write(WL, std::string("count=0\n") + line + "\nmaxid=3\n");
        CaptureStdout();
        EXPECT_EQ(m_z->LoadWhiteList(), 0);  // no serial sums to that
        std::string out = GetCapturedStdout();
        EXPECT_EQ(m_z->m_wl_checksum, 6699) << line;
        EXPECT_TRUE(Printed(out, "#### LoadWhiteList Check Sum Error ####"));
    }
}

TEST_F(WhiteListFiles, DamagedFilesLoadWhatFitsAndSaySo)
{
    // The header promises five serials with sum 1690, but just the first line, number 4 of the
    // file after three header lines, is a good one. Its sum of 336 cannot match, so the load
    // reports 0 while keeping that serial.
    std::string bad_serials = ListFile(5, ListSum(5), 0) + Text(ListSerial(0)) + " 00000001 0000000100\n" +
                              "0123456789ABCDE 00000001 0000000100\n" +      // 15 characters
                              "0123456789ABCDEF0 00000001 0000000100\n" +    // 17 characters
                              "0123456789ABCDXY 00000001 0000000100\n" +     // not hexadecimal
                              std::string(300, '1') + " 00000001 0000000100\n";  // longer than a line
    // The result follows the checksum, not the count. Two serials under count=4 load with 1 if the
    // checksum is theirs (673) and with 0 if it is that of four (1350). With 300 serials, 253 are
    // kept, but the sum must include the other 47 as well; otherwise the fourth case would fail.
    struct Case {
        const char *what;
        std::string file;
        int result;
        int count;
        const char *log;
    } cases[] = {
        {"fewer lines than its count", ListFile(4, ListSum(4), 2), 0, 2,
         "LoadWhiteList() : count=4, but 2 serial lines"},
        {"a count that was simply wrong", ListFile(4, ListSum(2), 2), 1, 2,
         "LoadWhiteList() : count=4, but 2 serial lines"},
        {"serials that are no serials", bad_serials, 0, 1, "LoadWhiteList() : line 6 passed over"},
        {"more serials than records", ListFile(300, ListSum(300), 300), 1, DEVICE_COUNT,
         "LoadWhiteList() : 47 serials beyond 253 records not loaded"},
        {"more serials than records, one lost", ListFile(300, ListSum(300), 299), 0, DEVICE_COUNT,
         "LoadWhiteList() : count=300, but 299 serial lines"},
    };
    for (const Case &c : cases) {
        Write(WL, c.file);
        StartLog();
        CaptureStdout();
        // A new object for each case keeps serials of an earlier, longer list out of the check for
        // zeros beyond the count.
        std::unique_ptr<CZ655> z(new CZ655);
        z->m_tm = &m_log_tm;
        int r = z->LoadWhiteList();
        GetCapturedStdout();
        std::string log = LogText();
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(z->m_wl_count, c.count) << c.what;
        EXPECT_TRUE(Printed(log, c.log)) << c.what;
        // The serials kept are the good ones in file order; nothing beyond.
        for (int i = 0; i < c.count; ++i)
            ASSERT_EQ(Bytes(z->arySNobj + 8 * i, z->arySNobj + 8 * i + 8), ListSerial(i)) << c.what;
        for (int i = c.count; i < WHITELIST_SIZE; ++i)
            ASSERT_EQ(Bytes(z->arySNobj + 8 * i, z->arySNobj + 8 * i + 8), Bytes(8, 0)) << c.what;
        EXPECT_EQ(z->m_devices[c.count - 1].m_Device, 1) << c.what;
        // With a full table, index c.count would lie beyond the last record, so the check for an
        // untouched record after the list is made for shorter lists alone.
        if (c.count < DEVICE_COUNT) {
            EXPECT_EQ(z->m_devices[c.count].m_Device, -2) << c.what;
        }
    }
    RemoveFile(WL);
    CaptureStdout();
    EXPECT_EQ(m_z->LoadWhiteList(), 0);
    EXPECT_TRUE(Printed(GetCapturedStdout(), "#### LoadWhiteList open file Fail ####"));
}

// Unlike a file with bad serial lines, a file that is empty, cut or without a proper header must
// change nothing in the object. Both loaders have to name the same damage on the console and in
// the log.
TEST_F(WhiteListFiles, EmptyOrCutFilesAreFailedLoadsThatTakeNothing)
{
    const std::string whole = "count=1\nchecksum=0x0024\nmaxid=4\n0102030405060708 0000000C 1700000000\n";
    // The generator starts from a fixed seed, so the noise is the same on each run and a failure
    // can be repeated. Unsigned arithmetic wraps, which keeps the overflow defined.
    std::string noise(1 << 20, '\0');
    unsigned x = 12345;
    for (char &c : noise) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
    }
    // Dropping four characters from the whole file leaves the time as 1700000, still a readable
    // number. A cut there shows only by the missing final line feed, which is also the one thing
    // lacking in the next case.
    struct Case {
        const char *what;
        std::string file;  // "" with folder: a folder where the file should be
        bool folder;
        const char *damage;
    } cases[] = {
        {"empty, as left by a save killed after its truncation", "", false, "file empty"},
        {"cut in the header", whole.substr(0, 12), false, "header damaged"},
        {"cut in its last line", whole.substr(0, whole.size() - 4), false, "file cut"},
        {"cut before the last line feed", whole.substr(0, whole.size() - 1), false, "file cut"},
        {"a header line of another kind", "count=1\nsum=0x0024\nmaxid=4\n", false, "header damaged"},
        {"1 MB of random bytes", noise, false, "header damaged"},
        {"a folder", "", true, "read fail"},
    };
    for (const Case &c : cases) {
        for (int gen : {2, 3}) {
            SCOPED_TRACE(std::string(c.what) + (gen == 3 ? ", generation 3" : ""));
            const char *path = gen == 3 ? WL_V3 : WL;
            // The path must be free before the folder case, since the case before it left a file
            // there. rm -rf takes both files and folders.
            ASSERT_EQ(system(("rm -rf '" + Host(path) + "'").c_str()), 0);
            if (c.folder)
                MakeDirs(path);
            else
                Write(path, c.file);
            std::unique_ptr<CZ655> z(new CZ655);
            z->m_tm = &m_log_tm;
            z->m_snCount = 1;  // generation 3 restores into the table it has
            // This is the serial in the cut files. If generation 3 applied lines before finding
            // the cut, this record would take code 12, and the checks for -2 and a zero time below
            // would fail.
            snprintf(z->m_devices[0].m_Sn, SN_TEXT, "0102030405060708");
            StartLog();
            CaptureStdout();
            int r = gen == 3 ? z->LoadWhiteListV3() : z->LoadWhiteList();
            std::string out = GetCapturedStdout();
            const char *name = gen == 3 ? "LoadWhiteListV3" : "LoadWhiteList";
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(Printed(out, std::string("#### ") + name + " " + c.damage + " ####"));
            EXPECT_TRUE(Printed(LogText(), std::string("DataLogger ") + name + "() : white list " +
                                               c.damage + "\n"));
            // In the two cases cut near the end the header is intact, with count 1, checksum 36
            // and maxid 4. Zeros here mean that even good header values are held back until the
            // whole file has been accepted.
            EXPECT_EQ(z->m_wl_count, 0);
            EXPECT_EQ(z->m_wl_checksum, 0);
            EXPECT_EQ(z->m_wl_maxid, 0);
            EXPECT_EQ(Bytes(z->arySNobj, z->arySNobj + 8), Bytes(8, 0));
            EXPECT_EQ(z->m_devices[0].m_Device, -2);
            EXPECT_EQ(z->m_devices[0].m_ok_time, 0);
        }
    }
    // The whole file loads.
    ASSERT_EQ(system(("rm -rf '" + Host(WL) + "'").c_str()), 0);
    Write(WL, whole);
    CaptureStdout();
    int r = m_z->LoadWhiteList();
    GetCapturedStdout();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(m_z->m_devices[0].m_Device, 12);
}

// A save that runs out of room must leave the old list byte for byte, report 0 and log no success.
// The test then saves again to show that the failure leaves nothing behind that blocks the next
// attempt.
TEST_F(WhiteListFiles, ASaveThatFailsKeepsTheListThatWasThere)
{
    const std::string before = "count=1\nchecksum=0x0024\nmaxid=0\n0102030405060708 FFFFFFFE 0000000005\n";
    for (int gen : {2, 3}) {
        SCOPED_TRACE(gen);
        const char *path = gen == 3 ? WL_V3 : WL;
        Write(path, before);
        m_z->m_plcver = gen;
        // The list has to exceed the limit set below: 253 lines of 37 characters are 9361 bytes,
        // well over 4096.
        m_z->m_snCount = DEVICE_COUNT;
        char sn[SN_TEXT];
        for (int i = 0; i < DEVICE_COUNT; ++i) {
            snprintf(sn, sizeof sn, "10203040506070%02X", i);
            AddRecord(i, sn);
        }
        StartLog();
        CaptureStdout();
        int r;
        {
            // The inner block ends the limit before the files are read and before the second save,
            // which needs the full size.
            FileSizeLimit full(4096);  // the list is about 9 kB
            r = m_z->SaveWhiteList();
        }
        std::string out = GetCapturedStdout();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(Read(path), before);
        EXPECT_FALSE(Printed(out, "#### SaveWhiteList OK ####"));
        std::string log = LogText();
        EXPECT_TRUE(Printed(log, "DataLogger SaveWhiteList() : write fail\n"));
        EXPECT_FALSE(Printed(log, "DataLogger SaveWhiteList() : OK"));
        // path + 10 skips "/usr/home/" and leaves the bare file name. The folder may hold this one
        // name, so a partly written file under another name would fail the test.
        EXPECT_EQ(Names("/usr/home"), std::vector<std::string>{path + 10});

        // With room again it is saved whole.
        CaptureStdout();
        EXPECT_EQ(m_z->SaveWhiteList(), 1);
        GetCapturedStdout();
        EXPECT_EQ(Read(path).substr(0, 9), "count=253");
        // Without this, the generation 2 file would still be in the folder when the generation 3
        // round compares its names.
        RemoveFile(path);
    }
}

// This loader matches by serial, not by position: the file lists the two known devices in the
// opposite order to the table. It restores codes and times into existing records and adds none.
TEST_F(WhiteListFiles, GenerationThreeFileRestoresCodesOfListedDevices)
{
    m_z->m_snCount = 2;
    AddRecord(0, "0102030405060708");
    AddRecord(1, "1112131415161718");
    Write(WL_V3, "count=4\nchecksum=0x0000\nmaxid=9\n"
                 "1112131415161718 0000000C 1700000000\n"
                 "2122232425262728 00000001 0000000100\n"
                 "01020304 00000002 0000000200\n"
                 "0102030405060708 FFFFFFFF 0000000005\n");
    CaptureStdout();
    int r = m_z->LoadWhiteListV3();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, 1);  // no checksum test for this file
    // All four lines of the file are counted, though just two of them match a record.
    EXPECT_EQ(m_z->m_wl_count, 4);
    EXPECT_EQ(m_z->m_wl_maxid, 9);
    EXPECT_EQ(m_z->m_devices[0].m_Device, -1);
    EXPECT_EQ(m_z->m_devices[0].m_ok_time, 5);
    EXPECT_EQ(m_z->m_devices[1].m_Device, 12);
    EXPECT_EQ(m_z->m_devices[1].m_ok_time, 1700000000);
    EXPECT_EQ(m_z->m_devices[2].m_Device, -2);  // the unlisted serial made no record
    // The console numbers records from 1, so this is m_devices[0]. Its code -1 prints as FFFFFFFF.
    EXPECT_TRUE(Printed(out, "Index 1, SN = 0102030405060708, device = FFFFFFFF, ok_time = 0000000005\n"));
    EXPECT_TRUE(Printed(out, "#### LoadWhiteListV3 OK ####"));
}

// Plays the coordinator's side of the list commands. Requests are answered through m_respond, and
// what was sent is read back by command code with Sent().
class CoordinatorList : public CoordinatorLine {
protected:
    // The coordinator holds serials 0 .. m_count-1 of the test list.
    Bytes CountAnswer(int count, int checksum)
    {
        // The third byte is the length of the whole frame: 13 bytes here plus 2 for the CRC make
        // 0x0F. Count and checksum follow from byte 9, high byte first.
        return WithCRC({0x01, 0x30, 0x0F, 0, 0, 0, 0, 0, 0, (uint8)(count >> 8), (uint8)count,
                        (uint8)(checksum >> 8), (uint8)checksum});
    }
    // lost_page is the start index of a page, not its number; the default -1 matches no request.
    // Both values are captured by copy because the lambda runs after this function has returned.
    void ServeList(int count, int lost_page = -1)
    {
        m_respond = [count, lost_page](const Bytes &req) {
            if (req[1] != 0x31)
                return std::vector<Bytes>{};
            int start = (req[8] << 8) | req[9], n = (req[10] << 8) | req[11];
            if (start == lost_page)
                return std::vector<Bytes>{};
            // The length is 9 header bytes, 8 for each serial asked for and 2 for the CRC: 51 for
            // a page of five. It is computed from n, so it is right only while the request stays
            // within count.
            Bytes b = {0x01, 0x31, (uint8)(8 * n + 11), 0, 0, 0, 0, 0, 0};
            for (int i = start; i < start + n && i < count; ++i) {
                Bytes sn = ListSerial(i);
                b.insert(b.end(), sn.begin(), sn.end());
            }
            return std::vector<Bytes>{WithCRC(b)};
        };
    }
};

// A change returns nonzero and takes the new checksum with the count. An equal count leaves the
// old checksum of 11 in place, although the answer carries 0x1A2B.
TEST_F(CoordinatorList, CountChangesOnlyWhenItDiffers)
{
    struct Case {
        int before, count, result, after;
    } cases[] = {
        {0, 0, 0, 0},      // an empty list is no change
        {5, 5, 0, 5},      // the same count
        {0, 5, 1, 5},      // the first count
        {5, 7, 1, 7},      // a new count
        {0, 300, 1, 256},  // more than can be held: what can be
    };
    for (const Case &c : cases) {
        m_z->m_wl_count = c.before;
        m_z->m_wl_checksum = 11;
        const uint8 data[4] = {(uint8)(c.count >> 8), (uint8)c.count, 0x1A, 0x2B};
        CaptureStdout();
        EXPECT_EQ(m_z->DumpWhiteListCount(data), c.result) << c.before << " " << c.count;
        GetCapturedStdout();
        EXPECT_EQ(m_z->m_wl_count, c.after);
        EXPECT_EQ(m_z->m_wl_checksum, c.result ? 0x1A2B : 11);
    }

    // Through the coordinator: the count, then the same count, then silence.
    m_z->m_wl_count = 0;
    AnswerCode(0x30, CountAnswer(25, 0x1234));
    StartLog();
    CaptureStdout();
    // The three results a caller must tell apart are the new count, 0 for no change and -1 for no
    // answer.
    EXPECT_EQ(m_z->GetWhiteListCount(), 25);
    EXPECT_EQ(m_z->m_wl_checksum, 0x1234);
    EXPECT_EQ(m_z->GetWhiteListCount(), 0);
    m_respond = nullptr;
    m_sent.clear();
    EXPECT_EQ(m_z->GetWhiteListCount(), -1);
    std::string out = GetCapturedStdout();
    std::string log = LogText();
    // m_sent was cleared just before the silent call, so these two frames are its two tries.
    EXPECT_EQ(Sent(0x30), std::vector<Bytes>(2, WithCRC({0x01, 0x30, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0x02})));
    EXPECT_TRUE(Printed(log, "DataLogger GetWhiteListCount() : OK\n"));
    EXPECT_TRUE(Printed(log, "DataLogger Get PLC version 3.0\n"));
    EXPECT_TRUE(Printed(log, "DataLogger GetWhiteListCount() : No Response\n"));
    EXPECT_TRUE(Printed(out, "\n#### GetWhiteListCount start ####\n"));
}

// GetWhiteListSN works from m_wl_count and m_wl_checksum, so both must be set first. A count of 25
// makes pages starting at 0, 10 and 20, the last asking for the 5 that remain.
TEST_F(CoordinatorList, SerialsComeInPagesOfTen)
{
    m_z->m_wl_count = 25;
    m_z->m_wl_checksum = ListSum(25);
    ServeList(25);
    CaptureStdout();
    int r = m_z->GetWhiteListSN();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, 1);
    std::vector<Bytes> pages = Sent(0x31);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0], WithCRC({0x01, 0x31, 0x0E, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x0A}));
    EXPECT_EQ(pages[1], WithCRC({0x01, 0x31, 0x0E, 0, 0, 0, 0, 0, 0x00, 0x0A, 0x00, 0x0A}));
    EXPECT_EQ(pages[2], WithCRC({0x01, 0x31, 0x0E, 0, 0, 0, 0, 0, 0x00, 0x14, 0x00, 0x05}));
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(Bytes(m_z->arySNobj + 8 * i, m_z->arySNobj + 8 * i + 8), ListSerial(i));
    // Five serials of eight bytes are 40 bytes. The numbers printed below start at 1, so SN 21 is
    // serial 20, ending in 0x14, and the final offset is 25 * 8 = 200.
    EXPECT_TRUE(Printed(out, "#### GetWhiteListSN index 20, data 5 OK ####\ncopy 40 data to white list buf\n"));
    // Each page's serials byte by byte, one line each.
    EXPECT_TRUE(Printed(out, "white list buf ===================\n\nSN 21 : 0x10 0x20 0x30 0x40 0x50 "
                             "0x60 0x00 0x14 \nSN 22 : "));
    EXPECT_TRUE(Printed(out, "\nSN 25 : 0x10 0x20 0x30 0x40 0x50 0x60 0x00 0x18 \n====="));
    EXPECT_TRUE(Printed(out, "offset = 200\n"));
    EXPECT_TRUE(Printed(out, "#### GetWhiteListSN OK ####"));
}

// The sum of 253 serials is 116886, or 0x1C896, and the coordinator reports 0xC896. The comparison
// must use the low 16 bits of the computed sum, or this complete list would be refused.
TEST_F(CoordinatorList, DownloadChecksumIsTheSumInTwoBytes)
{
    // 253 serials of this list sum to more than 0xFFFF; the coordinator
    // can only report the low 16 bits.
    ASSERT_GT(ListSum(253), 0xFFFF);
    struct Case {
        int count, checksum, result;
    } cases[] = {
        {25, ListSum(25), 1},
        {253, ListSum(253) & 0xFFFF, 1},
        {253, (ListSum(253) + 1) & 0xFFFF, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        m_z->m_plcver = 3;
        m_z->m_wl_count = c.count;
        m_z->m_wl_checksum = c.checksum;
        ServeList(c.count);
        CaptureStdout();
        EXPECT_EQ(m_z->GetWhiteListSN(), c.result);
        GetCapturedStdout();
        // m_wl_retry must be set exactly when the checksum fails.
        EXPECT_EQ(m_z->m_wl_retry, c.result == 0);
    }
}

// Losing a page does not stop the download: the page at 10 is tried three times, then the page at
// 20 is still fetched. The 15 serials received sum to 5195 instead of 8700, and that makes the
// result 0.
TEST_F(CoordinatorList, LostPageFailsTheChecksum)
{
    m_z->m_wl_count = 25;
    m_z->m_wl_checksum = ListSum(25);
    ServeList(25, 10);
    StartLog();
    CaptureStdout();
    int r = m_z->GetWhiteListSN();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Sent(0x31).size(), 5u);  // the lost page three times
    EXPECT_TRUE(Printed(out, "#### GetWhiteListSN 10 No Response ####\n"));
    // The last page took the lost one's place.
    EXPECT_EQ(Bytes(m_z->arySNobj + 80, m_z->arySNobj + 88), ListSerial(20));
    // Pages are stored one after another as they arrive, so 15 serials fill bytes 0 to 119 and the
    // slot at 120 stays zero.
    EXPECT_EQ(Bytes(m_z->arySNobj + 120, m_z->arySNobj + 128), Bytes(8, 0));
    EXPECT_TRUE(Printed(LogText(), "DataLogger GetWhiteListSN() : Check Sum Error\n"));
}

// Twelve serials need two frames, one with ten and one with two. Add and delete share this split,
// and the result is 1 only if both batches are acknowledged.
TEST_F(CoordinatorList, AddAndDeleteInBatchesOfTen)
{
    Bytes sns;
    for (int i = 0; i < 12; ++i) {
        Bytes sn = ListSerial(i);
        sns.insert(sns.end(), sn.begin(), sn.end());
    }
    AnswerCode(0x42, V3Ack(0x42));
    StartLog();
    CaptureStdout();
    int added = m_z->AddWhiteList(12, sns.data());
    std::string out = GetCapturedStdout();
    EXPECT_EQ(added, 1);
    std::vector<Bytes> frames = Sent(0x42);
    ASSERT_EQ(frames.size(), 2u);
    // Bytes 10 and 11 hold the number of serials and byte 12 their size, 10 * 8 = 0x50. The frame
    // is 13 + 80 + 2 = 95 bytes, the 0x5F in byte 2; the second is 13 + 16 + 2 = 31.
    Bytes first = {0x01, 0x42, 0x5F, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0A, 0x50};
    first.insert(first.end(), sns.begin(), sns.begin() + 80);
    Bytes second = {0x01, 0x42, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x10};
    second.insert(second.end(), sns.begin() + 80, sns.end());
    EXPECT_EQ(frames[0], WithCRC(first));
    EXPECT_EQ(frames[1], WithCRC(second));
    EXPECT_EQ(frames[0].size(), 95u);
    EXPECT_EQ(frames[1].size(), 31u);
    EXPECT_TRUE(Printed(out, "#### AddWhiteList index 10, data 2 OK ####\n"));
    EXPECT_TRUE(Printed(out, "#### AddWhiteList OK ####"));

    // A batch that is never acknowledged fails the whole, not the next batch.
    m_sent.clear();
    // Byte 11 is the low byte of the batch size, so this answers the batch of two and leaves the
    // batch of ten in silence.
    m_respond = [](const Bytes &req) {
        return req[1] == 0x43 && req[11] == 2 ? std::vector<Bytes>{V3Ack(0x43)} : std::vector<Bytes>{};
    };
    CaptureStdout();
    int deleted = m_z->DeleteWhiteList(12, sns.data());
    out = GetCapturedStdout();
    EXPECT_EQ(deleted, 0);
    frames = Sent(0x43);
    // The first batch goes out three times without an answer, and the second once. The fourth
    // frame is therefore the batch of two.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3][11], 2);
    EXPECT_TRUE(Printed(out, "#### DeleteWhiteList No Response ####\n"));
    EXPECT_TRUE(Printed(out, "#### DeleteWhiteList index 10, data 2 OK ####\n"));
    EXPECT_TRUE(Printed(out, "#### DeleteWhiteList Error ####"));
    std::string log = LogText();
    EXPECT_TRUE(Printed(log, "DataLogger AddWhiteList() : OK\n"));
    EXPECT_TRUE(Printed(log, "DataLogger DeleteWhiteList() : No Response\n"));
}

}  // namespace
