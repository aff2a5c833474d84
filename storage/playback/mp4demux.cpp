// MP4Demux (see mp4demux.h).
#include "storage/playback/mp4demux.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "platform/bytes.h"
#include "storage/card/stm_log.h"

namespace {

// Tracks past the fourth are still walked by parse_moov, but with a null Track, so parse_leaf
// checks their box sizes and keeps nothing from them.
constexpr int k_max_tracks = 4;
// Bounds the stack of box ends in parse_moov, where the movie box itself takes the first place; a
// container that would need a seventeenth place fails the parse.
constexpr int k_max_depth = 16;

// MP4DemuxParse moves through these in order: top-level boxes, the movie box, choice of the start
// position, samples, end. A seek leads from ST_END back to ST_SAMPLES, while ST_FAILED has no way
// out, so each later parse call returns -1.
enum State { ST_TOP = 0, ST_MOOV = 2, ST_AFTER_MOOV = 3, ST_SAMPLES = 4, ST_END = 8, ST_FAILED = 9 };

// A sample table read through a window of at most MP4DEMUX_TABLE_WINDOW
// entries; entries are `words` big-endian u32 words each.
struct Table {
    // Set by table_header once the entry count is known to fit the box. Absence has a meaning for
    // two tables: without ctts the composition offset is 0, and without stss each sample counts as
    // a sync sample.
    bool present = false;
    uint64_t off = 0;        // file offset of entry 0
    uint32_t count = 0;
    uint32_t words = 1;
    uint32_t first = 0;      // first entry held
    // With fill at 0 no index lies inside the window, so the first table_get is forced to load.
    uint32_t fill = 0;       // entries held
    // Host-order words, allocated by MP4DemuxSetMode and freed by MP4DemuxRelease. The size is
    // fixed by the widest entry form the table can have, not by the file's count.
    uint32_t *win = nullptr;
};

// One track's description, its sample tables and the cursors into them. Samples and chunks are
// numbered from 1 and table entries from 0, hence the "- 1" in the lookups. The cursors make
// forward reading cheap; a lookup behind a cursor restarts it at the first entry.
struct Track {
    int kind = -1;           // 0 video, 1 audio
    int codec = MP4DEMUX_CODEC_NONE;
    bool sample_entry = false;
    uint32_t timescale = 0;
    uint64_t duration = 0;
    uint32_t width = 0, height = 0;
    uint64_t edit_delay = 0; // movie timescale
    // Bytes in the length prefix before each NAL unit, 1 to 4, taken from avcC or hvcC.
    uint32_t nal_len = 4;
    uint32_t ctts_version = 0;
    Table stts, ctts, stsc, stsz, stco, stss;
    // stts run cursor
    bool tc_ok = false;
    uint32_t tc_run = 0, tc_count = 0, tc_delta = 0;
    // First sample covered by run tc_run and that sample's decode start in track ticks. Both must
    // move together with tc_run, or sample_time adds its offset to the wrong base.
    uint64_t tc_s0 = 1, tc_t0 = 0;
    // ctts run cursor
    bool cc_ok = false;
    uint32_t cc_run = 0, cc_count = 0;
    int32_t cc_off = 0;
    uint64_t cc_s0 = 1;
    // stsc entry cursor
    bool sc_ok = false;
    // Entry index, its first chunk, its samples per chunk, and the first chunk of the entry after
    // it; the entry covers chunks sc_fc to sc_nfc - 1.
    uint32_t sc_e = 0, sc_fc = 0, sc_spc = 0, sc_nfc = 0;
    // First sample of entry sc_e. The table does not store it, so it has to be summed up from the
    // entries before.
    uint64_t sc_fs = 1;
    // stss cursor
    uint32_t sync_k = 0;
    // reading
    uint32_t cur = 1;        // next sample
    bool next_known = false;
    // File offset of sample cur, meaningful while next_known is true; next_chunk is the chunk
    // holding that sample.
    uint64_t next_off = 0;
    uint32_t next_chunk = 0;
    int64_t last_pts = 0;
    bool seek_reset = false;
};

// Makes a box tag printable for the log: bytes outside 0x20 to 0x7e become '?', and the terminator
// needs the fifth byte of out.
const char *tag_text(const uint8_t *t, char out[5])
{
    for (int i = 0; i < 4; i++)
        out[i] = (t[i] >= 0x20 && t[i] < 0x7f) ? (char)t[i] : '?';
    out[4] = 0;
    return out;
}

bool tag_is(const uint8_t *t, const char *s) { return memcmp(t, s, 4) == 0; }

bool tag_readable(const uint8_t *t)
{
    for (int i = 0; i < 4; i++)
        if (t[i] < 0x20 || t[i] >= 0x7f)
            return false;
    return true;
}

} // namespace

struct MP4Demux {
    uint32_t flags = 0;
    uint32_t source = 1;
    // Borrowed from the caller: MP4DemuxRelease does not close it, and it must stay open as long
    // as tables or samples are read.
    int fd = -1;
    uint64_t file_size = 0;
    int state = ST_TOP;
    uint64_t top_pos = 0;    // next top-level box
    // movie box
    uint8_t *moov_buf = nullptr;
    uint32_t moov_cap = 0;
    // File offset and length of what moov_buf holds now. A length of 0 makes moov_ensure read
    // again.
    uint64_t moov_buf_off = 0;
    uint32_t moov_buf_len = 0;
    uint64_t moov_start = 0, moov_size = 0;
    bool moov_done = false;
    uint32_t creation = 0, modification = 0, movie_timescale = 0, next_track = 0;
    uint64_t movie_duration = 0;
    Track tracks[k_max_tracks];
    int ntracks = 0;
    int video = -1, audio = -1;
    // Video samples delivered since the last audio sample; MP4DemuxGetAudioCodec stops reporting
    // audio once this passes 5.
    uint32_t video_run = 0;
    uint8_t *scratch = nullptr;
    // samples
    uint8_t *raw = nullptr;
    uint32_t raw_cap = 0;
    uint8_t *out = nullptr;
    uint32_t out_cap = 0;
    // A sample has been read and not yet taken. While it is set, MP4DemuxParse returns
    // MP4DEMUX_FULL instead of overwriting the buffers that the sample points into.
    bool pending = false;
    MP4DemuxSample sample{};
    // File offset where reading resumes after a seek; it is the reference for placing the audio
    // track near the chosen video sample.
    uint64_t resume_off = 0;
    // seek
    bool seek_pending = false;
    uint32_t seek_mode = 0, seek_seconds = 0, seek_mark = 0;
    uint32_t seek_mark_time = 0;
    // event marks
    uint32_t *marks = nullptr;
    // May be preset through MP4DemuxSetMarkCount before the marks are read, so a nonzero count
    // does not mean that marks is filled; marks_loaded tells that.
    uint32_t mark_count = 0;
    bool marks_loaded = false;
};

