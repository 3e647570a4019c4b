// Coordinator commands: serial text and bytes, the generation-2 frames and
// address assignment, the generation-3 status and network commands.
#include "coordinator_testutil.h"
#include "native/generation2.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(SerialCodec, TextToBytesStopsAtTheFirstBadPair)
{
    // The count is of whole bytes converted: "012" gives 1 because its last digit has no partner,
    // and "01G3..." gives 1 because the valid pairs after the bad one are not taken up again.
    struct Case {
        const char *text;
        int read;
        Bytes bytes;
    } cases[] = {
        {"0123456789ABCDEF", 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"abcdef0123456789", 8, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}},
        {"0123", 2, {0x01, 0x23, 0, 0, 0, 0, 0, 0}},
        {"01G3456789ABCDEF", 1, {0x01, 0, 0, 0, 0, 0, 0, 0}},
        {"012", 1, {0x01, 0, 0, 0, 0, 0, 0, 0}},
        {"", 0, Bytes(8, 0)},
    };
    for (const Case &c : cases) {
        // Exactly as long as the text, so a read past its NUL is caught.
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        // The 0x5A filling proves that bytes which could not be read are set to zero, not merely
        // left alone.
        Bytes sn(8, 0x5A);
        EXPECT_EQ(SerialBytes(text.data(), sn.data(), 8), c.read) << c.text;
        EXPECT_EQ(sn, c.bytes) << c.text;
    }
    // Bytes to text is upper case with a NUL after 16 characters.
    char text[SN_TEXT + 4];
    // Without this filling a missing terminator could go unnoticed if the stack happened to hold a
    // zero there.
    memset(text, 'x', sizeof text);
    const Bytes sn = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    SerialText(sn.data(), text);
    EXPECT_STREQ(text, "0123456789ABCDEF");
}

class Gen2Commands : public CoordinatorLine {};

TEST_F(Gen2Commands, FramesOfRemovalAllocationAndOfflineQueries)
{
    CaptureStdout();
    RemoveRegisterQuery(m_z->m_fd, 7);
    const Bytes sn = {1, 2, 3, 4, 5, 6, 7, 8};
    SendAllocatedAddress(m_z->m_fd, sn.data(), 5);
    EXPECT_EQ(waitAddr, 0x00);
    EXPECT_EQ(waitFCode, 0xFF);
    // One responder serves both queries below: byte 5 is 20 in the synchronised query, which gets
    // the announcement, and 4 in the plain one, which gets silence.
    m_respond = [](const Bytes &req) {
        return req[1] == 0x00 && req[5] == 20 ? std::vector<Bytes>{Announcement(Serial(0x10))}
                                              : std::vector<Bytes>{};
    };
    int synced = MySyncOffLineQuery(m_z->m_fd, 0, 20, m_z->m_query_buf, QUERY_BUF_SIZE);
    // Copied now because the second query uses the same buffer.
    Bytes heard(m_z->m_query_buf, m_z->m_query_buf + 13);
    m_z->m_query_buf[20] = 0x77;  // the next query clears what it read before
    int silent = MyOffLineQuery(m_z->m_fd, 0, m_z->m_query_buf, QUERY_BUF_SIZE);
    std::string out = GetCapturedStdout();

    EXPECT_EQ(Sent(0xFE), (std::vector<Bytes>{WithCRC({0x07, 0xFE, 0x00, 0x02, 0x00, 0x00})}));
    // 0x0A counts the ten bytes that follow it, the eight of the serial and the address 5 sent
    // twice.
    EXPECT_EQ(Sent(0xFF), (std::vector<Bytes>{WithCRC({0x00, 0xFF, 0x00, 0x01, 0x00, 0x05, 0x0A, 1, 2,
                                                       3, 4, 5, 6, 7, 8, 0x05, 0x05})}));
    EXPECT_EQ(Sent(0x00), (std::vector<Bytes>{WithCRC({0x00, 0x00, 0x00, 0x05, 0x00, 0x14}),
                                              WithCRC({0x00, 0x00, 0x00, 0x00, 0x00, 0x04})}));
    EXPECT_EQ(synced, 13);
    EXPECT_EQ(heard, Announcement(Serial(0x10)));
    EXPECT_EQ(silent, -1);
    EXPECT_EQ(m_z->m_query_buf[20], 0);
    EXPECT_TRUE(Printed(out, "debug: SendSyncOffLineQuery enter!\n"));
    EXPECT_TRUE(Printed(out, "Morveklogger:MyOffLineQuery exit!\nMorveklogger:MyOffLineQuery GetRespond...\n"));
    EXPECT_TRUE(Printed(out, "SendRemoveRegisterQuery enter\n"));
}

