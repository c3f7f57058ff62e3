#!/usr/bin/env bash
# scripts/check-layers: passes on this tree, and fails, naming file and line, on planted violations
# (a forbidden include, a forbidden link, a src folder with no row), each in a copy of a tiny tree.
set -uo pipefail
repo=${1:?usage: check_layers_test.sh REPO}
check="$repo/scripts/check-layers"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! out=$("$check" "$repo" 2>&1); then fail "the tree itself does not pass: $out"; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A clean tiny tree: settings may include base, platform and net.
plant_clean() {
  rm -rf "$work/src"
  mkdir -p "$work/src/base" "$work/src/net" "$work/src/settings" "$work/src/platform"
  printf '#pragma once\n#include <string>\n' > "$work/src/base/ids.h"
  printf '#pragma once\n#include "base/ids.h"\n' > "$work/src/net/client.h"
  printf '#include "settings/doc.h"\n#include "net/client.h"\n#include "base/ids.h"\n#include "local.h"\n' \
    > "$work/src/settings/doc.cpp"
  printf 'corvane_library(corvane_net\n  DIRS net\n  DEPS corvane_base corvane_asio)\n' > "$work/src/CMakeLists.txt"
}

# expect_failure NAME TEXT: the check fails and its report holds TEXT.
expect_failure() {
  local out
  if out=$("$check" "$work" 2>&1); then fail "$1: passed"; return; fi
  [[ "$out" == *"$2"* ]] || fail "$1: report lacks \"$2\": $out"
}

plant_clean
if ! out=$("$check" "$work" 2>&1); then fail "clean tiny tree: $out"; fi

plant_clean
printf '#pragma once\n#include <vector>\n\n#include "settings/doc.h"\n' > "$work/src/net/upward.h"
expect_failure "net including settings" 'src/net/upward.h:4: net may not include settings'

plant_clean
printf '#pragma once\n  #  include "events/log.h"\n' >> "$work/src/base/ids.h"
mkdir -p "$work/src/events"
expect_failure "base including events, spaced" 'src/base/ids.h:4: base may not include events'

plant_clean
printf 'corvane_library(corvane_base_json\n  DIRS base/json\n  DEPS corvane_base\n       corvane_net)\n' >> "$work/src/CMakeLists.txt"
expect_failure "base linking net" 'src/CMakeLists.txt:7: corvane_base_json may not link corvane_net'

plant_clean
mkdir -p "$work/src/gadgets"
expect_failure "a folder with no row" 'src/gadgets has no row'

if [[ $failures -ne 0 ]]; then exit 1; fi
echo "check-layers: all cases behaved"
