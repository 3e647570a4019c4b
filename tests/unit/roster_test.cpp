// The roster: model-list parsing, the end marks, model matching and the
// test family's set-up, and the time-zone retry after the walk.
#include "supervisor/roster.h"

#include "families/adtek.h"
#include "families/cyberpower.h"
#include "native/cz655.h"
#include "sandbox.h"
#include "seriallink_testutil.h"

#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Fixture for driving the supervisor's global roster from a ModelList written into the sandbox. A
// test usually calls Load to parse the list into MList, then RunInit to match models and open
// ports, and then the walk under test, comparing the captured output and the tables. Both helpers
// capture stdout themselves, and googletest allows one stdout capture at a time, so neither may be
// called while a capture is open.
class RosterTest : public Sandbox {
protected:
    // MList, COM_OPENED and BUS_FD are globals that outlive a test. Without the clearing, a port
    // marked open by one test would make Init in the next join it instead of opening it.
    void SetUp() override
    {
        Sandbox::SetUp();
        memset(MList, 0, sizeof MList);
        memset(COM_OPENED, 0, sizeof COM_OPENED);
        memset(BUS_FD, 0, sizeof BUS_FD);
        ResetTestFamily();
    }
    void TearDown() override
    {
        CloseLog();
        delete pz655;  // the daemon keeps them for good; each test starts anew
        // The pointer must be nulled after the delete, or the TearDown of a later test that
        // creates no object would delete the same one twice. Deleting a null pointer does nothing,
        // so tests that create no family object need no special case.
        pz655 = nullptr;
        delete pcyberpower;
        pcyberpower = nullptr;
        delete adtekcs1;
        adtekcs1 = nullptr;
        Sandbox::TearDown();
    }
    // Replaces the list file but leaves MList alone, so a second Load in one test acts on the
    // roster left by the first. That is how the tests reach the wiping and keeping of records.
    std::string Load(const std::string &lines)
    {
        Write("/usr/home/ModelList", lines);
        testing::internal::CaptureStdout();
        // A return of 1 means the list was read, even if some of its lines were skipped; 0 means
        // the file could not be opened.
        EXPECT_EQ(GetModelList(), 1);
        return testing::internal::GetCapturedStdout();
    }
    // May be called again in one test. Records already set up are passed over, so a second call
    // prints "find" just for those that still have no family.
    std::string RunInit()
    {
        testing::internal::CaptureStdout();
        Init();
        return testing::internal::GetCapturedStdout();
    }
};

}  // namespace

TEST_F(RosterTest, ParsesLinesIntoRecords)
{
    std::string out = Load("0005 Addr:001 DEVID:1 Port:COM2 Model:CyberPower-1P\n");
    EXPECT_EQ(out, "Get [005] Addr = 001, DEVID = 1, port = 2, model = CyberPower-1P\n");
    RunInit();
    // The leading number of a line is the slot in MList, so 0005 lands in MList[5]. It is
    // independent of Addr, which is 1 here.
    const MListRecord &r = MList[5];
    EXPECT_EQ(r.Addr, 1);
    EXPECT_EQ(r.devid, 1);
    EXPECT_EQ(r.port, 2);
    EXPECT_STREQ(r.model, "CyberPower-1P");
    // The model is matched before the port is tried, so the record keeps its family although init
    // stays 0.
    EXPECT_EQ(r.model_index, MODEL_CYBERPOWER_1P);
    EXPECT_EQ(r.init, 0);  // the sandbox has no COM2 to open
}

TEST_F(RosterTest, FieldsALineLacksComeFromTheLineBefore)
{
    Load("0002 Addr:007 DEVID:3 Port:COM3 Model:Test\n"
         "0004 Addr:009\n"
         "0006\n");
    // The carry-over chains from line to line: 0004 brings its own Addr and takes DEVID, port and
    // model from 0002. Then 0006, which has just an index, gets Addr 9 from 0004 and not 7 from
    // 0002, while its model has come down through both.
    EXPECT_EQ(MList[4].Addr, 9);
    EXPECT_EQ(MList[4].devid, 3);
    EXPECT_EQ(MList[4].port, 3);
    EXPECT_STREQ(MList[4].model, "Test");
    EXPECT_EQ(MList[6].Addr, 9);
    EXPECT_STREQ(MList[6].model, "Test");
}

