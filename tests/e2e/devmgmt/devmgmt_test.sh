#!/usr/bin/env bash
# The device's own duties in the real camera under the monitor, driven with
# the local-API client and orva-msg in the camera's own namespace and root:
# reboot, the resets and restore, the factory tests and console, the factory
# stream adjustment, the reset button, the timed reboot, core dumps on
# SIGUSR1, the device information and forced automatic time, and a trace
# that shows none of it touches the host.
source "$(dirname "$0")/../lib.sh"
CAM="$BUILD/core/orva"
MSG="$TOOLS/orva-msg"
CLI="$TOOLS/orva-cli"
PY=/usr/bin/python3
ip link set lo up 2>/dev/null || true

# Message ids (decimal, as orva-msg prints them).
M_PLAY=20486 M_REBOOT=20496 M_RESET=20497 M_IRLED=20506 M_WIFI=33131 M_LED=62 M_GPIO_REG=39

# listen: every message the camera sends that the cases look at, from
# before it starts, into msgs.log.
listen() {
    "$MSG" listen $M_PLAY $M_REBOOT $M_RESET $M_IRLED $M_WIFI $M_LED $M_GPIO_REG 38 >>"$E2E_ROOT/msgs.log" 2>&1 &
    PIDS+=($!)
    sleep 0.3
}

# starts: how many times the camera has come up so far.
starts() { grep -c '^STATE ORVA_START_DONE' "$E2E_ROOT/monitor.log" 2>/dev/null || true; }
exits() { grep -c '^EXIT ' "$E2E_ROOT/monitor.log" 2>/dev/null || true; }

# up N [SECONDS]: waits for the Nth start, then for the local API and logs in.
up() {
    local i
    for ((i = 0; i < ${2:-20} * 20; i++)); do
        (($(starts) >= $1)) && break
        sleep 0.05
    done
    (($(starts) >= $1)) || fail "no start number $1"
    wait_http || fail "no local API"
    rm -f "$E2E_ROOT/client.json"
    "${C[@]}" login >/dev/null || fail "login"
}

# factory on|off: the camera's factory mode through the console; the local
# API speaks its factory-mode protocol meanwhile, so the client logs in again.
factory() {
    "$CLI" call system set_factory '{"enable":"'"$1"'"}' >/dev/null || fail "set_factory $1"
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --state "$E2E_ROOT/client.json" --compact)
    [[ "$1" == on ]] && C+=(--factory)
    sleep 0.3
    rm -f "$E2E_ROOT/client.json"
    "${C[@]}" login >/dev/null || fail "login with factory $1"
}

start_camera() {
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --state "$E2E_ROOT/client.json" --compact)
    listen
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    up 1
}

