#include "engine/transfer/sudo_source_scripts.h"

#include <fmt/format.h>

#include "core/text/shell_quote.h"
#include "engine/files/file_helpers.h"
#include "engine/files/script_exit.h"
#include "engine/files/stdin_guard.h"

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

// The shadow in perl (only what its base install holds): arguments the source, the shadow, the
// owner's uid and gid, whether links keep their times, the listing's bound (0: no listing) and
// what stands where the source goes (a path here, or a file of records; either may be empty).
// kFillOne and kShadowWalk follow it in the one program.
constexpr const char* kShadowTree = R"PERL(
use strict; use Fcntl qw(O_WRONLY O_CREAT O_EXCL);
my ($src, $dst, $uid, $gid, $link_times, $list_max, $there, $there_bytes, $there_sha) = @ARGV;
my (@r, @w, @x, @dirs); my $links = 0;
umask(0);
# The records of what stands where the source goes come on standard input, taken whole and checked
# for their length (and digest, where perl has Digest::SHA) before anything is made.
my %stands; my $have_list = defined $there_bytes && $there_bytes ne '';
if ($have_list) { binmode(STDIN); my $data = '';
  while (1) { my $n = sysread(STDIN, my $buf, 1 << 20); die "standard input: $!\n" unless defined $n; last if $n == 0; $data .= $buf; }
  if (length($data) != $there_bytes) { print STDERR "PELK_SHORT " . length($data) . " $there_bytes\n"; exit 6; }
  if (eval { require Digest::SHA; 1 }) { my $sum = Digest::SHA::sha256_hex($data);
    if ($sum ne $there_sha) { print STDERR "PELK_DAMAGED $sum\n"; exit 6; } }
  my @f = split(/\0/, $data, -1); pop @f; for (my $i = 0; $i + 1 < @f; $i += 2) { $stands{$f[$i]} = $f[$i + 1]; } }
# Root's listing of a tree of folders and files alone, in the records of a host's whole-tree
# listing, within $list_max bytes: then only the shadow's top folder is made, and what the copy
# reads is filled in later. Anything else (a link, a special file, a time SFTP cannot give, a
# folder root cannot read, a tree past the bound) makes the whole shadow. A file the plan is sure to
# read is filled in at once: where $there (on this host, as root finds it there) holds no regular
# file of its size, or where the records (each "PATH\0SIZE TIME\0", the regular files standing
# where the source goes) hold none of its size and time.
my $list = ''; my @want;
sub sure_read { my ($r, $st) = @_;
  if (defined $there && $there ne '') { my @d = lstat("$there/$r"); return !(@d && -f _ && $d[7] == $st->[7]); }
  return 0 unless $have_list;
  my $v = $stands{$r}; return !(defined $v && $v eq "$st->[7] $st->[9]"); }
sub list_below { my ($s, $rel) = @_;
  opendir(my $dh, $s) or return 0; my @names = grep { $_ ne '.' && $_ ne '..' } readdir($dh); closedir($dh) or return 0;
  for my $n (@names) { my $p = "$s/$n"; my @st = lstat($p); return 0 unless @st;
    my $y = -l _ ? '' : -d _ ? 'd' : -f _ ? 'f' : ''; return 0 if $y eq '' || $st[9] < 0 || $st[9] > 0xffffffff;
    my $r = $rel eq '' ? $n : "$rel/$n";
    $list .= sprintf("%s %o %d %d %s\0", $y, $st[2] & 07777, $st[7], $st[9], $r);
    return 0 if length($list) > $list_max;
    if ($y eq 'd') { list_below($p, $r) or return 0; } elsif (sure_read($r, \@st)) { push @want, $r; } }
  return 1; }
if ($list_max > 0) { my @st = $link_times ? lstat($src) : stat($src);
  if (@st && !($link_times && -l _) && -d _ && $st[9] >= 0 && $st[9] <= 0xffffffff && list_below($src, '')) {
    mkdir($dst, 0700) or die "$dst: $!\n"; chown($uid, $gid, $dst) or die "$dst: $!\n"; my $m = $st[2] & 07777;
    unless ($m & 0400) { $m |= 0400; push @r, $dst; } unless ($m & 0200) { $m |= 0200; push @w, $dst; }
    unless ($m & 0100) { $m |= 0100; push @x, $dst; }
    chmod($m, $dst) or die "$dst: $!\n";
    my (@filled, %made);
    for my $r (@want) { my ($ok, $lacked) = fill_one($src, $dst, "/$r", $uid, $gid, \%made); next unless $ok;
      push @filled, "/$r"; push @r, "$dst/$r" if $lacked; }
    # Its time once nothing more lands in it: the walk takes it for the source's.
    utime($st[8], $st[9], $dst);
    print join('', map { "$_\0" } 'listed', 'r', @r, 'w', @w, 'x', @x, 'filled', @filled, 'list'), $list; exit 0; }
  $list = ''; }
)PERL";

