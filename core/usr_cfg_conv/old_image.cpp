// The older firmware's user-configuration image: its reader and unpacker.
// Every parser here works over a byte span with a bound on each read; the
// image comes from flash that an older firmware, or anyone with the flash,
// wrote.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/des.h>
#include <mbedtls/md5.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "core/flash/flash.h"
#include "core/flash/qel_flash_dev.h"
#include "core/usr_cfg_conv/usr_cfg_conv.h"
#include "platform/bytes.h"
#include "platform/orva_root.h"

namespace {

// Uncompressed archives never come near this; a larger stored size is a
// damaged or hostile header.
constexpr uint32_t kMaxPlain = 16u << 20;

// Opens the device for one request and closes it before looking at the result, so no path leaves
// the descriptor open.
int desc_request(unsigned long req, qel_flash_req *r)
{
    std::string dev = orva_path(QEL_FLASH_DEV_PATH);
    int fd = qel_flash_open(dev.c_str(), O_RDONLY);
    if (fd < 0) {
        std::printf("UC: open device failed.\n");
        return -1;
    }
    int rc = qel_flash_ioctl(fd, req, r);
    qel_flash_close(fd);
    if (rc != 0) {
        std::printf("UC: ioctl failed.\n");
        return -1;
    }
    return 0;
}

// The firmware-description text the older key is made from.
int read_desc(char *buf, size_t cap, size_t *len)
{
    uint32_t size = 0;
    // The words carry addresses as integers; the request stores the text's size through the third
    // one.
    qel_flash_req r = {.word = {QEL_FLASH_DESC_AREA, 0, reinterpret_cast<uintptr_t>(&size), 0}};
    if (desc_request(QEL_FLASH_REQ_DESC_SIZE, &r) != 0)
        return -1;
    // Twelve is also the most characters usr_cfg_old_key takes in. The test against cap keeps one
    // byte free for the terminator added below.
    if (size < 1 || size > 12 || size >= cap) {
        std::printf("can not find product ID!\n");
        return -1;
    }
    qel_flash_req rd = {.word = {QEL_FLASH_DESC_AREA, reinterpret_cast<uintptr_t>(buf), size, 0}};
    if (desc_request(QEL_FLASH_REQ_DESC_READ, &rd) != 0)
        return -1;
    buf[size] = 0;
    *len = size;
    return 0;
}

// Accepts one path component. Archive paths are joined from such names, so none of them can climb
// out of the target folder.
bool plain_name(const std::string &n)
{
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

// Creates each prefix of the path in turn: "/a/b" gives an empty first piece, which is skipped,
// then "/a", then "/a/b". A prefix that exists already is no error.
int make_dirs(const std::string &host_path)
{
    if (host_path.size() > UC_OLD_PATH_MAX + orva_path("").size())
        return -1;
    std::string cur;
    size_t pos = 0;
    while (pos <= host_path.size()) {
        size_t next = host_path.find('/', pos);
        if (next == std::string::npos)
            next = host_path.size();
        cur = host_path.substr(0, next);
        if (!cur.empty() && mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
        pos = next + 1;
    }
    return 0;
}

} // namespace

// DES in ECB mode with a zero-filled last block. Encryption writes whole blocks and decryption
// only as many bytes as came in: 13 bytes encrypt to 16, while decrypting 13 returns 13. The
// result is the number of bytes written, so 0 means failure or empty input.
size_t usr_cfg_des_crypt(const uint8_t *in, size_t len, uint8_t *out, size_t out_size, const uint8_t key[8],
                         int encrypt)
{
    // Encryption rounds the length up by at most 7 bytes, which the 8 spare ones cover.
    if (!in || !out || !key || out_size < len + 8)
        return 0;
    mbedtls_des_context c;
    mbedtls_des_init(&c);
    if ((encrypt ? mbedtls_des_setkey_enc(&c, key) : mbedtls_des_setkey_dec(&c, key)) != 0) {
        mbedtls_des_free(&c);
        return 0;
    }
    size_t done = 0;
    for (size_t off = 0; off < len; off += 8) {
        uint8_t block[8] = {};
        size_t n = len - off < 8 ? len - off : 8;
        std::memcpy(block, in + off, n);
        uint8_t res[8];
        mbedtls_des_crypt_ecb(&c, block, res);
        size_t w = encrypt ? 8 : n;
        std::memcpy(out + off, res, w);
        done = off + w;
    }
    mbedtls_des_free(&c);
    return done;
}

// Hashes at most 12 characters of the description into eight hex digits. Quote characters are left
// out of the hash but still count towards the 12, so moving the counter below the test would
// change the key of a long quoted text.
int usr_cfg_old_key(const char *desc, size_t len, char key[9])
{
    if (!desc || len == 0) {
        std::printf("can not find product ID!\n");
        return -1;
    }
    uint64_t h = 0;
    size_t used = 0;
    for (size_t i = 0; i < len && used < 12 && desc[i]; i++) {
        used++;
        if (desc[i] == '"')
            continue;
        h = (h * UC_OLD_HASH_MULTIPLIER + static_cast<unsigned char>(desc[i])) % UC_OLD_HASH_MODULUS;
    }
    // An empty text or one made of quotes ends here, since nothing was added to the hash.
    if (h == 0) {
        std::printf("calculate hash value failed!\n");
        return -1;
    }
    // Small values keep their leading zeros, as in "00001a2b", because the caller uses exactly
    // eight characters.
    std::snprintf(key, 9, "%08x", static_cast<unsigned>(h));
    return 0;
}

// Takes one stored copy through header check, decryption, digest check and inflation. Each stage
// relies on lengths the one before has checked, so the order matters. A wrong key is noticed at
// the digest, which is taken over the decrypted bytes.
int uc_old_release_copy(const uint8_t *copy, size_t len, const uint8_t key[8], std::vector<uint8_t> *plain)
{
    if (!copy || len < 16 || get_be32(copy + 4) != UC_OLD_MAGIC || get_be16(copy + 8) != UC_OLD_VERSION) {
        std::printf("flash data is wrong!\n");
        return -1;
    }
    std::printf("flag: 0x%08x\n", get_be32(copy));
    uint32_t total = get_be32(copy + 12);
    // A copy is a 16-byte header, whole 8-byte cipher blocks and a 16-byte digest. A total of 1032
    // leaves 1000 bytes of cipher text, with the digest at offset 1016. The minimum of 40
    // guarantees one block, which holds the two size words read further down.
    if (total < 32 + 8 || total > len || (total - 32) % 8 != 0) {
        std::printf("flash data is wrong!\n");
        return -1;
    }
    size_t clen = total - 32;
    // The 8 extra bytes satisfy the output size that usr_cfg_des_crypt asks for.
    std::vector<uint8_t> dec(clen + 8);
    if (usr_cfg_des_crypt(copy + 16, clen, dec.data(), dec.size(), key, 0) != clen) {
        std::printf("des_min_do failed!\n");
        return -1;
    }
    uint8_t digest[16];
    if (mbedtls_md5_ret(dec.data(), clen, digest) != 0) {
        std::printf("md5_check failed!\n");
        return -1;
    }
    // All sixteen bytes: the digest is binary and may hold zeros.
    if (std::memcmp(digest, copy + total - 16, 16) != 0) {
        std::printf("file has been destroyed!\n");
        return -1;
    }
    uint32_t usize = get_be32(dec.data());
    uint32_t zlen = get_be32(dec.data() + 4);
    // The stored size is bounded before it drives an allocation: at least the header and table
    // that uc_old_archive needs, at most kMaxPlain. The cipher text has 8 bytes or more, so the
    // subtraction cannot wrap.
    if (usize < 16 + UC_OLD_TABLE_SIZE || usize > kMaxPlain || zlen > clen - 8) {
        std::printf("Uncompress buf failed!\n");
        return -1;
    }
    plain->assign(usize, 0);
    uLongf out = usize;
    // The data must fill the announced size exactly; a shorter result is refused too.
    if (uncompress(plain->data(), &out, dec.data() + 8, zlen) != Z_OK || out != usize) {
        std::printf("Uncompress buf failed!\n");
        plain->clear();
        return -1;
    }
    return 0;
}

// Reads the whole entry table first, because a parent index may point to a later entry, then walks
// the entries again to build paths and cut out file data. The data lie back to back behind the
// table in entry order. On -1 the output may already hold some files, so the caller has to discard
// it.
int uc_old_archive(const uint8_t *plain, size_t len, std::vector<uc_old_file> *out)
{
    if (!plain || len < 16 + UC_OLD_TABLE_SIZE)
        return -1;
    const uint8_t *table = plain + 16;
    uint32_t count = get_be32(table);
    if (count > UC_OLD_MAX_ENTRIES)
        return -1;
    std::vector<uc_old_entry> entries(count);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *e = table + 4 + i * UC_OLD_ENTRY_SIZE;
        entries[i].is_file = e[0] == 1;
        entries[i].parent = get_be32(e + 4);
        entries[i].name.assign(reinterpret_cast<const char *>(e + 8), strnlen(reinterpret_cast<const char *>(e + 8), 64));
        // The empty name makes plain_name refuse the entry below, while its size still counts.
        if (entries[i].name.size() == 64)
            entries[i].name.clear();   // no terminator: not a name
        entries[i].level = get_be32(e + 72);
        entries[i].size = get_be32(e + 76);
    }
    size_t cursor = 16 + UC_OLD_TABLE_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        const uc_old_entry &e = entries[i];
        size_t size = e.is_file ? e.size : 0;
        // The cursor stays at or below len, so the subtraction cannot wrap.
        if (size > len - cursor) {
            std::printf("write file data to buf failed!\n");
            return -1;
        }
        const uint8_t *data = plain + cursor;
        // Moved before an entry can be skipped; otherwise the files after a skipped one would get
        // the wrong bytes.
        cursor += size;
        if (e.level == 1 && !e.is_file)
            continue;   // the top folder is the target itself
        // The path is the chain of names up to the top folder.
        std::string path;
        bool ok = plain_name(e.name);
        uint32_t at = i;
        // Climbs from the entry to the folder below the top one, putting names in front: "wlan"
        // whose parent "sub" lies in the top folder becomes "sub/wlan". The step limit ends a
        // chain whose parents form a loop.
        for (uint32_t steps = 0; ok; steps++) {
            const uc_old_entry &x = entries[at];
            if (!plain_name(x.name) || steps > UC_OLD_MAX_ENTRIES) {
                ok = false;
                break;
            }
            path = path.empty() ? x.name : x.name + "/" + path;
            if (x.parent >= count || entries[x.parent].is_file) {
                ok = false;
                break;
            }
            if (entries[x.parent].level == 1)
                break;
            at = x.parent;
        }
        if (!ok || path.size() > UC_OLD_PATH_MAX) {
            std::printf("skip archive entry %u: bad name\n", i);
            continue;
        }
        out->push_back(uc_old_file{path, e.is_file, std::vector<uint8_t>(data, data + size)});
    }
    return 0;
}

