/*
 * Builds a throwaway data store holding just the two sections described by the tables below, and
 * offers a scratch directory that vanishes with its object. open() points the root at a fresh
 * directory, registers both modules, builds the model and then fills the sections; close() takes
 * all of it down again. Root and registry belong to the whole process, so keep only one store open
 * at a time.
 */
#include "tests/unit/rtp/rtsp_store_fixture.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/datastore/ds.h"
#include "platform/orva_root.h"

namespace {

// Offset 121 and the record size 444 appear again in open(), which fills the record by hand;
// change them together.
const ds_option_desc k_info_opts[] = {
    {.name = "manufacturer_name", .type = OPT_TYPE_STRING, .flags = 0, .offset = 121, .size = 64, .extra = nullptr},
};
const ds_segment_desc k_info_seg[] = {{"info", 1, 0, DS_LIMIT_RO, 7, 444, k_info_opts, 1}};
const ds_section_desc k_info_sections[] = {{"info", 1, k_info_seg}};
const ds_table_desc k_info_tables[] = {{"info", DS_ATTR_STATIC, 0, 0, 1, k_info_sections}};
const ds_module_desc k_device_info = {.name = "device_info", .init = nullptr, .check = nullptr, .reload = nullptr,
                                      .start = nullptr, .stop = nullptr, .table_count = 1, .tables = k_info_tables,
                                      .watch_count = 0, .watches = nullptr};

const ds_option_desc k_fm_opts[] = {
    {.name = "enabled", .type = OPT_TYPE_UINT32, .flags = 0, .offset = 0, .size = 4, .extra = nullptr},
};
const ds_segment_desc k_fm_seg[] = {{"factory_mode", 1, 0, DS_LIMIT_RW, 7, 4, k_fm_opts, 1}};
const ds_section_desc k_fm_sections[] = {{"factory_mode", 1, k_fm_seg}};
const ds_table_desc k_zt_tables[] = {{"factory_mode", DS_ATTR_CONFIG, 0, 0, 1, k_fm_sections}};
const ds_module_desc k_zt = {.name = "zt_manage", .init = nullptr, .check = nullptr, .reload = nullptr,
                             .start = nullptr, .stop = nullptr, .table_count = 1, .tables = k_zt_tables,
                             .watch_count = 0, .watches = nullptr};

}  // namespace

// If mkdtemp fails, path_ stays empty and the destructor has nothing to remove.
ScratchDir::ScratchDir()
{
    char tmpl[] = "/tmp/orva-rtp-XXXXXX";
    if (mkdtemp(tmpl))
        path_ = tmpl;
}

ScratchDir::~ScratchDir()
{
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

// After a failure call close() as well: root_ is already set by then, and only close() removes the
// directory.
bool RtspStore::open(const std::string &manufacturer, uint32_t factory_mode, std::string *error)
{
    char tmpl[] = "/tmp/orva-rtsp-store-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *error = "mkdtemp failed";
        return false;
    }
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/tmp");
    orva_set_root(root_.c_str());
    ds_registry_reset();
    if (!ds_register_module("device_info", &k_device_info) || !ds_register_module("zt_manage", &k_zt) ||
        ds_modeling() != 0) {
        *error = "the data store could not be built";
        return false;
    }
    // Set only once the model exists, since it tells close() that there is a store to destroy.
    open_ = true;
    uint8_t info[444] = {};
    std::strncpy(reinterpret_cast<char *>(info + 121), manufacturer.c_str(), 64);
    if (ds_write("/device_info/info", info, sizeof info) != (int)sizeof info || !write_factory_mode(factory_mode)) {
        *error = "the sections could not be written";
        return false;
    }
    return true;
}

// Stores the value in host byte order and succeeds only if all four bytes were written.
bool RtspStore::write_factory_mode(uint32_t value)
{
    uint8_t fm[4];
    std::memcpy(fm, &value, 4);
    return ds_write("/zt_manage/factory_mode", fm, 4) == 4;
}

void RtspStore::close()
{
    if (open_ && ds_get_shm()) {
        // The ids are copied first because the record holding them may be gone after
        // ds_destroy_shm. System V segments and semaphores outlive the process unless removed with
        // IPC_RMID.
        int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
        ds_destroy_shm();
        shmctl(shmid, IPC_RMID, nullptr);
        semctl(semid, 0, IPC_RMID);
        ds_destory_model();
    }
    if (open_)
        ds_registry_reset();
    // Clearing open_ here and root_ below makes a repeated close() harmless.
    open_ = false;
    if (!root_.empty()) {
        orva_set_root(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        root_.clear();
    }
}
