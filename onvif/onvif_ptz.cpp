// The PTZ service: the capability cache, the text conversions, the element
// writers of spaces, node, configuration and options, the eight native rows,
// the PTZ modules' error table, and the pass-through rows for moves, home
// position, status and presets (tours, patterns, 3D zoom and the
// configuration update: onvif_ptz_tour.cpp). Event-loop thread only.
#include "onvif/onvif_ptz.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "core/datastore/ds.h"
#include "onvif/onvif.h"
#include "onvif/onvif_ptz_walk.h"
#include "onvif/soap.h"
#include "platform/jso.h"
#include "platform/msg.h"

#include <json-c/json.h>

namespace {

// Each URI names a coordinate space, and the same constant serves the space lists and the
// configuration defaults, so both advertise identical text. The two absolute ones come from macros
// in a header, the other six are spelled out here.
const char *const k_abs_pt = PTZ_ABS_PANTILT_SPACE;
const char *const k_rel_pt = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace";
const char *const k_cont_pt = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
const char *const k_speed_pt = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
const char *const k_abs_z = PTZ_ABS_ZOOM_SPACE;
const char *const k_rel_z = "http://www.onvif.org/ver10/tptz/ZoomSpaces/TranslationGenericSpace";
const char *const k_cont_z = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
const char *const k_speed_z = "http://www.onvif.org/ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace";

// Starts at 1 so that the first lookup gets past the early return in onvif_get_ptz_capability and
// reads the datastore. onvif_ptz_cache_fill then sets it to what was really found.
int g_available = 1;
// Becomes 1 on a fill of either outcome, so a device without PTZ is not read again on each
// request.
int g_loaded = 0;
// Holds the raw capability section plus the flags and velocity ranges derived from it. Callers get
// a pointer to this one object, so a later fill changes what they see through it.
ptz_capability g_cache;

// A NUL-padded field as a text.
template <size_t N>
void field_text(const char (&f)[N], char (&out)[N + 1])
{
    // The field need not contain a NUL: when all N bytes are text, the extra byte in out still
    // ends the string.
    std::memcpy(out, f, N);
    out[N] = '\0';
}

// Looks at the first byte alone, so a field holding "0" counts as set and an all-zero one does
// not.
template <size_t N>
bool field_set(const char (&f)[N])
{
    return f[0] != '\0';
}

// Text that does not parse leaves v at 0, because onvif_string_to_float writes its result on
// success alone. An empty field also gives 0.
float field_float(const char (&f)[16])
{
    char t[17];
    field_text(f, t);
    float v = 0;
    onvif_string_to_float(t, &v);
    return v;
}

// Limits go out as whole numbers, cut toward zero: a range of -5.7 to 90.9 is written as Min -5
// and Max 90.
int range_int(onvif_buf *b, const char *tag, double lo, double hi)
{
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, nullptr));
    ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:Min", static_cast<int>(static_cast<float>(lo)), nullptr));
    ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:Max", static_cast<int>(static_cast<float>(hi)), nullptr));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

// r[0] is the lower limit and r[1] the upper, both kept as text in the capability section.
int range_text(onvif_buf *b, const char *tag, const char (&r)[2][16])
{
    return range_int(b, tag, field_float(r[0]), field_float(r[1]));
}

// Leaves the element open after the URI. The caller adds its ranges and must close it with the
// same tag, or the XML no longer nests.
int space(onvif_buf *b, const char *tag, const char *uri)
{
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, nullptr));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:URI", uri, nullptr));
    return 0;
}

// Writes an element with no content; whatever it has to say is in attrs, which may be null.
int empty(onvif_buf *b, const char *tag, const char *attrs)
{
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, attrs));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

// Stops at a NUL or after n bytes, whichever comes first, then adds a NUL. The out buffer
// therefore needs n + 1 bytes.
void upper(const char *in, size_t n, char *out)
{
    size_t i = 0;
    for (; i < n && in[i]; i++)
        out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(in[i])));
    // i is at most n here, which is why the extra byte is needed when the field is completely
    // full.
    out[i] = '\0';
}

const char *home_mode(const ptz_capability *c)
{
    // The buffer is shared by all calls, so the returned text lasts until the next call; this
    // relies on the single event-loop thread. Its size is tied to the field: field_text compiles
    // only if home_mode is exactly 56 bytes long.
    static char t[57];
    field_text(c->capability.home_mode, t);
    return t;
}

} // namespace

// ---- capability