// Makes, as root, the file at REL (a path below both starting with a slash) of the source SRC at
// the same path below DST with the folders above it (the login user's, 0700), the content, bits
// and times it has in the source, for the login user UID GID; MADE notes the folders there. Answers
// whether it made one (a path that names no regular file in the source is passed over) and whether
// the file lacked its owner's read bit.
constexpr const char* kFillOne = R"PERL(
sub fill_one { my ($src, $dst, $rel, $uid, $gid, $made) = @_;
  my $from = $src . $rel; my $to = $dst . $rel;
  my @st = lstat($from); return (0, 0) unless @st && -f _;
  # Made already in this run (named twice).
  if (-f $to && !-l $to) { return (1, !($st[2] & 0400)); }
  my $d = $dst; my @parts = split(m{/}, substr($rel, 1)); pop @parts;
  for my $p (@parts) { $d .= "/$p"; next if $made->{$d};
    unless (-d $d && !-l $d) { mkdir($d, 0700) or die "$d: $!\n"; chown($uid, $gid, $d) or die "$d: $!\n"; }
    $made->{$d} = 1; }
  open(my $in, '<:raw', $from) or die "$from: $!\n";
  sysopen(my $out, $to, O_WRONLY | O_CREAT | O_EXCL, 0600) or die "$to: $!\n";
  while (1) { my $n = sysread($in, my $buf, 1 << 20); die "$from: $!\n" unless defined $n; last if $n == 0;
    my $off = 0; while ($off < $n) { my $w = syswrite($out, $buf, $n - $off, $off); die "$to: $!\n" unless defined $w; $off += $w; } }
  close($out) or die "$to: $!\n"; close($in);
  my $m = $st[2] & 07777; my $lacked = !($m & 0400); $m |= 0400;
  chown($uid, $gid, $to) or die "$to: $!\n"; chmod($m, $to) or die "$to: $!\n"; utime($st[8], $st[9], $to);
  return (1, $lacked); }
)PERL";

// The rest of the shadow: the walk that makes it whole.
constexpr const char* kShadowWalk = R"PERL(
sub walk { my ($s, $d, $follow) = @_;
  my @st = $follow ? stat($s) : lstat($s); die "$s: $!\n" unless @st;
  my $link = !$follow && -l _;
  if (!$link && -d _) {
    mkdir($d, 0700) or die "$d: $!\n"; push @dirs, [$d, @st];
    opendir(my $dh, $s) or die "$s: $!\n"; my @names = grep { $_ ne '.' && $_ ne '..' } readdir($dh); closedir($dh);
    walk("$s/$_", "$d/$_", 0) for @names;
  } elsif ($link) {
    my $to = readlink($s); die "$s: $!\n" unless defined $to; symlink($to, $d) or die "$d: $!\n"; $links = 1;
    system('sh', '-c', 'touch -h -r "$1" "$2" 2>/dev/null', 'sh', $s, $d) if $link_times;
  } elsif (-f _) {
    sysopen(my $fh, $d, O_WRONLY | O_CREAT | O_EXCL, $st[2] & 07777) or die "$d: $!\n";
    truncate($fh, $st[7]) or die "$d: $!\n"; utime($st[8], $st[9], $fh); close($fh) or die "$d: $!\n";
  } else {
    require POSIX; POSIX::mkfifo($d, 0600) or die "$d: $!\n"; chmod($st[2] & 07777, $d); utime($st[8], $st[9], $d);
  }
}
walk($src, $dst, !$link_times);
for my $dir (reverse @dirs) { my ($d, @st) = @$dir; my $m = $st[2] & 07777;
  chown($uid, $gid, $d) or die "$d: $!\n";
  unless ($m & 0400) { $m |= 0400; push @r, $d; } unless ($m & 0200) { $m |= 0200; push @w, $d; }
  unless ($m & 0100) { $m |= 0100; push @x, $d; }
  chmod($m, $d) or die "$d: $!\n"; utime($st[8], $st[9], $d); }
print join('', map { "$_\0" } 'shadow', 'r', @r, 'w', @w, 'x', @x);
exit($links ? 10 : 0);
)PERL";

