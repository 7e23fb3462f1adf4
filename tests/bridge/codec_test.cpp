// The protocol's encodings on their own: base64, the datagram header, the
// JSON of rxpk, txpk, stat and txpk_ack, and the wrapping microsecond
// counter. Each table holds what a peer may send, good and bad.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"
#include "concentrator_clock.h"
#include "datagram.h"
#include "packets.h"

namespace {

using bridge::Bytes;

Bytes bytes_of(const std::string& s)
{
    // Copies each char of the string as one byte, so a string built with an explicit length keeps
    // embedded zero bytes, as the last base64 case below needs.
    return Bytes(s.begin(), s.end());
}

TEST(Base64, EncodesAndDecodesTheStandardVectors)
{
    // Plain text beside its encoding: inputs of 1, 2 and 3 bytes end in two, one and no padding
    // characters, and the last case carries bytes above 0x7F and a zero byte that a C string would
    // cut short.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    // Both directions each time: encoding must give exactly the text, and decoding that text must
    // give back the same bytes.
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(bridge::base64_encode(bytes_of(plain)), text);
        const auto back = bridge::base64_decode(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, bytes_of(plain)) << text;
    }
}

TEST(Base64, RefusesWhatIsNoExactEncoding)
{
    // Decoding must refuse rather than repair: short or missing padding, padding in the middle or
    // alone, a character outside the alphabet, a space, and text that decodes but is not what
    // encoding would have written all give no value.
    for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "====", "Zm9v!A==", "Zg==Zg==", "Zm 9v", "A=B="}) {
        EXPECT_FALSE(bridge::base64_decode(bad).has_value()) << bad;
    }
}

TEST(Datagram, EachIdentifierHasItsLayout)
{
    const bridge::Eui eui{0x02, 0x50, 0x45, 0x4C, 0x41, 0x47, 0x4F, 0x01};
    struct Case {
        bridge::PacketId id;
        std::string json;
        std::size_t length;
    };
    // Lengths follow from the header of version, two token bytes and identifier (4 bytes), plus
    // the 8-byte EUI for PUSH_DATA, PULL_DATA and TX_ACK, plus the JSON: PUSH_DATA is 4 + 8 + 2 =
    // 14, PULL_RESP is 4 + 7 = 11 with no EUI, and the acks are 4.
    for (const Case& c : {Case{bridge::PacketId::PushData, "{}", 14}, Case{bridge::PacketId::PushAck, "", 4},
                          Case{bridge::PacketId::PullData, "", 12}, Case{bridge::PacketId::PullResp, "{\"a\":1}", 11},
                          Case{bridge::PacketId::PullAck, "", 4}, Case{bridge::PacketId::TxAck, "{}", 14}}) {
        const Bytes b = bridge::encode({2, 0xBEEF, c.id, eui, c.json});
        ASSERT_EQ(b.size(), c.length) << bridge::packet_name(static_cast<uint8_t>(c.id));
        EXPECT_EQ(b[0], 2);
        // The token is written high byte first: 0xBEEF goes out as 0xBE, then 0xEF.
        EXPECT_EQ(b[1], 0xBE);
        EXPECT_EQ(b[2], 0xEF);
        // Decoding each encoding must give back the token, identifier and JSON unchanged.
        const bridge::DatagramParse p = bridge::decode(b);
        ASSERT_TRUE(p.datagram) << p.error;
        EXPECT_EQ(p.datagram->token, 0xBEEF);
        EXPECT_EQ(p.datagram->id, c.id);
        EXPECT_EQ(p.datagram->json, c.json);
    }
}

