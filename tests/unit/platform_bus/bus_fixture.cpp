/*
 * Gives a bus test a private root folder, an event loop with this process's endpoint on it, and
 * helpers that run the loop or a child process against a deadline. The root is process-wide state
 * that decides where sockets and IPC keys belong, so SetUp switches it before opening the
 * endpoint. TearDown closes the endpoint and removes the IPC objects while that root is still set,
 * then restores the old one and deletes the folder.
 */
#include "tests/unit/platform_bus/bus_fixture.h"

#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

#include <ftw.h>

#include <initializer_list>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

long long mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

} // namespace

TempRoot::TempRoot(const std::string &extra)
{
    char tmpl[] = "/tmp/orva-bus-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    path = tmpl;
    if (!extra.empty()) {
        // mkdir makes a single level, so `extra` must be one folder name.
        path += "/" + extra;
        if (mkdir(path.c_str(), 0755) != 0)
            abort();
    }
}

TempRoot::~TempRoot()
{
    // mkdtemp keeps the template's length, so cutting there drops `extra` and leaves the top
    // folder.
    std::string top = path.substr(0, std::string("/tmp/orva-bus-XXXXXX").size());
    nftw(top.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void remove_root_ipc()
{
    if (!orva_root()[0])
        return;   // never the host's own objects
    for (key_t base : std::initializer_list<key_t>{LOG_MAIN_SEM_KEY, LOG_MAIN_SHM_KEY, LOG_ERR_SEM_KEY, LOG_ERR_SHM_KEY, ORVA_IPC_DS_BLOB}) {
        // Size 0 without IPC_CREAT only looks an object up, so nothing is created here.
        key_t key = orva_ipc_key(base);
        int shmid = shmget(key, 0, 0);
        if (shmid >= 0)
            shmctl(shmid, IPC_RMID, nullptr);
        int semid = semget(key, 0, 0);
        if (semid >= 0)
            semctl(semid, 0, IPC_RMID);
    }
}

bool run_loop_until(const std::function<bool()> &done, int timeout_ms)
{
    long long end = mono_ms() + timeout_ms;
    while (!done()) {
        long long left = end - mono_ms();
        if (left <= 0)
            return done();
        // Slices of at most 20 ms let `done` be checked again even when no event arrives.
        inet_run_once(left < 20 ? static_cast<int>(left) : 20);
    }
    return true;
}

void run_loop_for(int ms)
{
    long long end = mono_ms() + ms;
    for (long long left; (left = end - mono_ms()) > 0;)
        inet_run_once(static_cast<int>(left));
}

pid_t start_child(const std::function<int()> &body)
{
    // Otherwise the child would inherit unprinted text and could print it a second time.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

int wait_child(pid_t pid, int timeout_ms)
{
    long long end = mono_ms() + timeout_ms;
    int st;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0)
            return -1;
        if (mono_ms() > end) {
            kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie stays.
            waitpid(pid, &st, 0);
            return -1;
        }
        usleep(2000);
    }
}

int child_join_bus()
{
    if (inet_init(0) != 0 || msg_box_init(0) != 0)
        return -1;
    return inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0) > 0 ? 0 : -1;
}

void BusTest::SetUp()
{
    saved_root_ = orva_root();
    root_ = new TempRoot(root_extra());
    orva_set_root(root_->path.c_str());
    ASSERT_EQ(inet_init(0), 0);
    ASSERT_EQ(msg_box_init(0), 0);
    ASSERT_GT(inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0), 0);
}

void BusTest::TearDown()
{
    // TearDown also runs after a failed SetUp, when there may be no endpoint.
    if (msg_get_fd() >= 0)
        inet_del_socket(msg_get_fd());
    msg_box_close();
    remove_root_ipc();
    orva_set_root(saved_root_.c_str());
    delete root_;
    root_ = nullptr;
}
