# Folders as the session's scripts take them (scripts/run, scripts/build,
# backend/ctl): what the build's tools cannot build in, and what no state
# folder can be named. Sourced. Each says why in words and fails; it says nothing otherwise.

# build_folders_refused <who> <checkout> <build folder>: CMake writes a
# checkout's and a build folder's paths into its own files unquoted, where a
# double quote, a semicolon or a # ends them or begins a comment, and reads a
# backslash in them as a folder separator; its lists read a [ as the start of
# a bracketed item that only its ] ends, so a path with a [ or ] without its
# pair runs into the next item. Vite, which builds the light studio's app from
# the checkout, reads a ? in a path as the start of a query and finds no
# file. No build works in such a folder. Set-up and build write into both (the
# set-up's turns and npm packages into the checkout), which must then be the
# user's to write, and the build folder the build's own, as a state folder is
# a session's.
build_folders_refused() {
  local who=$1 checkout=$2 build=$3 folder why opens closes hint
  local other="choose another (VRN_BUILD_DIR=<folder> for the build folder)"
  for folder in "$checkout" "$(real_path "$build")"; do
    why=""
    case "$folder" in
      *'"'* | *';'* | *'#'* | *'\'*) why="CMake cannot build with a folder whose path holds a double quote, a semicolon, a # or a backslash" ;;
      *)
        opens=${folder//[!\[]/} closes=${folder//[!\]]/}
        ((${#opens} == ${#closes})) || why="CMake cannot build with a folder whose path holds a [ or a ] without its pair"
        ;;
    esac
    hint=$other
    if [[ $folder == "$checkout" ]]; then
      hint="clone or move the checkout into another folder"
      [[ -n $why || $folder != *'?'* ]] ||
        why="Vite, which builds the light studio's app, cannot build in a checkout whose path holds a ?"
    fi
    [[ -n $why ]] || continue
    echo "$who: $why: $folder; $hint" >&2
    return 0
  done
  checkout_not_yours "$who" "$checkout" && return 0
  folder_not_yours "$who" "the build folder" "$build" write "$other" && return 0
  folder_of_others "$who" "the build folder" build "$build" "$other" && return 0
  return 1
}

# checkout_not_yours <who> <checkout>: a checkout of another user's, which this
# one may read but not write (the set-up takes its turn there). Git refuses to
# read a repository of another user's ("dubious ownership"), in the clone and
# in the upload-pack it starts, which is handed none of the clone's own
# settings: the advice trusts it for that one clone, in both, and nowhere else.
checkout_not_yours() {
  folder_not_yours "$1" "the checkout" "$2" write \
    "clone it into a folder of your own (git -c 'safe.directory=*' clone -u \"git -c 'safe.directory=*' upload-pack\" ${2@Q} <folder>) and run it from there"
}

# state_folder_refused <who> <folder>: a state folder's configuration files
# hold one setting a line, and its path goes into several of them.
state_folder_refused() {
  case "$2" in
    *$'\n'* | *$'\r'*)
      echo "$1: the state folder ${2@Q} holds a line break in its name, which its configuration files cannot carry: choose another folder" >&2
      return 0 ;;
  esac
  return 1
}

# ---- A folder as what it is ----------------------------------------------------
# A folder is judged as what it is, never by how it is named: a link is the
# folder it names (many keep ~/Vídeos as a link to another disk), and a folder
# is a session's, a backend's or a build's only by what they alone write there.
# A file name is no sign: a user may well keep a session.env or a run.lock of
# their own.

# real_path <path>: the folder a path names, every link along it followed, the
# last one too (also one that names a folder not made yet), "." and ".." taken
# as the folders they are; the path as given when it cannot be worked out.
real_path() { realpath -m -- "$1" 2>/dev/null || printf '%s\n' "$1"; }

# named <path>: the path as the user gave it, and the folder it names when a
# link makes that another one.
named() {
  local real plain
  real=$(real_path "$1")
  plain=$(realpath -ms -- "$1" 2>/dev/null) || plain=$1
  if [[ $real == "$plain" ]]; then printf '%s' "$1"; else printf '%s (a link to %s)' "$1" "$real"; fi
}

# The record a session, a backend or a build writes first into a folder it
# makes its own, and reads back to know it again.
folder_record=.varnotto-folder
record_line() { printf 'varnotto %s folder' "$1"; }

# folder_held <-s|-x> <folder> <command...>: runs the command with the folder
# itself locked (flock on the folder: shared, or held alone), or without when
# the folder cannot be opened. A start writes its record under the folder's
# lock held alone, and a look into the folder waits for that: the record's
# temporary name is never taken for a file of the user's by a start beside it.
folder_held() {
  local how=$1 dir=$2 fd rc=0
  shift 2
  if ! { exec {fd}<"$dir"; } 2>/dev/null; then
    "$@"
    return
  fi
  flock "$how" -w 30 "$fd" 2>/dev/null || true
  "$@" || rc=$?
  exec {fd}<&-
  return "$rc"
}

# folder_claim <kind> <folder>: records the folder, made already and judged
# free by folder_of_others, as the kind's own (session, backend or build).
folder_claim() { folder_held -x "$2" write_record "$@"; }

write_record() {
  local line rec=$2/$folder_record
  line=$(record_line "$1")
  [[ -f $rec && ! -L $rec && $(head -n1 -- "$rec" 2>/dev/null) == "$line" ]] && return 0
  # Written whole under a name of this process's own, so that a script that
  # reads the record without the lock (scripts/host, backend/ctl status) finds
  # it whole or not at all.
  printf '%s\n%s\n' "$line" "Varnotto's scripts keep this folder as their own and write into it as they please; \
remove it whole when done with it." >"$rec.$BASHPID" && mv -f -- "$rec.$BASHPID" "$rec"
}

# first_line_is <file> <pattern>: the file is a file and its first line matches
# the (extended) pattern.
first_line_is() {
  local line=""
  [[ -f $1 ]] || return 1
  { IFS= read -r line <"$1"; } 2>/dev/null || [[ -n $line ]] || return 1
  [[ $line =~ $2 ]]
}

# folder_is <kind> <folder>: the folder is one the kind made, by what the kind
# itself writes into it: its record, or, for folders made before there was
# one, what only the scripts (or the programs they run) write there in that
# form: a run's lock holds its pid and port, the window's environment opens
# with the data folder, a backend's gateway configuration names its key and
# storage files and its cluster includes the settings the backend writes, and
# CMake heads its cache so. Never by what lies in a folder below: a backend
# started by hand in <folder>/backend writes its record and files into that
# folder of its own, which makes <folder> no session's (it may well be a
# folder of the user's, with their clips and notes).
folder_is() {
  local kind=$1 f=${2%/}
  [[ -d $f ]] || return 1
  first_line_is "$f/$folder_record" "^$(record_line "$kind")\$" && return 0
  case $kind in
    session) first_line_is "$f/run.lock" '^[0-9]+ [0-9]+$' || first_line_is "$f/session.env" "^VRN_DATA_DIR='.*'\$" ;;
    backend)
      { [[ -f $f/gateway.conf ]] && grep -qs '^jwt_secret_file=' "$f/gateway.conf" && grep -qs '^storage_dir=' "$f/gateway.conf"; } ||
        { [[ -f $f/pg/postgresql.conf ]] && grep -qsxF "include_if_exists = 'vrn.conf'" "$f/pg/postgresql.conf"; } ;;
    build) first_line_is "$f/CMakeCache.txt" '^# This is the CMakeCache file\.$' ;;
    *) return 1 ;;
  esac
}

