// orva-cardtool: the card's own store on an image file, from outside the
// camera. It makes a temporary camera root with the product's defaults
// (rootfs/), links the image as the card node, and runs the store's own
// routines on it through the camera's mount layer.
//
//   orva-cardtool IMAGE format            FAT32 with preallocated files, index files, header
//   orva-cardtool IMAGE check             the card-add checks with repair, then the index build
//   orva-cardtool IMAGE add               the camera's card insertion (the disk manager's add:
//                                         mount, layout, checks, index build, status), then removal
//   orva-cardtool IMAGE show sys00|sys01|sys01b|memfiles|file N
//   orva-cardtool IMAGE fill [PICS]       CRC-valid events in every slot (PICS of them with a picture)
//   orva-cardtool IMAGE search START END TYPE
//   orva-cardtool IMAGE pic-put START JPEG   the picture of the event starting at START
//   orva-cardtool IMAGE pic-get START OUT
//   orva-cardtool IMAGE record --video V [--audio A] [--script S] ...   (cardtool_record.cpp)
//
// IMAGE may be a directory instead: the card's files then live in it as a
// mounted card would hold them ("format" there takes --data-file-size and
// --files and lays out a small card of sparse files).
//
// The work runs in a child; the parent is a subreaper, so whatever way the
// child ends, the parent unmounts the card and ends the driver it left.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/models.h"
#include "core/datastore/ds.h"
#include "core/datastore/ds_config.h"
#include "core/models/models.h"
#include "platform/msg.h"
#include "platform/orva_root.h"
#include "platform/sdcard.h"
#include "storage/card/stg_disk.h"
#include "storage/card/stg_diskmgr.h"
#include "storage/card/stg_fat32.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stg_snapshot.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"
#include "tools/cardtool_record.h"

#ifndef ORVA_SOURCE_ROOTFS
#define ORVA_SOURCE_ROOTFS ""
#endif

namespace fs = std::filesystem;

namespace {

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: orva-cardtool IMAGE format|check|add|fill [PICS]\n"
                    "       orva-cardtool IMAGE show sys00|sys01|sys01b|memfiles|file N\n"
                    "       orva-cardtool IMAGE search START END TYPE\n"
                    "       orva-cardtool IMAGE pic-put START JPEG | pic-get START OUT\n");
    exit(2);
}

std::string g_root;
bool g_dir_card = false;   // IMAGE is a directory holding the card's files

int make_root(const std::string &image)
{
    const char *env = getenv("ORVA_ROOTFS");
    std::string rootfs = env && *env ? env : ORVA_SOURCE_ROOTFS;
    std::error_code ec;
    fs::create_directories(g_root + "/etc", ec);
    // The defaults of the sections the store reads.
    fs::create_directories(g_root + "/etc/default", ec);
    for (const char *module : {"brand_spec", "harddisk_manage", "zt_manage", "audio_config"}) {
        std::string from = rootfs + "/etc/default/" + module;
        if (!rootfs.empty() && fs::is_directory(from))
            fs::copy(from, g_root + "/etc/default/" + module, fs::copy_options::recursive, ec);
    }
    fs::create_directories(g_root + "/dev", ec);
    fs::create_directories(g_root + "/tmp/mnt", ec);
    fs::create_symlink("/proc/self/mounts", g_root + "/etc/mtab", ec);
    if (g_dir_card) {
        fs::create_symlink(image, g_root + STM_MOUNT_DIR, ec);
        orva_set_root(g_root.c_str());
        return ec ? -1 : 0;
    }
    fs::create_symlink(image, g_root + "/dev/mmcblk0", ec);
    fs::create_symlink(image, g_root + "/dev/mmcblk0p1", ec);
    orva_set_root(g_root.c_str());
    return 0;
}

void drop_root()
{
    if (g_root.empty())
        return;
    // Never walk into a card that is still mounted.
    if (orva_is_mounted(STM_MOUNT_DIR)) {
        fprintf(stderr, "orva-cardtool: %s still mounted; root %s kept\n", STM_MOUNT_DIR, g_root.c_str());
        return;
    }
    std::error_code ec;
    fs::remove_all(g_root, ec);
}

int store_up()
{
    orva_models_register();
    if (ds_modeling() != 0)
        return -1;
    ds_load_default_config();
    stm_init_sys_info_defaults();
    return create_and_init_sem();
}

void store_down()
{
    IndxMem_Deinit();
    stm_remove_sem();
    stm_free_shm();
    if (ds_get_shm()) {
        int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
        ds_destroy_shm();
        shmctl(shmid, IPC_RMID, nullptr);
        semctl(semid, 0, IPC_RMID);
    }
}

