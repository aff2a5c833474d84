// The user-configuration image loader over bytes as flash or an imported
// file would hold them. Each input is tried three ways, so that the
// encryption does not hide the later stages from the fuzzer:
//   - as an image, unchanged;
//   - as a header and a clear zlib stream, which is encrypted first;
//   - as a header and clear texts, which are compressed and encrypted first
//     (the header's count and area size are kept, its length set).
// Whatever a good image loads, the configuration must pack into an image
// that unpacks again. One small model, built once in a root of its own that
// is removed at exit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/sem.h>
#include <sys/shm.h>

#include "core/datastore/ds.h"
#include "core/usrcfg/usr_cfg.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

namespace {

struct Net {
    char name[16];
    uint16_t port;
    uint8_t pad[2];
    uint32_t on;
};
struct Item {
    uint32_t v;
    char s[8];
};

const ds_option_desc k_net_opts[] = {
    {"name", OPT_TYPE_STRING, 0, offsetof(Net, name), 15, nullptr},
    {"port", OPT_TYPE_UINT16, 0, offsetof(Net, port), 2, nullptr},
    {"on", OPT_TYPE_SWITCH, DS_OPT_NO_EXPORT, offsetof(Net, on), 4, nullptr},
};
const ds_option_desc k_item_opts[] = {
    {"v", OPT_TYPE_UINT32, 0, offsetof(Item, v), 4, nullptr},
    {"s", OPT_TYPE_STRING, 0, offsetof(Item, s), 7, nullptr},
};
const ds_segment_desc k_net[] = {{"net", 1, 0, DS_LIMIT_RW, 0x7, sizeof(Net), k_net_opts, 3}};
const ds_segment_desc k_ro[] = {{"ro", 1, 0, DS_LIMIT_RO, 0x7, sizeof(Item), k_item_opts, 2}};
const ds_segment_desc k_two[] = {{"a", 1, 0, DS_LIMIT_RW, 0x7, sizeof(Item), k_item_opts, 2},
                                 {"b", 1, 0, DS_LIMIT_RW, 0x87, sizeof(Item), k_item_opts, 2}};
const ds_section_desc k_secs[] = {{"net", 1, k_net}, {"ro", 1, k_ro}, {"two", 2, k_two}};
const ds_segment_desc k_item[] = {{"items", 1, 0, DS_LIMIT_RW, 0x7, sizeof(Item), k_item_opts, 2}};
const ds_table_desc k_tables[] = {
    {"cfg", DS_ATTR_CONFIG, 0, 0, 3, k_secs},
    {"items", DS_ATTR_LIST_CONFIG, 0, 3, 1, k_item},
    {"pairs", DS_ATTR_LIST_CONFIG, DS_TABLE_PREALLOC, 2, 2, k_two},
    {"state", DS_ATTR_DYNAMIC, 0, 0, 1, k_secs},
    {"fixed", DS_ATTR_STATIC, 0, 0, 1, k_secs},
};
const ds_module_desc k_desc = {"fz", nullptr, nullptr, nullptr, nullptr, nullptr, 5, k_tables, 0, nullptr};

std::string g_root;

void cleanup()
{
    if (ds_get_shm()) {
        int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
        ds_destroy_shm();
        shmctl(shmid, IPC_RMID, nullptr);
        semctl(semid, 0, IPC_RMID);
    }
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

void setup()
{
    char tmpl[] = "/tmp/orva-fuzz-uc-XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    g_root = tmpl;
    std::filesystem::create_directories(g_root + "/tmp/base-files/etc");
    std::ofstream(g_root + USR_CFG_KEY_PATH) << "0e4979abf1839734\n";
    orva_set_root(g_root.c_str());
    msg_set_debug_level(LOG_LIBDS, 9);
    ds_register_module("fz", &k_desc);
    if (ds_modeling() != 0)
        std::abort();
    std::atexit(cleanup);
}

// The configuration as it stands packs into an image that unpacks.
void check_repack(int filter)
{
    if (ds_lock() != 0)
        std::abort();
    int n = ds_pack_usr_cfg();
    if (n < USR_CFG_HEADER)
        std::abort();
    uint32_t cap = ds_pack_config_capacity(static_cast<uint32_t>(n));
    std::vector<uint8_t> img(cap);
    int len = ds_pack_config_ex(img.data(), cap, static_cast<uint32_t>(n), filter);
    ds_unlock();
    usr_cfg_texts t{};
    if (len <= 0 || usr_cfg_unpack(img.data(), static_cast<uint32_t>(len), &t) != 0)
        std::abort();
    if (t.data[t.len] != 0)
        std::abort();
    usr_cfg_texts_free(&t);
}

void try_image(std::vector<uint8_t> &img)
{
    usr_cfg_texts t{};
    int r = usr_cfg_unpack(img.data(), static_cast<uint32_t>(img.size()), &t);
    if (r == 0) {
        if (t.len > get_le32(img.data() + 24) || t.data[t.len] != 0)
            std::abort();
        usr_cfg_texts_free(&t);
    }
    if (ds_parse_config(img.data(), static_cast<uint32_t>(img.size())) != r)
        std::abort();
    if (r == 0)
        check_repack(img.size() & 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size > (1u << 20))
        return 0;
    std::vector<uint8_t> raw(data, data + size);
    try_image(raw);
    if (size < USR_CFG_HEADER)
        return 0;

    std::vector<uint8_t> sealed(data, data + size);
    ds_encrypt_config(sealed.data() + USR_CFG_HEADER, static_cast<uint32_t>(size - USR_CFG_HEADER));
    try_image(sealed);

    uint32_t texts = static_cast<uint32_t>(size - USR_CFG_HEADER);
    uint32_t cap = ds_pack_config_capacity(USR_CFG_HEADER + texts) - USR_CFG_HEADER;
    std::vector<uint8_t> packed(USR_CFG_HEADER + cap, 0);
    std::memcpy(packed.data(), data, USR_CFG_HEADER);
    if (ds_compress(data + USR_CFG_HEADER, texts, packed.data() + USR_CFG_HEADER, &cap) != 0)
        std::abort();
    put_le32(packed.data() + 20, cap);
    uint32_t enc = (cap + 7) & ~7u;
    ds_encrypt_config(packed.data() + USR_CFG_HEADER, enc);
    packed.resize(USR_CFG_HEADER + enc);
    try_image(packed);
    return 0;
}
