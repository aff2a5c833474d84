// Accounting of the large buffers by owner (mem_owner.h).
#include "platform/mem_owner.h"

#include <stdio.h>

#include <map>
#include <mutex>
#include <string>

namespace {

// Keeps a locked table of memory ranges, each with an owner and a length and keyed by its start
// address, and reports it as text. Adding and removing ranges advances a change counter, and the
// writer compares it with the count it last saved to skip needless writes. The text is built under
// the lock, but the file is written outside it, so slow storage does not hold up allocations.
struct Range {
    int owner;
    size_t len;
};

struct Book {
    std::mutex mu;
    std::map<uintptr_t, Range> ranges;
    // written starts at a value changes does not have, so the first write happens even with an
    // empty table.
    uint64_t changes = 0, written = UINT64_MAX;
};

Book &book()
{
    static Book *b = new Book;   // ranges may be removed during exit
    return *b;
}

} // namespace

extern "C" const char *mem_owner_name(int owner)
{
    switch (owner) {
    case MEM_OWNER_CHIP_FRAMES: return "chip_frames";
    case MEM_OWNER_CHIP_ENCODER: return "chip_encoder";
    case MEM_OWNER_STREAM_BUFFERS: return "stream_buffers";
    case MEM_OWNER_PERSON_DETECTOR: return "person_detector";
    case MEM_OWNER_CHIP_SENSOR: return "chip_sensor";
    default: return "unknown";
    }
}

extern "C" void mem_owner_add(int owner, const void *p, size_t len)
{
    // Owners outside the enum are refused here, which is what lets mem_owner_write index its
    // arrays by owner unchecked.
    if (!p || len == 0 || owner < 0 || owner >= MEM_OWNER_COUNT)
        return;
    Book &b = book();
    std::lock_guard<std::mutex> l(b.mu);
    b.ranges[(uintptr_t)p] = Range{owner, len};
    b.changes++;
}

extern "C" void mem_owner_remove(const void *p)
{
    if (!p)
        return;
    Book &b = book();
    std::lock_guard<std::mutex> l(b.mu);
    if (b.ranges.erase((uintptr_t)p))
        b.changes++;
}

extern "C" uint64_t mem_owner_bytes(int owner, uint32_t *count)
{
    Book &b = book();
    std::lock_guard<std::mutex> l(b.mu);
    uint64_t n = 0;
    uint32_t c = 0;
    for (const auto &kv : b.ranges)
        if (kv.second.owner == owner) {
            n += kv.second.len;
            c++;
        }
    if (count)
        *count = c;
    return n;
}

extern "C" int mem_owner_write(const char *path, int force)
{
    if (!path)
        return -1;
    std::string text;
    uint64_t version;
    Book &b = book();
    {
        std::lock_guard<std::mutex> l(b.mu);
        if (!force && b.written == b.changes)
            return 0;
        // The count is taken with the snapshot. A range added while the file is being written
        // leaves written behind changes, so the next call writes again.
        version = b.changes;
        uint64_t bytes[MEM_OWNER_COUNT] = {};
        uint32_t count[MEM_OWNER_COUNT] = {};
        char line[128];
        for (const auto &kv : b.ranges) {
            snprintf(line, sizeof line, "range %s %lx %zu\n", mem_owner_name(kv.second.owner), (unsigned long)kv.first,
                     kv.second.len);
            text += line;
            bytes[kv.second.owner] += kv.second.len;
            count[kv.second.owner]++;
        }
        for (int o = 0; o < MEM_OWNER_COUNT; o++) {
            snprintf(line, sizeof line, "total %s %llu %u\n", mem_owner_name(o), (unsigned long long)bytes[o], count[o]);
            text += line;
        }
    }
    // Renaming a finished file over the old one means a reader sees either the old list or the new
    // one, not half of one.
    std::string tmp = std::string(path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that it runs even after a short write; it can also report an error
    // from flushing buffered data.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        remove(tmp.c_str());
        return -1;   // tried again at the next call
    }
    std::lock_guard<std::mutex> l(b.mu);
    b.written = version;
    return 0;
}