TEST(Datagram, RefusesBytesOfNoDatagram)
{
    // Each case pairs bytes with a fragment the error must contain: too short for a header, the
    // wrong version, an unknown identifier, TX_ACK under version 1, an EUI cut short, and acks or
    // PULL_DATA whose length is not exact.
    const std::vector<std::pair<Bytes, std::string>> cases{
        {{}, "shorter than any datagram's header"},
        {{2, 0, 1}, "shorter than any datagram's header"},
        {{3, 0, 1, 1}, "protocol version 3"},
        {{2, 0, 1, 6}, "unknown identifier 0x06"},
        {{2, 0, 1, 0xFF}, "unknown identifier 0xFF"},
        {{1, 0, 1, 5, 1, 2, 3, 4, 5, 6, 7, 8}, "unknown TX_ACK (version 1)"},
        {{2, 0, 1, 0, 1, 2, 3}, "too short for the gateway's EUI"},
        {{2, 0, 1, 1, 0}, "PUSH_ACK of 5 bytes, not 4"},
        {{2, 0, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "PULL_DATA of 13 bytes, not 12"},
    };
    for (const auto& [bytes, why] : cases) {
        const bridge::DatagramParse p = bridge::decode(bytes);
        EXPECT_FALSE(p.datagram.has_value()) << why;
        // The error text is checked by substring, so rewording an error in decode can fail these
        // cases.
        EXPECT_NE(p.error.find(why), std::string::npos) << p.error;
    }
}

TEST(Packets, RxpkCarriesTheFrameAsTheProtocolDescribesIt)
{
    bridge::RxPacket r;
    r.time = "2026-12-17T15:50:00.123456Z";
    // The largest 32-bit value, so the writer must print it unsigned and in full.
    r.tmst = 4294967295u;
    r.chan = 2;
    r.freq_hz = 868500000;
    r.mod.sf = 9;
    r.codr = "4/5";
    r.rssi_dbm = -80.4;
    r.lsnr_db = 9.25;
    r.data = {0x40, 0x01, 0x02};
    // With std::nullopt for the stat, only the rxpk array is written.
    const std::string json = bridge::push_json({r}, std::nullopt);
    // The rounding shows in the expected text: rssi -80.4 appears as the whole -80 and lsnr 9.25
    // as 9.3, one decimal; stat and rfch are expected though the test never sets them.
    for (const char* field : {"\"tmst\":4294967295", "\"freq\":868.5", "\"datr\":\"SF9BW125\"", "\"modu\":\"LORA\"",
                              "\"codr\":\"4/5\"", "\"rssi\":-80", "\"lsnr\":9.3", "\"size\":3", "\"data\":\"QAEC\"",
                              "\"stat\":1", "\"chan\":2", "\"rfch\":0", "\"time\":\"2026-12-17T15:50:00.123456Z\""}) {
        EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;
    }
    // Reading the JSON back must give the frame's values with no errors.
    const bridge::PushParse back = bridge::parse_push(json);
    ASSERT_EQ(back.rxpk.size(), 1u);
    EXPECT_TRUE(back.errors.empty());
    EXPECT_EQ(back.rxpk[0].tmst, r.tmst);
    EXPECT_EQ(back.rxpk[0].freq_hz, r.freq_hz);
    EXPECT_EQ(back.rxpk[0].mod.sf, 9);
    EXPECT_EQ(back.rxpk[0].data, r.data);
}

TEST(Packets, AnFskFrameCarriesItsBitRate)
{
    bridge::RxPacket r;
    r.freq_hz = 868800000;
    r.mod.lora = false;
    r.mod.bitrate = 50000;
    r.data = {0x40};
    const std::string json = bridge::push_json({r}, std::nullopt);
    EXPECT_NE(json.find("\"modu\":\"FSK\""), std::string::npos);
    // For FSK the data rate is the bit rate as a bare number, not a "SF..BW.." string, and lsnr is
    // left out.
    EXPECT_NE(json.find("\"datr\":50000"), std::string::npos);
    EXPECT_EQ(json.find("lsnr"), std::string::npos);
}

TEST(Packets, StatReport)
{
    bridge::Stat s{"2026-12-17 15:50:00 GMT", 3, 3, 3, 66.66, 1, 1};
    const std::string json = bridge::push_json({}, s);
    // With no frames, no rxpk key is written at all.
    EXPECT_EQ(json.find("rxpk"), std::string::npos);
    // ackr is written to one decimal: 66.66 becomes 66.7.
    for (const char* field : {"\"time\":\"2026-12-17 15:50:00 GMT\"", "\"rxnb\":3", "\"ackr\":66.7", "\"txnb\":1"}) {
        EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;
    }
}

// One valid txpk; each refusal case below changes it in one place.
const char* const GOOD_TXPK = R"({"txpk":{"tmst":1000,"freq":869.525,"rfch":0,"powe":27,"modu":"LORA",)"
                              R"("datr":"SF12BW125","codr":"4/5","ipol":true,"size":2,"data":"yv4="}})";

TEST(Packets, TxpkIsReadField)
{
    const bridge::TxParse p = bridge::parse_txpk(GOOD_TXPK);
    ASSERT_TRUE(p.txpk) << p.error;
    EXPECT_EQ(*p.txpk->tmst, 1000u);
    EXPECT_FALSE(p.txpk->imme);
    // The frequency in MHz is read into whole hertz: 869.525 becomes 869525000.
    EXPECT_EQ(p.txpk->freq_hz, 869525000u);
    EXPECT_EQ(*p.txpk->powe_dbm, 27);
    EXPECT_EQ(p.txpk->mod.sf, 12);
    EXPECT_EQ(p.txpk->mod.bw_khz, 125);
    EXPECT_TRUE(p.txpk->ipol);
    EXPECT_EQ(p.txpk->data, (Bytes{0xCA, 0xFE}));
    // What pelago-ns writes, read back.
    const bridge::TxParse again = bridge::parse_txpk(bridge::txpk_json(*p.txpk));
    ASSERT_TRUE(again.txpk) << again.error;
    EXPECT_EQ(again.txpk->freq_hz, 869525000u);
    EXPECT_EQ(again.txpk->data, p.txpk->data);
}

TEST(Packets, RefusesATxpkThatCannotBeSentAsWritten)
{
    // Replaces the first occurrence of `from` in GOOD_TXPK with `to`.
    const auto with = [](const std::string& from, const std::string& to) {
        std::string t = GOOD_TXPK;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Each case breaks one rule: a spreading factor out of range, text trailing a datr, a wrong
    // type, a size disagreeing with data's 2 bytes, no tmst and no imme, tmst outside 0 to 2^32 -
    // 1, a fractional power, ipol as a number, FSK without fdev.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not json", "cannot be read"},
        {"[1,2]", "no object"},
        {"{\"rxpk\":[]}", "no \"txpk\""},
        {with("\"datr\":\"SF12BW125\"", "\"datr\":\"SF13BW125\""), "\"datr\" is \"SF13BW125\""},
        {with("\"datr\":\"SF12BW125\"", "\"datr\":\"SF12BW125x\""), "\"datr\""},
        {with("\"datr\":\"SF12BW125\"", "\"datr\":12"), "\"datr\" is no string"},
        {with("\"modu\":\"LORA\"", "\"modu\":\"LORA2\""), "\"modu\""},
        {with("\"codr\":\"4/5\"", "\"codr\":\"4/9\""), "\"codr\""},
        {with("\"size\":2", "\"size\":3"), "\"size\" does not match"},
        {with("\"data\":\"yv4=\"", "\"data\":\"yv4\""), "not base64"},
        {with("\"tmst\":1000,", ""), "no time to send at"},
        {with("\"tmst\":1000", "\"tmst\":-1"), "\"tmst\""},
        {with("\"tmst\":1000", "\"tmst\":4294967296"), "\"tmst\""},
        {with("\"freq\":869.525", "\"freq\":\"869.525\""), "\"freq\" is no number"},
        {with("\"powe\":27", "\"powe\":27.5"), "\"powe\""},
        {with("\"ipol\":true", "\"ipol\":1"), "\"ipol\""},
        {with("\"modu\":\"LORA\",\"datr\":\"SF12BW125\"", "\"modu\":\"FSK\",\"datr\":50000"), "without \"fdev\""},
    };
    for (const auto& [json, why] : cases) {
        const bridge::TxParse p = bridge::parse_txpk(json);
        EXPECT_FALSE(p.txpk.has_value()) << json;
        EXPECT_NE(p.error.find(why), std::string::npos) << "'" << p.error << "' for " << json;
    }
}

TEST(Packets, TxAckErrors)
{
    // Every error code must come back from its own TX_ACK JSON.
    for (int e = 0; e < bridge::TX_ERRORS; ++e) {
        const auto error = static_cast<bridge::TxError>(e);
        const bridge::TxAckParse p = bridge::parse_tx_ack(bridge::tx_ack_json(error));
        ASSERT_TRUE(p.error) << p.problem;
        EXPECT_EQ(*p.error, error);
    }
    EXPECT_EQ(bridge::tx_ack_json(bridge::TxError::TooLate), R"({"txpk_ack":{"error":"TOO_LATE"}})");
    // An empty TX_ACK body is read as no error, while an unknown error name or unreadable JSON
    // gives no value at all.
    EXPECT_EQ(*bridge::parse_tx_ack("").error, bridge::TxError::None);
    EXPECT_FALSE(bridge::parse_tx_ack(R"({"txpk_ack":{"error":"LATE"}})").error);
    EXPECT_FALSE(bridge::parse_tx_ack("{").error);
}

TEST(ConcentratorClock, CountsMicrosecondsAndWraps)
{
    EXPECT_EQ(bridge::tmst_at(sim::sec_to_cycles(1), 0), 1'000'000u);
    // tmst_at wraps modulo 2^32: a start of 2^32 - 500000 plus one second of 1000000 us gives 2^32
    // + 500000, which wraps to 500000.
    EXPECT_EQ(bridge::tmst_at(sim::sec_to_cycles(1), 0xFFFFFFFFu - 499'999u), 500'000u);
    struct Case {
        uint32_t target;
        uint32_t now;
        int64_t ahead;
    };
    // tmst_ahead_us is the signed difference modulo 2^32: from 0xFFFFFFF0 to 5 is 16 to the wrap
    // plus 5, so 21 ahead; a difference of 2^31 or more reads as behind, so 0x80000000 from 0 is
    // -2^31 while 0x7FFFFFFF is still ahead.
    for (const Case& c : {Case{1'000'000, 0, 1'000'000}, Case{0, 1'000'000, -1'000'000},
                          Case{5, 0xFFFFFFF0u, 21}, Case{0xFFFFFFF0u, 5, -21},
                          Case{0x7FFFFFFFu, 0, 0x7FFFFFFF}, Case{0x80000000u, 0, -0x80000000LL}}) {
        EXPECT_EQ(bridge::tmst_ahead_us(c.target, c.now), c.ahead) << c.target << " from " << c.now;
    }
}

}  // namespace