extern "C" void onvif_ptz_cache_fill(const void *section, size_t n)
{
    // Clearing everything first means that a section shorter than the struct leaves its remaining
    // fields zero, which field_set reads as not set, and that no flags survive from an earlier
    // fill.
    std::memset(&g_cache, 0, sizeof g_cache);
    g_loaded = 1;
    if (!section || n == 0) {
        g_available = 0;
        return;
    }
    g_available = 1;
    // Copies the smaller of the two sizes, so extra bytes at the end of a longer section are
    // ignored.
    std::memcpy(&g_cache.capability, section, n < sizeof g_cache.capability ? n : sizeof g_cache.capability);
    const ptz_capability_section &k = g_cache.capability;
    // One filled limit is enough for an axis to count as present; the missing one is then reported
    // as 0.
    g_cache.pan_present = field_set(k.pan_range[0]) || field_set(k.pan_range[1]);
    g_cache.tilt_present = field_set(k.tilt_range[0]) || field_set(k.tilt_range[1]);
    g_cache.zoom_present = field_set(k.zoom_range[0]) || field_set(k.zoom_range[1]);
    g_cache.eflip_present = field_set(k.eflip_modes[0]) || field_set(k.eflip_modes[1]);
    g_cache.reverse_present = field_set(k.reverse_modes[0]) || field_set(k.reverse_modes[1]) || field_set(k.reverse_modes[2]);
    // Turns a top speed into a range symmetric around zero: "160" becomes -160 to 160, the sign
    // giving the direction. For a missing axis sp is 0.0 and its negation would be -0.0, hence the
    // reset to plain 0.0.
    auto vel = [](uint8_t present, const char (&max)[16], double (&out)[2]) {
        double sp = present ? field_float(max) : 0.0;
        out[0] = -sp;
        out[1] = sp;
        if (!present)
            out[0] = 0.0;
    };
    vel(g_cache.pan_present, k.pan_speed_max, g_cache.pan_velocity_range);
    vel(g_cache.tilt_present, k.tilt_speed_max, g_cache.tilt_velocity_range);
    vel(g_cache.zoom_present, k.zoom_speed_max, g_cache.zoom_velocity_range);
}