namespace {

// ---- file access (pread: the sample position is never moved) ----

bool read_at(MP4Demux *d, uint64_t off, void *buf, size_t len)
{
    // Compares by subtraction because off + len could wrap for offsets taken from a damaged file.
    if (off > d->file_size || len > d->file_size - off)
        return false;
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len) {
        ssize_t n = pread(d->fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        off += (uint64_t)n;
        len -= (size_t)n;
    }
    return true;
}

// ---- tables ----

int table_load(MP4Demux *d, Table &t, uint32_t i)
{
    const uint32_t esize = 4 * t.words;
    const uint32_t n = std::min<uint32_t>(MP4DEMUX_TABLE_WINDOW, t.count - i);
    // Whole entries per read. Rounding down keeps an entry from being split between two scratch
    // reads.
    const uint32_t per_block = MP4DEMUX_SCRATCH / esize;
    uint32_t done = 0;
    while (done < n) {
        uint32_t k = std::min(per_block, n - done);
        if (!read_at(d, t.off + (uint64_t)(i + done) * esize, d->scratch, (size_t)k * esize)) {
            STM_ERR("[STM]Fail to read file");
            return -1;
        }
        for (uint32_t j = 0; j < k * t.words; j++)
            t.win[(size_t)done * t.words + j] = get_be32(d->scratch + 4 * j);
        done += k;
    }
    // The window bounds change after the last block has been converted, so they describe a
    // complete load.
    t.first = i;
    t.fill = n;
    return 0;
}

// Entry i (0-based): its words into out.
int table_get(MP4Demux *d, Table &t, uint32_t i, uint32_t *out)
{
    if (!t.present || i >= t.count || !t.win)
        return -1;
    if (i < t.first || i >= t.first + t.fill) {
        if (table_load(d, t, i) != 0)
            return -1;
    }
    memcpy(out, t.win + (size_t)(i - t.first) * t.words, 4 * t.words);
    return 0;
}

// ---- per-track lookups ----

Track *track_of(MP4Demux *d, uint32_t kind)
{
    int i = kind == 0 ? d->video : kind == 1 ? d->audio : -1;
    return i >= 0 ? &d->tracks[i] : nullptr;
}

// The stsz count is the measure of a track's length throughout; the runs in stts, ctts and stsc
// are followed up to it.
uint32_t sample_count(const Track &t) { return t.stsz.present ? t.stsz.count : 0; }

// Size of sample n. Zero and sizes from MP4DEMUX_SAMPLE_MAX up count as damage, which also bounds
// the buffer that read_sample allocates.
int sample_size(MP4Demux *d, Track &t, uint32_t n, uint32_t *size)
{
    uint32_t v;
    if (n < 1 || table_get(d, t.stsz, n - 1, &v) != 0)
        return -1;
    if (v == 0 || v >= MP4DEMUX_SAMPLE_MAX) {
        STM_ERR("[STM]Find an invalid sample size %u", v);
        return -1;
    }
    *size = v;
    return 0;
}

// stco and co64 boxes share one table, and the word count tells them apart: with two words the
// high half comes first.
int chunk_offset(MP4Demux *d, Track &t, uint32_t chunk, uint64_t *off)
{
    uint32_t w[2];
    if (chunk < 1 || table_get(d, t.stco, chunk - 1, w) != 0)
        return -1;
    *off = t.stco.words == 2 ? ((uint64_t)w[0] << 32) | w[1] : w[0];
    return 0;
}

// Loads stsc entry e into the cursor (sc_fs must be set by the caller).
int stsc_load(MP4Demux *d, Track &t, uint32_t e)
{
    uint32_t w[3];
    if (table_get(d, t.stsc, e, w) != 0)
        return -1;
    uint32_t nfc;
    // An entry ends where the next one begins, and the last runs to the final chunk. With 10
    // chunks and entries (first chunk 1, 3 per chunk) and (5, 2), entry 0 covers chunks 1 to 4 and
    // entry 1 covers 5 to 10, as nfc becomes 11.
    if (e + 1 < t.stsc.count) {
        uint32_t w2[3];
        if (table_get(d, t.stsc, e + 1, w2) != 0)
            return -1;
        nfc = w2[0];
    } else {
        nfc = t.stco.count + 1;
    }
    // Requires first chunks that rise strictly and at least one sample per chunk. chunk_of_sample
    // depends on both: the first makes its loop advance, the second keeps its division from
    // dividing by zero.
    if (w[0] < 1 || w[0] > MP4DEMUX_INDEX_MAX || nfc > MP4DEMUX_INDEX_MAX + 1 || w[1] < 1 || nfc <= w[0] ||
        (uint64_t)(nfc - w[0]) * w[1] > UINT32_MAX) {
        STM_ERR("[STM]Invalid chunk count in entry: %u, sample count per chunk: %u", w[0], w[1]);
        return -1;
    }
    t.sc_e = e;
    t.sc_fc = w[0];
    t.sc_spc = w[1];
    t.sc_nfc = nfc;
    t.sc_ok = true;
    return 0;
}

// Finds the chunk holding sample n and the first sample of that chunk by walking stsc from the
// cursor. An n past the end is clamped to the last sample, so callers that must notice the end
// compare with sample_count themselves.
int chunk_of_sample(MP4Demux *d, Track &t, uint32_t n, uint32_t *chunk, uint32_t *first)
{
    const uint32_t count = sample_count(t);
    if (n > count)
        n = count;
    if (n < 1)
        return -1;
    // The cursor moves forward only, so an earlier sample means starting again at entry 0, whose
    // first sample is 1.
    if (!t.sc_ok || n < t.sc_fs) {
        t.sc_fs = 1;
        if (stsc_load(d, t, 0) != 0)
            goto fail;
    }
    // Steps over entries that end before n. With entries (1, 3) and (5, 2) and n = 15, entry 0
    // holds 4 * 3 = 12 samples, so entry 1 starts at sample 13; rel is then 2, the chunk 5 + 2 / 2
    // = 6 and its first sample 15.
    while (n >= t.sc_fs + (uint64_t)(t.sc_nfc - t.sc_fc) * t.sc_spc) {
        uint64_t fs = t.sc_fs + (uint64_t)(t.sc_nfc - t.sc_fc) * t.sc_spc;
        if (t.sc_e + 1 >= t.stsc.count)
            goto fail;
        t.sc_fs = fs;
        if (stsc_load(d, t, t.sc_e + 1) != 0)
            goto fail;
    }
    {
        uint64_t rel = n - t.sc_fs;
        *chunk = t.sc_fc + (uint32_t)(rel / t.sc_spc);
        *first = n - (uint32_t)(rel % t.sc_spc);
    }
    return 0;
fail:
    // sc_fs may already have moved on while the entry has not, so the cursor is dropped and the
    // next call starts from entry 0.
    t.sc_ok = false;
    STM_ERR("[STM]Fail to get chunk index by sample index %u", n);
    return -1;
}

// File offset of sample n: the start of its chunk plus the sizes of the samples before it in that
// chunk. The cost grows with the position in the chunk, which is why read_sample carries the
// offset forward instead of calling this for each sample.
int sample_offset(MP4Demux *d, Track &t, uint32_t n, uint64_t *off)
{
    uint32_t chunk, first;
    uint64_t o;
    if (chunk_of_sample(d, t, n, &chunk, &first) != 0 || chunk_offset(d, t, chunk, &o) != 0) {
        STM_ERR("[STM]Fail to get sample offset by sample index %u", n);
        return -1;
    }
    for (uint32_t i = first; i < n; i++) {
        uint32_t s;
        if (sample_size(d, t, i, &s) != 0)
            return -1;
        o += s;
    }
    *off = o;
    return 0;
}

// Loads the count and delta of a run but leaves tc_s0 and tc_t0 alone; the caller must already
// have moved them to the start of that run.
int stts_run_load(MP4Demux *d, Track &t, uint32_t run)
{
    uint32_t w[2];
    if (table_get(d, t.stts, run, w) != 0)
        return -1;
    t.tc_run = run;
    t.tc_count = w[0];
    t.tc_delta = w[1];
    return 0;
}

int stts_reset(MP4Demux *d, Track &t)
{
    t.tc_ok = false;
    t.tc_s0 = 1;
    t.tc_t0 = 0;
    if (stts_run_load(d, t, 0) != 0)
        return -1;
    t.tc_ok = true;
    return 0;
}

// Decode start and duration of sample n.
int sample_time(MP4Demux *d, Track &t, uint32_t n, uint64_t *start, uint64_t *dur)
{
    if (n < 1)
        return -1;
    if ((!t.tc_ok || n < t.tc_s0) && stts_reset(d, t) != 0)
        goto fail;
    // A run with count 0 is passed over here as well, since n then already lies at or beyond its
    // end.
    while (n >= t.tc_s0 + t.tc_count) {
        t.tc_t0 += (uint64_t)t.tc_count * t.tc_delta;
        t.tc_s0 += t.tc_count;
        if (t.tc_run + 1 >= t.stts.count || stts_run_load(d, t, t.tc_run + 1) != 0) {
            // The base has moved but the run has not, so the cursor no longer matches and must be
            // rebuilt by stts_reset.
            t.tc_ok = false;
            goto fail;
        }
    }
    *start = t.tc_t0 + (n - t.tc_s0) * (uint64_t)t.tc_delta;
    *dur = t.tc_delta;
    return 0;
fail:
    STM_ERR("[STM]Fail to get sample duration by sample index %u", n);
    return -1;
}

// The sample playing at tick `target`, searched from the first run on each call. With runs (3 of
// 3000) and (2 of 1500), tick 7000 gives 1 + 7000 / 3000 = 3; a target at or past the end gives
// the last sample.
int sample_at_time(MP4Demux *d, Track &t, uint64_t target, uint32_t *out)
{
    const uint32_t count = sample_count(t);
    if (!count || stts_reset(d, t) != 0)
        return -1;
    for (;;) {
        uint64_t end = t.tc_t0 + (uint64_t)t.tc_count * t.tc_delta;
        // Runs without length are skipped, which also keeps the division below from dividing by
        // zero.
        if (t.tc_delta && t.tc_count && end > target) {
            uint64_t n = t.tc_s0 + (target - t.tc_t0) / t.tc_delta;
            *out = (uint32_t)std::min<uint64_t>(n, count);
            return 0;
        }
        // Stops when the runs reach past the sample count or run out; either way the answer is the
        // last sample.
        if (t.tc_s0 + t.tc_count > count || t.tc_run + 1 >= t.stts.count) {
            *out = count;
            return 0;
        }
        t.tc_t0 = end;
        t.tc_s0 += t.tc_count;
        if (stts_run_load(d, t, t.tc_run + 1) != 0)
            return -1;
    }
}

// Presentation minus decode time of sample n. A track without ctts has offset 0 throughout, which
// is success. The stored word is read as signed for both box versions, so negative offsets work.
int sample_ctts(MP4Demux *d, Track &t, uint32_t n, int64_t *off)
{
    *off = 0;
    if (!t.ctts.present || t.ctts.count == 0)
        return 0;
    uint32_t w[2];
    if (!t.cc_ok || n < t.cc_s0) {
        t.cc_s0 = 1;
        if (table_get(d, t.ctts, 0, w) != 0)
            goto fail;
        t.cc_run = 0;
        t.cc_count = w[0];
        t.cc_off = (int32_t)w[1];
        t.cc_ok = true;
    }
    // Same forward walk as in sample_time, with cc_s0 as the first sample of the current run;
    // failure drops the cursor.
    while (n >= t.cc_s0 + t.cc_count) {
        t.cc_s0 += t.cc_count;
        if (t.cc_run + 1 >= t.ctts.count || table_get(d, t.ctts, t.cc_run + 1, w) != 0) {
            t.cc_ok = false;
            goto fail;
        }
        t.cc_run++;
        t.cc_count = w[0];
        t.cc_off = (int32_t)w[1];
    }
    *off = t.cc_off;
    return 0;
fail:
    STM_ERR("[STM]Fail to get sample diff between PTS and DTS by sample index %u", n);
    return -1;
}

// Entry k of the sync table. *ok is false for a failed read and for a sample number outside 1 to
// MP4DEMUX_INDEX_MAX, so callers test it before using the value.
uint32_t stss_value(MP4Demux *d, Track &t, uint32_t k, bool *ok)
{
    uint32_t v = 0;
    *ok = table_get(d, t.stss, k, &v) == 0 && v >= 1 && v <= MP4DEMUX_INDEX_MAX;
    return v;
}

// Moves the sync cursor so that every entry before it is below n; returns
// 1 when entry sync_k equals n, 0 when not, -1 on a read error.
int sync_seek(MP4Demux *d, Track &t, uint32_t n)
{
    bool ok;
    // The cursor is kept when the entry before it is still below n, the usual case in forward
    // reading. Otherwise n lies further back and the scan starts over.
    if (t.sync_k > 0 && t.sync_k <= t.stss.count) {
        uint32_t prev = stss_value(d, t, t.sync_k - 1, &ok);
        if (!ok)
            return -1;
        if (prev >= n)
            t.sync_k = 0;
    } else if (t.sync_k > t.stss.count) {
        t.sync_k = 0;
    }
    while (t.sync_k < t.stss.count) {
        uint32_t v = stss_value(d, t, t.sync_k, &ok);
        if (!ok)
            return -1;
        if (v >= n)
            return v == n ? 1 : 0;
        t.sync_k++;
    }
    return 0;
}

int is_sync(MP4Demux *d, Track &t, uint32_t n)
{
    if (!t.stss.present)
        return 1;
    return sync_seek(d, t, n);
}

// Last sync sample at or before n, the place where decoding can start. Without a sync table that
// is n itself.
int sync_before(MP4Demux *d, Track &t, uint32_t n, uint32_t *out)
{
    if (!t.stss.present) {
        *out = n;
        return 0;
    }
    int r = sync_seek(d, t, n);
    if (r < 0)
        return -1;
    if (r == 1) {
        *out = n;
        return 0;
    }
    // No listed sync sample precedes n, so the start of the track is the fallback.
    if (t.sync_k == 0) {
        *out = 1;
        return 0;
    }
    bool ok;
    *out = stss_value(d, t, t.sync_k - 1, &ok);
    return ok ? 0 : -1;
}

// First sample starting at or after `target`; count + 1 when none.
int sample_at_offset(MP4Demux *d, Track &t, uint64_t target, uint32_t *out)
{
    const uint32_t count = sample_count(t);
    if (!count || !t.stco.count)
        return -1;
    // Last chunk starting at or before the target (binary search over the
    // windowed chunk table).
    uint32_t lo = 1, hi = t.stco.count, best = 0;
    while (lo <= hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint64_t o;
        if (chunk_offset(d, t, mid, &o) != 0)
            return -1;
        if (o <= target) {
            best = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    // The target lies before the first chunk, so the first sample already starts after it.
    if (best == 0) {
        *out = 1;
        return 0;
    }
    // First sample of that chunk through the stsc entries.
    uint64_t fs = 1;
    uint32_t e = 0;
    uint32_t first = 0, spc = 0;
    for (;;) {
        if (stsc_load(d, t, e) != 0)
            return -1;
        // stsc_load has just replaced the shared cursor's entry, so its first sample must follow,
        // or chunk_of_sample would later count from a wrong base.
        t.sc_fs = fs;
        if (best < t.sc_nfc) {
            uint64_t f = fs + (uint64_t)(best - t.sc_fc) * t.sc_spc;
            // The chunk begins past the last sample, so no sample is left to start there.
            if (f > count) {
                *out = count + 1;
                return 0;
            }
            first = (uint32_t)f;
            spc = t.sc_spc;
            break;
        }
        fs += (uint64_t)(t.sc_nfc - t.sc_fc) * t.sc_spc;
        if (++e >= t.stsc.count) {
            *out = count + 1;
            return 0;
        }
    }
    uint64_t o;
    if (chunk_offset(d, t, best, &o) != 0)
        return -1;
    uint32_t n = first;
    // Adds sizes until a sample starts at or after the target. With a chunk at 1000 holding sizes
    // 100, 200 and 300 and a target of 1150, the starts are 1000, 1100 and 1300, so the third
    // sample is chosen. Past the chunk's end, n is the first sample of the next chunk.
    while (o < target && n < (uint64_t)first + spc && n <= count) {
        uint32_t s;
        if (sample_size(d, t, n, &s) != 0)
            return -1;
        o += s;
        n++;
    }
    *out = std::min<uint32_t>(n, count + 1);
    return 0;
}

// Converts the edit delay from movie to track ticks: 500 at a movie timescale of 1000 becomes
// 45000 at a track timescale of 90000. The product is taken in 128 bits because the delay can be a
// sum of 64-bit durations.
uint64_t edit_ticks(const MP4Demux *d, const Track &t)
{
    if (!d->movie_timescale)
        return 0;
    return (uint64_t)((unsigned __int128)t.edit_delay * t.timescale / d->movie_timescale);
}

// Computes the offset of the track's next sample (t.cur).
int compute_next(MP4Demux *d, Track &t)
{
    if (t.cur > sample_count(t)) {
        t.next_known = false;
        return 0;
    }
    uint32_t chunk, first;
    if (chunk_of_sample(d, t, t.cur, &chunk, &first) != 0 || sample_offset(d, t, t.cur, &t.next_off) != 0)
        return -1;
    t.next_chunk = chunk;
    t.next_known = true;
    return 0;
}

// ---- movie box ----

bool moov_ensure(MP4Demux *d, uint64_t off, uint32_t len)
{
    if (off >= d->moov_buf_off && off + len <= d->moov_buf_off + d->moov_buf_len)
        return true;
    if (len > d->moov_cap || off > d->file_size)
        return false;
    uint64_t n = std::min<uint64_t>(d->moov_cap, d->file_size - off);
    if (n < len || !read_at(d, off, d->moov_buf, (size_t)n)) {
        STM_ERR("[STM]Fail to read file");
        return false;
    }
    d->moov_buf_off = off;
    d->moov_buf_len = (uint32_t)n;
    return true;
}

// Only for offsets just covered by moov_ensure; there is no check here.
const uint8_t *moov_ptr(MP4Demux *d, uint64_t off) { return d->moov_buf + (off - d->moov_buf_off); }

// Records where a table lies in the file; its entries are read later through the window. The
// subtraction needs size >= hdr, which the minimum sizes in k_leaves guarantee.
bool table_header(Table &tab, uint64_t p, uint64_t size, uint32_t hdr, uint32_t words,
                  uint32_t count, const char *name)
{
    const uint64_t esize = 4ull * words;
    // A 116-byte stts box leaves 100 bytes after its header: 12 entries of 8 bytes fit, 13 are
    // refused. The 64-bit product keeps a huge count from wrapping into range.
    if ((uint64_t)count * esize > size - hdr) {
        STM_ERR("[STM]Invalid %s", name);
        return false;
    }
    tab.present = true;
    tab.off = p + hdr;
    tab.count = count;
    tab.words = words;
    tab.first = tab.fill = 0;
    return true;
}

// Reads an MPEG-4 descriptor length (at most 4 bytes).
bool desc_len(const uint8_t *b, uint32_t n, uint32_t *pos, uint32_t *len)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        if (*pos >= n)
            return false;
        uint8_t c = b[(*pos)++];
        // Seven bits per byte, high part first, with the top bit meaning that more follows: 0x81
        // 0x02 gives 1 * 128 + 2 = 130.
        v = (v << 7) | (c & 0x7f);
        if (!(c & 0x80))
            break;
    }
    *len = v;
    return true;
}

// Walks the nested descriptors 3, 4 and 5 down to the audio configuration. A form it does not
// accept is not an error: the codec just stays MP4DEMUX_CODEC_NONE, and parse_moov then leaves the
// track unused.
void parse_esds(Track &t, const uint8_t *b, uint32_t n)
{
    // b: the box payload after version and flags
    uint32_t pos = 0, len;
    t.codec = MP4DEMUX_CODEC_NONE;
    if (pos >= n || b[pos++] != 3 || !desc_len(b, n, &pos, &len) || pos + 3 > n)
        return;
    pos += 2;
    uint8_t fl = b[pos++];
    // The flag bits announce optional fields: two bytes, a string with a length byte, and two more
    // bytes. The position may run past n here, so the next step checks it before reading.
    if (fl & 0x80)
        pos += 2;
    if (fl & 0x40) {
        if (pos >= n)
            return;
        pos += 1u + b[pos];
    }
    if (fl & 0x20)
        pos += 2;
    if (pos >= n || b[pos++] != 4 || !desc_len(b, n, &pos, &len) || pos + 13 > n)
        return;
    uint8_t object_type = b[pos];
    pos += 13;
    if (pos >= n || b[pos++] != 5 || !desc_len(b, n, &pos, &len) || len < 2 || pos + 2 > n)
        return;
    uint16_t asc = get_be16(b + pos);
    // The top five bits are the audio object type; a configuration of 0x1210 gives 2, which is AAC
    // LC.
    uint32_t aot = asc >> 11;
    if (object_type == 0x40 && aot >= 1 && aot <= 4)
        t.codec = MP4DEMUX_CODEC_AAC;
}

// Keeps just the length-prefix size. The parameter sets are stepped over to prove that their
// lengths stay inside the box; their contents are not stored.
bool parse_avcc(Track &t, const uint8_t *b, uint32_t n)
{
    if (n < 7)
        return false;
    t.nal_len = (b[4] & 3) + 1u;
    uint32_t pos = 5;
    uint32_t nsps = b[pos++] & 0x1f;
    for (uint32_t i = 0; i < nsps; i++) {
        if (pos + 2 > n)
            return false;
        uint32_t l = get_be16(b + pos);
        pos += 2 + l;
        if (pos > n)
            return false;
    }
    if (pos + 1 > n)
        return false;
    uint32_t npps = b[pos++];
    for (uint32_t i = 0; i < npps; i++) {
        if (pos + 2 > n)
            return false;
        uint32_t l = get_be16(b + pos);
        pos += 2 + l;
        if (pos > n)
            return false;
    }
    return true;
}

// Minimum size of each leaf box that is read.
struct Leaf {
    const char *tag;
    uint32_t min;
    const char *name;
};
// The minimum sizes let parse_leaf read the fixed fields without testing each one: mvhd needs 108
// bytes because the next track id sits at bytes 104 to 107. Larger version 1 layouts are tested
// separately.
const Leaf k_leaves[] = {
    {"mvhd", 108, "mvhd"}, {"tkhd", 92, "tkhd"}, {"hdlr", 20, "hdlr"}, {"avcC", 19, "avcC"},
    {"hvcC", 8, "hvcC"},   {"stco", 16, "stco"}, {"co64", 16, "co64"}, {"stsz", 20, "stsz"},
    {"stts", 16, "stts"},  {"stss", 16, "stss"}, {"stsc", 16, "stsc"}, {"ctts", 16, "ctts"},
    {"mdhd", 32, "mdhd"},  {"vmhd", 20, "vmhd"}, {"smhd", 16, "smhd"}, {"elst", 28, "elst"},
    {"esds", 51, "esds"},  {"alaw", 8, "alaw"},  {"ulaw", 8, "ulaw"},
};

// Reads one box without children, which starts at file offset p. Unknown tags are skipped with 0.
// A known box that is too short fails even in a track that is not kept, since the size check comes
// first.
int parse_leaf(MP4Demux *d, Track *t, const uint8_t *tag, uint64_t p, uint64_t size)
{
    const Leaf *leaf = nullptr;
    for (const Leaf &l : k_leaves)
        if (tag_is(tag, l.tag))
            leaf = &l;
    if (!leaf)
        return 0;   // skipped
    uint32_t min = leaf->min;
    if (size < min) {
        STM_ERR("[STM]Invalid %s", leaf->name);
        return -1;
    }
    if (!t && !tag_is(tag, "mvhd"))
        return 0;   // a box of a track this reader does not keep
    const uint32_t want = (uint32_t)std::min<uint64_t>(size, d->moov_cap);
    // Tables only need their header; everything else is read whole (up to
    // the window).
    const bool table = tag_is(tag, "stco") || tag_is(tag, "co64") || tag_is(tag, "stsz") || tag_is(tag, "stts") ||
                       tag_is(tag, "stss") || tag_is(tag, "stsc") || tag_is(tag, "ctts");
    // A table box may be far larger than the movie window, so asking for its header alone is what
    // lets long recordings be parsed with a small buffer.
    const uint32_t len = table ? min : want;
    if (!moov_ensure(d, p, len))
        return -1;
    const uint8_t *b = moov_ptr(d, p);
    const uint32_t version = b[8];
    if (tag_is(tag, "mvhd")) {
        if (version == 1) {
            if (size < 120) {
                STM_ERR("[STM]Invalid mvhd");
                return -1;
            }
            d->movie_timescale = get_be32(b + 28);
            d->movie_duration = get_be64(b + 32);
        } else {
            d->creation = get_be32(b + 12);
            d->modification = get_be32(b + 16);
            d->movie_timescale = get_be32(b + 20);
            d->movie_duration = get_be32(b + 24);
        }
        // len can be smaller than the box when the window is small, so it decides whether this
        // field was really read.
        if (version == 0 && len >= 108)
            d->next_track = get_be32(b + 104);
        return 0;
    }
    if (tag_is(tag, "tkhd")) {
        const uint32_t wpos = version == 1 ? 96 : 84;
        if (wpos + 8 > len) {
            STM_ERR("[STM]Invalid tkhd");
            return -1;
        }
        // Width and height are 16.16 fixed point: 0x07800000 gives 1920.
        t->width = get_be32(b + wpos) >> 16;
        t->height = get_be32(b + wpos + 4) >> 16;
        return 0;
    }
    if (tag_is(tag, "hdlr")) {
        if (tag_is(b + 16, "vide"))
            t->kind = 0;
        else if (tag_is(b + 16, "soun"))
            t->kind = 1;
        return 0;
    }
    if (tag_is(tag, "vmhd")) {
        t->kind = 0;
        return 0;
    }
    if (tag_is(tag, "smhd")) {
        t->kind = 1;
        return 0;
    }
    if (tag_is(tag, "mdhd")) {
        if (version == 1) {
            if (size < 44) {
                STM_ERR("[STM]Invalid mdhd");
                return -1;
            }
            t->timescale = get_be32(b + 28);
            t->duration = get_be64(b + 32);
        } else {
            t->timescale = get_be32(b + 20);
            t->duration = get_be32(b + 24);
        }
        return 0;
    }
    if (tag_is(tag, "avcC")) {
        if (!parse_avcc(*t, b + 8, len - 8)) {
            STM_ERR("[STM]Invalid avcC");
            return -1;
        }
        t->codec = MP4DEMUX_CODEC_H264;
        return 0;
    }
    if (tag_is(tag, "hvcC")) {
        // The prefix size sits in byte 21 of the configuration record; a shorter record keeps the
        // default of 4.
        if (len >= 8 + 22)
            t->nal_len = (b[8 + 21] & 3) + 1u;
        t->codec = MP4DEMUX_CODEC_H265;
        return 0;
    }
    // These sample entries carry no configuration box, so the tag itself decides the codec.
    if (tag_is(tag, "alaw") || tag_is(tag, "ulaw")) {
        t->codec = tag_is(tag, "alaw") ? MP4DEMUX_CODEC_ALAW : MP4DEMUX_CODEC_ULAW;
        t->sample_entry = true;
        return 0;
    }
    if (tag_is(tag, "esds")) {
        parse_esds(*t, b + 12, len - 12);
        return 0;
    }
    // Adds up the empty edits (media time -1) that delay the start of the track. Entries (500, -1)
    // and (60000, 0) give a delay of 500 in movie ticks.
    if (tag_is(tag, "elst")) {
        const uint32_t count = get_be32(b + 12);
        const uint32_t esize = version == 1 ? 20 : 12;
        if ((count > 1 && size < 40) || (uint64_t)count * esize > size - 16) {
            STM_ERR("[STM]Invalid elst");
            return -1;
        }
        uint64_t delay = 0;
        // The last entry is left out because it stands for the media itself, so a single-entry
        // list gives no delay.
        for (uint32_t i = 0; i + 1 < count; i++) {
            uint64_t q = 16 + (uint64_t)i * esize;
            if (q + esize > len)
                break;
            uint64_t dur = version == 1 ? get_be64(b + q) : get_be32(b + q);
            // The version 0 value is widened as signed, so 0xffffffff also compares equal to -1.
            int64_t mt = version == 1 ? (int64_t)get_be64(b + q + 8) : (int32_t)get_be32(b + q + 4);
            if (mt == -1)
                delay += dur;
        }
        t->edit_delay = delay;
        return 0;
    }
    // Sample tables: header fields only.
    const uint32_t count = get_be32(b + 12);
    if (tag_is(tag, "stco"))
        return table_header(t->stco, p, size, 16, 1, count, "stco") ? 0 : -1;
    if (tag_is(tag, "co64"))
        return table_header(t->stco, p, size, 16, 2, count, "co64") ? 0 : -1;
    if (tag_is(tag, "stts"))
        return table_header(t->stts, p, size, 16, 2, count, "stts") ? 0 : -1;
    if (tag_is(tag, "stsc"))
        return table_header(t->stsc, p, size, 16, 3, count, "stsc") ? 0 : -1;
    if (tag_is(tag, "ctts")) {
        t->ctts_version = version;
        return table_header(t->ctts, p, size, 16, 2, count, "ctts") ? 0 : -1;
    }
    if (tag_is(tag, "stss"))
        return table_header(t->stss, p, size, 16, 1, count, "stss") ? 0 : -1;
    if (tag_is(tag, "stsz")) {
        // A common sample size leaves no per-sample entries in the box; such
        // a table is refused by the size check like any table that would run
        // past its box.
        const uint32_t n = get_be32(b + 16);
        return table_header(t->stsz, p, size, 20, 1, n, "stsz") ? 0 : -1;
    }
    return 0;
}

// Container boxes and the bytes of their own fields before the children.
int container_extra(const uint8_t *tag, const uint8_t *body, uint64_t size)
{
    static const char *const plain[] = {"moov", "trak", "mdia", "minf", "stbl", "edts"};
    for (const char *c : plain)
        if (tag_is(tag, c))
            return 0;
    if (tag_is(tag, "stsd"))
        return 8;
    if (tag_is(tag, "avc1") || tag_is(tag, "avc3") || tag_is(tag, "hev1") || tag_is(tag, "hvc1"))
        return 78;
    if (tag_is(tag, "mp4a")) {
        // Too short to hold a version; the 28 returned makes the caller's size check refuse the
        // box.
        if (size < 8 + 28)
            return 28;
        const uint16_t v = get_be16(body + 16);
        return v == 1 ? 44 : v == 2 ? 64 : 28;
    }
    return -1;
}

// Walks the box tree without recursion. ends[] holds the end of each open container; entering one
// moves p to its first child, while a leaf is parsed and jumped over. Afterwards the first usable
// video and audio tracks are chosen.
int parse_moov(MP4Demux *d)
{
    uint64_t ends[k_max_depth];
    int depth = 0;
    const uint64_t end = d->moov_start + d->moov_size;
    uint64_t p = d->moov_start + 8;
    ends[depth++] = end;
    int trak = -1;
    while (p < end) {
        // Several containers can end at the same byte, so this is a loop. The movie box's own
        // entry is never removed.
        while (depth > 1 && p >= ends[depth - 1])
            depth--;
        const uint64_t limit = ends[depth - 1];
        if (limit - p < 8 || !moov_ensure(d, p, 8)) {
            STM_ERR("[STM]There is invalid box");
            return -1;
        }
        const uint8_t *h = moov_ptr(d, p);
        uint8_t tag[4];
        // Copied out because the next moov_ensure may refill the buffer under h.
        memcpy(tag, h + 4, 4);
        const uint64_t size = get_be32(h);
        // The special sizes 0 and 1, which step_top understands, are refused inside the movie box
        // by the lower limit.
        if (size < 8 || size > d->moov_size) {
            STM_ERR("[STM]Error: box size(%u) is invalid", (unsigned)size);
            STM_ERR("[STM]MP4DEMUX_STATUS_MOOV_PARSING failure: box size (%u) is error", (unsigned)size);
            return -1;
        }
        if (size > limit - p) {
            STM_ERR("[STM]There is invalid box");
            return -1;
        }
        Track *t = trak >= 0 && trak < k_max_tracks ? &d->tracks[trak] : nullptr;
        // Enough bytes for container_extra to see the version field of an mp4a box.
        const uint32_t peek = (uint32_t)std::min<uint64_t>(size, 8 + 28);
        if (!moov_ensure(d, p, peek))
            return -1;
        const int extra = container_extra(tag, moov_ptr(d, p), size);
        if (extra >= 0) {
            if (tag_is(tag, "trak")) {
                // Keeps counting past the limit so that boxes of a fifth track are ignored instead
                // of being written into the fourth.
                trak++;
                if (trak < k_max_tracks)
                    d->ntracks = trak + 1;
            }
            if ((uint64_t)8 + extra > size || depth >= k_max_depth) {
                STM_ERR("[STM]There is invalid box");
                return -1;
            }
            if (t && extra == 78)
                t->sample_entry = true;
            if (t && tag_is(tag, "mp4a"))
                t->sample_entry = true;
            // A container's own fields count toward its size: an stsd box at 1000 with size 200
            // ends at 1200, and its first child starts at 1000 + 8 + 8 = 1016.
            ends[depth++] = p + size;
            p += 8 + (uint64_t)extra;
            continue;
        }
        if (parse_leaf(d, t, tag, p, size) != 0) {
            STM_ERR("[STM]Fail to parse atoms");
            return -1;
        }
        p += size;
    }
    // Tracks this reader uses.
    for (int i = 0; i < d->ntracks; i++) {
        Track &t = d->tracks[i];
        // The four tables and a timescale are needed to place and time a sample; ctts and stss may
        // be missing.
        const bool tables = t.stsz.present && t.stco.present && t.stsc.present && t.stts.present && t.timescale;
        if (!tables || t.codec == MP4DEMUX_CODEC_NONE)
            continue;
        // The first fitting track of each kind wins. Finding none is not an error yet; the
        // following parse step fails when it looks for the first media offset.
        if (t.kind == 0 && d->video < 0 && (t.codec == MP4DEMUX_CODEC_H264 || t.codec == MP4DEMUX_CODEC_H265))
            d->video = i;
        else if (t.kind == 1 && d->audio < 0 && t.codec >= MP4DEMUX_CODEC_AAC)
            d->audio = i;
    }
    return 0;
}

// ---- "free" / "stte" ----

int parse_free(MP4Demux *d, uint64_t p, uint64_t size)
{
    if (!(d->flags & MP4DEMUX_FLAG_WINDOW))
        return 0;
    uint64_t q = p + 8;
    const uint64_t end = p + size;
    int result = 0;
    // q cannot pass end because each sub-box was checked against the space left. A tail of fewer
    // than 8 bytes is ignored.
    while (end - q >= 8) {
        uint8_t h[8];
        if (!read_at(d, q, h, 8)) {
            STM_ERR("[STM]Fail to read size of sub box of free box");
            return -1;
        }
        const uint64_t sub = get_be32(h);
        if (sub == 0)
            break;   // zero padding: no more sub-boxes
        if (sub < 8 || sub > end - q) {
            STM_ERR("[STM]Fail to read size of sub box of free box");
            return -1;
        }
        if (!tag_readable(h + 4)) {
            STM_ERR("[STM]Fail to read tag of sub box of free box");
            return -1;
        }
        if (tag_is(h + 4, "stte") && sub > 16) {
            uint8_t f[8];
            if (!read_at(d, q + 8, f, 8))
                return -1;
            const uint32_t count = get_be32(f + 4);
            // The entries follow 16 bytes of header, version and count, so a 56-byte stte box has
            // room for 40 bytes, or ten marks.
            const uint64_t room = sub - 16;
            if ((uint64_t)count * 4 > room || count > MP4DEMUX_MARKS_MAX) {
                STM_ERR("[STM]Stte box real size(%u) is bigger than max size(%u)", (unsigned)(count * 4ull),
                        (unsigned)room);
                return -1;
            }
            // A later stte box replaces the marks of an earlier one.
            free(d->marks);
            d->marks = nullptr;
            d->mark_count = 0;
            if (count) {
                d->marks = static_cast<uint32_t *>(malloc((size_t)count * 4));
                uint8_t *raw = static_cast<uint8_t *>(malloc((size_t)count * 4));
                if (!d->marks || !raw || !read_at(d, q + 16, raw, (size_t)count * 4)) {
                    free(raw);
                    return -1;
                }
                for (uint32_t i = 0; i < count; i++)
                    d->marks[i] = get_be32(raw + 4 * i);
                free(raw);
            }
            // The count is published after the conversion, so MP4DemuxGetMarkTime cannot index a
            // half-filled array.
            d->mark_count = count;
            d->marks_loaded = true;
            result = MP4DEMUX_STTE;
        }
        q += sub;
    }
    return result;
}

// One top-level box.
int step_top(MP4Demux *d)
{
    const uint64_t p = d->top_pos;
    if (p >= d->file_size) {
        STM_ERR("[STM]Error: box size(%u) is invalid", 0u);
        return -1;
    }
    uint8_t h[16];
    if (d->file_size - p < 8 || !read_at(d, p, h, 8)) {
        STM_ERR("[STM]Error: box size(%u) is invalid", 0u);
        return -1;
    }
    uint64_t size = get_be32(h);
    uint32_t hdr = 8;
    // Size 1 means that a 64-bit size follows the tag, and size 0 means that the box runs to the
    // end of the file.
    if (size == 1) {
        if (!read_at(d, p + 8, h + 8, 8))
            return -1;
        size = get_be64(h + 8);
        hdr = 16;
    } else if (size == 0) {
        size = d->file_size - p;
    }
    char txt[5];
    if (size < hdr) {
        STM_ERR("[STM]Error: box size(%u) is invalid", (unsigned)size);
        return -1;
    }
    if (!tag_readable(h + 4)) {
        STM_ERR("[STM]Error: box tag(%s) is invalid", tag_text(h + 4, txt));
        return -1;
    }
    if (size > d->file_size - p) {
        STM_ERR("[STM]Fail to jump from mdat to moov, seek offset: %u", (unsigned)(p + size));
        return -1;
    }
    if (tag_is(h + 4, "moov")) {
        // A movie box with the 16-byte header is refused because parse_moov expects its children 8
        // bytes after the start.
        if (size > MP4DEMUX_MOOV_MAX || hdr != 8) {
            STM_ERR("[STM]Error: box size(%u) is invalid", (unsigned)size);
            return -1;
        }
        if (!d->moov_buf) {
            d->moov_buf = static_cast<uint8_t *>(malloc(d->moov_cap));
            if (!d->moov_buf)
                return -1;
        }
        // Empties the window so that bytes buffered for an earlier movie box are not taken for
        // this one.
        d->moov_buf_len = 0;
        d->moov_start = p;
        d->moov_size = size;
        d->top_pos = p + size;
        d->state = ST_MOOV;
        return MP4DEMUX_PROGRESS;
    }
    d->top_pos = p + size;
    if (tag_is(h + 4, "free")) {
        int r = parse_free(d, p, size);
        return r;
    }
    return MP4DEMUX_PROGRESS;
}

// Turns the requested time into a start sample. Video leads when present and goes back to a sync
// sample; audio is only marked here and later placed by file offset in parse_data.
int apply_seek(MP4Demux *d)
{
    // Cleared first, so a seek that fails is not tried again by the next call.
    d->seek_pending = false;
    Track *v = d->video >= 0 ? &d->tracks[d->video] : nullptr;
    Track *a = d->audio >= 0 ? &d->tracks[d->audio] : nullptr;
    Track *t = v ? v : a;
    if (!t)
        return -1;
    uint64_t target = (uint64_t)t->timescale * d->seek_seconds;
    d->seek_mark_time = 0;
    if (d->seek_mode == MP4DEMUX_SEEK_MARK && d->marks_loaded && d->seek_mark < d->mark_count) {
        d->seek_mark_time = d->marks[d->seek_mark];
        // Mark times are in 1/90000 s. For a timescale of 1000, a seek to 10 s and a mark at
        // 45000, the target is 10000 + 500 = 10500.
        target += (uint64_t)d->seek_mark_time * t->timescale / 90000;
    }
    STM_INFO("[STM]uiDuration :%u, event start time: [%u]%u\n", (unsigned)target, d->seek_mark, d->seek_mark_time);
    uint32_t n, s;
    if (sample_at_time(d, *t, target, &n) != 0)
        return -1;
    if (t == v) {
        if (sync_before(d, *t, n, &s) != 0)
            return -1;
    } else {
        s = n;
    }
    uint64_t off, start, dur;
    int64_t ct;
    if (sample_offset(d, *t, s, &off) != 0 || sample_time(d, *t, s, &start, &dur) != 0 ||
        sample_ctts(d, *t, s, &ct) != 0)
        return -1;
    // The position changes only after the offset, time and composition lookups have succeeded, so
    // if one of them fails the track stays where it was.
    t->cur = s;
    t->next_off = off;
    t->next_known = true;
    uint32_t chunk, first;
    if (chunk_of_sample(d, *t, s, &chunk, &first) != 0)
        return -1;
    t->next_chunk = chunk;
    t->last_pts = (int64_t)(edit_ticks(d, *t) + start) + ct;
    STM_INFO("[STM]After seek, current video sample index: %u, offset: %u, duration: %u, total duration: %u", s,
             (unsigned)off, (unsigned)dur, (unsigned)start);
    if (a && t == v) {
        a->seek_reset = true;
        a->last_pts = -1;
        // Sample 0 does not exist, so parse_data would pass over this track until seek_reset has
        // been handled.
        a->cur = 0;
        a->next_known = false;
    }
    d->resume_off = off;
    return 0;
}

// Reads the track's next sample, which needs next_off and next_chunk to be set for t.cur, fills
// d->sample and advances the track. Audio data stays in d->raw; video is rewritten into d->out
// with start codes.
int read_sample(MP4Demux *d, int ti)
{
    Track &t = d->tracks[ti];
    const bool video = ti == d->video;
    uint32_t size;
    uint64_t start, dur;
    int64_t ct;
    if (sample_size(d, t, t.cur, &size) != 0 || sample_time(d, t, t.cur, &start, &dur) != 0 ||
        sample_ctts(d, t, t.cur, &ct) != 0)
        return -1;
    // The buffer only grows, so after the largest sample no more allocation is needed.
    if (size > d->raw_cap) {
        uint8_t *nb = static_cast<uint8_t *>(realloc(d->raw, size));
        if (!nb)
            return -1;
        d->raw = nb;
        d->raw_cap = size;
    }
    if (!read_at(d, t.next_off, d->raw, size)) {
        STM_ERR("[STM]Fail to read file");
        return -1;
    }
    const uint8_t *data = d->raw;
    uint32_t out_size = size;
    if (video) {
        // Length prefixes to start codes.
        const uint32_t L = t.nal_len;
        uint64_t need = 0;
        uint32_t pos = 0;
        // The first pass checks each NAL length and adds up the output size. With 2-byte prefixes,
        // units of 10 and 20 bytes take 34 bytes in the file and 38 with 4-byte start codes.
        while (pos < size) {
            uint32_t len = 0;
            if (size - pos >= L)
                for (uint32_t i = 0; i < L; i++)
                    len = (len << 8) | d->raw[pos + i];
            if (size - pos < L || len > size - pos - L) {
                STM_ERR("[STM]Invalid NAL length %u at %u of video sample %u (%u bytes)", len, pos, t.cur, size);
                return -1;
            }
            need += 4ull + len;
            pos += L + len;
        }
        // Short prefixes can make the output much larger than the sample: empty units with 1-byte
        // prefixes grow fourfold. This bounds the allocation.
        if (need > (uint64_t)MP4DEMUX_SAMPLE_MAX + (1u << 20))
            return -1;
        if (need > d->out_cap) {
            uint8_t *nb = static_cast<uint8_t *>(realloc(d->out, (size_t)need));
            if (!nb)
                return -1;
            d->out = nb;
            d->out_cap = (uint32_t)need;
        }
        pos = 0;
        uint32_t w = 0;
        // The second pass copies without checks, relying on the first one having accepted the same
        // bytes.
        while (pos < size) {
            uint32_t len = 0;
            for (uint32_t i = 0; i < L; i++)
                len = (len << 8) | d->raw[pos + i];
            d->out[w] = 0;
            d->out[w + 1] = 0;
            d->out[w + 2] = 0;
            d->out[w + 3] = 1;
            memcpy(d->out + w + 4, d->raw + pos + L, len);
            w += 4 + len;
            pos += L + len;
        }
        data = d->out;
        out_size = w;
    }
    int sync = video ? is_sync(d, t, t.cur) : 1;
    if (sync < 0) {
        STM_ERR("[STM]Fail to read the sync samples at %u", t.cur);
        return -1;
    }
    MP4DemuxSample &s = d->sample;
    s.data = data;
    s.size = out_size;
    s.kind = video ? 0 : 1;
    s.sync = (uint32_t)sync;
    s.index = t.cur;
    s.timescale = t.timescale;
    s.offset = t.next_off;
    // dts and pts include the edit delay; decode_end below stays on the track's own timeline,
    // without it.
    s.dts = (int64_t)(edit_ticks(d, t) + start);
    s.pts = s.dts + ct;
    s.decode_end = start + dur;
    t.last_pts = s.pts;
    // From here on the sample belongs to the caller until MP4DemuxTakeSample or a seek clears
    // this.
    d->pending = true;
    if (video)
        d->video_run++;
    else
        d->video_run = 0;
    // Next sample of the track: same chunk follows directly.
    const uint64_t this_off = t.next_off;
    const uint32_t this_chunk = t.next_chunk;
    t.cur++;
    if (t.cur <= sample_count(t)) {
        uint32_t chunk, first;
        if (chunk_of_sample(d, t, t.cur, &chunk, &first) != 0)
            return -1;
        // Samples in a chunk lie back to back, so the next offset is this one plus the size. The
        // first sample of a chunk takes its offset from the chunk table instead, because data of
        // the other track may lie between.
        if (chunk == this_chunk && first != t.cur) {
            t.next_off = this_off + size;
        } else if (chunk_offset(d, t, chunk, &t.next_off) != 0) {
            return -1;
        }
        t.next_chunk = chunk;
    } else {
        t.next_known = false;
    }
    return video ? MP4DEMUX_VIDEO : MP4DEMUX_AUDIO;
}

// Delivers the next sample in file order, first settling the audio position if a seek left it
// open.
int parse_data(MP4Demux *d)
{
    if (d->video < 0 && d->audio < 0) {
        STM_ERR("[STM]Error: iVideoTrack and iAudioTrack is -1");
        return -1;
    }
    if (d->audio >= 0 && d->tracks[d->audio].seek_reset) {
        Track &a = d->tracks[d->audio];
        uint32_t n;
        if (sample_at_offset(d, a, d->resume_off, &n) != 0) {
            STM_ERR("[STM]Fail to get first audio info after seek, offset: %u", (unsigned)d->resume_off);
            return -1;
        }
        a.seek_reset = false;
        // When no audio starts after the resume offset, n is count + 1 and the audio track simply
        // counts as finished.
        a.cur = n;
        a.next_known = false;
        if (n <= sample_count(a)) {
            if (compute_next(d, a) != 0)
                return -1;
            uint64_t start, dur;
            if (sample_time(d, a, n, &start, &dur) != 0)
                return -1;
            STM_INFO("[STM]After audio seek, current audio sample index: %u, offset: %u, duration: %u, total "
                     "duration: %u",
                     n, (unsigned)a.next_off, (unsigned)dur, (unsigned)start);
        }
    }
    int pick = -1;
    uint64_t best = 0;
    const int order[2] = {d->video, d->audio};
    for (int ti : order) {
        if (ti < 0)
            continue;
        Track &t = d->tracks[ti];
        if (t.cur < 1 || t.cur > sample_count(t))
            continue;
        if (!t.next_known && compute_next(d, t) != 0)
            return -1;
        // The lower file offset wins, so an interleaved file is read mostly forward; on a tie
        // video wins because it is tried first.
        if (pick < 0 || t.next_off < best) {
            pick = ti;
            best = t.next_off;
        }
    }
    if (pick < 0) {
        STM_INFO("[STM]mp4demux finished");
        return MP4DEMUX_END;
    }
    return read_sample(d, pick);
}

} // namespace

