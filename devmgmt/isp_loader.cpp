// ISP partition header reader and the start-up loader of the tuning archive
// (see isp_loader.h). The loader runs on the registration thread, before the
// event loop exists.
#include "devmgmt/isp_loader.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/flash/flash.h"
#include "devmgmt/system_internal.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"


namespace {

constexpr const char *k_isp_bin = "/tmp/isp_config.bin";
constexpr const char *k_loader = "/lib/load_isp_data";

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void text_field(char *dst, const uint8_t *src, size_t n)
{
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Steps 5 to 7: the archive to a file under "/tmp", unpacked there, the
// platform's loader run. A failure removes the file.
void unpack(const IspHeader &hdr, const uint8_t *data)
{
    std::string bin = orva_path(k_isp_bin);
    FILE *f = std::fopen(bin.c_str(), "wb");
    if (!f) {
        SYSTEM_LOG(3, "[SYSTEM]Fail to open file \"%s\" for writing", k_isp_bin);
        return;
    }
    bool written = std::fwrite(data, 1, hdr.data_len, f) == hdr.data_len;
    written = (std::fclose(f) == 0) && written;
    if (!written) {
        SYSTEM_LOG(3, "[SYSTEM]Fwrite error");
        unlink(bin.c_str());
        return;
    }
    if (hdr.compress_type != ISP_COMPRESS_TAR_GZ) {
        SYSTEM_LOG(3, "[SYSTEM]Compress type not supported");
        unlink(bin.c_str());
        return;
    }
    // GNU tar strips a leading "/" and refuses members with "..", so the
    // archive lands under the root's "/tmp" only.
    std::string tmp = orva_path("/tmp/");
    const char *tar[] = {"tar", "-zxvf", bin.c_str(), "-C", tmp.c_str(), nullptr};
    int rc = orva_system(tar);
    unlink(bin.c_str());
    if (rc != 0) {
        SYSTEM_LOG(3, "[SYSTEM]Prepare isp failed");
        return;
    }
    for (const char *dir : {"/tmp/base-files", "/tmp/radio"}) {
        std::string p = orva_path(dir);
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0)
            continue;
        // An archive may carry these names as symbolic links: chmod -R
        // would change whatever they point at, outside "/tmp".
        if (!S_ISDIR(st.st_mode)) {
            SYSTEM_LOG(3, "[SYSTEM]%s is not a directory, its modes are left alone", dir);
            continue;
        }
        const char *chmod[] = {"chmod", "-R", "777", p.c_str(), nullptr};
        orva_system(chmod);
    }
    std::string loader = orva_path(k_loader);
    if (access(loader.c_str(), X_OK) == 0) {
        const char *run[] = {loader.c_str(), nullptr};
        if (orva_system(run) != 0)
            SYSTEM_LOG(3, "[SYSTEM]%s failed", k_loader);
    }
}

} // namespace

extern "C" int isp_header_parse(const uint8_t *buf, size_t len, IspHeader *out)
{
    if (!buf || !out || len < ISP_HEADER_LEN)
        return -1;
    std::memset(out, 0, sizeof *out);
    text_field(out->dev_name, buf + 4, ISP_DEV_NAME_LEN);
    out->compress_type = be32(buf + 68);
    out->version = be32(buf + 72);
    out->data_len = be32(buf + 76);
    std::memcpy(out->md5, buf + 80, 16);
    text_field(out->sw_version, buf + 96, ISP_SW_VERSION_LEN);
    out->erased = 1;
    for (size_t i = 0; i < ISP_HEADER_LEN; i++) {
        if (buf[i] != 0xFF) {
            out->erased = 0;
            break;
        }
    }
    return 0;
}

extern "C" int isp_header_read(IspHeader *out, uint8_t *raw)
{
    uint8_t buf[ISP_HEADER_LEN];
    if (flash_read_isp(buf, sizeof buf) != 0)
        return -1;
    if (raw)
        std::memcpy(raw, buf, sizeof buf);
    return isp_header_parse(buf, sizeof buf, out);
}

extern "C" int isp_data_md5_ok(const IspHeader *hdr, const uint8_t *data, size_t len)
{
    if (!hdr || (!data && len))
        return 0;
    uint8_t md5[16];
    if (mbedtls_md5_ret(data, len, md5) != 0)
        return 0;
    return std::memcmp(md5, hdr->md5, 16) == 0;
}

extern "C" int system_load_isp(void)
{
    IspHeader hdr;
    uint32_t size = flash_get_isp_size();
    if (isp_header_read(&hdr, nullptr) != 0) {
        SYSTEM_LOG(3, "[SYSTEM]Read isp header failed");
    } else if (hdr.erased || size < ISP_HEADER_LEN || hdr.data_len > size - ISP_HEADER_LEN) {
        // An erased partition holds no archive: its length word reads 0xFFFFFFFF.
        SYSTEM_LOG(3, "[SYSTEM]Isp data length is too long");
    } else {
        std::vector<uint8_t> buf;
        bool got = false;
        try {
            buf.resize(ISP_HEADER_LEN + size_t(hdr.data_len));
            got = true;
        } catch (const std::bad_alloc &) {
            SYSTEM_LOG(3, "[SYSTEM]Malloc failed");
        }
        if (got) {
            if (flash_read_isp(buf.data(), uint32_t(buf.size())) != 0)
                SYSTEM_LOG(3, "[SYSTEM]Read isp data failed");
            else if (!isp_data_md5_ok(&hdr, buf.data() + ISP_HEADER_LEN, hdr.data_len))
                SYSTEM_LOG(3, "[SYSTEM]Check md5 failed");
            else
                unpack(hdr, buf.data() + ISP_HEADER_LEN);
        }
    }
    // The camera's models that read their defaults from these files
    // (isp_config, the image profiles, audio_profile) are registered with
    // the shared models, so every process and test that has the shared
    // models has them; only the files are this loader's.
    return 0;
}