// Loads the cache on first use and returns whether PTZ is available. With a null record it returns
// the current flag without loading. Callers should go by the return value: after a first load that
// finds nothing, *record points at a zeroed cache although 0 is returned, while later calls leave
// *record alone.
extern "C" int onvif_get_ptz_capability(const ptz_capability **record)
{
    if (!record || !g_available)
        return g_available;
    if (!g_loaded) {
        uint8_t buf[PTZ_CAPABILITY_SIZE] = {};
        int n = ds_read(PTZ_CAPABILITY_PATH, buf, sizeof buf);
        // A failed or empty read is passed on as length 0, which makes the fill record the device
        // as having no PTZ.
        onvif_ptz_cache_fill(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    *record = &g_cache;
    return g_available;
}

// Passes a real pointer rather than null, so that asking also triggers the first load.
extern "C" int onvif_ptz_supported(void)
{
    const ptz_capability *c = nullptr;
    return onvif_get_ptz_capability(&c);
}

extern "C" int onvif_ptz_has_zoom(void)
{
    const ptz_capability *c = nullptr;
    // The left side has to succeed before c is read, as c stays null when the lookup returns
    // early.
    return onvif_get_ptz_capability(&c) && c->zoom_present ? 1 : 0;
}

extern "C" int onvif_ptz_has_pattern(void)
{
    const ptz_capability *c = nullptr;
    return onvif_get_ptz_capability(&c) && c->capability.pattern_supported ? 1 : 0;
}

// Either axis is enough, so a device that only pans still gets the pan/tilt elements. Writers
// check the two flags again before adding each axis.
extern "C" int onvif_ptz_pan_tilt_present(const ptz_capability *c) { return c && (c->pan_present || c->tilt_present); }

extern "C" int onvif_get_ptz_basic_config(ptz_basic_config *out)
{
    if (!out || !onvif_ptz_supported())
        return 0;
    // The stored bytes land directly in the struct, so its layout must match the record. A short
    // but non-empty read counts as success and leaves the rest of *out as the caller had it;
    // callers here zero it beforehand.
    return ds_read(PTZ_BASIC_CONFIG_PATH, out, sizeof *out) > 0 ? 1 : 0;
}

// ---- text conversions

extern "C" int onvif_string_to_bool(const char *text, int *value)
{
    if (!text || !value)
        return -1;
    if (std::strcmp(text, "true") == 0 || std::strcmp(text, "TRUE") == 0) {
        *value = 1;
        return 0;
    }
    if (std::strcmp(text, "false") == 0 || std::strcmp(text, "FALSE") == 0) {
        *value = 0;
        return 0;
    }
    return -1;
}

// The whole text must be consumed: "12" converts, "12a" and "12 " return -1. Leading blanks are
// skipped by strtol, and empty text gives 0. On failure *value keeps its old content.
extern "C" int onvif_string_to_int(const char *text, int *value)
{
    if (!text || !value)
        return -1;
    char *end = nullptr;
    // strtol reports overflow through errno but never resets it, so a leftover ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // Where long is 64 bits wide, 2147483648 parses without ERANGE, so the explicit limits are
    // what keep the cast to int from changing the value.
    if (*end != '\0' || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
        ONVIF_LOG(2, "[ONVIF]error to strtol %s\n", text);
        return -1;
    }
    *value = static_cast<int>(v);
    return 0;
}

// Same contract as onvif_string_to_int: trailing characters are refused, empty text gives 0, and
// *value is written on success alone. field_float depends on that last point for its default.
extern "C" int onvif_string_to_float(const char *text, float *value)
{
    if (!text || !value)
        return -1;
    char *end = nullptr;
    double v = std::strtod(text, &end);
    if (*end != '\0') {
        ONVIF_LOG(2, "[ONVIF]error to strtod %s\n", text);
        return -1;
    }
    *value = static_cast<float>(v);
    return 0;
}

// ---- faults

extern "C" int onvif_ptz_auth(soap *s)
{
    if (soap_usernametoken_auth(s) != 0) {
        ONVIF_LOG(2, "[ONVIF]Auth failed");
        return onvif_auth_fault(s);
    }
    return 0;
}

extern "C" void onvif_ptz_no_service_fault(soap *s)
{
    soap_fault(s, "SOAP-ENV:Receiver", "ter:ActionNotSupported", "ter:NoSuchService",
               "The requested WSDL service category is not supported by the NVT");
    s->error = SOAP_ERROR_FAULT;
}

// Maps an error code from the PTZ modules to a SOAP fault. A code without a row records nothing
// and leaves s->error as it was, so the caller has to deal with that case itself.
extern "C" void onvif_ptz_error_fault(soap *s, int64_t code)
{
    static const struct {
        int code;
        // Selects two things at once, the fault code and the first subcode. For example -64306 is
        // false and gives SOAP-ENV:Receiver with ter:Action, then ter:TooManyPresets, whereas a
        // true row gives SOAP-ENV:Sender with ter:InvalidArgVal.
        bool sender;
        const char *sub2, *reason;
    } k_table[] = {
        {-64321, true, "ter:NoToken", "Token does not exist"},
        {-64320, true, "ter:TooManyPresetTours",
         "There is not enough space in the device to create the new preset tour to the profile"},
        {-64319, true, "ter:ActivationFailed",
         "The requested preset tour cannot be activated while PTZ unit is moving or another preset tour is now "
         "activated"},
        {-64318, true, "ter:InvalidPresetTour", "Invalid PresetTour"},
        {-64317, true, "ter:InvalidVelocity", "Velocity out of bounds"},
        {-64316, true, "ter:InvalidSpeed", "Reqested speed out of bounds"},
        {-64315, true, "ter:InvalidTranslation", "Translation out of bounds"},
        {-64314, true, "ter:InvalidPosition", "Destination out of bounds"},
        {-64311, true, "ter:ConfigModify", "The paramters could not be set"},
        {-64310, false, "ter:ConfigurationConflict", "Conflict when using new settings"},
        {-64307, true, "ter:PresetExist", "Token already exist"},
        {-64306, false, "ter:TooManyPresets", "Number of presets limit reached"},
        {-64305, false, "ter:MovingPTZ", "Preset cannot be set"},
    };
    for (const auto &e : k_table) {
        // The int in the table is widened to 64 bits for the comparison, so a large code cannot
        // match a row through truncation.
        if (e.code == code) {
            soap_fault(s, e.sender ? "SOAP-ENV:Sender" : "SOAP-ENV:Receiver", e.sender ? "ter:InvalidArgVal" : "ter:Action",
                       e.sub2, e.reason);
            s->error = SOAP_ERROR_FAULT;
            return;
        }
    }
}

// Returns an xmlns attribute for the reply's own element, or null when none is to be added: either
// the namespace table already lists the prefix, or it is neither of the two known below. Declaring
// it locally keeps the prefix bound in either setup.
extern "C" const char *onvif_ptz_self_ns_attr(const char *prefix)
{
    // The envelope declares the PTZ and extension prefixes only on a device
    // that has them; a reply naming one otherwise declares it itself, so it
    // stays well-formed.
    for (int i = 0; i < ONVIF_NS_ROWS && onvif_ns_table[i].prefix[0]; i++)
        if (std::strcmp(onvif_ns_table[i].prefix, prefix) == 0)
            return nullptr;
    if (std::strcmp(prefix, "tptz") == 0)
        return "xmlns:tptz=\"" PTZ_NS "\"";
    if (std::strcmp(prefix, "hikwsd") == 0)
        return "xmlns:hikwsd=\"" PTZEXT_WSDL_NS "\"";
    return nullptr;
}

// ---- element writers

extern "C" int soap_out_tt_ptz_spaces(onvif_buf *b, const ptz_capability *c, const char *tag)
{
    if (!b || !c) {
        ONVIF_LOG(2, "[ONVIF]xml_buf == NULL.");
        return -1;
    }
    const ptz_capability_section &k = c->capability;
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, nullptr));
    if (onvif_ptz_pan_tilt_present(c)) {
        // The relative space carries the position ranges as well.
        static const char *const k_pos[][2] = {{"tt:AbsolutePanTiltPositionSpace", k_abs_pt},
                                               {"tt:RelativePanTiltTranslationSpace", k_rel_pt}};
        for (const auto &sp : k_pos) {
            const char *t = sp[0];
            ONVIF_CALL_LOGGED(space(b, t, sp[1]));
            // A device with one axis gets one range here: if tilt is missing, XRange stands alone
            // in the space.
            if (c->pan_present)
                ONVIF_CALL_LOGGED(range_text(b, "tt:XRange", k.pan_range));
            if (c->tilt_present)
                ONVIF_CALL_LOGGED(range_text(b, "tt:YRange", k.tilt_range));
            ONVIF_CALL_LOGGED(soap_element_end_out(b, t));
        }
        ONVIF_CALL_LOGGED(space(b, "tt:PanTiltSpeedSpace", k_speed_pt));
        // Speed has no direction, so it starts at 0, while the velocity space below runs through
        // zero. With a pan maximum of "160" this gives 0 to 160, and the velocity XRange gives
        // -160 to 160.
        ONVIF_CALL_LOGGED(range_int(b, "tt:XRange", 0, field_float(k.pan_speed_max)));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:PanTiltSpeedSpace"));
        ONVIF_CALL_LOGGED(space(b, "tt:ContinuousPanTiltVelocitySpace", k_cont_pt));
        if (c->pan_present)
            ONVIF_CALL_LOGGED(range_int(b, "tt:XRange", c->pan_velocity_range[0], c->pan_velocity_range[1]));
        if (c->tilt_present)
            ONVIF_CALL_LOGGED(range_int(b, "tt:YRange", c->tilt_velocity_range[0], c->tilt_velocity_range[1]));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:ContinuousPanTiltVelocitySpace"));
    }
    if (c->zoom_present) {
        ONVIF_CALL_LOGGED(space(b, "tt:AbsoluteZoomPositionSpace", k_abs_z));
        // As with pan and tilt, the absolute and relative zoom spaces both show the position range
        // from the capability section.
        ONVIF_CALL_LOGGED(range_text(b, "tt:XRange", k.zoom_range));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:AbsoluteZoomPositionSpace"));
        ONVIF_CALL_LOGGED(space(b, "tt:RelativeZoomTranslationSpace", k_rel_z));
        ONVIF_CALL_LOGGED(range_text(b, "tt:XRange", k.zoom_range));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:RelativeZoomTranslationSpace"));
        ONVIF_CALL_LOGGED(space(b, "tt:ContinuousZoomVelocitySpace", k_cont_z));
        ONVIF_CALL_LOGGED(range_int(b, "tt:XRange", c->zoom_velocity_range[0], c->zoom_velocity_range[1]));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:ContinuousZoomVelocitySpace"));
        ONVIF_CALL_LOGGED(space(b, "tt:ZoomSpeedSpace", k_speed_z));
        ONVIF_CALL_LOGGED(range_int(b, "tt:XRange", 0, field_float(k.zoom_speed_max)));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:ZoomSpeedSpace"));
    }
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

// Describes the device's single PTZ node. GetNodes and GetNode share this writer, the latter after
// checking the requested token.
extern "C" int soap_out_tptz_node(onvif_buf *b, const ptz_capability *c)
{
    if (!b || !c) {
        ONVIF_LOG(2, "[ONVIF]xml_buf == NULL.");
        return -1;
    }
    const char *home = home_mode(c);
    // Any other text, including an empty field, means there is no home position: the
    // FixedHomePosition attribute is omitted and HomeSupported is written as false. "fixed" gives
    // the attribute true, "configurable" gives it false, and both report HomeSupported as true.
    bool fixed = std::strcmp(home, "fixed") == 0, conf = std::strcmp(home, "configurable") == 0;
    char attrs[96] = "token=\"" PTZ_NODE_TOKEN "\"";
    if (fixed || conf)
        onvif_str_append_chr(attrs, sizeof attrs, " FixedHomePosition=\"%s\"", fixed ? "true" : "false");
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tptz:PTZNode", attrs));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:Name", "PTZNODE", nullptr));
    ONVIF_CALL_LOGGED(soap_out_tt_ptz_spaces(b, c, "tt:SupportedPTZSpaces"));
    ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:MaximumNumberOfPresets", static_cast<int>(c->capability.preset_number_max), nullptr));
    ONVIF_CALL_LOGGED(soap_element_bool_type(b, "tt:HomeSupported", fixed || conf, nullptr));
    // The extension contains nothing but the preset tour block, so without tour support it is
    // dropped entirely rather than written empty.
    if (c->capability.tour_supported) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:Extension", nullptr));
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:SupportedPresetTour", nullptr));
        ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:MaximumNumberOfPresetTours", static_cast<int>(c->capability.tour_number_max),
                                   nullptr));
        for (const char *op : {"Start", "Stop", "Pause"})
            ONVIF_CALL_LOGGED(soap_element(b, "tt:PTZPresetTourOperation", op, nullptr));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:SupportedPresetTour"));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:Extension"));
    }
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "tptz:PTZNode"));
    return 0;
}

