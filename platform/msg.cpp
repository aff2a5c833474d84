// Message bus and logging service of the platform.
//
// Bus: every process that opens its end binds a Unix datagram socket named by
// its pid in "/tmp/.msgbus/" under the root. A broadcast is one datagram
// [u32 id, little-endian][payload] sent to every socket of that folder;
// sockets whose process is gone are unlinked on the way. Roots can be longer
// than a socket address allows (108 bytes), so every bind and send goes
// through the short alias "/proc/self/fd/<dir>/<name>" of an O_PATH
// descriptor of the folder.
//
// Our own broadcasts do not go through our own socket: a datagram socket
// queues only a handful of datagrams (net.unix.max_dgram_qlen), and a burst
// sent from the loop thread to itself could never be drained by that same
// thread. They go to an in-process queue instead, signalled by an eventfd;
// msg_get_fd is an epoll descriptor over both, readable when either has work.
//
// Logging: msg_debug filters by per-module thresholds and prints to standard
// error; msg_push_log writes records into the System V log areas that the
// local server reads back, guarded by their one-count semaphores.
#include "platform/msg.h"

#include "platform/bytes.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char *kBusDir = "/tmp/.msgbus";
constexpr size_t kHeader = 4;
constexpr size_t kDatagramMax = kHeader + MSG_MAX_PAYLOAD;
// Kernel buffers: several full-size messages in flight towards slow peers.
constexpr int kSockBuf = 4 * 1024 * 1024;
// A peer whose queue is full gets this long to read before the message to it
// is dropped; a peer that dropped once gets no wait until it reads again, so a
// stopped process costs its senders one wait, not one per message.
constexpr int kPeerWaitMs = 200;
// Our own queue is bounded as well: a process that never runs its loop must
// not grow without limit.
constexpr size_t kLocalQueueMax = 4096;
// Longest text of one persistent log record.
constexpr size_t kLogTextMax = 1024;

struct LocalMsg {
    uint32_t id;
    std::vector<uint8_t> data;
};

struct Handler {
    uint32_t id;
    msg_handler_t fn;
};

// The bus state. One lock (`lock`) guards every field; handlers run without it.
// Allocated once and never freed: exit hooks of other modules may still send
// after static destructors have run.
struct Bus {
    std::mutex lock;
    pid_t pid = -1;            // process that opened the endpoint (fork check)
    int dirfd = -1;            // O_PATH of the bus folder of the bound endpoint
    int recv_fd = -1;          // our bound socket
    int event_fd = -1;         // wakes the loop for the local queue
    int epoll_fd = -1;         // msg_get_fd
    std::string name;          // our socket's name in the folder
    std::deque<LocalMsg> local;
    std::vector<Handler> handlers;   // attach order

    // Sending (guarded by send_lock so one process's broadcasts keep their order).
    std::mutex send_lock;
    int send_fd = -1;              // unbound socket all broadcasts leave from
    int send_dirfd = -1;           // folder used when no endpoint is bound
    std::string send_root;         // root send_dirfd belongs to
    std::set<std::string> congested;
    uint64_t dropped = 0;
};

