# Shell helpers shared by the benchmark scripts (sourced, not run).

# A free TCP port on loopback.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until <port> accepts while <pid> lives; 10 s at most.
wait_port() {  # port pid
  for _ in $(seq 1 100); do
    kill -0 "$2" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Number of engine threads the process <pid> runs.
engine_threads_of() { cat /proc/"$1"/task/*/comm 2>/dev/null | grep -c '^tsk-engine$' || true; }

# Median of the numbers on standard input (blank- or line-separated).
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