// Writes the one PTZ configuration, combining fixed tokens, the limits from the capability cache
// and the defaults from the stored basic settings. The tag is a parameter because the same body is
// used inside media profiles and in the PTZ service's own replies.
extern "C" int soap_out_tt_ptz_configuration(onvif_buf *b, const ptz_capability *c, const char *tag)
{
    if (!b || !c || !tag) {
        ONVIF_LOG(2, "[ONVIF]xml_buf == NULL.");
        return -1;
    }
    const ptz_capability_section &k = c->capability;
    const bool pt = onvif_ptz_pan_tilt_present(c);
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, tag, "token=\"" PTZ_CONFIG_TOKEN "\""));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:Name", "PTZ", nullptr));
    ONVIF_CALL_LOGGED(soap_element_int_type(b, "tt:UseCount", 2, nullptr));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:NodeToken", PTZ_NODE_TOKEN, nullptr));
    if (pt) {
        ONVIF_CALL_LOGGED(soap_element(b, "tt:DefaultAbsolutePantTiltPositionSpace", k_abs_pt, nullptr));
        ONVIF_CALL_LOGGED(soap_element(b, "tt:DefaultRelativePanTiltTranslationSpace", k_rel_pt, nullptr));
        ONVIF_CALL_LOGGED(soap_element(b, "tt:DefaultContinuousPanTiltVelocitySpace", k_cont_pt, nullptr));
    }
    if (c->zoom_present) {
        ONVIF_CALL_LOGGED(soap_element(b, "tt:DefaultAbsoluteZoomPositionSpace", k_abs_z, nullptr));
        ONVIF_CALL_LOGGED(soap_element(b, "tt:DefaultRelativeZoomTranslationSpace", k_rel_z, nullptr));
        ONVIF_CALL_LOGGED(soap_element(b, "tt:DefaultContinuousZoomVelocitySpace", k_cont_z, nullptr));
    }
    ptz_basic_config bc{};
    // A failed read falls back to an all-zero record, so the reply is still complete and its
    // speeds read 0.000000.
    if (!onvif_get_ptz_basic_config(&bc))
        bc = ptz_basic_config{};
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:DefaultPTZSpeed", nullptr));
    if (pt) {
        // The buffer must start as an empty string because the attributes are appended piece by
        // piece, with x and y depending on which axes exist. A speed of 0.5 comes out as
        // x="0.500000".
        char a[256] = "";
        onvif_str_append_chr(a, sizeof a, "space=\"%s\"", k_speed_pt);
        if (c->pan_present)
            onvif_str_append_chr(a, sizeof a, " x=\"%f\"", bc.speed_pan_default);
        // The blank before the equals sign is what clients of this device
        // have always read.
        if (c->tilt_present)
            onvif_str_append_chr(a, sizeof a, " y =\"%f\"", bc.speed_tilt_default);
        ONVIF_CALL_LOGGED(empty(b, "tt:PanTilt", a));
    }
    if (c->zoom_present) {
        char a[192] = "";
        onvif_str_append_chr(a, sizeof a, "space=\"%s\" x=\"%f\"", k_speed_z, bc.speed_zoom_default);
        ONVIF_CALL_LOGGED(empty(b, "tt:Zoom", a));
    }
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:DefaultPTZSpeed"));
    // The timeout and the two direction modes below are taken from this record, the default speeds
    // above from bc. It has the same all-zero fallback.
    ptz_basic_config bc2{};
    if (!onvif_get_ptz_basic_config(&bc2))
        bc2 = ptz_basic_config{};
    char dur[32];
    ONVIF_CALL_LOGGED(soap_xsd_duration2_only_sec(bc2.timeout_default, dur, sizeof dur));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:DefaultPTZTimeout", dur, nullptr));
    if (pt) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:PanTiltLimits", nullptr));
        // The limits reuse the absolute position space and its ranges, so they agree with what the
        // node advertises for absolute moves.
        ONVIF_CALL_LOGGED(space(b, "tt:Range", k_abs_pt));
        if (c->pan_present)
            ONVIF_CALL_LOGGED(range_text(b, "tt:XRange", k.pan_range));
        if (c->tilt_present)
            ONVIF_CALL_LOGGED(range_text(b, "tt:YRange", k.tilt_range));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:Range"));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:PanTiltLimits"));
    }
    if (c->zoom_present) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:ZoomLimits", nullptr));
        ONVIF_CALL_LOGGED(space(b, "tt:Range", k_abs_z));
        ONVIF_CALL_LOGGED(range_text(b, "tt:XRange", k.zoom_range));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:Range"));
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:ZoomLimits"));
    }
    // upper writes up to the field size plus one byte, so widening either mode field in
    // ptz_basic_config requires widening its buffer here too. If the settings could not be read,
    // both modes are written as empty text.
    char ef[17], rv[9];
    upper(bc2.eflip_mode, sizeof bc2.eflip_mode, ef);
    upper(bc2.reverse_mode, sizeof bc2.reverse_mode, rv);
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:Extension", nullptr));
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:PTControlDirection", nullptr));
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:EFlip", nullptr));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:Mode", ef, nullptr));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:EFlip"));
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:Reverse", nullptr));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:Mode", rv, nullptr));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:Reverse"));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:PTControlDirection"));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:Extension"));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, tag));
    return 0;
}

