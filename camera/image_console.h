// The image module's console commands (object "image" on message 36) and
// its factory action "get_illumin".
#pragma once

struct json_object;

// Attached when the image module starts, detached when it stops.
void image_console_attach(void);
void image_console_detach(void);
// Registers the action "do" "image" "get_illumin" (root only); 0 or -1.
int image_register_actions(void);
// The command "set_dn_params" (also reached by the fuzz target): 0 or -1.
int image_set_dn_params(struct json_object *args);
