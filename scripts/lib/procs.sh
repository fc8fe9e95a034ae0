# Whose a process is, for the scripts that start and stop a session's servers
# (scripts/run, scripts/host, backend/ctl, the peers' starters). Sourced.
#
# A process is a session's when the session started it. scripts/run puts
# VRN_SESSION_OF=<state folder> into the environment of everything it starts
# once its set-up and build are done (the starters, the servers they leave
# running, the window and the tools the window runs, each inheriting it), and
# scripts/host puts it into the hosts it opens; session.env, which a user's
# shell may read, never holds it. A program of the user's that names the folder
# or a file in it (a tail -f of its session.env, an editor with a project
# there) is not the session's, whatever its command line says, and nothing here
# stops it. The local backend's processes carry VRN_BACKEND_OF=<backend folder>
# besides: backend/ctl keeps them from one run to the next. PostgreSQL's
# server processes write their titles over their environment, so only the
# postmaster shows the marks; the others end with it.
# A pid file is only a hint: a folder copied while its session ran, or a pid
# the system has since given to another program, names a process that is not
# the folder's. A pid file counts for a process that names the folder among
# its arguments: every server a session starts is told where its files are
# (the gateway its configuration, the model hub its models, the site stand-in
# its address file, the hosts their executables).

# proc_alive <pid>: the process runs (one ended and waiting to be reaped does not).
proc_alive() {
  local stat
  [[ ${1:-} =~ ^[0-9]+$ ]] || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ -n $stat && ${stat%% *} != [ZX] ]]
}

# proc_ours <pid>: the process runs and is ours to signal.
proc_ours() {
  local uid
  proc_alive "$1" || return 1
  ((EUID != 0)) || return 0
  uid=$(awk '/^Uid:/ { print $2; exit }' "/proc/$1/status" 2>/dev/null) || return 1
  [[ $uid == "$EUID" ]]
}

