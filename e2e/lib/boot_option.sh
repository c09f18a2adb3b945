# Byte-level expectations on what the test loaders print: the Boot#### bytes
# the driver stored and the device path an image was loaded from. All hex is
# lower-case pairs with no separators, as the test apps print it.
#
# load_option_hex <attributes> <description> <path hex> <optional data hex>
#   The Boot#### bytes for a record without a vendor tag: EFI_LOAD_OPTION
#   (attributes, path length, CHAR16 description with its terminator, path,
#   optional data), then vendor attributes 0 and "ZEVL".
#
# hard_drive_of <path hex>
#   "partition <n> start <lba> signature-type <t>" of the path's first Hard
#   Drive node, or nothing when it has none.
#
# ucs2_hex <ASCII text>
#   The text as CHAR16 with its terminator.
#
# node_kinds <path hex>
#   "<type>/<subtype>" of each node up to the End Entire node, space-separated.

_le_hex() {
  local value=$1 bytes=$2 i out=
  for ((i = 0; i < bytes; ++i)); do
    out+=$(printf '%02x' $(((value >> (8 * i)) & 255)))
  done
  echo "$out"
}

ucs2_hex() {
  local text=$1 i out=
  for ((i = 0; i < ${#text}; ++i)); do
    out+=$(printf '%02x00' "'${text:i:1}")
  done
  echo "${out}0000"
}

load_option_hex() {
  local attributes=$1 description=$2 path=$3 optional=$4
  echo "$(_le_hex "$attributes" 4)$(_le_hex $((${#path} / 2)) 2)$(ucs2_hex "$description")$path${optional}000000005a45564c"
}

hard_drive_of() {
  awk -v hex="$1" '
    function byte(i) { return index("0123456789abcdef", substr(hex, 2 * i + 1, 1)) * 16 + index("0123456789abcdef", substr(hex, 2 * i + 2, 1)) - 17 }
    function le(at, n,   v, k) { v = 0; for (k = n - 1; k >= 0; --k) v = v * 256 + byte(at + k); return v }
    BEGIN {
      size = length(hex) / 2
      for (at = 0; at + 4 <= size; at += len) {
        len = le(at + 2, 2)
        if (len < 4) exit
        if (byte(at) == 4 && byte(at + 1) == 1 && len >= 42) {
          printf "partition %d start %d signature-type %d\n", le(at + 4, 4), le(at + 8, 8), byte(at + 41)
          exit
        }
        if (byte(at) == 127 && byte(at + 1) == 255) exit
      }
    }'
}

node_kinds() {
  local hex=$1 at=0 length out=()
  while ((at + 8 <= ${#hex})); do
    out+=("${hex:at:2}/${hex:at+2:2}")
    length=$((16#${hex:at+6:2}${hex:at+4:2}))
    ((length >= 4)) || break
    [ "${hex:at:4}" != 7fff ] || break
    at=$((at + 2 * length))
  done
  echo "${out[*]}"
}
