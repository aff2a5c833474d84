// The device-command layer (see devcmd.h): fixed command lines carried out
// on the simulated device and its root.
#include "platform/devcmd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_bridge.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/netsafe.h"
#include "platform/orva_root.h"
#include "platform/orva_time.h"

// Interprets a small part of shell syntax inside the process, with no shell behind it. A line is
// logged, split into words and operators, checked as a whole and then run; an argument array skips
// the splitting. Both end in run_command, which does a built-in itself or spawns a program, with
// the output going to a string, a descriptor or standard output. Daemons and detached programs are
// noted in two lists under one mutex, from which killall and the exit handler pick their targets.
// The loaded modules are a text file under the root with a mutex of its own.
extern char **environ;

namespace {

// The flag keeps a quoted ">" apart from a redirection once the quotes are gone.
struct Tok {
    std::string text;
    bool op;   // an unquoted operator
};

// Splits a line into words and operators. false for an unterminated quote.
bool tokenize(const char *line, std::vector<Tok> &out)
{
    const char *p = line;
    while (*p) {
        if (*p == ' ' || *p == '\t' || *p == '\n') {
            p++;
            continue;
        }
        // Operators outside quotes.
        static const char *const ops[] = {"2>&1", "&&", "||", ">>", "2>", "|", ">", "&", ";", "<", "`", "$("};
        // The first match wins, so the table has longer operators before their prefixes: "2>&1"
        // before "2>", ">>" before ">", "&&" before "&". It is tried only where a word could
        // start: a2>b gives the word a2, then ">" and b.
        bool matched = false;
        for (const char *op : ops) {
            size_t n = std::strlen(op);
            if (std::strncmp(p, op, n) == 0) {
                out.push_back({op, true});
                p += n;
                matched = true;
                break;
            }
        }
        if (matched)
            continue;
        std::string word;
        // Quoted and bare pieces that touch join into one word: a'b c'd becomes "ab cd". A pair of
        // quotes with nothing between them still yields a word, an empty one.
        while (*p && *p != ' ' && *p != '\t' && *p != '\n') {
            if (*p == '\'') {
                const char *e = std::strchr(p + 1, '\'');
                if (!e)
                    return false;
                word.append(p + 1, e);
                p = e + 1;
            } else if (*p == '"') {
                p++;
                while (*p && *p != '"') {
                    // Within double quotes a backslash escapes only a quote or another backslash;
                    // before anything else it stays in the word.
                    if (*p == '\\' && (p[1] == '"' || p[1] == '\\'))
                        p++;
                    word.push_back(*p++);
                }
                if (*p != '"')
                    return false;
                p++;
            } else if (*p == '\\' && p[1]) {
                word.push_back(p[1]);
                p += 2;
            } else if (std::strchr("|&;<>`", *p) || (*p == '$' && p[1] == '(')) {
                // An operator ends the word without being consumed; the outer loop reads it next.
                break;
            } else {
                word.push_back(*p++);
            }
        }
        out.push_back({word, false});
    }
    return true;
}

std::mutex g_log_lock;

// Writes an argument for the log in a form that shows where it begins and ends. A single quote
// cannot stand inside single quotes, so it closes them, adds an escaped one and reopens: it's
// becomes 'it'\''s'. An empty argument becomes ''.
std::string quote_arg(const std::string &a)
{
    if (!a.empty() && a.find_first_of(" \t'\"\\|&;<>") == std::string::npos)
        return a;
    std::string q = "'";
    for (char c : a) {
        if (c == '\'')
            q += "'\\''";
        else
            q.push_back(c);
    }
    return q + "'";
}

// Logging is best effort: if the file cannot be opened or written, the command still runs. The
// file is opened anew for each line, so it may be removed or the root changed in between.
void log_line(const std::string &line)
{
    std::lock_guard<std::mutex> g(g_log_lock);
    std::string path = orva_path(DEVCMD_LOG_PATH);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t w = write(fd, text.data(), text.size());
    (void)w;
    close(fd);
}

// A path of the device under the root; relative paths are the device's
// working directory, its root.
std::string dev_path(const std::string &p)
{
    // With no root set, a relative path is returned as it stands and resolves against the
    // process's own working directory.
    if (!p.empty() && p[0] == '/')
        return orva_path(p);
    std::string root = orva_root();
    return root.empty() ? p : root + "/" + p;
}

// ---- built-ins

int do_touch(const std::vector<std::string> &args)
{
    // As in the other built-ins here, a failing operand sets the status to 1 and the rest are
    // still handled.
    int rc = 0;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i][0] == '-')
            continue;
        std::string p = dev_path(args[i]);
        // O_NOFOLLOW makes a symbolic link as the last component fail instead of touching its
        // target.
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            rc = 1;
            continue;
        }
        // Opening an existing file leaves its times alone; a null pair sets both to now.
        futimens(fd, nullptr);
        close(fd);
    }
    return rc;
}

// Callback of the recursive rm. The walk runs with FTW_DEPTH, so a directory arrives as FTW_DP
// after its contents and rmdir finds it empty. A non-zero return stops the walk.
int rm_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    int r = (type == FTW_DP) ? rmdir(path) : unlink(path);
    return r == 0 ? 0 : -1;
}

