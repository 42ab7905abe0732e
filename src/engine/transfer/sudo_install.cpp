#include "engine/transfer/sudo_install.h"

#include <fmt/format.h>

#include "core/text/shell_quote.h"
#include "engine/files/file_helpers.h"
#include "engine/files/script_exit.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_scripts.h"

namespace pelk::transfer {
namespace {

// The shell's loop over the records in "$mf": mkdir, cmp, cp, touch and mv for each.
std::string shell_records(const std::string& chmod_t, const std::string& chmod_d, const std::string& part) {
  // Lines are printed with printf: some shells' echo reads a backslash in a name as an escape.
  // Root never writes through a link it did not make: a link where a folder, file or link goes is
  // replaced (only the destination the user named, kind R, is followed), and so is a file or a
  // special file where a folder of the tree goes (as rsync makes way for it); every file and link is
  // made under a partial name that nothing else holds and moved over the name. A kind letter may
  // carry the bits a new folder or file takes ("F 4755": setuid and setgid are kept); a folder that
  // stands and a file found the same keep their own, and a file replaced keeps its owner and bits
  // (its copy takes the new bytes).
  std::string s =
      "while IFS= read -r k && IFS= read -r s && IFS= read -r d; do m=; case $k in ?\\ *) m=${k#??} ;; esac; case $k in "
      "R*) if [ -d \"$d\" ]; then :; else mkdir -p -- \"$d\" && "
      "{ [ -z \"$m\" ] || chmod \"$m\" \"$d\"; } && printf '%s\\n' \"MADE $d\"; fi || printf '%s\\n' \"ERR $d\" ;; "
      "D*) if [ -L \"$d\" ] || { [ -e \"$d\" ] && [ ! -d \"$d\" ]; }; then rm -f -- \"$d\" || "
      "{ printf '%s\\n' \"ERR $d\"; continue; }; fi; if [ -d \"$d\" ]; then "
      ":; else mkdir -p -- \"$d\" && { [ -z \"$m\" ] || chmod \"$m\" \"$d\"; } && "
      "printf '%s\\n' \"MADE $d\"; fi || "
      "printf '%s\\n' \"ERR $d\" ;; "
      "L*) t=\"$(dirname -- \"$d\")/";
  s += part;
  s += "\"; mkdir -p -- \"$(dirname -- \"$d\")\" && rm -f -- \"$t\" && cp -P -- \"$s\" \"$t\" && { touch -h -r \"$s\" "
       "\"$t\" 2>/dev/null; pelk_mv \"$t\" \"$d\"; } && printf '%s\\n' \"NEW $d\" || { rm -f -- \"$t\"; printf '%s\\n' \"ERR $d\"; } ;; "
       "F*) mkdir -p -- \"$(dirname -- \"$d\")\" || { printf '%s\\n' \"ERR $d\"; continue; }; l=; if [ -L \"$d\" ]; then l=1; "
       "elif [ -d \"$d\" ]; then printf '%s\\n' \"$d: is a directory\" >&2; printf '%s\\n' \"ERR $d\"; continue; elif [ -f \"$d\" ] && cmp "
       "-s -- \"$s\" \"$d\"; then ";
  s += chmod_d;
  // The partial file has a short name of its own beside the destination: "$d.pelk-part" would pass
  // the longest name a folder takes when the destination's name is already that long.
  s += "printf '%s\\n' \"SAME $d\"; continue; fi; t=\"$(dirname -- \"$d\")/";
  s += part;
  s += "\"; rm -f -- \"$t\"; if [ -z \"$l\" ] && [ -f \"$d\" ]; then cp -p -- \"$d\" \"$t\" && cat -- \"$s\" > \"$t\"; "
       "else cp -- \"$s\" \"$t\" && { [ -z \"$m\" ] || chmod \"$m\" \"$t\"; }; fi || { rm -f -- \"$t\"; "
       "printf '%s\\n' \"ERR $d\"; continue; }; touch -r \"$s\" \"$t\" 2>/dev/null; ";
  s += chmod_t;
  s += "pelk_mv \"$t\" \"$d\" && printf '%s\\n' \"NEW $d\" || { rm -f -- \"$t\"; printf '%s\\n' \"ERR $d\"; } ;; "
       "T*) TZ=UTC0 touch -h -t \"${m#* }\" -- \"$d\" 2>/dev/null || : ;; "
       "U*) TZ=UTC0 touch -t \"${m#* }\" -- \"$d\" 2>/dev/null || : ;; "
       "X*) rm -rf -- \"$d\" ;; esac; done < \"$mf\"";
  return s;
}

// The same records in one perl process (what its base install holds: no module beyond Fcntl), as
// the shell's loop does them step by step: the same tests of what stands at a name, the same
// partial name, the same owner, bits and times on what it makes, the same lines printed. A link's
// own time is set by `touch -h`, which perl has no call for. Its arguments: the list, the partial
// name, the copy's mode ("" for none).
constexpr const char* kPerlRecords = R"PERL(
use strict; use Fcntl qw(O_WRONLY O_CREAT O_EXCL);
my ($mf, $part, $mode) = @ARGV; my $t;
my %code = (HUP => 129, INT => 130, TERM => 143);
for my $sig (keys %code) { $SIG{$sig} = sub { unlink $t if defined $t; exit $code{$sig}; }; }
open(my $in, '<', $mf) or exit 1;
sub up { my ($p) = @_; return $p =~ m{\A(.*)/[^/]*\z}s ? ($1 eq '' ? '/' : $1) : '.'; }
sub dirs { my ($p) = @_; return 1 if -d $p; my $u = up($p); dirs($u) if $u ne $p && !-d $u; return mkdir($p, 0777) || -d $p; }
sub full { my ($fh, $n) = @_; my ($buf, $got) = ('', 0);
  while ($got < $n) { my $r = sysread($fh, $buf, $n - $got, $got); return undef unless defined $r; last if $r == 0; $got += $r; }
  return $buf; }
sub fill { my ($from, $fh) = @_; open(my $src, '<:raw', $from) or return 0;
  while (1) { my $buf = full($src, 1 << 20); return 0 unless defined $buf; last if $buf eq '';
    my $off = 0; while ($off < length $buf) { my $w = syswrite($fh, $buf, length($buf) - $off, $off); return 0 unless defined $w; $off += $w; } }
  return 1; }
sub same { my ($x, $y) = @_; my @a = stat($x); my @b = stat($y); return 0 unless @a && @b && $a[7] == $b[7];
  open(my $fa, '<:raw', $x) or return 0; open(my $fb, '<:raw', $y) or return 0;
  while (1) { my $p = full($fa, 1 << 20); my $q = full($fb, 1 << 20); return 0 unless defined $p && defined $q;
    return 0 if $p ne $q; return 1 if $p eq ''; } }
sub move { my ($from, $to) = @_; return 1 if rename($from, $to);
  if (-l $to) { unlink($to) or return 0; } elsif (-d $to) { print STDERR "$to: is a directory\n"; return 0; }
  return rename($from, $to); }
sub link_time { my ($s, $to) = @_; system('sh', '-c', 'touch -h -r "$1" "$2" 2>/dev/null', 'sh', $s, $to); }
sub bits { my ($m, $p) = @_; return $m eq '' || chmod(oct($m), $p); }
sub fail { my ($d) = @_; if (defined $t) { unlink $t; undef $t; } print "ERR $d\n"; }
while (1) {
  my $k = <$in>; my $s = <$in>; my $d = <$in>;
  last unless defined $k && defined $s && defined $d && $d =~ /\n\z/;
  chomp($k, $s, $d); my $c = substr($k, 0, 1); my $m = $k =~ /\A. (.*)\z/s ? $1 : '';
  if ($c eq 'R' || $c eq 'D') {
    if ($c eq 'D' && (-l $d || (-e $d && !-d $d)) && !unlink($d)) { fail($d); next; }
    next if -d $d;
    if (dirs($d) && bits($m, $d)) { print "MADE $d\n"; } else { fail($d); } }
  elsif ($c eq 'L') {
    my $dir = up($d); $t = "$dir/$part"; my $to = readlink($s);
    if (dirs($dir) && (unlink($t) || !-l $t) && defined $to && symlink($to, $t)) {
      link_time($s, $t); if (move($t, $d)) { undef $t; print "NEW $d\n"; next; } }
    fail($d); }
  elsif ($c eq 'F') {
    my $dir = up($d); unless (dirs($dir)) { fail($d); next; }
    my $l = -l $d;
    if (!$l && -d $d) { print STDERR "$d: is a directory\n"; fail($d); next; }
    if (!$l && -f $d && same($s, $d)) { bits($mode, $d); print "SAME $d\n"; next; }
    $t = "$dir/$part"; unlink $t; my $ok = 0;
    if (!$l && -f $d) {
      my @was = stat($d);
      if (@was && sysopen(my $fh, $t, O_WRONLY | O_CREAT | O_EXCL, 0600)) {
        $ok = fill($s, $fh); $ok = close($fh) && $ok; $ok = $ok && chown($was[4], $was[5], $t) && chmod($was[2] & 07777, $t); }
    } else {
      my @new = stat($s);
      if (@new && sysopen(my $fh, $t, O_WRONLY | O_CREAT | O_EXCL, $new[2] & 0777)) {
        $ok = fill($s, $fh); $ok = close($fh) && $ok; $ok = $ok && bits($m, $t); }
    }
    unless ($ok) { fail($d); next; }
    my @from = stat($s); utime($from[8], $from[9], $t) if @from; bits($mode, $t);
    if (move($t, $d)) { undef $t; print "NEW $d\n"; } else { fail($d); } }
  elsif ($c eq 'T' || $c eq 'U') {
    my ($secs, $stamp) = split(/ /, $m, 2);
    if ($c eq 'T' && -l $d) { system('sh', '-c', 'TZ=UTC0 touch -h -t "$1" -- "$2" 2>/dev/null', 'sh', $stamp, $d); }
    else { utime($secs, $secs, $d); } }
  elsif ($c eq 'X') { system('rm', '-rf', '--', $d); }
}
exit 0;
)PERL";

}  // namespace

