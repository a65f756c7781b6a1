#!/bin/sh
# Prints the first N (default 1) CPUs this process may run on, by its
# affinity mask (Linux's Cpus_allowed_list), comma-separated, for taskset -c.
# Fewer when the mask allows fewer.
n=${1:-1}
list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
if [ -z "$list" ]; then
  echo "allowed-cpus: this system does not say which CPUs a process may use" >&2
  exit 1
fi
echo "$list" | tr ',' '\n' | awk -F- -v n="$n" '
  NF { low = $1; high = (NF > 1) ? $2 : $1
       for (cpu = low; cpu <= high && count < n; cpu++) { out = out (count ? "," : "") cpu; count++ } }
  END { print out }'
