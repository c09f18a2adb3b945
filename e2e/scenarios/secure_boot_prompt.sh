#!/usr/bin/env bash
# The Secure Boot authentication-failure prompt under real Secure Boot: the
# package's Secure Boot firmware with its snakeoil keys enrolled; the
# launcher, the test platform, the driver and the Windows Boot Manager
# stand-in are signed with the snakeoil key, the vendor recovery loader is
# not. The firmware refuses the recovery loader, the driver shows the prompt
# through the test platform's dialog in the language PlatformLang names (the
# texts come from the firmware's own HII database), and the signed fallback
# then boots with " /RecoveryBCD". One QEMU run per case.
# Usage: secure_boot_prompt.sh <build dir> <case>
#   de_de       PlatformLang de-DE; the dialog waits for Enter, the scenario
#               takes a screenshot of the prompt (prompt.png in the run dir)
#               and presses Enter
#   fr_fr       PlatformLang fr-FR
#   suppressed  the platform's prompt policy suppresses the prompt
#   settings_signed  fr_fr with a driver whose settings record was set (the
#               stock firmware's: every setting absent) before it was signed:
#               the firmware, which refuses the unsigned loader in the same
#               run, accepts the driver, and the driver reads none of the
#               tokens the test platform answers
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/disk.sh
source "$here/../lib/disk.sh"
# shellcheck source=../lib/firmware.sh
source "$here/../lib/firmware.sh"
# shellcheck source=../lib/boot_option.sh
source "$here/../lib/boot_option.sh"
# shellcheck source=../lib/secure_boot.sh
source "$here/../lib/secure_boot.sh"

build=$(cd "${1:?usage: secure_boot_prompt.sh <build dir> <case>}" && pwd)
case_name=${2:?usage: secure_boot_prompt.sh <build dir> <case>}
efi=$build/efi
require_images "$efi" RecoveryLaunch E2eLauncher E2eRecoveryLoader E2eBootManager E2ePlatform

SUCCESS=0x0000000000000000
LOAD_ERROR=0x8000000000000001
DRIVER_CALLER_ID=B7D2397D-65BA-459C-A592-F1496B217177
RECOVERY_BCD=$(ucs2_hex " /RecoveryBCD")

run=$build/e2e-runs/secure_boot_prompt.$case_name
rm -rf "$run"
mkdir -p "$run/esp/EFI/BOOT" "$run/esp/RL-E2E" "$run/data/EFI/Microsoft/Boot" "$run/data/EFI/Velnor/SystemRecovery"
snakeoil_sign "$run" "$efi/E2eLauncher.efi" "$run/esp/EFI/BOOT/BOOTX64.EFI"
driver=$efi/RecoveryLaunch.efi
if [ "$case_name" = settings_signed ]; then
  # Set, then sign: the signature covers the settings record.
  python3 "$here/../../tools/driver-settings" --settings "$here/../lib/stock-ovmf.settings" "$driver" \
    "$run/RecoveryLaunch.set.efi"
  driver=$run/RecoveryLaunch.set.efi
fi
snakeoil_sign "$run" "$driver" "$run/esp/RecoveryLaunch.efi"
snakeoil_sign "$run" "$efi/E2ePlatform.efi" "$run/esp/E2ePlatform.efi"
snakeoil_sign "$run" "$efi/E2eBootManager.efi" "$run/data/EFI/Microsoft/Boot/bootmgfw.efi"
cp "$efi/E2eRecoveryLoader.efi" "$run/data/EFI/Velnor/SystemRecovery/bootmgfw.efi"
log=$run/debugcon.log
config=$run/esp/RL-E2E/platform.cfg

# The prompt as the dialog reports it: title, then the lines.
dialog_lines() {
  local title=$1
  shift
  prompt=("prompt-policy QueryPromptSuppressed -> 0" "caller-scope EnterScope $DRIVER_CALLER_ID"
    "dialog title $title" "dialog line count $#")
  local i=0 line
  for line in "$@"; do
    prompt+=("dialog line $i $line")
    i=$((i + 1))
  done
  prompt+=("dialog slot after lines null" "dialog key 0 scan 0x0000000000000000 char 0x000000000000000d"
    "dialog options 0 null 0 1" "dialog shown")
}

