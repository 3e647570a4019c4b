// Hybrid status and error decoding: every word's flags from its bits, the
// multi-bit fields of the icon word, and the lines printed for them.
#include "native/cz655.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// SetUp gives each test a fresh CZ655. The helpers return what one parser call printed and leave
// its flags in m_hy_flags, so both results of a call can be checked.
class Decode : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops whatever the constructor prints. gtest allows one stdout capture at a time, so
        // each must be ended before the next starts.
        CaptureStdout();
        m_z.reset(new CZ655);
        GetCapturedStdout();
    }
    std::string Parse(void (CZ655::*parser)(int), int word)
    {
        CaptureStdout();
        (m_z.get()->*parser)(word);
        return GetCapturedStdout();
    }
    std::string Icon(int low, int high)
    {
        CaptureStdout();
        m_z->ParserHybridIconInfo(low, high);
        return GetCapturedStdout();
    }
    // The flags of a record of ints, in order.
    template <class R>
    static std::vector<int> Flags(const R &rec)
    {
        static_assert(sizeof(R) % sizeof(int) == 0, "a flag record holds ints only");
        // Views the record as an array, where element n is the n-th declared member. The
        // comparisons by bit below hold only while the members stand in bit order.
        const int *f = reinterpret_cast<const int *>(&rec);
        return std::vector<int>(f, f + sizeof(R) / sizeof(int));
    }
    std::unique_ptr<CZ655> m_z;
};

// Each single-bit word, one bit at a time: the flag at its position is set
// and no other; bits without a name set nothing.
TEST_F(Decode, EverySingleBitWord)
{
    // The lambdas read through this reference when they are called, so each flags() call sees what
    // the latest Parse left.
    const HybridFlags &f = m_z->m_hy_flags;
    struct Case {
        const char *name;
        void (CZ655::*parser)(int);
        std::function<std::vector<int>()> flags;
        int named;  // bits 0..named-1 have a flag
    } cases[] = {
        {"Flags2", &CZ655::ParserHybridIDFlags2, [&] { return Flags(f.flags2); }, 12},
        {"COD1", &CZ655::ParserHybridPVInvErrCOD1, [&] { return Flags(f.cod1); }, 16},
        {"COD2", &CZ655::ParserHybridPVInvErrCOD2, [&] { return Flags(f.cod2); }, 16},
        {"COD3", &CZ655::ParserHybridPVInvErrCOD3, [&] { return Flags(f.cod3); }, 1},
        {"DD", &CZ655::ParserHybridDDErrCOD, [&] { return Flags(f.dd); }, 16},
        {"DD2", &CZ655::ParserHybridDDErrCOD2, [&] { return Flags(f.dd2); }, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ((int)c.flags().size(), c.named);
        // Nothing is reset between steps, so each step also proves that the flag of the step
        // before was cleared. For Flags2, bit 11 expects want[11] set, while bits 12 to 15 expect
        // twelve zeros.
        for (int bit = 0; bit < 16; ++bit) {
            Parse(c.parser, 1 << bit);
            std::vector<int> want(c.named, 0);
            if (bit < c.named)
                want[bit] = 1;
            EXPECT_EQ(c.flags(), want) << "bit " << bit;
        }
        Parse(c.parser, 0xFFFF);
        EXPECT_EQ(c.flags(), std::vector<int>(c.named, 1));
        Parse(c.parser, 0);  // a word of 0 clears them all
        EXPECT_EQ(c.flags(), std::vector<int>(c.named, 0));
    }
    // Bit 5 of the second DC/DC word names nothing.
    Parse(&CZ655::ParserHybridDDErrCOD2, 0x0020);
    EXPECT_EQ(Flags(f.dd2), std::vector<int>(5, 0));
    // The same name in another word is another flag.
    Parse(&CZ655::ParserHybridPVInvErrCOD1, 0x8000);
    // Parsing a zero word for dd must leave cod1 alone, so bit 15 from the call before still
    // stands there.
    Parse(&CZ655::ParserHybridDDErrCOD, 0);
    EXPECT_EQ(f.cod1.Vbus_H, 1);
    EXPECT_EQ(f.dd.Vbus_H, 0);
}

TEST_F(Decode, ExternalSensorIsTwoBits)
{
    // The value is the low two bits of the word: 0x0007 gives 3 because bit 2 is left out, and
    // 0xFFFC gives 0.
    struct Case {
        int word, value;
    } cases[] = {{0x0007, 3}, {0x0002, 2}, {0x0001, 1}, {0xFFFC, 0}};
    for (const Case &c : cases) {
        std::string out = Parse(&CZ655::ParserHybridIDFlags1, c.word);
        EXPECT_EQ(m_z->m_hy_flags.flags1.External_Sensor, c.value) << c.word;
        EXPECT_EQ(out, "#### Parser Hybrid ID Flags1 ####\nBit0Bit1 : External Sensor = " +
                           std::to_string(c.value) + "\n################################\n");
    }
}

TEST_F(Decode, IconWordFields)
{
    const HybridIcon &i = m_z->m_hy_flags.icon;
    // Icon bits 16 to 31 come in high, so icon bit n is bit n - 16 there. 0x2240 has bits 6, 9 and
    // 13 set, which are icon bits 22, 25 and 29, the lowest bits of Bat_Type, Multi_INV and
    // Lead_Lag.
    struct Case {
        int low, high;
        int inv_flag, bat_type, multi_inv, lead_lag, single;  // single: the five 1-bit fields
    } cases[] = {
        {0, 0x7FFF, 7, 7, 3, 3, 1},
        {0, 0x8000, 0, 0, 0, 0, 0},  // bit 31 is not decoded
        {0xFFFF, 0x0005, 5, 0, 0, 0, 0},
        {0, 0x2240, 0, 1, 1, 1, 0},  // bits 22, 25 and 29
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.high);
        Icon(c.low, c.high);
        EXPECT_EQ(i.INV_Flag, c.inv_flag);
        EXPECT_EQ(i.Bat_Type, c.bat_type);
        EXPECT_EQ(i.Multi_INV, c.multi_inv);
        EXPECT_EQ(i.Lead_Lag, c.lead_lag);
        for (int v : {i.Generator_Mode, i.Master_Slave, i.Setting_OK, i.Load_Charge,
                      i.Load_Discharge})
            EXPECT_EQ(v, c.single);
        EXPECT_EQ(i.PV, c.low & 1);
        EXPECT_EQ(i.Grid_Discharge, (c.low >> 15) & 1);
    }
}

