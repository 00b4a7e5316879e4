#!/usr/bin/env bash
# Browser tests of the creator pages: starts the real service on a free loopback port with a fresh
# data folder, waits for /api/health, runs the tests (node's built-in runner, headless Chromium
# through playwright-core) against it, and stops the service whatever happens.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
service="${FRAGTIDE_BUILD_DIR:-$repo/build}/apps/fragtide-service"
fake_cloud="${FRAGTIDE_BUILD_DIR:-$repo/build}/tests/fake-cloud-server"

if [ ! -x "$service" ]; then
  echo "e2e: service binary not found at $service (build it first)" >&2
  exit 1
fi
if [ ! -x "$fake_cloud" ]; then
  echo "e2e: fake cloud program not found at $fake_cloud (build fake-cloud-server first)" >&2
  exit 1
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
fi

data="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then
      kill "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  rm -rf "$data"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'; }

# The browser tests never reach TikTok: its live pages and signing service point at a closed
# local port, the gift list and the image CDN at a local stand-in with a certificate made here.
cdn_host="p16-webcast.tiktokcdn.com"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=$cdn_host" -addext "subjectAltName=DNS:$cdn_host,IP:127.0.0.1" \
  -keyout "$data/fake-key.pem" -out "$data/fake-cert.pem" 2>/dev/null
node "$here/support/fake_tiktok.mjs" "$data/fake-cert.pem" "$data/fake-key.pem" >"$data/fake-port" &
pids+=($!)
for _ in $(seq 1 50); do
  if [ -s "$data/fake-port" ]; then break; fi
  sleep 0.1
done
fake_port="$(cat "$data/fake-port")"
# The cloud account's project: the in-process fake served over HTTPS with a CA of its own. It
# prints one JSON line (port, connect_to entry, CA file, address, key) once it listens.
"$fake_cloud" >"$data/cloud.json" &
pids+=($!)
for _ in $(seq 1 50); do
  if [ -s "$data/cloud.json" ]; then break; fi
  sleep 0.1
done
cloud_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$data/cloud.json" "$1"; }
export FAKE_CLOUD_INFO="$data/cloud.json"
no_tiktok="https://127.0.0.1:9"

# start_service NAME: the real service on a free port with a fresh data folder of its own; prints
# its address once it answers /api/health.
start_service() {
  local name="$1" port folder
  port="$(free_port)"
  folder="$data/$name"
  mkdir -p "$folder/store"
  FRAGTIDE_TIKTOK_WEB_URL="$no_tiktok" FRAGTIDE_SIGN_API_URL="$no_tiktok" \
  FRAGTIDE_TIKTOK_WEBCAST_URL="https://127.0.0.1:$fake_port" FRAGTIDE_TIKTOK_CA_FILE="$data/fake-cert.pem" \
  FRAGTIDE_CONNECT_TO="$cdn_host:443:127.0.0.1:$fake_port,$(cloud_field connect_to)" \
  FRAGTIDE_SUPABASE_URL="$(cloud_field url)" FRAGTIDE_SUPABASE_KEY="$(cloud_field key)" \
  FRAGTIDE_CLOUD_CA_FILE="$(cloud_field ca_file)" \
  FRAGTIDE_DATA_DIR="$folder/store" FRAGTIDE_BROWSER=0 FRAGTIDE_PORT="$port" FRAGTIDE_HOST=127.0.0.1 \
    "$service" >"$folder/service.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$folder/pid"
  local base="http://127.0.0.1:$port"
  for _ in $(seq 1 100); do
    if curl -fsS "$base/api/health" >/dev/null 2>&1; then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "e2e: the service exited during start-up:" >&2
      cat "$folder/service.log" >&2
      return 1
    fi
    sleep 0.1
  done
  if ! curl -fsS "$base/api/health" >/dev/null 2>&1; then
    echo "e2e: the service did not answer /api/health" >&2
    cat "$folder/service.log" >&2
    return 1
  fi
  echo "$base"
}

mkdir -p "$here/artifacts"
# Two lanes run side by side, each file after the other within its lane, each lane against a
# service of its own: the receiver selection and the gift catalog are one per service, and the
# files of one lane rely on who registered first or what the catalog holds. A browser test mostly
# waits for its pages, so the lanes overlap well. E2E_TESTS names files to run in one lane instead.
lanes=()
if [ -n "${E2E_TESTS:-}" ]; then
  lanes+=("$E2E_TESTS")
else
  catalog_lane="./gallery.test.mjs ./gift_catalog.test.mjs ./gift_notices.test.mjs"
  other_lane=""
  for path in "$here"/*.test.mjs; do
    file="./$(basename "$path")"
    case " $catalog_lane " in *" $file "*) ;; *) other_lane="$other_lane $file" ;; esac
  done
  lanes+=("$catalog_lane" "$other_lane")
fi
lane_pids=()
for i in "${!lanes[@]}"; do
  base="$(start_service "lane$i")"
  pids+=("$(cat "$data/lane$i/pid")")
  (cd "$here" && BASE_URL="$base" node --test --test-concurrency=1 ${lanes[$i]}) >"$data/lane$i.log" 2>&1 &
  lane_pids+=($!)
done
status=0
for i in "${!lane_pids[@]}"; do
  if ! wait "${lane_pids[$i]}"; then
    status=1
    cat "$data/lane$i.log"
    echo "e2e: service log of lane $i:" >&2
    tail -n 50 "$data/lane$i/service.log" >&2
  else
    cat "$data/lane$i.log"
  fi
done
exit "$status"
