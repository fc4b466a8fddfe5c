#!/usr/bin/env bash
# Times `tandrevel-cli sync --mirror LEFT RIGHT` beside `rsync -a --delete LEFT/ RIGHT/` and
# `cp -a LEFT/. RIGHT/` on the same data, in the same run, and prints the median of several runs
# with the ratios tandrevel/rsync and tandrevel/cp:
#   - 100 000 small files (1000 folders of 100 files, 0-4 KB): initial copy into an empty folder,
#     a run with nothing to do, and a run after 1 % of the files were rewritten;
#   - four 1 GiB files: initial copy, and a run with nothing to do.
# Each tool works on its own target folder. The page cache is dropped before every timed run when
# the machine allows it; otherwise the caches are warm and the output says so. After every
# tandrevel run the target must equal the source (as rsync sees it), or the script stops.
#
#   bench/sync-vs-rsync.sh [--quick] [--runs N] [--keep]
#
#   --quick    10 000 small files and four 64 MiB files, for a fast trial
#   --runs N   timed runs per case and tool (default 5)
#   --keep     keep the work folder (${TMPDIR:-/tmp}/tandrevel-sync-bench) afterwards
#
# The program is $TANDREVEL_CLI, or build-bench-sync/bin/tandrevel-cli in the repository, built
# there (Release, no GUI, no tests) when it is missing.
set -euo pipefail

repository=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
runs=5
quick=0
keep=0

usage() {
    sed -n '12,17p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    --runs)
        [ $# -ge 2 ] || usage
        runs=$2
        shift
        ;;
    --runs=*) runs=${1#--runs=} ;;
    -h | --help) usage ;;
    *)
        echo "sync-vs-rsync: unknown argument '$1'" >&2
        usage
        ;;
    esac
    shift
done
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
    echo "sync-vs-rsync: --runs needs a positive whole number" >&2
    exit 2
fi

if [ "$quick" -eq 1 ]; then
    small_folders=100
    big_mib=64
else
    small_folders=1000
    big_mib=1024
fi
files_per_folder=100
small_files=$((small_folders * files_per_folder))
changed_files=$((small_files / 100))
big_files=4

if ! command -v rsync >/dev/null 2>&1; then
    echo "sync-vs-rsync: rsync is missing; install it with: apt-get install rsync" >&2
    exit 1
fi
for program in cp perl; do
    if ! command -v "$program" >/dev/null 2>&1; then
        echo "sync-vs-rsync: $program is missing" >&2
        exit 1
    fi
done

cli=${TANDREVEL_CLI:-$repository/build-bench-sync/bin/tandrevel-cli}
if [ ! -x "$cli" ]; then
    if [ -n "${TANDREVEL_CLI:-}" ]; then
        echo "sync-vs-rsync: TANDREVEL_CLI=$TANDREVEL_CLI is not an executable file" >&2
        exit 1
    fi
    echo "sync-vs-rsync: building tandrevel-cli into $repository/build-bench-sync" >&2
    cmake -S "$repository" -B "$repository/build-bench-sync" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DTANDREVEL_BUILD_TESTS=OFF -DTANDREVEL_BUILD_GUI=OFF >&2
    cmake --build "$repository/build-bench-sync" --target tandrevel-cli >&2
fi

work=${TMPDIR:-/tmp}/tandrevel-sync-bench
left=$work/left
tool_log=$work/tool.log
tools=(tandrevel rsync cp)

# The work folder goes when the script succeeds (unless --keep); after a failure it stays for a look.
finished=0
on_exit() {
    if [ "$finished" -eq 1 ] && [ "$keep" -eq 0 ]; then
        rm -rf "$work"
    elif [ -d "$work" ]; then
        echo "sync-vs-rsync: the work folder $work was kept" >&2
    fi
}
trap on_exit EXIT

fail() {
    echo >&2
    echo "sync-vs-rsync: FAILED: $*" >&2
    exit 1
}

note() {
    echo "$*" >&2
}

# Dropping the page cache needs root and a writable /proc/sys (not the case in most containers).
cache_state=cold
sync
if ! (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
    cache_state=warm
fi

# Writes back what the previous run left dirty, so that no tool pays for another's writes, and
# empties the page cache when possible.
settle() {
    sync
    if [ "$cache_state" = cold ]; then
        echo 3 >/proc/sys/vm/drop_caches
    fi
}

# run_tool TOOL SOURCE TARGET: runs one tool once and sets elapsed_ns to its wall-clock time.
elapsed_ns=0
run_tool() {
    local tool=$1 source=$2 target=$3 start end status=0
    start=$(date +%s%N)
    case "$tool" in
    tandrevel) "$cli" sync --mirror "$source" "$target" >"$tool_log" 2>&1 || status=$? ;;
    rsync) rsync -a --delete "$source/" "$target/" >"$tool_log" 2>&1 || status=$? ;;
    cp) cp -a "$source/." "$target/" >"$tool_log" 2>&1 || status=$? ;;
    esac
    end=$(date +%s%N)
    elapsed_ns=$((end - start))
    if [ "$status" -ne 0 ]; then
        tail -n 20 "$tool_log" >&2 || true
        fail "$tool ended with exit status $status (source $source, target $target)"
    fi
}

