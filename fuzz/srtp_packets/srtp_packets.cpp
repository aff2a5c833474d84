// SRTP and SRTCP packets as they arrive from a peer (talk audio, receiver
// reports), and the cloud RTSP messages of the bus. The first byte picks
// the path: unprotect as it is, or protect and unprotect again (which must
// give the input back), for RTP and RTCP; or the two message decoders.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "streaming/rtspd/rtspd.h"
#include "streaming/srtp/srtp.h"

namespace {

const uint8_t k_master[30] = {0xe1, 0xf9, 0x7a, 0x0d, 0x3e, 0x01, 0x8b, 0xe0, 0xd6, 0x4f, 0xa3, 0x2c, 0x06, 0xde, 0x41,
                              0x39, 0x0e, 0xc6, 0x75, 0xad, 0x49, 0x8a, 0xfe, 0xeb, 0xb6, 0x96, 0x0b, 0x3a, 0xab, 0xe6};

SrtpSessionKeys *keys()
{
    static SrtpSessionKeys k;
    static bool ready = srtp_derive_session_keys(k_master, k_master + 16, 16, 10, &k) == 0;
    return ready ? &k : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 9000 || !keys())
        return 0;
    const uint8_t mode = data[0] % 5;
    std::vector<uint8_t> b(data + 1, data + size);
    b.resize(size - 1 + 64);
    const uint32_t n = (uint32_t)(size - 1);
    SrtpReplayState st{};
    switch (mode) {
    case 0:
        srtp_rtp_unprotect(keys(), &st, b.data(), n);
        srtp_rtp_unprotect(keys(), nullptr, b.data(), n);
        break;
    case 1: {
        int p = srtp_rtp_protect(keys(), 7, b.data(), n, (uint32_t)b.size());
        if (p >= 0) {
            // A receiver that has seen the same rollover counter before.
            st.started = 1;
            st.roc = 7;
            st.s_l = (uint16_t)((b[2] << 8) | b[3]);
            st.highest = ((uint64_t)7 << 16) | st.s_l;
            st.window = 0;
            int u = srtp_rtp_unprotect(keys(), &st, b.data(), (uint32_t)p);
            if (u != (int)n || std::memcmp(b.data(), data + 1, n) != 0)
                std::abort();
        }
        break;
    }
    case 2:
        srtp_rtcp_unprotect(keys(), &st, b.data(), n, nullptr);
        break;
    case 3: {
        int p = srtp_rtcp_protect(keys(), 11, b.data(), n, (uint32_t)b.size());
        if (p >= 0) {
            int u = srtp_rtcp_unprotect(keys(), &st, b.data(), (uint32_t)p, nullptr);
            if (u != (int)n || std::memcmp(b.data(), data + 1, n) != 0)
                std::abort();
        }
        break;
    }
    default: {
        RtspdStreamMsg m;
        RtspdSessionInfoMsg i;
        rtspd_stream_msg_decode(data + 1, n, &m);
        rtspd_session_info_decode(data + 1, n, &i);
        break;
    }
    }
    return 0;
}
