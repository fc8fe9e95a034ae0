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
# file. No build works in such a folder.
build_folders_refused() {
  local who=$1 checkout=$2 folder why opens closes hint
  shift
  for folder in "$@"; do
    why=""
    case "$folder" in
      *'"'* | *';'* | *'#'* | *'\'*) why="CMake cannot build with a folder whose path holds a double quote, a semicolon, a # or a backslash" ;;
      *)
        opens=${folder//[!\[]/} closes=${folder//[!\]]/}
        ((${#opens} == ${#closes})) || why="CMake cannot build with a folder whose path holds a [ or a ] without its pair"
        ;;
    esac
    hint="choose another (VRN_BUILD_DIR=<folder> for the build folder)"
    if [[ $folder == "$checkout" ]]; then
      hint="clone or move the checkout into another folder"
      [[ -n $why || $folder != *'?'* ]] ||
        why="Vite, which builds the light studio's app, cannot build in a checkout whose path holds a ?"
    fi
    [[ -n $why ]] || continue
    echo "$who: $why: $folder; $hint" >&2
    return 0
  done
  return 1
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

# folder_not_yours <who> <what> <folder> [read]: a folder the user may not
# enter or write (another user's) is refused naming it and whose it is; with
# "read", one to be looked into only, one the user may not enter or read. A
# folder that does not exist yet would be made in the nearest folder above it
# that does, which the user must then be able to enter and write (with
# "read": to enter, to see that there is nothing there). The shell's own
# "Permission denied" names neither whose the folder is nor what to do.
folder_not_yours() {
  local who=$1 what=$2 folder=$3 mode=${4:-write} at=$3 owner may
  # A folder that cannot be looked into reads as missing, and so do the
  # folders below it: the nearest one that exists is the one in the way.
  while [[ ! -e $at && ! -L $at && $at == */* ]]; do
    at=${at%/*}
    [[ -n $at ]] || at=/
  done
  [[ -e $at ]] || at=.
  if [[ ! -d $at ]]; then
    echo "$who: $what $folder cannot be made: $at is a file, not a folder; choose another" >&2
    return 0
  fi
  [[ -x $at && ( $mode == read || -w $at ) && ( $at != "$folder" || -r $at ) ]] && return 1
  may="enter or write"
  [[ $mode != read ]] || may="enter or read"
  owner=$(stat -c %U -- "$at" 2>/dev/null) || owner="another user"
  if [[ $at == "$folder" ]]; then at=it; fi
  echo "$who: $what $folder is not yours to use: you may not $may $at (it belongs to $owner); choose a folder of your own" >&2
  return 0
}

# folder_of_others <who> <what> <whom> <folder> <sign>...: the scripts keep
# their files in a folder of their own, and write into it as they please. A
# folder is theirs when it is new, empty, or holds one of the signs they leave
# there first (the lock a run or a start takes before anything else, or what
# older ones left); any other holds files of the user's (their clips, notes,
# projects), which would be written over, and is refused naming what it holds,
# before anything is made.
folder_of_others() {
  local who=$1 what=$2 whom=$3 folder=$4 sign name list="" n=0 items=()
  shift 4
  [[ -d $folder ]] || return 1
  for sign in "$@"; do [[ -e $folder/$sign || -L $folder/$sign ]] && return 1; done
  mapfile -d '' -t items < <(find "$folder" -mindepth 1 -maxdepth 1 -printf '%f\0' 2>/dev/null | sort -z)
  ((${#items[@]})) || return 1
  for name in "${items[@]}"; do
    ((n++ < 4)) || break
    [[ -d $folder/$name && ! -L $folder/$name ]] && name+=/
    list+="${list:+, }$name"
  done
  ((${#items[@]} <= 4)) || list+=" and $((${#items[@]} - 4)) more"
  echo "$who: $what $folder holds files that are not ${whom}'s ($list): $whom writes only into a folder of its own" \
    "(new, empty, or one $whom made), so that nothing of yours is written over; choose another" >&2
  return 0
}
