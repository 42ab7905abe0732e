# Shared by the dependency scripts: where the cache lives, which version is pinned, and how a
# Debian source package is fetched without touching the machine's own apt state.
#
# Cache layout ($PELK_DEPS_DIR, else ${XDG_CACHE_HOME:-~/.cache}/pelk-deps):
#   apt/                         private apt configuration, package lists and caches
#   src/NAME-VERSION/            the unpacked source package (Debian's patches applied), shared by
#                                every platform's build
#   NAME-VERSION-PLATFORM/       one finished build (an install prefix); pelk-dep.txt inside is
#                                written last and marks it complete
#   build/                       work folders, removed after each build
#   lock                         held while something is built
# VERSION is the Debian version without its epoch; PLATFORM is linux-x86_64 (or windows-x86_64).

deps_root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
deps_dir="${PELK_DEPS_DIR:-${XDG_CACHE_HOME:-${HOME:?set HOME, XDG_CACHE_HOME or PELK_DEPS_DIR}/.cache}/pelk-deps}"
deps_suite="${PELK_DEPS_SUITE:-sid}"

deps_note() { echo "setup: $*" >&2; }
deps_die() { echo "setup: $*" >&2; exit 1; }

# Field N (2: version, 3: series) of NAME's line in the versions file.
deps_pin_field() {
  awk -v name="$1" -v field="$2" '$1 == name { print $field; found = 1 } END { exit !found }' \
    "$deps_root/versions" || deps_die "no pinned version for $1 in scripts/deps/versions"
}

# A Debian version as a folder name: no epoch.
deps_folder_version() { echo "${1#*:}"; }

# The upstream part of a Debian version: no epoch, no Debian revision.
deps_upstream_version() {
  local v="${1#*:}"
  echo "${v%-*}"
}

deps_platform() { echo "linux-$(uname -m)"; }

# The install prefix of NAME's pinned version for PLATFORM.
deps_prefix() {
  echo "$deps_dir/$1-$(deps_folder_version "$(deps_pin_field "$1" 2)")-$2"
}

deps_is_built() { [ -f "$1/pelk-dep.txt" ]; }

# --- private apt -------------------------------------------------------------------------------

deps_apt_dir="$deps_dir/apt"
deps_apt_opts=(
  -o "Dir::Etc::sourcelist=$deps_apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=$deps_apt_dir/sources.list.d"
  -o "Dir::State::Lists=$deps_apt_dir/lists"
  -o "Dir::Cache=$deps_apt_dir/cache"
  -o "APT::Sandbox::User=$(id -un)"
  -o "Acquire::Retries=3"
)

