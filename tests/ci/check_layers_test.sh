#!/usr/bin/env bash
# The layer check on a copy of the tree: the tree passes; each planted violation fails the check
# with its rule named, and a comment that names a builtin does not.
set -uo pipefail
source_root="$(cd "$(dirname "$0")/../.." && pwd)"
check="$source_root/.ci/check-layers"
work="$(mktemp -d "${TMPDIR:-/tmp}/druvel-layers-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp -r "$source_root"/{base,tracking,driver,control,persist,filter,platform,machine} "$work"/

failures=0
fail() {
    echo "FAILED: $1"
    failures=$((failures + 1))
}

# run_check EXPECTED_EXIT EXPECTED_TEXT WHAT
run_check() {
    local output code
    output="$(timeout 60 "$check" "$work" 2>&1)"
    code=$?
    if [ "$code" -ne "$1" ] || ! grep -qF -- "$2" <<<"$output"; then
        fail "$3: exit $code (expected $1), output:"
        echo "$output"
    else
        echo "ok: $3 -> $(grep -F -- "$2" <<<"$output" | head -1)"
    fi
}

run_check 0 "keep their layers" "the tree as it is"

# file | line planted at its end | expected exit | expected text
cases=(
    'tracking/change_bitmap.cpp|#include "machine/machine.h"|1|tracking/change_bitmap.cpp:LINE: driver code includes the machine: "machine/machine.h"'
    'filter/attach.cpp|#include "platform/host.h"|1|driver code includes a platform header that is not for drivers: "platform/host.h"'
    'control/query_requests.cpp|#include "platform/framework_internal.h"|1|platform header that is not for drivers: "platform/framework_internal.h"'
    'persist/cityhash.cpp|#include <atomic>|1|driver code includes a system header: <atomic>'
    'control/track_requests.h|#include "agent/track_client.h"|1|includes something outside the platform and the driver: "agent/track_client.h"'
    'filter/write_path.cpp|static int planted = __builtin_popcount(3);|1|driver code uses a compiler builtin: __builtin_popcount'
    'driver/contexts.h|struct __attribute__((packed)) PLANTED {};|1|driver code uses a compiler builtin: __attribute__'
    'persist/cityhash.cpp|static int planted = __sync_fetch_and_add(&planted, 1);|1|driver code uses a compiler builtin: __sync_fetch_and_add'
    'base/pool.h|#include "driver/contexts.h"|1|driver code includes a driver folder above its own: "driver/contexts.h"'
    'driver/contexts.h|#include "persist/bitmap_file.h"|1|driver code includes a driver folder above its own: "persist/bitmap_file.h"'
    'control/control_device.cpp|#include "filter/attach.h"|1|driver code includes a driver folder above its own: "filter/attach.h"'
    'filter/attach.cpp|#include "control/control_device.h"|0|keep their layers'
    'platform/pool.h|#include "base/pool.h"|1|platform/ includes code of a layer above it: "base/pool.h"'
    'platform/kernel.h|#include "machine/machine.h"|1|platform/ includes the machine: "machine/machine.h"'
    'machine/volume.h|#include "filter/write_path.h"|1|machine/ includes code of a layer above it: "filter/write_path.h"'
    'filter/write_path.cpp|// Written without __builtin_expect on purpose.|0|keep their layers'
)
for row in "${cases[@]}"; do
    IFS='|' read -r file planted code text <<<"$row"
    cp "$work/$file" "$work/$file.orig"
    echo "$planted" >>"$work/$file"
    line=$(wc -l <"$work/$file")
    run_check "$code" "${text//LINE/$line}" "$file + $planted"
    mv "$work/$file.orig" "$work/$file"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
