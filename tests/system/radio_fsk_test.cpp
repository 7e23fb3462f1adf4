// FSK downlinks at the air: the network moves the device to DR7 (50 kbit/s
// FSK) on a channel of its own and its second window to DR7 too; then a
// downlink with data or a MAC command comes at DR7 in the first or the
// second window, and the device takes it as it takes a LoRa one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "test_apps.h"

namespace {

using sim::Bytes;
using sim::DownlinkRequest;
using systest::RunResult;

constexpr uint32_t FSK_CHANNEL_HZ = 868800000;

DownlinkRequest withFOpts(Bytes fopts)
{
    DownlinkRequest d;
    d.fopts = std::move(fopts);
    return d;
}

// Frequencies in units of 100 Hz, least significant byte first:
// 868.8 MHz is 80 91 84, 869.525 MHz 52 AD 84.
std::vector<DownlinkRequest> toDr7()
{
    return {
        // NewChannelReq: channel 3 on 868.8 MHz for DR0 to DR7; RXParamSetupReq:
        // no RX1 offset, RX2 at DR7 on 869.525 MHz.
        withFOpts({0x07, 3, 0x80, 0x91, 0x84, 0x70, 0x05, 0x07, 0x52, 0xAD, 0x84}),
        // LinkADRReq: DR7 at 14 dBm, channel 3 alone.
        withFOpts({0x03, 0x71, 0x08, 0x00, 0x00}),
    };
}

struct FskCase {
    const char* name;
    sim::JoinWindow window;
    bool data;  // port 5 and a payload; otherwise a DevStatusReq in FOpts
};

class FskDownlink : public ::testing::TestWithParam<FskCase> {};

TEST_P(FskDownlink, ReachesTheDevice)
{
    const FskCase& c = GetParam();
    systest::Scenario s = systest::reportingDevice(120);
    s.downlinks = toDr7();
    DownlinkRequest d;
    d.window = c.window;
    if (c.data) {
        d.port = 5;
        d.payload = {0xF5, 0x4B, 0x00, 0x07};
    } else {
        d.fopts = {0x06};
    }
    s.downlinks.push_back(d);
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    // The third data frame went out in FSK on the new channel, and the
    // network answered it at DR7 in the case's window.
    const auto frames = systest::dataFrames(r);
    ASSERT_GE(frames.size(), 3u) << systest::describe(r);
    EXPECT_FALSE(frames[2].lora);
    EXPECT_NEAR(double(frames[2].freq_hz), double(FSK_CHANNEL_HZ), 62.0);
    ASSERT_EQ(r.downlinks.size(), 3u) << systest::describe(r);
    EXPECT_EQ(r.downlinks[2].window, c.window);
    bool sentInFsk = false;
    for (const sim::Transmission& t : r.air) {
        sentInFsk |= t.id == r.downlinks[2].frame_id && !t.lora;
    }
    EXPECT_TRUE(sentInFsk) << "the downlink went out at DR7";

    const auto done = systest::eventsOf(r, EV_TXCOMPLETE);
    ASSERT_GE(done.size(), 3u) << systest::describe(r);
    const kelo_t& k = done[2]->kelo;
    const u1_t windowFlag = c.window == sim::JoinWindow::Rx1 ? TXRX_DNW1 : TXRX_DNW2;
    if (c.data) {
        EXPECT_EQ(k.txrxFlags, windowFlag | TXRX_PORT) << systest::describe(r);
        EXPECT_EQ(k.frame[k.dataBeg - 1], 5);
        EXPECT_EQ(Bytes(k.frame + k.dataBeg, k.frame + k.dataBeg + k.dataLen), d.payload);
        return;
    }
    EXPECT_EQ(k.txrxFlags, windowFlag | TXRX_NOPORT) << systest::describe(r);
    ASSERT_GE(r.uplinks.size(), 4u) << systest::describe(r);
    bool answered = false;
    for (const sim::MacCommand& a : r.uplinks[3].answers) {
        answered |= a.cid == 0x06;
    }
    EXPECT_TRUE(answered) << "DevStatusAns in the next uplink";
}

INSTANTIATE_TEST_SUITE_P(Dr7, FskDownlink,
                         ::testing::Values(FskCase{"DataInRx1", sim::JoinWindow::Rx1, true},
                                           FskCase{"MacCommandInRx1", sim::JoinWindow::Rx1, false},
                                           FskCase{"DataInRx2", sim::JoinWindow::Rx2, true},
                                           FskCase{"MacCommandInRx2", sim::JoinWindow::Rx2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
