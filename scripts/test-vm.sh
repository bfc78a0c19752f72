#!/usr/bin/env bash
# The vm stage: both packages on a running Debian 12, for amd64 and for the
# box's armhf. A guest image per architecture (mmdebstrap, cached like the
# other roots and keyed on its package list, which follows the packages'
# own dependencies and recommendations) boots under QEMU with no network; a
# oneshot unit in it runs tests/vm/guest.sh from a second disk, which
# installs the packages with apt, presses the page through the system's
# lighttpd, reboots, upgrades, removes, purges and reinstalls, and reports
# each check on the serial console. The guest's sound card plays into
# QEMU's wav backend, and tests/vm/sound.py finds the pressed sounds in the
# file. Both guests boot side by side. Needs root; runs in the fresh
# stage's root as well, where the packages stage has built the packages.
#
# scripts/test-vm.sh --tools installs and checks the tools alone.
# QUILLHORN_VM_ARCHES picks the guests (default "amd64 armhf"); with
# QUILLHORN_VM_KEEP set, the disks, consoles and captures stay in /var/tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "the vm stage makes its images with mmdebstrap: run it as root" >&2
  exit 2
fi
# The CPack-era previous release builds for armhf with the host's cross
# compiler.
scripts/ensure-packages mmdebstrap qemu-system-x86 qemu-system-arm qemu-user-static \
  arch-test e2fsprogs python3-numpy util-linux iproute2 dpkg-dev git cmake make g++ \
  g++-arm-linux-gnueabihf
# -B: a byte-compiled measure in the tree would count as a change since the
# packages were built, and have them built again.
python="/usr/bin/python3 -B"

# The armhf root's maintainer scripts run under qemu-user through binfmt_misc,
# which a machine without a running systemd has not set up.
arm_binfmt() {
  [ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ] || return 0
  mountpoint -q /proc/sys/fs/binfmt_misc ||
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  /lib/systemd/systemd-binfmt /usr/lib/binfmt.d/qemu-arm.conf
}

if [ "${1:-}" = --tools ]; then
  # The devices and the sound backend the guests need (grep reads on, as
  # under pipefail a QEMU cut off by SIGPIPE would fail the check).
  qemu-system-x86_64 -device help | grep '"intel-hda"' >/dev/null
  qemu-system-arm -M virt -device help | grep '"usb-audio"' >/dev/null
  qemu-system-x86_64 -audiodev help 2>/dev/null | grep -x wav >/dev/null
  $python -c 'import numpy'
  echo "vm: tools present: $(qemu-system-x86_64 --version | head -n 1)"
  exit 0
fi

