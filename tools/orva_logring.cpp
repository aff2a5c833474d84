// orva-logring: the log writer's stand-in. Appends records
// "<level>seconds[text" to the camera root's main log area (the log
// writer's shared ring) and tells the camera with message 95 {u32 length,
// u32 end, u32 window}.
//
//   orva-logring [-l LEVEL] [-w WINDOW] [-n COUNT] TEXT...
//
// Each TEXT becomes one record (-n repeats the texts COUNT times with a
// running number after them); the time is the camera clock's. LENGTH is the
// bytes of the records written, END the offset after them, WINDOW (default
// 4096) how far before them the reader looks for where it left off.
//
// Writer's side of the area's semaphore (System V, one semaphore, value 1
// when free): a writer takes it with -1 and gives it back with +1, each
// with SEM_UNDO; the records are written by the platform's own writer
// (msg_push_log), so this tool holds it exactly as the camera does. The
// reader in the camera takes it the same way, so neither ever sees the
// other's half-written area.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/msg.h"
#include "platform/orva_time.h"

namespace {

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: orva-logring [-l LEVEL] [-w WINDOW] [-n COUNT] TEXT...\n");
    std::exit(64);
}

// The offset of the first empty record of the area.
uint32_t area_end(const std::vector<uint8_t> &a)
{
    size_t p = 0;
    while (p < a.size() && a[p] != 0)
        p += strnlen(reinterpret_cast<const char *>(a.data() + p), a.size() - p) + 1;
    return static_cast<uint32_t>(p < a.size() ? p : a.size());
}

} // namespace

int main(int argc, char **argv)
{
    int level = 6, count = 1;
    uint32_t window = 4096;
    int c;
    while ((c = getopt(argc, argv, "l:w:n:")) != -1) {
        switch (c) {
        case 'l': level = std::atoi(optarg); break;
        case 'w': window = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 10)); break;
        case 'n': count = std::atoi(optarg); break;
        default: usage();
        }
    }
    if (optind >= argc || count < 1 || level < 0 || level > 7)
        usage();
    uint32_t length = 0;
    for (int i = 0; i < count; i++) {
        for (int a = optind; a < argc; a++) {
            std::string text = argv[a];
            if (count > 1)
                text += " " + std::to_string(i);
            char head[48];
            // "<level>seconds[" + text + its zero, as the writer makes it.
            int hn = std::snprintf(head, sizeof head, "<%d>%lld[", level, static_cast<long long>(orva_time(nullptr)));
            length += static_cast<uint32_t>(hn > 0 ? hn : 0) + static_cast<uint32_t>(text.size()) + 1;
            msg_push_log(level, "orva-logring", 0, "%s", text.c_str());
        }
    }
    std::vector<uint8_t> area(LOG_AREA_SIZE);
    if (msg_log_area_copy(0, area.data(), area.size()) != 0) {
        std::fprintf(stderr, "orva-logring: the log area cannot be read\n");
        return 1;
    }
    uint32_t msg[3] = {length, area_end(area), window};
    // A bus endpoint that does not read (another tool) misses it; the bus
    // names the one that did.
    if (msg_send(MSG_LOG_WRITTEN, msg, sizeof msg) != 0)
        std::fprintf(stderr, "orva-logring: message 95 did not reach every endpoint\n");
    return 0;
}
