// The message bus: delivery in one process and across processes of a root,
// isolation of roots, handler bookkeeping, large payloads, stale and full
// endpoints.
#include "tests/unit/platform_bus/bus_fixture.h"

#include "platform/bytes.h"
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_root.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// One handler call: `tag` tells which handler ran, and the payload is copied so that a test can
// compare it after the dispatch is over.
struct Got {
    int tag;
    uint32_t id;
    std::string data;
};
// Shared by all handlers and tests of this process. A forked child works on its own copy, so what
// it records never shows up in the parent.
std::vector<Got> g_got;

void record(int tag, uint32_t id, const void *data, uint32_t len)
{
    g_got.push_back(Got{tag, id, std::string(static_cast<const char *>(data), len)});
}

int h1(uint32_t id, const void *d, uint32_t n) { record(1, id, d, n); return 0; }
int h2(uint32_t id, const void *d, uint32_t n) { record(2, id, d, n); return 0; }
int h3(uint32_t id, const void *d, uint32_t n) { record(3, id, d, n); return 0; }

// Detaches itself and h2 while a message is being dispatched.
int h_detaching(uint32_t id, const void *d, uint32_t n)
{
    // Recorded before detaching, so tag 10 proves that this handler ran even though it removes
    // itself.
    record(10, id, d, n);
    msg_detach_handler(id, h_detaching);
    msg_detach_handler(id, h2);
    return 0;
}

// Attaches h3 while a message is being dispatched.
int h_attaching(uint32_t id, const void *d, uint32_t n)
{
    record(11, id, d, n);
    msg_attach_handler(id, h3);
    return 0;
}

// Reduces the recorded calls to their handler tags in call order, which lets one comparison check
// both who ran and when.
std::vector<int> tags()
{
    std::vector<int> t;
    for (const Got &g : g_got)
        t.push_back(g.tag);
    return t;
}

// Follows the root in force at the time of the call, so a child that switched roots gets its own
// folder.
std::string bus_dir() { return orva_path("/tmp/.msgbus"); }

bool file_exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

long long mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Binds a socket of `name` in the bus folder with a short path of our own
// (the test's root is short), standing for another process's endpoint.
int bind_peer(const std::string &name)
{
    // The caller owns the descriptor. While it is open it plays a living endpoint, and after
    // close() the socket file stays behind like that of a dead process.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::string p = bus_dir() + "/" + name;
    // The path and its terminator must fit into sun_path, so this helper cannot be used under the
    // long root of BusLongRoot.
    if (p.size() >= sizeof a.sun_path)
        return -1;
    memcpy(a.sun_path, p.c_str(), p.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    return fd;
}

// Starts each test with an empty record and afterwards detaches every named handler from the ids
// 5000 to 5002, so none carries over into the next test. Pairs that were never attached just
// return -1, which is ignored here. A test that uses another id or handler in this process is not
// covered by this loop.
class BusLocal : public BusTest {
protected:
    void SetUp() override
    {
        g_got.clear();
        BusTest::SetUp();
    }
    void TearDown() override
    {
        for (msg_handler_t h : {h1, h2, h3, h_detaching, h_attaching})
            for (uint32_t id : {5000u, 5001u, 5002u})
                msg_detach_handler(id, h);
        BusTest::TearDown();
    }
};

TEST_F(BusLocal, OwnBroadcastArrivesOnTheLoopNotInsideSend)
{
    ASSERT_EQ(msg_attach_handler(5000, h1), 0);
    ASSERT_EQ(msg_send(5000, "abc", 3), 0);
    // The loop has not run yet, so anything recorded by now could only come from a direct call
    // within msg_send.
    EXPECT_TRUE(g_got.empty()) << "handler ran inside msg_send";
    ASSERT_TRUE(run_loop_until([] { return !g_got.empty(); }));
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].id, 5000u);
    EXPECT_EQ(g_got[0].data, "abc");
}

TEST_F(BusLocal, HandlersRunInAttachOrderAndOnlyForTheirId)
{
    msg_attach_handler(5000, h2);
    msg_attach_handler(5000, h1);
    msg_attach_handler(5000, h2);   // second attach of the same pair keeps one
    msg_attach_handler(5001, h3);
    msg_send(5000, "x", 1);
    msg_send(5002, "y", 1);         // nobody listens
    ASSERT_TRUE(run_loop_until([] { return g_got.size() >= 2; }));
    // The wait above ends at two calls. The extra 50 ms gives a surplus call, from the double
    // attach or from h3, time to appear.
    run_loop_for(50);
    EXPECT_EQ(tags(), (std::vector<int>{2, 1}));
}

