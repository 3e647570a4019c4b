// Transmit path: one write of the request, its console lines, the settle wait.
#include "seriallink_testutil.h"

#include <cerrno>
#include <string>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Each test gets its own pipe: the code under test writes to m_wfd as if it were the serial port,
// and Received() reads m_rfd as the far end. The g_global.g_delay3 wait is set to 0 for the test
// and put back afterwards, and txsize is cleared so that no length carries over.
class Transmit : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        m_rfd = fds[0];
        m_wfd = fds[1];
        // Without O_NONBLOCK a read of an empty pipe would hang while the write end is open; tests
        // that expect nothing to be sent rely on the read failing at once.
        ASSERT_EQ(fcntl(m_rfd, F_SETFL, O_NONBLOCK), 0);
        m_delay = g_global.g_delay3;
        g_global.g_delay3 = 0;
    }
    void TearDown() override
    {
        g_global.g_delay3 = m_delay;
        close(m_rfd);
        close(m_wfd);
        txsize = 0;
    }
    // Everything the far end has received so far.
    Bytes Received()
    {
        // Twice the buffer size, so that surplus bytes behind a full frame would show up. The read
        // drains the pipe, so a second call returns only what was sent since; a failed read counts
        // as no bytes.
        Bytes got(TXBUFFER_SIZE * 2);
        ssize_t n = read(m_rfd, got.data(), got.size());
        got.resize(n > 0 ? (size_t)n : 0);
        return got;
    }
    int m_rfd = -1, m_wfd = -1, m_delay = 0;
};

TEST_F(Transmit, SendsTheBuiltRequestInOneWrite)
{
    MClearRX();
    txsize = 8;
    waitAddr = 1;
    waitFCode = 3;
    BuildMessage(1, 3, 0, 1);
    CaptureStdout();
    MStartTX(m_wfd);
    std::string out = GetCapturedStdout();

    // The last two bytes are the Modbus CRC of the first six, low byte first, so six bytes of
    // request make the 8 in txsize.
    EXPECT_EQ(Received(), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
    EXPECT_TRUE(Printed(out, "send :  0x01 0x03 0x00 0x00 0x00 0x01 0x84 0x0A\n"));
    EXPECT_TRUE(Printed(out, "write to " + std::to_string(m_wfd) + ", return 8\n"));
    // Sending leaves the expectation for the collector alone.
    EXPECT_EQ(waitAddr, 1);
    EXPECT_EQ(waitFCode, 3);
}

TEST_F(Transmit, SendsExactlyTxsizeBytes)
{
    for (int k = 0; k < TXBUFFER_SIZE; ++k)
        txbuffer[k] = (uint8)k;
    txsize = 19;
    CaptureStdout();
    MStartTX(m_wfd);
    GetCapturedStdout();
    EXPECT_EQ(Received(), Bytes(txbuffer, txbuffer + 19));

    // The largest frame the buffer holds goes out whole too.
    txsize = TXBUFFER_SIZE;
    CaptureStdout();
    MStartTX(m_wfd);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(Received(), Bytes(txbuffer, txbuffer + TXBUFFER_SIZE));
    EXPECT_TRUE(Printed(out, ", return 1544\n"));
}

TEST_F(Transmit, LengthOutsideTheBufferSendsNothing)
{
    memset(txbuffer, 0x5A, sizeof txbuffer);
    // Two negative lengths, the first one past the end and a huge one: each must be refused before
    // any byte goes out, and the console line still appears with a result of 0.
    for (int bad : {-1, -100000, TXBUFFER_SIZE + 1, 1 << 30}) {
        txsize = bad;
        CaptureStdout();
        MStartTX(m_wfd);
        std::string out = GetCapturedStdout();
        EXPECT_TRUE(Received().empty()) << bad;
        EXPECT_TRUE(Printed(out, ", return 0\n")) << bad;
    }
}

TEST_F(Transmit, WriteToABadDescriptorReportsItsNegativeResult)
{
    txsize = 8;
    BuildMessage(1, 3, 0, 1);
    CaptureStdout();  // first, so its own file cannot take the number below
    // dup takes the lowest free number and closing it frees that number again, so the write fails
    // and returns -1.
    int fd = dup(m_wfd);
    ASSERT_GE(fd, 0);
    close(fd);  // a descriptor number that no longer refers to anything
    MStartTX(fd);
    std::string out = GetCapturedStdout();
    EXPECT_TRUE(Printed(out, "write to " + std::to_string(fd) + ", return -1\n"));
    EXPECT_TRUE(Received().empty());
}

TEST(SettleSteps, WholeTenMillisecondSteps)
{
    // Partial steps are dropped: 0.0099 s is just under one step and gives 0. 0.02f and 0.05f have
    // no exact binary value, yet must come out as 2 and 5, not one less.
    const struct {
        float seconds;
        int steps;
    } cases[] = {
        {0.01f, 1},  // what every transmission uses: exactly one settle wait
        {0.02f, 2}, {0.05f, 5}, {1.0f, 100}, {0.0099f, 0}, {0.0f, 0}, {-0.5f, 0},
        {1.0e12f, 0},  // absurd durations are no wait rather than an overflow
    };
    for (const auto &c : cases)
        EXPECT_EQ(SettleSteps(c.seconds), c.steps) << c.seconds;
}

}  // namespace