TEST_F(Gen2Commands, AssignAddressTriesThreeTimes)
{
    const Bytes sn = Serial(1);
    struct Case {
        // With 2, the first try is met with silence and the second is acknowledged, so two frames
        // go out and the result is 1. With 0 there is no match, since the count is already 1 at
        // the first comparison, and all three tries are used up.
        int answered_at;  // try that gets the answer; 0 for none
        int result;
        size_t frames;
    } cases[] = {{2, 1, 2}, {0, 0, 3}};
    for (const Case &c : cases) {
        m_sent.clear();
        int tries = 0;
        m_respond = [&](const Bytes &req) {
            // The code is tested before tries is incremented, so only allocation frames count as
            // tries.
            if (req[1] == 0xFF && ++tries == c.answered_at)
                return std::vector<Bytes>{AllocAck()};
            return std::vector<Bytes>{};
        };
        CaptureStdout();
        EXPECT_EQ(MyAssignAddress(m_z->m_fd, sn.data(), 9), c.result);
        GetCapturedStdout();
        std::vector<Bytes> frames = Sent(0xFF);
        ASSERT_EQ(frames.size(), c.frames);
        // Byte 16 is the second copy of the address, after seven leading bytes, eight of serial
        // and the first copy. Each repeat must offer the same address.
        for (const Bytes &f : frames)
            EXPECT_EQ(f[16], 9);
    }
}

class Gen3Commands : public CoordinatorLine {};

TEST_F(Gen3Commands, PlcStatusBusyIdleOrSupposedBusy)
{
    // One data byte is flipped after the CRC was computed, so the frame keeps its length but fails
    // the check.
    Bytes corrupt = StatusAnswer(0x01);
    corrupt[20] ^= 0xFF;
    // A well-formed frame too short to hold byte 9, followed by noise.
    Bytes short_frame = Concat(WithCRC({0x01, 0x32, 0x07, 0x00, 0x20}), Bytes(14, 0x20));
    // A readable answer settles the result with one query. Silence or an unusable frame costs a
    // second query and then yields 2. The filler behind the seven-byte short frame is 0x20, the
    // bit in which the busy 0x21 differs from the idle 0x01, so taking noise for the status could
    // show up as 1 instead of 2.
    struct Case {
        const char *what;
        std::vector<Bytes> reply;
        int result;
        size_t frames;
        const char *line;
        const char *log;
    } cases[] = {
        {"busy", {StatusAnswer(0x21)}, 1, 1, "#### Busy! ####\n", "DataLogger GetPLCStatus() : Busy!"},
        {"idle", {StatusAnswer(0x01)}, 0, 1, "#### Idle ####\n", "DataLogger GetPLCStatus() : Idle"},
        {"silent", {}, 2, 2, "#### GetPLCStatus(3) No Response : Address = 4, SN = 0123456789ABCDEF ####\n",
         "DataLogger GetPLCStatus() : Suppose Busy"},
        {"corrupt", {corrupt}, 2, 2, "#### GetPLCStatus(3) CRC Error : Address = 4, SN = 0123456789ABCDEF ####\n",
         "DataLogger GetPLCStatus(3) CRC Error : Address = 4, SN = 0123456789ABCDEF"},
        {"short", {short_frame}, 2, 2, "#### Suppose Busy ####\n",
         "DataLogger GetPLCStatus(3) CRC Error : Address = 4, SN = 0123456789ABCDEF"},
    };
    // The expected messages print this serial, so the record must be in place before the first
    // GetPLCStatus(3).
    AddRecord(3, "0123456789ABCDEF");
    for (const Case &c : cases) {
        m_sent.clear();
        std::vector<Bytes> reply = c.reply;
        // The reply is captured by value, so the responder keeps its own copy and gives the same
        // answer to a repeated query.
        m_respond = [reply](const Bytes &) { return reply; };
        StartLog();
        CaptureStdout();
        int r = m_z->GetPLCStatus(3);
        std::string out = GetCapturedStdout();
        std::string log = LogText();
        EXPECT_EQ(r, c.result) << c.what;
        std::vector<Bytes> frames = Sent(0x32);
        ASSERT_EQ(frames.size(), c.frames) << c.what;
        // The third byte, 0x0E, is the length of the whole frame: twelve bytes here and two of
        // CRC.
        EXPECT_EQ(frames[0], WithCRC({0x01, 0x32, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0x05})) << c.what;
        EXPECT_TRUE(Printed(out, c.line)) << c.what;
        EXPECT_TRUE(Printed(log, c.log)) << c.what;
        // Checks both directions: the OK line must be logged for busy and idle, and must be
        // missing when the result is 2.
        EXPECT_EQ(Printed(log, "DataLogger GetPLCStatus(3) OK : Address = 4, SN = 0123456789ABCDEF"),
                  c.result != 2)
            << c.what;
    }
}

