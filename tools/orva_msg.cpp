// orva-msg: sends one bus message, or prints the messages of some ids.
//
//   orva-msg send ID HEX       payload given as hex digits ("" for none)
//   orva-msg send ID @FILE     payload read from a file
//   orva-msg listen ID...      one line "ID LENGTH HEX" per message, until killed
//   orva-msg clock-shift SECS  moves the camera's clock by SECS (may be
//                              negative): the offset in the root's clock file,
//                              then MSG_CLOCK_RELOAD so the process reads it
//
// Ids are decimal or 0x-prefixed hex. The root is the one of ORVA_ROOT.
#include "platform/inet.h"
#include "platform/msg.h"
#include "platform/orva_time.h"
#include "platform/utils.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Exits with 64, the status the commands also use for malformed arguments; failures at run time
// give 1. Being noreturn, it lets callers go on without a return after it.
[[noreturn]] void usage()
{
    fprintf(stderr,
            "usage: orva-msg send ID HEX\n"
            "       orva-msg send ID @FILE\n"
            "       orva-msg listen ID...\n"
            "       orva-msg clock-shift SECONDS\n"
            "ID is decimal or 0x-prefixed hex\n");
    exit(64);
}

// Accepts the whole string or nothing, and writes *out only on success. The base is chosen by the
// prefix alone, so "0x1F" gives 31 and "010" is decimal 10, not octal. A bare "0x" fails the empty
// check.
bool parse_id(const char *s, uint32_t *out)
{
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (!*s)
        return false;
    // Every character is checked first because strtoull by itself would take leading blanks, a
    // sign or a second 0x, and would stop quietly at trailing junk.
    for (const char *p = s; *p; p++)
        if (base == 10 ? (*p < '0' || *p > '9') : !strchr("0123456789abcdefABCDEF", *p))
            return false;
    // strtoull sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    unsigned long long v = strtoull(s, nullptr, base);
    if (errno || v > 0xffffffffull)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Hex digits in pairs; white space between them is allowed.
bool parse_hex(const char *s, std::vector<uint8_t> *out)
{
    // Holds the first digit of a pair until the second arrives, -1 when none is waiting. For "4f",
    // hi becomes 4, then 4 << 4 | 15 pushes 79.
    int hi = -1;
    for (; *s; s++) {
        if (strchr(" \t\r\n", *s))
            continue;
        int v = hex_digit_value(*s);
        if (v < 0)
            return false;
        if (hi < 0) {
            hi = v;
        } else {
            out->push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit left without a partner makes the input invalid. An empty string passes and leaves
    // the payload empty.
    return hi < 0;
}

// Stops soon after the content passes MSG_MAX_PAYLOAD and still returns true, so the caller has to
// check the size; this keeps a huge or endless file from filling memory.
bool read_file(const char *path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    uint8_t buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out->insert(out->end(), buf, buf + n);
        if (out->size() > MSG_MAX_PAYLOAD)
            break;
    }
    // The error flag belongs to the stream, so it has to be read before fclose.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

int cmd_send(int argc, char **argv)
{
    if (argc != 2)
        usage();
    uint32_t id;
    if (!parse_id(argv[0], &id)) {
        fprintf(stderr, "orva-msg: bad id \"%s\"\n", argv[0]);
        return 64;
    }
    std::vector<uint8_t> payload;
    if (argv[1][0] == '@') {
        if (!read_file(argv[1] + 1, &payload)) {
            fprintf(stderr, "orva-msg: cannot read %s: %s\n", argv[1] + 1, strerror(errno));
            return 1;
        }
    } else if (!parse_hex(argv[1], &payload)) {
        fprintf(stderr, "orva-msg: payload is not hex digits in pairs\n");
        return 64;
    }
    // Covers both the hex and the file form.
    if (payload.size() > MSG_MAX_PAYLOAD) {
        fprintf(stderr, "orva-msg: payload larger than %d bytes\n", MSG_MAX_PAYLOAD);
        return 1;
    }
    if (msg_send(id, payload.data(), static_cast<uint32_t>(payload.size())) != 0) {
        fprintf(stderr, "orva-msg: message %u did not reach every endpoint\n", id);
        return 1;
    }
    return 0;
}

int cmd_clock_shift(int argc, char **argv)
{
    if (argc != 1)
        usage();
    const char *t = argv[0];
    const char *digits = t[0] == '-' || t[0] == '+' ? t + 1 : t;
    // Twelve digits at most keeps the value far inside long long, so strtoll cannot overflow. For
    // "-3600" the check sees "3600", while the conversion starts at the sign.
    if (!*digits || strlen(digits) > 12 || strspn(digits, "0123456789") != strlen(digits)) {
        fprintf(stderr, "orva-msg: bad seconds \"%s\"\n", t);
        return 64;
    }
    long long secs = strtoll(t, nullptr, 10);
    if (orva_clock_file_shift(secs) != 0) {
        fprintf(stderr, "orva-msg: cannot write the clock file\n");
        return 1;
    }
    // Sent only after the file is written, since the message makes the receiver read it. If
    // sending fails, the file stays changed.
    if (msg_send(MSG_CLOCK_RELOAD, nullptr, 0) != 0) {
        fprintf(stderr, "orva-msg: the reload did not reach every endpoint\n");
        return 1;
    }
    return 0;
}

// Bytes 0a ff under id 5 print as "5 2 0aff"; an empty message ends after its length, with no
// trailing space.
int print_message(uint32_t id, const void *data, uint32_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string line = std::to_string(id) + " " + std::to_string(len);
    if (len) {
        line += ' ';
        const auto *p = static_cast<const uint8_t *>(data);
        for (uint32_t i = 0; i < len; i++) {
            line += digits[p[i] >> 4];
            line += digits[p[i] & 15];
        }
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), stdout);
    // Output to a pipe is block buffered, so without the flush a reader would wait for lines
    // already received.
    fflush(stdout);
    return 0;
}

void on_signal(int fd, void *arg)
{
    (void)arg;
    // Reading the record takes the signal off the descriptor.
    signalfd_siginfo si;
    if (read(fd, &si, sizeof si) == sizeof si)
        inet_stop_loop();
}

int cmd_listen(int argc, char **argv)
{
    if (argc < 1)
        usage();
    // All ids are parsed before the bus is joined, so a bad one exits with nothing to undo.
    std::vector<uint32_t> ids;
    for (int i = 0; i < argc; i++) {
        uint32_t id;
        if (!parse_id(argv[i], &id)) {
            fprintf(stderr, "orva-msg: bad id \"%s\"\n", argv[i]);
            return 64;
        }
        ids.push_back(id);
    }
    // A signal ends the loop so the socket file goes with us.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocking keeps the default action from ending the process; the signals stay pending until
    // signalfd delivers them to the loop.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

    if (inet_init(0) != 0 || msg_box_init(0) != 0) {
        fprintf(stderr, "orva-msg: cannot join the bus: %s\n", strerror(errno));
        return 1;
    }
    // Handlers are attached before the loop starts to dispatch messages.
    for (uint32_t id : ids)
        msg_attach_handler(id, print_message);
    inet_add_socket(msg_get_fd(), msg_recv_handler, nullptr, 0);
    if (sfd >= 0)
        inet_add_socket(sfd, on_signal, nullptr, 0);
    inet_start_loop();
    // Reached only once on_signal has stopped the loop.
    msg_box_close();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    if (!strcmp(argv[1], "send"))
        return cmd_send(argc - 2, argv + 2);
    if (!strcmp(argv[1], "listen"))
        return cmd_listen(argc - 2, argv + 2);
    if (!strcmp(argv[1], "clock-shift"))
        return cmd_clock_shift(argc - 2, argv + 2);
    usage();
}
