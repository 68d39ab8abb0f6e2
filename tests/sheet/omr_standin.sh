#!/bin/sh
# Stands in for the Audiveris launcher in tests: called as
#   omr_standin.sh -batch -transcribe -export -output DIR FILE
# ARVOLIN_OMR_STANDIN_MODE chooses what it does; ARVOLIN_OMR_STANDIN_LOG (when set) gets one line per
# argument and a line "--" per run, so a test sees whether recognition ran and with what.
#   mxl        copies ARVOLIN_OMR_STANDIN_SCORE to DIR/book/<name>.mxl (a subfolder)
#   xml        copies ARVOLIN_OMR_STANDIN_SCORE to DIR/<name>.xml
#   two        DIR/a.mxl modified 2021, DIR/b.xml modified 2020 (the newest sorts first)
#   two_equal  DIR/a.mxl and DIR/b.xml with the same modification time
#   none       writes nothing, exits 0
#   exit3      exits 3 silently
#   lines10    prints 10 lines, exits 1
#   badutf8    prints bytes that are not UTF-8, exits 1
#   hang       starts a grandchild (pid in ARVOLIN_OMR_STANDIN_PIDFILE), prints a line, sleeps
#   orphan     starts a grandchild that ignores SIGTERM and holds no output open (pid in
#              ARVOLIN_OMR_STANDIN_PIDFILE), then does what "xml" does and exits 0
#   stubborn   ignores SIGTERM, starts a grandchild that ignores it too, writes "its pid and the
#              grandchild's" to ARVOLIN_OMR_STANDIN_PIDFILE, and sleeps
if [ -n "$ARVOLIN_OMR_STANDIN_LOG" ]; then
  printf '%s\n' "$0" "$@" -- >> "$ARVOLIN_OMR_STANDIN_LOG"
fi
out=$5
file=$6
name=$(basename "$file")
name=${name%.*}
case "$ARVOLIN_OMR_STANDIN_MODE" in
  mxl)
    mkdir -p "$out/book" && cp "$ARVOLIN_OMR_STANDIN_SCORE" "$out/book/$name.mxl" ;;
  xml)
    cp "$ARVOLIN_OMR_STANDIN_SCORE" "$out/$name.xml" ;;
  two)
    cp "$ARVOLIN_OMR_STANDIN_SCORE" "$out/a.mxl" && cp "$ARVOLIN_OMR_STANDIN_SCORE" "$out/b.xml"
    touch -m -d '2021-01-01 00:00:00' "$out/a.mxl"
    touch -m -d '2020-01-01 00:00:00' "$out/b.xml" ;;
  two_equal)
    cp "$ARVOLIN_OMR_STANDIN_SCORE" "$out/a.mxl" && cp "$ARVOLIN_OMR_STANDIN_SCORE" "$out/b.xml"
    touch -m -d '2021-01-01 00:00:00' "$out/a.mxl" "$out/b.xml" ;;
  none)
    ;;
  exit3)
    exit 3 ;;
  lines10)
    for i in 1 2 3 4 5 6 7 8 9 10; do echo "line $i"; done
    exit 1 ;;
  badutf8)
    printf 'bad \377\376 bytes\n'
    exit 1 ;;
  hang)
    sleep 600 &
    echo $! > "$ARVOLIN_OMR_STANDIN_PIDFILE"
    echo "recognizing"
    sleep 600 ;;
  orphan)
    (trap '' TERM; exec sleep 600) > /dev/null 2>&1 < /dev/null &
    echo $! > "$ARVOLIN_OMR_STANDIN_PIDFILE"
    cp "$ARVOLIN_OMR_STANDIN_SCORE" "$out/$name.xml" ;;
  stubborn)
    trap '' TERM
    sleep 600 < /dev/null &
    echo "$$ $!" > "$ARVOLIN_OMR_STANDIN_PIDFILE.part" && mv "$ARVOLIN_OMR_STANDIN_PIDFILE.part" "$ARVOLIN_OMR_STANDIN_PIDFILE"
    echo "recognizing"
    sleep 600 ;;
  *)
    echo "unknown stand-in mode: $ARVOLIN_OMR_STANDIN_MODE" >&2
    exit 2 ;;
esac