Bus &bus()
{
    static Bus *b = new Bus;
    return *b;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// mkdir -p of an absolute path.
int make_dirs(const std::string &path)
{
    std::string cur;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t next = path.find('/', pos + 1);
        if (next == std::string::npos)
            next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty() && mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
            return -1;
        pos = next;
    }
    struct stat st;
    return (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

int open_bus_dir()
{
    std::string dir = orva_path(kBusDir);
    if (make_dirs(dir) != 0)
        return -1;
    return open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Socket address of `name` in the folder open as `dirfd`, short whatever the root.
bool alias_addr(int dirfd, const char *name, sockaddr_un *addr, socklen_t *alen)
{
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    int n = snprintf(addr->sun_path, sizeof addr->sun_path, "/proc/self/fd/%d/%s", dirfd, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr->sun_path)
        return false;
    *alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

// Whether a process is bound to the socket file `addr` names: a datagram
// connect reaches a bound socket and is refused by a file nobody holds.
bool endpoint_live(const sockaddr_un *addr, socklen_t alen)
{
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    bool live = connect(probe, reinterpret_cast<const sockaddr *>(addr), alen) == 0;
    close(probe);
    return live;
}

// The name of our endpoint: our pid, or "<pid>.<n>" while a process of
// another pid namespace on the same root holds a socket of that name (its
// pid numbers repeat ours). A file nobody holds belongs to a dead process
// whose pid we reuse and is replaced.
bool free_endpoint_name(int dirfd, pid_t self, std::string *name, sockaddr_un *addr, socklen_t *alen)
{
    for (int n = 0; n < 64; n++) {
        *name = std::to_string(self);
        if (n)
            *name += "." + std::to_string(n);
        if (!alias_addr(dirfd, name->c_str(), addr, alen))
            return false;
        struct stat st;
        if (fstatat(dirfd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
        if (S_ISSOCK(st.st_mode) && endpoint_live(addr, *alen))
            continue;
        unlinkat(dirfd, name->c_str(), 0);
        return true;
    }
    return false;
}

void raise_buffers(int fd)
{
    int v = kSockBuf;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &v, sizeof v) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
}

// Drops the endpoint inherited from a parent process without touching the
// parent's socket file. Caller holds b.lock.
void forget_endpoint_locked(Bus &b)
{
    close_fd(b.epoll_fd);
    close_fd(b.event_fd);
    close_fd(b.recv_fd);
    close_fd(b.dirfd);
    b.local.clear();
    b.name.clear();
    b.pid = -1;
}

void unlink_own_socket_at_exit()
{
    Bus &b = bus();
    std::lock_guard<std::mutex> l(b.lock);
    if (b.pid == getpid() && b.dirfd >= 0 && !b.name.empty())
        unlinkat(b.dirfd, b.name.c_str(), 0);
}

// Runs every handler attached to `id` in attach order. A handler may detach
// itself or others, or attach new ones: each one is looked up again right
// before it runs, and handlers attached during the dispatch wait for the next
// message.
void dispatch(uint32_t id, const uint8_t *data, uint32_t len)
{
    Bus &b = bus();
    std::vector<msg_handler_t> snapshot;
    {
        std::lock_guard<std::mutex> l(b.lock);
        for (const Handler &h : b.handlers)
            if (h.id == id)
                snapshot.push_back(h.fn);
    }
    for (msg_handler_t fn : snapshot) {
        bool attached = false;
        {
            std::lock_guard<std::mutex> l(b.lock);
            for (const Handler &h : b.handlers)
                if (h.id == id && h.fn == fn) {
                    attached = true;
                    break;
                }
        }
        if (attached)
            fn(id, data, len);
    }
}

// The folder a broadcast goes to: the bound endpoint's, else the current
// root's (send-only tools never bind). Caller holds b.send_lock.
int send_dir_locked(Bus &b)
{
    {
        std::lock_guard<std::mutex> l(b.lock);
        if (b.pid == getpid() && b.dirfd >= 0)
            return b.dirfd;
    }
    std::string root = orva_root();
    if (b.send_dirfd >= 0 && b.send_root == root)
        return b.send_dirfd;
    close_fd(b.send_dirfd);
    b.send_dirfd = open_bus_dir();
    b.send_root = root;
    return b.send_dirfd;
}

int send_socket_locked(Bus &b)
{
    if (b.send_fd >= 0)
        return b.send_fd;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    raise_buffers(fd);
    timeval tv = {0, kPeerWaitMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    b.send_fd = fd;
    return fd;
}

// Queues a broadcast for our own handlers. Returns false when it was dropped.
bool queue_local(uint32_t id, const void *data, uint32_t len)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> l(b.lock);
    if (b.pid != getpid() || b.event_fd < 0)
        return true;   // no endpoint of ours: nothing to deliver to
    if (b.local.size() >= kLocalQueueMax)
        return false;
    LocalMsg m;
    m.id = id;
    const auto *p = static_cast<const uint8_t *>(data);
    m.data.assign(p, p + len);
    b.local.push_back(std::move(m));
    uint64_t one = 1;
    ssize_t w = write(b.event_fd, &one, sizeof one);
    (void)w;
    return true;
}

// ---- logging ----

struct LogLevels {
    std::mutex lock;
    bool loaded = false;
    int def = LOG_LEVEL_WARN;
    std::map<int, int> module;
    std::map<std::pair<int, int>, int> submodule;
};

LogLevels &levels()
{
    static LogLevels *l = new LogLevels;
    return *l;
}

std::atomic<msg_log_hook_t> g_hook{nullptr};

int threshold(int module, int submodule)
{
    LogLevels &lv = levels();
    std::lock_guard<std::mutex> l(lv.lock);
    if (!lv.loaded) {
        lv.loaded = true;
        const char *env = getenv("ORVA_DEBUG_LEVEL");
        if (env && *env) {
            char *end = nullptr;
            long v = strtol(env, &end, 10);
            if (end && *end == '\0' && v >= 0 && v < 100)
                lv.def = static_cast<int>(v);
        }
    }
    auto s = lv.submodule.find({module, submodule});
    if (s != lv.submodule.end())
        return s->second;
    auto m = lv.module.find(module);
    return m != lv.module.end() ? m->second : lv.def;
}

// One write per line so lines of several threads do not interleave.
void write_stderr_line(const char *text, size_t n)
{
    std::string line(text, n);
    if (line.empty() || line.back() != '\n')
        line.push_back('\n');
    fflush(stderr);
    size_t off = 0;
    while (off < line.size()) {
        ssize_t w = write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        off += static_cast<size_t>(w);
    }
}

std::string vformat(const char *fmt, va_list ap)
{
    char small[512];
    va_list aq;
    va_copy(aq, ap);
    int n = vsnprintf(small, sizeof small, fmt, aq);
    va_end(aq);
    if (n < 0)
        return std::string();
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

// Appends one record (`len` bytes, no terminator) to a log area of `size`
// bytes: records are consecutive NUL-terminated texts and an empty record
// ends the area. When it does not fit, the oldest records go. A damaged area
// (a record running off its end) is started afresh rather than trusted.
void log_area_append(uint8_t *area, size_t size, const char *rec, size_t len)
{
    if (size < 3)
        return;
    if (len + 2 > size)
        len = size - 2;
    size_t end = 0;
    while (end < size && area[end] != 0) {
        size_t n = strnlen(reinterpret_cast<const char *>(area + end), size - end);
        if (end + n >= size) {
            end = size;
            break;
        }
        end += n + 1;
    }
    if (end >= size) {
        memset(area, 0, size);
        end = 0;
    }
    size_t drop = 0;
    while (end - drop + len + 2 > size)
        drop += strlen(reinterpret_cast<const char *>(area + drop)) + 1;
    if (drop) {
        memmove(area, area + drop, end - drop);
        end -= drop;
        memset(area + end, 0, drop);
    }
    memcpy(area + end, rec, len);
    area[end + len] = 0;
    area[end + len + 1] = 0;
}

struct LogArea {
    int sem_base;
    int shm_base;
    key_t key = -1;        // shm key the cached attachment belongs to
    int semid = -1;
    uint8_t *addr = nullptr;
};

struct LogAreas {
    std::mutex lock;
    LogArea main{LOG_MAIN_SEM_KEY, LOG_MAIN_SHM_KEY};
    LogArea err{LOG_ERR_SEM_KEY, LOG_ERR_SHM_KEY};
};

LogAreas &log_areas()
{
    static LogAreas *a = new LogAreas;
    return *a;
}

int open_semaphore(key_t key)
{
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0640);
    if (id >= 0) {
        // Whoever waits on it before this lands simply waits for the first count.
        if (semctl(id, 0, SETVAL, 1) != 0)
            return -1;
        return id;
    }
    if (errno != EEXIST)
        return -1;
    return semget(key, 1, 0);
}

// Attaches the area of the current root. Caller holds the LogAreas lock.
bool attach_area(LogArea &a)
{
    key_t key = orva_ipc_key(a.shm_base);
    if (a.addr && a.key == key && a.semid >= 0)
        return true;
    if (a.addr)
        shmdt(a.addr);
    a.addr = nullptr;
    a.semid = -1;
    a.key = -1;
    // Like the blob, the log areas are for the device's own processes only.
    int shmid = shmget(key, LOG_AREA_SIZE, IPC_CREAT | 0640);
    if (shmid < 0)
        return false;
    struct shmid_ds ds {};
    if (shmctl(shmid, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & 0137) != 0) {
        ds.shm_perm.mode = 0640;
        shmctl(shmid, IPC_SET, &ds);
    }
    void *p = shmat(shmid, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1))
        return false;
    int semid = open_semaphore(orva_ipc_key(a.sem_base));
    if (semid < 0) {
        shmdt(p);
        return false;
    }
    a.addr = static_cast<uint8_t *>(p);
    a.semid = semid;
    a.key = key;
    return true;
}

void push_record(LogArea &a, const char *rec, size_t len)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!attach_area(a))
            return;
        sembuf op = {0, -1, SEM_UNDO};
        timespec ts = {2, 0};
        int r;
        do {
            r = semtimedop(a.semid, &op, 1, &ts);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            if (errno == EIDRM || errno == EINVAL) {
                // Removed under us (the monitor cleans up at its exit): start over.
                shmdt(a.addr);
                a.addr = nullptr;
                a.key = -1;
                continue;
            }
            return;   // held for too long: lose this record rather than the caller's time
        }
        log_area_append(a.addr, LOG_AREA_SIZE, rec, len);
        op.sem_op = 1;
        semop(a.semid, &op, 1);
        return;
    }
}

} // namespace

