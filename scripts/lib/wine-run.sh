# Runs pelk.exe under wine64 in a Wine prefix of the caller's own, for the scripts that show or
# test it end to end (scripts/demo --windows, scripts/test-windows-e2e). Source it after
# scripts/deps/lib.sh, then call
#   wine_run_start FOLDER
# which copies the cached prefix into FOLDER/prefix (a few seconds; a `wineserver -k` of another
# run on the shared prefix would end this run's daemon and client mid-way) and keeps one server up
# for the run. PELK_WINDOWS_E2E_PREFIX names a prefix to use as it stands instead. It exports
# WINEPREFIX and WINEDEBUG and sets wine (the loader). wine_run_stop stops a server it started.
# wine_path_w PATH... prints each path as the program sees it (Z:\...), one a line.

wine_run_start() {
  local dir=$1 status=0
  export WINEPREFIX WINEDEBUG=-all
  wine=$(deps_wine64)
  wine_run_server="$(dirname "$wine")/wineserver"
  [ -x "$wine_run_server" ] || wine_run_server=wineserver
  if [ -n "${PELK_WINDOWS_E2E_PREFIX:-}" ]; then
    WINEPREFIX=$PELK_WINDOWS_E2E_PREFIX
  else
    deps_wine_prepare
    WINEPREFIX="$dir/prefix"
    cp -a --reflink=auto "$(deps_wine_prefix)" "$WINEPREFIX"
  fi
  # Exit 2: a server is already up for this prefix, and the run uses it.
  wine_run_started=0
  "$wine_run_server" -p || status=$?
  case "$status" in
    0) wine_run_started=1 ;;
    2) ;;
    *) echo "wineserver -p failed ($status)" >&2; return 1 ;;
  esac
  # The first program in a prefix starts Wine's own services, which keep its standard output
  # and error open until the server ends: a first program of the caller's, read through a pipe,
  # would not see that pipe close.
  "$wine" winepath.exe -w / </dev/null >/dev/null 2>&1 || true
}

wine_run_stop() {
  # The caller may remove the prefix next: the server is stopped, and gone, first.
  if ((${wine_run_started:-0})); then
    "$wine_run_server" -k 2>/dev/null || true
    "$wine_run_server" -w 2>/dev/null || true
  fi
  wine_run_started=0
}

wine_path_w() {
  "$wine" winepath.exe -w "$@" | tr -d '\r'
}
