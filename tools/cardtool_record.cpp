// orva-cardtool: recording onto a card from files, and the directory form of
// a card (a plain directory laid out as the format would, with a small
// layout for fast tests).
//
//   orva-cardtool DIR format --data-file-size BYTES --files K [--pic-files P]
//   orva-cardtool IMAGE|DIR record --video V [--video V2 ...] [--audio A]
//         [--script S] [--start UTC] [--fps F] [--loop on|off] [--blocks N]
//         [--repeat] [--audio-off] [--mic alaw|ulaw] [--stop-after-index]
//
// record builds GOP blocks as the stream buffers hold them (units with the
// 24-byte header padded to 4 bytes, frame types, UTC block times) from an
// Annex B H.264 or H.265 file (".h265"/".hevc"/".265" names H.265) and an
// 8 kHz G.711 file, and hands them to StgMod_Write with the flags of a
// script, one line per run of blocks:
//
//   COUNT [timed] [det | det=T,T...] [new] [gap=SECONDS] [jpeg=FILE]
//
// "det" without types marks a detection block without kinds; "new" sets the
// new-file request on the run's first block; "gap" moves the clock forward
// before it; "jpeg" puts the picture into the JPEG snapshot ring before it.
// Like the record thread, the tool asks for a new file when the codec
// changes, when the clock jumps back, and when the file cannot take the
// next block.
#include "tools/cardtool_record.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "media/avdm/avdm_reader.h"
#include "media/jpeg/jpeg_stream.h"
#include "media/media/nal_parse.h"
#include "platform/mi/ringbuffer.h"
#include "platform/orva_root.h"
#include "storage/card/stg_disk.h"
#include "storage/card/stg_layout.h"
#include "storage/card/stg_memidx.h"
#include "storage/card/stg_mod.h"
#include "storage/card/stm_disk_table.h"
#include "storage/card/stm_log.h"
#include "storage/record/mp4_storage.h"

namespace {

// Returns an empty vector for a file that cannot be opened, which push_jpeg treats as a failure.
std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One coded picture as a range of the mapped file; nothing is copied until append_unit builds the
// block.
struct AccessUnit {
    uint32_t off;
    uint32_t len;
    bool key;
};

// An input file, mapped: the pages of blocks already built are given back,
// so a long input does not stay resident.
struct Mapped {
    const uint8_t *p = nullptr;
    size_t size = 0;
    // End of the part whose pages were given back, always on a page boundary.
    size_t released = 0;
    int map(const std::string &path)
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        // An empty file is refused here, since mmap does not accept a length of 0.
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        void *m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        // The mapping stays valid without the descriptor.
        close(fd);
        if (m == MAP_FAILED)
            return -1;
        p = static_cast<const uint8_t *>(m);
        size = (size_t)st.st_size;
        madvise(m, size, MADV_SEQUENTIAL);
        return 0;
    }
    // Pages wholly before `upto` are no longer needed (for now).
    void release(size_t upto)
    {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        // Rounds down to a page start, so the page holding `upto` stays: with 4096-byte pages,
        // 10000 gives 8192.
        size_t end = upto / page * page;
        // Waits until more than 4 MiB have gathered, to avoid a system call per block. Giving back
        // too much costs only time: the mapping is of a file, and pages are read again when
        // touched.
        if (end > released + (4u << 20)) {
            madvise(const_cast<uint8_t *>(p) + released, end - released, MADV_DONTNEED);
            released = end;
        }
        if (upto < released)
            released = 0;   // went round again
    }
};

struct VideoInput {
    Mapped file;
    const uint8_t *data() const { return file.p; }
    std::vector<AccessUnit> aus;
    int codec;   // NAL_CODEC_H264 or NAL_CODEC_H265
};

bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Looks for a start code 00 00 01 and reads the unit type from the byte after it. In H.265 the
// type is in bits 1 to 6, and 16 to 21 are the random access pictures: 0x26 gives 19. In H.264 it
// is the low five bits, and 5 is an IDR slice: 0x65 gives 5. One such unit makes the whole access
// unit a key frame.
bool au_is_key(const uint8_t *p, uint32_t n, int codec)
{
    for (uint32_t i = 0; i + 3 < n; i++) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            uint8_t h = p[i + 3];
            if (codec == NAL_CODEC_H265) {
                int t = (h >> 1) & 0x3f;
                if (t >= 16 && t <= 21)
                    return true;
            } else if ((h & 0x1f) == 5) {
                return true;
            }
            // Together with the loop's own step this moves on by three, past the start code.
            i += 2;
        }
    }
    return false;
}

// Maps the file and cuts it into access units, which are only noted here. The codec comes from the
// file name, not the content, so a wrongly named file is parsed by the wrong rules.
int load_video(const std::string &path, VideoInput *out)
{
    if (out->file.map(path) != 0)
        return -1;
    out->codec = ends_with(path, ".h265") || ends_with(path, ".hevc") || ends_with(path, ".265") ? NAL_CODEC_H265
                                                                                                   : NAL_CODEC_H264;
    uint32_t off = 0;
    const uint32_t total = (uint32_t)out->file.size;
    while (off < total) {
        int64_t n = nal_access_unit_length(out->data() + off, total - off, out->codec);
        // Stops at the first place where no further unit is found. What was cut so far is still
        // used, and only a file without a single unit is an error.
        if (n <= 0)
            break;
        out->aus.push_back({off, (uint32_t)n, au_is_key(out->data() + off, (uint32_t)n, out->codec)});
        off += (uint32_t)n;
        out->file.release(off);
    }
    // Recording starts again at offset 0, so the count of released pages must do so too.
    out->file.released = 0;
    // The scan touched every page; the blocks read them again in turn.
    madvise(const_cast<uint8_t *>(out->file.p), out->file.size, MADV_DONTNEED);
    return out->aus.empty() ? -1 : 0;
}

// One script line: `count` blocks in a row with the same flags. `new_file`, `gap` and `jpeg` take
// effect at the first block only.
struct Run {
    uint32_t count = 0;
    bool timed = false;
    bool det = false;
    std::vector<int> types;
    bool new_file = false;
    uint32_t gap = 0;
    std::string jpeg;
};

// Reads one run per line. The first word is the count and the others are flags in any order.
// Returns -1 for a file that cannot be opened and for an unknown word.
int load_script(const std::string &path, std::vector<Run> *runs)
{
    std::ifstream in(path);
    if (!in)
        return -1;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        Run r;
        size_t pos = 0;
        bool first = true;
        while (pos < line.size()) {
            size_t end = line.find_first_of(" \t", pos);
            if (end == std::string::npos)
                end = line.size();
            std::string tok = line.substr(pos, end - pos);
            pos = end + 1;
            // Two blanks in a row give an empty word, which is skipped.
            if (tok.empty())
                continue;
            if (first) {
                r.count = (uint32_t)strtoul(tok.c_str(), nullptr, 10);
                first = false;
            } else if (tok == "timed") {
                r.timed = true;
            } else if (tok == "det") {
                r.det = true;
            } else if (tok.rfind("det=", 0) == 0) {
                r.det = true;
                std::string list = tok.substr(4);
                size_t p = 0;
                while (p < list.size()) {
                    size_t c = list.find(',', p);
                    if (c == std::string::npos)
                        c = list.size();
                    int t = atoi(list.substr(p, c - p).c_str());
                    // Later the types are used as indexes into the block's `kinds`, so numbers
                    // outside 2 to 20 are dropped. The block still counts as a detection.
                    if (t >= 2 && t <= 20)
                        r.types.push_back(t);
                    p = c + 1;
                }
            } else if (tok == "new") {
                r.new_file = true;
            } else if (tok.rfind("gap=", 0) == 0) {
                r.gap = (uint32_t)strtoul(tok.c_str() + 4, nullptr, 10);
            } else if (tok.rfind("jpeg=", 0) == 0) {
                r.jpeg = tok.substr(5);
            } else if (tok != "none") {
                fprintf(stderr, "orva-cardtool: script: unknown word %s\n", tok.c_str());
                return -1;
            }
        }
        // A run of 0 blocks is left out. The recording loop relies on this, as it takes a block
        // before it compares the count.
        if (r.count)
            runs->push_back(r);
    }
    return 0;
}