extern "C" int msg_box_init(int param)
{
    (void)param;
    Bus &b = bus();
    std::lock_guard<std::mutex> l(b.lock);
    pid_t self = getpid();
    if (b.pid == self && b.recv_fd >= 0)
        return 0;
    if (b.pid != -1)
        forget_endpoint_locked(b);   // inherited over fork

    int dirfd = open_bus_dir();
    if (dirfd < 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    std::string name;
    sockaddr_un addr;
    socklen_t alen = 0;
    if (fd < 0 || !free_endpoint_name(dirfd, self, &name, &addr, &alen)) {
        if (fd >= 0)
            close(fd);
        close(dirfd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), alen) != 0) {
        close(fd);
        close(dirfd);
        return -1;
    }
    fchmodat(dirfd, name.c_str(), 0666, 0);
    raise_buffers(fd);

    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    bool ok = efd >= 0 && ep >= 0;
    if (ok) {
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ok = epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
        ev.data.fd = efd;
        ok = ok && epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev) == 0;
    }
    if (!ok) {
        if (efd >= 0)
            close(efd);
        if (ep >= 0)
            close(ep);
        unlinkat(dirfd, name.c_str(), 0);
        close(fd);
        close(dirfd);
        return -1;
    }
    b.pid = self;
    b.dirfd = dirfd;
    b.recv_fd = fd;
    b.event_fd = efd;
    b.epoll_fd = ep;
    b.name = name;
    static bool at_exit_registered = false;
    if (!at_exit_registered) {
        at_exit_registered = true;
        atexit(unlink_own_socket_at_exit);
    }
    return 0;
}