TEST_F(BusLocal, DetachByIdentity)
{
    msg_attach_handler(5000, h1);
    msg_attach_handler(5000, h2);
    msg_attach_handler(5001, h1);
    // A registration is the pair of id and handler. Removing h1 from 5000 leaves h1 on 5001 alone,
    // and both a repeated detach and one for a pair never attached return -1.
    EXPECT_EQ(msg_detach_handler(5000, h1), 0);
    EXPECT_EQ(msg_detach_handler(5000, h1), -1);
    EXPECT_EQ(msg_detach_handler(5000, h3), -1);
    msg_send(5000, "a", 1);
    msg_send(5001, "b", 1);
    ASSERT_TRUE(run_loop_until([] { return g_got.size() >= 2; }));
    run_loop_for(50);
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(g_got[0].tag, 2);   // h2 on 5000
    EXPECT_EQ(g_got[1].tag, 1);   // h1 still on 5001
    EXPECT_EQ(g_got[1].id, 5001u);
}

TEST_F(BusLocal, HandlerMayDetachItselfAndOthersDuringDispatch)
{
    msg_attach_handler(5000, h1);
    msg_attach_handler(5000, h_detaching);
    msg_attach_handler(5000, h2);
    // Both messages are sent before the loop runs, so the second is already waiting when the first
    // one changes the handler list.
    msg_send(5000, "1", 1);
    msg_send(5000, "2", 1);
    ASSERT_TRUE(run_loop_until([] { return g_got.size() >= 3; }));
    run_loop_for(50);
    // First message: h1, h_detaching (which removes itself and h2, so h2 is
    // skipped); second message: h1 only.
    EXPECT_EQ(tags(), (std::vector<int>{1, 10, 1}));
}

TEST_F(BusLocal, HandlerAttachedDuringDispatchWaitsForTheNextMessage)
{
    msg_attach_handler(5000, h_attaching);
    msg_send(5000, "1", 1);
    ASSERT_TRUE(run_loop_until([] { return g_got.size() >= 1; }));
    msg_send(5000, "2", 1);
    // The second message calls h_attaching again, whose repeated attach adds nothing, and then h3.
    // Had h3 also seen the first message, a 3 would follow the first 11.
    ASSERT_TRUE(run_loop_until([] { return g_got.size() >= 3; }));
    EXPECT_EQ(tags(), (std::vector<int>{11, 11, 3}));
}

TEST_F(BusLocal, FullSizePayloadPassesAndLargerIsRefused)
{
    std::string big(MSG_MAX_PAYLOAD, '\0');
    // i * 7 alone repeats every 256 bytes. The added i >> 8 shifts each block, so byte 256 is 1
    // where byte 0 is 0, and blocks swapped or repeated in transit are noticed.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7 + (i >> 8));
    msg_attach_handler(5000, h1);
    EXPECT_EQ(msg_send(5000, big.data(), MSG_MAX_PAYLOAD + 1), -1);
    ASSERT_EQ(msg_send(5000, big.data(), MSG_MAX_PAYLOAD), 0);
    ASSERT_TRUE(run_loop_until([] { return !g_got.empty(); }));
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_TRUE(g_got[0].data == big);
    // A null pointer is accepted only together with length 0, as an empty message.
    EXPECT_EQ(msg_send(5000, nullptr, 4), -1);
    EXPECT_EQ(msg_send(5000, nullptr, 0), 0);
}

TEST_F(BusLocal, BurstFromTheLoopItselfIsNotLost)
{
    // Far more than a datagram socket queues: our own messages must all come.
    msg_attach_handler(5000, h1);
    // The loop is not run between the sends, so all 200 messages have to be held somewhere until
    // the wait below.
    for (int i = 0; i < 200; i++) {
        std::string s = std::to_string(i);
        ASSERT_EQ(msg_send(5000, s.data(), static_cast<uint32_t>(s.size())), 0);
    }
    ASSERT_TRUE(run_loop_until([] { return g_got.size() >= 200; }));
    // Comparing by index checks the order as well as the count.
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(g_got[i].data, std::to_string(i));
}

