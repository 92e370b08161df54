# Shared by scripts/setup and scripts/test.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-25G}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-include_file_mtime,include_file_ctime,time_macros}"

# Parallel jobs: one per core, but no more than one per 1.3 GB of memory.
# At -O1 -g1 most sanitizer units peak under 0.8 GB and the largest near
# 1.8 GB, so a machine with 20 GB free runs one job per core up to 15 cores.
kv_jobs() {
  local cores mem_kb by_mem
  cores=$(nproc)
  mem_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
  by_mem=$((mem_kb / 1300000))
  ((by_mem < 1)) && by_mem=1
  ((by_mem < cores)) && echo "$by_mem" || echo "$cores"
}

kv_configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

kv_build() {
  local dir=$1
  shift
  cmake --build "$dir" -j "$(kv_jobs)" ${1:+--target "$@"}
}
