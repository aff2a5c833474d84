#!/usr/bin/env bash
# The person detector's models: "reproducible" trains once more and compares
# with the build's run and the committed arrays; "eval" measures the
# compiled-in models on held-out pictures against docs/person-model.md.
# usage: pd_model_check.sh reproducible|eval BUILD_DIR SOURCE_DIR
set -euo pipefail
mode="$1" build="$2" src="$3"
case "$mode" in
reproducible)
    tmp="$(mktemp -d /tmp/orva-pdtrain-XXXXXX)"
    trap 'rm -rf "$tmp"' EXIT
    "$build/tools/orva-pdtrain" "$tmp/run.inc" 2>/dev/null
    cmp "$tmp/run.inc" "$src/analytics/acf/acf_model_data.inc"
    cmp "$tmp/run.inc" "$build/pd_model/acf_model_data.inc"
    echo "two runs and the committed arrays are the same bytes"
    ;;
eval)
    out="$("$build/tools/orva-pdtrain" --eval)"
    echo "$out"
    echo "$out" | awk '
        $1 == "eval" && $2 == "day" { seen++; if ($8 < 0.95 || $10 > 3) bad = 1 }
        $1 == "eval" && $2 == "night" { seen++; if ($8 < 0.90 || $10 > 6) bad = 1 }
        END { exit (seen == 2 && !bad) ? 0 : 1 }'
    ;;
*)
    exit 2
    ;;
esac