// Tells a client which values a configuration may take: the same spaces as the node, the timeout
// bounds, and the direction modes the device lists.
extern "C" int soap_out_tptz_configuration_options(onvif_buf *b, const ptz_capability *c)
{
    if (!b || !c) {
        ONVIF_LOG(2, "[ONVIF]xml_buf == NULL.");
        return -1;
    }
    const ptz_capability_section &k = c->capability;
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tptz:PTZConfigurationOptions", nullptr));
    ONVIF_CALL_LOGGED(soap_out_tt_ptz_spaces(b, c, "tt:Spaces"));
    char lo[32], hi[32];
    // The timeout bounds are fixed in code and do not come from the capability section. They pass
    // through the same helper as timeout_default, so they must be in the same unit as that field.
    ONVIF_CALL_LOGGED(soap_xsd_duration2_only_sec(1000, lo, sizeof lo));
    ONVIF_CALL_LOGGED(soap_xsd_duration2_only_sec(600000, hi, sizeof hi));
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:PTZTimeout", nullptr));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:Min", lo, nullptr));
    ONVIF_CALL_LOGGED(soap_element(b, "tt:Max", hi, nullptr));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:PTZTimeout"));
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:PTControlDirection", nullptr));
    // Shared by both loops below and refilled for each mode. Since upper may write the entry size
    // plus one byte, the entries of both mode lists must not grow beyond 8 bytes without enlarging
    // it.
    char m[9];
    if (c->eflip_present) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:EFlip", nullptr));
        // Unused slots are skipped wherever they sit. The enclosing flag was set because at least
        // one slot is filled, so the element never ends up without a Mode.
        for (const auto &e : k.eflip_modes)
            if (e[0]) {
                upper(e, sizeof e, m);
                ONVIF_CALL_LOGGED(soap_element(b, "tt:Mode", m, nullptr));
            }
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:EFlip"));
    }
    if (c->reverse_present) {
        ONVIF_CALL_LOGGED(soap_element_begin_out(b, "tt:Reverse", nullptr));
        // With entries "off", empty and "auto", the output is the two modes OFF and AUTO.
        for (const auto &e : k.reverse_modes)
            if (e[0]) {
                upper(e, sizeof e, m);
                ONVIF_CALL_LOGGED(soap_element(b, "tt:Mode", m, nullptr));
            }
        ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:Reverse"));
    }
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "tt:PTControlDirection"));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "tptz:PTZConfigurationOptions"));
    return 0;
}