# api JSON: "<error_code> <result>" of one request.
api() {
    local out
    out=$("${C[@]}" request "$1" || true)
    "$PY" -c '
import json, sys
e = json.loads(sys.argv[1])["result"]["responses"][0]
print(e["error_code"], json.dumps(e["result"], separators=(",", ":")))' "$out" || fail "answer: $out"
}
# code JSON EXPECTED
code() {
    local got
    got=$(api "$1")
    [[ "${got%% *}" == "$2" ]] || fail "$1: answered '$got', expected $2"
}
# field JSON PYEXPR: a value of the result, PYEXPR over r.
field() {
    local got
    got=$(api "$1")
    "$PY" -c 'import json, sys; r = json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "${got#* }" "$2"
}
do_sys() { api '{"method":"do","system":{"'"$1"'":'"${2:-{\}}"'}}'; }
expect_eq() { [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"; }

msgs() { grep -cE "^$1( |\$)${2:+.*$2}" "$E2E_ROOT/msgs.log" 2>/dev/null || true; }
# wait_msg ID HEXREGEX [SECONDS]: a message ID whose "LEN HEX" matches.
wait_msg() { wait_for "$E2E_ROOT/msgs.log" "^$1 $2" "${3:-10}"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# wait_count FN N SECONDS: until $(FN) >= N.
wait_count() {
    local i
    for ((i = 0; i < $3 * 20; i++)); do
        (($($1) >= $2)) && return 0
        sleep 0.05
    done
    fail "$1 stayed below $2"
}

# A recording stand-in of one of the device's scripts: it keeps its
# arguments in the root's /tmp/<name>.args (shell built-ins only).
stand_in() {
    mkdir -p "$ORVA_ROOT$(dirname "$1")"
    printf '#!/bin/sh\necho "$@" > tmp/%s.args\n' "$(basename "$1")" >"$ORVA_ROOT$1"
    chmod +x "$ORVA_ROOT$1"
}

case "$1" in
reboot)
    new_root
    start_camera
    t0=$(now_ms)
    code '{"method":"do","system":{"reboot":{}}}' 0
    wait_msg $M_REBOOT 0 3
    wait_count exits 1 5
    dt=$(($(now_ms) - t0))
    ((dt >= 900 && dt < 3000)) || fail "reboot after $dt ms"
    grep -q '^EXIT [0-9]* code 0' "$E2E_ROOT/monitor.log" || fail "no clean exit"
    up 2
    echo "simulated reboot $dt ms after the answer"
    # While an image is written the reboot is refused and nothing is sent.
    code '{"method":"set","upgrade":{"is_upgrading":{"state":"on"}}}' 0
    n=$(msgs $M_REBOOT)
    code '{"method":"do","system":{"reboot":{}}}' -40101
    sleep 1.5
    expect_eq "reboot notices" "$(msgs $M_REBOOT)" "$n"
    expect_eq "exits" "$(exits)" 1
    ;;
soft_reset)
    new_root
    start_camera
    code '{"method":"set","system":{"sys":{"dev_alias":"changed"}}}' 0
    code '{"method":"set","cloud_config":{"bind":{"username":"o\"wner","account_id":"a1"}}}' 0
    code '{"method":"set","OSD":{"label_info_1":{"text":"mine"}}}' 0
    sleep 0.5
    t0=$(now_ms)
    code '{"method":"do","system":{"soft_reset":{}}}' 0
    path=$(printf '/lib/audio/reset_success.g711' | od -An -tx1 | tr -d ' \n')
    wait_msg $M_PLAY "2428 01000000000700.*$path" 3
    wait_msg $M_RESET 0 3
    wait_msg $M_LED '4 10000000' 3
    wait_count exits 1 10
    dt=$(($(now_ms) - t0))
    ((dt >= 5900 && dt < 8000)) || fail "reset reboot after $dt ms"
    up 2
    expect_eq "dev_alias" "$(field '{"method":"get","system":{"name":"sys"}}' 'r["system"]["sys"]["dev_alias"]')" C100
    model=$(field '{"method":"get","device_info":{"name":"basic_info"}}' 'r["device_info"]["basic_info"]["device_model"]')
    expect_eq "OSD label" "$(field '{"method":"get","OSD":{"name":"label_info_1"}}' 'r["OSD"]["label_info_1"]["text"]')" "$model"
    expect_eq "bind username" "$(field '{"method":"get","cloud_config":{"name":"bind"}}' 'r["cloud_config"]["bind"]["username"]')" 'o"wner'
    dhcp=$(api '{"method":"get","protocol":{"name":"dhcp"}}')
    if [[ "${dhcp%% *}" == 0 ]]; then
        expect_eq "DHCP hostname" "$(field '{"method":"get","protocol":{"name":"dhcp"}}' 'r["protocol"]["dhcp"]["hostname"]')" "$model"
    else
        echo "no /protocol/dhcp section in this build ($dhcp): the kept hostname is not shown"
    fi
    echo "reset reboot $dt ms after the answer; kept: label $model, bind user o\"wner"
    ;;
resets)
    new_root
    start_camera
    # Wi-Fi only.
    code '{"method":"do","system":{"soft_reset":{"type":"wifi"}}}' 0
    wait_msg $M_WIFI 0 3
    expect_eq "onboarding" "$(field '{"method":"get","system":{"name":"onboarding_status"}}' \
        '[r["system"]["onboarding_status"][k] for k in ("finished","wifi_reset")]')" "['0', '1']"
    (($(msgs $M_RESET) == 0)) || fail "a Wi-Fi reset sent the reset notice"
    # Configuration only: restart of the main process (no EXIT), configuration back.
    code '{"method":"set","system":{"sys":{"dev_alias":"changed"}}}' 0
    sleep 0.5
    code '{"method":"do","system":{"resetConfigOnly":{}}}' 0
    up 2
    expect_eq "exits after resetConfigOnly" "$(exits)" 0
    expect_eq "dev_alias" "$(field '{"method":"get","system":{"name":"sys"}}' 'r["system"]["sys"]["dev_alias"]')" C100
    # Restore: the same, leaving the Wi-Fi marker.
    code '{"method":"do","system":{"restore":{}}}' 0
    up 3
    [[ -e "$ORVA_ROOT/tmp/wifi_not_reset" ]] || fail "restore left no /tmp/wifi_not_reset"
    expect_eq "exits after restore" "$(exits)" 0
    # {"type":"user_config"} is a full reset: kernel restart 6 s later.
    code '{"method":"do","system":{"soft_reset":{"type":"user_config"}}}' 0
    wait_msg $M_RESET 0 3
    wait_count exits 1 10
    up 4
    # The bare string: allowed by both capability options of the defaults.
    code '{"method":"do","system":{"soft_reset":"user_config"}}' 0
    wait_count exits 2 10
    e2e_cleanup_cam() { kill -TERM "$MONITOR_PID"; wait "$MONITOR_PID" || true; }
    e2e_cleanup_cam
    # Without the system capability it is refused, and nothing is announced.
    sed -i 's/"system_capability": "1"/"system_capability": "0"/' "$ORVA_ROOT/etc/default/function/function.json"
    : >"$E2E_ROOT/monitor.log"
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    up 1
    n=$(msgs $M_RESET)
    code '{"method":"do","system":{"soft_reset":"user_config"}}' -40107
    sleep 0.5
    expect_eq "reset notices after the refusal" "$(msgs $M_RESET)" "$n"
    ;;
