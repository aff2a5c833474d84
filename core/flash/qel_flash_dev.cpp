#include "core/flash/qel_flash_dev.h"

#include "platform/orva_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace {

constexpr const char *kLayoutPath = "/etc/flash_layout";
constexpr const char *kImageDir = "/dev/flash";
constexpr size_t kChunk = 65536;
constexpr int kMaxHandles = 32;

struct FlashLayout {
    uint32_t part_size[QEL_FLASH_MAX_PART + 1];   // 0: no such partition
    std::string desc[QEL_FLASH_MAX_PART + 1];     // firmware-description areas
    bool has_desc[QEL_FLASH_MAX_PART + 1];
};

// What one open handle refers to: the layout read at open and the folder of
// the images, both of the root in force when it was opened.
struct FlashHandle {
    bool used;
    FlashLayout layout;
    std::string image_dir;
};

// One lock over the handle table; image access is serialised per partition by
// a lock on its file instead, so requests to different partitions overlap.
// Built on first use: the process's registration runs from a constructor
// that may reach the flash before this file's globals are constructed.
std::mutex g_handles_lock;
FlashHandle *handle_table()
{
    static FlashHandle table[kMaxHandles];
    return table;
}

bool parse_number(const std::string &text, uint32_t *out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno || !end || *end || v > 0xffffffffull)
        return false;
    *out = (uint32_t)v;
    return true;
}

// Lines: "part <number> <size>", "desc <area> <text>", blank lines and
// "#" comments. A line of any other shape makes the whole layout invalid, so
// a typo shows as a missing device instead of a partition of a wrong size.
bool load_layout(const std::string &path, FlashLayout *lay)
{
    std::ifstream in(path);
    if (!in)
        return false;
    for (int i = 0; i <= QEL_FLASH_MAX_PART; i++) {
        lay->part_size[i] = 0;
        lay->desc[i].clear();
        lay->has_desc[i] = false;
    }
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#')
            continue;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        std::string rest = line.substr(b);
        size_t s1 = rest.find_first_of(" \t");
        std::string kind = rest.substr(0, s1);
        size_t b2 = s1 == std::string::npos ? std::string::npos : rest.find_first_not_of(" \t", s1);
        size_t s2 = b2 == std::string::npos ? std::string::npos : rest.find_first_of(" \t", b2);
        size_t b3 = s2 == std::string::npos ? std::string::npos : rest.find_first_not_of(" \t", s2);
        uint32_t num = 0;
        bool ok = b2 != std::string::npos && b3 != std::string::npos &&
                  parse_number(rest.substr(b2, s2 - b2), &num) && num >= 1 && num <= QEL_FLASH_MAX_PART;
        if (ok && kind == "part") {
            uint32_t size = 0;
            ok = parse_number(rest.substr(b3), &size) && size > 0 && size <= 0x7fffffffu;
            if (ok)
                lay->part_size[num] = size;
        } else if (ok && kind == "desc") {
            lay->desc[num] = rest.substr(b3);
            lay->has_desc[num] = true;
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "flash: %s line %d not understood\n", path.c_str(), lineno);
            return false;
        }
    }
    return true;
}

bool write_erased(int fd, off_t from, off_t to)
{
    static const std::string ff(kChunk, '\xff');
    while (from < to) {
        size_t n = (size_t)std::min<off_t>(to - from, (off_t)kChunk);
        ssize_t w = pwrite(fd, ff.data(), n, from);
        if (w <= 0)
            return false;
        from += w;
    }
    return true;
}

// Opens the image of a partition, creating it erased on first use. The new
// image is filled under a private name and linked into place, so a second
// caller racing for the same partition never sees a half-filled file and
// never replaces one already written.
int open_image(const std::string &dir, uint32_t part, uint32_t size)
{
    std::string path = dir + "/part" + std::to_string(part) + ".bin";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string tmp = path + ".new." + std::to_string(getpid()) + "." + std::to_string(gettid());
    int t = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t < 0)
        return -1;
    bool ok = write_erased(t, 0, size);
    close(t);
    if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        ok = false;
    unlink(tmp.c_str());
    if (!ok)
        return -1;
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

