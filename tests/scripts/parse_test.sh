#!/bin/sh
# Every shell script of the tree parses. The benchmarks and the setup scripts run by hand or on a
# fresh machine only, where a quoting slip would otherwise show first.
# Usage: parse_test.sh SOURCE_DIR
set -eu
cd "$1"
checked=0
failed=0
for f in $(find .ci bench cmake examples/scripts scripts -type f | sort); do
    case "$f" in
        *.sh) ;;
        *) [ "$(head -c 9 "$f")" = '#!/bin/sh' ] || continue ;;
    esac
    checked=$((checked + 1))
    sh -n "$f" || { echo "$f does not parse" >&2; failed=$((failed + 1)); }
done
echo "$checked scripts checked, $failed do not parse"
[ "$checked" -gt 0 ] && [ "$failed" -eq 0 ]