TEST_F(BusLocal, StaleEndpointOfADeadProcessIsRemoved)
{
    // Named like a process id, as real endpoints are.
    int fd = bind_peer("999999999");
    ASSERT_GE(fd, 0);
    close(fd);   // the file stays, nobody reads it
    ASSERT_TRUE(file_exists(bus_dir() + "/999999999"));
    // The dead endpoint does not count as a failed delivery, and its file is already gone when
    // msg_send returns.
    EXPECT_EQ(msg_send(5000, "x", 1), 0);
    EXPECT_FALSE(file_exists(bus_dir() + "/999999999"));
}

TEST_F(BusLocal, EndpointThatNeverReadsDoesNotBlockTheSender)
{
    int fd = bind_peer("888888888");
    ASSERT_GE(fd, 0);
    msg_attach_handler(5000, h1);
    long long t0 = mono_ms();
    int failed = 0;
    // Nothing reads from the peer, so its queue fills up and later sends report failure. The limit
    // of 2000 ms for 40 sends allows 50 ms each on average, which a long wait per message would
    // exceed.
    for (int i = 0; i < 40; i++)
        if (msg_send(5000, "x", 1) != 0)
            failed++;
    long long spent = mono_ms() - t0;
    EXPECT_GT(failed, 0) << "a full endpoint was reported as reached";
    EXPECT_LT(spent, 2000) << "each message waited for the full endpoint";
    // Our own handlers got every message regardless.
    ASSERT_TRUE(run_loop_until([] { return g_got.size() >= 40; }));
    close(fd);
}

TEST_F(BusLocal, TwoProcessesOnOneRootTalkBothWays)
{
    // The child answers message 5001 with 5002 carrying the payload reversed.
    int ready[2];
    // The child writes one byte here once its handler is attached. Without that signal the parent
    // could send 5001 before the child has an endpoint, and the message would be lost.
    ASSERT_EQ(pipe(ready), 0);
    msg_attach_handler(5002, h2);
    pid_t pid = start_child([&] {
        close(ready[0]);
        if (child_join_bus() != 0)
            return 10;
        // Static because the handler is a plain function pointer and its lambda cannot capture a
        // local. The parent's copy is not touched.
        static bool answered;
        answered = false;
        msg_attach_handler(5001, [](uint32_t, const void *d, uint32_t n) {
            std::string s(static_cast<const char *>(d), n);
            std::string r(s.rbegin(), s.rend());
            msg_send(5002, r.data(), static_cast<uint32_t>(r.size()));
            answered = true;
            return 0;
        });
        if (write(ready[1], "r", 1) != 1)
            return 11;
        // The 4 s limit ends before the 5 s of wait_child, so a missing message shows as exit
        // status 12 and not as a killed child. The statuses 10 and 11 name the earlier steps in
        // the same way.
        return run_loop_until([] { return answered; }, 4000) ? 0 : 12;
    });
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking forever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(msg_send(5001, "hello", 5), 0);
    ASSERT_TRUE(run_loop_until([] { return !g_got.empty(); }));
    EXPECT_EQ(g_got[0].data, "olleh");
    EXPECT_EQ(wait_child(pid), 0);
}

TEST_F(BusLocal, FullSizeMessagesCrossProcessesIntact)
{
    // More full-size messages than a datagram queue holds at once: the
    // sender waits for a reader that reads, and nothing is cut or lost.
    constexpr int kCount = 24;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    msg_attach_handler(5002, h2);
    pid_t pid = start_child([&] {
        close(ready[0]);
        if (child_join_bus() != 0)
            return 10;
        static int good, bad;
        good = bad = 0;
        msg_attach_handler(5001, [](uint32_t, const void *d, uint32_t n) {
            // Byte 0 is the seed of the whole message and byte i must equal i * 31 plus that seed:
            // message 3 starts 3, 34, 65. A cut message fails the length check, and one mixed from
            // two messages fails the pattern.
            const auto *p = static_cast<const uint8_t *>(d);
            bool ok = n == MSG_MAX_PAYLOAD;
            for (uint32_t i = 0; ok && i < n; i++)
                ok = p[i] == static_cast<uint8_t>(i * 31 + p[0]);
            (ok ? good : bad)++;
            return 0;
        });
        if (write(ready[1], "r", 1) != 1)
            return 11;
        run_loop_until([] { return good + bad >= kCount; }, 8000);
        // Sent even when the wait ran out, so a loss reaches the parent as a count such as "23/0"
        // and not as silence.
        std::string r = std::to_string(good) + "/" + std::to_string(bad);
        msg_send(5002, r.data(), static_cast<uint32_t>(r.size()));
        return 0;
    });
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    std::vector<uint8_t> big(MSG_MAX_PAYLOAD);
    for (int m = 0; m < kCount; m++) {
        for (size_t i = 0; i < big.size(); i++)
            big[i] = static_cast<uint8_t>(i * 31 + m);
        // The loop of this process does not run while it sends. Only the child drains its queue,
        // and each send must still succeed.
        EXPECT_EQ(msg_send(5001, big.data(), MSG_MAX_PAYLOAD), 0) << "message " << m;
    }
    ASSERT_TRUE(run_loop_until([] { return !g_got.empty(); }, 8000));
    EXPECT_EQ(g_got[0].data, std::to_string(kCount) + "/0");
    EXPECT_EQ(wait_child(pid), 0);
}