extern "C" int msg_get_fd(void)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> l(b.lock);
    return b.pid == getpid() ? b.epoll_fd : -1;
}

extern "C" void msg_box_close(void)
{
    Bus &b = bus();
    {
        std::lock_guard<std::mutex> l(b.lock);
        if (b.pid == getpid() && b.dirfd >= 0 && !b.name.empty())
            unlinkat(b.dirfd, b.name.c_str(), 0);
        forget_endpoint_locked(b);
    }
    std::lock_guard<std::mutex> s(b.send_lock);
    close_fd(b.send_dirfd);
    b.send_root.clear();
    b.congested.clear();
}

// Runs on the event loop: everything queued, ours first, then the socket's.
// The socket is read until it is empty, up to a bound so that a flood cannot
// starve the loop's timers; the descriptor stays readable for the rest.
extern "C" void msg_recv_handler(int fd, void *arg)
{
    (void)fd;
    (void)arg;
    Bus &b = bus();
    std::deque<LocalMsg> local;
    int rfd;
    {
        std::lock_guard<std::mutex> l(b.lock);
        if (b.pid != getpid())
            return;
        uint64_t cnt;
        ssize_t r = read(b.event_fd, &cnt, sizeof cnt);
        (void)r;
        local.swap(b.local);
        rfd = b.recv_fd;
    }
    for (const LocalMsg &m : local)
        dispatch(m.id, m.data.data(), static_cast<uint32_t>(m.data.size()));

    std::vector<uint8_t> buf(kDatagramMax);
    for (int i = 0; i < 1024; i++) {
        ssize_t n = recv(rfd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (static_cast<size_t>(n) < kHeader || static_cast<size_t>(n) > buf.size())
            continue;   // not one of ours, or larger than any message may be
        dispatch(get_le32(buf.data()), buf.data() + kHeader, static_cast<uint32_t>(n - kHeader));
    }
}

extern "C" int msg_send(uint32_t id, const void *data, uint32_t len)
{
    if (len > MSG_MAX_PAYLOAD || (len && !data))
        return -1;
    Bus &b = bus();
    int result = 0;
    std::string self;
    {
        std::lock_guard<std::mutex> l(b.lock);
        if (b.pid == getpid())
            self = b.name;
    }

    std::lock_guard<std::mutex> s(b.send_lock);
    int dirfd = send_dir_locked(b);
    int sfd = send_socket_locked(b);
    if (dirfd < 0 || sfd < 0)
        return -1;

    std::vector<uint8_t> dgram(kHeader + len);
    put_le32(dgram.data(), id);
    if (len)
        memcpy(dgram.data() + kHeader, data, len);

    if (!self.empty() && !queue_local(id, data, len)) {
        b.dropped++;
        result = -1;
    }

    int listfd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listfd < 0)
        return -1;
    DIR *dir = fdopendir(listfd);
    if (!dir) {
        close(listfd);
        return -1;
    }
    while (dirent *de = readdir(dir)) {
        if (de->d_name[0] == '.')
            continue;
        if (de->d_type != DT_SOCK && de->d_type != DT_UNKNOWN)
            continue;
        if (self == de->d_name)
            continue;
        sockaddr_un addr;
        socklen_t alen;
        if (!alias_addr(dirfd, de->d_name, &addr, &alen))
            continue;
        bool congested = b.congested.count(de->d_name) != 0;
        int flags = MSG_NOSIGNAL | (congested ? MSG_DONTWAIT : 0);
        ssize_t w;
        do {
            w = sendto(sfd, dgram.data(), dgram.size(), flags, reinterpret_cast<sockaddr *>(&addr), alen);
        } while (w < 0 && errno == EINTR);
        if (w >= 0) {
            if (congested)
                b.congested.erase(de->d_name);
            continue;
        }
        if (errno == ECONNREFUSED) {
            // Nobody bound: its process is gone. Unlink only the file we saw,
            // not a new one a process of the same pid may have bound since.
            struct stat st;
            if (fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
                st.st_ino == de->d_ino)
                unlinkat(dirfd, de->d_name, 0);
            b.congested.erase(de->d_name);
        } else if (errno == ENOENT) {
            b.congested.erase(de->d_name);   // gone between listing and sending
        } else if (errno == ENOTSOCK || errno == EPROTOTYPE) {
            // not a datagram endpoint; nothing to deliver to
        } else {
            // Full queue (or out of buffers): this peer misses the message.
            b.dropped++;
            result = -1;
            if (b.congested.insert(de->d_name).second) {
                char note[160];
                int n = snprintf(note, sizeof note, "[MSG]endpoint %s is not reading, message %u dropped (%llu so far)",
                                 de->d_name, id, static_cast<unsigned long long>(b.dropped));
                if (n > 0)
                    write_stderr_line(note, static_cast<size_t>(n) < sizeof note ? static_cast<size_t>(n) : sizeof note - 1);
            }
        }
    }
    closedir(dir);
    return result;
}