std::string sudo_install_script(std::optional<std::uint32_t> mode, const StdinExpect& manifest, std::string_view run,
                                InstallRoad road) {
  const std::string chmod_t = mode ? fmt::format("chmod {:o} \"$t\"; ", *mode) : std::string();
  const std::string chmod_d = mode ? fmt::format("chmod {:o} \"$d\"; ", *mode) : std::string();
  const std::string part = fmt::format(".~{}{}", run, kPartSuffix);
  std::string s(kReplaceNameFunction);
  // A list cut short (the channel gone partway) would install some of the tree and report nothing
  // of the rest: the list is taken in whole, to a file of this run's own, before anything moves.
  s += kHashPrelude;
  // The list and the partial file of the moment go however the script ends; what it prints comes
  // after what it removes. Perl removes its own partial file when a signal ends it.
  s += "t=; mf=$(mktemp \"${TMPDIR:-/tmp}/pelk-install.XXXXXXXX\") || exit 1; ";
  s += exit_traps("rm -f \"$mf\"; [ -z \"$t\" ] || rm -f -- \"$t\"");
  s += take_guarded_stdin("\"$mf\"", manifest);
  const std::string records = shell_records(chmod_t, chmod_d, part);
  if (road == InstallRoad::Shell) return s + records;
  s += fmt::format("if command -v perl >/dev/null 2>&1 && perl -e 'use Fcntl;' 2>/dev/null; then perl -e {} -- \"$mf\" {} {}; "
                   "else {}; fi",
                   shell_quote(kPerlRecords), shell_quote(part), mode ? fmt::format("{:o}", *mode) : "''", records);
  return s;
}

}  // namespace pelk::transfer