TEST_F(BusLocal, TwoRootsNeverSeeEachOthersMessages)
{
    // Deleted by the parent at the end of the test. The child leaves through _exit, which runs no
    // destructors, so it does not remove the folder early.
    TempRoot other;
    int sync_pipe[2], report[2];
    ASSERT_EQ(pipe(sync_pipe), 0);
    ASSERT_EQ(pipe(report), 0);
    msg_attach_handler(5000, h1);
    std::string other_path = other.path;
    pid_t pid = start_child([&] {
        close(sync_pipe[0]);
        close(report[0]);
        // Must come before joining, because the root in force decides in which folder the child's
        // endpoint is created.
        orva_set_root(other_path.c_str());
        if (child_join_bus() != 0)
            return 10;
        g_got.clear();
        msg_attach_handler(5000, h1);
        if (write(sync_pipe[1], "r", 1) != 1)
            return 11;
        // The child hears its own broadcast, so one entry is expected. The wait for two should
        // therefore use up its full 500 ms, and a second entry would be a leak.
        msg_send(5000, "from-other", 10);
        // Long enough for the first root's message to arrive if it leaked here.
        run_loop_until([] { return g_got.size() >= 2; }, 500);
        std::string seen;
        for (const Got &g : g_got)
            seen += g.data + ";";
        return write(report[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size()) ? 0 : 12;
    });
    close(sync_pipe[1]);
    close(report[1]);
    char c;
    // The child has joined by now, so a leak of the message sent next would find a listener.
    ASSERT_EQ(read(sync_pipe[0], &c, 1), 1);
    msg_send(5000, "from-first", 10);
    run_loop_for(500);
    std::string seen_here;
    for (const Got &g : g_got)
        seen_here += g.data + ";";
    EXPECT_EQ(seen_here, "from-first;");
    char buf[256];
    // Blocks until the child reports. With the parent's write end closed, it returns 0 if the
    // child exits without writing.
    ssize_t n = read(report[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "from-other;");
    EXPECT_EQ(wait_child(pid), 0);
    close(sync_pipe[0]);
    close(report[0]);
    // Each endpoint's socket lives under its own root only.
    EXPECT_TRUE(file_exists(bus_dir() + "/" + std::to_string(getpid())));
    EXPECT_FALSE(file_exists(other.path + "/tmp/.msgbus/" + std::to_string(getpid())));
}

// Roots of a PC run are often deeper than a socket address can name.
class BusLongRoot : public BusLocal {
protected:
    // The root takes 20 characters, then a slash and 120 letters, and the bus folder adds 12,
    // giving 153. This is well over the 108 bytes that a Linux socket address has for its path.
    std::string root_extra() const override { return std::string(120, 'r'); }
};

TEST_F(BusLongRoot, WorksInOneProcessAndAcrossProcesses)
{
    ASSERT_GT(bus_dir().size() + 10, 108u);
    EXPECT_TRUE(file_exists(bus_dir() + "/" + std::to_string(getpid())));
    msg_attach_handler(5000, h1);
    msg_attach_handler(5002, h2);
    msg_send(5000, "self", 4);
    ASSERT_TRUE(run_loop_until([] { return !g_got.empty(); }));
    EXPECT_EQ(g_got[0].data, "self");

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = start_child([&] {
        close(ready[0]);
        if (child_join_bus() != 0)
            return 10;
        static bool got;
        got = false;
        msg_attach_handler(5001, [](uint32_t, const void *, uint32_t) {
            got = true;
            return 0;
        });
        if (write(ready[1], "r", 1) != 1)
            return 11;
        if (!run_loop_until([] { return got; }, 4000))
            return 12;
        return msg_send(5002, "peer", 4) == 0 ? 0 : 13;
    });
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(msg_send(5001, "go", 2), 0);
    // Entry 0 is the "self" message from above, so the child's answer is entry 1.
    ASSERT_TRUE(run_loop_until([] { return g_got.size() >= 2; }));
    EXPECT_EQ(g_got[1].tag, 2);
    EXPECT_EQ(g_got[1].data, "peer");
    EXPECT_EQ(wait_child(pid), 0);
}

// Uses no fixture, since opening and closing the endpoint is what is being checked. The old root
// is therefore saved and restored by hand, before `root` deletes its folder on leaving the test.
TEST(BusEndpoint, CloseRemovesTheSocketFile)
{
    TempRoot root;
    std::string saved = orva_root();
    orva_set_root(root.path.c_str());
    ASSERT_EQ(msg_box_init(0), 0);
    EXPECT_EQ(msg_box_init(0), 0);   // again: harmless
    std::string sock = orva_path("/tmp/.msgbus/") + std::to_string(getpid());
    EXPECT_TRUE(file_exists(sock));
    EXPECT_GE(msg_get_fd(), 0);
    msg_box_close();
    EXPECT_FALSE(file_exists(sock));
    EXPECT_EQ(msg_get_fd(), -1);
    orva_set_root(saved.c_str());
}

// A process of another pid namespace on the same root can carry our pid
// number: its endpoint stays, ours takes the next free name, and both are
// reached. A file of our pid that nobody holds is taken over as before.
TEST(BusEndpoint, APidTakenInAnotherNamespaceKeepsItsEndpoint)
{
    TempRoot root;
    std::string saved = orva_root();
    orva_set_root(root.path.c_str());
    // The peers below bind before msg_box_init is called, so their folder has to be made first.
    ASSERT_EQ(system(("mkdir -p '" + bus_dir() + "'").c_str()), 0);
    const std::string mine = std::to_string(getpid());
    // Kept open to the end, so our plain pid name belongs to a living endpoint. The next name,
    // with ".1", is bound and closed and thus free to be taken over.
    int other = bind_peer(mine);
    ASSERT_GE(other, 0);
    int stale = bind_peer(mine + ".1");
    ASSERT_GE(stale, 0);
    close(stale);   // a dead process's name: taken over

    ASSERT_EQ(inet_init(0), 0);
    ASSERT_EQ(msg_box_init(0), 0);
    ASSERT_GT(inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0), 0);
    EXPECT_TRUE(file_exists(bus_dir() + "/" + mine)) << "the other process's endpoint was removed";
    std::string sock = bus_dir() + "/" + mine + ".1";
    EXPECT_TRUE(file_exists(sock));

    static bool got;
    got = false;
    msg_attach_handler(5003, [](uint32_t, const void *, uint32_t) {
        got = true;
        return 0;
    });
    // The other endpoint hears us ...
    ASSERT_EQ(msg_send(5004, "hi", 2), 0);
    timeval tv = {2, 0};
    // Limits the recv below to 2 s, so a message that never arrives fails the test instead of
    // hanging it.
    setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[64];
    ssize_t n = recv(other, buf, sizeof buf, 0);
    // Four bytes of little-endian message id followed by the two payload bytes of "hi".
    ASSERT_EQ(n, 6);
    EXPECT_EQ(get_le32(buf), 5004u);
    // ... and a message from elsewhere reaches our own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child sends without opening an endpoint of its own, and _exit keeps it from running the
    // rest of the test.
    if (pid == 0)
        _exit(msg_send(5003, "x", 1) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(run_loop_until([] { return got; }));
    // Has to come before msg_box_close, after which msg_get_fd returns -1 and the descriptor to
    // remove is no longer known.
    inet_del_socket(msg_get_fd());
    msg_box_close();
    EXPECT_FALSE(file_exists(sock));
    // Closing removes the ".1" name that we held, not the plain pid name of the other process.
    EXPECT_TRUE(file_exists(bus_dir() + "/" + mine));
    close(other);
    orva_set_root(saved.c_str());
}

} // namespace