. scripts/lib/debian-root.sh
. scripts/lib/previous-release.sh
arches=${QUILLHORN_VM_ARCHES:-amd64 armhf}
work=$(mktemp -d /var/tmp/qh-vm.XXXXXX)
# QEMU writes the consoles and the sound from its main loop, which also
# feeds the sound card: a write that waits for a busy disk loses sound, so
# they go to memory and are kept with the disks only when asked for.
out=$(mktemp -d /dev/shm/qh-vm.XXXXXX)
cleanup() {
  local p
  for p in "$work"/*/qemu.pid; do
    [ ! -f "$p" ] || kill "$(cat "$p")" 2>/dev/null || true
  done
  if [ -n "${QUILLHORN_VM_KEEP:-}" ]; then
    cp -r "$out"/. "$work"/ 2>/dev/null || true
  else
    rm -rf "$work"
  fi
  rm -rf "$out"
}
trap cleanup EXIT
start=$SECONDS
elapsed() { echo "$((SECONDS - ${1:-$start})) s"; }

# The packages of this tree: those the packages stage just built, unless a
# file changed since; else built here without their test suites.
packages_for() {
  local arch=$1 log=build/debian/$1/build.log
  if [ ! -f "$log" ] || ! ls build/debian/"$arch"/quillhorn_*.deb >/dev/null 2>&1 ||
    [ -n "$(find . \( -path ./build -o -path ./.git -o -path ./artifacts -o \
      -name node_modules \) -prune -o -type f -newer "$log" -print -quit)" ]; then
    DEB_BUILD_OPTIONS=nocheck scripts/build-package.sh "$arch" >/dev/null
  fi
  ls build/debian/"$arch"/quillhorn_*_"$arch".deb build/debian/"$arch"/quillhorn-playback_*_"$arch".deb
}

# What the guest needs installed: the kernel, systemd as init, what the
# checks use, and the packages' dependencies and recommendations (the first
# of each set of alternatives), so that apt installs them offline.
guest_packages() {
  local arch=$1
  shift
  case $arch in
    amd64) echo linux-image-amd64 ;;
    armhf) echo linux-image-armmp-lpae ;;
  esac
  # procps: lighttpd.service reloads with /bin/kill, which minbase lacks.
  echo systemd-sysv udev kmod initramfs-tools lighttpd curl alsa-utils iproute2 procps
  for d in "$@"; do dpkg-deb -f "$d" Depends Recommends; done |
    sed 's/^[A-Za-z-]*: //' | tr ',' '\n' |
    sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' |
    grep -v -e '^$' -e '^quillhorn' -e '^\$'
}

# The guest's root: the kernel's postinst makes no initramfs (update-initramfs
# is diverted to a stub until the customize hook makes one, once, with only
# the modules for the virtual disks), so the emulated root of armhf does that
# work once instead of twice.
guest_root() {
  local arch=$1 list
  shift
  list=$(guest_packages "$arch" "$@" | sort -u | paste -sd, -)
  root_tarball "vm-$arch" tar --variant=minbase --architectures="$arch" \
    --include="$list" --dpkgopt=force-unsafe-io \
    --essential-hook='chroot "$1" dpkg-divert --quiet --local --rename --divert /usr/sbin/update-initramfs.real --add /usr/sbin/update-initramfs && printf "#!/bin/sh\nexit 0\n" >"$1/usr/sbin/update-initramfs" && chmod 755 "$1/usr/sbin/update-initramfs"' \
    --customize-hook='sh tests/vm/customize.sh "$1"' \
    --key "$(cat tests/vm/customize.sh)"
}

# The same packages with a higher version, for an upgrade with the daemons
# running: whatever the programs' bytes, only a restart puts new processes
# on the new files.
newer_packages() {
  local out=$1 d tree=$1.tree
  shift
  mkdir -p "$out"
  for d in "$@"; do
    rm -rf "$tree"
    dpkg-deb -R "$d" "$tree"
    sed -i 's/^Version: .*/&+vm1/' "$tree/DEBIAN/control"
    dpkg-deb -b --root-owner-group "$tree" "$out/" >/dev/null
  done
  rm -rf "$tree"
}

# 20 s of noise in the sample sounds' format: a sound that Stopp cuts short,
# and that no other sound resembles.
long_wave() {
  $python - "$1" <<'PY'
import sys, wave, numpy
rng = numpy.random.default_rng(20)
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(22050)
    w.writeframes(rng.integers(-12000, 12000, 22050 * 20, dtype=numpy.int16).tobytes())
PY
}

# ext4 DIR IMAGE LABEL: a file system holding DIR's tree, with room to spare.
ext4() {
  local mib
  mib=$(($(du -sm "$1" | cut -f1) * 3 / 2 + 256))
  mke2fs -q -F -t ext4 -L "$3" -d "$1" "$2" "${mib}M"
}

# short ARCH: whether the guest leaves to amd64's what the packages'
# maintainer scripts and units do alike on every architecture: the reboot,
# the install after the purge, the previous release and the upgrades. Under
# emulation each apt run and boot of armhf's guest takes minutes, and its
# image twice as long to make, so its guest ends with the purge, and the
# stage with both guests fits CI's time on two cores.
short() { [ "$1" = armhf ]; }

# prepare ARCH: the guest's disks, kernel and initramfs in $work/ARCH.
prepare() {
  local arch=$1 dir=$work/$1 tarball
  local pkgs=()
  mkdir -p "$dir/data/debs/current" "$dir/data/debs/previous" "$dir/root" "$out/$arch"
  mapfile -t pkgs < <(packages_for "$arch")
  [ ${#pkgs[@]} -eq 2 ] || { echo "$arch: the packages were not built" >&2; return 1; }
  tarball=$(guest_root "$arch" "${pkgs[@]}")
  tar -C "$dir/root" -xf "$tarball"
  # The root's makers' guard against starting services; the guest's apt
  # starts them as on any machine.
  rm -f "$dir/root/usr/sbin/policy-rc.d"
  cp "$dir"/root/boot/vmlinuz-* "$dir/vmlinuz"
  cp "$dir"/root/boot/initrd.img-* "$dir/initrd"
  ext4 "$dir/root" "$dir/root.img" qhroot
  rm -rf "$dir/root"
  cp "${pkgs[@]}" "$dir/data/debs/current/"
  if ! short "$arch"; then
    cp $(previous_packages "$arch") "$dir/data/debs/previous/"
    newer_packages "$dir/data/debs/next" "${pkgs[@]}"
  fi
  cp tests/vm/guest.sh "$dir/data/"
  long_wave "$dir/data/long.wav"
  mkdir -p "$dir/samples"
  dpkg-deb --fsys-tarfile "$(printf '%s\n' "${pkgs[@]}" | grep /quillhorn-playback_)" |
    tar -C "$dir/samples" -x --strip-components=5 ./usr/share/quillhorn/sounds
  ext4 "$dir/data" "$dir/data.img" qhdata
}

# device_tail ARCH: seconds of sound that the guest's QEMU sound card may
# hold beyond what the guest counts as played, and writes as zeros if the
# guest stops its stream then; the HDA card holds none.
device_tail() {
  case $1 in
    armhf) echo 0.1 ;;
    *) echo 0 ;;
  esac
}