// Returns null when memory is short. MP4DemuxSetMode with the window flag and MP4DemuxSetFile must
// both succeed before MP4DemuxParse does any work.
extern "C" MP4Demux *MP4DemuxCreate(void)
{
    MP4Demux *d = new (std::nothrow) MP4Demux();
    return d;
}

extern "C" void MP4DemuxRelease(MP4Demux *d)
{
    if (!d)
        return;
    for (Track &t : d->tracks) {
        for (Table *tab : {&t.stts, &t.ctts, &t.stsc, &t.stsz, &t.stco, &t.stss})
            free(tab->win);
    }
    free(d->scratch);
    free(d->moov_buf);
    free(d->marks);
    free(d->raw);
    free(d->out);
    delete d;
}

// Allocates the table windows and the scratch buffer. Without the window flag it succeeds but
// allocates nothing, and MP4DemuxParse then refuses to run. Repeated calls keep existing buffers,
// so after a failed allocation it can be called again.
extern "C" int MP4DemuxSetMode(MP4Demux *d, uint32_t flags)
{
    if (!d)
        return -1;
    d->flags = flags;
    if (!(flags & MP4DEMUX_FLAG_WINDOW))
        return 0;
    for (Track &t : d->tracks) {
        const struct {
            Table *tab;
            // Words per entry, taken for the widest form: chunk offsets get 2 so that the same
            // window serves stco and co64.
            uint32_t words;
        } all[] = {{&t.stts, 2}, {&t.ctts, 2}, {&t.stsc, 3}, {&t.stsz, 1}, {&t.stco, 2}, {&t.stss, 1}};
        for (const auto &e : all) {
            if (!e.tab->win)
                e.tab->win = static_cast<uint32_t *>(calloc((size_t)MP4DEMUX_TABLE_WINDOW * e.words, 4));
            if (!e.tab->win)
                return -1;
        }
    }
    if (!d->scratch)
        d->scratch = static_cast<uint8_t *>(malloc(MP4DEMUX_SCRATCH));
    return d->scratch ? 0 : -1;
}