// The JPEG snapshot ring the tool fills, with a reader of its own.
ringbuffer_t *g_ring = nullptr;
ringbuffer_reader_t g_reader = 0;

// Reads the newest picture through the tool's own reader. The unit is cleared first so that the
// caller does not see leftovers of an earlier one. A unit obtained here goes back through
// ring_release.
int ring_get(ringbuffer_unit_t *unit)
{
    memset(unit, 0, sizeof *unit);
    return ringbuffer_get_latest_unit(g_reader, unit);
}

int ring_release(ringbuffer_unit_t *unit)
{
    return ringbuffer_put_unit(g_reader, unit);
}

const StgModJpegSource k_tool_source = {ring_get, ring_release};

// Puts one picture into the ring behind a header: the time in microseconds in bytes 0 to 7, the
// length in 8 to 11, then four zero bytes. Both numbers are big-endian. Returns -1 when the file
// is empty or unreadable, there is no ring, or the ring gives no buffer.
int push_jpeg(const std::string &path, uint64_t pts_us)
{
    std::vector<uint8_t> jpeg = read_file(path);
    if (jpeg.empty() || !g_ring)
        return -1;
    ringbuffer_unit_t unit;
    if (ringbuffer_get_empty_buffer(g_ring, (uint32_t)jpeg.size() + JPEG_UNIT_HEADER, &unit) != 0 || !unit.data)
        return -1;
    // The highest byte comes first: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; i++)
        unit.data[i] = (uint8_t)(pts_us >> (56 - 8 * i));
    uint32_t n = (uint32_t)jpeg.size();
    unit.data[8] = (uint8_t)(n >> 24);
    unit.data[9] = (uint8_t)(n >> 16);
    unit.data[10] = (uint8_t)(n >> 8);
    unit.data[11] = (uint8_t)n;
    memset(unit.data + 12, 0, 4);
    memcpy(unit.data + JPEG_UNIT_HEADER, jpeg.data(), n);
    unit.size = n + JPEG_UNIT_HEADER;
    return ringbuffer_push_unit(g_ring, &unit);
}

// Appends header, data and padding to the block. The length in the header is the real one, without
// padding.
void append_unit(std::vector<uint8_t> &blk, uint64_t pts, const uint8_t *p, uint32_t n, uint8_t media, uint8_t ft)
{
    size_t at = blk.size();
    // Rounds the data up to 4 bytes: 321 becomes 324. The new bytes are zero, so the padding is
    // too. The resize may move the vector, which is why the place is kept as an offset and not as
    // a pointer.
    blk.resize(at + AVDM_UNIT_HEADER_LEN + ((n + 3) & ~3u), 0);
    AvdmUnitHeader h = {pts, n, media, ft, 0};
    avdm_unit_header_write(blk.data() + at, &h);
    memcpy(blk.data() + at + AVDM_UNIT_HEADER_LEN, p, n);
}

int g_stop_after_index = 0;
uint32_t g_index_count = 0;

// Called by the mp4 storage when it writes an index; counts the writes and prints one line for
// each.
void on_index(uint32_t v, uint32_t a)
{
    g_index_count++;
    char line[128];
    int n = snprintf(line, sizeof line, "index %u file %d video %u audio %u\n", g_index_count,
                     (int)IndxMem_Get()->cur_file, v, a);
    // Goes to the descriptor directly, past the buffer of stdio, so the line is out before the
    // process may stop. A failed write is ignored.
    if (write(1, line, (size_t)n) < 0) {
    }
    if (g_stop_after_index)
        raise(SIGSTOP);
}

// Returns the value after option i and moves i onto it, so the caller's loop does not take the
// value for an option. Ends the program with status 2 when there is none.
const char *opt(const std::vector<std::string> &a, size_t &i)
{
    if (i + 1 >= a.size()) {
        fprintf(stderr, "orva-cardtool: %s needs a value\n", a[i].c_str());
        exit(2);
    }
    return a[++i].c_str();
}

} // namespace

