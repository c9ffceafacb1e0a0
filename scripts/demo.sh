#!/usr/bin/env bash
# The main job, end to end: builds the development configuration, starts the
# local feedback service, sends one report to it, shows what the service
# received, then shows a dry run of the same report.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
fi
cmake --preset native >/dev/null
cmake --build --preset native
exe=build/native/glitchpost

work=$(mktemp -d)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A machine with Windows 10.0.19041 and the product installed in $work/vantrell.
reg="$work/registry/HKEY_LOCAL_MACHINE/SOFTWARE"
os="$reg/Microsoft/Windows NT/CurrentVersion"
config="$reg/WOW6432Node/Vantrell/KTX Config/Config"
mkdir -p "$os" "$config" "$work/vantrell/etc" "$work/vantrell/PrivateTemp"
printf '\x0a\0\0\0' >"$os/CurrentMajorVersionNumber"
printf '\0\0\0\0' >"$os/CurrentMinorVersionNumber"
printf '19041\0' >"$os/CurrentBuildNumber"
printf '%s\0' "$work/vantrell" >"$config/PRODUCT_ROOT_D"
printf '18.0.34\0' >"$config/PANEL_VERSION"
printf 'demo group\0' >"$config/SendFeedbackGroupId"
printf '18.0.34 Debian 12.0 1800230101.00\n' >"$work/vantrell/version"
printf '18.0.34.2\n' >"$work/vantrell/etc/vantrell-release"
printf 'main\n' >"$work/vantrell/.branch"

/usr/bin/python3 tests/service/feedback_service.py \
  --ca-cert build/native/dev-ca/feedback-ca.pem --ca-key build/native/dev-ca/feedback-ca.key \
  --host feedback.test --workdir "$work/service" --body $'Thank you.\n' >"$work/service.log" &
service_pid=$!
for _ in $(seq 100); do
  grep -q '^proxy=' "$work/service.log" 2>/dev/null && break
  sleep 0.1
done
proxy=$(sed -n 's/^proxy=//p' "$work/service.log")
[ -n "$proxy" ] || { echo "the feedback service did not start" >&2; exit 1; }

run() {
  env -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY -u POSIXLY_CORRECT \
    GLITCHPOST_REGISTRY="$work/registry" https_proxy="$proxy" "$exe" "$@"
}

echo
echo "== glitchpost install error   (report text on standard input)"
code=0
printf 'Disk full: 100%% used\n' | run install error || code=$?
echo "   exit code $code"
for _ in $(seq 50); do
  [ -e "$work/service/request-1.body" ] && break
  sleep 0.1
done
echo
echo "== what the feedback service received"
sed '/^proxy=/d' "$work/service.log"
echo
echo "== glitchpost -n install error   (dry run)"
code=0
printf 'Disk full: 100%% used\n' | run -n install error || code=$?
echo "   exit code $code"
