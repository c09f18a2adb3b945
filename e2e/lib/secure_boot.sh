# Signing for the Secure Boot firmware runs: the images the firmware must
# accept are signed with the test key the ovmf package enrolls in its
# snakeoil variable store.
#
# snakeoil_sign <work dir> <image> <signed image>
#   Needs sbsign (package sbsigntool) and openssl. The key's passphrase comes
#   from E2E_SNAKEOIL_PASSPHRASE, by default the one the package documents in
#   its README.Debian. The decrypted key lives in the work dir only while
#   signing.

E2E_SNAKEOIL_PASSPHRASE=${E2E_SNAKEOIL_PASSPHRASE:-snakeoil}

snakeoil_sign() {
  local work=$1 image=$2 signed=$3 key cert
  command -v sbsign >/dev/null || { echo "sbsign not found (package sbsigntool)" >&2; return 1; }
  key=$(_find_ovmf_file PkKek-1-snakeoil.key) || return 1
  cert=$(_find_ovmf_file PkKek-1-snakeoil.pem) || return 1
  local plain="$work/snakeoil.key"
  (
    umask 077
    PASS=$E2E_SNAKEOIL_PASSPHRASE openssl rsa -passin env:PASS -in "$key" -out "$plain" 2>/dev/null
  ) || { echo "cannot decrypt $key (E2E_SNAKEOIL_PASSPHRASE)" >&2; rm -f "$plain"; return 1; }
  local status=0
  sbsign --key "$plain" --cert "$cert" --output "$signed" "$image" >/dev/null 2>"$work/sbsign.log" || status=$?
  rm -f "$plain"
  if [ "$status" -ne 0 ]; then
    cat "$work/sbsign.log" >&2
    return 1
  fi
}