errors)
    new_root
    stand_in /sbin/debug_speaker_test.sh
    start_camera
    code '{"method":"do","system":{"config_recovery":null}}' -40101
    code '{"method":"do","system":{"config_recovery":{"config_name":"video"}}}' -40210
    code '{"method":"do","system":{"config_recovery":{"config_name":["video",1]}}}' -40210
    code '{"method":"do","system":{"config_recovery":{"config_name":["nosuchmodule"]}}}' -40107
    code '{"method":"do","system":{"config_recovery":{"config_name":[]}}}' 0
    for a in '"speaker_test":{"play_interval":1,"volume":50,"play_times":3}' '"ircut_test":{"switch_interval":1,"switch_times":2}' \
             '"lens_mask_test":{"switch_interval":1,"switch_times":2}' '"irled_lock":{"enabled":"on"}' '"gpio_status":{"id":0}'; do
        code '{"method":"do","system":{'"$a"'}}' -40105
    done
    code '{"method":"do","system":{"set_console_debug":{"console_debug":"maybe"}}}' -60305
    code '{"method":"do","system":{"set_console_debug":{"console_debug":"on"}}}' 0
    [[ -e "$ORVA_ROOT/etc/_debug_console_tmp" ]] || fail "no console marker"
    code '{"method":"do","system":{"set_console_debug":{"console_debug":"off"}}}' 0
    [[ ! -e "$ORVA_ROOT/etc/_debug_console_tmp" ]] || fail "console marker stayed"
    code '{"method":"do","system":{"reset_wifi_supported":{}}}' 0
    st=0
    "$CLI" call system set_factory '{}' >"$E2E_ROOT/cli.out" 2>&1 || st=$?
    grep -q -- '-40209' "$E2E_ROOT/cli.out" || fail "set_factory without enable: $(cat "$E2E_ROOT/cli.out")"
    factory on
    code '{"method":"do","system":{"speaker_test":{"play_interval":1,"volume":101,"play_times":3}}}' -1
    code '{"method":"do","system":{"gpio_status":{"id":7}}}' -60305
    code '{"method":"do","system":{"gpio_status":{"id":-1}}}' -60305
    expect_eq "ring button" "$(field '{"method":"do","system":{"gpio_status":{"id":25}}}' 'r["GPIOStatus"]')" 0
    code '{"method":"do","system":{"speaker_test":{"play_interval":2,"volume":"60","play_times":3}}}' 0
    for ((i = 0; i < 40; i++)); do [[ -s "$ORVA_ROOT/tmp/debug_speaker_test.sh.args" ]] && break; sleep 0.05; done
    expect_eq "stand-in arguments" "$(cat "$ORVA_ROOT/tmp/debug_speaker_test.sh.args" 2>/dev/null)" "2 60 3"
    code '{"method":"do","system":{"irled_lock":{"enabled":"on"}}}' 0
    wait_msg $M_IRLED '4 01000000' 3
    code '{"method":"do","system":{"irled_lock":{"enabled":"maybe"}}}' -40105
    grep -q '^/sbin/debug_speaker_test.sh 2 60 3 &$' "$ORVA_ROOT/tmp/.orva_devcmd.log" || fail "command log"
    # A device script that is not there answers as a shell would; the camera goes on.
    code '{"method":"do","system":{"ircut_test":{"switch_interval":1,"switch_times":2}}}' 0
    ;;
