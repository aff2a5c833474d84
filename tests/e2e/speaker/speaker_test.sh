#!/usr/bin/env bash
# The speaker and the voice library inside the real camera: play requests on
# message 0x5006 end up in the simulated speaker's WAV file at the volume
# curve's level, by the priority rules, without ever holding up the event
# loop; cloud voices come from a voice server on loopback over TLS.
source "$(dirname "$0")/../lib.sh"
CAM="$BUILD/core/orva"
MSG="$TOOLS/orva-msg"
PY=/usr/bin/python3
SPK=("$PY" "$SRC/tests/e2e/speaker/spk.py")
export ORVA_DEBUG_LEVEL=1
ip link set lo up 2>/dev/null || true

SHORT=/lib/audio/hello.g711              # 0.8 s
MID=/lib/audio/register_success.g711     # 2.2 s
LONG=/lib/audio/quick_audio_play/linger_long_time_on_my_door.g711   # 3.5 s

start_camera() {
    [[ -s "$ORVA_ROOT$SHORT" && -s "$ORVA_ROOT$MID" && -s "$ORVA_ROOT$LONG" ]] || fail "prompt files missing in the root"
    start_monitor "$E2E_ROOT/monitor.log" -- "$CAM"
    wait_for "$E2E_ROOT/monitor.log" '^STATE ORVA_START_DONE' 20
    "$MSG" listen 0x5007 >"$E2E_ROOT/states.log" 2>&1 &
    PIDS+=($!)
    sleep 0.3
    WAV="$ORVA_ROOT/tmp/speaker_out.wav"
}

# play KEY=VALUE...: one play request (spk.py request) on 0x5006.
play() {
    "${SPK[@]}" request "$E2E_ROOT/req.bin" "$@"
    "$MSG" send 0x5006 @"$E2E_ROOT/req.bin" || fail "send"
}

states() { "${SPK[@]}" states "$E2E_ROOT/states.log"; }
# count PATH: play states of PATH so far.
count() { states | awk -v p="$1" '$1 == p' | wc -l; }
# wait_count PATH N [SECONDS]
wait_count() {
    local i
    for ((i = 0; i < ${3:-10} * 20; i++)); do
        (($(count "$1") >= $2)) && return 0
        sleep 0.05
    done
    fail "no play state $2 for $1: $(states | tr '\n' ';')"
}
# state_of PATH [N]: "STATE POSITION" of the Nth play state of PATH.
state_of() { states | awk -v p="$1" '$1 == p {print $2, $3}' | sed -n "${2:-1}p"; }
wavlen() { "${SPK[@]}" wavlen "$WAV"; }
wavrate() { [[ -s "$WAV" ]] && od -An -tu4 -j24 -N4 "$WAV" | tr -d ' ' || echo 0; }
# expect OFFSET FILE VOLUME: the WAV from data byte OFFSET holds FILE at the
# level the default curve gives VOLUME.
expect() {
    local db
    db=$("${SPK[@]}" db 0,-60,-10,50 "$3")
    "${SPK[@]}" expect "$WAV" "$1" "$ORVA_ROOT$2" "$db" >"$E2E_ROOT/expect.out" 2>&1 ||
        fail "speaker output of $2 at $db dB: $(cat "$E2E_ROOT/expect.out")"
    echo "$2: $(cat "$E2E_ROOT/expect.out") samples at $db dB"
}

