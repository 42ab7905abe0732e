#include "engine/transfer/sudo_source_scripts.h"

#include <fmt/format.h>

#include "core/text/shell_quote.h"
#include "engine/files/file_helpers.h"

namespace pelk::transfer {
namespace {

// Leads the links named after its first five arguments: the folder of copies ($1), the source's
// folder as it resolves ($2) and its staged copy's ($3), the staged folder the links were found in
// ($4) and the source path it was copied from ($5). A place is inside another when its path with a
// slash added starts with the other's without its own (so "/" holds everything). A copy of a place
// that holds the source or an earlier copy's place leads those parts to their copies instead, so
// that one place has one copy and a loop through it is seen as one. A folder whose entry is led
// elsewhere keeps the time of the folder it copies.
constexpr const char* kLeadLinks =
    "x=$1; r=$2; s=$3; a=$4; ar=$5; shift 5; rt=${r%/}; "
    // lead COPY PLACE REST TO: COPY (of PLACE) holds at REST (a path starting with a slash) what is
    // copied elsewhere, at TO: that part becomes a link there, its folder keeping its time.
    "lead() { rm -rf -- \"$1$3\" && ln -s -- \"$4\" \"$1$3\" && { touch -r \"$2${3%/*}\" -- \"$1${3%/*}\" 2>/dev/null; :; }; }; "
    "for l do real=${ar%/}${l#\"$a\"}; "
    "if [ -e \"$real\" ]; then "
    "t=$(readlink -f -- \"$real\" 2>/dev/null) || t=$(realpath -- \"$real\" 2>/dev/null) || t=; "
    "if [ -z \"$t\" ] && [ -d \"$real\" ]; then t=$(cd -P -- \"$real\" && pwd -P) || t=; fi; "
    "[ -n \"$t\" ] || continue; n=; "
    "case $t/ in \"$rt\"/*) n=$s${t#\"$rt\"} ;; esac; j=1; "
    "while [ -z \"$n\" ] && { [ -e \"$x/$j\" ] || [ -L \"$x/$j\" ]; }; do "
    "IFS= read -r p < \"$x/.$j\" || exit 1; case $t/ in \"${p%/}\"/*) n=$x/$j${t#\"${p%/}\"} ;; esac; j=$((j+1)); done; "
    "if [ -z \"$n\" ]; then cp -RPp -- \"$t\" \"$x/$j\" && printf '%s\\n' \"$t\" > \"$x/.$j\" || exit 1; tt=${t%/}; "
    "case $rt/ in \"$tt\"/*) lead \"$x/$j\" \"$tt\" \"${rt#\"$tt\"}\" \"$s\" || exit 1 ;; esac; "
    "k=1; while [ \"$k\" -lt \"$j\" ]; do IFS= read -r p < \"$x/.$k\" || exit 1; "
    "case ${p%/}/ in \"$tt\"/*) lead \"$x/$j\" \"$tt\" \"${p#\"$tt\"}\" \"$x/$k\" || exit 1 ;; esac; "
    "k=$((k+1)); done; n=$x/$j; fi; "
    "else n=$x/.gone; fi; "
    "rm -f -- \"$l\" && ln -s -- \"$n\" \"$l\" || exit 1; touch -r \"${real%/*}\" -- \"${l%/*}\" 2>/dev/null || :; done";

}  // namespace

std::string lead_links_script(const std::string& source, const std::string& staged, const std::string& outside) {
  const std::string src = script_path(source);
  const std::string copy = script_path(staged);
  const std::string out = script_path(outside);
  // The tree's links first, then those of each copy made for them, including the copies those
  // make in turn, until no copy is left whose links were not led.
  return fmt::format(
      "{{ mkdir -m 700 -- {2} && x=$(cd -P -- {2} && pwd -P); }} && "
      "{{ if r=$(cd -P -- {0} 2>/dev/null && pwd -P) && [ -d {1} ] && [ ! -L {1} ]; then "
      "s=$(cd -P -- {1} && pwd -P) && ok=1 && a={1} && ar=$r && i=0 && "
      "while [ -n \"$ok\" ]; do find \"$a\" -type l -exec sh -c {3} sh \"$x\" \"$r\" \"$s\" \"$a\" \"$ar\" {{}} + || "
      "{{ ok=; break; }}; i=$((i+1)); {{ [ -e \"$x/$i\" ] || [ -L \"$x/$i\" ]; }} || break; a=$x/$i; "
      "IFS= read -r ar < \"$x/.$i\" || {{ ok=; break; }}; done && [ -n \"$ok\" ]; fi; }}",
      src, copy, out, shell_quote(kLeadLinks));
}

std::string hand_over_script(const std::vector<std::string>& roots, const std::string& slot, std::uint32_t uid,
                             std::uint32_t gid) {
  std::string q;
  for (const auto& root : roots) q += (q.empty() ? "" : " ") + script_path(root);
  const std::string setuid = script_path(slot + "-setuid");
  const std::string setgid = script_path(slot + "-setgid");
  const std::string no_read = script_path(slot + "-r");
  const std::string no_write = script_path(slot + "-w");
  const std::string no_search = script_path(slot + "-x");
  return fmt::format(
      "find {0} ! -type l -perm -4000 -print0 > {1} && find {0} ! -type l -perm -2000 -print0 > {2} && "
      "chown -R {3}:{4} {0} && {{ [ ! -s {1} ] || xargs -0 chmod u+s < {1}; }} && "
      "{{ [ ! -s {2} ] || xargs -0 chmod g+s < {2}; }} && rm -f -- {1} {2} && "
      "find {0} ! -type l ! -perm -400 -print0 > {5} && find {0} -type d ! -perm -200 -print0 > {6} && "
      "find {0} -type d ! -perm -100 -print0 > {7} && {{ [ ! -s {5} ] || xargs -0 chmod u+r < {5}; }} && "
      "{{ [ ! -s {6} ] || xargs -0 chmod u+w < {6}; }} && {{ [ ! -s {7} ] || xargs -0 chmod u+x < {7}; }} && "
      "printf 'r\\0' && cat {5} && printf 'w\\0' && cat {6} && printf 'x\\0' && cat {7} && rm -f -- {5} {6} {7}",
      q, setuid, setgid, uid, gid, no_read, no_write, no_search);
}

}  // namespace pelk::transfer
