// The scene script (see mi_script.h): parsing, object paths, drawing and the
// cover, and the control file.
//
// One leaf lock guards the script in force and the file's last seen state;
// the sensor thread copies what it needs under it and draws without it.
#include "platform/mi/mi_script.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/mi/mi_internal.h"
#include "platform/orva_root.h"

namespace mi {
namespace {

// The parser refuses the 17th object, so one picture never draws more than 16 of them.
constexpr size_t kMaxObjects = 16;
constexpr size_t kMaxPoints = 64;
// The parser takes a text of exactly this many bytes. The file reader asks for one byte more, so
// that a longer file is refused instead of being cut and half applied.
constexpr size_t kMaxText = 64 * 1024;
constexpr uint8_t kDarkBlackLevel = 16;   // video black: the sensor's black level under a cap

struct Active {
    std::shared_ptr<const SceneScript> script;
    // Time zero of all object paths, on the monotonic clock; set_script sets it anew, so a new
    // script starts its paths from the beginning.
    uint64_t applied_us = 0;
    // The control file as last seen.
    bool file_seen = false;
    struct timespec mtime{};
    // No real file has this size, so a fresh record cannot match one.
    off_t size = -1;
    // Tells who owns the script in force: only a script that came from the file is dropped when
    // the file goes away.
    bool from_file = false;
};

// Never destroyed: the sensor threads may still draw while the process ends.
std::mutex &g_script_mu = *new std::mutex;
Active &g_active = *new Active;

// The whole token must be one number within lo..hi; *out is written only on success, so a caller's
// value survives a refusal.
bool parse_number(const std::string &tok, double lo, double hi, double *out)
{
    // strtod on an empty text converts nothing and leaves `end` on the terminator, which the next
    // check would take for a good 0.
    if (tok.empty() || tok.size() > 24)
        return false;
    char *end = nullptr;
    double v = strtod(tok.c_str(), &end);
    // Anything left behind the number refuses the token. The range is written as a negated
    // "inside" test because strtod accepts "nan", for which every comparison is false.
    if (!end || *end || !(v >= lo && v <= hi))
        return false;
    *out = v;
    return true;
}

// Cuts a line into words at blanks, tabs and carriage returns, so files with CR LF line ends parse
// the same. "object  disc\r" gives two words, and a blank line gives none.
std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> t;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            i++;
        size_t s = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            i++;
        // Trailing blanks leave i equal to s and must not add an empty word.
        if (i > s)
            t.push_back(line.substr(s, i - s));
    }
    return t;
}

// The caller holds g_script_mu. A drawing thread that copied the old pointer keeps the old script
// alive until its picture is done.
void set_script(std::shared_ptr<const SceneScript> s, bool from_file)
{
    g_active.script = std::move(s);
    g_active.applied_us = mono_us();
    // Without a script there is nothing the file could own, so the flag stays false then.
    g_active.from_file = from_file && g_active.script;
}

// Block average of a plane with a running box of radius r, in two passes.
void box_blur(uint8_t *p, uint32_t w, uint32_t h, uint32_t stride, uint32_t step, int r, std::vector<uint32_t> &tmp)
{
    tmp.resize((size_t)w * h);
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t *row = p + (size_t)y * stride;
        uint32_t acc = 0;
        int n = 0;
        // x starts r before the picture so that the window is already filled when the first result
        // is due at x = 0. With w = 4 and r = 1, x = -1 takes in sample 0, x = 0 averages samples
        // 0 and 1, x = 1 averages 0 to 2, and x = 3 averages 2 and 3.
        for (int x = -r; x < (int)w + r; x++) {
            // The sample entering on the right. Past the edge nothing enters, and n counts only
            // samples inside the picture, so borders are not darkened.
            if (x + r < (int)w && x + r >= 0) {
                acc += row[(size_t)(x + r) * step];
                n++;
            }
            // The sample that has just left on the left; it was added 2r + 1 steps earlier, so the
            // unsigned sum cannot fall below zero.
            if (x - r - 1 >= 0) {
                acc -= row[(size_t)(x - r - 1) * step];
                n--;
            }
            if (x >= 0 && x < (int)w)
                tmp[(size_t)y * w + x] = n ? acc / n : 0;
        }
    }
    // The columns are read from tmp and not from the plane, because the plane is overwritten while
    // the window still needs the original values.
    for (uint32_t x = 0; x < w; x++) {
        uint32_t acc = 0;
        int n = 0;
        for (int y = -r; y < (int)h + r; y++) {
            if (y + r < (int)h && y + r >= 0) {
                acc += tmp[(size_t)(y + r) * w + x];
                n++;
            }
            if (y - r - 1 >= 0) {
                acc -= tmp[(size_t)(y - r - 1) * w + x];
                n--;
            }
            if (y >= 0 && y < (int)h)
                p[(size_t)y * stride + (size_t)x * step] = (uint8_t)(n ? acc / n : 0);
        }
    }
}