factory_video)
    new_root
    start_camera
    main() { field '{"method":"get","video":{"name":"main"}}' '",".join(r["video"]["main"][k] for k in ("bitrate_type","bitrate","resolution","default_bitrate"))'; }
    before=$(main)
    tallest=$(field '{"method":"get","video_capability":{"name":"main"}}' \
        'max((x for x in r["video_capability"]["main"]["resolutions"] if "*" in x), key=lambda x: int(x.split("*")[1]))')
    factory on
    for ((i = 0; i < 40; i++)); do [[ "$(main)" == cbr,* ]] && break; sleep 0.05; done
    IFS=, read -r bt br res def <<<"$(main)"
    expect_eq "factory main stream" "$bt,$br,$res" "cbr,4096,$tallest"
    factory off
    for ((i = 0; i < 40; i++)); do [[ "$(main)" == vbr,* ]] && break; sleep 0.05; done
    IFS=, read -r bt br res def <<<"$(main)"
    expect_eq "user main stream" "$bt,$br" "vbr,$def"
    echo "before $before; factory cbr,4096,$tallest; after vbr,$def"
    ;;
buttons)
    new_root
    start_camera
    wait_msg $M_GPIO_REG '8 000000003e000000' 3
    # Released 6 s after the press: the Wi-Fi reset 1 s later.
    "$MSG" send 40 000000003e000000
    wait_msg $M_LED '4 1f000000' 7
    sleep 1
    t0=$(now_ms)
    "$MSG" send 40 010000003e000000
    wait_msg $M_WIFI 0 3
    dt=$(($(now_ms) - t0))
    ((dt >= 800 && dt < 2000)) || fail "Wi-Fi reset $dt ms after the release"
    (($(msgs $M_RESET) == 0)) || fail "the 6 s hold reset the device"
    # Held for 10 s: a full reset before any release.
    t0=$(now_ms)
    "$MSG" send 40 000000003e000000
    wait_msg $M_RESET 0 12
    dt=$(($(now_ms) - t0))
    ((dt >= 9800 && dt < 11500)) || fail "hold reset after $dt ms"
    (($(msgs $M_LED '4 1f000000') == 2)) || fail "no LED 31 at 5 s of the hold"
    wait_count exits 1 10
    echo "Wi-Fi reset 1 s after a 6 s press; full reset after $dt ms of holding"
    ;;