TEST_F(RosterTest, LinesOutsideTheTablesAreSkipped)
{
    // Each line sits on one edge: index 1020 is one past the table, -1 is one before it, and ports
    // 5 and 0 lie either side of COM1 to COM4. The last line uses the highest index and the
    // highest port together and must be accepted.
    std::string out = Load("1020 Addr:001 DEVID:1 Port:COM1 Model:Test\n"
                           "-001 Addr:001 DEVID:1 Port:COM1 Model:Test\n"
                           "0003 Addr:002 DEVID:1 Port:COM5 Model:Test\n"
                           "0004 Addr:002 DEVID:1 Port:COM0 Model:Test\n"
                           "1019 Addr:003 DEVID:1 Port:COM4 Model:Test\n");
    EXPECT_NE(out.find("skipped (index 1020, port 1 out of range): 1020 Addr:001"), std::string::npos);
    EXPECT_NE(out.find("skipped (index -1, port 1 out of range)"), std::string::npos);
    EXPECT_NE(out.find("skipped (index 3, port 5 out of range)"), std::string::npos);
    EXPECT_NE(out.find("skipped (index 4, port 0 out of range)"), std::string::npos);
    // Counting over the whole table also catches a refused line that was stored in some other
    // slot, which checking slots 3 and 4 alone would miss.
    int used = 0;
    for (const MListRecord &r : MList)
        used += r.Addr > 0;
    EXPECT_EQ(used, 1);
    EXPECT_EQ(MList[1019].Addr, 3);
}

TEST_F(RosterTest, OverlongLinesAndNamesStayInBounds)
{
    std::string name(100, 'M');
    std::string longLine = "0001 Addr:001 DEVID:1 Port:COM1 Model:" + name + "\n";
    // The rest of a line past the buffer must not be read as a line of its own.
    std::string tail(200, ' ');
    // The second record's own text is 42 characters, so with 200 spaces of tail the text "0009
    // Addr:009" begins 242 characters into the line. If the remainder were parsed as a fresh line
    // it would fill record 9.
    Load(longLine + "0002 Addr:002 DEVID:2 Port:COM1 Model:Test" + tail + "0009 Addr:009\n");
    // A model name is cut to 63 characters, here from 100, and must still end in a NUL for this
    // conversion to a string to stop there.
    EXPECT_EQ(std::string(MList[1].model), name.substr(0, 63));
    EXPECT_EQ(MList[2].Addr, 2);
    EXPECT_EQ(MList[9].Addr, 0);
}

