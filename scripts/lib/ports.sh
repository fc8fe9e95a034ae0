# Ports as the session's scripts read and check them (scripts/run, backend/ctl).
# Sourced.

# port_number <value>: the port a setting names, read as the decimal number it
# is written as (a leading zero is no octal); fails for anything but a whole
# number from 1 to 65535.
port_number() {
  local v=${1:-}
  [[ $v =~ ^[0-9]{1,10}$ ]] || return 1
  v=$((10#$v))
  ((v >= 1 && v <= 65535)) || return 1
  echo "$v"
}

# port_beside <port>: a port to suggest instead of this one: the first one
# nothing listens on and no connection holds, 100 away and on in steps of 100
# (below it once past the last port); a suggestion taken too would only be
# refused in its turn.
port_beside() {
  local p
  for ((p = $1 + 100; p <= 65535; p += 100)); do port_free "$p" && { echo "$p"; return 0; }; done
  for ((p = $1 - 100; p >= 1024; p -= 100)); do port_free "$p" && { echo "$p"; return 0; }; done
  echo $(($1 + 100 <= 65535 ? $1 + 100 : $1 - 100))
}

# port_free <port>: nothing listens on the port and no connection holds it.
port_free() { ! port_listener "$1" && [[ -z $(port_connections "$1") ]]; }

# port_rows <port>: one line for each TCP socket whose own port is this one:
# its state (the kernel's hex code, 0A for listening), its own address (hex,
# as /proc writes it) and its inode. Read from /proc, since a fresh system may
# lack tools such as ss.
port_rows() {
  local port_hex f
  printf -v port_hex '%04X' "$1"
  for f in /proc/net/tcp /proc/net/tcp6; do
    [[ -r $f ]] || continue
    # sl local rem st queues timer retransmits uid timeout inode
    awk -v p="$port_hex" 'NR > 1 { split($2, at, ":"); if (at[2] == p) print $4, at[1], $10 }' "$f"
  done
}

# port_listener <port> [address]: true when a socket listens on the port
# where a server binding that IPv4 address would (the address itself or every
# address; any address when none is given or it is no IPv4 address).
port_listener() {
  local a b c d mine=""
  if [[ ${2:-} =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)\.([0-9]+)$ && $2 != 0.0.0.0 ]]; then
    # /proc writes an IPv4 address as one number in the machine's byte order.
    a=${BASH_REMATCH[1]} b=${BASH_REMATCH[2]} c=${BASH_REMATCH[3]} d=${BASH_REMATCH[4]}
    printf -v mine '%02X%02X%02X%02X' "$d" "$c" "$b" "$a"
  fi
  port_rows "$1" | awk -v mine="$mine" '
    $1 == "0A" && (mine == "" || $2 == mine || $2 == "00000000" || $2 == "00000000000000000000000000000000" ||
                   $2 == "0000000000000000FFFF0000" mine) { found = 1 }
    END { exit !found }'
}

# port_connections <port>: the states of the connections that hold the port
# as their own (a client's that took it as its source port, say), one per line
# as ss names them: none listens there, yet the system keeps a server from taking it until
# they are let go, about a minute after they close.
port_connections() {
  port_rows "$1" | awk 'BEGIN {
      n = split("01 ESTAB 02 SYN-SENT 03 SYN-RECV 04 FIN-WAIT-1 05 FIN-WAIT-2 06 TIME-WAIT 07 CLOSE 08 CLOSE-WAIT 09 LAST-ACK 0B CLOSING", w)
      for (i = 1; i < n; i += 2) name[w[i]] = w[i + 1]
    }
    $1 != "0A" { print ($1 in name) ? name[$1] : $1 }'
}

# pid_listens <pid> <port>: true when that process holds a listening socket on the port.
pid_listens() {
  local inode fds
  fds=$(ls -l "/proc/$1/fd" 2>/dev/null) || return 1
  for inode in $(port_rows "$2" | awk '$1 == "0A" { print $3 }'); do
    grep -qF "socket:[$inode]" <<<"$fds" && return 0
  done
  return 1
}
