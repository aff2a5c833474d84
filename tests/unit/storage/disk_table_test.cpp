// Disk table, writer registry, semaphores, RingObject, mount table, paths.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "card_fixture.h"
#include "platform/orva_root.h"

namespace {

// Calls the shared storage pieces directly and checks both the return value and the fields or log
// lines left behind. Most of the state sits behind g_disk_manager: two disk lists, the disk
// records, the writer slots and the subscriber records. The semaphore set is a kernel object found
// by a key derived from the test root, and the mount and path checks use ordinary files below that
// root. The tests rely on the CardTest fixture for the root and for counting log lines.
class DiskTable : public CardTest {};

// 255 is the "no disk" mark in heads, tails and ids. The two lists are numbered 0 and 1, but disks
// count from 1, so list 2, disk 3 and disk 0 each give a null pointer.
TEST_F(DiskTable, FreshTableHasNoDisksOnItsLists)
{
    EXPECT_EQ(get_list_head(0)->head, 255);
    EXPECT_EQ(get_list_head(1)->tail, 255);
    EXPECT_EQ(get_list_head(2), nullptr);
    EXPECT_EQ(stm_get_disk(1)->id, 255);
    EXPECT_EQ(stm_get_disk(3), nullptr);
    EXPECT_EQ(stm_get_partition(2, 3)->file_in_use[1], -1);
    EXPECT_EQ(stm_get_disk_sys_info(0), nullptr);
    EXPECT_NE(stm_get_disk_sys_info(2), nullptr);
}

TEST_F(DiskTable, DiskListsLinkAndUnlink)
{
    ASSERT_EQ(disk_list_add_tail(1), 0);
    ASSERT_EQ(disk_list_add_tail(2), 0);
    // A disk already on the list is refused, and the order stays 1 then 2, as the next three
    // checks show.
    EXPECT_EQ(disk_list_add_tail(1), -1);
    EXPECT_EQ(get_list_head(0)->head, 1);
    EXPECT_EQ(get_list_head(0)->tail, 2);
    EXPECT_EQ(stm_get_disk(1)->next, 2);
    ASSERT_EQ(disk_list_del(1), 0);
    EXPECT_EQ(get_list_head(0)->head, 2);
    // With disk 1 gone, disk 2 is the new head, so its back link must return to 255 and not keep
    // naming disk 1.
    EXPECT_EQ(stm_get_disk(2)->prev, 255);
    EXPECT_EQ(disk_list_del(1), -1);
    EXPECT_EQ(count_logs("[STM]Disk(1) is not on any list."), 1);
    ASSERT_EQ(disk_list_del(2), 0);
    EXPECT_EQ(get_list_head(0)->tail, 255);
}

TEST_F(DiskTable, WriterOfATypeIsSingleAndStaleRecordsAreCleaned)
{
    // A live process holds the video writer.
    pid_t live = fork();
    // The child only has to stay alive while it owns the slot. _exit keeps it from running the
    // parent's test cleanup should pause() return.
    if (live == 0) {
        pause();
        _exit(0);
    }
    ASSERT_EQ(register_write_cred_pid(1u << 0, "other", (uint32_t)live), 0);
    // The mask asks for types 0 and 1, and type 0 is held by the child. The call is all or
    // nothing, so type 1 must end up free as well.
    EXPECT_EQ(register_write_cred(1u << 0 | 1u << 1, "me"), -1);
    EXPECT_EQ(count_logs("[STM]write cred conflict on type video with pid"), 1);
    EXPECT_EQ(g_disk_manager->writers[1], 0u);   // the slot taken before the conflict is given back
    EXPECT_EQ(register_write_cred(1u << 1, "me"), 0);
    kill(live, SIGKILL);
    // A killed child keeps its pid as a zombie until it is reaped, so without this wait the owner
    // could still look alive to the next registration.
    waitpid(live, nullptr, 0);
    // Dead now: the next registration cleans its record and gets the slot.
    EXPECT_EQ(register_write_cred(1u << 0, "me"), 0);
    EXPECT_EQ(g_disk_manager->writers[0], (uint32_t)getpid());
    int n = iterate_subscribers(nullptr, nullptr,
                                [](stm_subscriber *r, void *arg) { return (int)(r->pid == *(uint32_t *)arg); },
                                &g_disk_manager->writers[0]);
    // Two records match this pid, one from each registration that succeeded. The refused attempt
    // left none.
    EXPECT_EQ(n, 2);
    // 0xF covers types 0 to 3 although only 0 and 1 are held; the types that are not held do not
    // make the call fail.
    EXPECT_EQ(unregister_write_cred(0xF, 0), 0);
    EXPECT_EQ(g_disk_manager->writers[0], 0u);
    EXPECT_EQ(iterate_subscribers(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(DiskTable, SeventeenthSubscriberIsRefused)
{
    // A mask of 0 claims no writer type, so the same process can register repeatedly without a
    // conflict and fill the 16 records.
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(register_write_cred(0, nullptr), 0) << i;
    EXPECT_EQ(register_write_cred(0, "x"), -1);
    EXPECT_EQ(count_logs("[STM]fail to register another instance."), 1);
    // The name was passed as null, and the stored default is matched letter for letter.
    EXPECT_STREQ(g_disk_manager->subscribers[0].name, "annonymous");
}

TEST_F(DiskTable, RingObjectIsFirstInFirstOut)
{
    RingObject q;
    // Elements of 8 bytes, the size of uint64_t, and room for 30 of them.
    ASSERT_EQ(RingObject_Init(&q, 8, 30), 0);
    EXPECT_TRUE(RingObject_IsEmpty(&q));
    for (uint64_t i = 0; i < 30; i++)
        ASSERT_EQ(RingObject_Add(&q, &i), 0);
    uint64_t v = 99;
    // A full ring refuses the new element and does not overwrite the oldest; the next Get still
    // returns 0.
    EXPECT_EQ(RingObject_Add(&q, &v), -1);
    uint64_t out;
    ASSERT_EQ(RingObject_Get(&q, &out), 0);
    EXPECT_EQ(out, 0u);
    // One Get freed one place, so 99 now fits. It must come out last, after 1 to 29, even though
    // the storage has gone round.
    EXPECT_EQ(RingObject_Add(&q, &v), 0);
    for (uint64_t i = 1; i < 30; i++) {
        ASSERT_EQ(RingObject_Get(&q, &out), 0);
        EXPECT_EQ(out, i);
    }
    ASSERT_EQ(RingObject_Get(&q, &out), 0);
    EXPECT_EQ(out, 99u);
    EXPECT_EQ(RingObject_Get(&q, &out), -1);
    RingObject_Add(&q, &v);
    RingObject_Clear(&q);
    EXPECT_TRUE(RingObject_IsEmpty(&q));
    RingObject_Deinit(&q);
    RingObject z;
    // An element size of 0 or a capacity of 0 is refused, so z holds nothing that needs a Deinit.
    EXPECT_EQ(RingObject_Init(&z, 0, 4), -1);
    EXPECT_EQ(RingObject_Init(&z, 4, 0), -1);
}

TEST_F(DiskTable, SemaphoreSetIsOpenedWhenItExists)
{
    ASSERT_EQ(create_and_init_sem(), 0);
    EXPECT_EQ(stm_sem_lock(0), 0);
    EXPECT_EQ(_sem_unlock(0), 0);
    // The set must be gone before semget runs with IPC_EXCL, which fails if the key already
    // exists.
    stm_remove_sem();
    // A set made by another instance of this root.
    int id = semget(orva_ipc_key(STM_SEM_KEY), 2, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
    // A value of 1 means free. Left at 0, the first lock below would fail.
    semctl(id, 0, SETVAL, 1);
    semctl(id, 1, SETVAL, 1);
    ASSERT_EQ(create_and_init_sem(), 0);
    EXPECT_EQ(count_logs("[STM]sem exists."), 1);
    EXPECT_EQ(_sem_lock(1, IPC_NOWAIT), 0);
    // The first lock took the value from 1 to 0. IPC_NOWAIT turns the second into an error;
    // without it this process would wait for itself forever.
    EXPECT_EQ(_sem_lock(1, IPC_NOWAIT), -1);
    EXPECT_EQ(_sem_unlock(1), 0);
    // System V semaphores outlive the process, so the set has to be removed explicitly.
    stm_remove_sem();
}

TEST_F(DiskTable, MountTableAndCardNode)
{
    std::filesystem::create_directories(root_ + "/etc");
    std::ofstream(root_ + "/etc/mtab") << "proc /proc proc rw 0 0\n"
                                       << "/dev/fuse " << root_ << "/tmp/mnt/harddisk_1 fuse rw,nosuid 0 0\n"
                                       << "/dev/x " << root_ << "/tmp/mnt/ro fuse ro,nosuid 0 0\n";
    stm_mount_state st;
    ASSERT_EQ(stm_check_mount("/tmp/mnt/harddisk_1", &st), 0);
    EXPECT_EQ(st.found, 1);
    // The rw entry gives mode 3 and the ro entry gives 1. The lookup path is written without the
    // root, while the table holds it with the root.
    EXPECT_EQ(st.mode, 3);
    ASSERT_EQ(stm_check_mount("/tmp/mnt/ro", &st), 0);
    EXPECT_EQ(st.mode, 1);
    ASSERT_EQ(stm_check_mount("/tmp/mnt/none", &st), 0);
    // A path missing from the table is not an error: the call returns 0 and only found tells the
    // difference.
    EXPECT_EQ(st.found, 0);
    EXPECT_EQ(stm_sd_is_mounted(), 1);
    std::filesystem::remove(root_ + "/etc/mtab");
    // A missing mount table counts as not mounted.
    EXPECT_EQ(stm_sd_is_mounted(), 0);
    EXPECT_EQ(stm_sd_dev_exists(), 0);
    std::ofstream(root_ + "/dev/mmcblk0").put('x');
    EXPECT_EQ(stm_sd_dev_exists(), 1);
}

TEST_F(DiskTable, MakePathCreatesEachPrefix)
{
    std::string r = root_ + "/tmp";
    EXPECT_EQ(stg_make_path(r.c_str(), "/a/b/c/"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(r + "/a/b/c"));
    // Directories that already exist are accepted, so repeating the call succeeds.
    EXPECT_EQ(stg_make_path(r.c_str(), "/a/b/c/"), 0);
    // The base itself is not created; it has to be there already.
    EXPECT_EQ(stg_make_path((root_ + "/nothing").c_str(), "/a/"), -1);
    std::ofstream(r + "/file").put('x');
    // A plain file stands where a directory is needed, so the path cannot go on below it.
    EXPECT_EQ(stg_make_path(r.c_str(), "/file/x/"), -1);
}

TEST_F(DiskTable, TypeRowsAndIndexBackendsStartEmpty)
{
    const stm_type_ops *ops = stm_get_storage_type_ops(7);
    for (auto op : ops->op)
        EXPECT_EQ(op, nullptr);
    EXPECT_STREQ(stm_get_storage_type_name(3), "msg_push");
    stm_file f = {1, 0, -1};
    // Nothing brought a disk online in the fresh table, so this fails at the disk check, while the
    // null file fails earlier. The two log counts tell the failures apart.
    EXPECT_EQ(stm_write_curr_index(&f, 0), -1);
    EXPECT_EQ(stm_write_curr_index(nullptr, 0), -1);
    EXPECT_EQ(count_logs("[STM]file is null"), 1);
    EXPECT_EQ(count_logs("[STM]disk is null or offline"), 1);
}

} // namespace
