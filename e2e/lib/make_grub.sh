#!/usr/bin/env bash
# Builds Debian's GRUB as a standalone EFI application with an embedded
# grub.cfg that reports on two channels and then exits back to its caller:
# - the QEMU serial port (GRUB's serial terminal): "RL-E2E: grub started" and
#   "RL-E2E: grub cmdpath=<where GRUB was started from>";
# - the debug console port, byte by byte with outb: "RL-E2E: grub started",
#   so that the test apps' log shows when GRUB ran.
# Usage: make_grub.sh <output .efi> <grub.cfg to write>
set -euo pipefail
out=${1:?usage: make_grub.sh <output .efi> <grub.cfg>}
cfg=${2:?usage: make_grub.sh <output .efi> <grub.cfg>}

debugcon_line() {
  local text="$1"$'\n' i
  for ((i = 0; i < ${#text}; ++i)); do
    printf 'outb 0x402 %d\n' "'${text:i:1}"
  done
}

{
  echo 'serial --unit=0 --speed=115200'
  echo 'terminal_output serial'
  debugcon_line "RL-E2E: grub started"
  echo 'echo "RL-E2E: grub started"'
  # shellcheck disable=SC2016  # $cmdpath is GRUB's variable, expanded by GRUB
  echo 'echo "RL-E2E: grub cmdpath=$cmdpath"'
  echo 'exit'
} >"$cfg"

# Only the modules the configuration needs: a smaller image loads faster
# under software emulation.
grub-mkstandalone -O x86_64-efi --locales= --fonts= --themes= \
  --install-modules="normal echo serial terminal iorw minicmd part_gpt part_msdos fat" \
  --modules="part_gpt part_msdos fat serial" \
  -o "$out" "boot/grub/grub.cfg=$cfg"