// Fills a rectangle of an NV12 picture; x1 and y1 are exclusive and all sides are clipped, so
// callers may pass shapes partly or wholly outside. disc and the walking figure draw through it.
void rect(uint8_t *yp, uint8_t *uv, uint32_t w, uint32_t h, int x0, int y0, int x1, int y1, uint8_t yy, uint8_t cb,
          uint8_t cr)
{
    x0 = std::max(0, x0);
    y0 = std::max(0, y0);
    x1 = std::min<int>((int)w, x1);
    y1 = std::min<int>((int)h, y1);
    // Must come before the memset: a negative width turned into size_t would be a huge length.
    if (x0 >= x1 || y0 >= y1)
        return;
    for (int j = y0; j < y1; j++)
        memset(yp + (size_t)j * w + x0, yy, (size_t)(x1 - x0));
    // One chroma pair covers 2x2 luma pixels. The start is rounded down and the end up, so every
    // pair the rectangle touches takes its colour: x 3 to 6 colours pairs 1 and 2, which are
    // columns 2 to 5.
    for (int j = y0 / 2; j < (y1 + 1) / 2 && j < (int)h / 2; j++)
        for (int i = x0 / 2; i < (x1 + 1) / 2 && i < (int)w / 2; i++) {
            // A chroma row is also w bytes long, as its w / 2 pairs hold two bytes each.
            uv[(size_t)j * w + 2 * i] = cb;
            uv[(size_t)j * w + 2 * i + 1] = cr;
        }
}

// Draws the disc as rows one pixel high, each 2 * dx + 1 wide around cx. With r = 5, the row 3
// above the centre has dx = 4 and is 9 pixels wide.
void disc(uint8_t *yp, uint8_t *uv, uint32_t w, uint32_t h, int cx, int cy, int r, uint8_t yy, uint8_t cb, uint8_t cr)
{
    // Only rows inside the picture are visited; the sides are left to the clipping in rect.
    for (int j = std::max(0, cy - r); j < std::min<int>((int)h, cy + r + 1); j++) {
        int dy = j - cy;
        int dx = (int)sqrt(std::max(0.0, (double)r * r - (double)dy * dy));
        rect(yp, uv, w, h, cx - dx, j, cx + dx + 1, j + 1, yy, cb, cr);
    }
}

} // namespace

