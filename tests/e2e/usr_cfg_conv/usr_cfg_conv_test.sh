#!/usr/bin/env bash
# Start-up with an older-format partition 3: the converted values show in
# the data store, sections of later subsystems are skipped, the unpacked
# tree is removed and a crafted archive name writes nothing outside it.
source "$(dirname "$0")/../lib.sh"
HERE="$(cd "$(dirname "$0")" && pwd)"
PY=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
ip link set lo up

new_root
args=(--desc 'ORVA-C100' --file "user_management=$HERE/old/user_management" --file "system=$HERE/old/system"
      --file "network=$HERE/old/network" --file "record_plan=$HERE/old/record_plan" --file "video=$HERE/old/video"
      --file "motion_detection=$HERE/old/motion_detection"
      --entry '../escaped=outside' --entry 'a/../../deep=outside' --entry '..=dots')
[[ "$1" == backup ]] && args+=(--bad-copy0)
$PY "$HERE/make_old_image.py" "$ORVA_ROOT" "${args[@]}" || fail "fixture"
start_monitor "$E2E_ROOT/monitor.log" -- "$BUILD/core/orva"
wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 20
log="$E2E_ROOT/monitor.log"
grep -q 'USR_CFG_CONV\]need to convert' "$log" || fail "no conversion"
if [[ "$1" == backup ]]; then
    grep -q 'release config data failed, try to use backup config' "$log" || fail "backup not used"
fi
print() { "$TOOLS/orva-cli" call ds config.print "$1" | tr -d '\n\t '; }
expect_in() { grep -qF -- "$2" <<<"$3" || fail "$1: '$2' not in '$3'"; }
out=$(print /user_management/third_account)
expect_in third_account '"username":"rtspuser"' "$out"
expect_in third_account '"enabled":"on"' "$out"
out=$(print /system/sys)
expect_in sys '"dev_alias":"Gardencam"' "$out"
expect_in sys '"longitude":1234' "$out"
out=$(print /video/main)
expect_in video '"resolution":"1280*720"' "$out"
out=$(print /motion_detection)
expect_in region '{"region_info_2":{"x_coor":"5","y_coor":"6","width":"7","height":"8"}}' "$out"
expect_in motion_det '"sensitivity":"low"' "$out"
grep -q 'USR_CFG_CONV\]motion_detection region init finished!' "$log" || fail "regions"
out=$(print /system/ntp)
expect_in ntp 'pool.example.org' "$out"
# "yes" is no timing mode: logged, the stored value kept.
grep -q 'USR_CFG_CONV\]uc_config timing_mode conv failed' "$log" || fail "bad list value not logged"
# Sections that no model has yet are skipped, the rest goes on.
grep -q 'USR_CFG_CONV\]read /audio_config/speaker info erro' "$log" || \
    grep -q 'USR_CFG_CONV\]get config value failed:audio_config' "$log" || fail "missing section not skipped"
out=$(print /protocol/static)
expect_in static '192.168.7.20' "$out"
grep -q 'USR_CFG_CONV\]static_ip convert finished!' "$log" || fail "static ip"
grep -q 'USR_CFG_CONV\]/tmp/etc/uc_conf/ delete successfully!' "$log" || fail "tree not deleted"
[[ ! -e "$ORVA_ROOT/tmp/etc/uc_conf" ]] || fail "tree left"
[[ ! -e "$ORVA_ROOT/tmp/etc/escaped" && ! -e "$ORVA_ROOT/tmp/deep" && ! -e "$ORVA_ROOT/tmp/etc/deep" ]] || \
    fail "a crafted name wrote outside the tree"
find "$E2E_BASE" -name escaped -o -name deep | grep -q . && fail "crafted file written"
grep -q 'skip archive entry' "$log" || fail "crafted entries not refused"
exit 0
