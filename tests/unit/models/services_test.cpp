// The storage and cloud services answer as they do without their hardware
// (no card, no clip service), and the message layouts hold.
#include "models_fixture.h"

#include <cstring>

#include "analytics/alarm/alarm_clock.h"
#include "analytics/analytics_shared_models.h"
#include "cloud/cloud_service_models.h"
#include "platform/bytes.h"
#include "storage/storage_services.h"

namespace {

TEST(NoHardware, StorageWithoutCard)
{
    EXPECT_EQ(stm_sd_is_available(), 0);
    EXPECT_STREQ(stm_get_sd_status_name(), "offline");
    int id = 0;
    StgAttachArg arg{1, &id};
    // Only the sign is checked for the attach and start calls, so any negative code counts as a
    // refusal.
    EXPECT_LT(stg_playback_attach(4, nullptr, &arg), 0);
    EXPECT_LT(stg_download_attach(5, nullptr, &arg), 0);
    StgPlayRequest req{};
    req.task = 1;
    EXPECT_LT(stg_playback_startplay(&req), 0);
    EXPECT_LT(stg_download_startdownload(&req), 0);
    EXPECT_EQ(stg_playback_pause(3), -1);
    AvdmUnitCursor cur{};
    AvdmUnitDesc desc{};
    // Two failures are kept apart here: -2 for a well-formed call that has no unit to give, and -1
    // for a null cursor.
    EXPECT_EQ(stg_playback_get_next_unit(1, &cur, &desc), -2);
    EXPECT_EQ(stg_download_get_next_unit(1, &cur, &desc), -2);
    EXPECT_EQ(stg_playback_get_next_unit(1, nullptr, &desc), -1);
    // Filled with a non-null pointer and non-zero numbers, so the checks below prove that
    // rec_get_snapshot clears the result itself.
    RecSnapshot snap{reinterpret_cast<uint8_t *>(&snap), 5, 1};
    // No card, no picture: the answer is 0 with valid 0 (callers test valid).
    EXPECT_EQ(rec_get_snapshot(100, &snap), 0);
    EXPECT_EQ(snap.data, nullptr);
    EXPECT_EQ(snap.valid, 0u);
    EXPECT_EQ(rec_get_snapshot(100, nullptr), -1);
}

TEST(NoHardware, NoCloudClipService)
{
    EXPECT_EQ(vorn_care_get_service_level(), 0);
}

TEST(CloudMsgs, ClientCtrl)
{
    uint8_t buf[CLOUD_CLIENT_CTRL_LEN];
    // The pattern makes bytes that the pack function leaves alone visible: everything after the
    // 4-byte command must come out as zero, not 0xAA.
    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(cloud_client_ctrl_pack(CLOUD_CLIENT_CTRL_STOP_FOR_UPGRADE, buf, sizeof buf), 0);
    EXPECT_EQ(get_le32(buf), 2u);
    for (size_t i = 4; i < sizeof buf; i++)
        ASSERT_EQ(buf[i], 0) << i;
    // The command is the same 2 that was packed above, so the refusal is due to the length of 100.
    EXPECT_EQ(cloud_client_ctrl_pack(2, buf, 100), -1);
}

TEST(CloudMsgs, ServerTypeNames)
{
    uint8_t buf[CLOUD_SERVER_TYPE_LEN];
    // A name has to match exactly: "prod" is taken but "PROD" is not, and "beta6" is taken but
    // "beta7" is not.
    for (const char *ok : {"alpha", "beta", "beta2", "beta6", "prod", "staging"}) {
        ASSERT_EQ(cloud_server_type_pack(ok, buf, sizeof buf), 0) << ok;
        // One byte longer than the message, which leaves room for a terminator.
        char back[CLOUD_SERVER_TYPE_LEN + 1];
        ASSERT_EQ(cloud_server_type_parse(buf, sizeof buf, back), 0);
        EXPECT_STREQ(back, ok);
    }
    for (const char *bad : {"beta7", "PROD", "", "staging-extra-long-name"})
        EXPECT_EQ(cloud_server_type_pack(bad, buf, sizeof buf), -1) << bad;
    char back[CLOUD_SERVER_TYPE_LEN + 1];
    // buf was packed successfully in the loop above; here it is the length of 15 that is refused.
    EXPECT_EQ(cloud_server_type_parse(buf, 15, back), -1);
}

TEST(CloudMsgs, NotifyFieldsAtTheirOffsets)
{
    CloudNotifyMsg m{};
    m.kind = CLOUD_OUT_KIND_SERVICE_TOKEN;
    std::strcpy(m.service_id, "cipc.api");
    m.time_obtained = 0x01020304;
    m.validity = 3600;
    std::strcpy(m.token, "dev-token");
    std::strcpy(m.service_url, "https://relay.example.com/path");
    uint8_t buf[CLOUD_CLIENT_OUT_LEN];
    ASSERT_EQ(cloud_notify_msg_pack(&m, buf, sizeof buf), 0);
    EXPECT_EQ(get_le32(buf), 5u);
    // Compares 9 bytes for 8 characters, so the terminator is checked too; the 10 bytes for
    // "dev-token" below do the same.
    EXPECT_EQ(std::memcmp(buf + 4, "cipc.api", 9), 0);
    EXPECT_EQ(get_le32(buf + 264), 0x01020304u);
    EXPECT_EQ(get_le32(buf + 268), 3600u);
    EXPECT_EQ(std::memcmp(buf + 272, "dev-token", 10), 0);
    EXPECT_EQ(std::memcmp(buf + 529, "https://", 8), 0);
    // The URL field starts at 529 and holds 512 bytes, so it ends at 1041. The three bytes after
    // it fill the message up to a multiple of four, 1044, and must be zero.
    EXPECT_EQ(buf[1041] | buf[1042] | buf[1043], 0);
    CloudNotifyMsg back{};
    ASSERT_EQ(cloud_notify_msg_parse(buf, sizeof buf, &back), 0);
    EXPECT_STREQ(back.service_url, m.service_url);
    EXPECT_STREQ(back.token, "dev-token");
    EXPECT_EQ(back.validity, 3600u);
    EXPECT_EQ(cloud_notify_msg_parse(buf, sizeof buf - 1, &back), -1);
    // Fields without a terminator are cut at their end, never read past.
    std::memset(buf, 'x', sizeof buf);
    // Puts a small number back into the kind word, which the fill has also overwritten, so that
    // only the text fields are unusual.
    put_le32(buf, 1);
    ASSERT_EQ(cloud_notify_msg_parse(buf, sizeof buf, &back), 0);
    EXPECT_EQ(std::strlen(back.service_id), 256u);
    EXPECT_EQ(std::strlen(back.service_url), 512u);
    // Kind 2: the status word and nothing else.
    CloudNotifyMsg bind{};
    bind.kind = CLOUD_OUT_KIND_BIND_STATUS;
    bind.status = 1;
    // Set on purpose although this kind does not carry it. buf also still holds the 'x' fill from
    // above, so the zeros checked below show both that the token is left out and that old bytes
    // are cleared.
    std::strcpy(bind.token, "not sent");
    ASSERT_EQ(cloud_notify_msg_pack(&bind, buf, sizeof buf), 0);
    EXPECT_EQ(get_le32(buf + 4), 1u);
    for (size_t i = 8; i < sizeof buf; i++)
        ASSERT_EQ(buf[i], 0) << i;
}

TEST(CloudMsgs, TelemetryEvents)
{
    uint8_t buf[TELEMETRY_EVENT_LEN];
    ASSERT_EQ(telemetry_event_pack_count(17, buf, sizeof buf), 0);
    EXPECT_EQ(get_le32(buf), 17u);
    EXPECT_EQ(get_le32(buf + 4), 1u);
    EXPECT_EQ(get_le32(buf + 8), 1u);
    ASSERT_EQ(telemetry_event_pack_duration(17, 12.5, buf, sizeof buf), 0);
    EXPECT_EQ(get_le32(buf + 4), 5u);
    // The duration travels as the 64 bits of a double, low byte first. The bits are read as an
    // integer and copied into a double, because a plain conversion would change the value.
    uint64_t bits = get_le64(buf + 8);
    double d;
    std::memcpy(&d, &bits, 8);
    EXPECT_EQ(d, 12.5);
    TelemetryEvent ev{};
    ASSERT_EQ(telemetry_event_parse(buf, sizeof buf, &ev), 0);
    EXPECT_EQ(ev.subtype, 5u);
    EXPECT_EQ(telemetry_event_parse(buf, 31, &ev), -1);
    // Only the first byte decides: 3 gives 1, and 0 gives 0 whatever the 9 after it says. With a
    // length of 0 there is no byte to judge and the answer is -1.
    const uint8_t on[] = {3}, off[] = {0, 9};
    EXPECT_EQ(vorn_care_status_parse(on, 1), 1);
    EXPECT_EQ(vorn_care_status_parse(off, 2), 0);
    EXPECT_EQ(vorn_care_status_parse(on, 0), -1);
}

TEST(AnalyticsMsgs, AlarmClockAndVoiceLibrary)
{
    AlarmClockPlay p{};
    std::strcpy(p.id, "voice-42");
    // A negative count must survive the trip: it is stored as 0xFFFFFFFF at offset 64 and has to
    // be read back as -1.
    p.repeat = -1;
    p.volume = 80;
    p.priority = 0x300;
    uint8_t buf[ALARM_CLOCK_PLAY_LEN];
    ASSERT_EQ(alarm_clock_play_pack(&p, buf, sizeof buf), 0);
    EXPECT_EQ(get_le32(buf + 64), 0xFFFFFFFFu);
    EXPECT_EQ(get_le32(buf + 72), 0x300u);
    AlarmClockPlay back{};
    ASSERT_EQ(alarm_clock_play_parse(buf, sizeof buf, &back), 0);
    EXPECT_STREQ(back.id, "voice-42");
    EXPECT_EQ(back.repeat, -1);
    EXPECT_EQ(alarm_clock_play_parse(buf, 79, &back), -1);
    // Fills the whole 64-byte id and leaves no terminator in it. The parser must add one of its
    // own, so the result has 64 characters and does not run on into the repeat count.
    std::memset(buf, 'y', 64);
    ASSERT_EQ(alarm_clock_play_parse(buf, sizeof buf, &back), 0);
    EXPECT_EQ(std::strlen(back.id), 64u);

    AudioLibUpdate u{};
    u.slot = 6;
    std::strcpy(u.id, "bark");
    uint8_t ubuf[AUDIO_LIB_UPDATE_LEN];
    ASSERT_EQ(audio_lib_update_pack(&u, ubuf, sizeof ubuf), 0);
    EXPECT_EQ(get_le32(ubuf), 6u);
    EXPECT_EQ(std::memcmp(ubuf + 4, "bark", 5), 0);
    AudioLibUpdate uback{};
    ASSERT_EQ(audio_lib_update_parse(ubuf, sizeof ubuf, &uback), 0);
    EXPECT_STREQ(uback.id, "bark");
    EXPECT_EQ(audio_lib_update_parse(ubuf, 67, &uback), -1);
    // The longest id the struct can hold, 64 characters and a terminator. It must be accepted, not
    // refused as too long.
    std::memset(u.id, 'z', sizeof u.id - 1);
    u.id[sizeof u.id - 1] = '\0';
    EXPECT_EQ(audio_lib_update_pack(&u, ubuf, sizeof ubuf), 0) << "64 characters fit";
}

} // namespace