extern "C" int MP4DemuxSetFile(MP4Demux *d, int fd, uint32_t moov_window)
{
    if (!d || fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    d->fd = fd;
    // Taken once and used as the limit for each read, so data appended to the file later is not
    // seen.
    d->file_size = (uint64_t)st.st_size;
    d->source = MP4DEMUX_SOURCE_FILE;
    // 0 selects the default window; smaller requests are raised to 64 bytes, so 10 becomes 64.
    d->moov_cap = moov_window ? std::max<uint32_t>(moov_window, 64) : (uint32_t)MP4DEMUX_MOOV_WINDOW;
    return 0;
}

extern "C" void MP4DemuxSetMarkCount(MP4Demux *d, uint32_t count)
{
    if (d && !d->marks_loaded)
        d->mark_count = count;
}

// Does one step per call: a top-level box, the whole movie box, the choice of the start position,
// or one sample. Callers repeat it and act on the result; an error puts the demuxer into
// ST_FAILED.
extern "C" int MP4DemuxParse(MP4Demux *d)
{
    if (!d || d->fd < 0 || !(d->flags & MP4DEMUX_FLAG_WINDOW) || !d->scratch)
        return -1;
    int r = -1;
    switch (d->state) {
    case ST_TOP:
        r = step_top(d);
        break;
    case ST_MOOV:
        if (parse_moov(d) != 0) {
            r = -1;
            break;
        }
        d->moov_done = true;
        d->state = ST_AFTER_MOOV;
        r = MP4DEMUX_MOOV_DONE;
        break;
    case ST_AFTER_MOOV:
        if (d->seek_pending) {
            if (apply_seek(d) != 0) {
                STM_ERR("[STM]Fail to seek, seek status: %d, seek time: %u, event index: %u", d->seek_mode,
                        d->seek_seconds, d->seek_mark);
                r = -1;
                break;
            }
        } else {
            // Besides finding the start, this works out the next sample offset of both tracks,
            // which parse_data then uses.
            int64_t off = MP4DemuxGetFirstMediaOffset(d);
            if (off < 0) {
                STM_ERR("[STM]Fail to get the first media's offset");
                r = -1;
                break;
            }
            d->resume_off = (uint64_t)off;
        }
        d->state = ST_SAMPLES;
        r = MP4DEMUX_PROGRESS;
        break;
    case ST_SAMPLES:
        if (d->pending)
            return MP4DEMUX_FULL;
        if (d->seek_pending && apply_seek(d) != 0) {
            STM_ERR("[STM]Fail to seek, seek status: %d, seek time: %u, event index: %u", d->seek_mode,
                    d->seek_seconds, d->seek_mark);
            r = -1;
            break;
        }
        r = parse_data(d);
        if (r == MP4DEMUX_END)
            d->state = ST_END;
        break;
    case ST_END:
        return MP4DEMUX_END;
    default:
        return -1;
    }
    if (r < 0)
        d->state = ST_FAILED;
    return r;
}

// The result points into the demuxer, and its data into buffers that the next sample overwrites,
// so it must be used or copied before MP4DemuxTakeSample and another parse.
extern "C" const MP4DemuxSample *MP4DemuxLastSample(const MP4Demux *d)
{
    return d && d->pending ? &d->sample : nullptr;
}

extern "C" void MP4DemuxTakeSample(MP4Demux *d)
{
    if (d)
        d->pending = false;
}

// Runs the steps until the movie box is parsed. It ends because each accepted top-level box
// advances top_pos by at least 8 bytes and reaching the end of the file is an error.
extern "C" int MP4DemuxParseUntilMoov(MP4Demux *d)
{
    for (;;) {
        int r = MP4DemuxParse(d);
        if (r == MP4DEMUX_MOOV_DONE)
            return 0;
        if (r != MP4DEMUX_PROGRESS && r != MP4DEMUX_STTE)
            return -1;
    }
}

// Returns 1 when marks are loaded, 0 when the rest of the file has none, and -1 on a bad box.
extern "C" int MP4DemuxMarksReady(MP4Demux *d)
{
    if (!d)
        return -1;
    if (d->marks_loaded)
        return 1;
    // Marks stored behind the movie box: walk the remaining top-level boxes.
    uint64_t saved = d->top_pos;
    while (d->top_pos < d->file_size && !d->marks_loaded) {
        // step_top works on the parser state, so it is saved and put back around each step; sample
        // reading then continues where it was.
        int st = d->state;
        d->state = ST_TOP;
        int r = step_top(d);
        if (d->state == ST_MOOV) {
            // a second movie box is not parsed
            d->state = st;
            continue;
        }
        d->state = st;
        if (r < 0) {
            // Puts the walk back to its start so that a later call can try again from the same
            // box.
            d->top_pos = saved;
            return -1;
        }
    }
    return d->marks_loaded ? 1 : 0;
}

// Only records the request; the next MP4DemuxParse in ST_AFTER_MOOV or ST_SAMPLES carries it out.
// It may therefore be called before the movie box is parsed. A sample not yet taken is dropped.
extern "C" int MP4DemuxSetSeek(MP4Demux *d, uint32_t mode, uint32_t seconds, uint32_t mark_index)
{
    if (!d)
        return -1;
    d->seek_mode = mode;
    d->seek_seconds = seconds;
    d->seek_mark = mark_index;
    d->seek_pending = true;
    d->pending = false;
    if (d->state == ST_END)
        d->state = ST_SAMPLES;
    return 0;
}

// Performs the seek recorded by MP4DemuxSetSeek at once, which needs a parsed movie box. On
// failure the state and a pending sample stay as they are.
extern "C" int MP4DemuxSeek(MP4Demux *d)
{
    if (!d || !d->moov_done)
        return -1;
    if (apply_seek(d) != 0)
        return -1;
    if (d->state == ST_AFTER_MOOV || d->state == ST_END)
        d->state = ST_SAMPLES;
    d->pending = false;
    return 0;
}

// 0 stands both for an unknown mark and for a mark at time 0; compare the index with
// MP4DemuxGetMarkCount to tell them apart.
extern "C" uint32_t MP4DemuxGetMarkTime(const MP4Demux *d, uint32_t index)
{
    if (!d || !d->marks_loaded || index >= d->mark_count)
        return 0;
    return d->marks[index];
}

extern "C" uint32_t MP4DemuxGetMarkCount(const MP4Demux *d) { return d ? d->mark_count : 0; }
extern "C" uint32_t MP4DemuxGetSeekMarkTime(const MP4Demux *d) { return d ? d->seek_mark_time : 0; }

extern "C" int MP4DemuxGetVideoCodec(const MP4Demux *d)
{
    return d && d->video >= 0 ? d->tracks[d->video].codec : MP4DEMUX_CODEC_NONE;
}

extern "C" int MP4DemuxGetAudioCodec(const MP4Demux *d)
{
    // More than five video samples in a row count as a file without audio for now; the next audio
    // sample resets the run and the codec is reported again.
    if (!d || d->audio < 0 || d->video_run > 5)
        return MP4DEMUX_CODEC_NONE;
    return d->tracks[d->audio].codec;
}

extern "C" void MP4DemuxGetVideoSize(const MP4Demux *d, uint32_t *w, uint32_t *h)
{
    const Track *t = d && d->video >= 0 ? &d->tracks[d->video] : nullptr;
    if (w)
        *w = t ? t->width : 0;
    if (h)
        *h = t ? t->height : 0;
}

extern "C" uint32_t MP4DemuxGetSampleCount(const MP4Demux *d, uint32_t kind)
{
    const Track *t = track_of(const_cast<MP4Demux *>(d), kind);
    return t ? sample_count(*t) : 0;
}

extern "C" uint32_t MP4DemuxGetTimescale(const MP4Demux *d, uint32_t kind)
{
    const Track *t = track_of(const_cast<MP4Demux *>(d), kind);
    return t ? t->timescale : 0;
}

// Lowest file offset among the tracks' next samples, so it is the start of the media only until
// samples have been read. It stores the offsets it computes, hence the non-const argument.
extern "C" int64_t MP4DemuxGetFirstMediaOffset(MP4Demux *d)
{
    if (!d)
        return -1;
    int64_t best = -1;
    for (int ti : {d->video, d->audio}) {
        if (ti < 0)
            continue;
        Track &t = d->tracks[ti];
        if (t.cur > sample_count(t))
            continue;
        if (!t.next_known && compute_next(d, t) != 0)
            return -1;
        if (best < 0 || (int64_t)t.next_off < best)
            best = (int64_t)t.next_off;
    }
    return best;
}

// Walks each sample of both tracks and checks that its tables can be read and its bytes lie inside
// the file. The table cursors move, but cur and next_off do not, so reading can go on afterwards.
extern "C" int MP4DemuxCheckTables(MP4Demux *d)
{
    if (!d || !d->moov_done || (d->video < 0 && d->audio < 0))
        return -1;
    for (int ti : {d->video, d->audio}) {
        if (ti < 0)
            continue;
        Track &t = d->tracks[ti];
        const uint32_t count = sample_count(t);
        uint64_t off = 0;
        uint32_t prev_chunk = 0;
        for (uint32_t n = 1; n <= count; n++) {
            uint32_t chunk, first, size;
            uint64_t start, dur;
            int64_t ct;
            if (chunk_of_sample(d, t, n, &chunk, &first) != 0 || sample_size(d, t, n, &size) != 0 ||
                sample_time(d, t, n, &start, &dur) != 0 || sample_ctts(d, t, n, &ct) != 0)
                return -1;
            // A new chunk restarts the running offset from the chunk table; inside a chunk the
            // sample sizes are added up.
            if (chunk != prev_chunk || first == n) {
                if (chunk_offset(d, t, chunk, &off) != 0)
                    return -1;
                prev_chunk = chunk;
            }
            if (off > d->file_size || size > d->file_size - off)
                return -1;
            off += size;
        }
        if (ti == d->video && t.stss.present) {
            for (uint32_t k = 0; k < t.stss.count; k++) {
                bool ok;
                uint32_t v = stss_value(d, t, k, &ok);
                // A sync entry past the last sample would name a sample that does not exist.
                if (!ok || v > count)
                    return -1;
            }
        }
    }
    return 0;
}

extern "C" int MP4DemuxGetChunkIndexBySampleIndex(MP4Demux *d, uint32_t kind, uint32_t sample, uint32_t *chunk,
                                                  uint32_t *first)
{
    Track *t = track_of(d, kind);
    uint32_t f;
    return t && chunk ? chunk_of_sample(d, *t, sample, chunk, first ? first : &f) : -1;
}

extern "C" int MP4DemuxGetSampleSizeBySampleIndex(MP4Demux *d, uint32_t kind, uint32_t sample, uint32_t *size)
{
    Track *t = track_of(d, kind);
    return t && size ? sample_size(d, *t, sample, size) : -1;
}

extern "C" int MP4DemuxGetSampleOffsetBySampleIndex(MP4Demux *d, uint32_t kind, uint32_t sample, uint64_t *offset)
{
    Track *t = track_of(d, kind);
    return t && offset ? sample_offset(d, *t, sample, offset) : -1;
}

extern "C" int MP4DemuxGetSampleDurationBySampleIndex(MP4Demux *d, uint32_t kind, uint32_t sample, uint64_t *start,
                                                      uint64_t *duration)
{
    Track *t = track_of(d, kind);
    uint64_t s, du;
    if (!t || sample_time(d, *t, sample, &s, &du) != 0)
        return -1;
    if (start)
        *start = s;
    if (duration)
        *duration = du;
    return 0;
}

extern "C" int MP4DemuxGetCTTSBySampleIndex(MP4Demux *d, uint32_t kind, uint32_t sample, int64_t *offset)
{
    Track *t = track_of(d, kind);
    return t && offset ? sample_ctts(d, *t, sample, offset) : -1;
}

// `time` is in track ticks without the edit delay; a time past the end gives the last sample.
extern "C" int MP4DemuxGetSampleIndexByTime(MP4Demux *d, uint32_t kind, uint64_t time, uint32_t *sample)
{
    Track *t = track_of(d, kind);
    return t && sample ? sample_at_time(d, *t, time, sample) : -1;
}

// sample_at_offset answers count + 1 when nothing starts after the offset; that is lowered to the
// last sample, so a successful call gives an existing sample number.
extern "C" int MP4DemuxGetSampleIndexByOffset(MP4Demux *d, uint32_t kind, uint64_t offset, uint32_t *sample)
{
    Track *t = track_of(d, kind);
    if (!t || !sample || sample_at_offset(d, *t, offset, sample) != 0)
        return -1;
    *sample = std::min(*sample, sample_count(*t));
    return 0;
}

extern "C" int MP4DemuxGetSyncSampleBefore(MP4Demux *d, uint32_t sample, uint32_t *sync)
{
    Track *t = track_of(d, 0);
    return t && sync ? sync_before(d, *t, sample, sync) : -1;
}

// Returns 1 for a sync sample, 0 for another, and -1 without a video track or on a read error.
extern "C" int MP4DemuxIsSyncSample(MP4Demux *d, uint32_t sample)
{
    Track *t = track_of(d, 0);
    return t ? is_sync(d, *t, sample) : -1;
}
