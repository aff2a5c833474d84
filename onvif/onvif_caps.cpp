// Service capability records and their element writers, as the device
// service lists them (GetServices, GetCapabilities): media, device I/O,
// events, analytics, imaging and media2 (PTZ's: onvif_ptz.cpp).
#include <cstdio>
#include <cstring>

#include "core/datastore/ds.h"
#include "core/models/models.h"
#include "onvif/onvif.h"
#include "onvif/soap.h"
#include "platform/msg.h"

extern "C" {
// Renders the capability records as XML elements whose attributes carry the values. A writer
// appends to an attribute text that starts empty, the namespace declaration first through ns_attr,
// then passes it to the element functions and returns 0 or -1. Media, events and analytics come
// straight from their records; device I/O first refreshes its audio flags from the data store;
// imaging and media2 use no record. The records here are filled by field position, in the order
// onvif.h declares them.
onvif_trt_cap g_trt_cap = {10, 0, 1, 1, 1, 1, 0, 0, 1, 0};
// Audio sources and outputs start at 0 and are raised by soap_out_tmd_capabilities, so the record
// shows them only after that has run.
onvif_tmd_cap g_tmd_cap = {1, 0, 0, 0, 0, 0, 0, 0};
onvif_tev_cap g_tev_cap = {1, 1, 0, 10, 10, 0};
onvif_tan_cap g_tan_cap = {1, 1, 1};
}

namespace {

const char *tf(int v) { return v ? "true" : "false"; }

// Attribute text: the namespace declaration first when asked for.
void ns_attr(char *buf, size_t size, const int *with_ns, const char *prefix, const char *uri)
{
    // Needs a terminated string in buf, since the text is appended. The blank at the end separates
    // the declaration from the attribute that follows; a null pointer or a 0 adds nothing.
    if (with_ns && *with_ns)
        onvif_str_append_chr(buf, size, "xmlns:%s=\"%s\" ", prefix, uri);
}

int empty_with(onvif_buf *b, const char *tag, const char *attrs)
{
    return soap_element_begin_out(b, tag, attrs) != 0 || soap_element_end_out(b, tag) != 0 ? -1 : 0;
}

} // namespace

extern "C" const onvif_trt_cap *onvif_get_trt_cap(void) { return &g_trt_cap; }
extern "C" const onvif_tev_cap *onvif_get_tev_cap(void) { return &g_tev_cap; }
extern "C" const onvif_tan_cap *onvif_get_tan_cap(void) { return &g_tan_cap; }

extern "C" int soap_out_trt_capabilities(onvif_buf *b, const int *with_ns)
{
    const onvif_trt_cap &c = g_trt_cap;
    char top[256] = "", prof[64] = "", stream[256] = "";
    ns_attr(top, sizeof top, with_ns, "trt", "http://www.onvif.org/ver10/media/wsdl");
    onvif_str_append_chr(top, sizeof top, "OSD=\"%s\" VideoSourceMode=\"%s\" Rotation=\"%s\" SnapshotUri=\"%s\"", tf(c.osd),
                         tf(c.video_source_mode), tf(c.rotation), tf(c.snapshot_uri));
    // Fits with room to spare: 26 characters of name, equals sign and quotes, at most 11 for an
    // int and the terminator make 38 of 64.
    onvif_str_append_chr(prof, sizeof prof, "MaximumNumberOfProfiles=\"%d\"", c.max_num_of_profiles);
    onvif_str_append_chr(stream, sizeof stream,
                         "NoRTSPStreaming=\"%s\" NonAggregateControl=\"%s\" RTP_RTSP_TCP=\"%s\" RTP_TCP=\"%s\" RTPMulticast=\"%s\"",
                         tf(c.no_rtsp_streaming), tf(c.non_aggregate_control), tf(c.rtp_rtsp_tcp), tf(c.rtp_tcp),
                         tf(c.rtp_multicast));
    // The chain stops at the first failure and takes back nothing already written, so after -1 the
    // buffer may hold an unfinished element.
    return soap_element_begin_out(b, "trt:Capabilities", top) != 0 || empty_with(b, "trt:ProfileCapabilities", prof) != 0 ||
                   empty_with(b, "trt:StreamingCapabilities", stream) != 0 ||
                   soap_element_end_out(b, "trt:Capabilities") != 0
               ? -1
               : 0;
}