// Two forms in one writer: with a null or zero with_ns the element is bare, otherwise it carries
// its own namespace declaration and the feature attributes.
extern "C" int soap_out_tptz_capabilities(onvif_buf *b, const int *with_ns)
{
    const ptz_capability *c = nullptr;
    // The result is ignored on purpose of the fallback: c stays null when the device is already
    // known to lack PTZ, and the tests below then report both features as false.
    onvif_get_ptz_capability(&c);
    char attrs[192] = "";
    if (with_ns && *with_ns) {
        bool rev = c && c->reverse_present, ef = c && c->eflip_present;
        onvif_str_append_chr(attrs, sizeof attrs,
                             "xmlns:tptz=\"" PTZ_NS "\" GetCompatibleConfigurations=\"false\" Reverse=\"%s\" EFlip=\"%s\"",
                             rev ? "true" : "false", ef ? "true" : "false");
    }
    return empty(b, "tptz:Capabilities", attrs);
}

// Writes a reply that is one empty element, in the callback form soap_generate_xml expects, with
// the tag passed as the data pointer.
extern "C" int soap_out_tptz_generate_rsp(onvif_buf *b, void *response_tag)
{
    const char *tag = static_cast<const char *>(response_tag);
    const char *colon = tag ? std::strchr(tag, ':') : nullptr;
    char prefix[16] = "";
    // For "tptz:SendAuxiliaryCommandResponse" the colon is at offset 4, so "tptz" is copied and
    // the zeroed array ends it. A tag without a colon, or with a prefix of 16 or more characters,
    // leaves the prefix empty.
    if (colon && static_cast<size_t>(colon - tag) < sizeof prefix)
        std::memcpy(prefix, tag, static_cast<size_t>(colon - tag));
    return empty(b, tag, onvif_ptz_self_ns_attr(prefix));
}

