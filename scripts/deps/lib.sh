# Shared by the dependency scripts: where the cache lives, which version is pinned, and how a
# Debian source package is fetched without touching the machine's own apt state.
#
# Cache layout ($PELK_DEPS_DIR, else ${XDG_CACHE_HOME:-~/.cache}/pelk-deps):
#   apt/                         private apt configuration, package lists and caches
#   src/NAME-VERSION/            the unpacked source package (Debian's patches applied), shared by
#                                every platform's build
#   NAME-VERSION[+rN]-PLATFORM/  one finished build (an install prefix); pelk-dep.txt inside is
#                                written last and marks it complete; +rN when the recipe says
#                                "# revision: N" (a changed recipe builds anew beside the old one)
#   build/                       work folders, removed after each build
#   lock                         held while something is built
#   wine-VERSION/                the Wine prefix the Windows tests run in (made once by setup)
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

# Where NAME's source comes from: a Debian suite (the versions file's fourth field, else
# $deps_suite), or "host:PACKAGE" for files taken from a Debian package installed on this machine.
deps_pin_origin() {
  awk -v name="$1" -v def="$deps_suite" '$1 == name { print ($4 == "" ? def : $4); exit }' "$deps_root/versions"
}

# The Debian suites the versions file fetches sources from, one a line.
deps_pinned_suites() {
  awk -v def="$deps_suite" '!/^#/ && NF >= 3 { s = ($4 == "" ? def : $4); if (s !~ /^host:/ && !seen[s]++) print s }' \
    "$deps_root/versions"
}

# A Debian version as a folder name: no epoch.
deps_folder_version() { echo "${1#*:}"; }

# The upstream part of a Debian version: no epoch, no Debian revision.
deps_upstream_version() {
  local v="${1#*:}"
  echo "${v%-*}"
}

deps_platform() { echo "linux-$(uname -m)"; }

# "+rN" when NAME's recipe for PLATFORM has a line "# revision: N", else nothing: a recipe whose
# options changed names a new folder, so a cache built by the old recipe is not taken for it.
deps_recipe_revision() {
  local recipe="$deps_root/$1-$2.sh"
  [ -f "$recipe" ] || return 0
  awk '/^# revision: [0-9]+$/ { print "+r" $3; exit }' "$recipe"
}

# The install prefix of NAME's pinned version for PLATFORM.
deps_prefix() {
  echo "$deps_dir/$1-$(deps_folder_version "$(deps_pin_field "$1" 2)")$(deps_recipe_revision "$1" "$2")-$2"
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

# The Debian archive this machine installs from: "URI KEYRING" of its first deb entry for SUITE
# (default: the release's own suite, not -security or -updates), from one-line or deb822 sources.
deps_machine_mirror() {
  local codename="${1:-}"
  [ -n "$codename" ] || codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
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

# "URI KEYRING" to fetch SUITE's sources from: a security suite lives in its own archive (the
# machine's security entry, else Debian's); every other suite on the machine's main mirror.
deps_suite_mirror() {
  case "$1" in
    *-security)
      local release
      release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
      local found
      found=$(deps_machine_mirror "$release-security")
      case "$found" in
        "http://deb.debian.org/debian "*) echo "http://deb.debian.org/debian-security -" ;;
        *) echo "$found" ;;
      esac
      ;;
    *) deps_machine_mirror ;;
  esac
}

# Writes the private deb-src list for the suites the versions file names and refreshes its index
# when it is missing or older than a day. The machine's own sources, lists and caches stay as they
# were.
deps_apt_prepare() {
  mkdir -p "$deps_apt_dir/sources.list.d" "$deps_apt_dir/lists/partial" "$deps_apt_dir/cache/archives/partial"
  local lines="" suite uri keyring
  while read -r suite; do
    read -r uri keyring <<<"$(deps_suite_mirror "$suite")"
    [ "$keyring" = "-" ] && keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    lines+="deb-src [signed-by=$keyring] $uri $suite main"$'\n'
  done < <(deps_pinned_suites)
  lines="${lines%$'\n'}"
  local list="$deps_apt_dir/sources.list"
  if [ ! -f "$list" ] || [ "$(cat "$list")" != "$lines" ]; then
    echo "$lines" >"$list"
    rm -f "$deps_apt_dir/lists/"*Sources* "$deps_apt_dir/lists/"*Release*
  fi
  if [ -z "$(find "$deps_apt_dir/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 2>/dev/null)" ]; then
    deps_note "reading the source index of $(deps_pinned_suites | tr '\n' ' ')"
    apt-get "${deps_apt_opts[@]}" -qq update >&2 || deps_die "apt-get update of the private source list failed"
  fi
}

# Versions of source package NAME the index offers, newest first.
deps_apt_versions() {
  apt-cache "${deps_apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u | sort -r -V
}

# The version of the installed Debian package NAME's files are copied from: the pinned one or,
# when the machine has another of the pinned upstream series, that one. Prints the Debian version.
deps_host_version() {
  local name="$1" package pinned series v
  package=$(deps_pin_origin "$name")
  package="${package#host:}"
  pinned=$(deps_pin_field "$name" 2)
  series=$(deps_pin_field "$name" 3)
  v=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null) || v=""
  [ -n "$v" ] || deps_die "$package is not installed (scripts/setup installs it)"
  if [ "$v" != "$pinned" ]; then
    case "$(deps_upstream_version "$v")" in
      "$series"*) deps_note "$name $pinned is not installed; using $package $v (update scripts/deps/versions)" ;;
      *) deps_die "$package $v is installed, but $name is pinned to $pinned (series $series)" ;;
    esac
  fi
  echo "$v"
}

