// Response collectors and the frame search, on a scripted pipe line.
#include "seriallink_testutil.h"

#include <cerrno>
#include <string>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Rebuilds the console line expected for a run of bytes, so that tests can compare whole dumps.
// The separator ends in a space and each byte starts with one, hence two spaces after the colon:
// Dump("Clean", {0x5A, 0x5B}) gives "Clean :  0x5A 0x5B" and a newline.
std::string Dump(const char *label, const Bytes &b)
{
    std::string s = std::string(label) + " : ";
    char hex[8];
    for (uint8 v : b) {
        snprintf(hex, sizeof hex, " 0x%02X", v);
        s += hex;
    }
    return s + "\n";
}

// The search goes on one character after each hit, not after its end, so overlapping occurrences
// count too.
int Count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The message text comes from strerror, so the expectation follows the platform's wording instead
// of fixing one. The space before the newline is part of the expected output.
std::string ReadError(int err)
{
    return "read error code=" + std::to_string(err) + " (" + strerror(err) + ") \n";
}

// Consecutive values make a lost, doubled or shifted byte show up in a comparison. The cast wraps
// past 0xFF, so a filler longer than 256 bytes starts over.
Bytes Filler(size_t n, uint8 first)
{
    Bytes b(n);
    for (size_t k = 0; k < n; ++k)
        b[k] = (uint8)(first + k);
    return b;
}

// A coordinator acknowledgement: address 1, code, length byte, body, CRC.
Bytes Ack(uint8 code, uint8 length_byte, size_t total)
{
    // The length byte is given apart from the real size, so that a frame can state one length and
    // have another. Three header bytes and two of CRC leave total - 5 for the body: 14 gives 9.
    // The subtraction is unsigned, so total must be at least 5.
    Bytes body = {0x01, code, length_byte};
    Bytes rest = Filler(total - 5, 0x20);
    return WithCRC(Concat(body, rest));
}

// ---- the acceptance rule, as a pure search ---------------------------------

struct AcceptCase {
    const char *name;
    Bytes bytes;
    uint8 addr, fcode;
    int at;      // expected offset, -1 rejected
    int length;  // expected frame length when accepted
    // Null on an accepted frame means that it has no label of its own; on a rejected one the field
    // is not looked at.
    const char *label;
};

