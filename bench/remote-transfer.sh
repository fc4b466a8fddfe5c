#!/usr/bin/env bash
# Times tandrevel-cli uploading and downloading one large file over loopback, through FTP and
# SFTP, beside curl (FTP) and OpenSSH's sftp (SFTP) against the same servers in the same run, and
# prints the median of several runs with the ratios tandrevel/curl and tandrevel/sftp:
#   - upload: `tandrevel-cli sync --mirror` from a local folder holding the file to an empty
#     server folder, beside `curl -T` and sftp's "put";
#   - download: from the server folder to an empty local folder, beside `curl -o` and sftp's "get".
# The servers run on 127.0.0.1 for the length of the script: tests/support/ftp_server.py
# (pyftpdlib) and an sshd of its own with internal-sftp. Targets are emptied outside the timing;
# the page cache is dropped before every timed run when the machine allows it. After every
# tandrevel run the copy must equal the original byte for byte, or the script stops.
#
#   bench/remote-transfer.sh [--quick] [--runs N] [--keep]
#
#   --quick    a 128 MiB file instead of 1 GiB, and 3 runs unless --runs is given
#   --runs N   timed runs per case and tool (default 5)
#   --keep     keep the work folder (${TMPDIR:-/tmp}/tandrevel-remote-bench) afterwards
#
# The program is $TANDREVEL_CLI, or build-bench-sync/bin/tandrevel-cli in the repository, built
# or brought up to date there (Release, no GUI, no tests). Needs curl, sftp and ssh-keygen
# (openssh-client), /usr/sbin/sshd (openssh-server) and /usr/bin/python3 with pyftpdlib
# (python3-pyftpdlib).
set -euo pipefail

repository=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
runs=5
runs_given=0
quick=0
keep=0

usage() {
    sed -n '13,18p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    --runs)
        [ $# -ge 2 ] || usage
        runs=$2
        runs_given=1
        shift
        ;;
    --runs=*)
        runs=${1#--runs=}
        runs_given=1
        ;;
    -h | --help) usage ;;
    *)
        echo "remote-transfer: unknown argument '$1'" >&2
        usage
        ;;
    esac
    shift
done
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
    echo "remote-transfer: --runs needs a positive whole number" >&2
    exit 2
fi

if [ "$quick" -eq 1 ]; then
    file_mib=128
    if [ "$runs_given" -eq 0 ]; then
        runs=3
    fi
else
    file_mib=1024
fi
limit=1.3

python=/usr/bin/python3
sshd=/usr/sbin/sshd
missing=()
for program in curl sftp ssh-keygen cmp; do
    if ! command -v "$program" >/dev/null 2>&1; then
        case "$program" in
        curl) missing+=("curl (apt-get install curl)") ;;
        sftp | ssh-keygen) missing+=("$program (apt-get install openssh-client)") ;;
        *) missing+=("$program") ;;
        esac
    fi
done
if [ ! -x "$sshd" ]; then
    missing+=("$sshd (apt-get install openssh-server)")
fi
if [ ! -x "$python" ]; then
    missing+=("$python with pyftpdlib (apt-get install python3 python3-pyftpdlib)")
elif ! "$python" -E -c 'import pyftpdlib' 2>/dev/null; then
    missing+=("pyftpdlib for $python (apt-get install python3-pyftpdlib)")
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "remote-transfer: missing:" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
fi

cli=${TANDREVEL_CLI:-$repository/build-bench-sync/bin/tandrevel-cli}
if [ -n "${TANDREVEL_CLI:-}" ]; then
    if [ ! -x "$cli" ]; then
        echo "remote-transfer: TANDREVEL_CLI=$TANDREVEL_CLI is not an executable file" >&2
        exit 1
    fi
else
    # Built even when present: a program left there by an older checkout may not reach servers
    # at all. Two jobs at most, the machine is usually shared.
    echo "remote-transfer: building tandrevel-cli in $repository/build-bench-sync" >&2
    if [ ! -f "$repository/build-bench-sync/CMakeCache.txt" ]; then
        cmake -S "$repository" -B "$repository/build-bench-sync" -G Ninja \
            -DCMAKE_BUILD_TYPE=Release -DTANDREVEL_BUILD_TESTS=OFF -DTANDREVEL_BUILD_GUI=OFF >&2
    fi
    cmake --build "$repository/build-bench-sync" -j 2 --target tandrevel-cli >&2
fi
if ! "$cli" sync --help 2>/dev/null | grep -q -e '--password-stdin'; then
    echo "remote-transfer: $cli has no server support (no --password-stdin in 'sync --help')" >&2
    exit 1
fi