// Builds the script in a local object and moves it to *out only after the last line, so a refused
// text leaves *out as it was. Used by the file poll and by mi_sim_set_scene, both before they take
// the script lock.
bool scene_script_parse(const char *text, size_t len, SceneScript *out, std::string *why)
{
    auto fail = [why](int line, const char *what) {
        if (why) {
            char b[96];
            snprintf(b, sizeof b, "line %d: %s", line, what);
            *why = b;
        }
        return false;
    };
    if (!text || !out)
        return fail(0, "no script");
    if (len > kMaxText)
        return fail(0, "too long");
    SceneScript s;
    bool cover_seen = false;
    size_t pos = 0;
    int lineno = 0;
    while (pos < len) {
        // The last line needs no newline; e then stops at len and pos ends one past it, which ends
        // the loop.
        size_t e = pos;
        while (e < len && text[e] != '\n')
            e++;
        std::string line(text + pos, e - pos);
        pos = e + 1;
        lineno++;
        // The text is counted, not terminated, so it can hold a NUL. strtod would stop there and
        // accept "5" with hidden characters behind it. The test runs before the comment is cut, so
        // a NUL in a comment is refused too.
        if (line.find('\0') != std::string::npos)
            return fail(lineno, "NUL in text");
        // Comments go before the split; a line with nothing else is skipped but still counted,
        // which keeps the line numbers in messages right.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::vector<std::string> t = split(line);
        if (t.empty())
            continue;
        if (t[0] == "cover") {
            // "cover none" counts as the one cover statement as well.
            if (t.size() != 2 || cover_seen)
                return fail(lineno, "cover takes one word, once");
            cover_seen = true;
            if (t[1] == "none")
                s.cover = SceneCover::None;
            else if (t[1] == "grey")
                s.cover = SceneCover::Grey;
            else if (t[1] == "dark")
                s.cover = SceneCover::Dark;
            else if (t[1] == "blur")
                s.cover = SceneCover::Blur;
            else
                return fail(lineno, "unknown cover");
            continue;
        }
        if (t[0] != "object")
            return fail(lineno, "unknown statement");
        if (s.objects.size() >= kMaxObjects)
            return fail(lineno, "too many objects");
        // Four leading words and then three per point: 7 words are one point, 10 are two, 8 are
        // refused. The test for fewer than 7 comes first because size() - 4 is unsigned and would
        // wrap for short lines.
        if (t.size() < 7 || (t.size() - 4) % 3 != 0 || (t.size() - 4) / 3 > kMaxPoints)
            return fail(lineno, "object KIND SIZE hold|loop T X Y ...");
        SceneObject o;
        if (t[1] == "disc")
            o.kind = SceneKind::Disc;
        else if (t[1] == "box")
            o.kind = SceneKind::Box;
        else if (t[1] == "figure")
            o.kind = SceneKind::Figure;
        else if (t[1] == "square")
            o.kind = SceneKind::Square;
        else
            return fail(lineno, "unknown object kind");
        double size;
        if (!parse_number(t[2], 1, 10000, &size))
            return fail(lineno, "size out of 1..10000");
        // Fractions are cut, 12.7 to 12; the lower limit of 1 keeps the result above zero.
        o.size = (uint32_t)size;
        if (t[3] == "loop")
            o.loop = true;
        else if (t[3] != "hold")
            return fail(lineno, "hold or loop");
        for (size_t k = 4; k < t.size(); k += 3) {
            ScenePoint p{};
            if (!parse_number(t[k], 0, 100000, &p.t) || !parse_number(t[k + 1], 0, 10000, &p.x) ||
                !parse_number(t[k + 2], 0, 10000, &p.y))
                return fail(lineno, "path point out of range");
            // Equal times are allowed and make the object jump from one point to the next.
            if (!o.path.empty() && p.t < o.path.back().t)
                return fail(lineno, "path times must ascend");
            o.path.push_back(p);
        }
        s.objects.push_back(std::move(o));
    }
    *out = std::move(s);
    return true;
}

// Interpolates linearly between the two points around t. From (0 s, x 1000) to (10 s, x 9000), t =
// 2.5 gives a = 0.25 and x = 3000.
void scene_object_position(const SceneObject &o, double t, double *x, double *y)
{
    const auto &p = o.path;
    // The parser always stores a point, but a SceneObject filled in by other code may have none,
    // and front() and back() need one.
    if (p.empty()) {
        *x = *y = 0;
        return;
    }
    double end = p.back().t;
    // The time of the last point is the loop's period: with an end of 10 s, t = 25 becomes 5. An
    // end of 0 must not reach fmod, which would give NaN.
    if (o.loop && end > 0 && t > end)
        t = fmod(t, end);
    // A path may start later than 0; until then, and again in every round of a loop, the object
    // waits at its first point.
    if (t <= p.front().t) {
        *x = p.front().x;
        *y = p.front().y;
        return;
    }
    for (size_t i = 0; i + 1 < p.size(); i++) {
        // The first segment that ends at or after t wins. Where two points share a time, the
        // earlier one still holds at exactly that time and the later one right after it.
        if (t <= p[i + 1].t) {
            double span = p[i + 1].t - p[i].t;
            double a = span > 0 ? (t - p[i].t) / span : 1.0;
            *x = p[i].x + a * (p[i + 1].x - p[i].x);
            *y = p[i].y + a * (p[i + 1].y - p[i].y);
            return;
        }
    }
    *x = p.back().x;
    *y = p.back().y;
}

