/*
 * Brings the alarm modules up in a running state and keeps what they send on the bus for the tests
 * to inspect. SetUp loads files and models, starts the modules, then attaches one recording
 * handler to a list of message ids. Tests drive the modules by request or by calling their
 * callbacks, let messages arrive, and read the shared static list through states and count. That
 * list and the test clock outlive a single test, so SetUp resets both.
 */
#include "alarm_fixture.h"

#include <cstring>
#include <filesystem>

#include "app/models.h"
#include "analytics/alarm/alarm_common.h"
#include "analytics/alarm/alarm_msgs.h"
#include "camera/image_models.h"
#include "core/datastore/ds_config.h"
#include "core/datastore/ds_request.h"
#include "core/models/models.h"
#include "platform/bytes.h"
#include "platform/jso.h"
#include "platform/msg.h"

std::vector<AlarmTest::Seen> AlarmTest::seen;
uint32_t g_test_now = 1000;

namespace {

// Attach and detach both walk this array, so they stay paired. An id left out is not recorded, and
// a test expecting a count of 0 on it would then pass without proving anything.
const uint32_t k_watched[] = {0x7009, 0x34,   0x7007, 0x7006, 0x7012, 0x7022, 0x5003, 0x5004, 0x6003,
                              0x5027, 0x703d, 0x701f, 0x80cc, 0x80cd, 0x80d1, 0x80c8,
                              // the sound alarm, its user sounds and the alarm clock
                              0x5006, 0x701e, 0x41,   0x6009, 0x600b,
                              // the people and tamper alarms' requests to their detectors
                              0x80d8, 0x80c9, 0x80e9};

int record(uint32_t id, const void *data, uint32_t len)
{
    // The bytes are copied, so the record does not depend on the sender's buffer once the handler
    // has returned.
    AlarmTest::Seen s{id, {}};
    if (data && len)
        s.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    AlarmTest::seen.push_back(s);
    return 0;
}

uint32_t test_now() { return g_test_now; }

} // namespace

// A word that is not wholly inside the payload reads as 0: with 8 bytes, word(1) is real but
// word(2) would need 12.
uint32_t AlarmTest::Seen::word(size_t i) const { return 4 * i + 4 <= data.size() ? get_le32(data.data() + 4 * i) : 0; }

std::vector<std::vector<uint32_t>> AlarmTest::states(uint32_t id)
{
    std::vector<std::vector<uint32_t>> out;
    for (const Seen &s : seen) {
        if (s.id != id)
            continue;
        if (id == MSG_EVENT_CHANGE)
            out.push_back({s.word(0), s.word(1), s.word(2)});
        else
            out.push_back({s.word(0), s.word(1)});
    }
    return out;
}

int AlarmTest::count(uint32_t id)
{
    int n = 0;
    for (const Seen &s : seen)
        n += s.id == id;
    return n;
}

void AlarmTest::SetUp()
{
    DsTest::SetUp();
    namespace fs = std::filesystem;
    fs::copy(ORVA_TEST_SOURCE_DIR "/rootfs", root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    g_test_now = 1000;
    alarm_set_rest_clock(test_now);
    orva_models_register();
    camera_models_register();
    alarm_register();
    ASSERT_EQ(ds_modeling(), 0);
    ds_load_default_config();
    ds_init_module();
    for (const char *m : {"md_alarm", "id_alarm", "cd_alarm", "pkd_alarm", "hsr", "od_alarm"})
        ASSERT_EQ(ds_module_check_start(ds_find_module_node(m)), 1) << m;
    // Sets the state fields directly on the whole module list, including modules the loop above
    // did not start.
    list_for_each_entry(m, ds_module_list(), ds_module_node, link) {
        list_for_each_entry(c, &m->ctrls, ds_module_ctrl, link)
            c->state = 2;
        m->started = 1;
    }
    msg_attach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    for (uint32_t id : k_watched)
        msg_attach_handler(id, record);
    seen.clear();
}

void AlarmTest::TearDown()
{
    for (const char *m : {"md_alarm", "id_alarm", "cd_alarm", "pkd_alarm", "hsr", "od_alarm"})
        ds_stop_single_module(ds_find_module_node(m));
    for (uint32_t id : k_watched)
        msg_detach_handler(id, record);
    msg_detach_handler(MSG_DS_CHANGE_NOTICE, ds_notify_callback);
    alarm_set_rest_clock(nullptr);
    DsTest::TearDown();
}

int AlarmTest::request(const std::string &text, uint16_t rights)
{
    std::string a = ds_run_text(rights, text);
    JsoPtr o(jso_from_string(a.c_str()));
    int64_t code = -1;
    // -99999 keeps an answer that is not JSON, or has no error_code, apart from a real result
    // code.
    if (!o || jso_obj_get_int(o.get(), "error_code", &code) != 0)
        return -99999;
    return static_cast<int>(code);
}

std::vector<uint8_t> detector_event(uint32_t blocks, int block, uint8_t region)
{
    DetectorResultMsg m{};
    m.block_count = blocks;
    m.hit_total = 1;
    m.blocks[block].hit_count = 1;
    m.blocks[block].hits[0] = {3, 10, 10, 20, 20};
    m.region_ids[block] = region;
    std::vector<uint8_t> b(detector_result_len(blocks));
    detector_result_pack(&m, b.data(), b.size());
    return b;
}