// Writes the unpacked entries below dir, stopping at the first failure and leaving what was
// written so far. The paths are appended without a separator, so the folder's path has to end in a
// slash.
int uc_old_write_tree(const std::vector<uc_old_file> &files, const std::string &dir)
{
    std::string base = orva_path(dir.c_str());
    if (make_dirs(base) != 0) {
        std::printf("make directory %s failed!\n", dir.c_str());
        return -1;
    }
    for (const uc_old_file &f : files) {
        std::string p = base + f.path;
        if (!f.is_file) {
            if (make_dirs(p) != 0) {
                std::printf("make directory %s failed!\n", f.path.c_str());
                return -1;
            }
            continue;
        }
        // The archive may list a file before its folder, so the parent folders are made here as
        // well.
        size_t slash = p.rfind('/');
        if (slash != std::string::npos && make_dirs(p.substr(0, slash)) != 0) {
            std::printf("make directory %s failed!\n", f.path.c_str());
            return -1;
        }
        // O_NOFOLLOW: a link left in the folder never redirects a write.
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            std::printf("open %s failed!\n", f.path.c_str());
            return -1;
        }
        // One write has to take the whole file; a short write counts as a failure.
        ssize_t w = f.data.empty() ? 0 : write(fd, f.data.data(), f.data.size());
        close(fd);
        if (w != static_cast<ssize_t>(f.data.size())) {
            std::printf("write file data to buf failed!\n");
            return -1;
        }
    }
    return 0;
}