int do_rm(const std::vector<std::string> &args)
{
    // Options count from where they stand: in "rm a -f", a missing a still gives 1.
    bool force = false, recursive = false;
    int rc = 0;
    for (size_t i = 1; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a.size() > 1 && a[0] == '-') {
            force |= a.find('f') != std::string::npos;
            recursive |= a.find('r') != std::string::npos || a.find('R') != std::string::npos;
            continue;
        }
        // Never the root itself.
        if (a == "/" || a.empty()) {
            rc = 1;
            continue;
        }
        std::string p = dev_path(a);
        struct stat st;
        // lstat looks at a symbolic link itself, so a link to a directory is unlinked and its
        // target kept. FTW_PHYS below does the same for links met during the walk.
        if (lstat(p.c_str(), &st) != 0) {
            // -f hides only a missing operand; a removal that fails still gives 1.
            if (!force)
                rc = 1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!recursive || nftw(p.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
                rc = 1;
        } else if (unlink(p.c_str()) != 0) {
            rc = 1;
        }
    }
    return rc;
}

// Takes +x, a+x, -x, a-x or an octal mode, no other symbolic form. From 0644, +x gives 0644 | 0111
// = 0755. The mask 07777 strips the file type bits that stat reports along with the permissions.
int do_chmod(const std::vector<std::string> &args)
{
    if (args.size() < 3)
        return 1;
    const std::string &m = args[1];
    int rc = 0;
    for (size_t i = 2; i < args.size(); i++) {
        std::string p = dev_path(args[i]);
        struct stat st;
        if (stat(p.c_str(), &st) != 0) {
            rc = 1;
            continue;
        }
        mode_t mode;
        if (m == "+x" || m == "a+x")
            mode = (st.st_mode & 07777) | 0111;
        else if (m == "-x" || m == "a-x")
            mode = (st.st_mode & 07777) & ~0111;
        else {
            char *end = nullptr;
            unsigned long v = std::strtoul(m.c_str(), &end, 8);
            // Trailing characters or a value above 07777 refuse the command. The mode is the same
            // for every operand, so this happens before the first change.
            if (m.empty() || *end || v > 07777)
                return 1;
            mode = static_cast<mode_t>(v);
        }
        if (chmod(p.c_str(), mode) != 0)
            rc = 1;
    }
    return rc;
}

int do_mkdir(const std::vector<std::string> &args)
{
    bool parents = false;
    int rc = 0;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "-p") {
            parents = true;
            continue;
        }
        std::string p = dev_path(args[i]);
        if (!parents) {
            if (mkdir(p.c_str(), 0755) != 0)
                rc = 1;
            continue;
        }
        // Makes the prefixes shortest first, since mkdir needs the parent: for a/b first a, then
        // a/b. The search starts at the length of the device's "/" path, so directories above the
        // root are not created. A prefix that already exists is no error.
        for (size_t k = orva_path("/").size(); k <= p.size(); k++) {
            if (k == p.size() || p[k] == '/') {
                std::string part = p.substr(0, k);
                if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                    rc = 1;
            }
        }
    }
    return rc;
}

// The name the module list uses: no directory, no ".ko", and "-" turned into "_", so that a file
// name and a module name meet. "/lib/my-drv.ko" gives "my_drv".
std::string module_name(const std::string &arg)
{
    std::string n = arg.substr(arg.rfind('/') == std::string::npos ? 0 : arg.rfind('/') + 1);
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".ko") == 0)
        n.resize(n.size() - 3);
    for (char &c : n) {
        if (c == '-')
            c = '_';
    }
    return n;
}

// Reads to the end rather than asking for a size, since files of the host's /proc report none. A
// file that cannot be opened gives the same empty string as an empty one, which callers take as
// "no entries".
std::string read_file(const std::string &path)
{
    std::string s;
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

bool write_file(const std::string &path, const std::string &text, bool append)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0)
        return false;
    ssize_t w = write(fd, text.data(), text.size());
    // A short write counts as a failure and is not continued. The close comes first in the
    // expression so that it happens whatever the write returned.
    bool ok = close(fd) == 0 && w == static_cast<ssize_t>(text.size());
    return ok;
}

// Held over the whole read, change and write of the module list, and by its other readers. It is
// not recursive: do not call wifi_driver_listed with it held.
std::mutex g_modules_lock;

// "insmod FILE PARAMS...", "rmmod NAME": the list of loaded modules only.
int do_modules(const std::vector<std::string> &args, bool load)
{
    if (args.size() < 2)
        return 1;
    std::lock_guard<std::mutex> g(g_modules_lock);
    std::string path = orva_path(DEVCMD_MODULES_PATH);
    // The list's write needs its directory; an error here shows up when the file is written.
    std::vector<std::string> a = {"mkdir", "-p", "/proc"};
    do_mkdir(a);
    std::string list = read_file(path), name = module_name(args[1]), kept;
    bool found = false;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t e = list.find('\n', pos);
        std::string l = list.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        pos = e == std::string::npos ? list.size() : e + 1;
        // The space belongs to the comparison: without it "foo" would also match the line of
        // "foobar".
        if (l.compare(0, name.size() + 1, name + " ") == 0) {
            found = true;
            if (load)
                kept += l + "\n";
        } else if (!l.empty()) {
            kept += l + "\n";
        }
    }
    if (load) {
        // Loading a listed module or removing an unlisted one leaves before the write, so the file
        // stays as it was.
        if (found)
            return 1;   // "File exists"
        // The fields after the name are the same for every module; the code here looks only at the
        // name, and lsmod prints the line whole.
        kept += name + " 16384 0 - Live 0x00000000\n";
    } else if (!found) {
        return 1;
    }
    return write_file(path, kept, false) ? 0 : 1;
}