# The Debian archive this machine installs from: "URI KEYRING" of its first deb entry for the
# release's own suite (not -security or -updates), from one-line or deb822 sources.
deps_machine_mirror() {
  local codename=""
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  local files=()
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  local found=""
  for f in "${files[@]}"; do
    case "$f" in
      *.sources)
        found=$(awk -v suite="$codename" '
          function flush() {
            if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && enabled != "no" && uri != "")
              { print uri, (keyring == "" ? "-" : keyring); done = 1; exit }
            types = suites = uri = keyring = enabled = ""
          }
          /^[ \t]*$/ { flush(); next }
          /^#/ { next }
          tolower($1) == "types:" { $1 = ""; types = substr($0, 2) }
          tolower($1) == "suites:" { $1 = ""; suites = substr($0, 2) }
          tolower($1) == "uris:" { uri = $2 }
          tolower($1) == "signed-by:" { keyring = $2 }
          tolower($1) == "enabled:" { enabled = tolower($2) }
          END { if (!done) flush() }' "$f")
        ;;
      *)
        found=$(awk -v suite="$codename" '
          $1 == "deb" {
            keyring = "-"; i = 2
            if ($2 ~ /^\[/) {
              for (; i <= NF; i++) {
                if ($i ~ /^\[?signed-by=/) { k = $i; sub(/^\[?signed-by=/, "", k); sub(/\]$/, "", k); keyring = k }
                if ($i ~ /\]$/) { i++; break }
              }
            }
            if ($(i + 1) == suite) { print $i, keyring; exit }
          }' "$f")
        ;;
    esac
    [ -n "$found" ] && break
  done
  [ -n "$found" ] || found="http://deb.debian.org/debian -"
  echo "$found"
}

# Writes the private deb-src list for the unstable suite and refreshes its index when it is
# missing or older than a day. The machine's own sources, lists and caches stay as they were.
deps_apt_prepare() {
  mkdir -p "$deps_apt_dir/sources.list.d" "$deps_apt_dir/lists/partial" "$deps_apt_dir/cache/archives/partial"
  local uri keyring
  read -r uri keyring <<<"$(deps_machine_mirror)"
  [ "$keyring" = "-" ] && keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local line="deb-src [signed-by=$keyring] $uri $deps_suite main"
  local list="$deps_apt_dir/sources.list"
  if [ ! -f "$list" ] || [ "$(cat "$list")" != "$line" ]; then
    echo "$line" >"$list"
    rm -f "$deps_apt_dir/lists/"*Sources* "$deps_apt_dir/lists/"*Release*
  fi
  if [ -z "$(find "$deps_apt_dir/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 2>/dev/null)" ]; then
    deps_note "reading the source index of $uri $deps_suite"
    apt-get "${deps_apt_opts[@]}" -qq update >&2 || deps_die "apt-get update of the private source list failed"
  fi
}

# Versions of source package NAME the index offers, newest first.
deps_apt_versions() {
  apt-cache "${deps_apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u | sort -r -V
}

# Fetches and unpacks source package NAME, the pinned version or, when the mirror no longer has
# it, the newest one of the pinned upstream series. Prints the Debian version it unpacked.
deps_fetch_source() {
  local name="$1" pinned series
  pinned=$(deps_pin_field "$name" 2)
  series=$(deps_pin_field "$name" 3)
  local tree="$deps_dir/src/$name-$(deps_folder_version "$pinned")"
  if [ -f "$tree/.pelk-unpacked" ]; then
    echo "$pinned"
    return
  fi
  deps_apt_prepare
  local candidates=("$pinned") v
  while read -r v; do
    [ "$v" = "$pinned" ] && continue
    case "$(deps_upstream_version "$v")" in "$series"*) candidates+=("$v") ;; esac
  done < <(deps_apt_versions "$name")
  local download="$deps_dir/src/download.$$"
  rm -rf "$deps_dir"/src/download.*  # an interrupted run's; callers hold the lock
  for v in "${candidates[@]}"; do
    tree="$deps_dir/src/$name-$(deps_folder_version "$v")"
    if [ -f "$tree/.pelk-unpacked" ]; then
      echo "$v"
      return
    fi
    rm -rf "$download" && mkdir -p "$download"
    if (cd "$download" && apt-get "${deps_apt_opts[@]}" -qq source --download-only "$name=$v" >/dev/null 2>&1); then
      [ "$v" = "$pinned" ] || deps_note "$name $pinned is not on the mirror; using $v (update scripts/deps/versions)"
      rm -rf "$tree"
      # apt checked every file against the signed index; dpkg-source applies Debian's patches.
      dpkg-source --no-check -x "$download"/*.dsc "$tree" >/dev/null || deps_die "unpacking $name $v failed"
      touch "$tree/.pelk-unpacked"
      # dpkg-source leaves a copy of the upstream tarball beside the tree.
      rm -rf "$download" "$deps_dir/src/${name}_"*.orig.tar.*
      echo "$v"
      return
    fi
    deps_note "$name $v could not be downloaded"
  done
  rm -rf "$download"
  deps_die "no $name source package of series $series could be downloaded from $deps_suite"
}

# Builds NAME for PLATFORM with scripts/deps/NAME-PLATFORM.sh unless the cache has it. The recipe
# defines deps_recipe, which gets: source tree, work folder, final prefix, staging folder.
deps_build() {
  local name="$1" platform="$2"
  local prefix
  prefix=$(deps_prefix "$name" "$platform")
  deps_is_built "$prefix" && return 0
  mkdir -p "$deps_dir/src" "$deps_dir/build"
  exec 9>"$deps_dir/lock"
  flock 9
  if deps_is_built "$prefix"; then
    exec 9>&-
    return 0
  fi
  local started=$SECONDS
  local version
  version=$(deps_fetch_source "$name") || exit 1
  local src="$deps_dir/src/$name-$(deps_folder_version "$version")"
  local final="$deps_dir/$name-$(deps_folder_version "$version")-$platform"
  if ! deps_is_built "$final"; then
    deps_note "building $name $version for $platform into $final"
    local work="$deps_dir/build/$name-$(deps_folder_version "$version")-$platform"
    local stage="$final.tmp.$$"
    # Left-overs of an interrupted build; the lock keeps other builds out.
    rm -rf "$work" "$final" "$final".tmp.*
    mkdir -p "$work" "$stage"
    # shellcheck source=/dev/null
    source "$deps_root/$name-$platform.sh"
    deps_recipe "$src" "$work" "$final" "$stage" || deps_die "building $name $version failed (work folder: $work)"
    printf 'name=%s\nversion=%s\nplatform=%s\nbuilt=%s\n' "$name" "$version" "$platform" "$(date -u +%FT%TZ)" \
      >"$stage/pelk-dep.txt"
    mv "$stage" "$final"
    rm -rf "$work"
  fi
  # A substitute version stands under the pinned name too, so the build finds it.
  [ "$final" = "$prefix" ] || ln -sfn "$(basename "$final")" "$prefix"
  deps_note "$name $version ready in $((SECONDS - started)) s"
  exec 9>&-
}