extern "C" int soap_out_tmd_capabilities(onvif_buf *b, const int *with_ns)
{
    FunctionModuleSpec spec{};
    // A short read passes, as only 0 or less is refused; spec starts zeroed, so fields it did not
    // reach read as empty.
    if (ds_read(FUNCTION_MODULE_SPEC_PATH, &spec, sizeof spec) <= 0) {
        ONVIF_LOG(2, "[ONVIF]ds read %s failed.", FUNCTION_MODULE_SPEC_PATH);
        return -1;
    }
    for (auto &a : spec.audio) {
        // An entry may fill its array with no terminator. The copy is one byte longer and zeroed,
        // so strstr stops inside it.
        char text[sizeof a + 1] = "";
        std::memcpy(text, a, sizeof a);
        // The flags are only raised here: once an entry contained the word, the record keeps the 1
        // for later calls.
        if (std::strstr(text, "microphone"))
            g_tmd_cap.audio_sources = 1;
        if (std::strstr(text, "speaker"))
            g_tmd_cap.audio_outputs = 1;
    }
    const onvif_tmd_cap &c = g_tmd_cap;
    char attrs[320] = "";
    ns_attr(attrs, sizeof attrs, with_ns, "tmd", "http://www.onvif.org/ver10/deviceIO/wsdl");
    // !! reduces a count to 0 or 1, so 2 relay outputs would print as 1; DigitalInputOptions is
    // written as true or false.
    onvif_str_append_chr(attrs, sizeof attrs,
                         "VideoSources=\"%d\" VideoOutputs=\"%d\" AudioSources=\"%d\" AudioOutputs=\"%d\" "
                         "RelayOutputs=\"%d\" SerialPorts=\"%d\" DigitalInputs=\"%d\" DigitalInputOptions=\"%s\"",
                         !!c.video_sources, !!c.video_outputs, !!c.audio_sources, !!c.audio_outputs, !!c.relay_outputs,
                         !!c.serial_ports, !!c.digital_inputs, tf(c.digital_input_options));
    return empty_with(b, "tmd:Capabilities", attrs);
}

extern "C" int soap_out_tev_capabilities(onvif_buf *b, const int *with_ns)
{
    const onvif_tev_cap &c = g_tev_cap;
    char attrs[384] = "";
    ns_attr(attrs, sizeof attrs, with_ns, "tev", "http://www.onvif.org/ver10/events/wsdl");
    onvif_str_append_chr(attrs, sizeof attrs,
                         "PersistentNotificationStorage=\"%s\" MaxPullPoints=\"%d\" MaxNotificationProducers=\"%d\" "
                         "WSPausableSubscriptionManagerInterfaceSupport=\"%s\" WSPullPointSupport=\"%s\" "
                         "WSSubscriptionPolicySupport=\"%s\"",
                         tf(c.persistent_notify_storage), c.max_pull_points, c.max_notify_producers,
                         tf(c.ws_pause_subscrip_manager_if), tf(c.ws_pull_point_support), tf(c.ws_subscrip_policy_support));
    return empty_with(b, "tev:Capabilities", attrs);
}

extern "C" int soap_out_tan_capabilities(onvif_buf *b, const int *with_ns)
{
    const onvif_tan_cap &c = g_tan_cap;
    char attrs[256] = "";
    ns_attr(attrs, sizeof attrs, with_ns, "tan", "http://www.onvif.org/ver20/analytics/wsdl");
    onvif_str_append_chr(attrs, sizeof attrs,
                         "CellBasedSceneDescriptionSupported=\"%s\" AnalyticsModuleSupport=\"%s\" RuleSupport=\"%s\"",
                         tf(c.cell_based_scene_descrip), tf(c.analytics_module), tf(c.rule_support));
    return empty_with(b, "tan:Capabilities", attrs);
}

extern "C" int soap_out_timg_capabilities(onvif_buf *b, const int *with_ns)
{
    char attrs[96] = "";
    ns_attr(attrs, sizeof attrs, with_ns, "timg", "http://www.onvif.org/ver20/imaging/wsdl");
    // Without a declaration there is nothing to write, and null is passed in place of an empty
    // string.
    return empty_with(b, "timg:Capabilities", attrs[0] ? attrs : nullptr);
}

extern "C" int soap_out_tr2_capabilities(onvif_buf *b, const int *with_ns)
{
    char attrs[256] = "";
    ns_attr(attrs, sizeof attrs, with_ns, "tr2", "http://www.onvif.org/ver20/media/wsdl");
    // Literals, independent of g_trt_cap: media reports a maximum of 10 profiles, media2 reports
    // 2, so a change to the record does not reach this writer.
    onvif_str_append_chr(attrs, sizeof attrs,
                         "SnapshotUri=\"false\" Rotation=\"false\" VideoSourceMode=\"true\" OSD=\"false\" Mask=\"false\"");
    return soap_element_begin_out(b, "tr2:Capabilities", attrs) != 0 ||
                   empty_with(b, "tr2:ProfileCapabilities", "MaximumNumberOfProfiles=\"2\" ConfigurationsSupported=\"0\"") != 0 ||
                   empty_with(b, "tr2:StreamingCapabilities",
                              "RTSPStreaming=\"true\" RTPMulticast=\"false\" NonAggregateControl=\"true\"") != 0 ||
                   soap_element_end_out(b, "tr2:Capabilities") != 0
               ? -1
               : 0;
}