// Returns false without a script, so that the caller draws its own scene. Otherwise it draws over
// the picture already in f; Grey and Dark replace it entirely, Blur softens it last.
bool scene_script_draw(Frame *f, const uint8_t *ylut, const uint8_t *clut, uint32_t noise)
{
    // Holding a reference keeps the script valid while this thread draws without the lock, even if
    // another one is set meanwhile.
    std::shared_ptr<const SceneScript> s;
    uint64_t applied;
    {
        std::lock_guard<std::mutex> l(g_script_mu);
        s = g_active.script;
        applied = g_active.applied_us;
    }
    if (!s)
        return false;
    const double t = (double)(mono_us() - applied) / 1e6;
    const uint32_t w = f->w, h = f->h;
    uint8_t *yp = f->y(), *uv = f->uv();
    auto Y = [&](int v) { return ylut[std::clamp(v, 0, 255)]; };
    auto C = [&](int v) { return clut[std::clamp(v, 0, 255)]; };
    if (s->cover == SceneCover::Grey || s->cover == SceneCover::Dark) {
        // The cover fills the picture; only the sensor noise is left. Under
        // the cap that is the sensor's dark picture: its black level (video
        // black, lifted by what little light gets through) and its read
        // noise, which the noise reduction of the highest gains brings to
        // about 1.4 codes (the sum of three steps of -1, 0 or +1), never
        // the gain's spread of a lit picture and never luma 0.
        const bool dark = s->cover == SceneCover::Dark;
        // The cap's level is never below 16: a table value of 5 gives 16, one of 30 stays 30. The
        // grey card follows the exposure alone.
        uint8_t level = dark ? std::max<uint8_t>(kDarkBlackLevel, Y(24)) : Y(128);
        // Seeds an xorshift generator with the time in milliseconds, so the noise differs from
        // picture to picture but needs no stored state.
        uint64_t r = 0x853c49e6748fea9bull ^ (uint64_t)(t * 1000);
        int amp = (int)std::min<uint32_t>(noise, 15);
        for (size_t i = 0; i < (size_t)w * h; i++) {
            r ^= r << 13;
            r ^= r >> 7;
            r ^= r << 17;
            // Under the cap three values of 0 to 2 less 3 give -3 to 3, mostly near 0. The card
            // spreads evenly over -amp to amp: amp 4 takes r % 9 - 4.
            int n = dark ? (int)(r % 3) + (int)((r >> 8) % 3) + (int)((r >> 16) % 3) - 3
                  : amp  ? (int)(r % (uint64_t)(2 * amp + 1)) - amp
                         : 0;
            yp[i] = (uint8_t)std::clamp((int)level + n, 1, 255);
        }
        // 128 is neutral chroma, so the cover has no colour. The chroma plane has half as many
        // bytes as the luma.
        memset(uv, 128, (size_t)w * h / 2);
        return true;
    }
    // Objects are drawn in script order, so a later one covers an earlier one.
    for (const SceneObject &o : s->objects) {
        double ox, oy;
        scene_object_position(o, t, &ox, &oy);
        // Positions are in 1/10000 of the picture: x 5000 is column 960 at a width of 1920.
        int cx = (int)(ox * w / 10000.0), cy = (int)(oy * h / 10000.0);
        // Size is a share of the height for every kind, so shapes keep their proportions; 2000 at
        // 1080 lines is 216 pixels. At least 2 keeps size / 2 above zero.
        int size = std::max(2, (int)((double)o.size * h / 10000.0));
        switch (o.kind) {
        case SceneKind::Disc:
            disc(yp, uv, w, h, cx, cy, size / 2, Y(200), C(90), C(170));
            break;
        case SceneKind::Box: {
            // A size of 100 gives an outer box of 120x100 with a brighter one of 60x50 inside.
            int bw = size * 6 / 5;
            rect(yp, uv, w, h, cx - bw / 2, cy - size / 2, cx + bw / 2, cy + size / 2, Y(60), C(170), C(110));
            rect(yp, uv, w, h, cx - bw / 4, cy - size / 4, cx + bw / 4, cy + size / 4, Y(170), C(150), C(100));
            break;
        }
        case SceneKind::Figure:
            // The path gives the centre, but the figure is placed by its feet, hence half the size
            // lower. The phase runs through 1.6 step cycles a second.
            mi_scene_draw_figure(yp, uv, w, h, cx, cy + size / 2, size, fmod(t * 1.6, 1.0), Y(170), Y(55),
                                 C(110), C(190));
            break;
        case SceneKind::Square:
            rect(yp, uv, w, h, cx - size / 2, cy - size / 2, cx + size / 2, cy + size / 2, Y(120), C(80), C(80));
            break;
        }
    }
    // Runs after the objects so that they are softened with the background. At 1080 lines the
    // radius is 45.
    if (s->cover == SceneCover::Blur)
        picture_blur(yp, uv, w, h, std::max<int>(2, (int)h / 24));
    return true;
}

