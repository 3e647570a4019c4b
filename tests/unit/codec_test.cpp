// Modbus CRC-16 and the request builder.
#include "seriallink_testutil.h"

#include <cstdlib>
#include <string>

namespace {

// Bit-at-a-time CRC-16/MODBUS, the textbook definition, as the codec's
// value (byte sent first in the high half).
int ReferenceCRC(const uint8 *data, int len)
{
    unsigned crc = 0xFFFF;
    for (int k = 0; k < len; ++k) {
        crc ^= data[k];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return (int)(((crc & 0xFF) << 8) | (crc >> 8));
}

struct CrcCase {
    const char *name;
    Bytes data;
    int crc;
};

TEST(CalculateCRC, KnownValues)
{
    const std::string digits = "123456789";
    const CrcCase cases[] = {
        {"read request", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x840A},
        {"abc", {'a', 'b', 'c'}, 0x4957},
        // Catalogue check value 0x4B37, bytes swapped in the codec's order.
        {"check string", Bytes(digits.begin(), digits.end()), 0x374B},
        {"sensor answer", {0x01, 0x03, 0x02, 0x00, 0x02}, 0x3985},
        {"no bytes", {}, 0xFFFF},
    };
    for (const CrcCase &c : cases)
        EXPECT_EQ(CalculateCRC(c.data.data(), (int)c.data.size()), c.crc) << c.name;
}

TEST(CalculateCRC, NegativeLengthOrNoDataIsTheStartValue)
{
    const uint8 b[] = {0x01, 0x02};
    EXPECT_EQ(CalculateCRC(b, -1), 0xFFFF);
    EXPECT_EQ(CalculateCRC(b, -100000), 0xFFFF);
    EXPECT_EQ(CalculateCRC(nullptr, 5), 0xFFFF);
}

TEST(CalculateCRC, TablesAreTheModbusPair)
{
    const uint8 hi[] = {0x00, 0xC1, 0x81, 0x40, 0x01, 0xC0, 0x80, 0x41};
    const uint8 lo[] = {0x00, 0xC0, 0xC1, 0x01, 0xC3, 0x03, 0x02, 0xC2};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(CRCtableHi[i], hi[i]) << i;
        EXPECT_EQ(CRCtableLo[i], lo[i]) << i;
    }
    // Every entry: the bytewise table entry for i, split low/high.
    for (int i = 0; i < 256; ++i) {
        unsigned c = (unsigned)i;
        for (int b = 0; b < 8; ++b)
            c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
        EXPECT_EQ(CRCtableHi[i], c & 0xFF) << i;
        EXPECT_EQ(CRCtableLo[i], c >> 8) << i;
    }
}

TEST(CalculateCRC, AgreesWithBitwiseDefinition)
{
    srand(655);
    Bytes data(300);
    for (uint8 &b : data)
        b = (uint8)(rand() & 0xFF);
    for (int len : {1, 2, 7, 8, 255, 256, 300})
        EXPECT_EQ(CalculateCRC(data.data(), len), ReferenceCRC(data.data(), len)) << len;
}

TEST(CheckCRC, FinishedFrameHoldsAndEveryBitFlipBreaksIt)
{
    uint8 frame[] = {0x01, 0x10, 0x00, 0x40, 0x00, 0x10, 0x20, 0xAB, 0xCD, 0x00, 0x00};
    const int len = (int)sizeof frame;
    MakeReadDataCRC(frame, len);
    ASSERT_EQ(CheckCRC(frame, len), 1);
    for (int byte = 0; byte < len; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            frame[byte] ^= (uint8)(1u << bit);
            EXPECT_EQ(CheckCRC(frame, len), 0) << "byte " << byte << " bit " << bit;
            frame[byte] ^= (uint8)(1u << bit);
        }
    }
    EXPECT_EQ(CheckCRC(frame, len), 1);
}

TEST(CheckCRC, WireOrderIsLowByteOfModbusValueFirst)
{
    const uint8 answer[] = {0x01, 0x03, 0x02, 0x00, 0x02, 0x39, 0x85};
    EXPECT_EQ(CheckCRC(answer, 7), 1);
    const uint8 swapped[] = {0x01, 0x03, 0x02, 0x00, 0x02, 0x85, 0x39};
    EXPECT_EQ(CheckCRC(swapped, 7), 0);
}

