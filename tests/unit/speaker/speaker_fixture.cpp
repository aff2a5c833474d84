/*
 * Builds a running speaker for each test and gives the tests ways to drive and observe it. SetUp
 * fills a temporary root, loads the models and their defaults, lets a test change the store and
 * then starts the modules. Requests go in as encoded bus payloads, and play states come back over
 * the bus into static vectors while the loop runs. The sound itself is read back from the WAV file
 * and compared with a level computed from the source. TearDown undoes the process-wide settings,
 * so one test does not reach into the next.
 */
#include "speaker_fixture.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/models.h"
#include "core/datastore/ds_config.h"
#include "core/flash/flash.h"
#include "core/models/models.h"
#include "media/audio/g711.h"
#include "media/speaker/speaker_module.h"
#include "media/speaker/speaker_register.h"
#include "platform/jso.h"
#include "platform/mi/mi.h"
#include "platform/msg.h"

// These are static because the bus handlers and the clock are plain functions that get no pointer
// to the fixture. SetUp empties the vectors and resets the time, but use_fake_clock is left to the
// class that sets it.
std::vector<SpeakerPlayState> SpeakerTest::states;
std::vector<SpeakerPlayRequest> SpeakerTest::requests;
uint32_t SpeakerTest::fake_now = 1000;
bool SpeakerTest::use_fake_clock = false;

namespace {

// A payload that does not decode is dropped without a failure, so a test notices it only as a
// state that never arrives.
int on_state(uint32_t, const void *data, uint32_t len)
{
    SpeakerPlayState st;
    if (speaker_play_state_decode(static_cast<const uint8_t *>(data), len, &st) == 0)
        SpeakerTest::states.push_back(st);
    return 0;
}

int on_request(uint32_t, const void *data, uint32_t len)
{
    SpeakerPlayRequest r;
    if (speaker_play_request_decode(static_cast<const uint8_t *>(data), len, &r) == 0)
        SpeakerTest::requests.push_back(r);
    return 0;
}

uint32_t fake_clock()
{
    return SpeakerTest::fake_now;
}

void for_each_ctrl(const std::function<void(ds_module_node *, ds_module_ctrl *)> &fn)
{
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link) fn(m, c);
    }
}

// Only these two modules get their start and stop called. The others stay passive, though SetUp
// marks them as started too.
bool ours(const ds_module_node *m)
{
    return std::strcmp(m->name, "speaker") == 0 || std::strcmp(m->name, "audio_lib") == 0;
}

} // namespace

// The order matters: models must be registered before ds_modeling, the defaults need the finished
// model, and the modules read their settings from the store at init. A failed ASSERT returns from
// here at once and skips the remaining steps.
void SpeakerTest::SetUp()
{
    DsTest::SetUp();
    for (int m : {2, 11, 12})
        msg_set_debug_level(m, 4);
    states.clear();
    requests.clear();
    fake_now = 1000;
    // The clock is chosen before the modules start, so that no time from the other clock gets into
    // their state.
    speaker_set_uptime_source(use_fake_clock ? fake_clock : nullptr);
    mi_debug_reset();
    ASSERT_EQ(mi_sys_init(), 0);
    namespace fs = std::filesystem;
    fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directories(root_ + "/sys/class/gpio");
    flash_size_cache_reset();
    orva_models_register();
    speaker_audio_register();
    ASSERT_EQ(ds_modeling(), 0);
    ds_load_default_config();
    // After the defaults, which would overwrite the hook's changes, and before the init that reads
    // them.
    if (before_init_)
        before_init_();
    ds_init_module();
    for_each_ctrl([](ds_module_node *m, ds_module_ctrl *c) {
        if (ours(m) && c->start)
            c->start();
        c->state = 2;
        m->started = 1;
    });
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    msg_attach_handler(MSG_AUDIO_PLAY_STATE, on_state);
    msg_attach_handler(MSG_AUDIO_PLAY, on_request);
}

// The observers go first, so states published while the modules stop are no longer recorded. The
// clock is put back only after the stop.
void SpeakerTest::TearDown()
{
    msg_detach_handler(MSG_AUDIO_PLAY_STATE, on_state);
    msg_detach_handler(MSG_AUDIO_PLAY, on_request);
    msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    for_each_ctrl([](ds_module_node *m, ds_module_ctrl *c) {
        if (ours(m) && c->stop)
            c->stop();
    });
    speaker_set_uptime_source(nullptr);
    mi_debug_reset();
    flash_size_cache_reset();
    DsTest::TearDown();
}

SpeakerPlayRequest SpeakerTest::prompt(const std::string &p, uint32_t priority, uint16_t volume)
{
    SpeakerPlayRequest r{};
    r.kind = SPEAKER_KIND_PROMPT;
    r.priority = priority;
    r.volume = volume;
    // A path that is too long is cut but still terminated, as the encoder refuses one without a
    // terminator.
    std::snprintf(r.path, sizeof r.path, "%s", p.c_str());
    return r;
}