// Works in place. Averaging the luma twice weights near pixels more than far ones, which gives
// softer edges than a single box; each chroma component gets one pass.
void picture_blur(uint8_t *yp, uint8_t *uv, uint32_t w, uint32_t h, int r)
{
    if (r <= 0)
        return;
    std::vector<uint32_t> tmp;
    box_blur(yp, w, h, w, 1, r, tmp);
    box_blur(yp, w, h, w, 1, r, tmp);
    // Chroma has half the resolution, so half the radius covers the same area. A radius of 1
    // leaves the chroma as it is.
    if (r / 2 > 0) {
        // The two calls start at uv and uv + 1 and step by 2, so each averages one component
        // without mixing it with the other.
        box_blur(uv, w / 2, h / 2, w, 2, r / 2, tmp);
        box_blur(uv + 1, w / 2, h / 2, w, 2, r / 2, tmp);
    }
}

// Looks at the script in force at the moment of the call, under the lock. At 200 lux the cap's
// factor leaves 0.004.
double scene_script_light_factor()
{
    std::lock_guard<std::mutex> l(g_script_mu);
    if (!g_active.script)
        return 1.0;
    switch (g_active.script->cover) {
    case SceneCover::Grey:
        return 0.25;
    case SceneCover::Dark:
        return 1.0 / 50000;
    case SceneCover::Blur:
        return 0.7;
    default:
        return 1.0;
    }
}

// Takes the lock twice, to compare the file's state and to set the script; reading and parsing lie
// between, so drawing threads do not wait for the disk.
void scene_script_poll()
{
    std::string path = orva_path("/tmp/mi_sim/scene");
    if (path.empty())
        return;
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    {
        std::lock_guard<std::mutex> l(g_script_mu);
        if (!exists) {
            if (g_active.file_seen) {
                g_active.file_seen = false;
                // A script set by mi_sim_set_scene outlives the removal of the file.
                if (g_active.from_file)
                    set_script(nullptr, false);
            }
            return;
        }
        // Nothing to do while time and size are the same. This holds for a refused file too, so
        // its message appears once per change and not at every poll.
        if (g_active.file_seen && st.st_mtim.tv_sec == g_active.mtime.tv_sec &&
            st.st_mtim.tv_nsec == g_active.mtime.tv_nsec && st.st_size == g_active.size)
            return;
        // Recorded before the file is read: a write that comes after the stat normally changes
        // time or size and is picked up by the next poll.
        g_active.file_seen = true;
        g_active.mtime = st.st_mtim;
        g_active.size = st.st_size;
    }
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp)
        return;
    // With one byte above the limit, a file that is too long reaches the parser as too long.
    std::string text(kMaxText + 1, '\0');
    size_t n = fread(text.data(), 1, text.size(), fp);
    fclose(fp);
    text.resize(n);
    auto s = std::make_shared<SceneScript>();
    std::string why;
    // A refused file leaves the script in force untouched, with its paths running on.
    if (!scene_script_parse(text.data(), text.size(), s.get(), &why)) {
        fprintf(stderr, "[MI]scene script refused: %s\n", why.c_str());
        return;
    }
    std::lock_guard<std::mutex> l(g_script_mu);
    set_script(std::move(s), true);
}