std::vector<AcceptCase> AcceptCases()
{
    const Bytes sn = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes answer13 = WithCRC(Concat({0x00, 0x00, 0x08}, sn));
    // This and the next frame carry a correct CRC over their real size, so only the length rule
    // can refuse them. Here the length byte says 13 and the frame has 3 + 9 + 2 = 14 bytes.
    Bytes ack40_13 = WithCRC(Concat({0x01, 0x40, 13}, Filler(9, 0x20)));  // CRC fine over 14
    // Code 0x4E is the odd one: its accepted frame has 14 bytes while its length byte says 15. A
    // frame that really is 15 bytes long, with its CRC at the end of those 15, must therefore be
    // refused.
    Bytes rejoin15 = WithCRC(Concat({0x01, 0x4E, 15}, Filler(10, 0x20)));  // CRC over all 15
    return {
        {"announcement", answer13, 0x00, 0x00, 0, 13, "Query recv"},
        {"query with length 9", WithCRC(Concat({0x00, 0x00, 0x09}, sn)), 0x00, 0x00, -1, 0, nullptr},
        {"read", WithCRC({0x01, 0x03, 0x02, 0x12, 0x34}), 1, 0x03, 0, 7, "Read recv"},
        {"enable priority", WithCRC({0x05, 0x05, 0x00, 0x00, 0xFF, 0x00}), 5, 0x05, 0, 8,
         "Enable Priority 3 recv"},
        {"shutdown", WithCRC({0x05, 0x05, 0x00, 0x01, 0xFF, 0x00}), 5, 0x05, 0, 8,
         "Shutdown System recv"},
        {"reboot", WithCRC({0x05, 0x05, 0x00, 0x10, 0xFF, 0x00}), 5, 0x05, 0, 8,
         "Reboot System recv"},
        {"0x05 other", WithCRC({0x05, 0x05, 0x00, 0x02, 0xFF, 0x00}), 5, 0x05, 0, 8, nullptr},
        {"write 0x10", WithCRC({0x01, 0x10, 0x00, 0x40, 0x00, 0x10}), 1, 0x10, 0, 8, "Write recv"},
        {"write 0x10 awaited as 0x11", WithCRC({0x01, 0x10, 0x00, 0x40, 0x00, 0x10}), 1, 0x11, -1,
         0, nullptr},
        {"write 0x11", WithCRC({0x01, 0x11, 0x00, 0x40, 0x00, 0x10}), 1, 0x11, 0, 8, "Write recv"},
        {"white list count", Ack(0x30, 15, 15), 1, 0x30, 0, 15, "White List count recv"},
        {"white list count, length 14", Ack(0x30, 14, 14), 1, 0x30, -1, 0, nullptr},
        {"white list serials", Ack(0x31, 19, 19), 1, 0x31, 0, 19, "White List SN recv"},
        {"status", Ack(0x32, 21, 21), 1, 0x32, 0, 21, "Read Status recv"},
        {"0x33 read", Ack(0x33, 9, 9), 1, 0x33, 0, 9, "0x33 Read recv"},
        {"clear", Ack(0x40, 14, 14), 1, 0x40, 0, 14, "Clear White List recv"},
        {"clear, length byte 13", ack40_13, 1, 0x40, -1, 0, nullptr},
        {"write list", Ack(0x41, 14, 14), 1, 0x41, 0, 14, "Write White List recv"},
        {"add", Ack(0x42, 14, 14), 1, 0x42, 0, 14, "Add White List recv"},
        {"delete", Ack(0x43, 14, 14), 1, 0x43, 0, 14, "Delete White List recv"},
        {"reboot one", Ack(0x45, 14, 14), 1, 0x45, 0, 14, "Reboot Specify recv"},
        {"fw version", Ack(0x48, 14, 14), 1, 0x48, 0, 14, "Update FW ver recv"},
        {"fw data", Ack(0x49, 14, 14), 1, 0x49, 0, 14, "Update FW data recv"},
        {"rejoin", Ack(0x4A, 14, 14), 1, 0x4A, 0, 14, " LBD Device Rejoin the Network recv"},
        {"re-register", Ack(0x4B, 14, 14), 1, 0x4B, 0, 14, "LBD Re-register recv"},
        {"control list", Ack(0x4E, 15, 14), 1, 0x4E, 0, 14, "Control LBS White-List recv"},
        {"control list, CRC over 15", rejoin15, 1, 0x4E, -1, 0, nullptr},
        {"control list, length 14", Ack(0x4E, 14, 14), 1, 0x4E, -1, 0, nullptr},
        {"allocate", WithCRC({0x00, 0xFF, 0x00, 0x01, 0x01, 0x06}), 0, 0xFF, 0, 8, "Allocate recv"},
        {"allocate, other words", WithCRC({0x00, 0xFF, 0x00, 0x01, 0x01, 0x05}), 0, 0xFF, -1, 0,
         nullptr},
        {"unknown code", WithCRC({0x01, 0x06, 0x00, 0x01, 0x00, 0x03}), 1, 0x06, -1, 0, nullptr},
        {"other slave", WithCRC({0x02, 0x03, 0x02, 0x12, 0x34}), 1, 0x03, -1, 0, nullptr},
        {"noise first", Concat({0xAA, 0x55}, WithCRC({0x01, 0x03, 0x02, 0x12, 0x34})), 1, 0x03, 2,
         7, "Read recv"},
        {"bad CRC", {0x01, 0x03, 0x02, 0x12, 0x34, 0x00, 0x00}, 1, 0x03, -1, 0, nullptr},
        // A short length byte must not let the CRC check reach before the
        // frame: a naive check would compare the 0xFF bytes in front of it.
        {"length byte 1", {0xFF, 0xFF, 0x31, 0x01, 0, 0, 0, 0, 0}, 0xFF, 0x31, -1, 0, nullptr},
        {"length byte 0", {0xFF, 0xFF, 0xFF, 0x32, 0x00, 0, 0, 0, 0, 0}, 0xFF, 0x32, -1, 0,
         nullptr},
        // Length byte 4 whose first two bytes happen to carry a correct CRC:
        // too short to hold address, code, length byte and CRC.
        {"length byte 4", {0xF1, 0x33, 0x04, 0x35, 0, 0, 0, 0}, 0xF1, 0x33, -1, 0, nullptr},
        {"first of two", Concat(WithCRC({0x01, 0x03, 0x02, 0x00, 0x01}),
                                WithCRC({0x01, 0x03, 0x02, 0x00, 0x02})), 1, 0x03, 0, 7,
         "Read recv"},
    };
}

// Runs the table through the search alone, without a line or a collector. GetRespondTest reuses
// the accepted rows, so a row added here is also sent through GetRespond and must hold there too.
TEST(FindFrame, AcceptanceRuleByFunctionCode)
{
    const uint8 short4[] = {0xF1, 0x33, 0x04, 0x35};
    ASSERT_EQ(CheckCRC(short4, 4), 1);  // so that case is a real trap
    for (const AcceptCase &c : AcceptCases()) {
        // Exactly sized on the heap: a look past the bytes shows under ASan.
        Bytes buf = c.bytes;
        // A value that no row expects: if the search accepted a frame without storing its length,
        // the comparison below would fail.
        int len = -7;
        int at = FindFrame(buf.data(), (int)buf.size(), c.addr, c.fcode, &len);
        EXPECT_EQ(at, c.at) << c.name;
        // The length is compared only when the offset is right; otherwise one wrong offset would
        // be reported twice.
        if (c.at >= 0 && at == c.at) {
            EXPECT_EQ(len, c.length) << c.name;
        }
        if (c.at >= 0) {
            // The label is derived from the frame's own bytes, at the offset the table expects and
            // not the one found, so it is checked even when the search fails. Code 0x05 shows why
            // the code alone is not enough: its fourth byte, 0x00, 0x01 or 0x10, selects three
            // different labels.
            const char *label = FrameLabel(buf.data() + c.at);
            EXPECT_STREQ(label, c.label) << c.name;
        }
    }
}

