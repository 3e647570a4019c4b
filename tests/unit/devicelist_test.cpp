// The device list (line format, record look-up, publication) and the
// MIList (record blocks, publication on a size change).
#include "native_records.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {

// Covers the way from a poll to the published list. Poll fills the log buffers, SaveDeviceList
// looks the records up there by serial number, and Lines and MILists read back what ended up under
// /tmp.
class DeviceList : public NativeRecords {
protected:
    // Writes entry i's LOG record(s) and, with codes, its ERRLOG record(s).
    void Poll(int i, int code1)
    {
        // The code stays in m_mi_power after the call, so it is set on every poll, zero included;
        // otherwise an entry would inherit the code of the one polled before it.
        m_cz->m_mi_power.Error_Code1 = code1;
        m_cz->WriteLogXML(i);
        // An entry polled with code 0 gets no ERRLOG record, which the list later shows as Empty
        // in place of the ERROR part.
        if (code1 != 0)
            m_cz->WriteErrorLogXML(i);
    }

    std::vector<std::string> Lines(const std::string &logical)
    {
        std::vector<std::string> out;
        std::string text = Read(logical), line;
        // getline drops the newlines, and a final newline adds no empty line. The vector therefore
        // has one element per device line, and the byte-exact checks compare whole files through
        // Read instead.
        std::istringstream in(text);
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }

