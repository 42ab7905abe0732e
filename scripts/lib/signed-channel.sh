# A throwaway signed update channel for the scripts that test pelk's self-update end to end
# (scripts/test-windows-e2e): an Ed25519 key made for the run with the openssl command, manifests
# signed with it, and tests/support/update_channel_server.py serving them on 127.0.0.1. Source it
# after setting signed_channel_deadline (seconds), then call
#   signed_channel_start FOLDER
# which writes the key into FOLDER, starts the server and returns once it printed its port. It sets
# signed_channel_url ("http://127.0.0.1:PORT") and signed_channel_keys ("kid:base64url key"), the
# values of PELK_UPDATE_URL and PELK_UPDATE_KEYS.
#   signed_channel_publish PLATFORM VERSION DISPLAY ISSUED NAME FILE [NAME FILE...]
# publishes one release on the stable channel: each FILE served as {md5}.dat, and the signed
# manifest. signed_channel_stop ends the server.

source "$(dirname "${BASH_SOURCE[0]}")/wait-for-start.sh"

signed_channel_start() {
  local dir=$1
  signed_channel_dir=$dir
  openssl genpkey -algorithm ed25519 -out "$dir/channel_key.pem" 2>/dev/null
  # The raw public key is the last 32 bytes of its DER form.
  signed_channel_keys="t0001e:$(openssl pkey -in "$dir/channel_key.pem" -pubout -outform DER | tail -c 32 |
    python3 -c 'import base64, sys; print(base64.urlsafe_b64encode(sys.stdin.buffer.read()).decode().rstrip("="))')"
  mkdir -p "$dir/root"
  python3 "$PWD/tests/support/update_channel_server.py" "$dir/root" >"$dir/channel_port" 2>"$dir/channel.log" &
  signed_channel_pid=$!
  # The server prints its port once it listens.
  wait_for_start "$signed_channel_pid" "$dir/channel.log" "$signed_channel_deadline" \
    "the update channel server" test -s "$dir/channel_port"
  signed_channel_url="http://127.0.0.1:$(head -1 "$dir/channel_port")"
}

signed_channel_publish() {
  local platform=$1 version=$2 display=$3 issued=$4
  shift 4
  local folder="$signed_channel_dir/root/updates/stable/$platform"
  mkdir -p "$folder"
  python3 - "$folder" "$platform" "$version" "$display" "$issued" "$@" <<'PY'
import hashlib, json, os, shutil, sys
folder, platform, version, display, issued = sys.argv[1:6]
pairs = sys.argv[6:]
files = []
for name, path in zip(pairs[0::2], pairs[1::2]):
    data = open(path, "rb").read()
    md5 = hashlib.md5(data).hexdigest()
    shutil.copyfile(path, os.path.join(folder, md5 + ".dat"))
    files.append({"name": name, "sha256": hashlib.sha256(data).hexdigest(), "md5": md5, "size": len(data)})
payload = {"schema": 1, "product": "pelk", "channel": "stable", "target": platform, "epoch": 0,
           "version": version, "display": display, "issued": issued, "expires": "2099-01-01T00:00:00Z",
           "rollout": 100, "paused": False, "files": files, "notes": {"en": ["a test release"]}}
with open(os.path.join(folder, "payload.json"), "wb") as f:
    f.write(json.dumps(payload, separators=(",", ":")).encode())
PY
  openssl pkeyutl -sign -rawin -inkey "$signed_channel_dir/channel_key.pem" -in "$folder/payload.json" \
    -out "$folder/payload.sig"
  python3 - "$folder" "${signed_channel_keys%%:*}" <<'PY'
import base64, json, os, sys
folder, kid = sys.argv[1:3]
b64 = lambda b: base64.urlsafe_b64encode(b).decode().rstrip("=")
payload = open(os.path.join(folder, "payload.json"), "rb").read()
sig = open(os.path.join(folder, "payload.sig"), "rb").read()
body = {"signed": b64(payload), "signatures": [{"kid": kid, "sig": b64(sig)}]}
tmp = os.path.join(folder, "manifest.json.tmp")
with open(tmp, "w") as f:
    json.dump(body, f, separators=(",", ":"))
os.replace(tmp, os.path.join(folder, "manifest.json"))
PY
}

signed_channel_stop() {
  [ -n "${signed_channel_pid:-}" ] && kill "$signed_channel_pid" 2>/dev/null || true
  signed_channel_pid=""
}