// The image of a partition, open and locked for one request, with its size
// brought to the layout's (a shorter file is completed with erased bytes).
struct ImageLock {
    int fd = -1;
    ~ImageLock()
    {
        if (fd >= 0)
            close(fd);   // also drops the lock
    }
};

int lock_image(ImageLock *img, const std::string &dir, uint32_t part, uint32_t size)
{
    img->fd = open_image(dir, part, size);
    if (img->fd < 0)
        return -EIO;
    if (flock(img->fd, LOCK_EX) != 0)
        return -EIO;
    struct stat st;
    if (fstat(img->fd, &st) != 0)
        return -EIO;
    if (st.st_size < (off_t)size && !write_erased(img->fd, st.st_size, size))
        return -EIO;
    return 0;
}

bool read_full(int fd, uint8_t *buf, size_t len, off_t off)
{
    while (len > 0) {
        ssize_t r = pread(fd, buf, len, off);
        if (r < 0)
            return false;
        if (r == 0) {   // never past the layout's size, but stay erased if so
            memset(buf, 0xff, len);
            return true;
        }
        buf += r;
        len -= (size_t)r;
        off += r;
    }
    return true;
}

bool write_full(int fd, const uint8_t *buf, size_t len, off_t off)
{
    while (len > 0) {
        ssize_t w = pwrite(fd, buf, len, off);
        if (w <= 0)
            return false;
        buf += w;
        len -= (size_t)w;
        off += w;
    }
    return true;
}

bool range_ok(uint32_t size, uintptr_t len, uintptr_t off)
{
    return off <= size && len <= size - off;
}

int do_rootfs_info(const std::string &dir, uintptr_t offset, uintptr_t size)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string path = dir + "/rootfs_info";
    std::string tmp = path + ".new." + std::to_string(getpid()) + "." + std::to_string(gettid());
    char text[96];
    snprintf(text, sizeof text, "rootfs_offset: 0x%08x\nrootfs_size: 0x%08x\n", (unsigned)offset, (unsigned)size);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            return -EIO;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -EIO;
    }
    return 0;
}

