#!/usr/bin/env bash
# The layer check passes on the tree and refuses, naming the include, each kind of bad include
# planted in a copy of it.
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/check_layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The tree as committed and as edited, without build trees.
(cd "$src" && git ls-files --cached --others --exclude-standard -z) |
  (cd "$src" && xargs -0 cp --parents -t "$work" 2>/dev/null) || true
check() { python3 "$src/tools/check_layers" "$work"; }

out=$(check) || fail "the clean tree is refused: $out"

# plant FILE LINE: adds the include line to FILE, runs the check, expects a refusal naming it.
plant() {
  local file=$1 line=$2 want=$3
  cp "$work/$file" "$work/$file.orig"
  printf '%s\n' "$line" >>"$work/$file"
  if out=$(check); then fail "$file with '$line' passes"; fi
  grep -qF -- "$want" <<<"$out" || fail "$file: expected '$want' in: $out"
  mv "$work/$file.orig" "$work/$file"
}

plant runtime/kernel/system_imports.cpp '#include "runtime/host/host_internal.h"' \
  'runtime/kernel/system_imports.cpp:'
plant runtime/kernel/system_imports.cpp '#include "runtime/host/host_internal.h"' \
  'includes runtime/host/host_internal.h, internal to runtime/host'
plant runtime/cpu/core/env.cpp '#include "runtime/host/host.h"' \
  'includes runtime/host/host.h, which closes a loop: runtime/cpu/core -> runtime/host'
plant runtime/shader/recipe.cpp '#include "runtime/kernel/xam/kbm/input.h"' \
  'but runtime/shader does not list runtime/kernel/xam/kbm'
# The same headers reached beside the including file and through the include path.
plant runtime/kernel/system_imports.cpp '#include "../host/host_internal.h"' \
  'includes runtime/host/host_internal.h, internal to runtime/host'
plant runtime/kernel/system_imports.cpp '#include <runtime/host/host_internal.h>' \
  'includes runtime/host/host_internal.h, internal to runtime/host'
plant runtime/cpu/core/env.cpp '#include "../../host/host.h"' \
  'includes runtime/host/host.h, which closes a loop: runtime/cpu/core -> runtime/host'
plant runtime/cpu/core/env.cpp '#include <runtime/host/host.h>' \
  'includes runtime/host/host.h, which closes a loop: runtime/cpu/core -> runtime/host'
plant runtime/shader/recipe.cpp '#  include   <runtime/kernel/xam/kbm/input.h>' \
  'but runtime/shader does not list runtime/kernel/xam/kbm'
# A header of the folder itself, reached either way, stays allowed.
cp "$work/runtime/kernel/fs/vfs.cpp" "$work/vfs.orig"
printf '%s\n' '#include "storage.h"' '#include <runtime/kernel/fs/storage.h>' >>"$work/runtime/kernel/fs/vfs.cpp"
out=$(check) || fail "own-folder includes are refused: $out"
mv "$work/vfs.orig" "$work/runtime/kernel/fs/vfs.cpp"

mkdir -p "$work/runtime/kernel/nowhere"
echo 'int x;' >"$work/runtime/kernel/nowhere/a.cpp"
if out=$(check); then fail "an unlisted folder passes"; fi
grep -qF 'folder runtime/kernel/nowhere is not in cmake/layers.txt' <<<"$out" || fail "$out"
echo "check_layers: every case refused as expected"
