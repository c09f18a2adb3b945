# The "MemoryTypeInformation" bytes a boot should leave, computed from what the
# firmware handed over, so that a scenario checks the driver's variable
# against the firmware's own data rather than against fixed numbers.
#
# expected_memory_type_information <hob hex> <table hex> <boot mode>
#   hob hex    the memory type information HOB's data (the counts in force
#              for this boot), as the launcher prints it
#   table hex  the configuration table (the pages this boot used), up to its
#              terminator
#   boot mode  the PHIT boot mode, 0x-prefixed hex
#   Prints the HOB's array with each count adjusted: a type used less than
#   two thirds keeps its count (shrinks to a quarter above its use when
#   starting from default settings, mode 0x04); a type used beyond its count
#   grows to a quarter above its use; counts 1 to 3 become 4; counts of
#   0xFF00 and more are not stored. The HOB's entries are walked up to the
#   first type of 15 or more (this firmware ends its arrays with 16) or the
#   end of its data; a type the table lacks keeps its count.

expected_memory_type_information() {
  awk -v hob="$1" -v table="$2" -v mode="$3" '
    function byte(hex, i) { return index("0123456789abcdef", substr(hex, 2 * i + 1, 1)) * 16 + index("0123456789abcdef", substr(hex, 2 * i + 2, 1)) - 17 }
    function le32(hex, at,   v, k) { v = 0; for (k = 3; k >= 0; --k) v = v * 256 + byte(hex, at + k); return v }
    function hex32(v,   out, k) { out = ""; for (k = 0; k < 4; ++k) { out = out sprintf("%02x", v % 256); v = int(v / 256) } return out }
    BEGIN {
      defaults = (mode == "0x0000000000000004")
      n = length(table) / 16
      out = ""
      size = length(hob) / 2
      for (at = 0; at + 8 <= size; at += 8) {
        type = le32(hob, at); had = le32(hob, at + 4); next_count = had
        if (type < 15) {
          for (i = 0; i < n; ++i) {
            if (le32(table, 8 * i) >= 15) break
            if (le32(table, 8 * i) == type) {
              used = le32(table, 8 * i + 4)
              if (used + int(used / 2) < had) { if (defaults) next_count = used + int(used / 4) }
              else if (used > had) next_count = used + int(used / 4)
              if (next_count >= 1 && next_count <= 3) next_count = 4
              if (next_count >= 65280) next_count = had
              break
            }
          }
        }
        out = out hex32(type) hex32(next_count)
        if (type >= 15) { rest = substr(hob, 2 * (at + 8) + 1); out = out rest; break }
      }
      print out
    }'
}