# check_equal SOURCE TARGET: stops the script when rsync sees any difference.
check_equal() {
    local source=$1 target=$2 differences
    differences=$(rsync -ai --delete --dry-run --omit-dir-times "$source/" "$target/")
    if [ -n "$differences" ]; then
        head -n 20 <<<"$differences" >&2
        fail "after tandrevel-cli, $target differs from $source" \
            "($(wc -l <<<"$differences") lines from rsync -ai --delete --dry-run, first 20 above)"
    fi
}

# seconds NS, median_ns "NS NS ...": for printing.
seconds() {
    awk -v n="$1" 'BEGIN { printf "%.3f", n / 1e9 }'
}

median_ns() {
    tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -n |
        awk '{ v[NR] = $1 } END { printf "%.0f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Times in nanoseconds per "case|tool", separated by spaces; cases in the order they ran.
declare -A times=()
cases=()
run_tools=()

# measure CASE TOOL SOURCE TARGET: one timed run, recorded; tandrevel's result is then checked
# (outside the timing).
measure() {
    local name=$1 tool=$2 source=$3 target=$4
    settle
    run_tool "$tool" "$source" "$target"
    times["$name|$tool"]+="$elapsed_ns "
    printf '  %-9s %-14s %8s s\n' "$tool" "${name##*: }" "$(seconds "$elapsed_ns")" >&2
    if [ "$tool" = tandrevel ]; then
        check_equal "$source" "$target"
    fi
}

add_case() {
    cases+=("$1")
}

# tools_for_run RUN: the tools in an order that turns with each run, so that none always goes
# first (or always follows another's writes) while the machine is busy with other work.
tools_for_run() {
    local first=$(($1 % ${#tools[@]})) i
    run_tools=()
    for i in $(seq 0 $((${#tools[@]} - 1))); do
        run_tools+=("${tools[$(((first + i) % ${#tools[@]}))]}")
    done
}

fresh_target() {
    rm -rf "$1"
    mkdir -p "$1"
}

# make_small_files FOLDER: FOLDERS x 100 files of 0-4096 bytes of random bytes.
make_small_files() {
    perl -e '
        my ($root, $folders, $per) = @ARGV;
        open(my $random, "<:raw", "/dev/urandom") or die "/dev/urandom: $!";
        read($random, my $pool, 16 << 20) == 16 << 20 or die "short read";
        srand(1);
        mkdir $root or die "$root: $!";
        for my $f (0 .. $folders - 1) {
            my $folder = sprintf("%s/d%04d", $root, $f);
            mkdir $folder or die "$folder: $!";
            for my $i (0 .. $per - 1) {
                my $size = int(rand(4097));
                my $path = sprintf("%s/f%03d.dat", $folder, $i);
                open(my $out, ">:raw", $path) or die "$path: $!";
                print $out substr($pool, int(rand(length($pool) - 4096)), $size);
                close($out) or die "$path: $!";
            }
        }' "$1" "$small_folders" "$files_per_folder"
}

# change_small_files FOLDER RUN: rewrites 1 % of the files (chosen by RUN) with new content and a
# new size; writing gives them a new modification time.
change_small_files() {
    perl -e '
        my ($root, $folders, $per, $count, $run) = @ARGV;
        open(my $random, "<:raw", "/dev/urandom") or die "/dev/urandom: $!";
        read($random, my $pool, 4 << 20) == 4 << 20 or die "short read";
        srand(1000 + $run);
        my %chosen;
        while (keys %chosen < $count) {
            $chosen{int(rand($folders * $per))} = 1;
        }
        for my $n (sort { $a <=> $b } keys %chosen) {
            my $path = sprintf("%s/d%04d/f%03d.dat", $root, int($n / $per), $n % $per);
            open(my $out, ">:raw", $path) or die "$path: $!";
            print $out substr($pool, int(rand(length($pool) - 4096)), int(rand(4097)));
            close($out) or die "$path: $!";
        }' "$1" "$small_folders" "$files_per_folder" "$changed_files" "$2"
}

make_big_files() {
    local i
    mkdir -p "$1"
    for i in $(seq 1 "$big_files"); do
        head -c "$((big_mib << 20))" /dev/urandom >"$1/big$i.bin"
    done
}

rm -rf "$work"
mkdir -p "$work"

note "tandrevel-cli: $cli"
note "work folder:   $work ($(df --output=fstype "$work" | tail -n 1))"
note "runs per case: $runs; page cache: $cache_state"
note

# --- Small files -----------------------------------------------------------------------------
small_label="$small_files small files"
note "making $small_label in $left ..."
make_small_files "$left"

initial="$small_label: initial copy"
add_case "$initial"
for run in $(seq 1 "$runs"); do
    note "$initial, run $run/$runs"
    tools_for_run "$run"
    for tool in "${run_tools[@]}"; do
        fresh_target "$work/right-$tool"
        measure "$initial" "$tool" "$left" "$work/right-$tool"
        # The last copy stays for the next cases. The others go now, while their metadata is still
        # cached: removing 100 000 files after the cache was dropped takes minutes.
        if [ "$run" -lt "$runs" ]; then
            rm -rf "$work/right-$tool"
        fi
    done
done

unchanged="$small_label: no-change run"
add_case "$unchanged"
for run in $(seq 1 "$runs"); do
    note "$unchanged, run $run/$runs"
    tools_for_run "$run"
    for tool in "${run_tools[@]}"; do
        measure "$unchanged" "$tool" "$left" "$work/right-$tool"
    done
done

changed="$small_label: 1 % changed"
add_case "$changed"
for run in $(seq 1 "$runs"); do
    note "$changed, run $run/$runs (rewriting $changed_files files)"
    change_small_files "$left" "$run"
    tools_for_run "$run"
    for tool in "${run_tools[@]}"; do
        measure "$changed" "$tool" "$left" "$work/right-$tool"
    done
done

rm -rf "$left" "$work"/right-*

# --- Big files -------------------------------------------------------------------------------
# One target at a time (initial copy, then the run with nothing to do), so that the disk holds at
# most two copies of the data.
if [ "$big_mib" -ge 1024 ]; then
    big_label="$big_files files of $((big_mib / 1024)) GiB"
else
    big_label="$big_files files of $big_mib MiB"
fi
note "making $big_label in $left ..."
make_big_files "$left"

big_initial="$big_label: initial copy"
big_unchanged="$big_label: no-change run"
add_case "$big_initial"
add_case "$big_unchanged"
for run in $(seq 1 "$runs"); do
    note "$big_label, run $run/$runs: initial copy, then no-change run"
    tools_for_run "$run"
    for tool in "${run_tools[@]}"; do
        fresh_target "$work/right-$tool"
        measure "$big_initial" "$tool" "$left" "$work/right-$tool"
        measure "$big_unchanged" "$tool" "$left" "$work/right-$tool"
        rm -rf "$work/right-$tool"
    done
done

# --- Results ---------------------------------------------------------------------------------
verdict() {
    awk -v t="$1" -v limit="$2" 'BEGIN { print (t <= limit) ? "met" : "MISSED" }'
}

echo
echo "tandrevel-cli sync --mirror vs rsync -a --delete vs cp -a"
echo "median of $runs runs, seconds; $(nproc) cores; $(df --output=fstype "$work" | tail -n 1) at $work"
if [ "$cache_state" = cold ]; then
    echo "page cache dropped before every timed run (cold caches)"
else
    echo "page cache could NOT be dropped (no write access to /proc/sys/vm/drop_caches): caches are warm"
fi
echo
printf '%-36s %10s %10s %10s %9s %9s  %s\n' case tandrevel rsync "cp -a" tdv/rsync tdv/cp target
for name in "${cases[@]}"; do
    t=$(median_ns "${times["$name|tandrevel"]}")
    r=$(median_ns "${times["$name|rsync"]}")
    c=$(median_ns "${times["$name|cp"]}")
    target=-
    case "$name" in
    *"initial copy")
        target="initial copy: within 1.2x of cp -a: $(verdict "$t" "$(awk -v c="$c" 'BEGIN { printf "%.0f", c * 1.2 }')")"
        ;;
    *"no-change run")
        target="no-change run: at most rsync's time: $(verdict "$t" "$r")"
        ;;
    esac
    printf '%-36s %10s %10s %10s %9s %9s  %s\n' "$name" "$(seconds "$t")" "$(seconds "$r")" \
        "$(seconds "$c")" "$(awk -v a="$t" -v b="$r" 'BEGIN { printf "%.2f", a / b }')" \
        "$(awk -v a="$t" -v b="$c" 'BEGIN { printf "%.2f", a / b }')" "$target"
done
echo
echo "cp -a copies every file on every run; its no-change and 1 % times are a full copy."

finished=1