work=${TMPDIR:-/tmp}/tandrevel-remote-bench
source_dir=$work/source
file_name=big.bin
source_file=$source_dir/$file_name
ftp_root=$work/ftp-root
sftp_root=$work/sftp-root
sshd_dir=$work/sshd
home=$work/home
key=$home/.ssh/id_ed25519
known_hosts=$sshd_dir/known_hosts
netrc=$work/netrc
tool_log=$work/tool.log
ftp_user=bench
ftp_password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')
ssh_user=$(id -un)

ftp_pid=
sshd_pid=

# Kills a server and what it started: sshd's connection processes are its children.
stop_server() {
    local pid=$1 child
    [ -n "$pid" ] || return 0
    kill -STOP "$pid" 2>/dev/null || true
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
        kill -KILL "$child" 2>/dev/null || true
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# A signal's trap runs inside whatever was running, output redirections included: what the exit
# says goes to the script's own standard error.
exec {script_stderr}>&2

# The work folder goes when the script succeeds (unless --keep); after a failure it stays for a look.
finished=0
on_exit() {
    stop_server "$ftp_pid"
    stop_server "$sshd_pid"
    ftp_pid=
    sshd_pid=
    if [ "$finished" -eq 1 ] && [ "$keep" -eq 0 ]; then
        rm -rf "$work"
    elif [ -d "$work" ]; then
        echo "remote-transfer: the work folder $work was kept" >&"$script_stderr"
    fi
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo >&2
    echo "remote-transfer: FAILED: $*" >&2
    exit 1
}

note() {
    echo "$*" >&2
}

log_tail() {
    tail -n "${2:-20}" "$1" >&2 2>/dev/null || true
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

# wait_until PID SECONDS COMMAND...: true once COMMAND succeeds, false when PID ended or time ran out.
wait_until() {
    local pid=$1 deadline=$(($(date +%s) + $2))
    shift 2
    while ! "$@"; do
        if ! kill -0 "$pid" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
            return 1
        fi
        sleep 0.05
    done
}

accepts() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

ftp_listening() {
    [ -s "$work/ftp.port" ] && accepts "$(cat "$work/ftp.port")"
}

sshd_listening() {
    [ -s "$sshd_dir/sshd.pid" ] && accepts "$1"
}

free_port() {
    "$python" -E -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

start_ftp() {
    printf 'machine 127.0.0.1 login %s password %s\n' "$ftp_user" "$ftp_password" >"$netrc"
    chmod 600 "$netrc"
    # -E: the variables of another Python (PYTHONPATH, PYTHONHOME) must not reach this one.
    "$python" -E "$repository/tests/support/ftp_server.py" --root "$ftp_root" --user "$ftp_user" \
        --password "$ftp_password" --port 0 --port-file "$work/ftp.port" \
        </dev/null >"$work/ftp.log" 2>&1 &
    ftp_pid=$!
    if ! wait_until "$ftp_pid" 10 ftp_listening; then
        log_tail "$work/ftp.log"
        fail "the FTP server did not start (log above, $work/ftp.log)"
    fi
    ftp_port=$(cat "$work/ftp.port")
}

start_sshd() {
    local port attempt
    mkdir -p "$sshd_dir" "$home/.ssh"
    chmod 700 "$home" "$home/.ssh"
    ssh-keygen -q -t ed25519 -N '' -C '' -f "$sshd_dir/host_key"
    # Where tandrevel-cli looks for a key when no agent answers; sftp gets it with -i.
    ssh-keygen -q -t ed25519 -N '' -C '' -f "$key"
    cp "$key.pub" "$sshd_dir/authorized_keys"
    if [ "$(id -u)" -eq 0 ]; then
        # sshd's privilege separation wants it; nothing else makes it without systemd.
        mkdir -p /run/sshd
    fi
    # The port was free a moment ago; another process may take it before sshd binds it.
    for attempt in 1 2 3 4; do
        [ "$attempt" -eq 1 ] || note "sshd did not start on port $port; trying another"
        port=$(free_port)
        rm -f "$sshd_dir/sshd.pid"
        cat >"$sshd_dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $sshd_dir/host_key
PidFile $sshd_dir/sshd.pid
AuthorizedKeysFile $sshd_dir/authorized_keys
AllowUsers $ssh_user
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
ForceCommand internal-sftp
DisableForwarding yes
PermitTTY no
LogLevel VERBOSE
EOF
        chmod 600 "$sshd_dir/sshd_config"
        "$sshd" -D -e -f "$sshd_dir/sshd_config" </dev/null >>"$sshd_dir/sshd.log" 2>&1 &
        sshd_pid=$!
        if wait_until "$sshd_pid" 10 sshd_listening "$port"; then
            sshd_port=$port
            # OpenSSH's form for a host on another port than 22, read by both clients.
            local line
            line="[127.0.0.1]:$port $(cut -d ' ' -f 1,2 "$sshd_dir/host_key.pub")"
            echo "$line" >"$known_hosts"
            mkdir -p "$home/.config/Tandrevel"
            chmod 700 "$home/.config" "$home/.config/Tandrevel"
            echo "$line" >"$home/.config/Tandrevel/known_hosts"
            return 0
        fi
        stop_server "$sshd_pid"
        sshd_pid=
    done
    log_tail "$sshd_dir/sshd.log"
    fail "sshd did not start (log above, $sshd_dir/sshd.log)"
}

# tandrevel-cli with a home of its own: the bench key, the host key on record, no agent, and
# settings that stay in the work folder.
run_tandrevel() {
    local password=$1 user=$2
    shift 2
    printf '%s\n' "$password" |
        env -u SSH_AUTH_SOCK HOME="$home" XDG_CONFIG_HOME="$home/.config" \
            XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
            XDG_STATE_HOME="$home/.local/state" no_proxy='*' NO_PROXY='*' \
            "$cli" sync "$@" --mirror --user "$user" --password-stdin
}

# -F /dev/null: a ~/.ssh/config of the user (ciphers, compression, agents) must not change the
# baseline.
run_sftp() {
    sftp -q -F /dev/null -b "$1" -i "$key" -o IdentitiesOnly=yes -o IdentityAgent=none \
        -o UserKnownHostsFile="$known_hosts" -o GlobalKnownHostsFile=/dev/null \
        -o StrictHostKeyChecking=yes -o BatchMode=yes -P "$sshd_port" "$ssh_user@127.0.0.1"
}

run_curl() {
    curl -sS --noproxy '*' --netrc-file "$netrc" "$@"
}

target_of() {
    case "$1" in
    "FTP upload") echo "$ftp_root/up" ;;
    "SFTP upload") echo "$sftp_root/up" ;;
    "FTP download") echo "$work/down-ftp-$2" ;;
    "SFTP download") echo "$work/down-sftp-$2" ;;
    esac
}