extern "C" int onvif_profile_ptz_configuration(onvif_buf *b, const char *tag)
{
    const ptz_capability *c = nullptr;
    // Having no PTZ is not an error here: nothing is written and 0 is returned, so a profile can
    // simply go without the section.
    if (!onvif_get_ptz_capability(&c))
        return 0;
    return soap_out_tt_ptz_configuration(b, c, tag ? tag : "tt:PTZConfiguration");
}

extern "C" int soap_out_hik_capabilities(onvif_buf *b)
{
    // With neither feature the block is left out completely. With just one, both support flags are
    // still written so that the other reads false.
    if (!onvif_ptz_has_zoom() && !onvif_ptz_has_pattern())
        return 0;
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, "hikxsd:hikCapabilities", nullptr));
    // Stays empty when the IP address cannot be obtained; the XAddr element is then written with
    // empty text and the reply carries on.
    char addr[96] = "";
    char ip[32];
    if (onvif_get_ip_str(ip, sizeof ip) == 0)
        std::snprintf(addr, sizeof addr, "http://%s:%d/onvif/service", ip, ONVIF_PORT);
    ONVIF_CALL_LOGGED(soap_element(b, "hikxsd:XAddr", addr, nullptr));
    ONVIF_CALL_LOGGED(soap_element_bool_type(b, "hikxsd:PTZ3DZoomSupport", onvif_ptz_has_zoom(), nullptr));
    ONVIF_CALL_LOGGED(soap_element_bool_type(b, "hikxsd:PTZPatternSupport", onvif_ptz_has_pattern(), nullptr));
    ONVIF_CALL_LOGGED(soap_element_bool_type(b, "hikxsd:IOInputSupport", 0, nullptr));
    ONVIF_CALL_LOGGED(soap_element_bool_type(b, "hikxsd:PrivacyMaskSupport", 0, nullptr));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, "hikxsd:hikCapabilities"));
    return 0;
}

// ---- native rows