// The s suffix matters in these texts: it builds the string with its full length, whereas a plain
// literal would be cut at the first NUL and the cases would lose what they test.
TEST_F(RosterTest, ANulByteEndsItsLineOrAtTheStartTheList)
{
    using namespace std::string_literals;
    const std::string next = "0002 Addr:002 DEVID:2 Port:COM1 Model:Test\n";
    // In the second case the port is the last field before the NUL, so " Model:Other" is dropped
    // and the model is empty. It must not be "Test" either, although the case before ended on a
    // line with that model: nothing carries over from an earlier load.
    struct Case {
        const char *name;
        std::string text;
        const char *model1;  // model of record 1, null when it is not in use
        bool next_read;      // record 2 is in use
    } cases[] = {
        {"inner NUL in the model", "0001 Addr:001 DEVID:1 Port:COM1 Model:Te\0st\n"s + next, "Te",
         true},
        {"inner NUL after the port",
         "0001 Addr:001 DEVID:1 Port:COM1\0 Model:Other\n"s + next, "", true},
        {"NUL just before the line end", "0001 Addr:001 DEVID:1 Port:COM1 Model:Test\0\n"s + next,
         "Test", true},
        {"NUL at a line start ends the list",
         "0001 Addr:001 DEVID:1 Port:COM1 Model:Test\n\0"s + next, "Test", false},
        {"an empty line does not", "0001 Addr:001 DEVID:1 Port:COM1 Model:Test\n\n"s + next,
         "Test", true},
        {"last line without a line end",
         "0001 Addr:001 DEVID:1 Port:COM1 Model:Test\n"s + next.substr(0, next.size() - 1),
         "Test", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that a record left by the previous case cannot satisfy the checks of this
        // one.
        memset(MList, 0, sizeof MList);
        Load(c.text);
        ASSERT_EQ(MList[1].Addr, 1);
        EXPECT_STREQ(MList[1].model, c.model1);
        EXPECT_EQ(MList[2].Addr, c.next_read ? 2 : 0);
        if (c.next_read) {
            EXPECT_STREQ(MList[2].model, "Test");
        }
    }
}

TEST_F(RosterTest, ADevidOutsideTheBusAddressesIsRefused)
{
    // The accepted range is 1 to 253, tested at both ends and one step outside. The long numbers
    // guard against overflow: 4294967297 is 2^32 + 1, which cut to 32 bits would become 1 and be
    // accepted, and 2147483648 is one more than a 32-bit int holds. A lone "+" has no digits at
    // all.
    struct Case {
        const char *devid;
        bool taken;
    } cases[] = {
        {"1", true},          {"253", true},        {"0", false},
        {"254", false},       {"-1", false},        {"2147483647", false},
        {"2147483648", false}, {"-2147483648", false}, {"4294967297", false},
        {"99999999999999999999999", false},         {"+", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.devid);
        memset(MList, 0, sizeof MList);
        // Built without its line end because the skip message quotes the line, and the same string
        // is used for the expected text below.
        std::string line = std::string("0001 Addr:001 DEVID:") + c.devid + " Port:COM1 Model:Test";
        std::string out = Load(line + "\n0002 Addr:002 DEVID:7 Port:COM1 Model:Test\n");
        EXPECT_EQ(MList[1].Addr, c.taken ? 1 : 0);
        // Compared with !c.taken so that the message is required for a refused DEVID and forbidden
        // for an accepted one. It quotes the DEVID as written, so even the 23-digit value must
        // appear whole and not clamped.
        EXPECT_EQ(Printed(out, std::string("ModelList line skipped (DEVID ") + c.devid +
                                   " not in 1..253): " + line + "\n"),
                  !c.taken);
        if (c.taken) {
            EXPECT_EQ(MList[1].devid, atoi(c.devid));
        }
        EXPECT_EQ(MList[2].devid, 7);  // the next line is read as usual
    }

    // A line that takes its DEVID from a refused line is refused too; the
    // refused record is neither set up nor polled.
    std::string out = Load("0001 Addr:001 DEVID:300 Port:COM1 Model:Test\n0002 Addr:002\n");
    EXPECT_TRUE(Printed(out, "ModelList line skipped (DEVID 300 not in 1..253): 0002 Addr:002\n"));
    // The exact comparison proves that Init found nothing to do: a record in use without a family
    // would have printed a "find" line between the two banners.
    out = RunInit();
    EXPECT_EQ(out, "==== Run main Init start ====\n======= main Init end =======\n");
}

TEST_F(RosterTest, RemovedLinesWipeTheirRecords)
{
    Load("0001 Addr:001 DEVID:1 Port:COM1 Model:Test\n0002 Addr:002 DEVID:1 Port:COM1 Model:Test\n");
    RunInit();
    // The record has to be set up first, otherwise the wipe below would not show that init and
    // model_index are cleared too.
    ASSERT_EQ(MList[2].init, 1);
    Load("0001 Addr:001 DEVID:1 Port:COM1 Model:Test\n");
    MListRecord zero;
    // Filled with memset because memcmp compares the padding bytes of the struct as well, and
    // those must be zero on both sides.
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&MList[2], &zero, sizeof zero), 0);
    EXPECT_EQ(MList[1].init, 1);  // kept under its index

    // Back again, on a port that is already open: set up with "Do init".
    Load("0001 Addr:001 DEVID:1 Port:COM1 Model:Test\n0002 Addr:002 DEVID:1 Port:COM1 Model:Test\n");
    std::string out = RunInit();
    // The number after "find" and before "Test init" is the record's Addr, not its index. "Do
    // init" instead of "Do open com port" shows that the record joined the port record 1 had
    // opened.
    EXPECT_NE(out.find("find 2\nmatch Test\n2 Test init start~\nDo init\nTest init end.\n"),
              std::string::npos);
    EXPECT_EQ(MList[2].init, 1);
}