// ---- one register exchange ------------------------------------------------------

namespace {

// A collector that plays back one answer per call: a frame whose byte 2 is
// the data length, bytes that held no frame, or silence.
struct Played {
    int data_len;  // -1: no frame
    bool bytes;    // with no frame: bytes came all the same
};
std::vector<Played> s_played;
int s_collected = 0;
uint8 s_frame[8];

uint8 *PlayCollector(int, int, int)
{
    // Past the end of the script the answer is silence, so surplus attempts never index outside
    // the vector.
    Played p = s_collected < (int)s_played.size() ? s_played[(size_t)s_collected] : Played{-1, false};
    ++s_collected;
    // With a null return, have_respond alone separates the two failures: 1 leads to
    // EXCHANGE_CRC_ERROR, 0 to EXCHANGE_NO_RESPONSE.
    have_respond = p.data_len >= 0 || p.bytes ? 1 : 0;
    if (p.data_len < 0)
        return nullptr;
    s_frame[0] = waitAddr;
    s_frame[1] = waitFCode;
    s_frame[2] = (uint8)p.data_len;
    return s_frame;
}

}  // namespace

TEST_F(Transmit, AnExchangeTellsItsThreeOutcomes)
{
    // at_least turns the length test from equal into no less than: 6 bytes for a wanted 4 fail
    // without it and pass with it. A wanted length of 0 accepts any frame.
    struct Case {
        Played played;
        int data_len;
        bool at_least;
        ExchangeOutcome outcome;
    } cases[] = {
        {{4, false}, 4, false, EXCHANGE_OK},
        {{2, false}, 4, false, EXCHANGE_CRC_ERROR},  // fewer registers than asked for
        {{6, false}, 4, false, EXCHANGE_CRC_ERROR},
        {{6, false}, 4, true, EXCHANGE_OK},
        {{3, false}, 4, true, EXCHANGE_CRC_ERROR},
        {{9, false}, 0, false, EXCHANGE_OK},         // any frame
        {{-1, true}, 4, false, EXCHANGE_CRC_ERROR},  // bytes, no frame
        {{-1, false}, 4, false, EXCHANGE_NO_RESPONSE},
    };
    const uint8 frame[8] = {0x07, 0x04, 0x10, 0x08, 0x00, 0x02, 0x00, 0x00};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data_len);
        s_played = {c.played};
        s_collected = 0;
        Exchange x = {0x07, 0x04, PlayCollector, 9, 1000, 0, c.data_len, c.at_least};
        uint8 *answer = nullptr;
        CaptureStdout();
        ExchangeOutcome got = RegisterExchange(m_wfd, frame, sizeof frame, x, &answer);
        GetCapturedStdout();
        EXPECT_EQ(got, c.outcome);
        // The frame is handed back even when its length is wrong: 2 bytes for a wanted 4 give
        // EXCHANGE_CRC_ERROR with answer set, so a caller has to go by the outcome.
        EXPECT_EQ(answer != nullptr, c.played.data_len >= 0);
        EXPECT_EQ(Received(), Bytes(frame, frame + sizeof frame));
        EXPECT_EQ(txsize, 8);
        EXPECT_EQ(waitAddr, 0x07);
        EXPECT_EQ(waitFCode, 0x04);
    }
    EXPECT_STREQ(OutcomeText(EXCHANGE_OK), "OK");
    EXPECT_STREQ(OutcomeText(EXCHANGE_CRC_ERROR), "CRC Error");
    EXPECT_STREQ(OutcomeText(EXCHANGE_NO_RESPONSE), "No Response");
}

