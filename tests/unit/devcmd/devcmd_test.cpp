// The device-command layer over a camera root of its own: device programs
// from the root only, the built-in file operations, the grep form, the
// detached run, the module list and the command log.
#include <gtest/gtest.h>

#include <cstdlib>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/devcmd.h"
#include "platform/orva_root.h"

namespace {

class DevcmdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orva-devcmd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char *d : {"/tmp", "/sbin", "/usr/bin", "/proc/sys/kernel", "/etc"})
            std::filesystem::create_directories(root_ + d);
        orva_set_root(root_.c_str());
        setenv("ORVA_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        orva_set_root(nullptr);
        unsetenv("ORVA_ROOT");
        std::filesystem::remove_all(root_);
    }
    void script(const std::string &abs, const std::string &body, mode_t mode = 0755) const
    {
        std::ofstream(root_ + abs) << "#!/bin/sh\n" << body << "\n";
        chmod((root_ + abs).c_str(), mode);
    }
    std::string read(const std::string &abs) const
    {
        std::ifstream f(root_ + abs);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool exists(const std::string &abs) const { return std::filesystem::exists(root_ + abs); }
    std::string root_;
};

TEST_F(DevcmdTest, ProgramsComeFromTheRootOnly)
{
    script("/sbin/rec.sh", "echo \"$@\" > tmp/rec.args; exit 3");
    script("/usr/bin/noexec", "exit 0", 0644);
    struct Case {
        const char *line;
        int status;
    } cases[] = {
        {"/sbin/rec.sh 1 'two words' \"x\\\"y\"", 3},
        {"rec.sh a", 3},                  // a bare name from the root's /sbin
        {"/sbin/missing.sh 1 2", 127},
        {"wlan_operate up", 127},         // never the host's programs
        {"ls /", 127},
        {"/usr/bin/noexec", 126},
        {"sbin/rec.sh", 127},             // relative paths are no device program
        {"busybox sh -c true", 127},      // busybox only as its tftp applet
        {"a ; b", -1},
        {"a && b", -1},
        {"a | b", -1},
        {"echo 'open", -1},
        {"", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(orva_devcmd(c.line), c.status) << c.line;
    orva_devcmd("/sbin/rec.sh 1 'two words' \"x\\\"y\"");
    EXPECT_EQ(read("/tmp/rec.args"), "1 two words x\"y\n");
}

TEST_F(DevcmdTest, FileOperationsActOnTheRoot)
{
    EXPECT_EQ(orva_devcmd("touch /etc/_debug_console_tmp"), 0);
    EXPECT_TRUE(exists("/etc/_debug_console_tmp"));
    EXPECT_EQ(orva_devcmd("chmod 600 /etc/_debug_console_tmp"), 0);
    struct stat st;
    ASSERT_EQ(stat((root_ + "/etc/_debug_console_tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(orva_devcmd("rm /etc/_debug_console_tmp"), 0);
    EXPECT_FALSE(exists("/etc/_debug_console_tmp"));
    EXPECT_EQ(orva_devcmd("rm /etc/_debug_console_tmp"), 1);
    EXPECT_EQ(orva_devcmd("rm -f /etc/_debug_console_tmp"), 0);
    EXPECT_EQ(orva_devcmd("touch /no/such/dir/file"), 1);
    EXPECT_EQ(orva_devcmd("echo \"/tmp/core-%e-%p-%t\" > /proc/sys/kernel/core_pattern"), 0);
    EXPECT_EQ(read("/proc/sys/kernel/core_pattern"), "/tmp/core-%e-%p-%t\n");
    EXPECT_EQ(orva_devcmd("echo 3 >> /proc/sys/kernel/core_pattern"), 0);
    EXPECT_EQ(read("/proc/sys/kernel/core_pattern"), "/tmp/core-%e-%p-%t\n3\n");
    EXPECT_EQ(orva_devcmd("mkdir -p /tmp/a/b"), 0);
    EXPECT_EQ(orva_devcmd("touch /tmp/a/b/c"), 0);
    EXPECT_EQ(orva_devcmd("rm /tmp/a"), 1);   // a folder needs -r
    EXPECT_EQ(orva_devcmd("rm -rf /tmp/a"), 0);
    EXPECT_FALSE(exists("/tmp/a"));
    EXPECT_EQ(orva_devcmd("rm -rf /"), 1);    // never the root itself
    EXPECT_TRUE(exists("/tmp"));
}

TEST_F(DevcmdTest, GrepTellsNoMatchFromCouldNotRun)
{
    script("/sbin/iwpriv", "echo 'wlan0     get_mib: 0x1f'\necho 'rate 0x2f'");
    script("/sbin/failing", "echo 'RUNNING late'; exit 3");
    script("/sbin/noexec", "echo RUNNING", 0644);
    const struct {
        const char *line;
        int rc;
        const char *out;   // what grep prints: the matching lines only
    } cases[] = {
        {"iwpriv wlan0 get_mib | grep 0x1f", DEVCMD_MATCH, "wlan0     get_mib: 0x1f\n"},
        {"iwpriv wlan0 get_mib | grep 0x", DEVCMD_MATCH, "wlan0     get_mib: 0x1f\nrate 0x2f\n"},
        {"iwpriv wlan0 get_mib | grep -q 0x2f", DEVCMD_MATCH, ""},
        {"iwpriv wlan0 get_mib | grep 0x3f", DEVCMD_NO_MATCH, ""},
        {"echo abc | grep b", DEVCMD_MATCH, "abc\n"},
        // A program's own status does not decide: grep's does, as in a shell.
        {"failing | grep RUNNING", DEVCMD_MATCH, "RUNNING late\n"},
        {"failing | grep UP", DEVCMD_NO_MATCH, ""},
        // An interface that is not there is an answer: no match.
        {"ifconfig eth0 | grep RUNNING", DEVCMD_NO_MATCH, ""},
        // What could not run says so.
        {"nosuch | grep b", 127, ""},
        {"noexec | grep RUNNING", 126, ""},
        {"echo a ; echo b | grep b", -1, ""},
    };
    for (const auto &c : cases) {
        char out[128] = "unchanged";
        int rc = orva_devcmd_read(c.line, out, sizeof out);
        EXPECT_EQ(rc, c.rc) << c.line;
        EXPECT_STREQ(out, c.out) << c.line;
        EXPECT_EQ(orva_devcmd(c.line), c.rc) << c.line;
        EXPECT_EQ(orva_devcmd_not_run(rc), c.rc != DEVCMD_MATCH && c.rc != DEVCMD_NO_MATCH) << c.line;
    }
    char out[64];
    EXPECT_EQ(orva_devcmd_read("iwpriv wlan0 get_mib", out, sizeof out), 0);
    EXPECT_STREQ(out, "wlan0     get_mib: 0x1f\nrate 0x2f\n");
    EXPECT_EQ(orva_devcmd_read("echo 0123456789", out, 5), 0);
    EXPECT_STREQ(out, "0123");
}

TEST_F(DevcmdTest, AmpersandDetaches)
{
    script("/sbin/slow.sh", "sleep 1; echo done > tmp/slow.out");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(orva_devcmd("/sbin/slow.sh &"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(exists("/tmp/slow.out"));
    for (int i = 0; i < 60 && !exists("/tmp/slow.out"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read("/tmp/slow.out"), "done\n");
    EXPECT_EQ(orva_devcmd("/sbin/gone.sh &"), 127);
}

TEST_F(DevcmdTest, ModulesLoadNothingAndAreListed)
{
    EXPECT_EQ(orva_devcmd("insmod /lib/modules/6.1/gpio.ko LED_1_GPIO=60"), 0);
    EXPECT_EQ(orva_devcmd("insmod /lib/modules/6.1/8192eu.ko"), 0);
    EXPECT_EQ(orva_devcmd("insmod /lib/modules/6.1/gpio.ko"), 1);   // already loaded
    EXPECT_EQ(orva_devcmd("lsmod | grep 8192eu"), 0);
    EXPECT_EQ(orva_devcmd("rmmod 8192eu"), 0);
    EXPECT_EQ(orva_devcmd("lsmod | grep 8192eu"), 1);
    EXPECT_EQ(orva_devcmd("rmmod 8192eu"), 1);
    EXPECT_EQ(read(DEVCMD_MODULES_PATH), "gpio 16384 0 - Live 0x00000000\n");
}

TEST_F(DevcmdTest, TarRunsFromTheHostInsideTheRoot)
{
    std::filesystem::create_directories(root_ + "/tmp/src");
    std::ofstream(root_ + "/tmp/src/a.txt") << "hello";
    EXPECT_EQ(orva_devcmd("tar -cf /tmp/a.tar -C /tmp src"), 0);
    EXPECT_EQ(orva_devcmd("mkdir /tmp/dst"), 0);
    EXPECT_EQ(orva_devcmd("tar -xf /tmp/a.tar -C /tmp/dst"), 0);
    EXPECT_EQ(read("/tmp/dst/src/a.txt"), "hello");
}

TEST_F(DevcmdTest, RebootIsTheSimulatedOne)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        unsetenv("ORVA_END_STATUS");   // the device's own status, not the tests' guard
        orva_devcmd("insmod /lib/modules/6.1/gpio.ko");
        orva_devcmd("reboot");
        _exit(9);   // not reached
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(exists("/tmp/.orva_reboot"));
    EXPECT_FALSE(exists(DEVCMD_MODULES_PATH));   // the new kernel has loaded nothing yet
}

TEST_F(DevcmdTest, EveryLineIsLogged)
{
    orva_devcmd("touch /tmp/x");
    orva_devcmd("/sbin/missing 1 &");
    const char *const argv[] = {"/sbin/missing", "a b", "it's", nullptr};
    EXPECT_EQ(orva_devcmd_argv(argv, 0), 127);
    EXPECT_EQ(read(DEVCMD_LOG_PATH), "touch /tmp/x\n/sbin/missing 1 &\n/sbin/missing 'a b' 'it'\\''s'\n");
}

} // namespace

namespace {

// A daemon of the root: writes its pid file ("-P FILE") and stays, as the
// Wi-Fi daemons do after "-B".
class DevcmdDaemons : public DevcmdTest {};

// Waits until `pid` runs the program `comm` (a fork has its parent's name
// until its exec).
void wait_comm(pid_t pid, const std::string &comm)
{
    for (int i = 0; i < 200; i++) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
        std::string c;
        std::getline(f, c);
        if (c == comm)
            return;
        usleep(10000);
    }
}

pid_t start_sleeper()
{
    pid_t p = fork();
    if (p == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    return p;
}

TEST_F(DevcmdDaemons, KillReachesOnlyTheCamerasOwnDaemon)
{
    // The root's stand-in daemon: leaves a process and names it in its pid file.
    std::ofstream(root_ + "/sbin/hostapd") << "#!/bin/sh\nsleep 30 &\necho $! > \"$3\"\n";
    chmod((root_ + "/sbin/hostapd").c_str(), 0755);
    // A foreign process of the same host: neither kill nor killall reaches it.
    pid_t foreign = start_sleeper();
    ASSERT_GT(foreign, 0);
    wait_comm(foreign, "sleep");
    EXPECT_EQ(orva_devcmd(("kill " + std::to_string(foreign)).c_str()), 1);
    EXPECT_EQ(orva_devcmd(("kill -9 " + std::to_string(foreign)).c_str()), 1);
    EXPECT_EQ(orva_devcmd("killall sleep"), 1);
    EXPECT_EQ(kill(foreign, 0), 0);
    // The daemon started through the layer, named in its pid file: only
    // its own name reaches it ("sleep" here stands in for the daemon).
    ASSERT_EQ(orva_devcmd(("hostapd -B -P " + root_ + "/tmp/hostapd_pid " + root_ + "/tmp/h.conf").c_str()), 0);
    pid_t own = static_cast<pid_t>(std::stol(read("/tmp/hostapd_pid")));
    wait_comm(own, "sleep");
    EXPECT_EQ(orva_devcmd("killall hostapd"), 1);   // the process is no hostapd
    EXPECT_EQ(kill(own, 0), 0);
    kill(own, SIGKILL);
    kill(foreign, SIGKILL);
    waitpid(foreign, nullptr, 0);
}

bool gone(pid_t pid)
{
    for (int i = 0; i < 300; i++) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string st((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t paren = st.rfind(')');
        if (st.empty() || (paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'Z'))
            return true;
        usleep(10000);
    }
    return false;
}

TEST_F(DevcmdDaemons, TheEndReachesEveryDaemonAndHelper)
{
    // A detached helper of the root ("dnsd &") is reached by its name.
    script("/sbin/dnsd", "exec sleep 30");
    ASSERT_EQ(orva_devcmd("dnsd &"), 0);
    // A daemon that names itself in its pid file, under the daemon's name.
    std::filesystem::create_directories(root_ + "/opt");
    std::filesystem::copy_file("/bin/sleep", root_ + "/opt/wpa_supplicant");
    script("/sbin/wpa_supplicant", "\"$ORVA_ROOT/opt/wpa_supplicant\" 30 &\necho $! > \"$3\"");
    pid_t foreign = start_sleeper();
    ASSERT_GT(foreign, 0);
    ASSERT_EQ(orva_devcmd(("wpa_supplicant -B -P " + root_ + "/tmp/sup_pid").c_str()), 0);
    pid_t sup = static_cast<pid_t>(std::stol(read("/tmp/sup_pid")));
    wait_comm(sup, "wpa_supplicant");
    EXPECT_EQ(orva_devcmd("killall dnsd"), 0);
    // Once it has ended, nothing else is one.
    int rc = 0;
    for (int i = 0; i < 300 && rc == 0; i++) {
        usleep(10000);
        rc = orva_devcmd("killall dnsd");
    }
    EXPECT_EQ(rc, 1);
    ASSERT_EQ(orva_devcmd("dnsd &"), 0);
    // The end: every one of them, the host's sleeper not.
    EXPECT_EQ(orva_devcmd_end_daemons(2000), 0);
    EXPECT_TRUE(gone(sup));
    EXPECT_EQ(orva_devcmd("killall dnsd"), 1);
    EXPECT_EQ(kill(foreign, 0), 0);
    kill(foreign, SIGKILL);
    waitpid(foreign, nullptr, 0);
    // A daemon that does not end on SIGTERM gets SIGKILL.
    std::filesystem::copy_file("/bin/sleep", root_ + "/opt/hostapd");
    script("/sbin/hostapd", "(trap '' TERM; exec \"$ORVA_ROOT/opt/hostapd\" 30) &\necho $! > \"$3\"");
    ASSERT_EQ(orva_devcmd(("hostapd -B -P " + root_ + "/tmp/ap_pid").c_str()), 0);
    pid_t ap = static_cast<pid_t>(std::stol(read("/tmp/ap_pid")));
    wait_comm(ap, "hostapd");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(orva_devcmd_end_daemons(300), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_TRUE(gone(ap));
}

TEST_F(DevcmdDaemons, AListLeftInTheRootStillReachesItsDaemon)
{
    // What an earlier run of the camera on this root started: a "sleep"
    // named in its pid file. A second sleeper is the host's.
    pid_t own = start_sleeper(), foreign = start_sleeper();
    ASSERT_GT(own, 0);
    ASSERT_GT(foreign, 0);
    std::ofstream(root_ + "/tmp/sleep_pid") << own << "\n";
    std::ofstream(root_ + "/tmp/.orva_devcmd_daemons") << "sleep " << root_ << "/tmp/sleep_pid\n";
    wait_comm(own, "sleep");
    wait_comm(foreign, "sleep");
    EXPECT_EQ(orva_devcmd("killall sleep"), 0);
    EXPECT_EQ(waitpid(own, nullptr, 0), own);
    EXPECT_EQ(kill(foreign, 0), 0);
    EXPECT_EQ(orva_devcmd(("kill " + std::to_string(foreign)).c_str()), 1);
    kill(foreign, SIGKILL);
    waitpid(foreign, nullptr, 0);
}

TEST_F(DevcmdDaemons, WifiInterfacesNeedTheDriverModule)
{
    // Off a test's namespace every interface reads as absent.
    char out[256];
    EXPECT_EQ(orva_devcmd_read("ifconfig wlan0", out, sizeof out), 1);
    EXPECT_NE(std::string(out).find("Device not found"), std::string::npos);
    EXPECT_EQ(orva_devcmd("ifconfig wlan0 > /dev/null 2>&1"), 1);
    // Changes do nothing off the device, and say so by succeeding quietly.
    EXPECT_EQ(orva_devcmd("brctl addif br-wan wlan0"), 0);
    EXPECT_EQ(orva_devcmd("brctl attach br-wan wlan0"), 1);
}

TEST_F(DevcmdDaemons, FileBuiltins)
{
    std::ofstream(root_ + "/tmp/a.txt") << "rssi:-62\n";
    char out[64];
    EXPECT_EQ(orva_devcmd_read("cat /tmp/a.txt | grep rssi", out, sizeof out), 0);
    EXPECT_STREQ(out, "rssi:-62\n");
    EXPECT_EQ(orva_devcmd("cat /tmp/a.txt | grep level"), 1);
    EXPECT_EQ(orva_devcmd("cat /tmp/none.txt"), 1);
    EXPECT_EQ(orva_devcmd("mv /tmp/a.txt /tmp/b.txt"), 0);
    EXPECT_TRUE(exists("/tmp/b.txt"));
    EXPECT_FALSE(exists("/tmp/a.txt"));
    EXPECT_EQ(orva_devcmd("sleep 0"), 0);
    // Every line is in the command log as it was given.
    EXPECT_NE(read(DEVCMD_LOG_PATH).find("mv /tmp/a.txt /tmp/b.txt\n"), std::string::npos);
}

} // namespace