int mount_card()
{
    if (g_dir_card)
        return 0;
    if (stg_make_path(orva_path("/tmp").c_str(), "/mnt/harddisk_1/") != 0)
        return -1;
    if (orva_mount(STM_CARD_DEV, STM_MOUNT_DIR, "vfat", 0, "usefree") != 0) {
        STM_ERR("[STM]mount err(%s)", strerror(errno));
        return -1;
    }
    return 0;
}

int unmount_card()
{
    if (g_dir_card)
        return 0;
    if (!orva_is_mounted(STM_MOUNT_DIR))
        return 0;
    return orva_umount2(STM_MOUNT_DIR, MNT_DETACH);
}

int card_checks()
{
    int exc;
    return StgDisk_CardChecks(&exc);
}

int cmd_format()
{
    uint64_t total = get_disk_total_space();
    if (total < 2147483648ull) {
        STM_ERR("[STM]total_space illegal:%llu", (unsigned long long)total);
        return -1;
    }
    partition_info p;
    if (Sys01Part_LayoutInit(&p) != 0) {
        STM_ERR("[STM]Format Init partition layout fail!");
        return -1;
    }
    if (do_format_with_create_data_file(STM_CARD_DEV, &p) != 0) {
        STM_ERR("[STM]make fs and create files fail!");
        return -1;
    }
    if (mount_card() != 0) {
        STM_ERR("[STM]Format mount filesystem fail!");
        return -1;
    }
    StgDisk_CleanDataFiles(p.data_file_num);
    if (Sys01Part_Create(0, &p) != 0) {
        STM_ERR("[STM]Format creating sys01.bin fail!");
        return -1;
    }
    if (Sys01Part_Create(1, &p) != 0) {
        STM_ERR("[STM]Format creating sys01b.bin fail!");
        return -1;
    }
    if (SysBin_Create() != 0) {
        STM_ERR("[STM]Format creating sys00.bin fail!");
        return -1;
    }
    if (card_checks() != 0)
        return -1;
    printf("formatted: %u data files, %u picture files, %u event slots\n", p.data_file_num, p.pic_file_num,
           p.total_event_entries);
    return 0;
}

int cmd_check()
{
    if (card_checks() != 0) {
        printf("check failed\n");
        return -1;
    }
    IndxMem *m = IndxMem_Get();
    printf("check ok: %u data files, %u used, %u events, last seq %u, full %d\n", m->file_nums, m->used_files,
           m->total_events, m->last_seq, m->full);
    return 0;
}

// What the camera's disk manager does when a card comes in, on this thread,
// and the removal after it.
int cmd_add()
{
    if (StgDisk_Init() != 0)
        return -1;
    int rc = StgDisk_Add();
    stm_disk *d = StgDisk_GetManager()->disk;
    IndxMem *m = IndxMem_Get();
    printf("add %s: status %s, %u data files, %u events\n", rc == 0 ? "ok" : "failed",
           StgDisk_StatusName(d ? d->status : -1), m->file_nums, m->total_events);
    StgDisk_Remove();
    StgDisk_Exit();
    return rc;
}

const uint32_t k_fill_base = 1798761600;   // 2027-01-01 00:00:00 UTC

int cmd_fill(uint32_t pics)
{
    if (card_checks() != 0)
        return -1;
    IndxMem *m = IndxMem_Get();
    static const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::vector<uint8_t> jpeg(3000);
    uint32_t with_pic = 0;
    for (uint32_t f = 0; f < m->file_nums; f++) {
        if (IndxMem_DeleteFile((int)f) != 0 || IndxMem_SetCurrFileId((int)f) != 0)
            return -1;
        for (uint32_t e = 0; e < m->entries_per_file; e++) {
            uint32_t slot = f * m->entries_per_file + e;
            event_entry ev;
            stm_event_entry_blank(&ev);
            ev.kind = 1;
            ev.file_id = f;
            ev.start_time = k_fill_base + slot * 60;
            ev.end_time = ev.start_time + 30;
            ev.timed = slot % 3 == 0;
            ev.event_mask = ev.timed ? 0 : 1ull << ((slot % 19) + 1);
            memcpy(ev.mac, mac, 6);
            if (!ev.timed && with_pic < pics) {
                for (size_t k = 0; k < jpeg.size(); k++)
                    jpeg[k] = (uint8_t)(slot * 7 + k);
                jpeg[0] = 0xFF;
                jpeg[1] = 0xD8;
                if (IndxMem_WritePic(&ev, jpeg.data(), (uint32_t)jpeg.size()) == 0)
                    with_pic++;
            }
            if (IndxMem_WriteEvent(&ev) != 0)
                return -1;
        }
    }
    IndxMem_SetCurrFileId(-1);
    printf("filled: %u events in %u files, %u with a picture\n", m->total_events, m->file_nums, with_pic);
    return 0;
}