// Lays out a small card as plain files in the mount directory. The layout is computed as for a
// real card, then the file counts are replaced by the ones asked for, the files are made, and the
// tables are written last.
int cardtool_format_dir(const std::vector<std::string> &a)
{
    uint64_t file_size = 0;
    uint32_t files = 0, pics = 1;
    // Starts at 1 because the first word is the command itself.
    for (size_t i = 1; i < a.size(); i++) {
        if (a[i] == "--data-file-size")
            file_size = strtoull(opt(a, i), nullptr, 10);
        else if (a[i] == "--files")
            files = (uint32_t)strtoul(opt(a, i), nullptr, 10);
        else if (a[i] == "--pic-files")
            pics = (uint32_t)strtoul(opt(a, i), nullptr, 10);
    }
    // Whole MiB only, at least one, and not above 32 bits, as the layout keeps the size in a
    // 32-bit field.
    if (file_size < (1u << 20) || file_size % (1u << 20) || !files || file_size > 0xFFFFFFFFull) {
        fprintf(stderr, "orva-cardtool: a directory card needs --data-file-size (whole MiB) and --files\n");
        return -1;
    }
    stm_type_param *row = stm_get_type_param(0);
    // Changes the row of the type table in memory, so the layout computed from it uses the
    // requested file size.
    row->data_file_size = (uint32_t)file_size;
    partition_info p;
    // A pretended card size with ample room: 4 data files and 1 picture file of 1 MiB give 5 * 4 +
    // 64 = 84 MiB. The counts that the layout derives from it are overwritten below.
    uint64_t total = (uint64_t)(files + pics) * file_size * 4 + 64ull * 1024 * 1024;
    if (stm_layout_compute(total, row, &p, nullptr) != 0)
        return -1;
    p.data_file_num = files;
    p.pic_file_num = pics;
    // The entries per file stay as computed, so only the total has to follow the new number of
    // files.
    p.total_event_entries = files * p.max_entries_per_file;
    p.space_info.total = p.space_info.avail = (uint64_t)files * file_size;
    p.space_info.capacity = (uint64_t)(files + pics) * file_size;
    // Must come after the last change to the structure, because the checksum covers its contents.
    stm_partition_set_crc(&p);
    std::string dir = orva_path(STM_MOUNT_DIR);
    for (uint32_t i = 0; i < files + pics; i++) {
        char name[64];
        // Data files come first, then the picture files, which are numbered from 0 again: with 4
        // data files, i = 4 is picture file 0.
        if (i < files)
            snprintf(name, sizeof name, "/xxxxxxxx_000000_" STM_FILE_PREFIX "%05u.mp4", i);
        else
            snprintf(name, sizeof name, "/" STM_FILE_PREFIX "%05u.pic", i - files);
        // Truncating to nothing and then extending gives a file of zeros at full size, without old
        // contents.
        int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, (off_t)file_size) != 0) {
            fprintf(stderr, "orva-cardtool: %s: %s\n", name, strerror(errno));
            if (fd >= 0)
                close(fd);
            return -1;
        }
        close(fd);
    }
    // Two copies of the partition table are written, then the system file. A failure in any of
    // them fails the format.
    if (Sys01Part_Create(0, &p) != 0 || Sys01Part_Create(1, &p) != 0 || SysBin_Create() != 0)
        return -1;
    printf("formatted: %u data files, %u picture files, %u event slots, %u entries a file\n", p.data_file_num,
           p.pic_file_num, p.total_event_entries, p.max_entries_per_file);
    return 0;
}

