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
