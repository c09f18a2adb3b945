#!/bin/sh
# Builds caller.c in one language standard and runs it.
# Usage: check.sh <source root> <compiler> <c|c++> <standard> <work dir>
set -eu
root=$1 compiler=$2 lang=$3 std=$4 work=$5
mkdir -p "$work"
"$compiler" -x "$lang" -std="$std" -pedantic-errors -Wall -Wextra -Werror -I"$root" -I"$root/tests/public_header" \
  "$root/tests/public_header/caller.c" -o "$work/caller-$std"
"$work/caller-$std"
