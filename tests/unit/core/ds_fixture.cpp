/*
 * Builds and tears down a private data store for each test: a temporary root directory, an empty
 * registry, a fresh event loop and an opened message box whose descriptor the loop watches. Log
 * lines are gathered in one static list under a lock. Teardown also deletes the System V objects
 * and the directory tree.
 */
#include "ds_fixture.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "core/datastore/ds_request.h"
#include "platform/jso.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

std::vector<std::string> DsTest::logs;

uint64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

namespace {
// Capture and reader threads log too: the hook may run on any thread.
std::mutex g_logs_lock;
void log_hook(int, int, int, const char *, const char *text)
{
    std::lock_guard<std::mutex> l(g_logs_lock);
    DsTest::logs.emplace_back(text);
}
} // namespace

int DsTest::count_logs(const std::string &needle)
{
    std::lock_guard<std::mutex> guard(g_logs_lock);
    int n = 0;
    for (auto &l : logs)
        if (l.find(needle) != std::string::npos)
            n++;
    return n;
}

void DsTest::SetUp()
{
    char tmpl[] = "/tmp/orva-ds-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/tmp");
    orva_set_root(root_.c_str());
    {
        std::lock_guard<std::mutex> l(g_logs_lock);
        logs.clear();
    }
    msg_set_log_hook(log_hook);
    ds_registry_reset();
    inet_init(0);
    ASSERT_EQ(msg_box_init(10000), 0);
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
}

void DsTest::TearDown()
{
    ds_cancel_start_timer();
    if (ds_get_shm()) {
        // The ids live in the store's own record, so they are read before ds_destroy_shm. System V
        // objects outlive the process unless IPC_RMID removes them.
        int shmid = ds_get_shm()->shmid, semid = ds_get_shm()->semid;
        ds_destroy_shm();
        shmctl(shmid, IPC_RMID, nullptr);
        semctl(semid, 0, IPC_RMID);
    }
    inet_del_socket(msg_get_fd());
    msg_box_close();
    msg_set_log_hook(nullptr);
    orva_set_root(nullptr);
    std::filesystem::remove_all(root_);
}

void DsTest::run_for(int ms)
{
    uint64_t end = now_ms() + static_cast<uint64_t>(ms);
    // The time left is computed afresh each pass, so an early return of inet_run_once does not end
    // the wait.
    while (now_ms() < end)
        inet_run_once(static_cast<int>(end - now_ms()));
}

std::string ds_run_text(uint16_t rights, const std::string &text, uint16_t user_index)
{
    ds_request req{};
    req.rights = rights;
    req.user_index = user_index;
    req.request = jso_from_string_len(text.data(), text.size());
    if (!req.request)
        return "(bad request text)";
    ds_parse(&req);
    ds_handle(&req);
    // The text is copied into s before the objects are released; json_object_put accepts null, so
    // a missing answer needs no test.
    std::string s = req.answer ? jso_to_string_origin(req.answer) : "(null)";
    json_object_put(req.request);
    json_object_put(req.answer);
    return s;
}