// An encoding failure counts as a test failure here. Payloads that are malformed on purpose
// therefore have to go to speaker_play_handle directly.
int SpeakerTest::send(const SpeakerPlayRequest &r)
{
    std::vector<uint8_t> b(SPEAKER_PLAY_REQUEST_SIZE);
    EXPECT_EQ(speaker_play_request_encode(&r, b.data()), 0);
    return speaker_play_handle(MSG_AUDIO_PLAY, b.data(), static_cast<uint32_t>(b.size()));
}

// Text that is not JSON gives 1, the same value c starts with, so 1 never stands for success.
// Request and answer are both released here.
int SpeakerTest::code(uint16_t rights, const std::string &text)
{
    ds_request req{};
    req.rights = rights;
    req.request = jso_from_string_len(text.data(), text.size());
    if (!req.request)
        return 1;
    ds_parse(&req);
    ds_handle(&req);
    int64_t c = 1;
    if (!req.answer || jso_obj_get_int(req.answer, "error_code", &c) != 0)
        ADD_FAILURE() << "no error_code";
    json_object_put(req.request);
    json_object_put(req.answer);
    return static_cast<int>(c);
}

// One byte per sample at 8000 Hz, so 800 samples last 0.1 s. The returned path is the one on the
// device, without the test's root, because that is what a request carries.
std::string SpeakerTest::write_alaw(const std::string &dev_path, int samples, int amp)
{
    std::filesystem::create_directories(std::filesystem::path(path(dev_path)).parent_path());
    std::vector<uint8_t> b(static_cast<size_t>(samples));
    for (int i = 0; i < samples; i++)
        b[static_cast<size_t>(i)] = linear2alaw(static_cast<int16_t>(amp * std::sin(2 * M_PI * 600 * i / 8000.0)));
    std::ofstream(path(dev_path), std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                           static_cast<std::streamsize>(b.size()));
    return dev_path;
}

std::string SpeakerTest::write_pcm(const std::string &dev_path, int samples, int amp)
{
    std::filesystem::create_directories(std::filesystem::path(path(dev_path)).parent_path());
    std::vector<int16_t> b(static_cast<size_t>(samples));
    for (int i = 0; i < samples; i++)
        b[static_cast<size_t>(i)] = static_cast<int16_t>(amp * std::sin(2 * M_PI * 440 * i / 44100.0));
    std::ofstream(path(dev_path), std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                           static_cast<std::streamsize>(b.size() * 2));
    return dev_path;
}

std::vector<uint8_t> SpeakerTest::read_bytes(const std::string &file)
{
    std::ifstream f(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The samples start behind the 44-byte header. The file may be read while the play thread is still
// writing, so a lone last byte is ignored.
std::vector<int16_t> SpeakerTest::wav() const
{
    std::vector<uint8_t> b = read_bytes(path("/tmp/speaker_out.wav"));
    std::vector<int16_t> s;
    for (size_t i = 44; i + 1 < b.size(); i += 2)
        s.push_back(static_cast<int16_t>(b[i] | (b[i + 1] << 8)));
    return s;
}

uint32_t SpeakerTest::wav_rate() const
{
    std::vector<uint8_t> b = read_bytes(path("/tmp/speaker_out.wav"));
    return b.size() < 44 ? 0 : static_cast<uint32_t>(b[24] | (b[25] << 8) | (b[26] << 16) | (b[27] << 24));
}

// Polls with a zero timeout from inside the loop. A blocking wait would keep the loop from
// delivering the messages.
bool SpeakerTest::idle(int ms)
{
    return run_until([] { return speaker_wait_idle(0) == 1; }, ms);
}

bool SpeakerTest::wait_states(size_t n, int ms)
{
    return run_until([n] { return states.size() >= n; }, ms);
}

// The decibels become a factor, for example -10 gives 0.316, and -60 or less is full silence.
// Rounding and clamping keep the result within 16 bits.
std::vector<int16_t> SpeakerTest::expected(const std::vector<uint8_t> &g711, int db)
{
    const double gain = db <= -60 ? 0.0 : std::pow(10.0, db / 20.0);
    std::vector<int16_t> out;
    for (uint8_t a : g711) {
        long v = std::lround(alaw2linear(a) * gain);
        out.push_back(static_cast<int16_t>(std::clamp<long>(v, -32768, 32767)));
    }
    return out;
}

::testing::AssertionResult SamplesMatch(const std::vector<int16_t> &got, size_t from, const std::vector<int16_t> &want)
{
    // Checked first so that the loop below cannot read past the end. Extra samples after the
    // wanted ones are accepted, so a test that cares about the exact length must compare sizes
    // itself.
    if (got.size() < from + want.size())
        return ::testing::AssertionFailure() << "speaker holds " << got.size() << " samples, wanted " << from << " + "
                                             << want.size();
    for (size_t i = 0; i < want.size(); i++)
        if (std::abs(got[from + i] - want[i]) > 1)
            return ::testing::AssertionFailure() << "sample " << i << ": " << got[from + i] << ", expected " << want[i];
    return ::testing::AssertionSuccess();
}