# qemu_args ARCH ACCEL BOOT [CMDLINE]: the guest's QEMU in the array qemu, its
# console and sound going into files of that boot. The guest runs nothing but
# the test, with no network, so its kernel skips the speculation mitigations,
# which an emulated CPU pays for on every entry to the kernel. QEMU's USB
# audio holds 500 ms (48 kHz stereo) rather than its default of a few
# packets: an emulated guest held up sends what it owes at once when it goes
# on, and what the buffer cannot hold is lost (100 ms lost 0.1 to 0.2 s of
# a sound in half the runs).
qemu_args() {
  local arch=$1 accel=$2 boot=$3 extra=${4:-} dir=$work/$1 cpus=1
  # The emulated armhf guest gets a second CPU: on one, the web server, the
  # handler and the journal took it from the daemon for a tenth of a second
  # as a press started the daemon's first sound, which the capture lost.
  [ "$arch" != armhf ] || cpus=2
  qemu=(-m 1024 -smp "$cpus" -nic none -display none -monitor none -no-reboot
    -serial "file:$out/$arch/console-$boot.log"
    -audiodev "wav,id=snd,path=$out/$arch/sound-$boot.wav"
    -kernel "$dir/vmlinuz" -initrd "$dir/initrd")
  case $arch in
    amd64)
      local cpu=max
      [ "$accel" = tcg ] || cpu=host
      qemu=(qemu-system-x86_64 -accel "$accel" -cpu "$cpu" "${qemu[@]}"
        -append "root=LABEL=qhroot rw console=ttyS0 panic=-1 mitigations=off $extra"
        -drive "file=$dir/root.img,format=raw,if=virtio"
        -drive "file=$dir/data.img,format=raw,if=virtio,readonly=on"
        -device intel-hda -device hda-output,audiodev=snd) ;;
    armhf)
      qemu=(qemu-system-arm -M virt -accel tcg -cpu cortex-a15 "${qemu[@]}"
        -append "root=LABEL=qhroot rw console=ttyAMA0 panic=-1 mitigations=off $extra"
        -drive "file=$dir/root.img,format=raw,if=none,id=root"
        -device virtio-blk-device,drive=root
        -drive "file=$dir/data.img,format=raw,if=none,id=data,readonly=on"
        -device virtio-blk-device,drive=data
        -device qemu-xhci -device usb-audio,audiodev=snd,buffer=96000) ;;
  esac
}

# KVM when /dev/kvm is there and a kernel started under it reaches user
# space (some machines offer a /dev/kvm on which a stock kernel hangs or
# stops); TCG otherwise.
accel_for() {
  local arch=$1 qemu
  if [ "$arch" = amd64 ] && [ -w /dev/kvm ]; then
    qemu_args "$arch" kvm probe init=/bin/true
    timeout 90 "${qemu[@]}" >/dev/null 2>&1 || true
    if grep -q 'Attempted to kill init' "$out/$arch/console-probe.log"; then
      echo kvm
      return
    fi
  fi
  echo tcg
}

