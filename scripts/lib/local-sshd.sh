# A private OpenSSH sshd on a free loopback port with throwaway keys, for the scripts that show or
# test pelk against a real server (scripts/demo, scripts/test-windows-e2e). Source it, then call
#   local_sshd_start FOLDER
# which writes the keys and the config into FOLDER, starts sshd in the background and returns once
# the server says it listens. It sets local_sshd_port, local_sshd_pid and local_sshd_user_key.
# local_sshd_stop ends that server.

source "$(dirname "${BASH_SOURCE[0]}")/wait-for-start.sh"

local_sshd_start() {
  local dir=$1 attempt
  ssh-keygen -q -t ed25519 -N '' -C demo-host -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C demo-user -f "$dir/user_key"
  local_sshd_user_key="$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  chmod 600 "$dir/authorized_keys"
  [ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd
  # A port picked free may be taken by another program before sshd binds it: then another port,
  # and only for that failure.
  for attempt in 1 2 3 4 5 6 7 8; do
    local_sshd_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$dir/sshd_config" <<CFG
ListenAddress 127.0.0.1:$local_sshd_port
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
Subsystem sftp internal-sftp
SetEnv SHLVL=1
CFG
    /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
    local_sshd_pid=$!
    # Its own log line says it listens: an answer on the port could come from another server that
    # took the same port first.
    if wait_for_start "$local_sshd_pid" "$dir/sshd.log" 60 sshd \
      grep -q "Server listening on 127.0.0.1 port $local_sshd_port" "$dir/sshd.log" 2>/dev/null; then
      return 0
    fi
    local_sshd_stop
    grep -q "Address already in use" "$dir/sshd.log" || break
  done
  echo "sshd did not start:" >&2
  cat "$dir/sshd.log" >&2
  return 1
}

local_sshd_stop() {
  [ -n "${local_sshd_pid:-}" ] && kill "$local_sshd_pid" 2>/dev/null || true
  local_sshd_pid=""
}
