// Shared fixture of the bus tests: a temporary root of our own, the event loop
// and this process's bus endpoint on it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sys/types.h>

// Creates a fresh folder under /tmp ("extra" makes its path longer); removes
// it with everything in it at the end.
struct TempRoot {
    std::string path;
    explicit TempRoot(const std::string &extra = "");
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
};

// Removes the System V objects the logging service and the data store create
// under the current root.
void remove_root_ipc();

// Runs the loop until `done` holds or `timeout_ms` passed; returns `done()`.
bool run_loop_until(const std::function<bool()> &done, int timeout_ms = 2000);

// Runs the loop for `ms` milliseconds whatever happens.
void run_loop_for(int ms);

// Runs `body` in a child process; its return value is the child's exit
// status. wait_child returns that status (-1 when it did not exit normally, or
// when it took longer than `timeout_ms`, after which it is killed).
pid_t start_child(const std::function<int()> &body);
int wait_child(pid_t pid, int timeout_ms = 5000);

// In a child: a loop and bus endpoint of its own on the current root.
int child_join_bus();

class BusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual std::string root_extra() const { return ""; }

    TempRoot *root_ = nullptr;
    std::string saved_root_;
};