void print_entry(const event_entry &e)
{
    char line[256];
    stm_event_entry_format(&e, line, sizeof line);
    printf("%s\t\n", line);
}

int cmd_search(uint32_t start, uint32_t end, uint32_t type)
{
    if (card_checks() != 0)
        return -1;
    StgSearchReq req = {type, 0, start, end, 0, 0, 2047};
    StgSearchResult res;
    if (StgMod_Search(&req, &res) != 0) {
        printf("search failed\n");
        return -1;
    }
    printf("search: cached %u detection %u timed %u returned %u\n", res.cached, res.detection, res.timed, res.count);
    for (uint32_t i = 0; i < res.count; i++)
        print_entry(res.events[i]);
    free(res.events);
    return 0;
}

// The written event of the card that starts at `start`.
int find_event(uint32_t start, event_entry *out)
{
    IndxMem *m = IndxMem_Get();
    std::vector<event_entry> buf(m->entries_per_file ? m->entries_per_file : 1);
    for (uint32_t f = 0; f < m->file_nums; f++) {
        const IndxMemFile &rec = m->files[f];
        if (!rec.used || !rec.event_nums || start < rec.earliest || start > rec.latest)
            continue;
        if (Sys01Index_Read(m->fd_main, f * m->entries_per_file, rec.event_nums, buf.data()) != 0)
            return -1;
        for (uint32_t i = 0; i < rec.event_nums; i++) {
            if (buf[i].start_time == start) {
                *out = buf[i];
                return 0;
            }
        }
    }
    return -1;
}

int cmd_pic_put(uint32_t start, const char *file)
{
    if (card_checks() != 0)
        return -1;
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    event_entry e;
    if (data.empty() || find_event(start, &e) != 0) {
        printf("no event starting at %u\n", start);
        return -1;
    }
    if (IndxMem_WritePic(&e, data.data(), (uint32_t)data.size()) != 0 || IndxMem_WriteEvent(&e) != 0)
        return -1;
    printf("picture of %u: file %u offset %u length %u\n", start, e.pic_file_id, e.pic_offset, e.pic_length);
    return 0;
}

int cmd_pic_get(uint32_t start, const char *out)
{
    if (card_checks() != 0)
        return -1;
    event_entry e;
    if (!IndxMem_FindPicEvent(start, &e)) {
        printf("no picture for %u\n", start);
        return -1;
    }
    std::vector<uint8_t> buf(e.pic_length);
    stm_pic_location loc = {e.pic_file_id, e.start_time, e.pic_offset, e.pic_ext_size, e.pic_length};
    if (Snapshot_Get(&loc, buf.data()) != 0)
        return -1;
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char *>(buf.data()), (std::streamsize)buf.size());
    printf("picture of %u: %u bytes\n", start, e.pic_length);
    return 0;
}

int cmd_show(const std::vector<std::string> &a)
{
    msg_set_debug_level(STM_LOG_MODULE, 0);
    if (a.empty())
        usage();
    if (a[0] == "sys00") {
        SysBin_Show();
        return 0;
    }
    if (a[0] == "sys01" || a[0] == "sys01b") {
        Sys01Part_Show(a[0] == "sys01" ? 0 : 1);
        return 0;
    }
    if (Sys01Part_Check() != 0 || StgMod_BuildMemIdx() != 0)
        return -1;
    IndxMem *m = IndxMem_Get();
    if (a[0] == "memfiles") {
        printf("files %u used %u events %u last_seq %u full %d pic(%u, %llu) oldest %d newest %d time(%u-%u)\n",
               m->file_nums, m->used_files, m->total_events, m->last_seq, m->full, m->pic_file,
               (unsigned long long)m->pic_offset, m->oldest_file, m->newest_file, m->earliest, m->latest);
        for (uint32_t f = 0; f < m->file_nums; f++) {
            const IndxMemFile &r = m->files[f];
            if (r.used)
                printf("file %u events %u used %llu time(%u-%u)\n", f, r.event_nums,
                       (unsigned long long)r.used_size, r.earliest, r.latest);
        }
        return 0;
    }
    if (a[0] == "file" && a.size() == 2) {
        IndxMem_ShowFile(atoi(a[1].c_str()));
        return 0;
    }
    usage();
}