TEST_F(Decode, PrintedLines)
{
    // The parsers run while this table is initialised, in written order, and each row keeps the
    // text of its own call. 0x0401 sets bits 0 and 10; a clear bit such as 11 must still be
    // printed, with 0.
    struct Case {
        std::string out;
        std::vector<std::string> lines;
    } cases[] = {
        {Parse(&CZ655::ParserHybridIDFlags2, 0x0401),
         {"#### Parser Hybrid ID Flags2 ####\n", "Bit0 : Rule21              = 1\n",
          "Bit10 : Charge only from PV = 1\n", "Bit11 : Dominion            = 0\n"}},
        {Parse(&CZ655::ParserHybridPVInvErrCOD1, 0x0401),
         {"#### Parser Hybrid PV Inverter Error Code 1 ####\n", "Bit0  : Fac_HL = 1\n",
          "Bit10 : Vac_LL = 1\n", "Bit15 : Vbus_H = 0\n"}},
        {Parse(&CZ655::ParserHybridPVInvErrCOD2, 0), {"#### Parser Hybrid PV Inverter Error Code 2 ####\n"}},
        {Parse(&CZ655::ParserHybridPVInvErrCOD3, 1),
         {"#### Parser Hybrid PV Inverter Error Code 3 ####\n", "Bit0  : External_PV_OPP = 1\n"}},
        {Parse(&CZ655::ParserHybridDDErrCOD, 0), {"#### Parser Hybrid DD Error Code ####\n"}},
        {Parse(&CZ655::ParserHybridDDErrCOD2, 0x10),
         {"#### Parser Hybrid DD Error Code 2 ####\n", "Bit4  : Low_Battery = 1\n"}},
        {Icon(0x0001, 0x0007),
         {"#### Parser Hybrid Icon ####\n", "Bit0     : PV = 1\n", "Bit16-18 : INV Flag = 7\n",
          "Bit19    : Generator Mode = 0\n", "Bit29-30 : Lead Lag = 0\n"}},
    };
    for (const Case &c : cases) {
        for (const std::string &line : c.lines)
            EXPECT_NE(c.out.find(line), std::string::npos) << line << " not in\n" << c.out;
        // The closing rule is 32 signs and a newline, 33 characters, and must end the output.
        // Output shorter than that would make substr throw.
        EXPECT_EQ(c.out.substr(c.out.size() - 33), "################################\n");
    }
}

}  // namespace