// The fill in perl: arguments the source, the shadow, the owner's uid and gid; the paths on
// standard input.
constexpr const char* kShadowFill = R"PERL(
use strict; use Cwd (); use Fcntl qw(O_WRONLY O_TRUNC);
my ($src, $dst, $uid, $gid) = @ARGV; my (@r, %done);
my $root = Cwd::abs_path($dst); my $real = Cwd::abs_path($src);
die "$dst: $!\n" unless defined $root && defined $real;
local $/ = "\0";
while (my $p = <STDIN>) { chomp $p;
  my $c = Cwd::abs_path($p); next unless defined $c && !$done{$c}++;
  my $rel; if ($c eq $root) { $rel = ''; } elsif (index($c, "$root/") == 0) { $rel = substr($c, length $root); } else { next; }
  my $from = $real . $rel; next unless -f $c && !-l $c && -f $from;
  my @st = stat($c); open(my $in, '<:raw', $from) or die "$from: $!\n";
  sysopen(my $out, $c, O_WRONLY | O_TRUNC) or die "$c: $!\n";
  while (1) { my $n = sysread($in, my $buf, 1 << 20); die "$from: $!\n" unless defined $n; last if $n == 0;
    my $off = 0; while ($off < $n) { my $w = syswrite($out, $buf, $n - $off, $off); die "$c: $!\n" unless defined $w; $off += $w; } }
  close($out) or die "$c: $!\n"; close($in);
  my $m = $st[2] & 07777; unless ($m & 0400) { $m |= 0400; push @r, $p, $c; }
  chown($uid, $gid, $c) or die "$c: $!\n"; chmod($m, $c) or die "$c: $!\n"; utime($st[8], $st[9], $c);
}
print join('', map { "$_\0" } 'r', @r);
)PERL";

// The fill of a listed source (only its top folder made): arguments the source, its staged top
// folder, the owner's uid and gid, and the file of paths below both (each starting with a slash,
// NUL-ended). Each file gets its folders (the login user's, private: the copy reads only files
// there) and its content, bits and times as root reads them in the source now.
constexpr const char* kListedFill = R"PERL(
use strict; use Fcntl qw(O_WRONLY O_CREAT O_EXCL);
my ($src, $dst, $uid, $gid, $list) = @ARGV; my (@r, %done, %made);
open(my $names, '<:raw', $list) or die "$list: $!\n";
local $/ = "\0";
while (my $rel = <$names>) { chomp $rel;
  next if $done{$rel}++ || $rel !~ m{^/} || $rel =~ m{/\.\.?(/|$)} || $rel =~ m{//};
  my ($ok, $lacked) = fill_one($src, $dst, $rel, $uid, $gid, \%made); push @r, $dst . $rel if $ok && $lacked; }
print join('', map { "$_\0" } 'r', @r);
)PERL";

// kShadowTree refuses records that did not arrive whole with the guard's own status and words.
static_assert(kStdinGuardStatus == 6);

}  // namespace

std::string listed_fill_script(const std::string& source, const std::string& staged, std::uint32_t uid,
                               std::uint32_t gid, const StdinExpect& expect) {
  // The list is taken whole, to a file of this run's own, before anything is made.
  std::string s(kHashPrelude);
  s += "pelk_l=$(mktemp \"${TMPDIR:-/tmp}/pelk-fill.XXXXXXXX\") || exit 1; ";
  s += exit_traps("rm -f \"$pelk_l\"");
  s += take_guarded_stdin("\"$pelk_l\"", expect);
  s += fmt::format("perl -e {} -- {} {} {} {} \"$pelk_l\"", shell_quote(std::string(kListedFill) + kFillOne),
                   script_path(source), script_path(staged), uid, gid);
  return s;
}

std::string shadow_tree_script(const std::string& source, const std::string& staged, const std::string& slot,
                               std::uint32_t uid, std::uint32_t gid, bool link_times, bool shadow,
                               const std::string& with_links, std::size_t list_max, const StandingThere& there) {
  const std::string then = with_links.empty() ? std::string() : " && " + with_links;
  const std::string full = fmt::format("cp {} -- {} {} && {}{}", link_times ? "-RPp" : "-RHp", script_path(source),
                                       script_path(staged), hand_over_script({staged}, slot, uid, gid), then);
  if (!shadow) return full;
  // Perl checks the records of what stands (their length and digest) before it makes anything, and
  // ends with status 10 when it made a link.
  const StdinExpect expect = stdin_expect_of(there.records);
  return fmt::format(
      "if command -v perl >/dev/null 2>&1 && perl -e 'use Cwd; use Fcntl; use POSIX ();' 2>/dev/null; then "
      "perl -e {} -- {} {} {} {} {} {} {} {} {}; pelk_s=$?; if [ \"$pelk_s\" = 10 ]; then :{}; elif [ \"$pelk_s\" != 0 ]; "
      "then exit \"$pelk_s\"; fi; else {}; fi",
      shell_quote(std::string(kShadowTree) + kFillOne + kShadowWalk), script_path(source), script_path(staged), uid, gid,
      link_times ? 1 : 0, list_max, there.path.empty() ? std::string("''") : script_path(there.path),
      there.records.empty() ? std::string("''") : std::to_string(expect.bytes),
      there.records.empty() ? std::string("''") : expect.sha256, then, full);
}

std::string shadow_fill_script(const std::string& source, const std::string& staged, std::uint32_t uid,
                               std::uint32_t gid) {
  return fmt::format("perl -e {} -- {} {} {} {}", shell_quote(kShadowFill), script_path(source), script_path(staged),
                     uid, gid);
}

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