    // Names in /tmp that start with MIList_.
    std::vector<std::string> MILists()
    {
        std::vector<std::string> out;
        DIR *d = opendir(Host("/tmp").c_str());
        // If the folder cannot be opened, e is null at once and the result is an empty vector, the
        // same as for a folder without a list.
        while (struct dirent *e = d != nullptr ? readdir(d) : nullptr)
            if (strncmp(e->d_name, "MIList_", 7) == 0)
                out.push_back(e->d_name);
        if (d != nullptr)
            closedir(d);
        // readdir gives names in no fixed order, so they are sorted to compare equal from run to
        // run.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(DeviceList, LinesOfEveryKindOfEntry)
{
    // The number that opens a line is the table index plus 1, and a free entry is skipped without
    // closing the gap: with entry 3 free, 003 is followed by 005. Entries 4 and 5 are on line but
    // never polled, so they have no records to show.
    Device(0, "0000000112345678");
    Device(1, "0000000312345678");
    Device(2, "0000000212345678", 0, 0);  // off line
    Device(4, "00880EE9E7D65DD7", 12);     // entry 3 is free
    Device(5, "0000000412345678", -1);
    Device(6, "0000000A12345678");         // two channels by the hexadecimal model code
    for (int i : {0, 1, 2, 6})
        Poll(i, i == 1 ? 0x0001 : 0);
    // Records lie in polling order. Entry 0 gives log[0], entry 1 gives log[1] and log[2] for its
    // two channels, entry 2 gives log[3], and entry 6 gives log[4] and log[5]. Only entry 1 has an
    // error code, hence two error records.
    std::vector<std::string> log = Records(m_cz->m_out.m_log_buf.Text());
    std::vector<std::string> err = Records(m_cz->m_out.m_errlog_buf.Text());
    ASSERT_EQ(log.size(), 6u);
    ASSERT_EQ(err.size(), 2u);

    EXPECT_EQ(m_cz->SaveDeviceList(true, true), 1);
    const std::string mi = " <STATE>1</STATE> <DEVICE>Morvek-MI</DEVICE> ";
    // An entry that is off line ends in "Empty Empty" with a space, even though log[3] holds a
    // record for it. An entry on line without records ends in "EmptyEmpty", since each part is put
    // in on its own with nothing between them.
    EXPECT_EQ(Lines("/tmp/tmpDeviceList"),
              (std::vector<std::string>{
                  "001 <SN>0000000112345678</SN>" + mi + "<ENERGY>" + log[0] + "</ENERGY>Empty",
                  "002 <SN>0000000312345678</SN>" + mi + "<ENERGY>" + log[1] + log[2] +
                      "</ENERGY><ERROR>" + err[0] + err[1] + "</ERROR>",
                  "003 <SN>0000000212345678</SN> <STATE>0</STATE> <DEVICE>Morvek-MI</DEVICE> "
                  "Empty Empty",
                  "005 <SN>00880EE9E7D65DD7</SN> <STATE>1</STATE> <DEVICE>Morvek-Hybrid</DEVICE> "
                  "EmptyEmpty",
                  "006 <SN>0000000412345678</SN> <STATE>1</STATE> <DEVICE>Morvek_unknown</DEVICE> "
                  "EmptyEmpty",
                  "007 <SN>0000000A12345678</SN>" + mi + "<ENERGY>" + log[4] + log[5] +
                      "</ENERGY>Empty",
              }));
    EXPECT_EQ(Read("/tmp/DeviceList"), Read("/tmp/tmpDeviceList"));
}

TEST_F(DeviceList, LookUpStepsBack80CharactersFromTheKey)
{
    const std::string r1 = "<record dev_id=\"1\" sn=\"KEY1\"><v>" + std::string(60, '1') + "</v></record>";
    const std::string pad(100, 'x');
    struct Case {
        const char *name;
        std::string text;
        const char *key;
        std::string found;
    };
    // In the second case the first record is 105 characters long and KEY2 stands 23 characters
    // into the next, at 128. Stepping back 80 gives 48, past the first record's start tag, so the
    // next start tag found is the right one at 105.
    const Case cases[] = {
        {"key near the start: the search starts at the buffer", r1, "KEY1", r1},
        {"the previous record lies behind the back-step", r1 + "<record dev_id=\"2\" sn=\"KEY2\"></record>",
         "KEY2", "<record dev_id=\"2\" sn=\"KEY2\"></record>"},
        // A key more than 80 characters into its record: the back-step
        // misses the record's start and the look-up takes the next one.
        {"key too far behind its start tag",
         "<record dev_id=\"1\" " + pad + " sn=\"KEY1\"></record><record dev_id=\"2\"></record>",
         "KEY1", "<record dev_id=\"2\"></record>"},
        {"no such key", r1, "KEY9", ""},
        {"no closing tag", "<record dev_id=\"1\" sn=\"KEY1\">", "KEY1", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A failed look-up returns null and is compared as an empty string, so len is used only
        // when a record was found.
        size_t len = 0;
        const char *rec = FindRecord(c.text.c_str(), c.text.c_str(), c.key, &len);
        EXPECT_EQ(rec != nullptr ? std::string(rec, len) : std::string(), c.found);
    }
}

TEST_F(DeviceList, ChannelBRecordMissing)
{
    // This serial belongs to a two-channel model, so the list looks for a second record after A.
    // Finding none must leave A alone between the ENERGY tags, without an Empty for the missing
    // half.
    Device(0, "0000000312345678");
    // Only record A is in the buffer (by hand: the writer always writes both).
    std::string a = "<record dev_id=\"175935050765944\" date=\"2024-03-05 10:15:00\" "
                    "sn=\"A000000312345678\"><Status>1</Status></record>";
    m_cz->m_out.m_log_buf.Append(a.c_str());
    // The end tag of the whole buffer follows the last record, as in a finished log. It contains
    // neither a record's start tag nor its exact closing tag, so the look-up must not take it for
    // one.
    m_cz->m_out.m_log_buf.Append("</records>  ");
    EXPECT_EQ(m_cz->SaveDeviceList(true, false), 1);
    EXPECT_EQ(Lines("/tmp/tmpDeviceList"),
              std::vector<std::string>{"001 <SN>0000000312345678</SN> <STATE>1</STATE> "
                                       "<DEVICE>Morvek-MI</DEVICE> <ENERGY>" +
                                       a + "</ENERGY>Empty"});
    EXPECT_FALSE(Exists("/tmp/DeviceList"));  // published by the last call only
}

TEST_F(DeviceList, LongRecordsAreNotCut)
{
    // A hybrid's two records run past 4096 bytes; the line takes them whole.
    Device(0, "00880EE9E7D65DD7", 12);
    // Each body alone would fit in 4096 bytes, but 3000 and 2500 characters together do not. The
    // different fill letters would show a part that was cut or put in the wrong place.
    std::string log = "<record dev_id=\"13306114102904\" date=\"2024-03-05 10:15:00\" "
                      "sn=\"00880EE9E7D65DD7\">" + std::string(3000, 'v') + "</record>";
    std::string err = "<record dev_id=\"13306114102904\" date=\"2024-03-05 10:15:00\" "
                      "sn=\"00880EE9E7D65DD7\">" + std::string(2500, 'c') + "</record>";
    m_cz->m_out.m_log_buf.Append(log.c_str());
    m_cz->m_out.m_errlog_buf.Append(err.c_str());
    EXPECT_EQ(m_cz->SaveDeviceList(true, true), 1);
    EXPECT_EQ(Lines("/tmp/DeviceList"),
              std::vector<std::string>{"001 <SN>00880EE9E7D65DD7</SN> <STATE>1</STATE> "
                                       "<DEVICE>Morvek-Hybrid</DEVICE> <ENERGY>" + log +
                                       "</ENERGY><ERROR>" + err + "</ERROR>"});
}

TEST_F(DeviceList, AppendsUnlessFirstAndSaysWhenItCannotOpen)
{
    Device(0, "0000000112345678", 0, 0);
    // Stands for the lines an earlier family has already staged. With first false they must stay
    // in front, and the native numbering starts again at 001 behind them.
    Write("/tmp/tmpDeviceList", "001 <SN>Temperature</SN> other family\n");
    EXPECT_EQ(m_cz->SaveDeviceList(false, true), 1);
    EXPECT_EQ(Lines("/tmp/DeviceList"),
              (std::vector<std::string>{"001 <SN>Temperature</SN> other family",
                                        "001 <SN>0000000112345678</SN> <STATE>0</STATE> "
                                        "<DEVICE>Morvek-MI</DEVICE> Empty Empty"}));

    // A folder under the staging file's name cannot be opened for writing, whoever runs the test,
    // so the call has to return 0.
    ASSERT_EQ(RemoveFile("/tmp/tmpDeviceList"), 1);
    MakeDirs("/tmp/tmpDeviceList");
    EXPECT_EQ(m_cz->SaveDeviceList(true, true), 0);
}

TEST_F(DeviceList, AListThatCannotBeWrittenIsNeverReportedOK)
{
    Device(0, "0000000112345678", 0, 0);
    // Each row makes one step of the publication fail. A folder blocks the final name, while a
    // link to /dev/full lets the staging file be opened but fails its writes for lack of space.
    struct Case {
        const char *what;
        const char *folder;      // a folder where this file should be
        const char *dev_full;    // this file's writes fail (a full /tmp)
        bool first_call_only;    // the full /tmp hits the first of two calls
        const char *line;
    } cases[] = {
        {"/tmp/DeviceList a folder", "/tmp/DeviceList", nullptr, false,
         "DataLogger SaveDeviceList() : write /tmp/DeviceList Fail"},
        {"the staging file cannot take the lines", nullptr, "/tmp/tmpDeviceList", false,
         "DataLogger SaveDeviceList() : write /tmp/tmpDeviceList Fail"},
        {"the first family's lines were cut", nullptr, "/tmp/tmpDeviceList", true,
         "DataLogger SaveDeviceList() : write /tmp/DeviceList Fail"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the folder, link and lists of the row before, as the symlink call below fails if
        // its name is already taken.
        ASSERT_EQ(system(("rm -rf '" + Host("/tmp") + "'/*").c_str()), 0);
        MakeDirs("/syslog");
        ASSERT_EQ(OpenLog("/syslog", m_cz->m_tm), 0);
        // The folder is given something inside so that it is not empty and cannot simply be
        // replaced by a file. In the other rows an older list is in place, to show that a failed
        // publication leaves it untouched.
        if (c.folder != nullptr)
            MakeDirs(std::string(c.folder) + "/inside");
        else
            Write("/tmp/DeviceList", "the list published before\n");
        if (c.dev_full != nullptr) {
            ASSERT_EQ(symlink("/dev/full", Host(c.dev_full).c_str()), 0);
        }
        testing::internal::CaptureStdout();
        int r = m_cz->SaveDeviceList(true, !c.first_call_only);
        // Here the full disk is gone before the second call, which could write its own lines. The
        // result must still be 0, because the list would lack the first call's lines; r keeps only
        // the last call's answer.
        if (c.first_call_only) {
            RemoveFile(c.dev_full);
            r = m_cz->SaveDeviceList(false, true);
        }
        std::string out = testing::internal::GetCapturedStdout();
        CloseLog();
        EXPECT_EQ(r, 0);
        std::string log = Read("/syslog/20240305/10");
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // Success is announced in two places, the log and stdout, and a failed publication must
        // appear in neither.
        EXPECT_EQ(log.find("SaveDeviceList() : OK"), std::string::npos);
        EXPECT_EQ(out.find("#### SaveDeviceList OK ####"), std::string::npos);
        if (c.folder != nullptr) {
            EXPECT_TRUE(Exists(std::string(c.folder) + "/inside"));
        } else {
            EXPECT_EQ(Read("/tmp/DeviceList"), "the list published before\n");
        }
    }
}

// The device list of a full plant holds every record of every device.
TEST_F(DeviceList, FullTableOfTwoChannelMicroInverters)
{
    m_cz->m_out.m_paths.m_sys_flags = 0xF;
    Cycle(14, 0);
    // Set once for the whole loop, since Poll changes Error_Code1 only. With all 16 bits set in
    // both codes, every poll also writes error records.
    m_cz->m_mi_power.Error_Code2 = 0xFFFF;
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        char sn[SN_TEXT];
        // Twelve F and the index as four hexadecimal digits fill the 16 characters and make each
        // serial unique, so no look-up can land on another device's record.
        snprintf(sn, sizeof sn, "FFFFFFFFFFFF%04X", i);
        Device(i, sn);
        Poll(i, 0xFFFF);
    }
    EXPECT_EQ(m_cz->SaveDeviceList(true, true), 1);
    std::vector<std::string> lines = Lines("/tmp/DeviceList");
    ASSERT_EQ(lines.size(), (size_t)DEVICE_COUNT);
    std::vector<std::string> log = Records(m_cz->m_out.m_log_buf.Text());
    std::vector<std::string> err = Records(m_cz->m_out.m_errlog_buf.Text());
    ASSERT_EQ(log.size(), 2u * DEVICE_COUNT);
    ASSERT_EQ(err.size(), 2u * DEVICE_COUNT);
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        const std::string &l = lines[i];
        // Each device adds two records to each buffer, so entry i owns records 2 * i and 2 * i +
        // 1; entry 3, for example, must show 6 and 7, in channel order and with nothing in
        // between.
        EXPECT_NE(l.find("<ENERGY>" + log[2 * i] + log[2 * i + 1] + "</ENERGY><ERROR>" +
                         err[2 * i] + err[2 * i + 1] + "</ERROR>"),
                  std::string::npos)
            << i;
    }
}

// The record look-up as a scan of the whole buffer per key, the way the
// device list's parts are defined: the record of the key's first
// occurrence, and with second the record of its next occurrence from that
// record's end.
static std::string ScanPart(const char *tag, const char *text, const char *key, bool second)
{
    size_t len = 0;
    // The text is passed both as the start of the buffer, which limits the step back, and as the
    // place where the search for the key begins.
    const char *rec = FindRecord(text, text, key, &len);
    if (rec == nullptr)
        return "Empty";
    std::string out = std::string("<") + tag + ">" + std::string(rec, len);
    if (second) {
        size_t len_b = 0;
        // The second search begins at the closing tag of the first record, so a key inside that
        // record is not met again, while the step back may still reach into it.
        const char *b = FindRecord(text, rec + len - strlen("</record>"), key, &len_b);
        if (b != nullptr)
            out += std::string(b, len_b);
    }
    return out + "</" + tag + ">";
}

static std::string SpanPart(const char *tag, const RecordSpan &span, bool second)
{
    // Lays out a span just as ScanPart lays out its own finds, so the two look-ups can be compared
    // as plain strings. A missing second record is left out without a word, and only a missing
    // first one gives Empty.
    if (span.rec == nullptr)
        return "Empty";
    std::string out = std::string("<") + tag + ">" + std::string(span.rec, span.len);
    if (second && span.rec_b != nullptr)
        out += std::string(span.rec_b, span.len_b);
    return out + "</" + tag + ">";
}

// All keys at once find, key by key, what a scan per key finds, also where
// the scan takes another key's record.
TEST_F(DeviceList, OnePassLookUpFindsWhatAScanPerKeyFinds)
{
    // Builds a record with the serial 50 characters behind its start, within the 80 that the
    // look-up steps back, as in the records written by a poll.
    auto rec = [](const std::string &sn, const std::string &body) {
        return "<record dev_id=\"1\" date=\"2024-03-05 10:15:00\" sn=\"" + sn + "\">" + body +
               "</record>";
    };
    std::string many;
    std::vector<std::string> many_keys;
    // With i % 280 the last 20 records repeat the serials 0 to 19, so those keys have a second
    // occurrence far from the first. Two keys per record, with and without the leading character,
    // make 600.
    for (int i = 0; i < 300; ++i) {  // more keys than one pass takes
        char sn[17];
        snprintf(sn, sizeof sn, "0000000%09d", i % 280);
        many += rec(sn, "<v>" + std::to_string(i) + "</v>");
        many_keys.push_back(sn + 1);
        many_keys.push_back(sn);
    }
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> keys;
    } cases[] = {
        {"a plant with repeated serials", many, many_keys},
        {"channel records and shared tails",
         rec("A000000312345678", "") + rec("B000000312345678", "") + rec("1000000312345678", "") +
             rec("2000000312345678", ""),
         {"000000312345678", "1000000312345678", "2000000312345678", "000000312345679"}},
        // A short record right before: the second look-up starts before
        // the key and finds the same occurrence again.
        {"short records", "<record dev_id=\"1\"></record>" + rec("KEY", "") + "<record dev_id=\"2\"></record>",
         {"KEY", "KEY", "record", ""}},
        {"overlapping and missing keys", rec("AAAAA", "AAAA") + rec("AAAA", ""),
         {"AAAA", "AAA", "AAAAAA", "sn=", "</record>", "<record dev_id=\"1\""}},
        {"a key with no record around it", "KEY <record dev_id=\"1\"", {"KEY", "dev"}},
        {"an empty text", "", {"KEY", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char *> keys;
        for (const std::string &k : c.keys)
            keys.push_back(k.c_str());
        // One span per key, in the order of the keys; repeated keys get a span each. The key
        // pointers refer to the strings in c, which outlive the call.
        std::vector<RecordSpan> spans(keys.size());
        FindRecords(c.text.c_str(), keys.data(), (int)keys.size(), spans.data());
        for (size_t k = 0; k < keys.size(); ++k) {
            SCOPED_TRACE(keys[k]);
            // Both forms are checked: with the second record, as for a two-channel device, and
            // without it.
            EXPECT_EQ(SpanPart("P", spans[k], true), ScanPart("P", c.text.c_str(), keys[k], true));
            EXPECT_EQ(SpanPart("P", spans[k], false),
                      ScanPart("P", c.text.c_str(), keys[k], false));
        }
    }
}

// A full plant of every kind of entry, with serials that repeat and tails
// that other serials share: its list is byte for byte what looking up each
// entry's records by a scan of the buffers gives.
TEST_F(DeviceList, AFullMixedPlantListIsAScanPerEntry)
{
    m_cz->m_out.m_paths.m_sys_flags = 0xF;
    Cycle(14, 0);
    // Chosen to collide: the second and the last are equal, and the third differs from them in its
    // first character only, so it shares the 15-character key used for the ENERGY part.
    static const char *const SERIALS[] = {"0000000112345678", "0000000312345678",
                                          "1000000312345678", "00880EE9E7D65DD7",
                                          "0000000A12345678", "0000000312345678"};
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        char sn[SN_TEXT];
        // Six of every 16 entries take a fixed serial, so these come back throughout the table.
        // The others are built from the index: entry 22 gives 0001, 0002, 1234 and 0016, that is
        // 0001000212340016.
        if (i % 16 < 6)
            snprintf(sn, sizeof sn, "%s", SERIALS[i % 16]);
        else
            snprintf(sn, sizeof sn, "%04X%04X1234%04X", i % 7, i % 5, i);
        // The first test wins: entry 23 is a multiple of 23 but also leaves 3 when divided by 4,
        // so it becomes device 12, while entry 46 becomes -1.
        int device = i % 4 == 3 ? 12 : i % 23 == 0 ? -1 : 0;
        Device(i, sn, device, i % 11 == 5 ? 0 : 1);
        m_cz->m_hy_rt.Error_Code = i % 3 == 0 ? 17 : 0;
        // Entries left out here have no record of their own, yet may find one of a device with the
        // same serial or tail. That is why the expected text below comes from a scan and not from
        // the polls.
        if (i % 13 != 7)
            Poll(i, i % 2 == 0 ? 0x6001 : 0);
    }
    EXPECT_EQ(m_cz->SaveDeviceList(true, true), 1);
    std::vector<std::string> lines = Lines("/tmp/DeviceList");
    ASSERT_EQ(lines.size(), (size_t)DEVICE_COUNT);
    const char *log = m_cz->m_out.m_log_buf.Text();
    const char *err = m_cz->m_out.m_errlog_buf.Text();
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        const DeviceRecord &d = m_cz->m_devices[i];
        std::string tail;
        if (d.m_Online == 0) {
            tail = "Empty Empty";
        } else {
            bool dual = CZ655::RecordKind(d.m_Device, d.m_Sn) == CZ655::REC_MI_DUAL;
            // The ENERGY key drops the first character of the serial, because the channel records
            // carry A or B there: 0000000312345678 is logged as A000000312345678. The ERROR key is
            // the whole serial.
            tail = ScanPart("ENERGY", log, d.m_Sn + 1, dual) + ScanPart("ERROR", err, d.m_Sn, dual);
        }
        const std::string &l = lines[(size_t)i];
        // Without this check a line shorter than its tail would make the subtraction below wrap
        // around.
        ASSERT_GE(l.size(), tail.size()) << i;
        EXPECT_EQ(l.substr(l.size() - tail.size()), tail) << i;
    }
}

// Adds the expected text of a record block to the device list's helpers. The lists are compared
// byte for byte, so Block has to follow each tab, newline and tag of the real layout.
class MIList : public DeviceList {
protected:
    // One record block as the list lays it out, on port COM2.
    static std::string Block(const std::string &sn, const std::string &orisn, int addr,
                             int model, const char *other, const std::string &dev_id)
    {
        // A null other leaves out the whole OtherType line, as for a device of unknown kind. The
        // model is printed in decimal, so 0x1A appears as 26.
        return "\t<record>\n\t\t<sn>" + sn + "</sn>\n\t\t<OriSn>" + orisn +
               "</OriSn>\n\t\t<port>COM2</port>\n\t\t<slaveId>" + std::to_string(addr) +
               "</slaveId>\n\t\t<Manufacturer>MORVEK</Manufacturer>\n\t\t<Model>" +
               std::to_string(model) + "</Model>\n" +
               (other != nullptr ? std::string("\t\t<OtherType>") + other + "</OtherType>\n"
                                 : "") +
               "\t\t<dev_id>" + dev_id + "</dev_id>\n\t</record>\n";
    }
    void SetUp() override
    {
        DeviceList::SetUp();
        m_cz->m_cfg.m_com_port = 2;
    }
};

TEST_F(MIList, RecordBlocksOfEveryKind)
{
    Device(0, "0000000312345678");
    Device(1, "0000000112345678");
    Device(3, "00880EE9E7D65DD7", 12);  // entry 2 is free
    Device(4, "0000000412345678", -1);
    Device(5, "0000000A12345678");  // decimal model 0: one block here
    EXPECT_EQ(m_cz->WriteMIListXML(), 1);
    // The dev_id is the serial read as hexadecimal and printed in decimal: 0x112345678 is
    // 4600387192. For a channel block the letter moves down in front of the last 11 digits, so
    // A000000312345678 gives 0xA00312345678, or 175935050765944. The slaveId follows the table
    // index, so free entry 2 leaves a gap there too.
    EXPECT_EQ(Read("/tmp/tmpMIList"),
              "<records>\n" +
                  Block("A000000312345678", "0000000312345678", 1, 3, "0", "175935050765944") +
                  Block("B000000312345678", "0000000312345678", 1, 3, "0", "193527236810360") +
                  Block("0000000112345678", "0000000112345678", 2, 1, "0", "4600387192") +
                  Block("00880EE9E7D65DD7", "00880EE9E7D65DD7", 4, 0x1A, "2", "13306114102904") +
                  Block("0000000412345678", "0000000412345678", 5, 4, nullptr, "17485289080") +
                  Block("0000000A12345678", "0000000A12345678", 6, 0, "0", "43255092856") +
                  "</records>");
}

TEST_F(MIList, PublishedOnlyWhenItsSizeChanges)
{
    // A list from an earlier day, under another name, has to disappear once the new one is
    // published, so that a single MIList_ file remains.
    Write("/tmp/MIList_20240304_230000", "yesterday's list");
    Device(0, "0000000112345678");
    EXPECT_EQ(m_cz->WriteMIListXML(), 1);
    EXPECT_EQ(MILists(), std::vector<std::string>{"MIList_20240305_101500"});
    EXPECT_EQ(Read("/tmp/MIList_20240305_101500"), Read("/tmp/tmpMIList"));

    Cycle(10, 20);  // the same devices: the same size, the old name stays
    EXPECT_EQ(m_cz->WriteMIListXML(), 1);
    EXPECT_EQ(MILists(), std::vector<std::string>{"MIList_20240305_101500"});

    Cycle(10, 25);  // a device added
    // One more block makes the file larger than the size remembered from the last publication, so
    // it goes out under this cycle's time and the 10:15 file is removed.
    Device(1, "0000000212345678");
    EXPECT_EQ(m_cz->WriteMIListXML(), 1);
    EXPECT_EQ(MILists(), std::vector<std::string>{"MIList_20240305_102500"});
    EXPECT_EQ(Read("/tmp/MIList_20240305_102500"), Read("/tmp/tmpMIList"));
}

TEST_F(MIList, APublicationThatFailsIsTriedAgain)
{
    Write("/tmp/MIList_20240304_230000", "yesterday's list");
    Device(0, "0000000112345678");
    MakeDirs("/syslog");
    struct Case {
        const char *what;
        const char *folder, *dev_full;
        const char *line;
    } cases[] = {
        {"a folder where the new list should be", "/tmp/MIList_20240305_101500", nullptr,
         "DataLogger WriteMIListXML() : write /tmp/MIList_20240305_101500 Fail"},
        {"the staging file cannot take the blocks", nullptr, "/tmp/tmpMIList",
         "DataLogger WriteMIListXML() : write /tmp/tmpMIList Fail"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.folder != nullptr)
            MakeDirs(c.folder);
        // The staging file may be left from the row before, and the link can only be made while
        // its name is free.
        RemoveFile("/tmp/tmpMIList");
        if (c.dev_full != nullptr) {
            ASSERT_EQ(symlink("/dev/full", Host(c.dev_full).c_str()), 0);
        }
        ASSERT_EQ(OpenLog("/syslog", m_cz->m_tm), 0);
        testing::internal::CaptureStdout();
        int r = m_cz->WriteMIListXML();
        testing::internal::GetCapturedStdout();
        CloseLog();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(m_cz->m_out.m_milist_size, 0);  // not published: not remembered
        std::string log = Read("/syslog/20240305/10");
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(log.find("WriteMIListXML() : OK"), std::string::npos);
        // The list published before stays until a new one is in place.
        EXPECT_EQ(Read("/tmp/MIList_20240304_230000"), "yesterday's list");
        // Takes away this row's obstacle, either the folder or the link, so that the next row and
        // the final attempt meet only their own conditions.
        ASSERT_EQ(system(("rm -rf '" + Host(c.folder != nullptr ? c.folder : c.dev_full) + "'")
                             .c_str()),
                  0);
        // Removes the log so that the search in the next row sees only the lines of its own call.
        RemoveFile("/syslog/20240305/10");
    }

    // The same list a cycle later is published, as it never was.
    Cycle(10, 20);
    EXPECT_EQ(m_cz->WriteMIListXML(), 1);
    EXPECT_EQ(MILists(), std::vector<std::string>{"MIList_20240305_102000"});
    EXPECT_EQ(Read("/tmp/MIList_20240305_102000"), Read("/tmp/tmpMIList"));
    EXPECT_EQ(m_cz->m_out.m_milist_size, (int)Read("/tmp/tmpMIList").size());
}

TEST_F(MIList, FirstAndLastFraming)
{
    Device(0, "0000000112345678");
    const std::string block =
        Block("0000000112345678", "0000000112345678", 1, 1, "0", "4600387192");
    struct Case {
        bool first, last;
        std::string before, after;
    };
    // A first call starts the file anew, which is why "stale" is gone, and writes the opening tag.
    // Later calls append their blocks, and only a last call adds the closing tag.
    const Case cases[] = {
        {true, false, "stale", "<records>\n" + block},
        {false, false, "<records>\n", "<records>\n" + block},
        {false, true, "<records>\n", "<records>\n" + block + "</records>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << c.last);
        Write("/tmp/tmpMIList", c.before);
        m_cz->m_first = c.first;
        m_cz->m_last = c.last;
        EXPECT_EQ(m_cz->WriteMIListXML(), 1);
        EXPECT_EQ(Read("/tmp/tmpMIList"), c.after);
        EXPECT_EQ(MILists().empty(), !c.last);  // only a last call publishes
    }
    ASSERT_EQ(RemoveFile("/tmp/tmpMIList"), 1);
    // With a folder in its place the staging file cannot be opened, and the call must report 0.
    MakeDirs("/tmp/tmpMIList");
    EXPECT_EQ(m_cz->WriteMIListXML(), 0);
}

// A native family without devices still frames the MIList every cycle when
// it is first or last in the roster, so the list neither grows by the
// other families' blocks nor is published with them twice.
TEST_F(MIList, EmptyTableStillFramesTheListEveryCycle)
{
    const std::string other = "\t<record>\n\t\t<sn>CP1</sn>\n\t</record>\n";
    for (bool native_first : {true, false}) {
        SCOPED_TRACE(native_first ? "native first" : "native last");
        std::vector<std::string> published;
        for (int minute : {15, 20, 25}) {
            SCOPED_TRACE(minute);
            struct tm t = {};
            // Builds 10:15, 10:20 and 10:25 on 5 March 2024 in local time; months count from 0 and
            // years from 1900. The -1 below leaves it to mktime whether daylight saving applies.
            t.tm_year = 2024 - 1900, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 10;
            t.tm_min = minute;
            t.tm_isdst = -1;
            if (native_first) {
                EXPECT_EQ(m_cz->GetData((long)mktime(&t), true, false), 0);
                // Checked in every cycle: if the empty family did not restart the file, the blocks
                // and closing tag added below would still be there the next time.
                EXPECT_EQ(Read("/tmp/tmpMIList"), "<records>\n");
                // Plays the other family, which comes last here. The stream is a temporary, so the
                // text is flushed and the file closed at the end of this statement, before the
                // next cycle.
                std::ofstream(Host("/tmp/tmpMIList"), std::ios::app) << other << "</records>";
            } else {
                Write("/tmp/tmpMIList", "<records>\n" + other);  // the first family's part
                EXPECT_EQ(m_cz->GetData((long)mktime(&t), false, true), 0);
                EXPECT_EQ(Read("/tmp/tmpMIList"), "<records>\n" + other + "</records>");
                std::vector<std::string> now = MILists();
                EXPECT_EQ(now.size(), 1u);
                if (!published.empty()) {
                    // The file name carries the minute of its publication, so equal names across
                    // cycles show that the first file was kept. In the first cycle there is
                    // nothing to compare with yet.
                    EXPECT_EQ(now, published);  // the same list: not published again
                }
                published = now;
            }
            CloseLog();
        }
    }
}

}  // namespace
