#!/usr/bin/env bash
# mkprompts.sh OUT: makes the prompt files of prompts.txt under OUT/lib/audio
# (OUT is a camera root or a staging folder). Needs espeak-ng and sox; the
# output is the same on every run (sox in repeatable mode, no dither).
set -euo pipefail
out="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for t in espeak-ng sox; do
    command -v "$t" >/dev/null || { echo "mkprompts: $t is missing (Debian package $t)" >&2; exit 2; }
done
dst="$out/lib/audio"
mkdir -p "$dst"

one() { # path kind what
    local path="$1" kind="$2" what="$3" file="$dst/$1" tmp
    mkdir -p "$(dirname "$file")"
    tmp="$file.tmp.$$"
    case "$kind" in
    say)
        espeak-ng -v en-us -s 160 -w "$tmp.wav" "$what"
        sox -R -D "$tmp.wav" -t raw -e a-law -b 8 -c 1 "$tmp" rate 8000 gain -n -9
        rm -f "$tmp.wav"
        ;;
    tone)
        # shellcheck disable=SC2086
        sox -R -D -n -r 8000 -c 1 -t raw -e a-law -b 8 "$tmp" $what
        ;;
    pcm48)
        # shellcheck disable=SC2086
        sox -R -D -n -r 48000 -c 1 -t raw -e signed-integer -b 16 -L "$tmp" $what
        ;;
    *)
        echo "mkprompts: unknown kind '$kind' of $path" >&2
        return 2
        ;;
    esac
    mv -f "$tmp" "$file"
}

pids=()
while IFS='|' read -r path kind what; do
    [[ -z "$path" || "$path" == \#* ]] && continue
    one "$path" "$kind" "$what" &
    pids+=($!)
    if ((${#pids[@]} >= 8)); then
        wait "${pids[0]}"
        pids=("${pids[@]:1}")
    fi
done < "$here/prompts.txt"
for p in "${pids[@]}"; do
    wait "$p"
done