# run_tool CASE TOOL TARGET: runs one transfer once and sets elapsed_ns to its wall-clock time.
elapsed_ns=0
run_tool() {
    local name=$1 tool=$2 target=$3 start end status=0
    local ftp_url=ftp://127.0.0.1:$ftp_port sftp_url=sftp://127.0.0.1:$sshd_port$sftp_root
    local batch=$work/sftp.batch
    case "$name|$tool" in
    "SFTP upload|sftp") printf 'put "%s" "%s"\n' "$source_file" "$target/$file_name" >"$batch" ;;
    "SFTP download|sftp") printf 'get "%s" "%s"\n' "$sftp_root/src/$file_name" "$target/$file_name" >"$batch" ;;
    esac
    start=$(date +%s%N)
    case "$name|$tool" in
    "FTP upload|tandrevel")
        run_tandrevel "$ftp_password" "$ftp_user" "$source_dir" "$ftp_url/up/" >"$tool_log" 2>&1 || status=$?
        ;;
    "FTP upload|curl")
        run_curl -T "$source_file" "$ftp_url/up/$file_name" >"$tool_log" 2>&1 || status=$?
        ;;
    "FTP download|tandrevel")
        run_tandrevel "$ftp_password" "$ftp_user" "$ftp_url/src/" "$target" >"$tool_log" 2>&1 || status=$?
        ;;
    "FTP download|curl")
        run_curl -o "$target/$file_name" "$ftp_url/src/$file_name" >"$tool_log" 2>&1 || status=$?
        ;;
    # Key login: the password line stays empty.
    "SFTP upload|tandrevel")
        run_tandrevel "" "$ssh_user" "$source_dir" "$sftp_url/up/" >"$tool_log" 2>&1 || status=$?
        ;;
    "SFTP download|tandrevel")
        run_tandrevel "" "$ssh_user" "$sftp_url/src/" "$target" >"$tool_log" 2>&1 || status=$?
        ;;
    "SFTP upload|sftp" | "SFTP download|sftp")
        run_sftp "$batch" >"$tool_log" 2>&1 || status=$?
        ;;
    esac
    end=$(date +%s%N)
    elapsed_ns=$((end - start))
    if [ "$status" -ne 0 ]; then
        log_tail "$tool_log"
        fail "$tool ended with exit status $status ($name; the servers log to $work/ftp.log and" \
            "$sshd_dir/sshd.log)"
    fi
}

