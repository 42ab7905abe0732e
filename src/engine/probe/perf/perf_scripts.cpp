// The sampling loops as they are sent (before "__N__" and "__I__" are filled in): n + 1 readings
// of the host's cumulative counters, each opened by "@@sample" and a time stamp, "@@end" last.
#include "engine/probe/perf/perf_sampling.h"

namespace pelk {

const std::string_view kLinuxPerfScript =
R"PELK(LC_ALL=C; export LC_ALL
i=0
while [ $i -le __N__ ]; do
  echo @@sample; date +%s.%N; grep '^cpu ' /proc/stat
  grep -E '^(MemTotal|MemAvailable|SwapTotal|SwapFree):' /proc/meminfo
  echo "load $(cut -d' ' -f1 /proc/loadavg)"
  tail -n +3 /proc/net/dev | sed 's/^/net /'
  sed 's/^/disk /' /proc/diskstats 2>/dev/null
  i=$((i+1)); [ $i -le __N__ ] && sleep __I__
done
echo @@end
)PELK";

const std::string_view kBsdPerfScript =
R"PELK(LC_ALL=C; export LC_ALL
i=0
while [ $i -le __N__ ]; do
  echo @@sample; date +%s; echo "cp $(sysctl -n kern.cp_time)"
  echo "load $(sysctl -n vm.loadavg | awk '{print $2}')"
  echo "mem $(sysctl -n hw.pagesize) $(sysctl -n hw.physmem) $(sysctl -n vm.stats.vm.v_free_count) $(sysctl -n vm.stats.vm.v_inactive_count)"
  i=$((i+1)); [ $i -le __N__ ] && sleep __I__
done
echo @@end
)PELK";

}  // namespace pelk