case "$1" in
prompt)
    new_root
    start_camera
    # Volume 0: the default prompt volume of the capability (80).
    play kind=1 priority=0x300 path=$MID
    wait_count $MID 1
    [[ "$(state_of $MID)" == "0 0" ]] || fail "state $(state_of $MID)"
    [[ "$(wavrate)" == 8000 ]] || fail "speaker rate $(wavrate)"
    expect 0 $MID 80
    off=$(wavlen)
    play kind=1 priority=0x300 volume=50 path=$SHORT
    wait_count $SHORT 1
    expect "$off" $SHORT 50
    grep -q 'audio_play' /proc/"$(camera_pid "$E2E_ROOT/monitor.log")"/task/*/comm || fail "no audio_play thread"
    ;;
priority)
    new_root
    start_camera
    # A higher class with a 4 s lock: a lower one is refused while it plays
    # and after it, until the lock has run out.
    t0=$(date +%s%N)
    play kind=1 priority=0x500 lock=4 path=$MID
    play kind=1 priority=0x300 path=$SHORT
    wait_count $MID 1
    sleep 0.5
    (($(count $SHORT) == 0)) || fail "the lower prompt played while the higher held the speaker"
    ended=$(($(date +%s%N) - t0))
    tries=0
    while (($(count $SHORT) == 0)); do
        (($(date +%s%N) - t0 < 9000000000)) || fail "the lower prompt was never accepted"
        play kind=1 priority=0x300 path=$SHORT
        tries=$((tries + 1))
        sleep 0.4
    done
    accepted=$(($(date +%s%N) - t0))
    ((accepted >= 4000000000)) || fail "accepted after $((accepted / 1000000)) ms, within the 4 s lock"
    ((tries >= 2)) || fail "the first retry after the job was already accepted"
    echo "higher job ended after $((ended / 1000000)) ms; lower accepted after $((accepted / 1000000)) ms ($tries tries)"
    # A retry sent just as the accepted one ended may play once more.
    sleep 1.2
    n0=$(count $SHORT)
    # A higher class pre-empts a prompt in progress.
    base=$(wavlen)
    play kind=1 priority=0x400 path=$LONG
    for ((i = 0; i < 100; i++)); do (($(wavlen) > base + 8000)) && break; sleep 0.05; done
    play kind=1 priority=0x600 path=$SHORT
    wait_count $LONG 1 3
    read -r st pos <<<"$(state_of $LONG)"
    size=$(stat -c %s "$ORVA_ROOT$LONG")
    ((pos > 0 && pos < size)) || fail "pre-empted prompt stopped at $pos of $size"
    wait_count $SHORT $((n0 + 1)) 3
    echo "pre-empted at byte $pos of $size"
    ;;
music)
    new_root
    "${SPK[@]}" tone "$ORVA_ROOT/tmp/music.pcm" 20 44100
    start_camera
    wait_http
    play kind=3 priority=0x100 path=/tmp/music.pcm
    for ((i = 0; i < 100; i++)); do
        [[ "$(wavrate)" == 44100 ]] && (($(wavlen) > 88200)) && break
        sleep 0.05
    done
    [[ "$(wavrate)" == 44100 ]] || fail "music does not play"
    # A lower class than the music is refused.
    play kind=1 priority=0x000 path=$SHORT
    # A higher prompt: the API answers at once and the music stops for it.
    play kind=1 priority=0x500 path=$SHORT
    t=$(curl -s -o "$E2E_ROOT/api.out" -w '%{time_total}' -H 'Content-Type: application/json' \
        -d '{"method":"get","audio_config":{"name":"speaker"}}' http://127.0.0.1/stok=00000000000000000000000000000000/ds) ||
        fail "no API answer"
    grep -q '"error_code"' "$E2E_ROOT/api.out" || fail "API answer: $(cat "$E2E_ROOT/api.out")"
    "$PY" -c "import sys; sys.exit(0 if float('$t') < 0.1 else 1)" || fail "API answered after $t s while the prompt came"
    echo "API answered in $t s: $(cat "$E2E_ROOT/api.out")"
    wait_count /tmp/music.pcm 1 3
    read -r st pos <<<"$(state_of /tmp/music.pcm)"
    size=$(stat -c %s "$ORVA_ROOT/tmp/music.pcm")
    [[ "$st" == 2 ]] || fail "music state $st"
    ((pos > 0 && pos < size / 2)) || fail "music stopped at $pos of $size"
    wait_count $SHORT 1 5
    (($(count $SHORT) == 1)) || fail "the refused prompt played too"
    [[ "$(wavrate)" == 8000 ]] || fail "speaker rate $(wavrate) after the prompt"
    expect 0 $SHORT 80
    echo "music stopped at byte $pos of $size for the prompt"
    ;;
voice)
    new_root
    certs="$E2E_ROOT/certs"
    mkdir -p "$certs" "$E2E_ROOT/voices" "$ORVA_ROOT/www/cert"
    (
        cd "$certs"
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out ca.key 2>/dev/null
        openssl req -x509 -new -key ca.key -out ca.crt -days 2 -subj "/CN=Voice Test CA" \
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out server.key 2>/dev/null
        openssl req -new -key server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
        printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n' >ext.cnf
        openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf \
            -out server.crt 2>/dev/null
    ) || fail "certificates"
    cp "$certs/ca.crt" "$ORVA_ROOT/www/cert/cloud.crt"
    GOOD=12345678901
    MISSING=12345678902
    "${SPK[@]}" alaw "$E2E_ROOT/voices/$GOOD.g711" 1.0
    PORT=8443
    "$PY" "$SRC/tests/e2e/speaker/voice_server.py" $PORT "$certs/server.crt" "$certs/server.key" \
        "$E2E_ROOT/voices" "$E2E_ROOT/server.log" >"$E2E_ROOT/server.out" 2>&1 &
    PIDS+=($!)
    wait_for "$E2E_ROOT/server.out" '^ready' 10
    : >"$E2E_ROOT/server.log"
    start_camera
    "${SPK[@]}" msg "$E2E_ROOT/m.bin" server devtoken42 localhost $PORT
    "$MSG" send 0x600a @"$E2E_ROOT/m.bin"
    # A feature picks the cloud voice: it is located and downloaded.
    "${SPK[@]}" msg "$E2E_ROOT/m.bin" update 0 $GOOD
    "$MSG" send 0x600b @"$E2E_ROOT/m.bin"
    file="$ORVA_ROOT/tmp/cloud_audio/$GOOD.g711"
    for ((i = 0; i < 200; i++)); do [[ -f "$file" ]] && break; sleep 0.05; done
    [[ -f "$file" ]] || fail "voice not downloaded: $(cat "$E2E_ROOT/server.log")"
    cmp -s "$file" "$E2E_ROOT/voices/$GOOD.g711" || fail "downloaded voice differs"
    grep -q "^POST /biz/customVoice/v1/getVoiceLocations?T=10$" "$E2E_ROOT/server.log" || fail "no location request"
    ! grep -q devtoken42 "$E2E_ROOT/monitor.log" || fail "the token reached the log"
    # Ids that are not digits are refused before anything is asked or written.
    "${SPK[@]}" msg "$E2E_ROOT/m.bin" update 1 "1234567890/../../../etc/x"
    "$MSG" send 0x600b @"$E2E_ROOT/m.bin"
    wait_for "$E2E_ROOT/monitor.log" 'user:1 refused: not a voice id' 5
    C=("$PY" "$SRC/tests/e2e/webapi_client/client.py" --state "$E2E_ROOT/client.json" --compact)
    wait_http
    "${C[@]}" login >/dev/null || fail "login"
    out=$("${C[@]}" request '{"method":"do","audio_lib":{"test_audio":{"type":4,"id":"../../etc/passwd","force":1}}}' || true)
    grep -q -- '"error_code":-40209' <<<"$out" || fail "bad id through the API: $out"
    # A voice the server answers 404 for is never kept.
    "${SPK[@]}" msg "$E2E_ROOT/m.bin" update 2 $MISSING
    "$MSG" send 0x600b @"$E2E_ROOT/m.bin"
    gets() { grep -c "^GET /missing/$MISSING.g711$" "$E2E_ROOT/server.log" || true; }
    for ((i = 0; i < 200; i++)); do
        (($(gets) >= 2)) && break
        [[ -e "$ORVA_ROOT/tmp/cloud_audio/$MISSING.g711" ]] && break
        sleep 0.05
    done
    sleep 0.3
    ! ls "$ORVA_ROOT/tmp/cloud_audio/" | grep -q "$MISSING" || fail "a 404 answer was saved: $(ls "$ORVA_ROOT/tmp/cloud_audio/")"
    (($(gets) >= 2)) || fail "the 404 voice was not tried again"
    ! grep -q "\.\./" "$E2E_ROOT/server.log" || fail "a bad id reached the server"
    # The alarm clock plays the downloaded voice.
    "${SPK[@]}" msg "$E2E_ROOT/m.bin" clock $GOOD 1 50 0x300
    "$MSG" send 0x6009 @"$E2E_ROOT/m.bin"
    wait_count /tmp/cloud_audio/$GOOD.g711 1 5
    expect 0 /tmp/cloud_audio/$GOOD.g711 50
    ;;
*)
    fail "unknown case $1"
    ;;
esac
grep -q '^STATE ORVA_START_DONE' "$E2E_ROOT/monitor.log" || fail "no ORVA_START_DONE"
echo PASS
