// The analytics service (tan): its pass-through and native rows, and the
// ModifyRules value reader. Event-loop thread only.
#pragma once

struct json_object;

#ifdef __cplusplus
extern "C" {
#endif

int onvif_tan_passthrough_register(void);
int soap_tan_handle_register(void);
// The request of a ModifyRules "ActiveCells" value: the cells converted to
// an add_md_regions request, or a JSON text accepted only as such a request
// (a whole-frame region added to an empty list while motion detection is
// on). NULL when refused.
struct json_object *parse_modify_rules_value(const char *value);

#ifdef __cplusplus
}
#endif
