// The voice library inside the store: playing voices, the user slots and
// the cloud list, the checks of its messages and actions.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/datastore/ds_errors.h"
#include "media/voice/audio_lib.h"
#include "platform/bytes.h"
#include "platform/msg.h"
#include "speaker_fixture.h"

namespace {

// Payloads of the change messages in order of arrival. They accumulate, so a test that checks
// several actions clears the list between them.
std::vector<std::vector<uint8_t>> g_changed;

int on_changed(uint32_t, const void *data, uint32_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    g_changed.emplace_back(p, p + len);
    return 0;
}

class AudioLibTest : public SpeakerTest {
protected:
    // The base fixture goes up first and comes down last, so the handler is attached and detached
    // while the base is in place.
    void SetUp() override
    {
        SpeakerTest::SetUp();
        g_changed.clear();
        msg_attach_handler(MSG_AUDIO_LIB_CHANGED, on_changed);
    }
    void TearDown() override
    {
        msg_detach_handler(MSG_AUDIO_LIB_CHANGED, on_changed);
        SpeakerTest::TearDown();
    }
    // Calls the message handler directly instead of going through the bus, so the test sees its
    // return value. The slot is four little-endian bytes, followed by the id; copying at most 63
    // characters into a zeroed buffer keeps the id terminated.
    static int update(uint32_t slot, const char *id)
    {
        uint8_t b[AUDIO_LIB_UPDATE_SIZE] = {};
        put_le32(b, slot);
        std::strncpy(reinterpret_cast<char *>(b + 4), id, 63);
        return update_audio_lib_info(MSG_AUDIO_LIB_UPDATE, b, sizeof b);
    }
    // The play requests that reached the bus within `ms`.
    std::vector<SpeakerPlayRequest> played(int ms = 200)
    {
        // Requests reach the list only while the loop runs. The list is emptied on return, so each
        // call reports just what came since the one before, and an empty result also means that
        // nothing arrived during the wait.
        run_for(ms);
        std::vector<SpeakerPlayRequest> r = requests;
        requests.clear();
        return r;
    }
};

// The types named in the table equal the id divided by 4096 and rounded down: 12288 gives 3, 20000
// gives 4, 40000 gives 9 and 100 gives 0. A return of 0 does not mean that a voice was played, so
// the request on the bus is checked separately from the code.
TEST_F(AudioLibTest, PlayOnceByIdType)
{
    write_alaw("/lib/audio/hello.g711", 400);
    struct {
        const char *id;
        int placeholder;
        int want;
        const char *file;   // the request sent, or null for none
    } cases[] = {
        {"12288", 0, 0, "/lib/audio/hello.g711"},          // built-in, readable
        {"12544", 0, 0, nullptr},                          // built-in, file missing
        {"12544", 1, 0, "/lib/audio/hello.g711"},          // ... the greeting instead
        {"12289", 0, 0, nullptr},                          // type 3 but not in the table
        {"20000", 0, 0, nullptr},                          // type 4, short: nothing
        {"4097", 0, 0, nullptr},                           // type 1: nothing
        {"40000", 0, DS_ERR_UNSUPPORTED, nullptr},         // type 9
        {"100", 0, DS_ERR_UNSUPPORTED, nullptr},           // type 0
        {"../hello", 1, DS_ERR_UNSUPPORTED, nullptr},      // not a voice id
    };
    for (auto &c : cases) {
        // Each case starts with the player idle, so a voice from the case before cannot influence
        // the result.
        ASSERT_TRUE(idle());
        EXPECT_EQ(audio_lib_play_audio_once(c.id, 1, c.placeholder, 70, 0x500), c.want) << c.id;
        std::vector<SpeakerPlayRequest> r = played();
        if (!c.file) {
            EXPECT_TRUE(r.empty()) << c.id;
            continue;
        }
        ASSERT_EQ(r.size(), 1u) << c.id;
        EXPECT_STREQ(r[0].path, c.file) << c.id;
        EXPECT_EQ(r[0].flag, 1) << c.id;
        EXPECT_EQ(r[0].priority, 0x500u) << c.id;
    }
}

TEST_F(AudioLibTest, CloudVoiceSharedBySlotsKeepsItsFileUntilTheLastUser)
{
    const char *voice = "12345678901";
    ASSERT_EQ(update(0, voice), 0);
    // Two slots with the same voice share one entry in the cloud list, hence a count of 1. The
    // entry and its file live as long as at least one slot names the voice.
    ASSERT_EQ(update(1, voice), 0);
    EXPECT_EQ(audio_lib_cloud_count(), 1);
    EXPECT_EQ(audio_lib_cloud_state(voice), CLOUD_AUDIO_NEED_LOCATION);
    const std::string file = path("/tmp/cloud_audio/12345678901.g711");
    // The voice is still waiting for its location, so the test puts the file there itself to see
    // when the library deletes it.
    std::ofstream(file) << "x";
    ASSERT_EQ(update(0, "12288"), 0);
    EXPECT_EQ(audio_lib_cloud_state(voice), CLOUD_AUDIO_NEED_LOCATION) << "slot 1 still uses it";
    EXPECT_TRUE(std::filesystem::exists(file));
    // Slot 1 was the last user, so this single update drops the old entry, deletes its file and
    // registers the new voice.
    ASSERT_EQ(update(1, "12345678902"), 0);
    EXPECT_EQ(audio_lib_cloud_state(voice), -1);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(audio_lib_cloud_state("12345678902"), CLOUD_AUDIO_NEED_LOCATION);
    EXPECT_STREQ(audio_lib_slot_id(1), "12345678902");
    // An empty id frees the slot and the voice.
    ASSERT_EQ(update(1, ""), 0);
    EXPECT_EQ(audio_lib_cloud_count(), 0);
}

TEST_F(AudioLibTest, UpdatesWithoutAVoiceIdAreRefused)
{
    std::filesystem::create_directories(path("/etc"));
    std::ofstream(path("/tmp/cloud_audio/victim.g711")) << "keep";
    // An id with a letter, a path, a path after valid digits, and a minus sign. The slot remains
    // empty after each one, so the id is checked before the slot is changed, and the file written
    // above must survive.
    for (const char *bad : {"1234567890a", "../../../etc/passwd", "12345678901/../../victim", "-12345678901"}) {
        EXPECT_EQ(update(0, bad), -1) << bad;
        EXPECT_STREQ(audio_lib_slot_id(0), "") << bad;
    }
    EXPECT_EQ(audio_lib_cloud_count(), 0);
    EXPECT_TRUE(std::filesystem::exists(path("/tmp/cloud_audio/victim.g711")));
    EXPECT_EQ(update(7, "12345678901"), 0) << "a slot above 6 is logged and ignored";
    EXPECT_EQ(audio_lib_cloud_count(), 0);
    // The id is all digits, so only the missing terminator can be the reason for the refusal. Slot
    // 0 is written over the first four bytes because the fill would otherwise make the slot number
    // huge.
    uint8_t unterminated[AUDIO_LIB_UPDATE_SIZE];
    std::memset(unterminated, '1', sizeof unterminated);
    put_le32(unterminated, 0);
    EXPECT_EQ(update_audio_lib_info(MSG_AUDIO_LIB_UPDATE, unterminated, sizeof unterminated), -1);
    EXPECT_EQ(update_audio_lib_info(MSG_AUDIO_LIB_UPDATE, unterminated, 67), -1);
}

TEST_F(AudioLibTest, ReleasingALocalVoiceTellsTheVoiceManager)
{
    // Id 8203 is a local voice, and 8203 / 4096 gives type 2. Replacing it sends one message with
    // 4 in the first word and the released id in the second. The count of 1 also shows that
    // putting either voice into the slot sends nothing.
    ASSERT_EQ(update(2, "8203"), 0);   // type 2
    ASSERT_EQ(update(2, "12288"), 0);
    run_for(100);
    ASSERT_EQ(g_changed.size(), 1u);
    EXPECT_EQ(get_le32(g_changed[0].data()), 4u);
    EXPECT_EQ(get_le32(g_changed[0].data() + 4), 8203u);
}

TEST_F(AudioLibTest, AlarmClockChecks)
{
    write_alaw("/lib/audio/hello.g711", 400);
    // Builds the alarm message: id at 0, repeat at 64, volume at 68 and priority at 72, with 80
    // bytes as the right length. Each refused call below changes one value of an otherwise valid
    // message, so a failure points to a single check.
    auto msg = [](const char *id, int32_t repeat, int32_t volume, uint32_t priority, uint32_t len = 80) {
        uint8_t b[96] = {};
        std::strncpy(reinterpret_cast<char *>(b), id, 63);
        put_le32(b + 64, static_cast<uint32_t>(repeat));
        put_le32(b + 68, static_cast<uint32_t>(volume));
        put_le32(b + 72, priority);
        return audio_lib_alarm_clock_handle(MSG_ALARM_CLOCK_PLAY, b, len);
    };
    EXPECT_EQ(msg("12288", 1, 50, 0x300, 79), -1);
    EXPECT_EQ(msg("12288", 0, 50, 0x300), -1);
    EXPECT_EQ(msg("12288", 1, 0, 0x300), -1);
    EXPECT_EQ(msg("12288", 1, 50, 0x701), -1);
    EXPECT_EQ(msg("12288x", 1, 50, 0x300), -1);
    // A refused message must also leave the bus quiet, not just return -1.
    EXPECT_TRUE(played().empty());
    // An unknown cloud voice: the greeting now, the voice once downloaded.
    EXPECT_EQ(msg("12345678901", 2, 50, 0x300), 0);
    std::vector<SpeakerPlayRequest> r = played();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_STREQ(r[0].path, "/lib/audio/hello.g711");
    EXPECT_EQ(r[0].priority, 0x300u);
    EXPECT_EQ(audio_lib_cloud_state("12345678901"), CLOUD_AUDIO_NEED_LOCATION);
}

TEST_F(AudioLibTest, Actions)
{
    write_alaw("/lib/audio/hello.g711", 400);
    struct {
        uint16_t rights;
        const char *request;
        int want;
    } cases[] = {
        {DS_RIGHTS_GUEST, R"({"method":"do","audio_lib":{"test_audio":{"type":3,"id":"12288","force":1}}})",
         DS_ERR_FORBIDDEN},
        {DS_RIGHTS_ADMIN, R"({"method":"do","audio_lib":{"test_audio":{"type":3,"id":"../12288","force":1}}})",
         DS_ERR_UNSUPPORTED},
        {DS_RIGHTS_ADMIN, R"({"method":"do","audio_lib":{"test_audio":{"type":3,"id":"12288"}}})",
         DS_ERR_UNSUPPORTED},
        {DS_RIGHTS_ADMIN, R"({"method":"do","audio_lib":{"test_audio":{"type":3,"id":"12288","force":1,"vol":"0"}}})",
         0},
        {DS_RIGHTS_ADMIN, R"({"method":"do","audio_lib":{"test_audio":{"type":9,"id":"40000","force":1}}})",
         DS_ERR_UNSUPPORTED},
        {DS_RIGHTS_ADMIN, R"({"method":"do","audio_lib":{"play_audio":{"type":3,"id":"12288"}}})", 0},
        {DS_RIGHTS_ADMIN, R"({"method":"do","audio_lib":{"play_audio":{"type":3,"id":"a"}}})", DS_ERR_UNSUPPORTED},
        {DS_RIGHTS_ADMIN, R"({"method":"do","audio_lib":{"delete_audio":{"type":[1,1],"id":[8192]}}})",
         DS_ERR_UNSUPPORTED},
    };
    // The table mixes refusals with requests that succeed silently. A missing "force" is refused,
    // and so are two types paired with one id. The code 0 for volume "0" and for play_audio says
    // only that the request was accepted.
    for (auto &c : cases)
        EXPECT_EQ(code(c.rights, c.request), c.want) << c.request;
    EXPECT_TRUE(played().empty()) << "quick play is off and volume 0 plays nothing";

    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"do","audio_lib":{"test_audio":{"type":3,"id":"12288","force":1,"vol":"40"}}})"),
              0);
    std::vector<SpeakerPlayRequest> r = played();
    ASSERT_EQ(r.size(), 1u);
    // The volume was sent as the string "40" and arrives as a number.
    EXPECT_EQ(r[0].volume, 40);
    EXPECT_EQ(r[0].interrupt, 1);
    EXPECT_STREQ(audio_lib_slot_id(6), "12288") << "the test slot";
}