int work(const std::string &image, const std::vector<std::string> &a)
{
    if (make_root(image) != 0 || store_up() != 0) {
        fprintf(stderr, "orva-cardtool: cannot set up a camera root\n");
        return 1;
    }
    const std::string &cmd = a[0];
    int rc;
    if (cmd == "format" && g_dir_card) {
        rc = cardtool_format_dir(a) == 0 && card_checks() == 0 ? 0 : -1;
    } else if (cmd == "format") {
        rc = cmd_format();
    } else if (cmd == "add" && !g_dir_card) {
        rc = cmd_add();
    } else if (mount_card() != 0) {
        fprintf(stderr, "orva-cardtool: cannot mount %s\n", image.c_str());
        rc = -1;
    } else if (cmd == "check") {
        rc = cmd_check();
    } else if (cmd == "fill") {
        rc = cmd_fill(a.size() > 1 ? (uint32_t)strtoul(a[1].c_str(), nullptr, 10) : 0);
    } else if (cmd == "search" && a.size() == 4) {
        rc = cmd_search((uint32_t)strtoul(a[1].c_str(), nullptr, 10), (uint32_t)strtoul(a[2].c_str(), nullptr, 10),
                        (uint32_t)strtoul(a[3].c_str(), nullptr, 10));
    } else if (cmd == "pic-put" && a.size() == 3) {
        rc = cmd_pic_put((uint32_t)strtoul(a[1].c_str(), nullptr, 10), a[2].c_str());
    } else if (cmd == "pic-get" && a.size() == 3) {
        rc = cmd_pic_get((uint32_t)strtoul(a[1].c_str(), nullptr, 10), a[2].c_str());
    } else if (cmd == "read-pic" && a.size() == 3) {
        rc = cardtool_read_pic((uint32_t)strtoul(a[1].c_str(), nullptr, 10), a[2].c_str(), card_checks);
    } else if (cmd == "record") {
        rc = cardtool_record(a, card_checks);
    } else if (cmd == "show") {
        rc = cmd_show(std::vector<std::string>(a.begin() + 1, a.end()));
    } else {
        unmount_card();
        usage();
    }
    IndxMem_Deinit();
    if (unmount_card() != 0)
        rc = -1;
    store_down();
    drop_root();
    return rc == 0 ? 0 : 1;
}

pid_t g_child = -1;

// Signals every process whose parent is this one (drivers reparented here).
void kill_children(int sig)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        std::getline(in, line);
        size_t close_paren = line.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        char state;
        int ppid;
        if (sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            kill(atoi(name.c_str()), sig);
    }
}

void forward(int sig)
{
    if (g_child > 0)
        kill(g_child, sig);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        usage();
    std::error_code ec;
    std::string image = fs::absolute(argv[1], ec).string();
    struct stat st;
    g_dir_card = stat(image.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!g_dir_card && (stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fprintf(stderr, "orva-cardtool: %s is not an image file\n", argv[1]);
        return 2;
    }
    std::vector<std::string> a(argv + 2, argv + argc);
    char tmpl[] = "/tmp/orva-cardtool-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    g_root = tmpl;
    orva_set_root(g_root.c_str());
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    fflush(stdout);
    g_child = fork();
    if (g_child < 0)
        return 1;
    if (g_child == 0) {
        signal(SIGINT, SIG_DFL);
        int rc = work(image, a);
        fflush(stdout);
        _exit(rc);
    }
    signal(SIGINT, forward);
    signal(SIGTERM, forward);
    signal(SIGHUP, forward);
    int status = 0;
    while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
    }
    int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    // Whatever the child left: a mount under its root, a driver reparented
    // here.
    std::string mnt = g_root + STM_MOUNT_DIR;
    if (orva_is_mounted(STM_MOUNT_DIR)) {
        pid_t p = fork();
        if (p == 0) {
            execlp("fusermount", "fusermount", "-u", "-z", mnt.c_str(), (char *)nullptr);
            _exit(127);
        }
        int s;
        waitpid(p, &s, 0);
        rc = rc ? rc : 1;
    }
    for (int tries = 0; tries < 300; tries++) {
        pid_t p = waitpid(-1, &status, WNOHANG);
        if (p < 0)
            break;
        if (p == 0) {
            if (tries == 200)
                kill_children(SIGTERM);
            usleep(10000);
        }
    }
    if (!orva_is_mounted(STM_MOUNT_DIR))
        fs::remove_all(g_root, ec);
    return rc;
}
