// A frame as the client's packet socket hands it over (IPv4 header first):
// the header, length and checksum checks, with and without the UDP sum.
// The first byte chooses whether the UDP checksum is checked.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "network/dhcp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int check = data[0] & 1;
    // An exact-size copy, so a read past the frame is caught.
    std::vector<uint8_t> frame(data + 1, data + size);
    uint8_t msg[DHCP_MSG_SIZE];
    const char *why = nullptr;
    int n = dhcp_check_frame(frame.data(), frame.size(), check, msg, &why);
    if (n < 0 && (n != -2 || !why))
        abort();
    if (n > DHCP_MSG_SIZE || (n >= 0 && (size_t)n + DHCP_IP_UDP_LEN > frame.size()))
        abort();
    return 0;
}