// Turns files into GOP blocks and writes them one after another on a simulated clock. It checks
// the input first, then stores the settings, opens the card, runs the loop, and closes the last
// file. `checks` runs once the card is open and stops the recording by returning non-zero.
int cardtool_record(const std::vector<std::string> &a, int (*checks)(void))
{
    std::vector<std::string> videos;
    std::string audio_path, script_path;
    uint32_t start = 1798761600, fps = 15, blocks_max = 0;
    int loop = 1, repeat = 0, audio_off = 0;
    std::string mic;
    for (size_t i = 1; i < a.size(); i++) {
        const std::string &k = a[i];
        if (k == "--video")
            videos.push_back(opt(a, i));
        else if (k == "--audio")
            audio_path = opt(a, i);
        else if (k == "--script")
            script_path = opt(a, i);
        else if (k == "--start")
            start = (uint32_t)strtoul(opt(a, i), nullptr, 10);
        else if (k == "--fps")
            fps = (uint32_t)strtoul(opt(a, i), nullptr, 10);
        else if (k == "--blocks")
            blocks_max = (uint32_t)strtoul(opt(a, i), nullptr, 10);
        else if (k == "--loop")
            loop = strcmp(opt(a, i), "off") != 0;
        else if (k == "--repeat")
            repeat = 1;
        else if (k == "--audio-off")
            audio_off = 1;
        else if (k == "--mic")
            mic = opt(a, i);
        else if (k == "--stop-after-index")
            g_stop_after_index = 1;
        else {
            fprintf(stderr, "orva-cardtool: record: unknown option %s\n", k.c_str());
            return -1;
        }
    }
    if (videos.empty() || !fps) {
        fprintf(stderr, "orva-cardtool: record needs --video\n");
        return -1;
    }
    // All inputs are loaded before the card is opened, so a bad file name leaves the card
    // untouched.
    std::vector<VideoInput> inputs(videos.size());
    for (size_t i = 0; i < videos.size(); i++) {
        if (load_video(videos[i], &inputs[i]) != 0) {
            fprintf(stderr, "orva-cardtool: %s: no access units\n", videos[i].c_str());
            return -1;
        }
    }
    Mapped audio;
    if (!audio_path.empty() && audio.map(audio_path) != 0) {
        fprintf(stderr, "orva-cardtool: cannot read %s\n", audio_path.c_str());
        return -1;
    }
    std::vector<Run> runs;
    if (!script_path.empty() && load_script(script_path, &runs) != 0) {
        fprintf(stderr, "orva-cardtool: cannot read script %s\n", script_path.c_str());
        return -1;
    }
    // Settings the store reads.
    if (!mic.empty()) {
        AudioMicrophone m;
        // The record is read, changed in one field and written back, so its other settings
        // survive. The field is cleared first so that nothing of a longer old text remains.
        // Anything other than "ulaw" selects A-law.
        if (ds_read(AUDIO_MICROPHONE_PATH, &m, sizeof m) == (int)sizeof m) {
            memset(m.encode_type, 0, sizeof m.encode_type);
            strcpy(m.encode_type, mic == "ulaw" ? "G711ulaw" : "G711alaw");
            ds_write(AUDIO_MICROPHONE_PATH, &m, sizeof m);
        }
    }
    if (audio_off) {
        uint32_t off = 0;
        ds_write("/audio_config/record_audio", &off, sizeof off);
    }
    // Comes after the settings are stored, so that the store finds them when it starts.
    if (StgMod_Init() != 0 || checks() != 0)
        return -1;
    // The size is known only once the card has been opened.
    mp4_storage_set_file_size(stm_get_index_info()->data_file_size);
    g_disk_manager->loop = (uint8_t)loop;
    StgDisk_SetMode(1);
    StgDisk_SetStatus(IndxMem_IsFull() ? STM_DISK_FULL : STM_DISK_NORMAL);
    // Recording goes on without a ring; only the pictures named in the script then fail, each with
    // a message.
    g_ring = ringbuffer_create(JPEG_RING_ID, 4u << 20, RINGBUFFER_OVERWRITE);
    if (g_ring)
        ringbuffer_attach(JPEG_RING_ID, &g_reader);
    StgMod_SetJpegSource(&k_tool_source);
    mp4_storage_set_index_hook(on_index);

    // The blocks: every GOP of the inputs in turn (again from the start with
    // --repeat), as long as the script or --blocks says.
    uint32_t script_blocks = 0;
    for (const Run &r : runs)
        script_blocks += r.count;
    // --blocks wins over the sum of the script. With neither the total is 0, meaning no limit: the
    // inputs are then taken once to their end.
    uint32_t total_blocks = blocks_max ? blocks_max : script_blocks;
    size_t input = 0, au = 0;
    uint64_t frame_no = 0;      // frames since the start, for the clock
    const uint64_t base_us = (uint64_t)start * 1000000ull;
    uint64_t gap_us = 0;        // clock moved forward by the script
    uint64_t clock_us = base_us;
    uint64_t audio_pos = 0;     // bytes of audio consumed
    uint64_t audio_us = clock_us;
    size_t run = 0;
    uint32_t in_run = 0;
    int last_codec = -1, last_ret = 0;
    uint32_t last_end = 0;
    uint32_t written = 0, full = 0, failed = 0, blocks = 0;
    std::vector<uint8_t> vblk, ablk;
    double write_cpu = 0;   // CPU seconds inside StgMod_Write
    for (;;) {
        if (total_blocks && blocks >= total_blocks)
            break;
        if (input >= inputs.size()) {
            // Repeating without a limit would never end, so --repeat has no effect unless there is
            // a total.
            if (!repeat || !total_blocks)
                break;
            input = 0;
            au = 0;
        }
        VideoInput &in = inputs[input];
        if (au >= in.aus.size()) {
            input++;
            au = 0;
            continue;
        }
        // Null without a script and after its last run, for example when --blocks asks for more
        // than the script has. Such blocks are written as plain timed ones.
        const Run *r = run < runs.size() ? &runs[run] : nullptr;
        bool run_start = r && in_run == 0;
        if (run_start && r->gap) {
            gap_us += (uint64_t)r->gap * 1000000ull;
            // The audio clock jumps along with the video clock; otherwise the loop below would
            // fill the gap with sound.
            audio_us += (uint64_t)r->gap * 1000000ull;
        }
        // Computed from the frame count and not by adding up frame lengths, so rounding does not
        // build up: at 15 frames a second, frame 1 is at 66666 microseconds and frame 15 at
        // exactly 1000000.
        clock_us = base_us + gap_us + frame_no * 1000000ull / fps;
        if (run_start && !r->jpeg.empty() && push_jpeg(r->jpeg, clock_us) != 0)
            fprintf(stderr, "orva-cardtool: cannot put %s into the ring\n", r->jpeg.c_str());
        // One GOP: from this key frame to the next.
        vblk.clear();
        uint32_t units = 0;
        uint64_t first_pts = clock_us, last_pts = clock_us;
        // Takes at least one unit before it looks for a key frame. The loop therefore moves on
        // even when an input does not start with one.
        do {
            const AccessUnit &u = in.aus[au];
            // Keeps the time of the last frame itself; clock_us already points to the next one
            // after the step below.
            last_pts = clock_us;
            append_unit(vblk, clock_us, in.data() + u.off, u.len, AVDM_MEDIA_VIDEO, u.key ? 1 : 2);
            units++;
            au++;
            frame_no++;
            clock_us = base_us + gap_us + frame_no * 1000000ull / fps;
        } while (au < in.aus.size() && !in.aus[au].key);
        // Audio of the same span, in 40 ms units (320 bytes at 8 kHz).
        ablk.clear();
        uint32_t aunits = 0;
        // Adds units until the audio has caught up with the video: 30 frames at 15 a second are 2
        // seconds, or 50 units. The size test keeps a file shorter than one unit from being read
        // past its end.
        while (audio.size >= 320 && audio_us < clock_us) {
            // Starts the audio over when less than a whole unit is left, so a short file serves a
            // long recording.
            if (audio_pos + 320 > audio.size)
                audio_pos = 0;
            append_unit(ablk, audio_us, audio.p + audio_pos, 320, AVDM_MEDIA_AUDIO, 0);
            audio_pos += 320;
            audio_us += 40000;
            aunits++;
        }
        // The block has its own copy of the data by now, so the pages before the next unit can go.
        in.file.release(au < in.aus.size() ? in.aus[au].off : in.file.size);
        if (audio.p)
            audio.release(audio_pos);
        RecGopBlock v;
        memset(&v, 0, sizeof v);
        // Block times are whole seconds, while the units keep microseconds.
        v.start_time = (uint32_t)(first_pts / 1000000ull);
        v.end_time = (uint32_t)(last_pts / 1000000ull);
        v.unit_count = units;
        v.codec = in.codec == NAL_CODEC_H265 ? 1 : 0;
        v.total = (uint32_t)vblk.size();
        v.first = vblk.data();
        if (r) {
            v.timed = r->timed;
            v.detection = r->det;
            // The index is in range because load_script keeps only the types 2 to 20.
            for (int t : r->types)
                v.kinds[t] = 1;
            v.new_file = run_start && r->new_file;
        } else {
            v.timed = 1;
        }
        v.no_detection = !v.detection;
        if (last_codec >= 0 && last_codec != v.codec) {
            printf("codec changed from %d to %d\n", last_codec, v.codec);
            v.new_file = 1;
        }
        // An equal second is no jump: short blocks that follow each other can end and start in the
        // same one.
        if (last_end > v.start_time)
            v.new_file = 1;
        // The question covers video and audio together, as both go into the same file.
        if (mp4_storage_check_file_size(units + aunits, v.total + (uint32_t)ablk.size()))
            v.new_file = 1;
        RecGopBlock ar;
        memset(&ar, 0, sizeof ar);
        ar.start_time = v.start_time;
        ar.end_time = v.end_time;
        ar.unit_count = aunits;
        ar.total = (uint32_t)ablk.size();
        // A block without audio is passed as a null pointer, here and in the call below.
        ar.first = ablk.empty() ? nullptr : ablk.data();
        struct timespec c0, c1;
        // Measures processor time of the whole process, so waiting for the disk does not count.
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
        int ret = StgMod_Write(&v, ablk.empty() ? nullptr : &ar);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
        write_cpu += (double)(c1.tv_sec - c0.tv_sec) + (double)(c1.tv_nsec - c0.tv_nsec) / 1e9;
        // Reports changes only, so a long run with the same result gives a single line.
        if (ret != last_ret)
            printf("StgMod_Write ret: %d -> %d at block %u\n", last_ret, ret, blocks);
        last_ret = ret;
        if (ret == 0)
            written++;
        else if (ret == STGMOD_FULL)
            full++;
        else
            failed++;
        last_codec = v.codec;
        last_end = v.end_time;
        blocks++;
        // After its last block a run gives way to the next, and in_run is 0 again, which marks
        // that run's start.
        if (r && ++in_run >= r->count) {
            run++;
            in_run = 0;
        }
    }
    // Stop recording: the open file's index and the events.
    if (IndxMem_HasCurrFile())
        StgMod_FinishFile(1);
    IndxMem *m = IndxMem_Get();
    printf("record: blocks %u written %u full %u failed %u index writes %u current %d used %u full %d overlap %d\n",
           blocks, written, full, failed, g_index_count, (int)m->cur_file, m->used_files, m->full,
           (int)m->overlap_status);
    printf("record: %.3f CPU s in StgMod_Write\n", write_cpu);
    mp4_storage_close();
    // The reader leaves the ring before the ring is destroyed.
    if (g_reader)
        ringbuffer_detach(&g_reader);
    if (g_ring)
        ringbuffer_destroy(g_ring);
    StgMod_SetJpegSource(nullptr);
    StgMod_Exit();
    return failed ? -1 : 0;
}

// Looks up the picture stored for the block time `start` and writes it to `out`. Returns non-zero
// when there is none or when the output file cannot be written in full.
int cardtool_read_pic(uint32_t start, const char *out, int (*checks)(void))
{
    if (StgMod_Init() != 0 || checks() != 0)
        return -1;
    StgDisk_SetMode(1);
    StgDisk_SetStatus(STM_DISK_NORMAL);
    StgPicResult res;
    int rc = StgMod_ReadPic(start, &res);
    if (rc == 0) {
        FILE *f = fopen(out, "wb");
        if (!f || fwrite(res.buf, 1, res.len, f) != res.len)
            rc = -1;
        if (f)
            fclose(f);
        printf("picture of %u: %u bytes\n", start, res.len);
        // On success the buffer belongs to the caller and is released here, also when the output
        // file could not be written.
        free(res.buf);
    } else {
        printf("no picture for %u\n", start);
    }
    StgMod_Exit();
    return rc;
}