// ---- the Wi-Fi chip's programs and interfaces

// The Wi-Fi interfaces exist only while the chip's driver module is listed:
// that is when the device's driver creates them.
bool wifi_driver_listed()
{
    std::lock_guard<std::mutex> g(g_modules_lock);
    std::string list = read_file(orva_path(DEVCMD_MODULES_PATH));
    // The first line has no newline before it, hence the separate test at position 0. The trailing
    // space keeps longer names from matching.
    return list.compare(0, 7, "8192eu ") == 0 || list.find("\n8192eu ") != std::string::npos;
}

// The socket carries no traffic; it is only the handle that interface ioctls need. The caller
// closes it.
int if_socket()
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// On success *ifr holds the name and the interface's flags, which do_ifconfig goes on to use. The
// length test leaves room for the terminator that the memset provides, and later copies of the
// same name rely on it.
bool if_present(int fd, const std::string &name, struct ifreq *ifr)
{
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    if (name.compare(0, 4, "wlan") == 0 && !wifi_driver_listed())
        return false;
    std::memset(ifr, 0, sizeof *ifr);
    std::memcpy(ifr->ifr_name, name.c_str(), name.size());
    return orva_net_ioctl(fd, SIOCGIFFLAGS, ifr) == 0;
}

std::string ip_text(const struct sockaddr &sa)
{
    char b[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in &>(sa).sin_addr, b, sizeof b);
    return b;
}

// Copies the name without a length check, so it must be one that if_present has accepted.
// inet_pton takes dotted decimal only: a host name or an unknown word returns false before any
// ioctl.
bool set_ip(int fd, const std::string &name, unsigned long req, const std::string &text)
{
    struct ifreq ifr {};
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &sin->sin_addr) != 1)
        return false;
    return orva_net_ioctl(fd, req, &ifr) == 0;
}

