#!/usr/bin/env bash
# tools/release on a throw-away repository made from the tree as it is: a
# clean commit gives a versioned folder whose files match their sums and the
# project's own build; a second run, a changed file and an untracked file are
# each refused without writing anything.
#
# release_test.sh SOURCE_ROOT BUILD_DIR
set -euo pipefail
source_root=$(cd "${1:?usage: release_test.sh SOURCE_ROOT BUILD_DIR}" && pwd)
build=${2:?usage: release_test.sh SOURCE_ROOT BUILD_DIR}
work=$(mktemp -d "${TMPDIR:-/tmp}/release-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

repo=$work/repo
mkdir -p "$repo"
git -C "$source_root" ls-files -z --cached --others --exclude-standard |
  (cd "$source_root" && xargs -0 cp --parents -t "$repo" 2>/dev/null || true)
git -C "$repo" init -q
git -C "$repo" add -A
git -C "$repo" -c user.name=t -c user.email=t@t commit -q -m tree
commit=$(git -C "$repo" rev-parse HEAD)
version=$(sed -n 's/^set(RECOVERY_LAUNCH_VERSION \([^)]*\))$/\1/p' "$repo/CMakeLists.txt")

# A clean tree: one folder named for the version and the commit.
"$repo/tools/release" -j"${JOBS:-2}" "$work/out" >"$work/log" 2>&1 || { cat "$work/log"; fail "refused a clean tree"; }
dest=$work/out/RecoveryLaunch-$version-${commit:0:12}
[ -d "$dest" ] || fail "no $dest; out/ holds: $(ls -A "$work/out")"
[ "$(ls -A "$work/out")" = "$(basename "$dest")" ] || fail "out/ holds more than the release: $(ls -A "$work/out")"
(cd "$dest" && sha256sum --quiet -c SHA256SUMS) || fail "the sums do not match the files"
shipped=(RecoveryLaunch.efi RecoveryLaunch.ffs RecoveryStart.efi RecoveryStart.ffs RecoveryHotKey.ffs)
for f in "${shipped[@]}" recovery_launch.h VERSION; do
  grep -q " $f\$" "$dest/SHA256SUMS" || fail "SHA256SUMS does not list $f"
done
[ "$(ls "$dest" | sort)" = "$(printf '%s\n' "${shipped[@]}" recovery_launch.h SHA256SUMS VERSION | sort)" ] ||
  fail "the release holds: $(ls "$dest")"
[ "$(cat "$dest/VERSION")" = "$(printf 'RecoveryLaunch %s\ncommit %s' "$version" "$commit")" ] ||
  fail "VERSION reads: $(cat "$dest/VERSION")"
# What a release holds is what the project's build makes of the same tree.
for f in "${shipped[@]}"; do
  cmp -s "$dest/$f" "$build/efi/$f" || fail "$f differs from $build/efi/$f"
done
before=$(cd "$dest" && sha256sum SHA256SUMS)

# Each refusal: status 1, and nothing written. A changed tree is offered an
# empty output folder, so only the check of the tree can refuse it.
refused() {  # refused <what> <output folder>
  if "$repo/tools/release" -j"${JOBS:-2}" "$2" >"$work/log" 2>&1; then
    fail "released $1"
  fi
  [ "$(cd "$dest" && sha256sum SHA256SUMS)" = "$before" ] || fail "$1 changed the release"
  echo "refused $1: $(head -n 1 "$work/log")"
}
refused "a second run of the same commit" "$work/out"
[ "$(ls -A "$work/out")" = "$(basename "$dest")" ] || fail "the second run left $(ls -A "$work/out")"
echo "// changed" >>"$repo/entry/driver_entry.cpp"
refused "a changed file" "$work/changed"
git -C "$repo" checkout -q -- entry/driver_entry.cpp
touch "$repo/stray.txt"
refused "an untracked file" "$work/untracked"
[ ! -e "$work/changed" ] && [ ! -e "$work/untracked" ] || fail "a refused tree wrote into its output folder"
echo "release: ok"
