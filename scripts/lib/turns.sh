# One at a time in a shared place (a build folder, a checkout being set up),
# for scripts/build and scripts/setup. Sourced; needs procs.sh.
#
# take_turn <lock file> <who says it> <the task, as "build into <folder>">
# <what this one is> holds the lock on descriptor 7. Everything the caller then starts keeps that
# descriptor (make, the compilers, apt, npm), so the lock is held until the
# last of them ends, even when the caller itself was killed outright and they
# run on. A second caller waits for the lock, saying whom it waits for, in the
# background so that its traps still answer a signal. The holder's line is
# cleared by end_turn when it is done: a line left names a task that was
# killed outright.
take_turn() {
  local lock=$1 who=$2 task=$3 mine=$4 holder="" since="" what="" i
  exec 7<>"$lock"
  if ! flock -n 7; then
    # One that has just taken the lock writes its line a moment later; the
    # lock may be free again meanwhile (then this one goes on at once).
    for ((i = 0; i < 200; i++)); do
      IFS=$'\t' read -r holder since what <"$lock" || true
      [[ -z $holder ]] || break
      flock -n 7 && break
      sleep 0.05
    done
    if ! flock -n 7; then
      if [[ -n $holder ]] && proc_alive "$holder"; then
        echo "$who: another $task is under way (pid $holder, $what, since $since); waiting for it to end" >&2
      elif [[ -n $holder ]]; then
        echo "$who: what an earlier $task started (pid $holder, $what, since $since) is still at work, though that" \
          "$task has ended; waiting for it to end" >&2
      else
        echo "$who: another $task is under way; waiting for it to end" >&2
      fi
      flock 7 &
      wait $!
      echo "$who: the other $task has ended; going on" >&2
    fi
  fi
  TURN_LOCK=$lock
  printf '%s\t%s\t%s\n' "$$" "$(date '+%H:%M:%S')" "$mine" >"$lock"
}

# end_turn: clears the holder's line (the lock itself goes with the last
# process that keeps its descriptor).
end_turn() {
  [[ -z ${TURN_LOCK:-} ]] || : >"$TURN_LOCK"
}