# Fetches and unpacks source package NAME, the pinned version or, when the mirror no longer has
# it, the newest one of the pinned upstream series. Prints the Debian version it unpacked.
deps_fetch_source() {
  local name="$1" pinned series
  pinned=$(deps_pin_field "$name" 2)
  series=$(deps_pin_field "$name" 3)
  case "$(deps_pin_origin "$name")" in
    host:*) deps_host_version "$name"; return ;;
  esac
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
  deps_die "no $name source package of series $series could be downloaded from $(deps_pinned_suites | tr '\n' ' ')"
}

# Builds NAME for PLATFORM with scripts/deps/NAME-PLATFORM.sh unless the cache has it. The recipe
# defines deps_recipe, which gets: source tree (empty for a host package's files), work folder,
# final prefix, staging folder. A recipe line "# needs: NAME..." names builds it uses (scripts/deps/build
# makes them first).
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
  # Files taken from an installed package have no source tree: the recipe copies them.
  local src="$deps_dir/src/$name-$(deps_folder_version "$version")"
  case "$(deps_pin_origin "$name")" in host:*) src="" ;; esac
  local revision
  revision=$(deps_recipe_revision "$name" "$platform")
  local final="$deps_dir/$name-$(deps_folder_version "$version")$revision-$platform"
  if ! deps_is_built "$final"; then
    deps_note "building $name $version$revision for $platform into $final"
    local work="$deps_dir/build/$name-$(deps_folder_version "$version")$revision-$platform"
    local stage="$final.tmp.$$"
    # Left-overs of an interrupted build; the lock keeps other builds out.
    rm -rf "$work" "$final" "$final".tmp.*
    mkdir -p "$work" "$stage"
    # shellcheck source=/dev/null
    source "$deps_root/$name-$platform.sh"
    local build_started=$SECONDS
    deps_recipe "$src" "$work" "$final" "$stage" || deps_die "building $name $version failed (work folder: $work)"
    deps_note "$name $version built in $((SECONDS - build_started)) s ($(deps_jobs) jobs)"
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

# --- recipes' helpers --------------------------------------------------------------------------

# Names of the versions file (in its order) that have a recipe for PLATFORM.
deps_platform_names() {
  local name
  awk '!/^#/ && NF >= 3 { print $1 }' "$deps_root/versions" | while read -r name; do
    [ -f "$deps_root/$name-$1.sh" ] && echo "$name"
  done
}

# Runs a command with its output in LOG; on failure shows the log's end.
deps_logged() {
  local log="$1"
  shift
  "$@" >"$log" 2>&1 || { tail -30 "$log" >&2; return 1; }
}

deps_jobs() { echo "${PELK_JOBS:-$(nproc)}"; }

deps_mingw=x86_64-w64-mingw32

# Configures, builds and installs a CMake project for Windows with the repo's toolchain file; the
# prefixes of the named cache builds are the only place it finds libraries. Args: source, work,
# final prefix, staging, needed names (space separated), then CMake options.
deps_windows_cmake() {
  local src="$1" work="$2" final="$3" stage="$4" needs="$5" need prefixes=""
  shift 5
  for need in $needs; do
    prefixes+="${prefixes:+;}$(deps_prefix "$need" windows-x86_64)"
  done
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  deps_logged "$work/configure.log" cmake -S "$src" -B "$work/build" -G Ninja "${launcher[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$deps_root/../../cmake/toolchain-mingw64.cmake" -DPELK_DEPS_PREFIXES="$prefixes" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$final" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF "$@" &&
    deps_logged "$work/build.log" cmake --build "$work/build" -j "$(deps_jobs)" &&
    deps_logged "$work/install.log" cmake --install "$work/build" --prefix "$stage"
}

# Copies what `make install DESTDIR=...` put under the final prefix into the staging folder.
deps_take_destdir() {
  local destdir="$1" final="$2" stage="$3"
  [ -d "$destdir$final" ] || { echo "nothing was installed under $destdir$final" >&2; return 1; }
  cp -a "$destdir$final/." "$stage/"
}

# --- Wine ------------------------------------------------------------------------------------------

deps_wine64() {
  if [ -x /usr/lib/wine/wine64 ]; then echo /usr/lib/wine/wine64; else command -v wine64 || echo wine64; fi
}

# The Wine prefix the Windows programs run in, one per installed Wine version.
deps_wine_prefix() {
  local v
  v=$(dpkg-query -W -f='${Version}' wine64 2>/dev/null) || v=""
  echo "$deps_dir/wine-$(deps_folder_version "${v:-none}")"
}

# Makes the Wine prefix once (wineboot -i); pelk-dep.txt, written last, marks it complete.
deps_wine_prepare() {
  local prefix
  prefix=$(deps_wine_prefix)
  deps_is_built "$prefix" && return 0
  mkdir -p "$deps_dir"
  exec 9>"$deps_dir/lock"
  flock 9
  if ! deps_is_built "$prefix"; then
    deps_note "making the Wine prefix $prefix"
    local started=$SECONDS wine
    wine=$(deps_wine64)
    # Wine records its prefix's path when it makes it: made in place, the stamp marks it done.
    rm -rf "$prefix"
    WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i >/dev/null 2>&1 ||
      deps_die "wineboot -i failed in $prefix"
    # wineboot returns before the server has written the registry out.
    WINEPREFIX="$prefix" "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
    printf 'name=wine\nversion=%s\nbuilt=%s\n' "$(basename "$prefix")" "$(date -u +%FT%TZ)" >"$prefix/pelk-dep.txt"
    deps_note "Wine prefix ready in $((SECONDS - started)) s"
  fi
  exec 9>&-
}