TEST(FindFrame, FrameMustLieWithinTheGatheredBytes)
{
    // A valid 25-byte read answer in memory, of which only 20 were gathered.
    Bytes frame = WithCRC(Concat({0x01, 0x03, 20}, Filler(20, 0x40)));
    // 3 header bytes, 20 of data and 2 of CRC. All 25 are present in the vector, so a search that
    // trusted the length byte over the count it was given would find a valid frame; with 24 only
    // the last CRC byte is outside.
    ASSERT_EQ(frame.size(), 25u);
    EXPECT_EQ(FindFrame(frame.data(), 20, 1, 0x03, nullptr), -1);
    EXPECT_EQ(FindFrame(frame.data(), 24, 1, 0x03, nullptr), -1);
    EXPECT_EQ(FindFrame(frame.data(), 25, 1, 0x03, nullptr), 0);

    // A length byte pointing far past the end of a short buffer.
    Bytes tail = {0x33, 0x01, 0x03, 0xFA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // Address and code match at offset 1, which is below the last start position (10 - 6 = 4), so
    // the length has to refuse it: 0xFA announces 250 data bytes, a frame of 255 in a buffer of
    // 10.
    EXPECT_EQ(FindFrame(tail.data(), (int)tail.size(), 1, 0x03, nullptr), -1);
    // Here the length byte counts the whole frame, 255 bytes against 8 gathered. Offset 0 is
    // within the search (0 < 8 - 6), so again it is the length that decides.
    Bytes list = {0x01, 0x31, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(FindFrame(list.data(), (int)list.size(), 1, 0x31, nullptr), -1);
}

TEST(FindFrame, SearchStopsSixBytesBeforeTheEnd)
{
    // Start positions stop before len - 6, so a frame needs 7 bytes from its start.
    Bytes frame = WithCRC({0x01, 0x03, 0x02, 0x12, 0x34});
    // With 7 bytes the only start is offset 0, as 0 < 7 - 6; with 6 there is none. Lengths of zero
    // or less leave no start either, and a null buffer is refused whatever its length.
    EXPECT_EQ(FindFrame(frame.data(), 7, 1, 0x03, nullptr), 0);
    EXPECT_EQ(FindFrame(frame.data(), 6, 1, 0x03, nullptr), -1);
    for (int len : {0, -1, -1000})
        EXPECT_EQ(FindFrame(frame.data(), len, 1, 0x03, nullptr), -1) << len;
    EXPECT_EQ(FindFrame(nullptr, 100, 1, 0x03, nullptr), -1);
}

// ---- GetRespond -------------------------------------------------------------

using GetRespondTest = ScriptedLine;

TEST_F(GetRespondTest, AnswerInTwoPiecesIsJoinedBeforeTheSearch)
{
    Bytes ack = Ack(0x40, 14, 14);
    // Piece k is put on the line just before read k. The first 8 bytes are below min_len, so the
    // collector has to keep them and append the other 6 before it searches.
    m_pieces = {Bytes(ack.begin(), ack.begin() + 8), Bytes(ack.begin() + 8, ack.end())};
    Expect(1, 0x40);
    CaptureStdout();
    uint8 *got = GetRespond(m_rfd, 14, 1000000);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(got, respond_buff);
    EXPECT_EQ(m_asked.size(), 2u);
    EXPECT_EQ(have_respond, 1);
    EXPECT_EQ(Bytes(respond_buff, respond_buff + 14), ack);
    // The message keeps printing 4096 on both reads, although the second asks for 8 bytes less;
    // the real request sizes are the ones in m_asked.
    EXPECT_TRUE(Printed(out, "read 8 / 4096 bytes \n"));
    EXPECT_TRUE(Printed(out, "all_len = 8\n"));
    EXPECT_TRUE(Printed(out, "read 6 / 4096 bytes \n"));
    EXPECT_TRUE(Printed(out, "all_len = 14\n"));
    // Below min_len nothing is searched; at 14 the whole buffer is shown once.
    EXPECT_EQ(Count(out, "Buffer : "), 1);
    EXPECT_TRUE(Printed(out, Dump("Buffer", ack)));
    EXPECT_TRUE(Printed(out, Dump("Clear White List recv", ack)));
    // The second read went right after the first piece, into the space left.
    EXPECT_EQ(m_asked[0], (size_t)RESPOND_SIZE);
    EXPECT_EQ(m_asked[1], (size_t)RESPOND_SIZE - 8);
}

// Each accepted row arrives in a single piece with a budget of one pass, and min_len is the size
// of the whole piece, so the search runs right after the first read.
TEST_F(GetRespondTest, AcceptedFramePrintsItsLabel)
{
    for (const AcceptCase &c : AcceptCases()) {
        if (c.at < 0)
            continue;
        m_asked.clear();
        m_pieces = {c.bytes};
        Expect(c.addr, c.fcode);
        CaptureStdout();
        uint8 *got = GetRespond(m_rfd, (int)c.bytes.size(), 200000);
        std::string out = GetCapturedStdout();
        // The result points into respond_buff, at the frame and not at the first byte read: with
        // two noise bytes in front it is respond_buff + 2. A later collection reuses the same
        // buffer.
        EXPECT_EQ(got, respond_buff + c.at) << c.name;
        // Only the frame belongs in the labelled dump. For two answers in a row, 14 bytes are read
        // but just the first 7 are expected under the label.
        Bytes frame(c.bytes.begin() + c.at, c.bytes.begin() + c.at + c.length);
        if (c.label != nullptr)
            EXPECT_TRUE(Printed(out, Dump(c.label, frame))) << c.name;
        else  // only the raw dump of the read carries "recv"
            EXPECT_EQ(Count(out, "recv :"), 1) << c.name << "\n" << out;
        EXPECT_EQ(have_respond, 1) << c.name;
    }
}

// The 8 bytes reach min_len and are searched, but code 0x10 does not answer a request for 0x11.
// The budget is one pass, so the next read already belongs to the drain, which takes the two late
// bytes so that they cannot be mistaken for the next answer.
TEST_F(GetRespondTest, RejectedAnswerEndsInADrainWithBytesSeen)
{
    // Right bytes, wrong expectation: runs out its budget, then drains.
    Bytes write = WithCRC({0x01, 0x10, 0x00, 0x40, 0x00, 0x10});
    Bytes late = {0x5A, 0x5B};
    m_pieces = {write, late};  // one pass; read 1 is the drain's
    Expect(1, 0x11);
    CaptureStdout();
    uint8 *got = GetRespond(m_rfd, 8, 200000);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(have_respond, 1);  // bytes came: the caller says "CRC Error"
    EXPECT_EQ(m_asked.size(), 3u);  // the drain ends on the empty read
    EXPECT_TRUE(Printed(out, Dump("Clean", late)));
    EXPECT_FALSE(Printed(out, "NO response!!"));
    EXPECT_FALSE(Printed(out, "Write recv"));
}

TEST_F(GetRespondTest, BytesOfAnyPassMakeAFailureACorruptAnswer)
{
    // have_respond tells the caller "CRC Error" (1) from "No Response" (0),
    // which re-registers the device: later empty passes must not hide bytes.
    const Bytes bytes = {0x11, 0x22, 0x33};
    // Three bytes stay below the 7 awaited, so these rows fail by length and not by CRC. The
    // budgets put the bytes in the first, a middle or the last pass; passes without a piece find
    // the line empty.
    const struct {
        const char *name;
        std::vector<Bytes> pieces;  // before read k
        int budget_us;
        int have;
    } cases[] = {
        {"bytes in the last pass", {{}, bytes}, 400000, 1},
        {"bytes in the first of two passes", {bytes}, 400000, 1},
        {"bytes in the first of five passes", {bytes}, 1000000, 1},
        {"bytes in a middle pass", {{}, bytes}, 600000, 1},
        {"nothing in any pass", {}, 600000, 0},
    };
    Expect(1, 0x03);
    for (const auto &c : cases) {
        m_asked.clear();
        m_pieces = c.pieces;
        // Neither of the two valid values, so the collector has to set the flag itself in each
        // row.
        have_respond = -1;
        CaptureStdout();
        EXPECT_EQ(GetRespond(m_rfd, 7, c.budget_us), nullptr) << c.name;
        std::string out = GetCapturedStdout();
        EXPECT_EQ(have_respond, c.have) << c.name;
        EXPECT_EQ(Printed(out, "NO response!!\n"), c.have == 0) << c.name;
    }
}

TEST_F(GetRespondTest, PassesFollowTheBudget)
{
    // A pass stands for 200000 us and a started one counts in full: 200001 gives 2 and 500000
    // gives 3. Zero or a negative budget gives none, so the line is not read at all.
    const struct {
        int budget_us;
        size_t passes;
    } cases[] = {{0, 0}, {-5, 0}, {100000, 1}, {200001, 2}, {500000, 3}, {1000000, 5}};
    Expect(1, 0x03);
    for (const auto &c : cases) {
        m_asked.clear();
        // Set to 1 beforehand, so that the 0 expected below must have been written by the
        // collector, even when it makes no pass.
        have_respond = 1;
        CaptureStdout();
        EXPECT_EQ(GetRespond(m_rfd, 7, c.budget_us), nullptr);
        std::string out = GetCapturedStdout();
        // The count matches the passes exactly, so a silent line gets no drain read on top.
        EXPECT_EQ(m_asked.size(), c.passes) << c.budget_us;
        EXPECT_TRUE(Printed(out, "NO response!!\n")) << c.budget_us;
        EXPECT_EQ(have_respond, 0) << c.budget_us;
    }
}

// The budget allows three passes, but after the first read there is no space left. The later
// passes must not ask the line for more, or the bytes would go past the end of respond_buff.
TEST_F(GetRespondTest, FullBufferIsNotReadFurtherAndTheDrainIsBounded)
{
    m_noise = true;
    Expect(1, 0x03);
    CaptureStdout();
    EXPECT_EQ(GetRespond(m_rfd, 14, 600000), nullptr);
    GetCapturedStdout();
    EXPECT_FALSE(m_overrun);
    // One read fills the buffer; the drain stops at its byte limit.
    EXPECT_EQ(m_asked.size(), 1u + DRAIN_LIMIT / RESPOND_SIZE);
    EXPECT_EQ(have_respond, 1);
}

TEST_F(GetRespondTest, CallerLengthsOutsideTheBufferAreSafe)
{
    Bytes frame = WithCRC({0x01, 0x03, 0x02, 0x12, 0x34});
    Expect(1, 0x03);
    // A minimum of zero or less sets no lower limit; the 7 bytes are searched as soon as they are
    // there, and the frame is accepted.
    for (int min_len : {0, -3}) {
        m_pieces = {frame};
        m_asked.clear();
        CaptureStdout();
        EXPECT_EQ(GetRespond(m_rfd, min_len, 200000), respond_buff) << min_len;
        GetCapturedStdout();
    }
    // More than the buffer can hold is never reached: no search, no overrun.
    m_pieces = {frame};
    m_asked.clear();
    CaptureStdout();
    // One more than the buffer holds: the count gathered cannot reach it, so the valid frame stays
    // unsearched, which the missing "Buffer" dump shows.
    EXPECT_EQ(GetRespond(m_rfd, RESPOND_SIZE + 1, 200000), nullptr);
    std::string out = GetCapturedStdout();
    EXPECT_FALSE(Printed(out, "Buffer : "));
    EXPECT_FALSE(m_overrun);
}

TEST_F(GetRespondTest, EndOfFileCountsAsNothingAndEndsTheDrain)
{
    Expect(1, 0x03);
    Hangup();
    CaptureStdout();
    EXPECT_EQ(GetRespond(m_rfd, 7, 200000), nullptr);
    std::string out = GetCapturedStdout();
    EXPECT_TRUE(Printed(out, "NO response!!\n"));
    EXPECT_EQ(have_respond, 0);
}

TEST_F(GetRespondTest, DrainStopsAtAnEmptyRead)
{
    Bytes noise = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    // Written straight to the pipe instead of through m_pieces, so all 8 bytes wait there before
    // the first read. They exceed the 7 awaited and are searched, but hold no frame.
    ASSERT_EQ(write(m_wfd, noise.data(), noise.size()), (ssize_t)noise.size());
    m_idle_zero = true;
    Expect(1, 0x03);
    CaptureStdout();
    EXPECT_EQ(GetRespond(m_rfd, 7, 400000), nullptr);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(m_asked.size(), 3u);  // the noise, 0 bytes, 0 bytes in the drain
    EXPECT_TRUE(Printed(out, "read 0 / 4096 bytes \n"));
    EXPECT_EQ(have_respond, 1);     // the noise came
}

// ---- a line that hung up (its adapter unplugged) ----------------------------

// Hung up: no answer, no noise, no waiting for more. Bytes that came before
// still make it a corrupt answer.
TEST_F(GetRespondTest, HungUpLineEndsTheCollectionAtOnce)
{
    const Bytes noise = {0x10, 0x20, 0x30};
    const struct {
        const char *name;
        Bytes before;  // queued before the hang-up
        bool eio;      // the read fails with EIO instead of end of file
        size_t reads;
        int have;
    } cases[] = {
        {"end of file", {}, false, 1, 0},
        {"EIO", {}, true, 1, 0},
        {"bytes, then end of file", noise, false, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A hang-up cannot be undone on the same line, so each row gets a fresh one. The pair
        // keeps the calls balanced: the framework's own SetUp comes before the first TearDown, and
        // its own TearDown after the last SetUp.
        TearDown();
        SetUp();
        if (!c.before.empty()) {
            ASSERT_EQ(write(m_wfd, c.before.data(), c.before.size()), (ssize_t)c.before.size());
        }
        Hangup();
        m_eio = c.eio;
        Expect(1, 0x03);
        CaptureStdout();
        EXPECT_EQ(GetRespond(m_rfd, 7, 1000000), nullptr);
        std::string out = GetCapturedStdout();
        // The budget would allow five passes. Without earlier bytes the first read ends the
        // collection; with them the first read takes the bytes and the second meets the end of
        // file.
        EXPECT_EQ(m_asked.size(), c.reads);  // not five passes, and no drain
        // End of file sets no errno, as read just returns 0. The collector reports it as EIO, so
        // both forms of a hang-up look the same on the console.
        EXPECT_TRUE(Printed(out, ReadError(EIO)));
        EXPECT_EQ(Printed(out, "NO response!!\n"), c.have == 0);
        EXPECT_FALSE(Printed(out, "Clean"));
        EXPECT_EQ(have_respond, c.have);
    }
}

TEST_F(GetRespondTest, IdleZeroByteReadsAreNothingYet)
{
    // A tty left with VMIN 0 reads 0 bytes while idle: the passes go on.
    m_idle_zero = true;
    // The budget is three passes. An idle read of 0 bytes uses up a pass like a failed one, but
    // does not end the collection as a hang-up does.
    Expect(1, 0x03);
    CaptureStdout();
    EXPECT_EQ(GetRespond(m_rfd, 7, 600000), nullptr);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(m_asked.size(), 3u);
    EXPECT_EQ(Count(out, "read 0 / 4096 bytes \n"), 3);
    EXPECT_FALSE(Printed(out, ReadError(EIO)));
    EXPECT_EQ(have_respond, 0);

    Bytes frame = WithCRC({0x01, 0x03, 0x02, 0x12, 0x34});
    m_asked.clear();
    // Nothing before the first read, the frame before the second: an empty pass must not spoil the
    // answer that follows, and the third pass is not needed.
    m_pieces = {{}, frame};
    CaptureStdout();
    EXPECT_EQ(GetRespond(m_rfd, 7, 600000), respond_buff);
    GetCapturedStdout();
    EXPECT_EQ(m_asked.size(), 2u);
}

// ---- GetQuery and CleanRespond ---------------------------------------------

using RawReadTest = ScriptedLine;

TEST_F(RawReadTest, GetQueryIsOneBoundedRead)
{
    uint8 buf[16];
    Bytes ten = Filler(10, 1);
    // One piece for three reads: the first takes 4 bytes because the size limits it, the second
    // finds the remaining 6 although 16 fit, and the third finds nothing and fails with EAGAIN.
    m_pieces = {ten};
    CaptureStdout();
    EXPECT_EQ(GetQuery(m_rfd, buf, 4), 4);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes(ten.begin(), ten.begin() + 4));
    EXPECT_TRUE(Printed(out, "read 4 / 4 bytes \n"));
    EXPECT_EQ(have_respond, 1);

    CaptureStdout();
    EXPECT_EQ(GetQuery(m_rfd, buf, sizeof buf), 6);
    GetCapturedStdout();

    CaptureStdout();
    EXPECT_EQ(GetQuery(m_rfd, buf, sizeof buf), -1);
    out = GetCapturedStdout();
    EXPECT_TRUE(Printed(out, ReadError(EAGAIN)));
    EXPECT_EQ(have_respond, 0);
    EXPECT_EQ(m_asked.size(), 3u);

    // A size of zero or less is refused before the line is read, yet it still has to clear
    // have_respond; otherwise the caller would see the state of an earlier query. The same goes
    // for the null buffer below, as the unchanged read count shows.
    for (int size : {0, -1}) {
        have_respond = 1;
        CaptureStdout();
        EXPECT_EQ(GetQuery(m_rfd, buf, size), -1) << size;
        GetCapturedStdout();
        EXPECT_EQ(have_respond, 0);
    }
    CaptureStdout();
    EXPECT_EQ(GetQuery(m_rfd, nullptr, 8), -1);
    GetCapturedStdout();
    EXPECT_EQ(m_asked.size(), 3u);  // none of these reached the line
}

// No bytes is never an answer (the discovery would take it for a corrupt
// one, a collision): idle 0-byte reads, end of file and EIO of a hung-up line.
TEST_F(RawReadTest, GetQueryWithoutBytesIsNoAnswer)
{
    uint8 buf[16];
    // GetQuery turns each of these into -1. A 0-byte read on an idle line is reported as EAGAIN,
    // as if the read had failed for lack of data, while the two forms of a hang-up give EIO.
    // GetRespond differs for the idle line: there the 0-byte read is printed as a read.
    const struct {
        const char *name;
        bool idle_zero, hangup, eio;
        int err;
    } cases[] = {
        {"idle tty, 0 bytes", true, false, false, EAGAIN},
        {"hung up, end of file", false, true, false, EIO},
        {"hung up, EIO", false, false, true, EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        m_idle_zero = c.idle_zero;
        m_eio = c.eio;
        if (c.hangup)
            Hangup();
        have_respond = 1;
        CaptureStdout();
        EXPECT_EQ(GetQuery(m_rfd, buf, sizeof buf), -1);
        std::string out = GetCapturedStdout();
        EXPECT_TRUE(Printed(out, ReadError(c.err)));
        EXPECT_FALSE(Printed(out, "read 0 /"));
        EXPECT_EQ(have_respond, 0);
    }
}

TEST_F(RawReadTest, CleanRespondEmptiesTheQueue)
{
    // 300 bytes run past the wrap of the filler, and a single dump is expected to show them all in
    // order.
    Bytes queued = Filler(300, 0);
    ASSERT_EQ(write(m_wfd, queued.data(), queued.size()), (ssize_t)queued.size());
    CaptureStdout();
    CleanRespond(m_rfd);
    std::string out = GetCapturedStdout();
    EXPECT_TRUE(Printed(out, "#### CleanRespond() start ####\n"));
    EXPECT_TRUE(Printed(out, Dump("Clean", queued)));
    EXPECT_TRUE(Printed(out, "#### CleanRespond() clean OK ####\n"));
    uint8 b;
    EXPECT_EQ(read(m_rfd, &b, 1), -1);  // nothing left
}

TEST_F(RawReadTest, CleanRespondEndsAtEndOfFileAndOnEndlessNoise)
{
    // Two ways to end a drain: here the queued bytes and then the end of file, two reads; below,
    // noise that does not stop, where only the byte limit ends it after DRAIN_LIMIT / RESPOND_SIZE
    // full reads.
    Bytes queued = Filler(5, 0);
    ASSERT_EQ(write(m_wfd, queued.data(), queued.size()), (ssize_t)queued.size());
    Hangup();
    CaptureStdout();
    CleanRespond(m_rfd);
    GetCapturedStdout();
    EXPECT_EQ(m_asked.size(), 2u);

    m_asked.clear();
    m_noise = true;
    CaptureStdout();
    CleanRespond(m_rfd);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(m_asked.size(), (size_t)DRAIN_LIMIT / RESPOND_SIZE);
    EXPECT_TRUE(Printed(out, "#### CleanRespond() clean OK ####\n"));
    EXPECT_FALSE(m_overrun);
}

// ---- CyberPower ------------------------------------------------------------

using CyberPowerTest = ScriptedLine;

Bytes InputAnswer()  // 8 input registers of slave 1: 21 bytes
{
    return WithCRC(Concat({0x01, 0x04, 16}, Filler(16, 0x30)));
}

TEST_F(CyberPowerTest, TwoReadsAreJoined)
{
    Bytes answer = InputAnswer();
    // 10 and 11 bytes make up the 21. Neither piece is a frame by itself, so the answer is found
    // only if the second read is placed behind the first.
    m_pieces = {Bytes(answer.begin(), answer.begin() + 10), Bytes(answer.begin() + 10, answer.end())};
    Expect(1, 0x04);
    CaptureStdout();
    uint8 *got = GetCyberPowerRespond(m_rfd, 21, 1000);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(got, respond_buff);
    EXPECT_EQ(m_asked.size(), 2u);
    EXPECT_EQ(have_respond, 1);
    EXPECT_TRUE(Printed(out, "read 10 / 511 bytes \n"));
    EXPECT_TRUE(Printed(out, "read 11 / 511 bytes \n"));
    EXPECT_TRUE(Printed(out, Dump("Read recv", answer)));
}

// Where GetRespond goes on to its next pass after an EAGAIN, this collector gives up on the first
// failed read: one read, no drain, and the device counts as silent.
TEST_F(CyberPowerTest, FailedReadIsAnImmediateMissingAnswer)
{
    Expect(1, 0x04);
    CaptureStdout();
    EXPECT_EQ(GetCyberPowerRespond(m_rfd, 21, 1000), nullptr);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(have_respond, 0);
    EXPECT_EQ(m_asked.size(), 1u);
    EXPECT_TRUE(Printed(out, ReadError(EAGAIN)));
    EXPECT_FALSE(Printed(out, "clean buf"));
}

// A piece of an answer and then a failed read: bytes came, so the caller
// reports a corrupt answer, not a silent device.
using FamilyCollectorTest = ScriptedLine;

// Both collectors share this rule, so one table drives them. 4 of 21 bytes arrive and the second
// read fails; that failure ends the collection, but must not reset have_respond to 0.
TEST_F(FamilyCollectorTest, BytesOfEarlierReadsMakeAFailureACorruptAnswer)
{
    const Bytes answer = InputAnswer();
    const struct {
        const char *name;
        uint8 *(*collect)(int fd, int size, int delay_us);
        uint8 fcode;
    } collectors[] = {{"CyberPower", GetCyberPowerRespond, 0x04}, {"ADtek", GetADtekRespond, 0x03}};
    for (const auto &c : collectors) {
        m_asked.clear();
        m_pieces = {Bytes(answer.begin(), answer.begin() + 4)};
        Expect(1, c.fcode);
        have_respond = -1;
        CaptureStdout();
        EXPECT_EQ(c.collect(m_rfd, 21, 100), nullptr) << c.name;
        std::string out = GetCapturedStdout();
        EXPECT_EQ(m_asked.size(), 2u) << c.name;
        EXPECT_TRUE(Printed(out, ReadError(EAGAIN))) << c.name;
        EXPECT_EQ(have_respond, 1) << c.name;
    }
}

TEST_F(CyberPowerTest, ThreeShortReadsDrainAndFail)
{
    Bytes answer = InputAnswer();
    // Three reads of 3 bytes leave the collector at 9 of 21, and its attempts are used up. The
    // fourth piece arrives with the first drain read, so its 12 bytes are thrown away although
    // they would have completed the answer.
    m_pieces = {Bytes(answer.begin(), answer.begin() + 3), Bytes(answer.begin() + 3, answer.begin() + 6),
                Bytes(answer.begin() + 6, answer.begin() + 9), Bytes(answer.begin() + 9, answer.end())};
    Expect(1, 0x04);
    CaptureStdout();
    EXPECT_EQ(GetCyberPowerRespond(m_rfd, 21, 1000), nullptr);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(have_respond, 1);
    EXPECT_EQ(m_asked.size(), 5u);  // three attempts, a drain read with bytes, one without
    EXPECT_TRUE(Printed(out, "#### GetCyberPowerRespond() clean buf ####\n"));
    EXPECT_TRUE(Printed(out, Dump("Clean", Bytes(answer.begin() + 9, answer.end()))));
    EXPECT_TRUE(Printed(out, "#### GetCyberPowerRespond() clean OK ####\n"));
}

TEST_F(CyberPowerTest, OtherFunctionCodeIsReportedNotAccepted)
{
    // A frame with the right size and CRC, and with the very code that was awaited. It is still
    // refused, because this collector does not take code 0x03, which GetRespond accepts.
    Bytes holding = WithCRC(Concat({0x01, 0x03, 16}, Filler(16, 0x30)));
    m_pieces = {holding};
    Expect(1, 0x03);
    CaptureStdout();
    EXPECT_EQ(GetCyberPowerRespond(m_rfd, 21, 1000), nullptr);
    std::string out = GetCapturedStdout();
    EXPECT_TRUE(Printed(out, "Function code 3 not found!\n"));
    EXPECT_FALSE(Printed(out, "Read recv"));
}

TEST_F(CyberPowerTest, EndlessNoiseGivesUpAfterBoundedPasses)
{
    m_noise = true;
    Expect(1, 0x04);
    CaptureStdout();
    EXPECT_EQ(GetCyberPowerRespond(m_rfd, 21, 100), nullptr);
    GetCapturedStdout();
    // The size asked for tells the two phases apart: reads that collect ask for the 21 bytes of
    // the answer, reads that drain ask for 511.
    EXPECT_EQ(ReadsOf(21), (int)MAX_FULL_PASSES);
    // Rounded up, because the last drain read may go over the limit: a limit of 1024 bytes would
    // give (1024 + 510) / 511 = 3 reads.
    EXPECT_EQ(ReadsOf(511), (DRAIN_LIMIT + 510) / 511);
    EXPECT_FALSE(m_overrun);
}

TEST_F(CyberPowerTest, SizesOutsideTheBufferAreSafe)
{
    // Refused without touching the line, but have_respond still goes from 1 to 0, so the caller
    // sees a missing answer.
    for (int size : {0, -21}) {
        have_respond = 1;
        EXPECT_EQ(GetCyberPowerRespond(m_rfd, size, 100), nullptr) << size;
        EXPECT_EQ(have_respond, 0);
    }
    EXPECT_TRUE(m_asked.empty());

    m_noise = true;
    CaptureStdout();
    // Far more than respond_buff holds, on a line that can deliver that much: the request has to
    // be cut to the buffer.
    EXPECT_EQ(GetCyberPowerRespond(m_rfd, 100000, 100), nullptr);
    GetCapturedStdout();
    EXPECT_FALSE(m_overrun);
}

// ---- ADtek -----------------------------------------------------------------

using ADtekTest = ScriptedLine;

TEST_F(ADtekTest, SilentLineIsAMissingAnswerNotAMadeUpOne)
{
    for (uint8 reg : {0x00, 0x08}) {
        m_asked.clear();
        txsize = 8;
        // A pending request is prepared for each register, so that a silent line is tried with
        // both. Whatever was asked, the result must come from bytes received and not from the
        // request.
        BuildMessage(1, 3, reg, 1);
        Expect(1, 0x03);
        // Stands for an earlier answer. The collector has to zero the buffer before it reads, so
        // that old bytes cannot pass for a new answer; the last check looks at the first 16.
        memset(respond_buff, 0x77, sizeof respond_buff);
        CaptureStdout();
        uint8 *got = GetADtekRespond(m_rfd, 7, 1000);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(got, nullptr) << (int)reg;
        EXPECT_EQ(have_respond, 0) << (int)reg;
        EXPECT_EQ(m_asked.size(), 1u);
        EXPECT_TRUE(Printed(out, ReadError(EAGAIN)));
        EXPECT_FALSE(Printed(out, "Read recv"));
        EXPECT_EQ(Bytes(respond_buff, respond_buff + 16), Bytes(16, 0)) << (int)reg;
    }
}

TEST_F(ADtekTest, AnswerFromTheSensorIsAccepted)
{
    // The CRC is written out and not computed by WithCRC, so acceptance is checked against fixed
    // bytes and does not lean on the test helper.
    Bytes answer = {0x01, 0x03, 0x02, 0x09, 0x29, 0x7F, 0xCA};
    m_pieces = {answer};
    Expect(1, 0x03);
    CaptureStdout();
    EXPECT_EQ(GetADtekRespond(m_rfd, 7, 1000), respond_buff);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(have_respond, 1);
    EXPECT_TRUE(Printed(out, "read 7 / 511 bytes \n"));
    EXPECT_TRUE(Printed(out, Dump("Read recv", answer)));
}

TEST_F(ADtekTest, EachReadReplacesThePrevious)
{
    Bytes answer = {0x01, 0x03, 0x02, 0x00, 0x02, 0x39, 0x85};
    // The 4 bytes of noise are too few and are dropped. The answer then lands at the start of
    // respond_buff, not at offset 4 as it would if the reads were joined. The price is that an
    // answer split over two reads is not put together.
    m_pieces = {{0xEE, 0xEE, 0xEE, 0xEE}, answer};
    Expect(1, 0x03);
    CaptureStdout();
    EXPECT_EQ(GetADtekRespond(m_rfd, 7, 1000), respond_buff);
    GetCapturedStdout();
    EXPECT_EQ(m_asked.size(), 2u);
}

// A read of 0 bytes is not a failure here: it uses up one of three attempts, whereas EAGAIN ends
// the collection at once. The drain then runs although nothing came, and have_respond stays 0.
TEST_F(ADtekTest, EmptyReadsEndInAShortDrain)
{
    m_idle_zero = true;
    Expect(1, 0x03);
    CaptureStdout();
    EXPECT_EQ(GetADtekRespond(m_rfd, 7, 100), nullptr);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(m_asked.size(), 4u);  // three empty reads, one drain read
    EXPECT_EQ(have_respond, 0);
    EXPECT_TRUE(Printed(out, "#### GetADtekRespond() clean buf ####\n"));
    EXPECT_TRUE(Printed(out, "#### GetADtekRespond() clean OK ####\n"));
}

TEST_F(FamilyCollectorTest, HungUpLineIsAMissingAnswerAtOnce)
{
    // Each collector meets both forms of a hang-up. A 0-byte read at end of file must not be taken
    // for an idle line, which would cost three attempts and a drain; one read has to settle it.
    const struct {
        const char *name;
        uint8 *(*collect)(int fd, int size, int delay_us);
        uint8 fcode;
        bool eio;
    } cases[] = {{"CyberPower, end of file", GetCyberPowerRespond, 0x04, false},
                 {"CyberPower, EIO", GetCyberPowerRespond, 0x04, true},
                 {"ADtek, end of file", GetADtekRespond, 0x03, false},
                 {"ADtek, EIO", GetADtekRespond, 0x03, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Hangup();
        m_eio = c.eio;
        Expect(1, c.fcode);
        CaptureStdout();
        EXPECT_EQ(c.collect(m_rfd, 7, 100), nullptr);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(m_asked.size(), 1u);
        EXPECT_TRUE(Printed(out, ReadError(EIO)));
        EXPECT_FALSE(Printed(out, "clean buf"));
        EXPECT_EQ(have_respond, 0);
    }
}

TEST_F(ADtekTest, EndlessNoiseGivesUpAfterBoundedPasses)
{
    m_noise = true;
    Expect(1, 0x03);
    CaptureStdout();
    EXPECT_EQ(GetADtekRespond(m_rfd, 7, 100), nullptr);
    GetCapturedStdout();
    // Full reads without a frame are limited by a count of passes; the drain that follows is
    // limited by bytes, in reads of 511.
    EXPECT_EQ(ReadsOf(7), (int)MAX_FULL_PASSES);
    EXPECT_EQ(ReadsOf(511), (DRAIN_LIMIT + 510) / 511);

    m_asked.clear();
    CaptureStdout();
    // 1048576 bytes asked for. The reads are cut to RESPOND_SIZE, which the count below confirms,
    // and the limit on passes holds as it does for a small size.
    EXPECT_EQ(GetADtekRespond(m_rfd, 1 << 20, 100), nullptr);
    GetCapturedStdout();
    EXPECT_FALSE(m_overrun);
    EXPECT_EQ(ReadsOf(RESPOND_SIZE), (int)MAX_FULL_PASSES);
}

}  // namespace