# check_copy TOOL TARGET: the target must hold the file alone; tandrevel's copy is compared byte
# for byte, the baselines' by size (they are the yardstick, not what is tested).
check_copy() {
    local tool=$1 target=$2 entries
    entries=$(ls -A "$target")
    if [ "$entries" != "$file_name" ]; then
        fail "after $tool, $target holds [$(tr '\n' ' ' <<<"$entries")] instead of just $file_name"
    fi
    if [ "$tool" = tandrevel ]; then
        if ! cmp -s "$source_file" "$target/$file_name"; then
            fail "after tandrevel-cli, $target/$file_name differs from $source_file" \
                "($(cmp "$source_file" "$target/$file_name" 2>&1 | head -n 1))"
        fi
    elif [ "$(stat -c %s "$target/$file_name")" -ne "$file_bytes" ]; then
        fail "after $tool, $target/$file_name has $(stat -c %s "$target/$file_name") bytes," \
            "not $file_bytes"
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

mib_per_second() {
    awk -v mib="$file_mib" -v n="$1" 'BEGIN { printf "%.0f", mib / (n / 1e9) }'
}

fresh_target() {
    rm -rf "$1"
    mkdir -p "$1"
}

# Times in nanoseconds per "case|tool", separated by spaces.
declare -A times=()
cases=("FTP upload" "FTP download" "SFTP upload" "SFTP download")
declare -A baseline=(["FTP upload"]=curl ["FTP download"]=curl ["SFTP upload"]=sftp ["SFTP download"]=sftp)

rm -rf "$work"
mkdir -p "$work" "$source_dir" "$ftp_root/src" "$ftp_root/up" "$sftp_root/src" "$sftp_root/up"

if [ "$file_mib" -ge 1024 ]; then
    size_label="$((file_mib / 1024)) GiB"
else
    size_label="$file_mib MiB"
fi
file_bytes=$((file_mib << 20))
note "tandrevel-cli: $cli"
note "work folder:   $work ($(df --output=fstype "$work" | tail -n 1))"
note "runs per case: $runs; page cache: $cache_state"
note "making one file of $size_label of random bytes ..."
head -c "$file_bytes" /dev/urandom >"$source_file"
# The servers' copies to download are the same file, so the disk holds it once.
for copy in "$ftp_root/src/$file_name" "$sftp_root/src/$file_name"; do
    ln "$source_file" "$copy" 2>/dev/null || cp "$source_file" "$copy"
done

start_ftp
start_sshd
note "FTP server:    pyftpdlib $("$python" -E -c 'import pyftpdlib; print(pyftpdlib.__ver__)') on 127.0.0.1:$ftp_port"
note "SFTP server:   $("$sshd" -V 2>&1 | head -n 1 | cut -d ',' -f 1) on 127.0.0.1:$sshd_port, user $ssh_user"
note

# Each run goes through every case, so that a busy spell of the machine spreads over all of them;
# within a case the tools take turns at going first.
for run in $(seq 1 "$runs"); do
    note "run $run/$runs"
    for name in "${cases[@]}"; do
        if [ $((run % 2)) -eq 1 ]; then
            run_tools=(tandrevel "${baseline[$name]}")
        else
            run_tools=("${baseline[$name]}" tandrevel)
        fi
        for tool in "${run_tools[@]}"; do
            target=$(target_of "$name" "$tool")
            fresh_target "$target"
            settle
            run_tool "$name" "$tool" "$target"
            times["$name|$tool"]+="$elapsed_ns "
            printf '  %-9s %-14s %8s s %6s MiB/s\n' "$tool" "$name" "$(seconds "$elapsed_ns")" \
                "$(mib_per_second "$elapsed_ns")" >&2
            check_copy "$tool" "$target"
            rm -rf "$target"
        done
    done
done

# --- Results ---------------------------------------------------------------------------------
echo
echo "tandrevel-cli sync --mirror vs curl (FTP) and sftp (SFTP): one file of $size_label over 127.0.0.1"
echo "median of $runs runs, seconds; $(nproc) cores; $(df --output=fstype "$work" | tail -n 1) at $work"
if [ "$cache_state" = cold ]; then
    echo "page cache dropped before every timed run (cold caches)"
else
    echo "page cache could NOT be dropped (no write access to /proc/sys/vm/drop_caches): caches are warm"
fi
echo
printf '%-14s %10s %10s %-5s %9s %10s %6s  %s\n' case tandrevel baseline "" "tdv MiB/s" "base MiB/s" ratio target
for name in "${cases[@]}"; do
    base=${baseline[$name]}
    t=$(median_ns "${times["$name|tandrevel"]}")
    b=$(median_ns "${times["$name|$base"]}")
    verdict=$(awk -v t="$t" -v b="$b" -v limit="$limit" 'BEGIN { print (t <= b * limit) ? "met" : "MISSED" }')
    printf '%-14s %10s %10s %-5s %9s %10s %6s  %s\n' "$name" "$(seconds "$t")" "$(seconds "$b")" \
        "$base" "$(mib_per_second "$t")" "$(mib_per_second "$b")" \
        "$(awk -v a="$t" -v b="$b" 'BEGIN { printf "%.2f", a / b }')" \
        "within ${limit}x of $base: $verdict"
done

finished=1
