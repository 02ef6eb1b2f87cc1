#!/usr/bin/env bash
# The Windows build's fidelity check on a copy of the tree: the tree passes; each planted mismatch
# (a value put back as it was, mingw-w64's link notification code let through, a framework call
# that KMDF 1.11 lacks) fails the check with its name. Skipped (77) without the Windows tools.
set -uo pipefail
source_root="$(cd "$(dirname "$0")/../.." && pwd)"
for tool in clang++ x86_64-w64-mingw32-g++ python3; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -f /usr/share/mingw-w64/include/ddk/ntifs.h ] || { echo "skipped: mingw-w64's kernel headers are not installed"; exit 77; }
work="$(mktemp -d "${TMPDIR:-/tmp}/druvel-fidelity-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp -r "$source_root"/{base,tracking,driver,control,persist,filter,platform,windows,third_party} "$work"/

failures=0
# run_check EXPECTED_EXIT EXPECTED_TEXT WHAT
run_check() {
    local output code
    output="$(timeout 120 "$work/windows/build.sh" "$work/out" 2 --fidelity-only 2>&1)"
    code=$?
    if { [ "$1" -eq 0 ] && [ "$code" -ne 0 ]; } || { [ "$1" -ne 0 ] && [ "$code" -eq 0 ]; } ||
        ! grep -qF -- "$2" <<<"$output"; then
        echo "FAILED: $3: exit $code, output:"
        echo "$output"
        failures=$((failures + 1))
    else
        echo "ok: $3 -> $(grep -F -- "$2" <<<"$output" | head -1 | cut -c1-200)"
    fi
}

run_check 0 "every name evaluates the same" "the tree as it is"

# file | sed expression | expected text
cases=(
    'platform/tracing.h|s/#define TRACE_LEVEL_VERBOSE 5/#define TRACE_LEVEL_VERBOSE 4/|TRACE_LEVEL_VERBOSE is 4 on the platform'
    'platform/object_manager.h|s/0x00001FF2L/0x000007F2L/|OBJ_VALID_ATTRIBUTES is 2034 on the platform'
    'windows/kit_additions.h|/^#undef IOCTL_MOUNTDEV_LINK_CREATED/d; s/^#define IOCTL_MOUNTDEV_LINK_CREATED /#define UNUSED_LINK_CREATED /|IOCTL_MOUNTDEV_LINK_CREATED is 5095440 on the platform'
    'filter/attach.cpp|$a NTSTATUS PlantedOpen(WDFDEVICE d, PCUNICODE_STRING n, WDFKEY* k) { return WdfDeviceOpenDevicemapKey(d, n, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, k); }|WdfDeviceOpenDevicemapKey is not in KMDF 1.11'
)
for row in "${cases[@]}"; do
    IFS='|' read -r file expression text <<<"$row"
    cp "$work/$file" "$work/$file.orig"
    sed -i "$expression" "$work/$file"
    if cmp -s "$work/$file" "$work/$file.orig"; then
        echo "FAILED: $file: the planted change did not apply"
        failures=$((failures + 1))
    else
        run_check 1 "$text" "$file: $expression"
    fi
    mv "$work/$file.orig" "$work/$file"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
