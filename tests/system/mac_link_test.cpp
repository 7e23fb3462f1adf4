// Link supervision against a network that stops answering: the ADRACKReq
// bit, the dead link with its slower rate and rejoin requests, and the link
// coming back.
#include <gtest/gtest.h>

#include <vector>

#include "harness.h"
#include "kelo_internal.h"
#include "test_apps.h"

namespace {

using systest::Event;
using systest::RunResult;
using systest::Scenario;
using systest::eventsOf;
using systest::reportingDevice;

// TXCOMPLETE events reported before `e`.
int completionsBefore(const RunResult& r, const Event* e)
{
    int n = 0;
    for (const Event& x : r.events) {
        if (&x == e) {
            break;
        }
        n += x.ev == EV_TXCOMPLETE ? 1 : 0;
    }
    return n;
}

// The first device frame that starts after `e`: a pointer into the run's
// own record of the air, valid as long as `r`.
const sim::Transmission* firstFrameAfter(const RunResult& r, const Event* e, uint8_t mhdr)
{
    for (const sim::Transmission& t : r.air) {
        if (t.source == r.device_node && t.start > e->at && t.payload[0] == mhdr) {
            return &t;
        }
    }
    return nullptr;
}

TEST(MacLink, SilentNetworkMakesTheLinkDeadAndTheDeviceRejoin)
{
    const RunResult r = systest::run(reportingDevice(900));
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_GE(r.uplinks.size(), 37u) << systest::describe(r);
    for (size_t i = 0; i < 37; i++) {
        EXPECT_EQ(r.uplinks[i].adr_ack_req, i >= 12) << "uplink " << i + 1;
    }

    const auto dead = eventsOf(r, EV_LINK_DEAD);
    ASSERT_GE(dead.size(), 2u) << systest::describe(r);
    EXPECT_EQ(completionsBefore(r, dead[0]), 37);
    EXPECT_EQ(dead[0]->kelo.datarate, DR_SF8);
    EXPECT_EQ(dead[0]->kelo.adrAckReq, LINK_CHECK_CONT);
    EXPECT_EQ(dead[0]->kelo.opmode & (OP_REJOIN | OP_LINKDEAD), OP_REJOIN | OP_LINKDEAD);
    EXPECT_EQ(completionsBefore(r, dead[1]), 37 + 13);
    EXPECT_EQ(dead[1]->kelo.datarate, DR_SF9);

    // Rejoin requests, at the rate lowered by the failed rejoins so far.
    const sim::Transmission* rejoin1 = firstFrameAfter(r, dead[0], HDR_FTYPE_REJOIN);
    const sim::Transmission* rejoin2 = firstFrameAfter(r, dead[1], HDR_FTYPE_REJOIN);
    ASSERT_NE(rejoin1, nullptr);
    ASSERT_NE(rejoin2, nullptr);
    EXPECT_EQ(rejoin1->sf, 8);
    EXPECT_EQ(rejoin1->payload.size(), 23u);
    EXPECT_EQ(rejoin2->sf, 10) << "SF9 lowered by one failed rejoin";
    const auto failed = eventsOf(r, EV_REJOIN_FAILED);
    ASSERT_GE(failed.size(), 2u);
    EXPECT_EQ(failed[0]->kelo.rejoinCnt, 1);
    EXPECT_EQ(failed[0]->kelo.devaddr, dead[0]->kelo.devaddr) << "still joined";
}

TEST(MacLink, DownlinkAfterADeadLinkBringsItBack)
{
    Scenario s = reportingDevice(600);
    s.network = [answered = false](const Event& e, sim::Gateway& gw) mutable {
        if (e.ev == EV_LINK_DEAD && !answered) {
            sim::DownlinkRequest d;
            d.port = 9;
            d.payload = {0x01};
            gw.queue_downlink(d);
            answered = true;
        }
    };
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    const auto alive = eventsOf(r, EV_LINK_ALIVE);
    ASSERT_EQ(alive.size(), 1u) << systest::describe(r);
    // Alive first, then the completion of the same cycle, its payload intact.
    const Event* done = alive[0] + 1;
    ASSERT_LT(done, r.events.data() + r.events.size());
    EXPECT_EQ(done->ev, EV_TXCOMPLETE) << systest::describe(r);
    const kelo_t& k = done->kelo;
    EXPECT_EQ(k.txrxFlags, TXRX_DNW1 | TXRX_PORT);
    EXPECT_EQ(k.frame[k.dataBeg - 1], 9);
    EXPECT_EQ(k.dataLen, 1);
    EXPECT_EQ(k.frame[k.dataBeg], 0x01);
    EXPECT_EQ(k.adrAckReq, LINK_CHECK_INIT);
    EXPECT_FALSE(k.opmode & OP_LINKDEAD);
}

}  // namespace