timing)
    new_root
    # The camera clock: local noon today, so no window or midnight is near.
    host=$(date +%s)
    offset=$(( (host / 86400 * 86400 + 43200 - host) * 1000000000 ))
    printf 'offset_ns=%d\n' "$offset" >"$ORVA_ROOT/tmp/.orva_clock"
    start_camera
    code '{"method":"set","timing_reboot":{"reboot":{"day":"8","time":"01:00:00"}}}' -64002
    code '{"method":"set","timing_reboot":{"reboot":{"day":"1","time":"24:00:00"}}}' -64003
    code '{"method":"set","timing_reboot":{"reboot":{"day":3,"time":"01:00:00"}}}' 0
    expect_eq "stored" "$(field '{"method":"get","timing_reboot":{"name":"reboot"}}' '[r["timing_reboot"]["reboot"][k] for k in ("day","last_reboot_time")]')" "['3', '0']"
    code '{"method":"set","auto_upgrade":{"common":{"time":"01:00","random_range":"1441"}}}' -40209
    cam_time() { echo $(( $(date +%s) + offset / 1000000000 )); }
    # 10 s before a daily time: the reboot 3 s after it.
    t=$(( $(cam_time) + 10 ))
    hms=$(date -u -d "@$t" +%H:%M:%S)
    code '{"method":"set","timing_reboot":{"reboot":{"enabled":"on","day":"0","time":"'"$hms"'","random_range":"0"}}}' 0
    wait_count exits 1 20
    at=$(cam_time)
    ((at >= t + 2 && at <= t + 5)) || fail "timed reboot at $((at - t)) s after $hms"
    up 2
    last=$(field '{"method":"get","timing_reboot":{"name":"reboot"}}' 'r["timing_reboot"]["reboot"]["last_reboot_time"]')
    ((last >= t && last <= t + 2)) || fail "last_reboot_time $last, the time was $t"
    echo "timed reboot for $hms came $((at - t)) s after it; last_reboot_time $last"
    # A clock set from the SD card (source 0) cancels the armed reboot.
    t=$(( $(cam_time) + 8 ))
    hms=$(date -u -d "@$t" +%H:%M:%S)
    code '{"method":"set","timing_reboot":{"reboot":{"enabled":"on","day":"0","time":"'"$hms"'","random_range":"0"}}}' 0
    sleep 0.5
    "$MSG" send 20485 0000000000000000
    sleep 12
    expect_eq "exits after the cancel" "$(exits)" 1
    ;;
coredump)
    new_root
    host_pattern=$(cat /proc/sys/kernel/core_pattern)
    start_camera
    expect_eq "coredump at start" "$("$CLI" call ds config.print /debug_tools/coredump | tr -d ' \n\t')" \
        '{"debug_tools":{"coredump":{"enabled":"0"}},"error_code":0}'
    kill -USR1 "$(camera_pid "$E2E_ROOT/monitor.log")"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_NO_RESTART' 5
    expect_eq "root core_pattern" "$(cat "$ORVA_ROOT/proc/sys/kernel/core_pattern")" "/tmp/core-%e-%p-%t"
    expect_eq "host core_pattern" "$(cat /proc/sys/kernel/core_pattern)" "$host_pattern"
    sleep 0.5
    "$MSG" send 154 ""
    up 2
    expect_eq "coredump after the restart" "$("$CLI" call ds config.print /debug_tools/coredump | tr -d ' \n\t')" \
        '{"debug_tools":{"coredump":{"enabled":"1"}},"error_code":0}'
    (($(grep -c '^STATE ORVA_NO_RESTART' "$E2E_ROOT/monitor.log") >= 2)) || fail "no ORVA_NO_RESTART at the second start"
    ;;