TEST_F(AudioLibTest, DeleteAndModifyTellTheVoiceManager)
{
    // Types and ids are paired by position. Of 8192, 4096 and 8195 only the first has type 1 and
    // sub-type 8192 / 4096 = 2; 4096 gives sub-type 1, and 8195 has type 2. The other two are
    // skipped without an error.
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"do","audio_lib":{"delete_audio":{"type":[1,1,2],"id":[8192,4096,8195]}}})"),
              0);
    run_for(100);
    ASSERT_EQ(g_changed.size(), 1u) << "only type 1 ids of sub-type 2";
    EXPECT_EQ(get_le32(g_changed[0].data() + 4), 8192u);
    // Cleared so that the next count covers modify_audio alone. Twelve pairs then give ten
    // messages, one for each of the first ten, and the request still answers 0.
    g_changed.clear();
    EXPECT_EQ(code(DS_RIGHTS_ADMIN,
                   R"({"method":"do","audio_lib":{"modify_audio":{"id":[1,2,3,4,5,6,7,8,9,10,11,12],"name":["a","b","c","d","e","f","g","h","i","j","k","l%20m"]}}})"),
              0);
    run_for(100);
    EXPECT_EQ(g_changed.size(), 10u) << "ten ids at most";
    EXPECT_EQ(code(DS_RIGHTS_ADMIN, R"({"method":"do","audio_lib":{"modify_audio":{"id":[1,2],"name":["a"]}}})"),
              DS_ERR_UNSUPPORTED);
    g_changed.clear();
    EXPECT_EQ(code(DS_RIGHTS_ADMIN,
                   R"({"method":"do","audio_lib":{"modify_audio":{"id":[7],"name":["caf%C3%A9%20one"],"dir":[3]}}})"),
              0);
    run_for(100);
    // With "dir" present one id gives two messages: first the name at offset 8, percent-decoded so
    // that %C3%A9 becomes two UTF-8 bytes and %20 a space, then one with 2 in the first word and
    // the directory at offset 40. A message from the refused request before it would arrive here
    // too and raise the count.
    ASSERT_EQ(g_changed.size(), 2u);
    EXPECT_STREQ(reinterpret_cast<const char *>(g_changed[0].data() + 8), "caf\xC3\xA9 one");
    EXPECT_EQ(get_le32(g_changed[1].data()), 2u);
    EXPECT_EQ(get_le32(g_changed[1].data() + 40), 3u);
}

TEST_F(AudioLibTest, VoiceServerInfoNeedsItsLength)
{
    uint8_t b[VOICE_SERVER_INFO_SIZE] = {};
    EXPECT_EQ(audio_lib_voice_server_handle(MSG_VOICE_SERVER_INFO, b, sizeof b - 1), -1);
    std::memset(b, 'a', 256);
    EXPECT_EQ(audio_lib_voice_server_handle(MSG_VOICE_SERVER_INFO, b, sizeof b), -1) << "token without terminator";
    // The token takes the first 256 bytes and byte 255 must be zero, so 255 characters is the
    // longest accepted. The bytes after it are still zero, and the message passes with them empty.
    b[255] = 0;
    EXPECT_EQ(audio_lib_voice_server_handle(MSG_VOICE_SERVER_INFO, b, sizeof b), 0);
}

} // namespace
