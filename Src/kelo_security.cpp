// MAC engine: frame security of LoRaWAN 1.0. MICs of join and data frames,
// payload encryption, join-accept decryption and session-key derivation,
// each one or two calls of the AES engine with the key and auxiliary block
// loaded just before. The device root key is fetched for each use and never
// kept; nothing here holds state between calls.
#include "kelo_internal.h"

namespace {

// The AES engine handles at most 127 bytes per call; frames are far shorter,
// so a longer message is a caller's fault.
enum { AES_MAX_LEN = 127 };

void loadKey(xref2cu1_t key) { os_copyMem(AESkey, key, 16); }

// Direction, address and counter as B0 and the A blocks share them.
void fillFrameBlock(u1_t first, u4_t devaddr, u4_t seqno, int dndir, u1_t last)
{
    os_clearMem(AESaux, 16);
    AESaux[0] = first;
    AESaux[5] = dndir ? 1 : 0;
    os_wlsbf4(AESaux + 6, devaddr);
    os_wlsbf4(AESaux + 10, seqno);
    AESaux[15] = last;
}

u4_t micNoAux(xref2u1_t pdu, int len)
{
    ASSERT(len > 0 && len <= AES_MAX_LEN);
    os_getDevKey(AESkey);
    return os_aes(AES_MIC | AES_MICNOAUX, pdu, (u2_t)len);
}

u4_t micWithB0(xref2cu1_t key, u4_t devaddr, u4_t seqno, int dndir, xref2u1_t pdu, int len)
{
    ASSERT(len > 0 && len <= AES_MAX_LEN);
    micB0(devaddr, seqno, dndir, len);
    loadKey(key);
    return os_aes(AES_MIC, pdu, (u2_t)len);
}

}  // namespace

void aes_appendMic0(xref2u1_t pdu, int len) { os_wmsbf4(pdu + len, micNoAux(pdu, len)); }

int aes_verifyMic0(xref2u1_t pdu, int len) { return micNoAux(pdu, len) == os_rmsbf4(pdu + len); }

// The network encrypts the join accept with the inverse cipher, so the
// forward cipher restores it. ECB writes whole blocks: whole blocks only.
void aes_encrypt(xref2u1_t pdu, int len)
{
    ASSERT(len > 0 && len <= AES_MAX_LEN && len % 16 == 0);
    os_getDevKey(AESkey);
    os_aes(AES_ENC, pdu, (u2_t)len);
}

// NwkSKey and AppSKey: the root key's encryption of 0x01 / 0x02, AppNonce and
// NetID as received, the device nonce, zero padding.
void aes_sessKeys(u2_t devnonce, xref2cu1_t artnonce, xref2u1_t nwkkey, xref2u1_t artkey)
{
    os_clearMem(nwkkey, 16);
    nwkkey[0] = 0x01;
    os_copyMem(nwkkey + 1, artnonce, 6);
    os_wlsbf2(nwkkey + 7, devnonce);
    os_copyMem(artkey, nwkkey, 16);
    artkey[0] = 0x02;
    // The AES engine consumes the key: load it before each call.
    os_getDevKey(AESkey);
    os_aes(AES_ENC, nwkkey, 16);
    os_getDevKey(AESkey);
    os_aes(AES_ENC, artkey, 16);
}

void micB0(u4_t devaddr, u4_t seqno, int dndir, int len) { fillFrameBlock(0x49, devaddr, seqno, dndir, (u1_t)len); }

void aes_appendMic(xref2cu1_t key, u4_t devaddr, u4_t seqno, int dndir, xref2u1_t pdu, int len)
{
    os_wmsbf4(pdu + len, micWithB0(key, devaddr, seqno, dndir, pdu, len));
}

int aes_verifyMic(xref2cu1_t key, u4_t devaddr, u4_t seqno, int dndir, xref2u1_t pdu, int len)
{
    return micWithB0(key, devaddr, seqno, dndir, pdu, len) == os_rmsbf4(pdu + len);
}

// Counter mode from block A1; encrypting twice restores the payload.
void aes_cipher(xref2cu1_t key, u4_t devaddr, u4_t seqno, int dndir, xref2u1_t payload, int len)
{
    if (len <= 0) {
        return;
    }
    ASSERT(len <= AES_MAX_LEN);
    fillFrameBlock(0x01, devaddr, seqno, dndir, 0x01);
    loadKey(key);
    os_aes(AES_CTR, payload, (u2_t)len);
}
