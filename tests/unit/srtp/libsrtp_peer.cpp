/*
 * Runs libsrtp2 sessions for the tests, each made from one key and working in one direction. The
 * library is started once per process, and if that or srtp_create fails, ctx_ stays null. The
 * packet calls need a working session, so ok() comes first; they hand len to libsrtp2, which
 * overwrites it with the new length.
 */
#include "tests/unit/srtp/libsrtp_peer.h"

#include <srtp2/srtp.h>

#include <cstring>

namespace {

bool g_ready = false;

}  // namespace

LibSrtpPeer::LibSrtpPeer(const uint8_t key[30], bool outbound)
{
    if (!g_ready) {
        if (srtp_init() != srtp_err_status_ok)
            return;
        g_ready = true;
    }
    uint8_t k[30];
    // The policy's key pointer is not const, hence the local copy, which only has to last until
    // srtp_create returns.
    std::memcpy(k, key, sizeof k);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = k;
    policy.window_size = 128;
    policy.next = nullptr;
    srtp_t s = nullptr;
    if (srtp_create(&s, &policy) == srtp_err_status_ok)
        ctx_ = s;
}

LibSrtpPeer::~LibSrtpPeer()
{
    if (ctx_)
        srtp_dealloc(static_cast<srtp_t>(ctx_));
}

int LibSrtpPeer::protect_rtp(uint8_t *buf, int len)
{
    return srtp_protect(static_cast<srtp_t>(ctx_), buf, &len) == srtp_err_status_ok ? len : -1;
}

int LibSrtpPeer::unprotect_rtp(uint8_t *buf, int len)
{
    return srtp_unprotect(static_cast<srtp_t>(ctx_), buf, &len) == srtp_err_status_ok ? len : -1;
}

int LibSrtpPeer::protect_rtcp(uint8_t *buf, int len)
{
    return srtp_protect_rtcp(static_cast<srtp_t>(ctx_), buf, &len) == srtp_err_status_ok ? len : -1;
}

int LibSrtpPeer::unprotect_rtcp(uint8_t *buf, int len)
{
    return srtp_unprotect_rtcp(static_cast<srtp_t>(ctx_), buf, &len) == srtp_err_status_ok ? len : -1;
}