TEST_F(Gen3Commands, NetworkCommandsAndTheirAcknowledgements)
{
    // The rejoin acknowledgement says 15 bytes but is 14 long.
    Bytes rejoin_ack = WithCRC({0x01, 0x4E, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The name is also used to build the expected console and log texts, so it must match what the
    // method prints, letter for letter.
    struct Case {
        const char *name;
        int (CZ655::*run)();
        Bytes frame;
        Bytes ack;
    } cases[] = {
        {"ClearWhiteList", &CZ655::ClearWhiteList,
         WithCRC({0x01, 0x40, 0x0F, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0}), V3Ack(0x40)},
        {"SendRejoinNetwork", &CZ655::SendRejoinNetwork,
         WithCRC({0x01, 0x4A, 0x0F, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0}), V3Ack(0x4A)},
        {"RunRejoin", &CZ655::RunRejoin, WithCRC({0x01, 0x4E, 0x0F, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0}),
         rejoin_ack},
    };
    for (const Case &c : cases) {
        const std::string name = c.name;
        // The answered round comes first, so the silent one has to remove the responder it
        // installed, or the command would still be acknowledged.
        for (bool answered : {true, false}) {
            m_sent.clear();
            if (answered)
                AnswerCode(c.frame[1], c.ack);
            else
                m_respond = nullptr;
            StartLog();
            CaptureStdout();
            // The outer parentheses are required, because a call binds tighter than the .*
            // operator.
            int r = ((*m_z).*c.run)();
            std::string out = GetCapturedStdout();
            std::string log = LogText();
            EXPECT_EQ(r, answered ? 1 : 0) << name;
            std::vector<Bytes> frames = Sent(c.frame[1]);
            // Compares number and content at once: an acknowledged command is sent once, an
            // unanswered one twice with identical bytes.
            EXPECT_EQ(frames, std::vector<Bytes>(answered ? 1 : 2, c.frame)) << name;
            EXPECT_TRUE(Printed(out, "#### " + name + " start ####\n"));
            if (answered) {
                EXPECT_TRUE(Printed(out, "#### " + name + " OK ####\n"));
                EXPECT_TRUE(Printed(log, "DataLogger " + name + "() : OK\n"));
            } else {
                EXPECT_TRUE(Printed(out, "#### " + name + " No Response ####\n"));
                EXPECT_TRUE(Printed(log, "DataLogger " + name + "() : No Response\n"));
            }
        }
    }
}

}  // namespace