TEST(CheckCRC, LengthsTooShortFailAndWriteNothing)
{
    // 0xFF 0xFF is the CRC of no bytes: a 2-byte "frame" of it is the
    // shortest that can hold; anything shorter must fail, not read around.
    const uint8 ff[] = {0xFF, 0xFF};
    EXPECT_EQ(CheckCRC(ff, 2), 1);
    for (int len : {1, 0, -1, -2, -70000}) {
        EXPECT_EQ(CheckCRC(ff, len), 0) << len;
        uint8 guard[4] = {0x11, 0x22, 0x33, 0x44};
        MakeReadDataCRC(guard + 2, len);
        EXPECT_EQ(guard[0], 0x11) << len;
        EXPECT_EQ(guard[1], 0x22) << len;
        EXPECT_EQ(guard[2], 0x33) << len;
        EXPECT_EQ(guard[3], 0x44) << len;
    }
    EXPECT_EQ(CheckCRC(nullptr, 8), 0);
    // Nothing before the frame is looked at, even where it would "match".
    const uint8 lead[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(CheckCRC(lead + 2, 1), 0);
    EXPECT_EQ(CheckCRC(lead + 2, 0), 0);
}

TEST(BuildMessage, LaysOutTheEightByteRequest)
{
    struct Case {
        int slave, function, address, count;
        Bytes head;  // bytes 0 to 5
    } cases[] = {
        {1, 3, 0x0000, 1, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}},
        {1, 3, 0x1234, 2, {0x01, 0x03, 0x12, 0x34, 0x00, 0x02}},
        // Only the low bits of each field are sent.
        {0x1F7, 4, 0x12ABCD, 0x12345, {0xF7, 0x04, 0xAB, 0xCD, 0x23, 0x45}},
        {2, 0x10, 0xFFFF, 0x10000, {0x02, 0x10, 0xFF, 0xFF, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        memset(txbuffer, 0xEE, sizeof txbuffer);
        txsize = 8;
        BuildMessage(c.slave, (uint8)c.function, c.address, c.count);
        Bytes sent(txbuffer, txbuffer + 8);
        EXPECT_EQ(sent, WithCRC(c.head)) << c.slave << "/" << c.address;
        EXPECT_EQ(txbuffer[8], 0xEE);
    }
    txsize = 8;
    BuildMessage(1, 3, 0, 1);
    EXPECT_EQ(txbuffer[6], 0x84);
    EXPECT_EQ(txbuffer[7], 0x0A);
}

TEST(ReadFrame, EveryReadSendsTheseEightBytes)
{
    struct Case {
        int slave, function, address, count;
        Bytes frame;
    } cases[] = {
        {1, 3, 0x0000, 1, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        {1, 3, 0x0000, 10, {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
        {0x11, 3, 0x006B, 3, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
        {1, 4, 0x0000, 1, {0x01, 0x04, 0x00, 0x00, 0x00, 0x01, 0x31, 0xCA}},
        // Only the low bits of each field are sent, and the CRC covers those.
        {0x107, 4, 0x30010, 0x1000A, {0x07, 0x04, 0x00, 0x10, 0x00, 0x0A, 0x71, 0xAE}},
    };
    for (const Case &c : cases) {
        uint8 frame[READ_FRAME_LEN + 1];
        memset(frame, 0xEE, sizeof frame);
        ReadFrame(frame, c.slave, (uint8)c.function, c.address, c.count);
        EXPECT_EQ(Bytes(frame, frame + READ_FRAME_LEN), c.frame) << c.slave << "/" << c.address;
        EXPECT_EQ(frame[READ_FRAME_LEN], 0xEE);  // nothing past the frame
        // The shared transfer state gets the same request.
        txsize = READ_FRAME_LEN;
        BuildMessage(c.slave, (uint8)c.function, c.address, c.count);
        EXPECT_EQ(Bytes(txbuffer, txbuffer + READ_FRAME_LEN), c.frame);
    }
    txsize = 0;
}

TEST(BuildMessage, CrcFollowsTxsizeButNeverLeavesTheBuffer)
{
    // A longer txsize puts the CRC at its end, over the bytes before it.
    memset(txbuffer, 0, sizeof txbuffer);
    txsize = 10;
    BuildMessage(1, 3, 0, 1);
    EXPECT_EQ(CheckCRC(txbuffer, 10), 1);

    for (int bad : {-1, 0, 1, 7, TXBUFFER_SIZE + 1, 1 << 30}) {
        memset(txbuffer, 0xEE, sizeof txbuffer);
        txsize = bad;
        BuildMessage(1, 3, 0, 1);
        // The request itself is laid out; no CRC lands on top of it.
        EXPECT_EQ(Bytes(txbuffer, txbuffer + 8),
                  (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0xEE, 0xEE})) << bad;
    }
    txsize = 0;
}

}  // namespace
