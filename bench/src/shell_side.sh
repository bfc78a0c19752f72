#!/usr/bin/env bash
# The playback side the demo had before quillhorn-playd, kept for the
# benchmark's comparison: a player script writes "PLAY FILE" into a FIFO,
# a shell loop starts the playback command for each and kills the one
# before, and socat turns "STOP" on UDP port 9515 into a line in the FIFO.
#
#   shell_side.sh FIFO COMMAND
set -euo pipefail
fifo=$1
command=$2

playback_side() {
  local playing="" line file
  exec 3<>"$fifo"
  while IFS= read -r line <&3; do
    if [ -n "$playing" ]; then
      kill "$playing" 2>/dev/null || true
    fi
    playing=""
    case $line in
      STOP) ;;
      "PLAY "*)
        file=${line#PLAY }
        if [ -f "$file" ]; then
          "$command" "$file" &
          playing=$!
        fi
        ;;
    esac
  done
}

stop_listener() {
  exec 4<>"$fifo"
  socat -u UDP4-RECV:9515,bind=127.0.0.1 STDOUT | while IFS= read -r -N 4 word; do
    [ "$word" = STOP ] && printf 'STOP\n' >&4
  done
}

stop_listener &
playback_side &
wait
