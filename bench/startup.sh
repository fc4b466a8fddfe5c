#!/usr/bin/env bash
# Times the desktop program's start-up up to a shown main window, with a settings file of 80
# tasks beside a first start on an empty profile, and prints the median of several runs of each
# and their difference (the target: 80 tasks within 1 s of the empty start).
#
# A run starts tandrevel in a private HOME and XDG folders and asks it, over its single-copy
# socket, for its window's state until it answers "visible"; the time from the start of the
# process to that answer is the run's figure. The program is then killed. Both profiles are put
# back before every run: the empty one is removed, the 80-task settings.dat copied in again.
#
#   bench/startup.sh [--runs N] [--tasks N] [--keep]
#
#   --runs N   timed runs per profile (default 7)
#   --tasks N  tasks in the full profile (default 80)
#   --keep     keep the work folder (${TMPDIR:-/tmp}/tandrevel-startup-bench) afterwards
#
# The programs are $TANDREVEL_GUI and $TANDREVEL_CLI (the CLI writes the tasks), or those of
# build-bench-startup/bin in the repository, built or brought up to date there (Release, no
# tests). QT_QPA_PLATFORM is "offscreen" unless set. Needs /usr/bin/python3.
set -euo pipefail

repository=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
runs=7
tasks=80
keep=0

usage() {
    sed -n '11,15p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
    --keep) keep=1 ;;
    --runs)
        [ $# -ge 2 ] || usage
        runs=$2
        shift
        ;;
    --runs=*) runs=${1#--runs=} ;;
    --tasks)
        [ $# -ge 2 ] || usage
        tasks=$2
        shift
        ;;
    --tasks=*) tasks=${1#--tasks=} ;;
    -h | --help) usage ;;
    *)
        echo "startup: unknown argument '$1'" >&2
        usage
        ;;
    esac
    shift
done
for value in "$runs" "$tasks"; do
    if ! [[ "$value" =~ ^[1-9][0-9]*$ ]]; then
        echo "startup: --runs and --tasks need a positive whole number" >&2
        exit 2
    fi
done

gui=${TANDREVEL_GUI:-$repository/build-bench-startup/bin/tandrevel}
cli=${TANDREVEL_CLI:-$repository/build-bench-startup/bin/tandrevel-cli}
if [ -z "${TANDREVEL_GUI:-}" ] || [ -z "${TANDREVEL_CLI:-}" ]; then
    # Two jobs at most, the machine is usually shared.
    echo "startup: building tandrevel and tandrevel-cli in $repository/build-bench-startup" >&2
    if [ ! -f "$repository/build-bench-startup/CMakeCache.txt" ]; then
        cmake -S "$repository" -B "$repository/build-bench-startup" -G Ninja \
            -DCMAKE_BUILD_TYPE=Release -DTANDREVEL_BUILD_TESTS=OFF -DTANDREVEL_BUILD_GUI=ON >&2
    fi
    cmake --build "$repository/build-bench-startup" -j 2 --target tandrevel tandrevel-cli >&2
fi
for program in "$gui" "$cli"; do
    if [ ! -x "$program" ]; then
        echo "startup: $program is not an executable file" >&2
        exit 1
    fi
done

work=${TMPDIR:-/tmp}/tandrevel-startup-bench
rm -rf "$work"
mkdir -p "$work"
cleanup() {
    if [ "$keep" = 0 ]; then
        rm -rf "$work"
    else
        echo "startup: work folder kept: $work" >&2
    fi
}
trap cleanup EXIT

# Every variable that names a user folder points into the work folder: nothing of the real
# user's settings is read or written.
profile_env() {
    local home=$1
    echo "HOME=$home" "XDG_CONFIG_HOME=$home/.config" "XDG_DATA_HOME=$home/.local/share" \
        "XDG_CACHE_HOME=$home/.cache" "XDG_STATE_HOME=$home/.local/state" \
        "XDG_RUNTIME_DIR=$home/runtime"
}

# The full profile's settings.dat, made once through the CLI: tasks under four labels, each on
# folders of its own.
template=$work/template
mkdir -p "$template/runtime" "$work/folders"
chmod 700 "$template/runtime"
echo "startup: writing $tasks tasks" >&2
for ((i = 1; i <= tasks; i++)); do
    mkdir -p "$work/folders/left$i" "$work/folders/right$i"
    env $(profile_env "$template") "$cli" task add --name "Task $i" --label "Label $((i % 4))" \
        --left "$work/folders/left$i" --right "$work/folders/right$i" >/dev/null
done
settings=$template/.config/Tandrevel/settings.dat
[ -f "$settings" ] || { echo "startup: the CLI wrote no $settings" >&2; exit 1; }

/usr/bin/python3 - "$gui" "$work" "$settings" "$runs" "$tasks" <<'PYTHON'
import os, shutil, signal, socket, statistics, subprocess, sys, time

gui, work, settings, runs, tasks = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]

def environment(home):
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
               XDG_CACHE_HOME=home + "/.cache", XDG_STATE_HOME=home + "/.local/state",
               XDG_RUNTIME_DIR=home + "/runtime")
    env.setdefault("QT_QPA_PLATFORM", "offscreen")
    return env

def state(path):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(path)
            s.sendall(b"state\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(64)
                if not chunk:
                    break
                answer += chunk
            return answer.strip().decode()
    except OSError:
        return None

def one_run(home, prepare):
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home + "/runtime", mode=0o700)
    prepare(home)
    path = home + "/runtime/tandrevel.socket"
    begin = time.monotonic()
    program = subprocess.Popen([gui], env=environment(home), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        while True:
            if program.poll() is not None:
                sys.exit("startup: tandrevel ended before its window was shown (exit %d)"
                         % program.returncode)
            if state(path) == "visible":
                return time.monotonic() - begin
            if time.monotonic() - begin > 60:
                sys.exit("startup: no shown window after 60 s")
            time.sleep(0.002)
    finally:
        program.send_signal(signal.SIGKILL)
        program.wait()

def empty(home):
    pass

def full(home):
    os.makedirs(home + "/.config/Tandrevel", mode=0o700)
    shutil.copy(settings, home + "/.config/Tandrevel/settings.dat")

results = {}
for name, prepare in (("empty profile", empty), (tasks + " tasks", full)):
    one_run(work + "/run", prepare)  # warms the page cache; not counted
    times = [one_run(work + "/run", prepare) for _ in range(runs)]
    results[name] = statistics.median(times)
    print("%-14s median %7.1f ms  (runs: %s)" % (name, results[name] * 1000,
          " ".join("%.0f" % (t * 1000) for t in times)))
values = list(results.values())
print("difference     %7.1f ms  (target: below 1000 ms)" % ((values[1] - values[0]) * 1000))
PYTHON