info_ntp)
    new_root
    sed -i -e 's/"ppd_reg_num": "8"/"ppd_reg_num": "0"/' -e 's/"isp_version": "1"/"isp_version": "0"/' \
        "$ORVA_ROOT/etc/default/device_info/device_info.json"
    # A user's manual time and daylight saving off in the stored configuration.
    sed -i -e 's/"timing_mode": "ntp"/"timing_mode": "manual"/' "$ORVA_ROOT/etc/default/system/system.json"
    grep -q '"timing_mode": "manual"' "$ORVA_ROOT/etc/default/system/system.json" || fail "no manual time to start with"
    start_camera
    keys=$(field '{"method":"get","device_info":{"name":"info"}}' '",".join(r["device_info"]["info"])')
    for k in ppd_reg_num isp_version fss_reg_num fss_banned_reg_num; do
        [[ ",$keys," != *",$k,"* ]] || fail "info carries $k at 0: $keys"
    done
    for k in hw_id device_model cover_reg_num md_reg_num roi_reg_num isp_sw_version; do
        [[ ",$keys," == *",$k,"* ]] || fail "info lacks $k: $keys"
    done
    expect_eq "time at start" "$(field '{"method":"get","system":{"name":["basic","dst"]}}' \
        '[r["system"]["basic"]["timing_mode"], r["system"]["dst"]["enabled"]]')" "['ntp', '1']"
    echo "info: $keys"
    ;;
host_safety)
    new_root
    stand_in /sbin/debug_speaker_test.sh
    stand_in /hooks/post_reset_hook.sh
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --state "$E2E_ROOT/client.json" --compact)
    listen
    strace -f -qq -o "$E2E_ROOT/strace.txt" -e trace=execve,reboot,init_module,finit_module,delete_module \
        "$TOOLS/orva-monitor" -- "$CAM" >"$E2E_ROOT/monitor.log" 2>&1 &
    PIDS+=($!)
    up 1 30
    factory on
    code '{"method":"do","system":{"speaker_test":{"play_interval":1,"volume":10,"play_times":1}}}' 0
    code '{"method":"do","system":{"set_console_debug":{"console_debug":"on"}}}' 0
    code '{"method":"do","system":{"ircut_test":{"switch_interval":1,"switch_times":1}}}' 0
    kill -USR1 "$(grep -m1 -oE '^STATE ORVA_START [0-9]+' "$E2E_ROOT/monitor.log" | awk '{print $3}')"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_NO_RESTART' 5
    code '{"method":"do","system":{"reboot":{}}}' 0
    up 2 30
    factory off
    code '{"method":"do","system":{"soft_reset":{}}}' 0
    up 3 30
    [[ -s "$ORVA_ROOT/tmp/post_reset_hook.sh.args" || -e "$ORVA_ROOT/tmp/post_reset_hook.sh.args" ]] || fail "no reset hook run"
    (($(exits) >= 2)) || fail "no simulated reboots"
    "$PY" - "$E2E_ROOT/strace.txt" "$ORVA_ROOT" "$CAM" "$TOOLS/orva-monitor" <<'PY' || fail "host safety: $(cat "$E2E_ROOT/strace.out" 2>/dev/null)"
import re, sys
trace, root, cam, mon = sys.argv[1:5]
allowed = {cam, mon, "/usr/bin/tar", "/bin/tar", "/usr/bin/busybox", "/bin/busybox"}
bad, progs = [], {}
for line in open(trace):
    if re.search(r"\b(reboot|init_module|finit_module|delete_module)\(", line):
        bad.append(line.strip())
    m = re.search(r'execve\("([^"]+)"', line)
    if m:
        p = m.group(1)
        progs[p] = progs.get(p, 0) + 1
        if not (p.startswith(root + "/") or p in allowed):
            bad.append(line.strip())
with open(sys.argv[1].replace("strace.txt", "strace.out"), "w") as out:
    out.write("\n".join(bad))
print("programs run:", ", ".join(f"{p.replace(root, '<root>')} x{n}" for p, n in sorted(progs.items())))
sys.exit(1 if bad else 0)
PY
    grep -q '^insmod /lib/modules/.*/gpio.ko LED_1_GPIO=' "$ORVA_ROOT/tmp/.orva_devcmd.log" || fail "no LED driver line"
    echo "no reboot or module call; every program from the root or allowed"
    ;;
*)
    fail "unknown case $1"
    ;;
esac
