// orva-sdcard: inserts and removes the SD card of a camera root (ORVA_ROOT).
//
//   orva-sdcard insert [--image FILE] [--size SIZE] [--cid HEX] [--csd HEX]
//   orva-sdcard remove
//
// The card is a sparse image file outside the root (default "sdcard.img"
// beside the root), made of SIZE bytes (suffix K, M, G or T; default 8G)
// when missing. Insertion writes the card registers CID and CSD (a legal CID
// and a CSD without write protection unless given), links "/dev/mmcblk0p1"
// and last the card node "/dev/mmcblk0" to the image. Removal unlinks the
// partition node, then the card node; the image stays.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const char *const k_regs = "/sys/devices/soc0/soc/soc:sdmmc/mmc_host/mmc0/mmc0:0001";

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: orva-sdcard insert [--image FILE] [--size SIZE] [--cid HEX] [--csd HEX]\n"
                    "       orva-sdcard remove\n");
    exit(2);
}

bool parse_size(const char *text, uint64_t *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno || end == text)
        return false;
    uint64_t mult = 1;
    switch (*end) {
    case 0: break;
    case 'K': case 'k': mult = 1ull << 10; end++; break;
    case 'M': case 'm': mult = 1ull << 20; end++; break;
    case 'G': case 'g': mult = 1ull << 30; end++; break;
    case 'T': case 't': mult = 1ull << 40; end++; break;
    default: return false;
    }
    if (*end || v == 0 || v > UINT64_MAX / mult)
        return false;
    *out = v * mult;
    return true;
}

// The SD registers' CRC7 (polynomial x^7 + x^3 + 1) over the first 15 bytes.
uint8_t crc7(const uint8_t *p, size_t n)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t d = p[i];
        for (int b = 7; b >= 0; b--) {
            uint8_t in = ((d >> b) & 1) ^ ((crc >> 6) & 1);
            crc = (uint8_t)((crc << 1) & 0x7F);
            if (in)
                crc ^= 0x09;
        }
    }
    return crc;
}

// Sets `width` bits ending at bit `low` (bit 127 is the first bit sent).
void set_bits(uint8_t reg[16], int high, int low, uint64_t v)
{
    for (int bit = low; bit <= high; bit++) {
        int byte = 15 - bit / 8;
        uint8_t mask = (uint8_t)(1u << (bit % 8));
        if ((v >> (bit - low)) & 1)
            reg[byte] |= mask;
        else
            reg[byte] &= (uint8_t)~mask;
    }
}

std::string hex(const uint8_t reg[16])
{
    char out[33];
    for (int i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", reg[i]);
    return out;
}

void finish(uint8_t reg[16])
{
    reg[15] = (uint8_t)((crc7(reg, 15) << 1) | 1);
}

std::string default_cid()
{
    uint8_t r[16] = {};
    r[0] = 0x03;                          // manufacturer
    memcpy(r + 1, "SD", 2);               // OEM
    memcpy(r + 3, "ORVA8", 5);            // product name
    r[8] = 0x10;                          // revision 1.0
    set_bits(r, 55, 24, 0x1234ABCDu);     // serial number
    set_bits(r, 19, 8, (26u << 4) | 12);  // made 2026-12
    finish(r);
    return hex(r);
}

// A version 2.0 (high capacity) CSD of the image's size, no write protection.
std::string default_csd(uint64_t size)
{
    uint8_t r[16] = {};
    uint64_t c_size = size / (512 * 1024);
    c_size = c_size ? c_size - 1 : 0;
    if (c_size > 0x3FFFFF)
        c_size = 0x3FFFFF;
    set_bits(r, 127, 126, 1);
    set_bits(r, 119, 112, 0x0E);
    set_bits(r, 103, 96, 0x32);
    set_bits(r, 95, 84, 0x5B5);
    set_bits(r, 83, 80, 9);
    set_bits(r, 69, 48, c_size);
    set_bits(r, 46, 46, 1);
    set_bits(r, 45, 39, 0x7F);
    set_bits(r, 28, 26, 2);
    set_bits(r, 25, 22, 9);
    finish(r);
    return hex(r);
}

bool valid_hex(const std::string &s)
{
    return s.size() == 32 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool write_text(const std::string &path, const std::string &text)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::trunc);
    out << text << "\n";
    return bool(out);
}

bool relink(const std::string &link, const std::string &target)
{
    std::error_code ec;
    fs::create_directories(fs::path(link).parent_path(), ec);
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
    return !ec;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    const char *root_env = getenv("ORVA_ROOT");
    if (!root_env || !*root_env) {
        fprintf(stderr, "orva-sdcard: ORVA_ROOT is not set\n");
        return 2;
    }
    std::string root = fs::absolute(root_env).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    std::string cmd = argv[1];
    std::error_code ec;
    if (cmd == "remove") {
        if (argc != 2)
            usage();
        fs::remove(root + "/dev/mmcblk0p1", ec);
        fs::remove(root + "/dev/mmcblk0", ec);
        return 0;
    }
    if (cmd != "insert")
        usage();
    std::string image = (fs::path(root).parent_path() / "sdcard.img").string(), cid, csd;
    uint64_t size = 8ull << 30;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage();
        const char *v = argv[++i];
        if (a == "--image")
            image = fs::absolute(v).string();
        else if (a == "--size" && parse_size(v, &size))
            continue;
        else if (a == "--cid" && valid_hex(v))
            cid = v;
        else if (a == "--csd" && valid_hex(v))
            csd = v;
        else
            usage();
    }
    struct stat st;
    if (stat(image.c_str(), &st) != 0) {
        int fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
            fprintf(stderr, "orva-sdcard: cannot make %s: %s\n", image.c_str(), strerror(errno));
            return 1;
        }
        close(fd);
    } else if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "orva-sdcard: %s is not a regular file\n", image.c_str());
        return 1;
    } else {
        size = (uint64_t)st.st_size;
    }
    std::string regs = root + k_regs;
    if (!write_text(regs + "/cid", cid.empty() ? default_cid() : cid) ||
        !write_text(regs + "/csd", csd.empty() ? default_csd(size) : csd) ||
        !relink(root + "/dev/mmcblk0p1", image) || !relink(root + "/dev/mmcblk0", image)) {
        fprintf(stderr, "orva-sdcard: cannot insert the card under %s\n", root.c_str());
        return 1;
    }
    printf("%s\n", image.c_str());
    return 0;
}