TEST_F(Transmit, RetriesStopAtTheFirstAnswerAndReportEveryAttempt)
{
    const uint8 frame[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    Exchange x = {0x01, 0x03, PlayCollector, 7, 1000, 0, 2, false};
    // In the second case the fourth entry would answer, but the limit of three attempts is reached
    // first, so it is never played.
    struct Case {
        std::vector<Played> played;
        int sends;
        bool answered;
        const char *lines;
    } cases[] = {
        {{{-1, false}, {-1, true}, {2, false}}, 3, true,
         "#### GetTemp No Response ####\n#### GetTemp CRC Error ####\n#### GetTemp OK ####\n"},
        {{{-1, false}, {-1, false}, {-1, false}, {2, false}}, 3, false,
         "#### GetTemp No Response ####\n#### GetTemp No Response ####\n"
         "#### GetTemp No Response ####\n"},
        {{{2, false}}, 1, true, "#### GetTemp OK ####\n"},
    };
    for (const Case &c : cases) {
        s_played = c.played;
        s_collected = 0;
        CaptureStdout();
        uint8 *answer = ExchangeWithRetries(m_wfd, frame, sizeof frame, x, 3, "ADtek", "GetTemp",
                                            nullptr);
        std::string out = GetCapturedStdout();
        EXPECT_EQ(answer != nullptr, c.answered);
        EXPECT_EQ(s_collected, c.sends);
        EXPECT_EQ(Received().size(), sizeof frame * (size_t)c.sends);
        std::string lines;
        // Picks the outcome lines out of the other console output, each with its line feed, so
        // that their order and number can be compared as one string.
        for (size_t at = 0; (at = out.find("#### GetTemp", at)) != std::string::npos;) {
            size_t end = out.find('\n', at) + 1;
            lines += out.substr(at, end - at);
            at = end;
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(Transmit, AFrameLargerThanTheBufferIsNotSent)
{
    static uint8 big[TXBUFFER_SIZE + 1];
    CaptureStdout();
    EXPECT_FALSE(SendRequest(m_wfd, big, sizeof big, 1, 3));
    GetCapturedStdout();
    EXPECT_TRUE(Received().empty());
}

// ---- the tries of one request ---------------------------------------------------

namespace {

// Microseconds on the clock behind the seam (the tests' virtual clock), so
// the pauses are measured exactly and cost no real time.
long long Now()
{
    return ClockMonotonicUs();
}

// Steps that write down what happened in order: "p" prepare, "s" sent,
// "c" collected (by the default Judge through PlayCollector's wrapper),
// "t<outcome>" told; and when each came.
std::string s_events;
std::vector<int> s_waits;
std::vector<long long> s_collect_at;

uint8 *RecordingCollector(int fd, int size, int wait_us)
{
    s_events += "c";
    s_waits.push_back(wait_us);
    s_collect_at.push_back(Now());
    return PlayCollector(fd, size, wait_us);
}

class Recorder final : public ExchangeSteps {
public:
    // give_up_at: the try after whose failure Told says stop (-1: never).
    // recode: from try 1 on, the frame's code becomes this (0: unchanged).
    Recorder(uint8 *frame, int give_up_at, uint8 recode)
        : m_frame(frame), m_give_up_at(give_up_at), m_recode(recode)
    {
    }
    void Prepare(int k, Exchange &x) override
    {
        s_events += "p";
        m_prepare_at.push_back(Now());
        x.wait_us = 1000 * (k + 1);  // the collector sees each try's budget
        if (k > 0 && m_recode != 0) {
            m_frame[1] = m_recode;
            MakeReadDataCRC(m_frame, READ_FRAME_LEN);
        }
    }
    void Sent(int) override { s_events += "s"; }
    bool Told(int k, ExchangeOutcome outcome) override
    {
        static const char CODE[] = {'O', 'C', 'N'};
        s_events += std::string("t") + CODE[outcome];
        m_told_at.push_back(Now());
        return outcome == EXCHANGE_OK || k != m_give_up_at;
    }
    std::vector<long long> m_prepare_at, m_told_at;

private:
    uint8 *m_frame;
    int m_give_up_at;
    uint8 m_recode;
};

const Played ANSWER = {2, false}, GARBLED = {-1, true}, SILENCE = {-1, false};

class Tries : public Transmit {
protected:
    // The tries of frame (awaited from address 1 with fcode) while the line
    // plays `played`; the console swallowed.
    ExchangeOutcome Run(const uint8 *frame, int len, uint8 fcode, const std::vector<Played> &played,
                        const Attempts &a, ExchangeSteps *steps, uint8 **answer, int pause_us = 0)
    {
        s_played = played;
        s_collected = 0;
        s_events.clear();
        s_waits.clear();
        s_collect_at.clear();
        Exchange x = {0x01, fcode, RecordingCollector, 7, 0, pause_us, 2, false};
        CaptureStdout();
        ExchangeOutcome got = ExchangeAttempts(m_wfd, frame, len, x, a, steps, answer);
        GetCapturedStdout();
        return got;
    }
};

}  // namespace

TEST_F(Tries, GoOnUntilAnAnswerTheirCountOrGivingUp)
{
    struct Case {
        const char *what;
        std::vector<Played> played;
        int count, give_up_at;
        ExchangeOutcome outcome;
        const char *events;
    } cases[] = {
        {"answered at once", {ANSWER, SILENCE}, 3, -1, EXCHANGE_OK, "psctO"},
        {"answered at the third", {SILENCE, GARBLED, ANSWER}, 3, -1, EXCHANGE_OK,
         "psctNpsctCpsctO"},
        {"never answered", {SILENCE, SILENCE, SILENCE, ANSWER}, 3, -1, EXCHANGE_NO_RESPONSE,
         "psctNpsctNpsctN"},
        {"the last try's outcome", {SILENCE, GARBLED}, 2, -1, EXCHANGE_CRC_ERROR, "psctNpsctC"},
        {"time's up after the first", {SILENCE, ANSWER}, 3, 0, EXCHANGE_NO_RESPONSE, "psctN"},
        {"giving up never stops an answer", {ANSWER}, 3, 0, EXCHANGE_OK, "psctO"},
        {"no tries", {ANSWER}, 0, -1, EXCHANGE_NO_RESPONSE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8 frame[READ_FRAME_LEN];
        ReadFrame(frame, 0x01, 0x03, 0x0000, 1);
        const Bytes first(frame, frame + sizeof frame);
        Recorder steps(frame, c.give_up_at, 0);
        uint8 *answer = nullptr;
        ExchangeOutcome got =
            Run(frame, sizeof frame, 0x03, c.played, Attempts{c.count, 0, 0}, &steps, &answer);
        EXPECT_EQ(got, c.outcome);
        EXPECT_EQ(s_events, c.events);
        EXPECT_EQ(answer != nullptr, got == EXCHANGE_OK);
        if (got == EXCHANGE_OK) {
            EXPECT_EQ(answer[2], 2);
        }
        // Each try sends the whole frame again; each collector got its own budget.
        Bytes sent;
        for (int k = 0; k < s_collected; ++k) {
            sent.insert(sent.end(), first.begin(), first.end());
            EXPECT_EQ(s_waits[(size_t)k], 1000 * (k + 1));
        }
        EXPECT_EQ(Received(), sent);
    }
}

TEST_F(Tries, SendWhatTheStepsMadeAndAwaitTheFirstCode)
{
    // The later tries of a coordinator command go out with another code,
    // while the answer is still awaited with the first one.
    uint8 frame[READ_FRAME_LEN];
    ReadFrame(frame, 0x01, 0x33, 0x0200, 2);
    const Bytes first(frame, frame + sizeof frame);
    uint8 again[READ_FRAME_LEN];
    ReadFrame(again, 0x01, 0x36, 0x0200, 2);
    Recorder steps(frame, -1, 0x36);
    uint8 *answer = nullptr;
    EXPECT_EQ(Run(frame, sizeof frame, 0x33, {GARBLED, ANSWER}, Attempts{2, 0, 0}, &steps, &answer),
              EXCHANGE_OK);
    EXPECT_EQ(Received(), Concat(first, Bytes(again, again + sizeof again)));
    EXPECT_EQ(waitFCode, 0x33);
    EXPECT_EQ(answer[1], 0x33);
}

TEST_F(Tries, ATooLargeFrameIsNeverSentNorCollected)
{
    static uint8 big[TXBUFFER_SIZE + 1];
    Recorder steps(big, -1, 0);
    uint8 *answer = nullptr;
    EXPECT_EQ(Run(big, sizeof big, 0x03, {ANSWER}, Attempts{2, 0, 0}, &steps, &answer),
              EXCHANGE_NO_RESPONSE);
    EXPECT_EQ(s_events, "ptNptN");
    EXPECT_EQ(answer, nullptr);
    EXPECT_TRUE(Received().empty());
}

TEST_F(Tries, PauseAfterSendingAndAfterEveryFailure)
{
    // Pauses on the virtual clock.
    struct Case {
        const char *what;
        Attempts attempts;
        int pause_us;
        std::vector<Played> played;
        long long before_collect;  // at least this long (us) from prepare to collect
        long long after_failure;   // at least this long (us) from a failure to what follows
    } cases[] = {
        {"the collector's pause", {2, 0, 0}, 200000, {SILENCE, ANSWER}, 200000, 0},
        {"a second after sending", {1, 1, 0}, 0, {ANSWER}, 1000000, 0},
        {"both, in turn", {1, 1, 0}, 200000, {ANSWER}, 1200000, 0},
        {"after a failure, the last one too", {2, 0, 1}, 0, {GARBLED, SILENCE}, 0, 1000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8 frame[READ_FRAME_LEN];
        ReadFrame(frame, 0x01, 0x03, 0x0000, 1);
        Recorder steps(frame, -1, 0);
        uint8 *answer = nullptr;
        ExchangeOutcome got =
            Run(frame, sizeof frame, 0x03, c.played, c.attempts, &steps, &answer, c.pause_us);
        const long long done = Now();
        ASSERT_EQ(s_collect_at.size(), steps.m_prepare_at.size());
        for (size_t k = 0; k < s_collect_at.size(); ++k) {
            EXPECT_GE(s_collect_at[k] - steps.m_prepare_at[k], c.before_collect) << k;
            long long next = k + 1 < steps.m_prepare_at.size() ? steps.m_prepare_at[k + 1] : done;
            bool failed = k + 1 < steps.m_told_at.size() || got != EXCHANGE_OK;
            if (failed) {
                EXPECT_GE(next - steps.m_told_at[k], c.after_failure) << k;
            }
        }
    }
}

TEST_F(Tries, NoPauseFollowsAnAnswer)
{
    uint8 frame[READ_FRAME_LEN];
    ReadFrame(frame, 0x01, 0x03, 0x0000, 1);
    uint8 *answer = nullptr;
    const long long start = Now();
    ExchangeOutcome got =
        Run(frame, sizeof frame, 0x03, {ANSWER}, Attempts{2, 0, 3}, nullptr, &answer);
    const long long spent = Now() - start;
    EXPECT_EQ(got, EXCHANGE_OK);
    EXPECT_LT(spent, 3000000);  // the pause after a failure would be 3 s
    EXPECT_EQ(s_collected, 1);
}