# run_guest ARCH: boots the guest until its driver powers it off, each boot
# with a console and a sound file of its own; the last line of its status
# file says how it ended.
run_guest() {
  local arch=$1 dir=$work/$1 accel boot=1 t rc limit=${QUILLHORN_VM_BOOT_TIMEOUT:-2400}
  local qemu
  accel=$(accel_for "$arch")
  echo "$arch: under $accel" >"$dir/status"
  while :; do
    t=$SECONDS
    qemu_args "$arch" "$accel" "$boot" "$([ "$accel" != tcg ] || echo qh.emulated)$(! short "$arch" || echo " qh.short")"
    timeout "$limit" "${qemu[@]}" >"$dir/qemu-$boot.log" 2>&1 &
    echo $! >"$dir/qemu.pid"
    rc=0
    wait $! || rc=$?
    rm -f "$dir/qemu.pid"
    echo "$arch: boot $boot: $(elapsed "$t")" >>"$dir/status"
    if [ "$rc" = 124 ]; then
      echo "$arch: boot $boot: no end from the guest's driver within $limit s" >>"$dir/status"
      return 1
    fi
    if grep -aq 'qh-vm: end reboot' "$out/$arch/console-$boot.log"; then
      boot=$((boot + 1))
      [ "$boot" -le 3 ] || { echo "$arch: too many reboots" >>"$dir/status"; return 1; }
    elif grep -aq 'qh-vm: end poweroff' "$out/$arch/console-$boot.log"; then
      echo "$arch: powered off" >>"$dir/status"
      return 0
    else
      echo "$arch: boot $boot ended without the driver's end (QEMU: $(tr '\n' ' ' <"$dir/qemu-$boot.log"))" >>"$dir/status"
      return 1
    fi
  done
}

# report ARCH: the guest's checks and the sound checks; on a failure the
# consoles too.
report() {
  local arch=$1 dir=$work/$1 bad=0 c
  cat "$dir/status"
  for c in "$out/$arch"/console-[0-9]*.log; do
    tr -d '\r' <"$c" | grep -ao 'qh-vm: .*' | sed "s/^/$arch | /"
  done >"$dir/checks.log"
  grep -v ' | qh-vm: ok ' "$dir/checks.log" | grep -v '^.* | qh-vm: FAIL ' || true
  local n_ok n_fail
  n_ok=$(grep -c ' | qh-vm: ok ' "$dir/checks.log" || true)
  n_fail=$(grep -c ' | qh-vm: FAIL ' "$dir/checks.log" || true)
  grep -q 'powered off' "$dir/status" || bad=1
  [ "$n_fail" = 0 ] || bad=1
  # The sounds of each boot's capture, as the driver pressed them.
  local heard=("$out/$arch/sound-1.wav" "conte1.wav,conte1.wav,long")
  short "$arch" || heard+=("$out/$arch/sound-2.wav" conte2.wav)
  local i missing=""
  for ((i = 0; i < ${#heard[@]}; i += 2)); do
    [ -s "${heard[i]}" ] || missing+=" ${heard[i]##*/}"
  done
  if [ -z "$missing" ]; then
    if ! $python tests/vm/sound.py "--tail=$(device_tail "$arch")" \
      "$dir/samples" "$dir/data/long.wav" "${heard[@]}" >"$dir/sound.log" 2>&1; then
      bad=1
      echo "FAIL: $arch: the captured sound"
    fi
    sed "s/^/$arch | sound: /" "$dir/sound.log"
  else
    bad=1
    echo "FAIL: $arch: no sound captured in$missing"
  fi
  echo "$arch: $n_ok guest checks passed, $n_fail failed"
  if [ "$bad" != 0 ]; then
    for c in "$out/$arch"/console-[0-9]*.log; do
      echo "--- $arch: ${c##*/}"
      tr -d '\r' <"$c" | sed "s/^/$arch console | /"
    done
    grep ' | qh-vm: FAIL ' "$dir/checks.log" | sed 's/^/FAIL: /' || true
  fi
  return "$bad"
}

# Each guest boots as soon as its own image and disks are ready, armhf's
# first: its image takes longest to make and its guest longest to run.
# Runs in the background, where a failed step ends it with that line left.
guest() {
  local arch=$1 t=$SECONDS
  echo "$arch: image and disks not ready" >"$work/$arch/status"
  prepare "$arch"
  echo "--- $arch: image and disks ready ($(elapsed "$t"))"
  run_guest "$arch"
}
# The measure itself first: it must tell the pressed sounds from silence,
# the wrong sound and a damaged one.
if ! $python tests/vm/test_sound.py >"$work/measure.log" 2>&1; then
  cat "$work/measure.log"
  echo "vm: the sound measure fails its own tests" >&2
  exit 1
fi
echo "vm: the sound measure passes its own tests"
arm_binfmt
ordered=$(for a in $arches; do echo "$a"; done | sort -r)
pids=()
for arch in $ordered; do
  mkdir -p "$work/$arch"
  guest "$arch" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
failed=()
for arch in $ordered; do
  report "$arch" || failed+=("$arch")
done
echo "vm stage: $(elapsed)"
[ ${#failed[@]} -eq 0 ] || { echo "vm: failed: ${failed[*]}" >&2; exit 1; }
echo "vm: passed: $arches"
