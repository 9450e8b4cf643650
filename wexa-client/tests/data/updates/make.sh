#!/bin/sh
# Makes the update fixtures once with Debian's minisign (apt install minisign). The tests use the
# committed files and never run this. test.key signs nothing outside these fixtures.
set -eu
cd "$(dirname "$0")"
rm -f ./*.pub ./*.key ./*.minisig ./*.bin ./*.tar.gz
minisign -G -W -p test.pub -s test.key
minisign -G -W -p other.pub -s other.key

# Packages: a small stand-in AppImage for 1.4.0 and 1.3.0, and 1.4.0 as a .tar.gz holding a script.
printf '\177ELF stand-in AppImage 1.4.0\n' > pkg-1.4.0.bin
printf '\177ELF stand-in AppImage 1.3.0\n' > pkg-1.3.0.bin
mkdir -p tree
cat > tree/WEXA-1.4.0-x86_64.AppImage <<'SH'
#!/bin/sh
# Stand-in for a new version: leaves a marker where the test asks.
echo installed > "${WEXA_TEST_MARKER:-/dev/null}"
SH
chmod 755 tree/WEXA-1.4.0-x86_64.AppImage
printf 'not the application\n' > tree/README
tar --owner=0 --group=0 --numeric-owner --mtime=@0 -C tree -cf - README WEXA-1.4.0-x86_64.AppImage | gzip -n -9 > pkg-1.4.0.tar.gz
rm -r tree

sign() { # key file sig comment [legacy]
    minisign -S ${5:-} -s "$1" -m "$2" -x "$3" -t "$4" -c "signature from the WEXA test key"
}
sign test.key pkg-1.4.0.bin hashed-1.4.0.minisig "$(printf 'timestamp:0\tfile:pkg-1.4.0.bin\tversion:1.4.0')"
sign test.key pkg-1.4.0.bin plain-1.4.0.minisig "$(printf 'timestamp:0\tfile:pkg-1.4.0.bin\tversion:v1.4.0')" -l
sign other.key pkg-1.4.0.bin other-key-1.4.0.minisig "$(printf 'timestamp:0\tfile:pkg-1.4.0.bin\tversion:1.4.0')"
sign test.key pkg-1.4.0.bin other-version-1.4.0.minisig "$(printf 'timestamp:0\tfile:pkg-1.4.0.bin\tversion:1.4.1')"
sign test.key pkg-1.4.0.bin no-version-1.4.0.minisig "$(printf 'timestamp:0\tfile:pkg-1.4.0.bin')"
sign test.key pkg-1.3.0.bin hashed-1.3.0.minisig "$(printf 'timestamp:0\tfile:pkg-1.3.0.bin\tversion:1.3.0')"
sign test.key pkg-1.4.0.tar.gz tar-1.4.0.minisig "$(printf 'timestamp:0\tfile:pkg-1.4.0.tar.gz\tversion:1.4.0')"