// One request against a copy of the handle's state; a negative errno on
// refusal.
int do_request(const FlashHandle &h, unsigned long req, qel_flash_req *a)
{
    if (!a)
        return -EFAULT;
    const uintptr_t *w = a->word;

    if (req == QEL_FLASH_REQ_ROOTFS_INFO) {
        if (w[0] > 0xffffffffu || w[2] > 0xffffffffu)
            return -EINVAL;
        return do_rootfs_info(h.image_dir, w[0], w[2]);
    }

    // Every other request names a partition or area in its first word.
    uint32_t n = w[0] <= QEL_FLASH_MAX_PART ? (uint32_t)w[0] : 0;

    if (req == QEL_FLASH_REQ_DESC_SIZE || req == QEL_FLASH_REQ_DESC_READ) {
        if (n == 0 || !h.layout.has_desc[n])
            return -EINVAL;
        const std::string &text = h.layout.desc[n];
        if (req == QEL_FLASH_REQ_DESC_SIZE) {
            if (!w[2])
                return -EFAULT;
            *reinterpret_cast<uint32_t *>(w[2]) = (uint32_t)text.size();
            return 0;
        }
        if (!range_ok((uint32_t)text.size(), w[2], w[3]))
            return -EINVAL;
        if (w[2] && !w[1])
            return -EFAULT;
        if (w[2])
            memcpy(reinterpret_cast<void *>(w[1]), text.data() + w[3], w[2]);
        return 0;
    }

    uint32_t size = n ? h.layout.part_size[n] : 0;
    if (req != QEL_FLASH_REQ_SIZE && req != QEL_FLASH_REQ_READ && req != QEL_FLASH_REQ_WRITE &&
        req != QEL_FLASH_REQ_ERASE && req != QEL_FLASH_REQ_QUERY)
        return -ENOTTY;
    if (size == 0)
        return -EINVAL;

    switch (req) {
    case QEL_FLASH_REQ_SIZE:
        if (!w[2])
            return -EFAULT;
        *reinterpret_cast<uint32_t *>(w[2]) = size;
        return 0;
    case QEL_FLASH_REQ_READ:
    case QEL_FLASH_REQ_WRITE: {
        if (!range_ok(size, w[2], w[3]))
            return -EINVAL;
        if (w[2] == 0)
            return 0;
        if (!w[1])
            return -EFAULT;
        ImageLock img;
        int rc = lock_image(&img, h.image_dir, n, size);
        if (rc)
            return rc;
        auto *buf = reinterpret_cast<uint8_t *>(w[1]);
        bool ok = req == QEL_FLASH_REQ_READ ? read_full(img.fd, buf, w[2], (off_t)w[3])
                                            : write_full(img.fd, buf, w[2], (off_t)w[3]);
        return ok ? 0 : -EIO;
    }
    case QEL_FLASH_REQ_ERASE: {
        ImageLock img;
        int rc = lock_image(&img, h.image_dir, n, size);
        if (rc)
            return rc;
        if (!write_erased(img.fd, 0, size) || ftruncate(img.fd, size) != 0)
            return -EIO;
        return 0;
    }
    case QEL_FLASH_REQ_QUERY: {
        if (w[2] < 1 || w[2] > QEL_FLASH_QUERY_LEN)
            return -EINVAL;
        if (!w[1])
            return -EFAULT;
        ImageLock img;
        int rc = lock_image(&img, h.image_dir, n, size);
        if (rc)
            return rc;
        auto *out = reinterpret_cast<uint8_t *>(w[1]);
        for (uintptr_t i = 0; i < w[2]; i++) {
            uint64_t at = (uint64_t)i * QEL_FLASH_QUERY_STRIDE;
            out[i] = 0xff;
            if (at < size && !read_full(img.fd, &out[i], 1, (off_t)at))
                return -EIO;
        }
        return 0;
    }
    default:
        return -ENOTTY;
    }
}

} // namespace

extern "C" int qel_flash_open(const char *path, int flags)
{
    (void)flags;   // the driver takes read-only opens for every request
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if (orva_path(QEL_FLASH_DEV_PATH) != path) {
        errno = ENOENT;
        return -1;
    }
    FlashHandle h;
    if (!load_layout(orva_path(kLayoutPath), &h.layout)) {
        errno = ENODEV;
        return -1;
    }
    h.image_dir = orva_path(kImageDir);
    h.used = true;
    std::lock_guard<std::mutex> l(g_handles_lock);
    for (int i = 0; i < kMaxHandles; i++) {
        if (!handle_table()[i].used) {
            handle_table()[i] = std::move(h);
            return i;
        }
    }
    errno = EMFILE;
    return -1;
}

extern "C" int qel_flash_ioctl(int handle, unsigned long req, qel_flash_req *arg)
{
    FlashHandle h;
    {
        std::lock_guard<std::mutex> l(g_handles_lock);
        if (handle < 0 || handle >= kMaxHandles || !handle_table()[handle].used) {
            errno = EBADF;
            return -1;
        }
        h = handle_table()[handle];
    }
    int rc = do_request(h, req, arg);
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return 0;
}

extern "C" int qel_flash_close(int handle)
{
    std::lock_guard<std::mutex> l(g_handles_lock);
    if (handle < 0 || handle >= kMaxHandles || !handle_table()[handle].used) {
        errno = EBADF;
        return -1;
    }
    handle_table()[handle].used = false;
    handle_table()[handle].image_dir.clear();
    return 0;
}