// Also forgets the file's state, so a control file that is still there counts as new at the next
// poll and is applied again.
void scene_script_reset()
{
    std::lock_guard<std::mutex> l(g_script_mu);
    g_active = Active{};
}

} // namespace mi

// Draws a head, a torso and then legs and arms as slices one row high, all clipped by the helpers.
// A height of 160 gives a head of 20, a torso 40 wide and 60 high, and legs of 80.
extern "C" void mi_scene_draw_figure(uint8_t *yp, uint8_t *uv, uint32_t w, uint32_t h, int cx, int foot_y,
                                     int height, double phase, uint8_t head_y, uint8_t body_y, uint8_t cb, uint8_t cr)
{
    // Below 8 pixels the body parts would shrink to nothing, so the picture is left unchanged.
    if (!yp || !uv || height < 8)
        return;
    // Proportions of a standing adult: head an eighth of the height, legs
    // about half, shoulders a quarter of the height wide.
    const int head = std::max(2, height / 8);
    const int top = foot_y - height;
    const int shoulder = std::max(2, height / 8);
    const int hip_y = foot_y - height / 2;
    const int neck_y = top + head;
    mi::disc(yp, uv, w, h, cx, top + head / 2, head / 2, head_y, 128, 128);
    mi::rect(yp, uv, w, h, cx - shoulder, neck_y, cx + shoulder, hip_y, body_y, cb, cr);
    // Legs swing with the step: apart and together.
    const double swing = sin(phase * 2 * M_PI);
    const int stride = (int)(swing * height / 10);
    const int leg = std::max(1, height / 14);
    for (int side : {-1, 1}) {
        // Half the stride for each side with opposite signs, so the legs move as mirror images.
        int off = side * stride / 2;
        for (int j = hip_y; j < foot_y; j++) {
            // Runs from 0 at the hip to almost 1 at the foot, so the leg stays attached at the top
            // and slants outwards below.
            double a = (double)(j - hip_y) / std::max(1, foot_y - hip_y);
            int x = cx + side * leg + (int)(off * a);
            mi::rect(yp, uv, w, h, x - leg, j, x + leg, j + 1, body_y, cb, cr);
        }
        // Arms hang from the shoulders and swing against the legs.
        for (int j = neck_y + 1; j < hip_y + head / 2; j++) {
            double a = (double)(j - neck_y) / std::max(1, hip_y - neck_y);
            // Starts beside the torso. The minus sign moves the arm against the leg of its side,
            // and 0.6 makes its swing smaller.
            int x = cx + side * (shoulder + leg / 2) - (int)(off * a * 0.6);
            mi::rect(yp, uv, w, h, x - leg / 2 - 1, j, x + leg / 2 + 1, j + 1, body_y, cb, cr);
        }
    }
}

// The text is parsed before the lock is taken; on -1 the script in force stays.
extern "C" int mi_sim_set_scene(const char *text)
{
    // Null removes the script in force, even one from the control file. The file is not applied
    // again until it changes.
    if (!text) {
        std::lock_guard<std::mutex> l(mi::g_script_mu);
        mi::set_script(nullptr, false);
        return 0;
    }
    auto s = std::make_shared<mi::SceneScript>();
    std::string why;
    if (!mi::scene_script_parse(text, strlen(text), s.get(), &why))
        return -1;
    std::lock_guard<std::mutex> l(mi::g_script_mu);
    // Marked as not from the file, so removing the file does not drop it; a changed file still
    // replaces it.
    mi::set_script(std::move(s), false);
    return 0;
}
