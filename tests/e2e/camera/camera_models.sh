#!/usr/bin/env bash
# The camera's image models inside the real process: the console prints the
# base profile's sections and the board's day/night parameters, a scene
# profile has no board sections, and the reduced board's overlay changes
# the lamp lines and the capability texts.
source "$(dirname "$0")/../lib.sh"
CAM="$BUILD/core/orva"
CLI="$TOOLS/orva-cli"

print() {
    "$CLI" call ds config.print "$1" | tr -d '\n\t '
}

expect_in() {
    [[ "$2" == *"$3"* ]] || fail "$1: '$3' not in '$2'"
}

new_root
if [[ "${1:-}" == ir_only ]]; then
    cp -a "$SRC/tests/boards/ir_only/." "$ORVA_ROOT/"
fi
start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 15
csc=$(print /image_profile/csc_range)
expect_in csc_range "$csc" '"luma_range":[0,50,100]'
expect_in csc_range "$csc" '"error_code":0'
gpio=$(print /image_profile/ir_gpio_attr)
spec=$(print /function/module_spec)
dn=$(print /dn_params/basic_params)
if [[ "${1:-}" == ir_only ]]; then
    expect_in ir_gpio_attr "$gpio" '"wl_led_gpio_port":"999"'
    expect_in ir_gpio_attr "$gpio" '"ir_led_gpio_port_extra":[0,0,0]'
    expect_in module_spec "$spec" '"backlight_coexistence":"0"'
    expect_in basic_params "$dn" '"dn_switch_version":"IR"'
else
    expect_in ir_gpio_attr "$gpio" '"ir_cut_gpio_port":"70","ir_led_gpio_port":"71","wl_led_gpio_port":"72"'
    expect_in module_spec "$spec" '"backlight_coexistence":"1"'
    expect_in module_spec "$spec" '"daynight_subdivision":"1"'
    expect_in basic_params "$dn" '"dn_switch_version":"WL"'
    scene=$("$CLI" call ds config.print /image_profile_square/mr_attr 2>&1 | tr -d '\n\t ' || true)
    [[ "$scene" != *'"mr_attr":{'* ]] || fail "a scene profile printed mr_attr: $scene"
fi
echo ok
