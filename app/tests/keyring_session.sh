#!/bin/sh
# Runs the keyring tests on a private session bus: "on" with an unlocked keyring daemon, "none" with
# a bus that has no service files, so nothing can start a keyring on demand. DISPLAY stays unset so
# that nothing waits for a prompt window.
set -eu
tests=$1
mode=$2
unset DISPLAY
export WEXA_TEST_KEYRING=$mode
if [ "$mode" = on ]; then
  command -v gnome-keyring-daemon >/dev/null || exit 77
  exec dbus-run-session -- sh -c '
    printf testpass | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    "$0" --gtest_filter=SecretServiceKeyring.* || exit 1
    exec "$0" --gtest_filter=LockedKeyring.*' "$tests"
fi
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
cat >"$conf" <<'XML'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
XML
dbus-run-session --config-file="$conf" -- "$tests" --gtest_filter=SecretServiceKeyring.*