// "ifconfig NAME": the interface's lines as busybox prints them (what the
// callers grep: "addr:", "RUNNING", "MTU:"). "ifconfig NAME [ADDR] [netmask
// M] [mtu N] [up|down]": the changes, by ioctl (nothing outside a test's
// namespace, see netsafe.h).
int do_ifconfig(const std::vector<std::string> &args, std::string &text)
{
    if (args.size() < 2)
        return 1;
    const std::string &name = args[1];
    int fd = if_socket();
    if (fd < 0)
        return 1;
    struct ifreq ifr;
    // The message joins the command's ordinary output, so a caller that captures the output sees
    // it too.
    if (!if_present(fd, name, &ifr)) {
        close(fd);
        text += "ifconfig: " + name + ": error fetching interface information: Device not found\n";
        return 1;
    }
    // Kept aside because flags, addresses and MTU share one union in ifreq. For the same reason
    // each query below starts from a fresh copy of ifr: the previous answer has overwritten the
    // fields.
    short flags = ifr.ifr_flags;
    int rc = 0;
    if (args.size() == 2) {
        char line[256];
        struct ifreq q = ifr;
        std::string hw = "00:00:00:00:00:00";
        if (orva_net_ioctl(fd, SIOCGIFHWADDR, &q) == 0) {
            const unsigned char *m = reinterpret_cast<const unsigned char *>(q.ifr_hwaddr.sa_data);
            std::snprintf(line, sizeof line, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
            hw = line;
        }
        // Pads the name to ten columns: "wlan0" gets five spaces. A name of ten or more still gets
        // one.
        text += name + std::string(name.size() < 10 ? 10 - name.size() : 1, ' ') + "Link encap:Ethernet  HWaddr " + hw +
                "\n";
        q = ifr;
        if (orva_net_ioctl(fd, SIOCGIFADDR, &q) == 0) {
            std::string addr = ip_text(q.ifr_addr);
            q = ifr;
            std::string mask = orva_net_ioctl(fd, SIOCGIFNETMASK, &q) == 0 ? ip_text(q.ifr_netmask) : "0.0.0.0";
            text += "          inet addr:" + addr + "  Mask:" + mask + "\n";
        }
        q = ifr;
        int mtu = orva_net_ioctl(fd, SIOCGIFMTU, &q) == 0 ? q.ifr_mtu : 0;
        std::snprintf(line, sizeof line, "          %s%sMULTICAST  MTU:%d  Metric:1\n", (flags & IFF_UP) ? "UP " : "",
                      (flags & IFF_RUNNING) ? "RUNNING " : "", mtu);
        text += line;
        close(fd);
        return 0;
    }
    // Changes are applied from left to right and stop at the first failure; those already made
    // stay in force.
    for (size_t i = 2; i < args.size() && rc == 0; i++) {
        const std::string &a = args[i];
        struct ifreq q {};
        std::memcpy(q.ifr_name, name.c_str(), name.size());
        if (a == "up" || a == "down") {
            if (orva_net_ioctl(fd, SIOCGIFFLAGS, &q) != 0) {
                rc = 1;
                break;
            }
            // Changes one bit of the flags just read; writing IFF_UP alone would clear the others.
            q.ifr_flags = a == "up" ? (q.ifr_flags | IFF_UP) : (q.ifr_flags & ~IFF_UP);
            rc = orva_net_ioctl(fd, SIOCSIFFLAGS, &q) == 0 ? 0 : 1;
        } else if (a == "mtu" && i + 1 < args.size()) {
            q.ifr_mtu = std::atoi(args[++i].c_str());
            rc = orva_net_ioctl(fd, SIOCSIFMTU, &q) == 0 ? 0 : 1;
        } else if (a == "netmask" && i + 1 < args.size()) {
            rc = set_ip(fd, name, SIOCSIFNETMASK, args[++i]) ? 0 : 1;
        } else {
            // Any other word is tried as an address. A closing "mtu" or "netmask" without its
            // value lands here as well and fails to parse.
            rc = set_ip(fd, name, SIOCSIFADDR, a) ? 0 : 1;
            // An address of its own class's mask, as ifconfig does; "0.0.0.0"
            // clears the address.
            if (rc == 0 && a != "0.0.0.0") {
                struct in_addr in {};
                inet_pton(AF_INET, a.c_str(), &in);
                uint32_t h = ntohl(in.s_addr);
                const char *mask = h < 0x80000000u ? "255.0.0.0" : h < 0xC0000000u ? "255.255.0.0" : "255.255.255.0";
                bool given = false;
                // A netmask further along the line is set on a later turn of the outer loop, so
                // the default is left out then.
                for (size_t k = i + 1; k < args.size(); k++)
                    given |= args[k] == "netmask";
                if (!given)
                    set_ip(fd, name, SIOCSIFNETMASK, mask);
            }
        }
    }
    close(fd);
    return rc;
}

// "brctl addif BR IF", "brctl delif BR IF".
int do_brctl(const std::vector<std::string> &args)
{
    if (args.size() != 4 || (args[1] != "addif" && args[1] != "delif"))
        return 1;
    int fd = if_socket();
    if (fd < 0)
        return 1;
    struct ifreq ifr;
    int rc = 1;
    if (if_present(fd, args[3], &ifr)) {
        struct ifreq idx = ifr;
        // The bridge ioctls take the bridge by name and the port by index, so the port's index is
        // looked up first and put into a second request.
        if (orva_net_ioctl(fd, SIOCGIFINDEX, &idx) == 0 && args[2].size() < IFNAMSIZ) {
            struct ifreq br {};
            std::memcpy(br.ifr_name, args[2].c_str(), args[2].size());
            br.ifr_ifindex = idx.ifr_ifindex;
            rc = orva_net_ioctl(fd, args[1] == "addif" ? SIOCBRADDIF : SIOCBRDELIF, &br) == 0 ? 0 : 1;
        }
    } else if (!orva_netns_enabled()) {
        rc = 0;   // nothing to change off the device
    }
    close(fd);
    return rc;
}

// The daemons the device starts and the pid files they were told to write:
// "kill" and "killall" reach only these, never a process of the host by
// name or number.
std::mutex g_daemons_lock;
// Keeps the pid file's path, not a pid: the file is read again at each use, so a daemon that
// rewrites it is still found. g_daemons_lock guards this list and g_children.
std::vector<std::pair<std::string, std::string>> g_daemons;   // name, pid file (host path)

// The kernel cuts this name to 15 characters, so callers compare it with the first 15 of the
// daemon's name.
std::string proc_comm(pid_t pid)
{
    std::string c = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

pid_t pid_in_file(const std::string &path)
{
    std::string t = read_file(path);
    long v = std::strtol(t.c_str(), nullptr, 10);
    // 0 stands for a missing, empty or unreadable number. The bound, 4194304, is the highest pid
    // limit of 64-bit Linux.
    return v > 0 && v < (1L << 22) ? static_cast<pid_t>(v) : 0;
}

// The list lives in the root too, so a camera restarted on the same root
// still reaches the daemons its previous run left.
#define DEVCMD_DAEMONS_PATH "/tmp/.orva_devcmd_daemons"

// The caller holds g_daemons_lock. The file is read once per root: when the root's path changes,
// the list in memory is dropped and loaded from the new place.
void load_daemons_locked()
{
    static std::string loaded_for;
    std::string path = orva_path(DEVCMD_DAEMONS_PATH);
    if (loaded_for == path)
        return;
    loaded_for = path;
    g_daemons.clear();
    std::string text = read_file(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        std::string l = text.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        pos = e == std::string::npos ? text.size() : e + 1;
        // Splits at the first space, so a pid file's path may contain spaces of its own.
        size_t sp = l.find(' ');
        if (sp != std::string::npos && sp > 0)
            g_daemons.emplace_back(l.substr(0, sp), l.substr(sp + 1));
    }
}

// Accepts "-P FILE" and "-PFILE" and records the first one found. A daemon started without the
// option is not listed here. A pair already known is not appended again, so restarting a daemon
// does not grow the file.
void note_daemon(const std::string &name, const std::vector<std::string> &args)
{
    for (size_t i = 1; i < args.size(); i++) {
        std::string pidfile;
        if (args[i] == "-P" && i + 1 < args.size())
            pidfile = args[i + 1];
        else if (args[i].compare(0, 2, "-P") == 0 && args[i].size() > 2)
            pidfile = args[i].substr(2);
        if (pidfile.empty())
            continue;
        std::lock_guard<std::mutex> g(g_daemons_lock);
        load_daemons_locked();
        for (auto &d : g_daemons) {
            if (d.first == name && d.second == pidfile)
                return;
        }
        g_daemons.emplace_back(name, pidfile);
        write_file(orva_path(DEVCMD_DAEMONS_PATH), name + " " + pidfile + "\n", true);
        return;
    }
}

// The camera's own daemon with this pid, or "" when it is none of them.
std::string own_daemon(pid_t pid)
{
    std::lock_guard<std::mutex> g(g_daemons_lock);
    load_daemons_locked();
    for (auto &d : g_daemons) {
        // Both tests are needed: a pid file can outlive its daemon, and the number may by then
        // belong to some other process with another name.
        if (pid_in_file(d.second) == pid && proc_comm(pid) == d.first.substr(0, 15))
            return d.first;
    }
    return {};
}

// Understands an optional -9 and exactly one pid; other signals are refused. Detached children are
// not looked up here, only daemons with a pid file.
int do_kill(const std::vector<std::string> &args)
{
    int sig = SIGTERM;
    size_t i = 1;
    if (i < args.size() && args[i] == "-9") {
        sig = SIGKILL;
        i++;
    }
    if (i + 1 != args.size())
        return 1;
    char *end = nullptr;
    long v = std::strtol(args[i].c_str(), &end, 10);
    // Zero and negative numbers must not reach kill(), where they address process groups.
    if (v <= 0 || *end || own_daemon(static_cast<pid_t>(v)).empty())
        return 1;
    return kill(static_cast<pid_t>(v), sig) == 0 ? 0 : 1;
}

// The programs a line detached ("... &") that still run, by pid and name:
// our own children, so "killall NAME" and the end of the process reach
// them as they reach the daemons.
std::vector<std::pair<pid_t, std::string>> g_children;

// Stores the name without its directory, because killall is given the bare name.
void note_child(pid_t pid, const std::string &program)
{
    std::lock_guard<std::mutex> g(g_daemons_lock);
    g_children.emplace_back(pid, program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1));
}

// Called once the child has been reaped; from then on its number may be given to a new process and
// must not be signalled.
void forget_child(pid_t pid)
{
    std::lock_guard<std::mutex> g(g_daemons_lock);
    for (size_t i = 0; i < g_children.size(); i++) {
        if (g_children[i].first == pid) {
            g_children.erase(g_children.begin() + static_cast<long>(i));
            return;
        }
    }
}

// A process that has ended, whether or not its parent has reaped it yet
// (a daemon's parent is not us).
bool process_gone(pid_t pid)
{
    std::string st = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The line reads "42 (name) Z 1 ...", with the state two characters after the closing
    // parenthesis. The search runs from the back because the name may contain parentheses itself.
    // An empty text means that the process no longer exists.
    size_t paren = st.rfind(')');
    return st.empty() || (paren != std::string::npos && paren + 2 < st.size() &&
                          (st[paren + 2] == 'Z' || st[paren + 2] == 'X'));
}

// The live processes this layer started, by name ("" for all of them).
std::vector<pid_t> own_processes(const std::string &name)
{
    std::vector<pid_t> pids;
    std::lock_guard<std::mutex> g(g_daemons_lock);
    load_daemons_locked();
    for (auto &d : g_daemons) {
        // A name that does not match gives 0 without opening the pid file.
        pid_t p = name.empty() || d.first == name ? pid_in_file(d.second) : 0;
        if (p > 0 && proc_comm(p) == d.first.substr(0, 15))
            pids.push_back(p);
    }
    // One that has ended is left out even before its waiter has reaped it.
    for (auto &c : g_children) {
        if ((name.empty() || c.second == name) && !process_gone(c.first))
            pids.push_back(c.first);
    }
    return pids;
}

// Takes one name and no options. Returns 0 as soon as one process could be signalled, and does not
// wait for it to end.
int do_killall(const std::vector<std::string> &args)
{
    if (args.size() != 2)
        return 1;
    std::vector<pid_t> pids = own_processes(args[1]);
    int rc = 1;
    for (pid_t p : pids) {
        if (kill(p, SIGTERM) == 0)
            rc = 0;
    }
    return rc;
}

// ---- programs

std::string host_program(const char *name)
{
    // Looks in fixed directories, so the process's PATH has no say in which program runs.
    for (const char *dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return {};
}

// The device program of argv[0]: its path under the root, or "" with the
// status to answer.
std::string device_program(const std::string &name, int *status)
{
    std::vector<std::string> cands;
    // A path must be absolute on the device; "./x" counts as not found. A bare name is searched
    // for in the device's four program directories.
    if (name.find('/') != std::string::npos) {
        if (name[0] != '/') {
            *status = 127;
            return {};
        }
        cands.push_back(orva_path(name));
    } else {
        for (const char *dir : {"/sbin/", "/usr/sbin/", "/bin/", "/usr/bin/"})
            cands.push_back(orva_path(std::string(dir) + name));
    }
    for (const std::string &c : cands) {
        struct stat st;
        if (stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // The first regular file decides: if it is not executable the answer is 126, and later
        // directories are not tried. 126 and 127 are the shell's codes for "cannot run" and "not
        // found".
        if (access(c.c_str(), X_OK) != 0) {
            *status = 126;
            return {};
        }
        return c;
    }
    *status = 127;
    return {};
}

// Reaps the child and gives its exit code, or 128 plus the signal that ended it, as a shell does:
// SIGKILL, 9, gives 137. A signal arriving here only restarts the wait.
int wait_status(pid_t pid)
{
    int st;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

// Runs `path` with `args` (args[0] as the program's name). out_fd >= 0: its
// standard output; capture: collected into *captured. detach: not waited for.
int spawn(const std::string &path, const std::vector<std::string> &args, int out_fd, std::string *captured,
          bool detach)
{
    // The pointers lead into the strings of args, which must stay unchanged until posix_spawn has
    // returned.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A device program reads nothing; and a process started without a
    // standard input must not hand its daemons a free descriptor 0 (a
    // daemon's first socket would take it, and daemonizing closes it).
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int pfd[2] = {-1, -1};
    if (captured) {
        // Both ends close on exec. The copy that dup2 makes at descriptor 1 does not, so the child
        // keeps that one alone.
        if (pipe2(pfd, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&fa);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&fa, pfd[1], 1);
    } else if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    }
    std::string root = orva_root();
    // Relative paths in the arguments then resolve at the device's root.
    if (!root.empty())
        posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
    pid_t pid;
    int err = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end has to go before reading, or the loop below would never
    // see the end of the output.
    if (pfd[1] >= 0)
        close(pfd[1]);
    if (err != 0) {
        if (pfd[0] >= 0)
            close(pfd[0]);
        return err == ENOENT ? 127 : 126;
    }
    // Reads to the end before waiting: a child that fills the pipe would otherwise block while we
    // wait for its exit. The end comes when the last process holding the write end closes it.
    if (captured) {
        char buf[4096];
        ssize_t n;
        while ((n = read(pfd[0], buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            captured->append(buf, static_cast<size_t>(n));
        }
        close(pfd[0]);
    }
    // Capturing rules out detaching. The thread's wait reaps the child, so it leaves no zombie and
    // its entry goes away; the 0 returned means "started", not "succeeded".
    if (detach && !captured) {
        note_child(pid, args[0]);
        std::thread([pid] {
            wait_status(pid);
            forget_child(pid);
        }).detach();
        return 0;
    }
    return wait_status(pid);
}

void end_at_exit()
{
    orva_devcmd_end_daemons(DEVCMD_END_WAIT_MS);
}

// The process does not end before what it started: the first daemon or
// detached program arms that.
void arm_end_at_exit()
{
    // Many threads may start programs; the handler is still registered once. atexit handlers run
    // on exit() or a return from main, not when a signal kills the process.
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(end_at_exit); });
}

// One command (no operators). out: where its output goes (captured when
// non-null, else the process's standard output or out_fd).
int run_command(std::vector<std::string> args, std::string *out, int out_fd, bool detach)
{
    // Built-ins gather their output in text, which is delivered at the bottom; programs write
    // through spawn and return from their own branch. The detach flag matters only to programs, so
    // a built-in runs to its end here.
    if (args.empty())
        return -1;
    const std::string &cmd = args[0];
    std::string text;
    int rc;
    if (cmd == "reboot" || cmd == "/sbin/reboot") {
        orva_reboot("reboot");
    } else if (cmd == "poweroff" || cmd == "halt") {
        orva_poweroff(cmd.c_str());
    } else if (cmd == "echo") {
        bool nl = true;
        size_t i = 1;
        // Leading -n and -e are options, in any number; from the first other word on, all is
        // printed.
        for (; i < args.size() && (args[i] == "-n" || args[i] == "-e"); i++)
            nl = nl && args[i] != "-n";
        for (size_t k = i; k < args.size(); k++)
            text += (k > i ? " " : "") + args[k];
        if (nl)
            text += "\n";
        rc = 0;
    } else if (cmd == "touch") {
        rc = do_touch(args);
    } else if (cmd == "rm") {
        rc = do_rm(args);
    } else if (cmd == "chmod") {
        rc = do_chmod(args);
    } else if (cmd == "mkdir") {
        rc = do_mkdir(args);
    } else if (cmd == "sync") {
        rc = 0;
    } else if (cmd == "sleep") {
        double secs = args.size() > 1 ? std::atof(args[1].c_str()) : 0;
        // Zero, negative and unparsable times, and those above 60 seconds, return at once with 0.
        if (secs > 0 && secs <= 60)
            usleep(static_cast<useconds_t>(secs * 1e6));
        rc = 0;
    } else if (cmd == "cat") {
        rc = 0;
        for (size_t i = 1; i < args.size(); i++) {
            std::string p = dev_path(args[i]);
            if (access(p.c_str(), R_OK) != 0) {
                rc = 1;
                continue;
            }
            text += read_file(p);
        }
    } else if (cmd == "mv") {
        rc = args.size() == 3 && std::rename(dev_path(args[1]).c_str(), dev_path(args[2]).c_str()) == 0 ? 0 : 1;
    } else if (cmd == "ifconfig") {
        rc = do_ifconfig(args, text);
    } else if (cmd == "brctl") {
        rc = do_brctl(args);
    } else if (cmd == "kill") {
        rc = do_kill(args);
    } else if (cmd == "killall" || (cmd == "busybox" && args.size() > 1 && args[1] == "killall")) {
        // Drops "busybox", so do_killall sees the name at the same index either way.
        std::vector<std::string> a(args.begin() + (cmd == "busybox" ? 1 : 0), args.end());
        rc = do_killall(a);
    } else if (cmd == "insmod" || cmd == "rmmod") {
        rc = do_modules(args, cmd == "insmod");
    } else if (cmd == "lsmod") {
        // Reads under the lock so as not to meet the list half rewritten.
        std::lock_guard<std::mutex> g(g_modules_lock);
        text = "Module                  Size  Used by\n" + read_file(orva_path(DEVCMD_MODULES_PATH));
        rc = 0;
    } else if (cmd == "tar" || cmd == "busybox" || cmd == "tftp") {
        // Host programs that change nothing outside the root.
        if (cmd == "busybox") {
            // Of busybox's programs only tftp is run here, killall having been taken above; the
            // rest answer 127.
            if (args.size() < 2 || args[1] != "tftp")
                return 127;
            args.erase(args.begin());
        }
        std::string prog = host_program(cmd == "tar" ? "tar" : "busybox");
        if (prog.empty())
            return 127;
        std::vector<std::string> a = {cmd == "tar" ? "tar" : "busybox"};
        if (cmd != "tar")
            a.push_back("tftp");
        // Absolute arguments are moved under the root. Relative ones and options pass unchanged;
        // spawn's change of directory places the relative paths.
        for (size_t i = 1; i < args.size(); i++)
            a.push_back(args[i][0] == '/' ? orva_path(args[i]) : args[i]);
        return spawn(prog, a, out_fd, out, detach);
    } else {
        int status = 127;
        std::string prog = device_program(cmd, &status);
        bool daemon = cmd == "hostapd" || cmd == "wpa_supplicant";
        // The Wi-Fi daemons: the root's own stand-in first, else the host's,
        // which only ever run in a test's network namespace.
        if (prog.empty() && daemon && status == 127 && orva_netns_enabled())
            prog = host_program(cmd.c_str());
        if (prog.empty())
            return status;
        // Noted before the start, so killall can find the daemon as soon as its pid file is
        // written. If the start fails, a missing pid file reads as 0 and matches nothing.
        if (daemon)
            note_daemon(cmd, args);
        if (daemon || detach)
            arm_end_at_exit();
        return spawn(prog, args, out_fd, out, detach);
    }
    if (out)
        *out += text;
    else if (!text.empty()) {
        int fd = out_fd >= 0 ? out_fd : 1;
        ssize_t w = write(fd, text.data(), text.size());
        (void)w;
    }
    return rc;
}

int run_line(const char *line, std::string *captured)
{
    if (!line)
        return -1;
    // Logged before parsing, so refused lines are on record too.
    log_line(line);
    std::vector<Tok> toks;
    if (!tokenize(line, toks))
        return -1;
    bool detach = false;
    // Only an "&" at the very end detaches; elsewhere it is refused below.
    if (!toks.empty() && toks.back().op && toks.back().text == "&") {
        detach = true;
        toks.pop_back();
    }
    // Stages split at "|"; redirections.
    std::vector<std::vector<std::string>> stages(1);
    std::string redirect;
    bool append = false;
    for (size_t i = 0; i < toks.size(); i++) {
        const Tok &t = toks[i];
        if (!t.op) {
            stages.back().push_back(t.text);
            continue;
        }
        if (t.text == "|") {
            stages.emplace_back();
        } else if (t.text == ">" || t.text == ">>") {
            // The target must be a word, and a second redirection is refused.
            if (i + 1 >= toks.size() || toks[i + 1].op || !redirect.empty())
                return -1;
            redirect = toks[++i].text;
            append = t.text == ">>";
        } else if (t.text == "2>") {
            // Only the quiet form: errors stay in the process's log otherwise.
            if (i + 1 >= toks.size() || toks[i + 1].op || toks[i + 1].text != "/dev/null")
                return -1;
            i++;
        } else if (t.text == "2>&1") {
            // Errors go to the process's log all the same.
        } else {
            // "&&", "||", ";", "<", backquotes and "$(" end up here. Nothing has run yet, so a
            // line is never carried out in part because of its syntax.
            return -1;
        }
    }
    if (stages.size() > 2)
        return -1;
    // Also catches a blank line, whose single stage is empty.
    for (auto &s : stages) {
        if (s.empty())
            return -1;
    }
    if (stages.size() == 2) {
        // "A | grep [-q] B": the lines of A's output that hold the text B.
        std::vector<std::string> &g = stages[1];
        std::vector<std::string> pats;
        if (g[0] != "grep")
            return -1;
        // Each word other than -q counts as a pattern, and there must be exactly one, so "grep -i
        // x" is refused. The pattern is plain text, not an expression: a dot matches a dot.
        for (size_t i = 1; i < g.size(); i++) {
            if (g[i] != "-q")
                pats.push_back(g[i]);
        }
        if (pats.size() != 1 || !redirect.empty())
            return -1;
        // "grep B" has 2 words, 1 + 1; "grep -q B" has 3, so the two counts differ.
        bool quiet = pats.size() + 1 != g.size();
        std::string out;
        int rc = run_command(stages[0], &out, -1, false);
        // The first stage's status gets through only when that command could not be run; otherwise
        // the search decides the result.
        if (orva_devcmd_not_run(rc))
            return rc;
        // What grep prints: the lines that hold the text.
        bool found = false;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t e = out.find('\n', pos);
            // The line includes its newline. A last line without one gets it added, as grep does.
            size_t end = e == std::string::npos ? out.size() : e + 1;
            if (std::string_view(out).substr(pos, end - pos).find(pats[0]) != std::string_view::npos) {
                found = true;
                if (captured && !quiet) {
                    captured->append(out, pos, end - pos);
                    if (out[end - 1] != '\n')
                        captured->push_back('\n');
                }
            }
            pos = end;
        }
        return found ? DEVCMD_MATCH : DEVCMD_NO_MATCH;
    }
    if (!redirect.empty()) {
        // No file is opened under the root for this; the output goes into a string that is
        // dropped.
        if (redirect == "/dev/null") {
            std::string sink;
            return run_command(stages[0], &sink, -1, false);
        }
        std::string path = dev_path(redirect);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
        if (fd < 0)
            return 1;
        int rc = run_command(stages[0], nullptr, fd, detach);
        // A detached program has its own copy of the descriptor, so closing ours does not cut off
        // its output.
        close(fd);
        return rc;
    }
    return run_command(stages[0], captured, -1, detach && !captured);
}

} // namespace

extern "C" int orva_devcmd_end_daemons(int wait_ms)
{
    std::vector<pid_t> pids = own_processes("");
    for (pid_t p : pids)
        kill(p, SIGTERM);
    // Politely first, then for sure; bounded either way, the monitor's own
    // patience is longer.
    for (int round = 0; round < 2 && !pids.empty(); round++) {
        int ms = round == 0 ? (wait_ms > 0 ? wait_ms : 0) : 1000;
        uint64_t end = orva_get_us() + static_cast<uint64_t>(ms) * 1000;
        for (;;) {
            std::vector<pid_t> left;
            // Looks at /proc instead of using waitpid, since a daemon is not our child and the
            // children have their own waiting threads.
            for (pid_t p : pids) {
                if (!process_gone(p))
                    left.push_back(p);
            }
            pids.swap(left);
            if (pids.empty() || orva_get_us() >= end)
                break;
            usleep(10 * 1000);
        }
        if (round == 0) {
            for (pid_t p : pids)
                kill(p, SIGKILL);
        }
    }
    // The number still alive after both rounds; 0 when all have ended.
    return static_cast<int>(pids.size());
}

// Negative for a refused line, 126 or 127 for a program that could not be started. A program that
// itself exits with 126 or 127 cannot be told apart.
extern "C" int orva_devcmd_not_run(int rc)
{
    return rc < 0 || rc == 126 || rc == 127;
}

extern "C" int orva_devcmd(const char *line)
{
    return run_line(line, nullptr);
}

extern "C" int orva_devcmd_read(const char *line, char *out, size_t size)
{
    std::string text;
    int rc = run_line(line, &text);
    if (out && size > 0) {
        // Cuts the text to size - 1 characters and terminates it: with size 8, eight characters of
        // output keep seven. A refused line gives an empty string. Without a buffer the command
        // still runs.
        size_t n = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return rc;
}

extern "C" int orva_devcmd_argv(const char *const argv[], int detach)
{
    if (!argv || !argv[0])
        return -1;
    std::vector<std::string> args;
    std::string line;
    for (size_t i = 0; argv[i]; i++) {
        args.push_back(argv[i]);
        // Quoted for the log only. The arguments go to run_command as they are, so ">" or "|" in
        // one is plain text and not an operator.
        line += (i ? " " : "") + quote_arg(argv[i]);
    }
    log_line(line + (detach ? " &" : ""));
    return run_command(args, nullptr, -1, detach != 0);
}

extern "C" int orva_devcmd_argv_read(const char *const argv[], char *out, size_t size)
{
    if (!argv || !argv[0])
        return -1;
    std::vector<std::string> args;
    std::string line;
    for (size_t i = 0; argv[i]; i++) {
        args.push_back(argv[i]);
        line += (i ? " " : "") + quote_arg(argv[i]);
    }
    log_line(line);
    std::string text;
    // The status is the command's own, whether or not its output fitted the buffer.
    int rc = run_command(args, &text, -1, false);
    if (out && size > 0) {
        size_t n = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return rc;
}