extern "C" int msg_attach_handler(uint32_t id, msg_handler_t handler)
{
    if (!handler)
        return -1;
    Bus &b = bus();
    std::lock_guard<std::mutex> l(b.lock);
    for (const Handler &h : b.handlers)
        if (h.id == id && h.fn == handler)
            return 0;
    b.handlers.push_back(Handler{id, handler});
    return 0;
}

extern "C" int msg_detach_handler(uint32_t id, msg_handler_t handler)
{
    Bus &b = bus();
    std::lock_guard<std::mutex> l(b.lock);
    for (auto it = b.handlers.begin(); it != b.handlers.end(); ++it)
        if (it->id == id && it->fn == handler) {
            b.handlers.erase(it);
            return 0;
        }
    return -1;
}

// ---- logging ----

extern "C" void msg_vdebug(int module, int submodule, int level, const char *func, int line, const char *fmt,
                           va_list ap)
{
    (void)line;
    if (!fmt)
        return;
    // Most debug lines go nowhere: nothing is formatted for them (the send
    // path of every streaming client has some).
    msg_log_hook_t hook = g_hook.load();
    const bool shown = level >= threshold(module, submodule);
    if (!hook && !shown)
        return;
    std::string text = vformat(fmt, ap);
    if (hook)
        hook(module, submodule, level, func ? func : "", text.c_str());
    if (shown)
        write_stderr_line(text.data(), text.size());
}

