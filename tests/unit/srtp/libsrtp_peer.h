// The independent peer of the SRTP tests: Debian's libsrtp2 behind a small
// interface, so that no test file sees both its header and ours.
#pragma once

#include <cstdint>

class LibSrtpPeer {
public:
    // key: the 16-byte master key followed by the 14-byte master salt;
    // outbound peers protect, inbound ones unprotect. AES_CM_128 with
    // HMAC-SHA1-80 for RTP and RTCP.
    LibSrtpPeer(const uint8_t key[30], bool outbound);
    ~LibSrtpPeer();
    LibSrtpPeer(const LibSrtpPeer &) = delete;
    LibSrtpPeer &operator=(const LibSrtpPeer &) = delete;

    bool ok() const { return ctx_ != nullptr; }
    // In place; the buffer has room for the trailer. The new length, or -1.
    int protect_rtp(uint8_t *buf, int len);
    int unprotect_rtp(uint8_t *buf, int len);
    int protect_rtcp(uint8_t *buf, int len);
    int unprotect_rtcp(uint8_t *buf, int len);

private:
    void *ctx_ = nullptr;
};
