# The options every tool that builds reads alike: -h/--help and
# -j N/-jN/--jobs N/--jobs=N (or JOBS in the environment). Sourced.

# jobs_value VALUE: VALUE when it is a positive whole number; otherwise the
# tool stops with a usage error.
jobs_value() {
  if [[ "${1:-}" =~ ^[1-9][0-9]*$ ]]; then
    echo "$1"
  else
    echo "$(basename "$0"): -j/--jobs/JOBS takes a number of jobs, not '${1:-}'" >&2
    exit 2
  fi
}

# take_common_options USAGE ARG...: prints USAGE and exits on -h/--help, sets
# `jobs` (empty when not given) and leaves every other argument, in order, in
# the array `rest`.
take_common_options() {
  local usage=$1
  shift
  jobs=${JOBS:+$(jobs_value "$JOBS")}
  rest=()
  while (($#)); do
    case "$1" in
      -h | --help) echo "$usage"; exit 0 ;;
      -j | --jobs) jobs=$(jobs_value "${2:-}"); shift 2 ;;
      -j*) jobs=$(jobs_value "${1#-j}"); shift ;;
      --jobs=*) jobs=$(jobs_value "${1#--jobs=}"); shift ;;
      *) rest+=("$1"); shift ;;
    esac
  done
}