fallback=("boot-manager started" "boot-manager load options $RECOVERY_BCD" "boot-manager returns $SUCCESS"
  "LaunchRecovery returned $LOAD_ERROR" "launcher done")
screenshot=no
rejected=()
# The test platform prints each call on the driver's default tokens as it
# answers it ("pcd Get32 631 -> 0" from a driver with its built-in record).
pcd_forbidden=no
markers=("launcher started" "SecureBoot 01 attributes 0x00000006")

case "$case_name" in
  de_de)
    printf '%s\n' platform-lang=de-DE dialog-key-wait=60 >"$config"
    dialog_lines "Sicheres Booten" "Das ausgewählte Bootbild wurde nicht authentifiziert." \
      "Drücken Sie bitte die Eingabetaste, um zu versuchen, das nächste Gerät zu booten."
    markers+=("calling LaunchRecovery" "${prompt[@]}" "dialog waiting for key"
      "dialog closed by key 0x000000000000000d" "caller-scope LeaveScope $DRIVER_CALLER_ID" "${fallback[@]}")
    screenshot=yes
    ;;
  fr_fr)
    printf '%s\n' platform-lang=fr-FR >"$config"
    dialog_lines "Démarrage sécurisé" "L'image de démarrage sélectionnée ne s'est pas authentifiée." \
      "Veuillez appuyer sur Entrée pour essayer de démarrer le périphérique suivant."
    markers+=("calling LaunchRecovery" "${prompt[@]}" "caller-scope LeaveScope $DRIVER_CALLER_ID" "${fallback[@]}")
    ;;
  settings_signed)
    printf '%s\n' platform-lang=fr-FR >"$config"
    dialog_lines "Démarrage sécurisé" "L'image de démarrage sélectionnée ne s'est pas authentifiée." \
      "Veuillez appuyer sur Entrée pour essayer de démarrer le périphérique suivant."
    # "driver started": the signed driver loaded from the disk under Secure Boot.
    markers=("launcher started" "driver started" "SecureBoot 01 attributes 0x00000006" "calling LaunchRecovery"
      "${prompt[@]}" "caller-scope LeaveScope $DRIVER_CALLER_ID" "${fallback[@]}")
    pcd_forbidden=yes
    ;;
  suppressed)
    printf '%s\n' platform-lang=de-DE prompt-suppressed=1 >"$config"
    markers+=("calling LaunchRecovery" "prompt-policy QueryPromptSuppressed -> 1" "${fallback[@]}")
    rejected=("dialog shown")
    ;;
  *)
    echo "unknown case '$case_name'" >&2
    exit 2
    ;;
esac

build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$run/data"

export E2E_SECURE_BOOT=1
watcher=
if [ "$screenshot" = yes ]; then
  export E2E_MONITOR=$run/monitor.sock
  python3 "$here/../lib/screenshot.py" "$log" "${E2E_PREFIX}dialog waiting for key" "$E2E_MONITOR" \
    "$run/prompt.png" ret 90 >"$run/screenshot.log" 2>&1 &
  watcher=$!
fi

status=0
E2E_TIMEOUT=240 run_firmware "$run" "$run/disk.img" || status=$?
failed=0
if [ -n "$watcher" ]; then
  # The machine is off: a watcher still waiting never saw the dialog wait.
  if kill -0 "$watcher" 2>/dev/null; then
    kill "$watcher" 2>/dev/null || true
    echo "no screenshot: the dialog never waited for its key" >&2
    wait "$watcher" 2>/dev/null || true
    failed=1
  elif wait "$watcher"; then
    cat "$run/screenshot.log"
  else
    echo "screenshot failed:" >&2
    cat "$run/screenshot.log" >&2
    failed=1
  fi
fi
expect_markers "$log" "${markers[@]}" || failed=1
# The unsigned loader never runs.
reject_markers "$log" "recovery-loader started" "${rejected[@]}" || failed=1
if [ "$pcd_forbidden" = yes ] && grep -a "${E2E_PREFIX}pcd " "$log" >&2; then
  echo "the driver read the tokens above though the settings signed into it name none" >&2
  failed=1
fi
if [ "$status" -ne 0 ]; then
  echo "QEMU ended with status $status (124: the launcher did not power off in time)" >&2
  failed=1
fi
exit $failed