# proc_of <pid> <folder>: the process runs, is ours to signal, and names the
# folder or a path inside it among its arguments.
proc_of() {
  local pid=$1 folder=${2%/} arg
  [[ -n $folder ]] || return 1
  proc_ours "$pid" || return 1
  [[ -r /proc/$pid/cmdline ]] || return 1
  while IFS= read -r -d '' arg; do
    [[ $arg == "$folder" || $arg == "$folder"/* ]] && return 0
  done <"/proc/$pid/cmdline"
  return 1
}

# pidfile_pid <pidfile> <folder>: the pid the file names, when that process is
# the folder's (see above); fails otherwise.
pidfile_pid() {
  local pid=""
  [[ -f $1 ]] || return 1
  read -r pid _ <"$1" 2>/dev/null || [[ -n $pid ]] || return 1
  proc_of "$pid" "$2" || return 1
  echo "$pid"
}

# proc_gone <pid> [seconds]: waits until the process has ended, at most that
# long (5 s); fails when it still runs.
proc_gone() {
  local i
  for ((i = 0; i < ${2:-5} * 10; i++)); do proc_alive "$1" || return 0; sleep 0.1; done
  ! proc_alive "$1"
}

# stop_proc <pid>: asks the process to end, and makes it end when it has not
# within five seconds; returns once it is gone.
stop_proc() {
  kill -TERM "$1" 2>/dev/null || return 0
  proc_gone "$1" && return 0
  kill -KILL "$1" 2>/dev/null || true
  proc_gone "$1" || true
}

# descendants <pid>: the pids of every process below this one, children first;
# never the shell that lists them (a command substitution is one). Ended ones
# waiting to be reaped are listed too.
descendants() {
  local f line rest pid ppid
  local -A children=()
  for f in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$f" || continue
    pid=${f#/proc/}; pid=${pid%/stat}
    rest=${line##*) }
    read -r _ ppid _ <<<"$rest"
    children[$ppid]+=" $pid"
  done
  local queue=("$1") next
  while ((${#queue[@]})); do
    next=${queue[0]}; queue=("${queue[@]:1}")
    for pid in ${children[$next]:-}; do
      [[ $pid != "$BASHPID" ]] || continue
      echo "$pid"
      queue+=("$pid")
    done
  done
}

# stop_tree <pid>: ends everything below the process, and what those start
# while they end, until nothing runs below it any more. All are asked at once,
# so they end together rather than one after another's five seconds.
stop_tree() {
  local pid live=()
  for (( ; ; )); do
    live=()
    while IFS= read -r pid; do proc_alive "$pid" && live+=("$pid"); done < <(descendants "$1")
    ((${#live[@]})) || return 0
    for pid in "${live[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${live[@]}"; do stop_proc "$pid"; done
  done
}

# group_alive <pgid>: some process of the process group runs.
group_alive() {
  local f line state pgrp
  for f in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$f" || continue
    read -r state _ pgrp _ <<<"${line##*) }"
    [[ $pgrp == "$1" && $state != [ZX] ]] && return 0
  done
  return 1
}

# stop_group <pgid>: ends every process of the process group, those it starts
# while it ends and those whose parent has ended too (a process keeps its
# group), making them end when they have not within five seconds; returns once
# none is left.
stop_group() {
  local i
  kill -TERM -- "-$1" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do group_alive "$1" || return 0; sleep 0.1; done
  kill -KILL -- "-$1" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do group_alive "$1" || return 0; sleep 0.1; done
}

# proc_marked <pid> <name> <value>: the process runs, is ours to signal, and
# was started with name=value in its environment.
proc_marked() {
  proc_ours "$1" && grep -qzxF -- "$2=$3" "/proc/$1/environ" 2>/dev/null
}

# own_line: the caller and every process it runs below, as " pid pid ... ".
own_line() {
  local pid=$BASHPID stat line=" "
  while [[ $pid =~ ^[1-9][0-9]*$ ]]; do
    line+="$pid "
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || break
    stat=${stat##*) }
    read -r _ pid _ <<<"$stat"
  done
  echo "$line"
}

# marked_procs <name> <value>: the running processes started with name=value
# in their environment (see proc_marked), never the caller nor any process it
# runs below. A caller that carries the mark itself reads the list whole, not
# through a pipe: the command beside it in the pipe would be listed too.
marked_procs() {
  local f pid skip
  skip=$(own_line)
  for f in $(grep -lzxF -- "$1=$2" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${f#/proc/}; pid=${pid%/environ}
    [[ $skip == *" $pid "* ]] && continue
    proc_marked "$pid" "$1" "$2" && echo "$pid"
  done
  return 0
}

# session_procs <folder>: the running processes of the session kept in the
# folder (see above).
session_procs() {
  [[ -n ${1%/} ]] || return 0
  marked_procs VRN_SESSION_OF "${1%/}"
}

# folder_readers <folder>: the running processes of ours that name the folder
# or a path inside it among their arguments and are not its session's: a
# user's own programs, which a session leaves alone.
folder_readers() {
  local folder=${1%/} f pid skip
  [[ -n $folder ]] || return 0
  skip=$(own_line)
  # A first sift by the folder's name anywhere in the command line; proc_of
  # then wants it as a whole argument.
  for f in $(grep -lzF -- "$folder" /proc/[0-9]*/cmdline 2>/dev/null); do
    pid=${f#/proc/}; pid=${pid%/cmdline}
    [[ $skip == *" $pid "* ]] && continue
    proc_of "$pid" "$folder" && ! proc_marked "$pid" VRN_SESSION_OF "$folder" && echo "$pid"
  done
  return 0
}

# proc_title <pid>: what the process is, in the words a session uses for it:
# a script by its own name, not its interpreter's (xdg-open is run by sh, a
# stand-in by node), and a shell's command line by the command it runs.
proc_title() {
  local argv=() exe i=1
  mapfile -d '' -t argv <"/proc/$1/cmdline" 2>/dev/null
  exe=$(basename -- "${argv[0]:-}")
  case "$exe" in
    sh | dash | bash | zsh | ksh | python | python3* | perl | ruby)
      while [[ ${argv[i]:-} == -* && ${argv[i]} != -c ]]; do ((i++)); done
      if [[ ${argv[i]:-} == -c ]]; then
        read -r exe _ <<<"${argv[i + 1]:-}"
        [[ -z $exe ]] || exe=$(basename -- "$exe")
      elif [[ -n ${argv[i]:-} ]]; then
        exe=$(basename -- "${argv[i]}")
      fi
      ;;
  esac
  case "$exe" in
    model-hub-peer) echo "the model hub" ;;
    AfterFX.exe) echo "After Effects (the fake machine's)" ;;
    Resolve.exe) echo "DaVinci Resolve (the fake machine's)" ;;
    vrn-gateway) echo "the local backend's gateway" ;;
    postgres) echo "the local backend's PostgreSQL" ;;
    node)
      if [[ ${argv[1]:-} == */orlumen-site/server.mjs ]]; then echo "the light studio's site stand-in"
      else echo "node $(basename -- "${argv[1]:-}")"; fi ;;
    *) echo "${exe:-$(cat "/proc/$1/comm" 2>/dev/null)}" ;;
  esac
}
