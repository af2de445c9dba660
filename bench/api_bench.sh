#!/usr/bin/env bash
# Runs the API benchmark (calderix_api_bench) with nginx beside it as the
# yardstick: nginx serves a small static file on a Unix socket in a temporary
# directory, as a child of this script with its own configuration, pid file,
# logs and temporary paths (no system service), and is stopped at the end.
# Installs Debian's nginx package when it is missing.
#
#   bench/api_bench.sh [build-dir] [calderix_api_bench options...]
#
# nginx runs one worker per core unless NGINX_WORKERS says otherwise. The
# daemon runs one worker thread for its accept loops and background work,
# one more per two cores for connections, and its store thread: on 8 cores,
# 4 threads serve connections, so NGINX_WORKERS=4 compares like with like.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
bench="$build/bench/calderix_api_bench"
[[ -x "$bench" ]] || { echo "no $bench: build first" >&2; exit 1; }
nginx_workers="${NGINX_WORKERS:-auto}"
[[ "$nginx_workers" =~ ^(auto|[1-9][0-9]*)$ ]] || { echo "NGINX_WORKERS: auto or a count" >&2; exit 2; }

if ! command -v nginx >/dev/null 2>&1 && [[ ! -x /usr/sbin/nginx ]]; then
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx >&2
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

dir="$(mktemp -d /tmp/calderix-api-bench-nginx-XXXXXX)"
nginx_pid=""
cleanup() {
  if [[ -n "$nginx_pid" ]]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

# The workers may run as another user: they must reach the file.
chmod 755 "$dir"
mkdir -p "$dir/www" "$dir/temp"
printf '{"api_version":1,"recovery":"boot_fenced","schema_version":4,"status":"running","storage":"available"}' \
  >"$dir/www/static.json"
chmod -R a+rX "$dir/www"
cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes $nginx_workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  default_type application/json;
  server {
    listen unix:$dir/nginx.sock;
    root $dir/www;
  }
}
EOF

"$nginx_bin" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  [[ -S "$dir/nginx.sock" ]] && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$dir/error.log" >&2; exit 1; }
  sleep 0.05
done
[[ -S "$dir/nginx.sock" ]] || { echo "nginx did not listen" >&2; exit 1; }

"$bench" --nginx "$dir/nginx.sock" --nginx-path /static.json "$@"