# kind_words <kind>: how a refusal names one of the kind, what is its, and a
# folder of its.
kind_words() {
  case $1 in
    session) whom="a session" whose="the session's" of_kind="a session's state folder" ;;
    backend) whom="a backend" whose="the backend's" of_kind="a backend's folder" ;;
    *) whom="a build" whose="the build's" of_kind="a build folder" ;;
  esac
}

# folder_not_yours <who> <what> <folder> [read] [hint]: a folder the user may
# not enter or write (another user's) is refused naming it, whose it is and
# which of these the user may not; with "read", one to be looked into only,
# one the user may not enter or read. A folder that does not exist yet would
# be made in the nearest folder above it that does, which the user must then
# be able to enter and write (with "read": to enter, to see that there is
# nothing there). The shell's own "Permission denied" names neither whose the
# folder is nor what to do, which the hint says (else: to choose a folder of
# one's own). A path that leads round a loop of links names no folder at all:
# that is said too, where mkdir would say "Too many levels of symbolic links".
folder_not_yours() {
  local who=$1 what=$2 given=$3 mode=${4:-write} hint=${5:-choose a folder of your own} folder at owner may missing=()
  [[ -n $mode ]] || mode=write
  folder=$(real_path "$given")
  # Every link along the path is followed by real_path: one left is a link
  # that cannot be followed to its end.
  at=$folder
  while [[ $at == /?* ]]; do
    if [[ -L $at ]]; then
      echo "$who: $what $(named "$given") names no folder: the link $at leads round a loop of links; ${5:-choose another}" >&2
      return 0
    fi
    at=${at%/*}
  done
  at=$folder
  # A folder that cannot be looked into reads as missing, and so do the
  # folders below it: the nearest one that exists is the one in the way.
  while [[ ! -e $at && ! -L $at && $at == */* ]]; do
    at=${at%/*}
    [[ -n $at ]] || at=/
  done
  [[ -e $at ]] || at=.
  if [[ ! -d $at ]]; then
    echo "$who: $what $(named "$given") cannot be made: $at is a file, not a folder; choose another" >&2
    return 0
  fi
  [[ -x $at ]] || missing+=(enter)
  [[ $at != "$folder" || -r $at ]] || missing+=(read)
  [[ $mode == read || -w $at ]] || missing+=(write)
  ((${#missing[@]})) || return 1
  case ${#missing[@]} in
    1) may=${missing[0]} ;;
    2) may="${missing[0]} or ${missing[1]}" ;;
    *) may="${missing[0]}, ${missing[1]} or ${missing[2]}" ;;
  esac
  owner=$(stat -c %U -- "$at" 2>/dev/null) || owner="another user"
  if [[ $at == "$folder" ]]; then at=it; fi
  echo "$who: $what $(named "$given") is not yours to use: you may not $may $at (it belongs to $owner); $hint" >&2
  return 0
}

# folder_of_others <who> <what> <kind> <folder> [hint]: the scripts keep their
# files in a folder of their own, and write into it as they please. A folder
# is theirs when it is new, empty, or one the kind made (folder_is); one
# another kind made (a session's state folder given for a backend's) is said
# to be so, and any other holds files of the user's (their clips, notes,
# projects), which would be written over, and is refused naming what it holds,
# before anything is made. An empty lock file of the kind's, all that a start
# refused before its first write leaves, counts for nothing. Judged while no
# start writes its record there (folder_held).
folder_of_others() {
  local folder
  folder=$(real_path "$4")
  [[ -d $folder ]] || return 1
  folder_held -s "$folder" judge_folder "$1" "$2" "$3" "$4" "${5:-choose another}" "$folder"
}

judge_folder() {
  local who=$1 what=$2 kind=$3 given=$4 hint=$5 folder=$6 whom whose of_kind other theirs others lock name list="" n=0
  local items=() held=()
  folder_is "$kind" "$folder" && return 1
  for other in session backend build; do
    [[ $other != "$kind" ]] && folder_is "$other" "$folder" || continue
    kind_words "$other"
    theirs=$of_kind others=$whose
    kind_words "$kind"
    echo "$who: $what $(named "$given") is $theirs, not ${whom}'s: $whom writes only into a folder of its own" \
      "(new, empty, or one $whom made), so that nothing of $others is written over; $hint" >&2
    return 0
  done
  kind_words "$kind"
  case $kind in
    session) lock=run.lock ;;
    backend) lock=.ctl.lock ;;
    *) lock=.build.lock ;;
  esac
  mapfile -d '' -t items < <(find "$folder/" -mindepth 1 -maxdepth 1 -printf '%f\0' 2>/dev/null | sort -z)
  for name in "${items[@]}"; do
    [[ $name == "$lock" && -f $folder/$name && ! -L $folder/$name && ! -s $folder/$name ]] || held+=("$name")
  done
  ((${#held[@]})) || return 1
  for name in "${held[@]}"; do
    ((n++ < 4)) || break
    [[ -d $folder/$name && ! -L $folder/$name ]] && name+=/
    list+="${list:+, }$name"
  done
  ((${#held[@]} <= 4)) || list+=" and $((${#held[@]} - 4)) more"
  echo "$who: $what $(named "$given") holds files that are not ${whom}'s ($list): $whom writes only into a folder of its own" \
    "(new, empty, or one $whom made), so that nothing of yours is written over; $hint" >&2
  return 0
}

# folder_beside <folder>: a state folder to suggest beside this one: the first
# of <folder>-2, -3, ... that is not there yet (one that is may be another
# session's, or the user's).
folder_beside() {
  local n=2
  while [[ -e $1-$n || -L $1-$n ]]; do ((n++)); done
  printf '%s\n' "$1-$n"
}