// Reads the user-configuration partition and unpacks its first half, or the second half when any
// stage of the first fails. Returns 0 once one copy has been written out as files, and -1 without
// a key or a usable copy.
int legacy_uc_release(const char *dir)
{
    uint32_t size = 0;
    if (flash_chrdev_get_size(FLASH_PART_USER_CONFIG, &size) != 0 || size < 64) {
        std::printf("get flash partition<firmware description> size<%d> failed.\n", static_cast<int>(size));
        return -1;
    }
    std::vector<uint8_t> part;
    try {
        part.assign(size, 0);
    } catch (...) {
        std::printf("malloc flashMsgBuf failed!\n");
        return -1;
    }
    if (flash_chrdev_read(FLASH_PART_USER_CONFIG, part.data(), size, 0) != 0) {
        std::printf("read flash failed!\n");
        return -1;
    }
    char desc[16] = {};
    size_t dlen = 0;
    char keytext[9] = {};
    bool have_key = read_desc(desc, sizeof desc, &dlen) == 0 && usr_cfg_old_key(desc, dlen, keytext) == 0;
    if (!have_key)
        std::printf("get encrpt key failed!\n");
    uint8_t key[8];
    // The key is the eight hex characters themselves, not the number they spell.
    std::memcpy(key, keytext, 8);
    const size_t half = size / 2;
    for (int copy = 0; copy < 2 && have_key; copy++) {
        if (copy == 1)
            std::printf("release config data failed, try to use backup config\n");
        const uint8_t *c = part.data() + (copy ? half : 0);
        // With an odd size the second half is one byte longer.
        size_t clen = copy ? size - half : half;
        std::vector<uint8_t> plain;
        std::vector<uc_old_file> files;
        if (uc_old_release_copy(c, clen, key, &plain) != 0 || uc_old_archive(plain.data(), plain.size(), &files) != 0 ||
            uc_old_write_tree(files, dir) != 0)
            continue;
        std::printf("read config data from squash_fs successfully!\n");
        return 0;
    }
    std::printf("release config data failed!\n");
    return -1;
}