namespace {

int auth(soap *s) { return onvif_ptz_auth(s); }

// Credentials first (when asked), then PTZ: 0 with *c set, or -1 with the
// fault recorded.
int native_prelude(soap *s, bool with_auth, const ptz_capability **c)
{
    if (!s) {
        ONVIF_LOG(2, "[ONVIF]soap == NULL.");
        return -1;
    }
    // Credentials come before the PTZ lookup, so a caller who fails them gets the authentication
    // fault whether or not the device has PTZ.
    if (with_auth && auth(s) != 0)
        return -1;
    if (!onvif_get_ptz_capability(c)) {
        onvif_ptz_no_service_fault(s);
        return -1;
    }
    return 0;
}

// Carries a response tag, the writer for its content and the capability record through the single
// data pointer of soap_generate_xml.
struct Wrap {
    const char *tag;
    int (*inner)(onvif_buf *, const ptz_capability *);
    const ptz_capability *c;
};

// Puts the response element around whatever the inner writer produces, which lets one callback
// serve the different native replies.
int wrap_body(onvif_buf *b, void *data)
{
    const Wrap *w = static_cast<const Wrap *>(data);
    ONVIF_CALL_LOGGED(soap_element_begin_out(b, w->tag, nullptr));
    ONVIF_CALL_LOGGED(w->inner(b, w->c));
    ONVIF_CALL_LOGGED(soap_element_end_out(b, w->tag));
    return 0;
}

// Fixes the tag so that the three-argument writer fits the two-argument signature Wrap needs.
int config_inner(onvif_buf *b, const ptz_capability *c) { return soap_out_tt_ptz_configuration(b, c, "tptz:PTZConfiguration"); }
// The record is not needed here because soap_out_tptz_capabilities looks it up itself. The flag
// asks for the form with the namespace and feature attributes.
int caps_inner(onvif_buf *b, const ptz_capability *)
{
    const int ns = 1;
    return soap_out_tptz_capabilities(b, &ns);
}

int reply(soap *s, const char *tag, int (*inner)(onvif_buf *, const ptz_capability *), const ptz_capability *c)
{
    // Lives on this stack frame, so the body has to be written before soap_generate_xml returns;
    // it must not be kept for later.
    Wrap w{tag, inner, c};
    return soap_generate_xml(wrap_body, s, &w);
}

// The one native row that asks for no credentials. It still answers with the no-service fault when
// there is no PTZ.
int get_capabilities(soap *s)
{
    const ptz_capability *c = nullptr;
    if (native_prelude(s, false, &c) != 0)
        return -1;
    return reply(s, "tptz:GetServiceCapabilitiesResponse", caps_inner, c);
}

int get_nodes(soap *s)
{
    const ptz_capability *c = nullptr;
    if (native_prelude(s, true, &c) != 0)
        return -1;
    return reply(s, "tptz:GetNodesResponse", soap_out_tptz_node, c);
}

// There is a single configuration, so the list reply and the reply for one token have the same
// content under different response tags.
int get_configurations(soap *s)
{
    const ptz_capability *c = nullptr;
    if (native_prelude(s, true, &c) != 0)
        return -1;
    return reply(s, "tptz:GetConfigurationsResponse", config_inner, c);
}

// The token elements named `name` must all match; 0, or -1 with the NoEntity
// fault (none there, or one that does not match) or without a fault (a
// malformed body).
int check_token(soap *s, const char *name, bool node)
{
    bool seen = false, bad = false;
    int r = ptz_walk_start_tags(s, [&](ptz_walk &w, const char *tag, int end) -> int {
        if (!soap_tag_compare(tag, name))
            return 0;
        char v[128];
        if (ptz_walk_value(&w, end, v, sizeof v) != 0) {
            ONVIF_LOG(2, "[ONVIF]soap_parse_element_value failed");
            return -1;
        }
        seen = true;
        // The two kinds of token are compared differently: a node token ignores letter case and
        // may be empty, a configuration token must match exactly, so an empty one is refused.
        if (node ? (v[0] && strcasecmp(v, PTZ_NODE_TOKEN) != 0) : std::strcmp(v, PTZ_CONFIG_TOKEN) != 0)
            bad = true;
        return 0;
    });
    if (r != 0)
        return r;
    // bad is never cleared, so one wrong token among several refuses the request even if a later
    // one matches.
    if (!seen || bad) {
        soap_fault(s, "SOAP-ENV:Sender", "ter:InvalidArgVal", "ter:NoEntity", "No such PTZNode on the device");
        s->error = SOAP_ERROR_FAULT;
        return -1;
    }
    return 0;
}

int get_node(soap *s)
{
    const ptz_capability *c = nullptr;
    // The checks run from left to right and stop at the first failure, so the token is looked at
    // after credentials and PTZ support have passed.
    if (native_prelude(s, true, &c) != 0 || check_token(s, "NodeToken", true) != 0)
        return -1;
    return reply(s, "tptz:GetNodeResponse", soap_out_tptz_node, c);
}

int get_configuration(soap *s)
{
    const ptz_capability *c = nullptr;
    // The token element is called PTZConfigurationToken in this request but ConfigurationToken in
    // the options request, so the two names are not interchangeable.
    if (native_prelude(s, true, &c) != 0 || check_token(s, "PTZConfigurationToken", false) != 0)
        return -1;
    return reply(s, "tptz:GetConfigurationResponse", config_inner, c);
}

int get_configuration_options(soap *s)
{
    const ptz_capability *c = nullptr;
    if (native_prelude(s, true, &c) != 0 || check_token(s, "ConfigurationToken", false) != 0)
        return -1;
    return reply(s, "tptz:GetConfigurationOptionsResponse", soap_out_tptz_configuration_options, c);
}

// Checks credentials but not PTZ support, so these requests are answered on a device without PTZ
// as well. That is a case where the reply may have to declare its own prefix.
int empty_reply(soap *s, const char *tag)
{
    if (!s) {
        ONVIF_LOG(2, "[ONVIF]soap == NULL.");
        return -1;
    }
    if (auth(s) != 0)
        return -1;
    // The cast merely satisfies the callback's void pointer; soap_out_tptz_generate_rsp reads the
    // tag and does not modify it.
    return soap_generate_xml(soap_out_tptz_generate_rsp, s, const_cast<char *>(tag));
}

int get_compatible_configurations(soap *s) { return empty_reply(s, "tptz:GetCompatibleConfigurationsResponse"); }
int send_auxiliary_command(soap *s) { return empty_reply(s, "tptz:SendAuxiliaryCommandResponse"); }

} // namespace

extern "C" int soap_tptz_handle_register(void)
{
    // The rows are static, so they remain valid after this function returns. A new native request
    // needs its handler above and a row here, and the count follows from the array size.
    static const soap_tag_row k_rows[] = {
        {"tptz:GetServiceCapabilities", get_capabilities},
        {"tptz:GetNode", get_node},
        {"tptz:GetNodes", get_nodes},
        {"tptz:GetConfiguration", get_configuration},
        {"tptz:GetConfigurations", get_configurations},
        {"tptz:GetConfigurationOptions", get_configuration_options},
        {"tptz:GetCompatibleConfigurations", get_compatible_configurations},
        {"tptz:SendAuxiliaryCommand", send_auxiliary_command},
    };
    return soap_tag_handle_add_rows(k_rows, sizeof k_rows / sizeof k_rows[0]);
}