extern "C" void msg_debug(int module, int submodule, int level, const char *func, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    msg_vdebug(module, submodule, level, func, line, fmt, ap);
    va_end(ap);
}

// The hook sees persistent records as module -1, submodule LOG_SUBMOD_NONE,
// with the record type as the level.
extern "C" int msg_log_area_copy(int which, uint8_t *out, size_t size)
{
    if (!out || size < LOG_AREA_SIZE || (which != 0 && which != 1))
        return -1;
    LogAreas &a = log_areas();
    std::lock_guard<std::mutex> l(a.lock);
    LogArea &area = which == 0 ? a.main : a.err;
    if (!attach_area(area))
        return -1;
    sembuf op = {0, -1, SEM_UNDO};
    timespec ts = {2, 0};
    int r;
    do {
        r = semtimedop(area.semid, &op, 1, &ts);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        return -2;
    memcpy(out, area.addr, LOG_AREA_SIZE);
    op.sem_op = 1;
    semop(area.semid, &op, 1);
    return 0;
}

extern "C" void msg_push_log(int level, const char *func, int line, const char *fmt, ...)
{
    (void)line;
    if (!fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    if (text.size() > kLogTextMax)
        text.resize(kLogTextMax);

    if (msg_log_hook_t hook = g_hook.load())
        hook(-1, LOG_SUBMOD_NONE, level, func ? func : "", text.c_str());
    write_stderr_line(text.data(), text.size());

    char head[48];
    int hn = snprintf(head, sizeof head, "<%d>%lld[", level, static_cast<long long>(orva_time(nullptr)));
    if (hn < 0)
        return;
    std::string rec(head, static_cast<size_t>(hn));
    rec += text;

    LogAreas &a = log_areas();
    std::lock_guard<std::mutex> l(a.lock);
    push_record(a.main, rec.data(), rec.size());
    if (level == 2)
        push_record(a.err, rec.data(), rec.size());
}

extern "C" int msg_set_debug_level(int module, int level)
{
    if (level < 0)
        return -1;
    threshold(module, LOG_SUBMOD_NONE);   // loads the default first
    LogLevels &lv = levels();
    std::lock_guard<std::mutex> l(lv.lock);
    lv.module[module] = level;
    return 0;
}

extern "C" int msg_set_submod_debug_level(int module, int submodule, int level)
{
    if (level < 0)
        return -1;
    threshold(module, submodule);
    LogLevels &lv = levels();
    std::lock_guard<std::mutex> l(lv.lock);
    lv.submodule[{module, submodule}] = level;
    return 0;
}

extern "C" void msg_set_log_hook(msg_log_hook_t hook)
{
    g_hook.store(hook);
}