TEST_F(RosterTest, MissingModelListKeepsTheRoster)
{
    Load("0001 Addr:001 DEVID:1 Port:COM1 Model:Test\n");
    ASSERT_EQ(system(("rm '" + Host("/usr/home/ModelList") + "'").c_str()), 0);
    testing::internal::CaptureStdout();
    // A list that cannot be opened differs from a shorter list: the shorter one wipes the records
    // it no longer names, while this leaves the roster as it was.
    EXPECT_EQ(GetModelList(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fopen /usr/home/ModelList fail!\n");
    EXPECT_EQ(MList[1].Addr, 1);
}

// The marks go by what is polled, not by what is listed. In the third case record 0 has no port,
// record 1 has a name in the wrong case, and records 8 and 1019 have no port, so the marks fall on
// 2 and 4. A single polled record carries both marks.
TEST_F(RosterTest, EndMarksFallOnTheFirstAndLastPolledRecord)
{
    struct Case {
        const char *name;
        const char *list;
        int first, last;  // -1: no record carries the mark
    } cases[] = {
        {"an unmatched model between", "0003 Addr:001 DEVID:1 Port:COM1 Model:Test\n"
                                       "0010 Addr:002 DEVID:1 Port:COM2 Model:Nothing\n"
                                       "0017 Addr:003 DEVID:1 Port:COM4 Model:Test\n", 3, 17},
        {"one record", "0500 Addr:001 DEVID:1 Port:COM1 Model:Test\n", 500, 500},
        // Records whose port does not open are never set up, so never polled.
        {"unpolled records at both ends", "0000 Addr:001 DEVID:1 Port:COM2 Model:CyberPower-1P\n"
                                          "0001 Addr:002 DEVID:1 Port:COM1 Model:cyberpower-1p\n"
                                          "0002 Addr:003 DEVID:1 Port:COM3 Model:Test\n"
                                          "0004 Addr:004 DEVID:1 Port:COM3 Model:Test\n"
                                          "0008 Addr:005 DEVID:1 Port:COM2 Model:ADtek-CS1-T\n"
                                          "1019 Addr:006 DEVID:1 Port:COM2 Model:CyberPower-3P\n",
         2, 4},
        {"nothing polled", "0000 Addr:001 DEVID:1 Port:COM2 Model:CyberPower-1P\n", -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Just MList is cleared between cases, so ports opened by a Test row stay open for the
        // later ones. No case puts a Test row on COM2, which is why the CyberPower and ADtek rows
        // there still fail; adding one would leave COM2 marked open for the cases after it.
        memset(MList, 0, sizeof MList);
        Load(c.list);
        RunInit();
        // Walks the whole table so that a stray second mark is caught too. A case value of -1
        // never equals an index, so there every record must be unmarked.
        for (int i = 0; i < ROSTER_SIZE; ++i) {
            EXPECT_EQ(MList[i].first, i == c.first ? 1 : 0) << i;
            EXPECT_EQ(MList[i].last, i == c.last ? 1 : 0) << i;
        }
    }
}

TEST_F(RosterTest, StagingFilesAreFramedOnceByThePolledRecords)
{
    auto framed = [](const std::string &opening, const std::string &elements) {
        std::string text = opening + elements + "</records>";
        return text + std::string((3 - text.size() % 3) % 3, ' ');
    };
    Write("/tmp/tmpDeviceList", "device list");
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        Load("0000 Addr:001 DEVID:1 Port:COM2 Model:CyberPower-1P\n"
             "0001 Addr:002 DEVID:1 Port:COM3 Model:Test\n"
             "0002 Addr:003 DEVID:1 Port:COM3 Model:Test\n"
             "0003 Addr:004 DEVID:1 Port:COM4 Model:ADtek-CS1-T\n");
        RunInit();
        if (cycle == 0) {
            // Record 2 joined the port record 1 opened, and is the last polled.
            EXPECT_EQ(Read("/tmp/DeviceList"), "device list");
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(GetAllData((long)ClockNow()), 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(Printed(out, "==== Run main GetAllData start ====\n2 Test getdata start~\n"
                                 "Test getdata end.\n3 Test getdata start~\nTest getdata end.\n"
                                 "======= main GetAllData end =======\n"));
        EXPECT_EQ(Read("/tmp/tmplog"), framed("<records>", "<test log id = 2><test log id = 3>"));
        EXPECT_EQ(Read("/tmp/tmpenv"), framed("<records>", "<test env id = 2><test env id = 3>"));
        EXPECT_EQ(Read("/tmp/tmpMIList"),
                  framed("<records>\n", "<test MIList id = 2>\n<test MIList id = 3>\n"));
        EXPECT_EQ(Read("/tmp/DeviceList"), "");  // truncated by the first, published by the last
    }
}

TEST_F(RosterTest, ModelNamesMatchExactly)
{
    Load("0001 Addr:001 DEVID:1 Port:COM2 Model:cyberpower-1p\n");
    for (int cycle = 0; cycle < 2; ++cycle) {
        std::string out = RunInit();
        EXPECT_NE(out.find("find 1\n"), std::string::npos);  // tried every cycle
        EXPECT_EQ(out.find("match"), std::string::npos);
        // The index stays 0 when nothing matches, and that is what makes Init try the record again
        // in the next cycle.
        EXPECT_EQ(MList[1].model_index, 0);
    }
}

TEST_F(RosterTest, ChangedModelKeepsTheFamily)
{
    Load("0001 Addr:001 DEVID:1 Port:COM1 Model:Test\n");
    RunInit();
    Load("0001 Addr:001 DEVID:1 Port:COM1 Model:ADtek-CS1-T\n");
    std::string out = RunInit();
    // No "find" means the new name was not even looked up: a record that has a family keeps it
    // while its line stays in the list. To change family the record must first be wiped by a list
    // without its line.
    EXPECT_EQ(out.find("find"), std::string::npos);
    EXPECT_EQ(MList[1].model_index, MODEL_TEST);
    EXPECT_EQ(MList[1].init, 1);
}

TEST_F(RosterTest, TestFamilyTakesItsPortWithoutADevice)
{
    Load("0000 Addr:001 DEVID:1 Port:COM2 Model:Test\n0001 Addr:002 DEVID:1 Port:COM2 Model:Test\n");
    Write("/tmp/tmpDeviceList", "device list");
    std::string out = RunInit();
    EXPECT_NE(out.find("1 Test init start~\nDo open com port 2 init\nTest init end.\n"
                       "find 2\nmatch Test\n2 Test init start~\nDo init\nTest init end.\n"),
              std::string::npos);
    // The tables are indexed by port - 1, so COM2 is slot 1. The Test family stores 99 as a mark
    // that the port is taken, which is why it needs no real device.
    EXPECT_EQ(BUS_FD[1], 99);
    EXPECT_EQ(COM_OPENED[1], 1);
    // The last record set up with "Do init" republishes the device list.
    EXPECT_EQ(Read("/tmp/DeviceList"), "device list");

    testing::internal::CaptureStdout();
    Show_State();
    out = testing::internal::GetCapturedStdout();
    std::string rule(112, '=');
    // Records in use are listed with their port counted from 1, while the "Port" lines below count
    // the BUS_FD slots from 0, so port 2 and "Port 1" are the same line. The model_index of 5 is
    // written out here and has to follow MODEL_TEST if the models are renumbered.
    EXPECT_EQ(out, rule + "\n"
                   "[000] Addr = 001, devid = 1, port = 2, model_index = 5, init = 1, first = 1, "
                   "lase = 0, model = Test\n"
                   "[001] Addr = 002, devid = 1, port = 2, model_index = 5, init = 1, first = 0, "
                   "lase = 1, model = Test\n"
                   "Port 0 fd = 0\nPort 1 fd = 99\nPort 2 fd = 0\nPort 3 fd = 0\n" +
                       rule + "\n");
}

TEST_F(RosterTest, TestFamilyNeverCopiesAStagingFileItCouldNotWrite)
{
    // Six records make every staging file long enough to be copied; the
    // log staging file cannot be written (a full /tmp).
    MakeDirs("/tmp/test/XML/LOG/20240305");
    MakeDirs("/tmp/test/XML/ERRLOG/20240305");
    MakeDirs("/tmp/test/XML/ENV/20240305");
    // Opening /dev/full succeeds but writing to it fails with "no space left", so the failure
    // shows up at the write or flush and not at the open.
    ASSERT_EQ(symlink("/dev/full", Host("/tmp/tmplog").c_str()), 0);
    struct tm t = {};
    // tm_year counts from 1900 and tm_mon from 0, so this is 5 March 2024, 10:15 local time. Going
    // through mktime keeps the 20240305 and 1015 in the expected paths right in whatever time zone
    // the test runs.
    t.tm_year = 2024 - 1900, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 10, t.tm_min = 15;
    t.tm_isdst = -1;
    const long now = (long)mktime(&t);
    testing::internal::CaptureStdout();
    // Calls the family directly, without the roster, so the marks Init would place are set by
    // hand: the first record opens the files and the sixth closes and publishes them.
    for (int addr = 1; addr <= 6; ++addr) {
        MListRecord rec = {};
        rec.Addr = addr;
        rec.first = addr == 1;
        rec.last = addr == 6;
        TestFamilyGetData(rec, now);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Test write /tmp/tmplog fail!\n"), std::string::npos);
    // The directory was made above, so the file is absent because the copy was withheld and not
    // for lack of a place to put it.
    EXPECT_FALSE(Exists("/tmp/test/XML/LOG/20240305/1015"));
    std::string errlog = Read("/tmp/test/XML/ERRLOG/20240305/1015");
    EXPECT_EQ(errlog, Read("/tmp/tmperrlog"));
    // Equality alone would also hold for two empty files; this proves the copy is complete. The
    // closing tag is 10 characters long and starts 12 from the end, which leaves two characters of
    // padding. Another number of records, or longer elements, may change that offset.
    EXPECT_EQ(errlog.substr(errlog.size() - 12, 10), "</records>");
    EXPECT_EQ(Read("/tmp/MIList_20240305_101500"), Read("/tmp/tmpMIList"));
}

TEST_F(RosterTest, MorvekRowsOnAMissingPortFailAndShareOneObject)
{
    Dlsetting("option delay_time_1 '200000'");
    Load("0000 Addr:001 DEVID:1 Port:COM1 Model:Morvek\n0001 Addr:002 DEVID:5 Port:COM1 Model:Morvek\n"
         "0002 Addr:003 DEVID:1 Port:COM2 Model:Test\n");
    std::string out = RunInit();
    // Neither row got the port, so each tried to open it.
    EXPECT_TRUE(Printed(out, "1 Morvek init start~\nDo open com port 1 init\n"));
    EXPECT_TRUE(Printed(out, "2 Morvek init start~\nDo open com port 1 init\n"));
    EXPECT_TRUE(Printed(out, "port = /dev/ttyUSB0 \n"));
    EXPECT_TRUE(Printed(out, "Morvek init end.\nfind 3\n"));
    EXPECT_EQ(BUS_FD[0], -1);
    EXPECT_EQ(COM_OPENED[0], 0);
    EXPECT_EQ(MList[0].init, 0);
    EXPECT_EQ(MList[1].init, 0);
    size_t first = out.find("create bms header");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(out.find("create bms header", first + 1), std::string::npos);  // one object
    ASSERT_NE(pz655, nullptr);
    EXPECT_EQ(pz655->m_first_addr, 5);   // initialised for the second row too
    EXPECT_EQ(pz655->m_plcver, 2);       // a silent coordinator
    EXPECT_EQ(pz655->m_cfg.m_com_port, 1);
    std::string grep = "grep -rq 'DataLogger Init() : MyModbusDrvInit() fail' '" +
                       Host("/tmp/test/SYSLOG") + "'";
    EXPECT_EQ(system(grep.c_str()), 0);

    // Not set up: no dispatch step reaches the family, and the marks go to
    // the record that is polled.
    EXPECT_TRUE(!MList[0].first && !MList[0].last && !MList[1].first && !MList[1].last);
    EXPECT_TRUE(MList[2].first && MList[2].last);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetAllData((long)ClockNow()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Morvek"), std::string::npos);
    EXPECT_EQ(Read("/tmp/tmplog"), "<records><test log id = 3></records>");
}

TEST_F(RosterTest, MorvekRowsDispatchToTheNativeObject)
{
    Dlsetting("option delay_time_1 '200000'");
    for (int i : {0, 3}) {
        MList[i].Addr = i + 1;
        MList[i].port = 1;
        MList[i].model_index = MODEL_MORVEK;
        MList[i].init = 1;
    }
    MList[0].first = 1;
    MList[3].last = 1;
    testing::internal::CaptureStdout();
    pz655 = new CZ655;
    testing::internal::GetCapturedStdout();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    pz655->m_fd = fds[0];
    pz655->m_plcver = 3;
    pz655->m_snCount = 1;
    DeviceRecord &d = pz655->m_devices[0];
    snprintf(d.m_Sn, sizeof d.m_Sn, "0123456789ABCDEF");
    d.m_Device = 0;
    d.m_FWVer = 1;
    d.m_Err = 3;  // not polled; offline, so re-registered once
    // A cycle at minute 0: the time's-up rule stays out of the way.
    time_t now = ClockNow();
    struct tm t;
    localtime_r(&now, &t);
    long cycle = (long)now - t.tm_min * 60 - t.tm_sec;

    testing::internal::CaptureStdout();
    EXPECT_EQ(GetAllData(cycle), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Printed(out, "==== Run main GetAllData start ====\n1 Morvek GetData start~\n"));
    EXPECT_TRUE(Printed(out, "Morvek GetData end.\n4 Morvek GetData start~\n"));
    EXPECT_TRUE(Printed(out, "Morvek GetData end.\n======= main GetAllData end =======\n"));
    EXPECT_FALSE(pz655->m_first);  // the last call was for the last row
    EXPECT_TRUE(pz655->m_last);
    EXPECT_EQ(pz655->m_cycle_stage, 2);

    // The coordinator acknowledges one re-registration; the second row
    // finds nothing left to do.
    Bytes ack = WithCRC({0x01, 0x4B, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(write(fds[1], ack.data(), ack.size()), (ssize_t)ack.size());
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReRegister(cycle), 1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Printed(out, "1 Morvek DoReRegister start~\n"));
    EXPECT_TRUE(Printed(out, "DoReRegister 1 device\nMorvek DoReRegister end.\n4 Morvek DoReRegister start~\n"));
    EXPECT_TRUE(Printed(out, "===== ReRegister part end =====\nMorvek DoReRegister end.\n"
                             "======= main ReRegister end =======\n"));

    // No answer to the count query: taken as time's up, the walk stops.
    testing::internal::CaptureStdout();
    EXPECT_EQ(AllRegister(cycle), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Printed(out, "1 Morvek DoAllRegister start~\n"));
    EXPECT_TRUE(Printed(out, "Time's up, Quit AllRegister()\n"));
    EXPECT_FALSE(Printed(out, "4 Morvek DoAllRegister start~"));
    EXPECT_FALSE(Printed(out, "main AllRegister end"));

    testing::internal::CaptureStdout();
    SaveList();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "==== Run main SaveList start ====\n"
              "1 Morvek SaveList start~\n#### SaveDeviceList Start ####\n"
              "1 log index_tmp = NULL!\n1 errlog index_tmp = NULL!\n"
              "#### SaveDeviceList OK ####\nSaveDeviceList 1 device\nMorvek SaveDeviceList end.\n"
              "4 Morvek SaveList start~\n#### SaveDeviceList Start ####\n"
              "1 log index_tmp = NULL!\n1 errlog index_tmp = NULL!\n"
              "#### SaveDeviceList OK ####\nSaveDeviceList 1 device\nMorvek SaveDeviceList end.\n"
              "======= main SaveList end =======\n");
    close(fds[0]);
    close(fds[1]);
}

// The rows without a native step: what each prints in the steps after the
// polling walk, and the three-phase row, which prints its lines and reads
// nothing.
TEST_F(RosterTest, OtherRowsPrintTheirLinesInEveryStep)
{
    // ADtek has no lines of its own in these steps and falls to the "Other" wording, while both
    // CyberPower models share one text.
    const int rows[] = {MODEL_CYBERPOWER_1P, MODEL_CYBERPOWER_3P, MODEL_ADTEK_CS1_T, MODEL_TEST};
    for (int i = 0; i < 4; ++i) {
        // Addr runs from 11 to 14 and devid from 21 to 24, with no value in common, so the output
        // shows which of the two a message prints.
        MList[i].Addr = 11 + i;
        MList[i].devid = 21 + i;
        MList[i].port = 2;
        MList[i].model_index = rows[i];
        MList[i].init = 1;
    }
    struct Step {
        // A plain function pointer lets the walks sit in one table. SaveList returns nothing, so
        // it is wrapped in a lambda that returns 0; without captures, the lambda converts to this
        // pointer type.
        int (*run)(long);
        const char *out;
    } steps[] = {
        {ReRegister,
         "==== Run main ReRegister start ====\n11 CyberPower reregister start~\nNothing to do~\n"
         "12 CyberPower reregister start~\nNothing to do~\n13 Other reregister\n"
         "14 Test reregister start~\nTest reregister end.\n======= main ReRegister end =======\n"},
        {AllRegister,
         "==== Run main AllRegister start ====\n11 CyberPower allregister start~\nNothing to do~\n"
         "12 CyberPower allregister start~\nNothing to do~\n13 Other allregister\n"
         "14 Test allregister start~\nTest allregister end.\n"
         "======= main AllRegister end =======\n"},
        {[](long) {
             SaveList();
             return 0;
         },
         "==== Run main SaveList start ====\n11 CyberPower SaveList start~\nNothing to do~\n"
         "12 CyberPower SaveList start~\nNothing to do~\n13 Other SaveList\n"
         "14 Test SaveList start~\nTest SaveList end.\n======= main SaveList end =======\n"},
    };
    for (const Step &s : steps) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(s.run(0), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), s.out);
    }

    // Polled alone, the three-phase row only prints.
    memset(MList, 0, sizeof MList);
    // The values follow the field order: Addr, devid, port, model, model_index, then init and the
    // two end marks. The output below shows both Addr 12 and devid 22.
    MList[7] = {12, 22, 2, "CyberPower-3P", MODEL_CYBERPOWER_3P, 1, 0, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetAllData(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "==== Run main GetAllData start ====\n12 CyberPower Get3PData 22 start~\n"
              "CyberPower Get3PData end.\n======= main GetAllData end =======\n");
    // The row carries no end mark and writes no elements, so the walk must not even create the
    // staging file.
    EXPECT_FALSE(Exists("/tmp/tmplog"));
}

// A time-zone look-up left pending is tried once per cycle by the
// dispatcher, after the walk, one family's at a time. With no geolocation
// address the try ends the family's look-up at once, so each cycle's try
// shows whose turn it was.
TEST_F(RosterTest, APendingLookUpIsTriedOncePerCycleAfterTheWalk)
{
    TimeZoneSources saved = g_tz;
    g_tz.geo[0] = '\0';
    Load("0000 Addr:001 DEVID:1 Port:COM3 Model:Test\n");
    RunInit();
    pcyberpower = new CyberPower;
    adtekcs1 = new ADtek_CS1;
    pcyberpower->m_tz_pending = true;
    adtekcs1->m_tz_pending = true;
    struct Step {
        bool tried, cyberpower, adtek;  // a try; the flags after it
    } steps[] = {{true, false, true}, {true, false, false}, {false, false, false}};
    const std::string look_up = "########### Get Timezone ###########\n";
    for (const Step &s : steps) {
        SCOPED_TRACE(&s - steps);
        testing::internal::CaptureStdout();
        EXPECT_EQ(GetAllData((long)ClockNow()), 0);
        std::string out = testing::internal::GetCapturedStdout();
        size_t at = out.find(look_up);
        EXPECT_EQ(at != std::string::npos, s.tried);
        if (at != std::string::npos) {
            EXPECT_EQ(out.find(look_up, at + 1), std::string::npos);  // one try
            EXPECT_LT(out.find("Test getdata end.\n"), at);           // after the poll
        }
        EXPECT_EQ(pcyberpower->m_tz_pending, s.cyberpower);
        EXPECT_EQ(adtekcs1->m_tz_pending, s.adtek);
    }
    g_tz = saved;
}
