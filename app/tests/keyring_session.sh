#!/bin/sh
# Runs the keyring tests on a private session bus: "on" with an unlocked keyring daemon, "none" with
# a bus that has no service files, so nothing can start a keyring on demand. DISPLAY stays unset so
# that nothing waits for a prompt window. HOME and the XDG folders are private and temporary, so the
# daemon neither reads nor writes the keyrings of the person running the tests, and a daemon already
# running for them (found through XDG_RUNTIME_DIR) is never used.
set -eu
tests=$1
mode=$2
unset DISPLAY
export WEXA_TEST_KEYRING=$mode
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/runtime"
chmod 700 "$home/runtime"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/runtime"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
if [ "$mode" = on ]; then
  command -v gnome-keyring-daemon >/dev/null || exit 77
  status=0
  dbus-run-session -- sh -c '
    printf testpass | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    "$0" --gtest_filter=SecretServiceKeyring.* || exit 1
    exec "$0" --gtest_filter=LockedKeyring.*' "$tests" || status=$?
  # The daemon kept its keyrings in the private folder.
  [ -d "$XDG_DATA_HOME/keyrings" ] || { echo "no keyring in the private XDG_DATA_HOME" >&2; exit 1; }
  exit $status
fi
conf="$home/bus.conf"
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
exec dbus-run-session --config-file="$conf" -- "$tests" --gtest_filter=SecretServiceKeyring.*
