// The collectors with collect_on_arrival off and on: the same answers are
// accepted and refused, and a collection never takes more steps than its
// budget; on, an answer that arrives during a step is taken then.
#include "seriallink_testutil.h"

#include <string>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

Bytes Filler(size_t n, uint8 first)
{
    Bytes b(n);
    for (size_t k = 0; k < n; ++k)
        b[k] = (uint8)(first + k);
    return b;
}

Bytes Part(const Bytes &b, size_t from, size_t to)
{
    return Bytes(b.begin() + (long)from, b.begin() + (long)to);
}

const Bytes ACK = WithCRC(Concat({0x01, 0x40, 14}, Filler(9, 0x20)));  // 14 bytes
const Bytes READ = WithCRC(Concat({0x01, 0x03, 4}, Filler(4, 0x40)));   // 9 bytes
const Bytes INPUT = WithCRC(Concat({0x01, 0x04, 16}, Filler(16, 0x30)));  // 21 bytes
const Bytes SENSOR = {0x01, 0x03, 0x02, 0x00, 0x02, 0x39, 0x85};

enum Which { RESPOND, CYBERPOWER, ADTEK };

struct Case {
    const char *name;
    Which collector;
    uint8 fcode;
    int len;     // min_len or size
    int budget;  // timeout_us (GetRespond) or delay_us
    std::vector<Bytes> pieces;
    int at;            // offset of the accepted frame, -1 none
    int have_respond;  // after the collection
    int steps;         // at most this many steps of waiting
};

std::vector<Case> Cases()
{
    Bytes bad = ACK;
    bad.back() ^= 0xFF;
    return {
        {"whole answer", RESPOND, 0x40, 14, 1000000, {ACK}, 0, 1, 0},
        {"answer in two pieces", RESPOND, 0x40, 14, 1000000, {Part(ACK, 0, 8), Part(ACK, 8, 14)},
         0, 1, 1},
        {"noise first", RESPOND, 0x03, 9, 1000000, {{0xAA, 0x55}, READ}, 2, 1, 1},
        {"bad CRC", RESPOND, 0x40, 14, 400000, {bad}, -1, 1, 2},
        {"other code awaited", RESPOND, 0x41, 14, 600000, {ACK}, -1, 1, 3},
        {"silent", RESPOND, 0x40, 14, 500000, {}, -1, 0, 3},
        {"no budget", RESPOND, 0x40, 14, 0, {ACK}, -1, 0, 0},
        {"CyberPower joined", CYBERPOWER, 0x04, 21, 20000, {Part(INPUT, 0, 10), Part(INPUT, 10, 21)},
         0, 1, 1},
        {"CyberPower three short reads", CYBERPOWER, 0x04, 21, 20000,
         {Part(INPUT, 0, 3), Part(INPUT, 3, 6), Part(INPUT, 6, 9)}, -1, 1, 3},
        {"CyberPower silent", CYBERPOWER, 0x04, 21, 20000, {}, -1, 0, 0},
        {"ADtek replaced", ADTEK, 0x03, 7, 20000, {{0xEE, 0xEE, 0xEE, 0xEE}, SENSOR}, 0, 1, 1},
        {"ADtek split is never joined", ADTEK, 0x03, 7, 20000,
         {Part(SENSOR, 0, 3), Part(SENSOR, 3, 7)}, -1, 1, 2},
    };
}

class ArrivalTest : public ScriptedLine {
protected:
    uint8 *Collect(const Case &c)
    {
        m_pieces = c.pieces;
        Expect(1, c.fcode);
        CaptureStdout();
        uint8 *got = c.collector == RESPOND      ? GetRespond(m_rfd, c.len, c.budget)
                     : c.collector == CYBERPOWER ? GetCyberPowerRespond(m_rfd, c.len, c.budget)
                                                 : GetADtekRespond(m_rfd, c.len, c.budget);
        m_out = GetCapturedStdout();
        return got;
    }

    void Reset()
    {
        m_asked.clear();
        m_waits.clear();
        m_next = 0;
        have_respond = -1;
        // What an earlier collection left on the line goes.
        uint8 sink[256];
        while (read(m_rfd, sink, sizeof sink) > 0) {
        }
    }

    std::string m_out;
};

}  // namespace

TEST_F(ArrivalTest, SameAnswersTakenInBothModes)
{
    for (const Case &c : Cases()) {
        std::string outs[2];
        for (int mode = 0; mode < 2; ++mode) {
            SCOPED_TRACE(std::string(c.name) + (mode ? ", on arrival" : ", at the steps"));
            Reset();
            g_on_arrival = mode;
            uint8 *got = Collect(c);
            EXPECT_EQ(got == nullptr ? -1 : (int)(got - respond_buff), c.at);
            EXPECT_EQ(have_respond, c.have_respond);
            if (mode == 0)
                EXPECT_TRUE(m_waits.empty());  // never waits for bytes
            else
                EXPECT_EQ(StepsWaited(), c.steps);
            outs[mode] = m_out;
        }
        // With the line delivering at the reads, nothing differs on the console.
        EXPECT_EQ(outs[0], outs[1]) << c.name;
    }
}

TEST_F(ArrivalTest, AnswerArrivingDuringAStepIsTakenThen)
{
    // The rest of each answer arrives while the collector waits.
    for (const Case &c : Cases()) {
        if (c.at < 0 || c.pieces.size() < 2)
            continue;
        SCOPED_TRACE(c.name);
        Reset();
        g_on_arrival = 1;
        m_arrive_on_wait = true;
        uint8 *got = Collect(c);
        EXPECT_EQ(got == nullptr ? -1 : (int)(got - respond_buff), c.at);
        EXPECT_EQ(have_respond, 1);
        // Taken in the first step, which did not have to run out.
        EXPECT_EQ(StepsWaited(), 1);
        EXPECT_EQ(m_waits.size(), 1u);
        EXPECT_EQ(m_asked.size(), 2u);
    }
}

TEST_F(ArrivalTest, LineThatKeepsWakingUsStaysWithinTheBudget)
{
    // A noise byte at every wait: each step is used up reading them, and
    // the collection ends when its steps are over, with the noise drained.
    const struct {
        const char *name;
        Which collector;
        int len, budget, steps;
    } cases[] = {
        {"GetRespond", RESPOND, 14, 400000, 2},
        {"CyberPower", CYBERPOWER, 21, 20000, 3},
        {"ADtek", ADTEK, 7, 20000, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        g_on_arrival = 1;
        m_arrive_on_wait = true;
        Case run = {c.name, c.collector, 0x03, c.len, c.budget,
                    std::vector<Bytes>(300, Bytes{0xAA}), -1, 1, 0};
        EXPECT_EQ(Collect(run), nullptr);
        EXPECT_EQ(have_respond, 1);
        EXPECT_LE(StepsWaited(), c.steps);
        EXPECT_GE(StepsWaited(), 1);
        EXPECT_FALSE(m_overrun);
    }
}

TEST_F(ArrivalTest, FullBufferIsSleptOutNotPolled)
{
    // Bytes without end fill the buffer; the rest of the step is slept,
    // so the collection ends within its budget without spinning.
    g_on_arrival = 1;
    m_arrive_on_wait = true;
    m_pieces = std::vector<Bytes>(8, Bytes(1024, 0xAA));
    Expect(1, 0x40);
    CaptureStdout();
    EXPECT_EQ(GetRespond(m_rfd, 14, 400000), nullptr);
    GetCapturedStdout();
    EXPECT_FALSE(m_overrun);
    EXPECT_LE(StepsWaited(), 2);
    EXPECT_LE(m_waits.size(), 8u);
}
