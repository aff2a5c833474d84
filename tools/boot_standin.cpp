// The bootloader stand-in (see boot_standin.h). Runs in orva-monitor before
// a fork, never while the camera runs.
#include "tools/boot_standin.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <mbedtls/md5.h>

#include "platform/orva_root.h"

namespace {

// The first 19 bytes of the product magic, as the device header carries it.
const char k_magic[19] = {'O', 'R', 'V', 'A', ' ', 'F', 'I', 'R', 'M', 'W',
                          'A', 'R', 'E', ' ', 'I', 'M', 'A', 'G', 'E'};
// Length of the header up to the end of its last used field, the 4 bytes at offset 228. It is also
// how much of partition 15 is copied when the backup is restored.
constexpr size_t k_hdr = 232;

// Reads lines of the form "part NUMBER SIZE" and skips others. Base 0 lets numbers be decimal or
// 0x hex. A missing file gives an empty map, which the check reports as "unmanaged".
std::map<int, size_t> layout()
{
    std::map<int, size_t> sizes;
    std::ifstream f(orva_path("/etc/flash_layout"));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream w(line);
        std::string kw, num, size;
        if (w >> kw >> num >> size && kw == "part")
            sizes[std::stoi(num, nullptr, 0)] = size_t(std::stoul(size, nullptr, 0));
    }
    return sizes;
}

std::string part_file(int n)
{
    return orva_path("/dev/flash/part" + std::to_string(n) + ".bin");
}

// Returns exactly `size` bytes, cutting a longer file, so callers may index by partition size.
std::vector<uint8_t> read_part(int n, size_t size)
{
    std::ifstream f(part_file(n), std::ios::binary);
    std::vector<uint8_t> b(std::istreambuf_iterator<char>(f), {});
    b.resize(size, 0xFF);   // a missing or short image reads erased
    return b;
}

// Replaces the first `len` bytes and keeps the rest of the partition. The result goes to a
// temporary file that is renamed over the old one, so an interrupted write leaves the old image
// whole.
bool write_part(int n, size_t size, const uint8_t *p, size_t len)
{
    std::vector<uint8_t> b = read_part(n, size);
    if (len > b.size())
        return false;
    std::memcpy(b.data(), p, len);
    std::string tmp = part_file(n) + ".boot";
    {
        // The inner scope closes the file before the rename.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
        if (!f)
            return false;
    }
    return std::rename(tmp.c_str(), part_file(n).c_str()) == 0;
}

// Big-endian: the bytes 00 01 00 00 give 65536.
uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Hdr {
    bool magic;
    uint32_t zthead_len, kernel_len, romfs_len, jffs2_real;
    uint8_t firmware_crc[16];
};

Hdr parse(const std::vector<uint8_t> &b)
{
    Hdr h{};
    // The size is tested first, which makes the fixed offsets below valid. Without the magic the
    // lengths stay 0.
    h.magic = b.size() >= k_hdr && std::memcmp(&b[4], k_magic, sizeof k_magic) == 0;
    if (!h.magic)
        return h;
    h.zthead_len = be32(&b[84]);
    h.kernel_len = be32(&b[92]);
    h.romfs_len = be32(&b[100]);
    h.jffs2_real = be32(&b[228]);
    std::memcpy(h.firmware_crc, &b[160], 16);
    return h;
}

// One MD5 over the kernel followed by the romfs. The lengths come from the header, so the caller
// must first check that both buffers hold that many bytes.
bool crc_ok(const Hdr &h, const uint8_t *kernel, const uint8_t *romfs)
{
    mbedtls_md5_context c;
    mbedtls_md5_init(&c);
    uint8_t d[16];
    bool ok = mbedtls_md5_starts_ret(&c) == 0 && mbedtls_md5_update_ret(&c, kernel, h.kernel_len) == 0 &&
              mbedtls_md5_update_ret(&c, romfs, h.romfs_len) == 0 && mbedtls_md5_finish_ret(&c, d) == 0;
    mbedtls_md5_free(&c);
    return ok && std::memcmp(d, h.firmware_crc, 16) == 0;
}

} // namespace

int boot_standin_check(const char **what)
{
    const char *dummy;
    if (!what)
        what = &dummy;
    std::map<int, size_t> sz = layout();
    for (int n : {5, 6, 8, 14, 15}) {
        if (!sz.count(n)) {
            *what = "unmanaged";
            return 0;
        }
    }
    std::vector<uint8_t> p5 = read_part(5, sz[5]), p15 = read_part(15, sz[15]);
    Hdr h = parse(p5);
    Hdr b = parse(p15);
    // Neither header of the maker's image: a root never given one.
    if (!h.magic && !b.magic) {
        *what = "unmanaged";
        return 0;
    }
    // Lengths are compared with the partitions before crc_ok reads that far.
    if (h.magic && h.kernel_len <= sz[8] && h.romfs_len <= sz[14]) {
        std::vector<uint8_t> k = read_part(8, sz[8]), r = read_part(14, sz[14]);
        if (crc_ok(h, k.data(), r.data())) {
            *what = "primary";
            return 0;
        }
    }
    if (b.magic) {
        std::vector<uint8_t> p6 = read_part(6, sz[6]);
        // Offset of the kernel in partition 6: a header lies before it only when the separate
        // jffs2 length is 0.
        uint64_t at = b.jffs2_real ? 0 : b.zthead_len;
        // Summed in 64 bits, as three 32-bit lengths could wrap round.
        if (at + uint64_t(b.kernel_len) + b.romfs_len <= p6.size() && b.kernel_len <= sz[8] &&
            b.romfs_len <= sz[14] && crc_ok(b, &p6[at], &p6[at + b.kernel_len])) {
            // The header is written last. If the copy breaks off earlier, the old header does not
            // match the new contents and the next start tries the backup again.
            if (write_part(8, sz[8], &p6[at], b.kernel_len) &&
                write_part(14, sz[14], &p6[at + b.kernel_len], b.romfs_len) &&
                write_part(5, sz[5], p15.data(), k_hdr)) {
                *what = "backup";
                std::printf("BOOT backup\n");
                std::fflush(stdout);
                return 0;
            }
        }
    }
    *what = "none";
    std::printf("BOOT none\n");
    std::fflush(stdout);
    return -1;
}
