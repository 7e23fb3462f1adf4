// Byte-order helpers at every alignment, and the beacon CRC.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "oskelo.h"
#include "case_name.h"

namespace {

TEST(Crc16, XmodemValues)
{
    struct Case {
        std::string data;
        u2_t crc;
    };
    const Case cases[] = {
        {"123456789", 0x31C3},  // the standard check value
        {"", 0x0000},
        {std::string(1, '\0'), 0x0000},
        {"\xFF", 0x1EF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        std::string data = c.data;
        EXPECT_EQ(os_crc16(reinterpret_cast<u1_t*>(data.data()), uint(data.size())), c.crc);
    }
}

// A field written at each offset of a buffer: the bytes land in the stated
// order, only the field's bytes change, and the reader gives the value back.
class ByteOrder : public ::testing::TestWithParam<unsigned> {
protected:
    static constexpr u1_t FILL = 0x5A;

    ByteOrder() { buf.fill(FILL); }

    u1_t* at() { return buf.data() + GetParam(); }

    // The buffer with `bytes` at the offset under test and the fill around.
    std::array<u1_t, 8> with(std::initializer_list<u1_t> bytes) const
    {
        std::array<u1_t, 8> expected;
        expected.fill(FILL);
        std::copy(bytes.begin(), bytes.end(), expected.begin() + GetParam());
        return expected;
    }

    std::array<u1_t, 8> buf;
};

TEST_P(ByteOrder, LeastSignificantFirst32)
{
    os_wlsbf4(at(), 0x80C1E2F3u);
    EXPECT_EQ(buf, with({0xF3, 0xE2, 0xC1, 0x80}));
    EXPECT_EQ(os_rlsbf4(at()), 0x80C1E2F3u);
}

TEST_P(ByteOrder, MostSignificantFirst32)
{
    os_wmsbf4(at(), 0x80C1E2F3u);
    EXPECT_EQ(buf, with({0x80, 0xC1, 0xE2, 0xF3}));
    EXPECT_EQ(os_rmsbf4(at()), 0x80C1E2F3u);
}

// The argument is 16 bits wide: a wider value loses its upper half at the
// call, and the writer touches two bytes only.
TEST_P(ByteOrder, LeastSignificantFirst16)
{
    const u4_t wide = 0xABCD81F2u;
    os_wlsbf2(at(), static_cast<u2_t>(wide));
    EXPECT_EQ(buf, with({0xF2, 0x81}));
    EXPECT_EQ(os_rlsbf2(at()), 0x81F2u);
}

INSTANTIATE_TEST_SUITE_P(EveryAlignment, ByteOrder, ::testing::Values(0u, 1u, 2u, 3u),
                         [](const auto& info) {
                             return "Offset" + std::to_string(info.param);
                         });

} // namespace
