// The card's mount layer: fusefat as a kept child, the mount table, lazy
// unmount, failed mounts, descriptors the driver must not inherit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/orva_root.h"
#include "platform/sdcard.h"
#include "storage/card/stg_fat32.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stm_disk_table.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a private root directory, so that card paths such as /dev/mmcblk0 lead to an
// image file under /tmp. No card is present until a test calls insert().
class SdCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/orva-sdcard-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ + "/root/dev");
        fs::create_directories(root_ + "/root/etc");
        fs::create_directories(root_ + "/root" STM_MOUNT_DIR);
        // The mount table under the test root is thereby the live one of this process, and real
        // mounts show up in it.
        fs::create_symlink("/proc/self/mounts", root_ + "/root/etc/mtab");
        orva_set_root((root_ + "/root").c_str());
    }
    void TearDown() override
    {
        // Comes first, while the root still points at the test tree and the driver's mount
        // directory exists.
        orva_umount_all();
        orva_set_root(nullptr);
        if (!orva_is_mounted(STM_MOUNT_DIR))
            fs::remove_all(root_);
    }
    // A card image of `size` bytes linked as the card node; formatted unless blank.
    void insert(uint64_t size, bool blank = false)
    {
        std::string img = root_ + "/card.img";
        // resize_file needs an existing file, which this one byte creates. Growing it leaves a
        // hole, so a 4 GiB image takes hardly any disk space.
        std::ofstream(img).put('\0');
        fs::resize_file(img, size);
        fs::create_symlink(img, root_ + "/root/dev/mmcblk0");
        if (blank)
            return;
        partition_info p;
        // The layout is derived from the image size and then written through the device path, so
        // formatting also depends on the link made above.
        ASSERT_EQ(stm_layout_compute(size, stm_get_type_param(0), &p, nullptr), 0);
        ASSERT_EQ(do_format_with_create_data_file("/dev/mmcblk0", &p), 0);
    }
    // Processes whose parent is this one.
    static std::vector<pid_t> children()
    {
        std::vector<pid_t> out;
        for (auto &e : fs::directory_iterator("/proc")) {
            std::string n = e.path().filename();
            if (n.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream in(e.path() / "stat");
            std::string line;
            std::getline(in, line);
            // The command name in the second field stands in parentheses and may hold spaces or
            // brackets itself. State and parent pid are therefore read after the last one.
            size_t p = line.rfind(')');
            char st;
            int ppid;
            // A process that ended since the listing gives an empty line and is skipped. A zombie
            // still has its entry and counts as a child.
            if (p != std::string::npos && sscanf(line.c_str() + p + 1, " %c %d", &st, &ppid) == 2 && ppid == getpid())
                out.push_back(std::stoi(n));
        }
        return out;
    }
    std::string root_;
};

TEST_F(SdCard, RegularFileAtTheNodeIsTheBlockDevice)
{
    EXPECT_EQ(orva_is_block_device("/dev/mmcblk0"), 0);
    insert(4ull << 30, true);
    EXPECT_EQ(orva_is_block_device("/dev/mmcblk0"), 1);
    EXPECT_EQ(orva_is_block_device("/dev"), 0);
    EXPECT_EQ(get_disk_total_space(), 4ull << 30);
}

TEST_F(SdCard, MountShowsInTheTableAndUnmountEndsTheDriver)
{
    insert(4ull << 30);
    ASSERT_EQ(orva_mount(STM_CARD_DEV, STM_MOUNT_DIR, "vfat", 0, "usefree"), 0);
    EXPECT_EQ(stm_sd_is_mounted(), 1);
    stm_mount_state st;
    ASSERT_EQ(stm_check_mount(STM_MOUNT_DIR, &st), 0);
    EXPECT_EQ(st.mode, 3);
    // Formatting made this file inside the image; seeing it through the directory proves that the
    // card's file system is mounted there.
    EXPECT_TRUE(fs::exists(root_ + "/root" STM_MOUNT_DIR "/xxxxxxxx_000000_zt00000.mp4"));
    ASSERT_EQ(children().size(), 1u);
    // A second mount on the same directory is refused.
    EXPECT_EQ(orva_mount(STM_CARD_DEV, STM_MOUNT_DIR, "vfat", 0, nullptr), -1);
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(orva_umount2(STM_MOUNT_DIR, MNT_DETACH), 0);
    EXPECT_EQ(stm_sd_is_mounted(), 0);
    EXPECT_TRUE(children().empty());
    // With no child left waitpid fails, whereas a driver that had ended but was not reaped would
    // return its pid.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // The image is clean: no dirty bit.
    std::string cmd = "fsck.fat -n " + root_ + "/card.img > /dev/null 2>&1";
    // With -n the checker changes nothing, and it exits with 0 only when it finds no errors.
    EXPECT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(orva_umount2(STM_MOUNT_DIR, MNT_DETACH), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SdCard, BlankImageIsAFailedMount)
{
    // The image holds only zeros, so the driver starts but finds no file system. The mount must
    // report that and leave no child behind.
    insert(4ull << 30, true);
    EXPECT_EQ(orva_mount(STM_CARD_DEV, STM_MOUNT_DIR, "vfat", 0, "usefree"), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(stm_sd_is_mounted(), 0);
    EXPECT_TRUE(children().empty());
}

TEST_F(SdCard, MissingCardOrOtherTypeIsRefused)
{
    // Runs before insert(), so the device node does not exist. The later calls have a card and
    // fail on the type and on the missing directory.
    EXPECT_EQ(orva_mount(STM_CARD_DEV, STM_MOUNT_DIR, "vfat", 0, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    insert(4ull << 30);
    EXPECT_EQ(orva_mount(STM_CARD_DEV, STM_MOUNT_DIR, "ext4", 0, nullptr), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(orva_mount(STM_CARD_DEV, "/tmp/mnt/none", "vfat", 0, nullptr), -1);
}

TEST_F(SdCard, DriverHoldsNoneOfTheCallersDescriptors)
{
    insert(4ull << 30);
    int s = socket(AF_INET, SOCK_STREAM, 0);   // inheritable on purpose
    ASSERT_GE(s, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    // The inode number identifies the socket in the driver's table even if it sat there under
    // another descriptor number.
    struct stat sst;
    ASSERT_EQ(fstat(s, &sst), 0);
    ASSERT_EQ(orva_mount(STM_CARD_DEV, STM_MOUNT_DIR, "vfat", 0, nullptr), 0);
    auto kids = children();
    ASSERT_EQ(kids.size(), 1u);
    std::string fds = "/proc/" + std::to_string(kids[0]) + "/fd";
    int sockets = 0;
    for (auto &e : fs::directory_iterator(fds)) {
        struct stat st;
        // stat follows the /proc link to the open object itself, which makes its inode comparable
        // with the one taken above.
        if (stat(e.path().c_str(), &st) == 0 && st.st_ino == sst.st_ino)
            sockets++;
        // stdio goes to /dev/null
        if (e.path().filename() == "1") {
            EXPECT_EQ(fs::read_symlink(e.path()).string(), "/dev/null");
        }
    }
    EXPECT_EQ(sockets, 0);
    close(s);
    EXPECT_EQ(orva_umount2(STM_MOUNT_DIR, 0), 0);
}

} // namespace
