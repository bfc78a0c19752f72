#!/bin/sh
# mmdebstrap's customize hook for the guest's root ($1): one small initramfs
# made once (the kernel's own postinst made none, see the essential hook in
# scripts/test-vm.sh), the test driver unit enabled, and the timers and
# login prompts that would only compete with the test switched off.
set -e
root=$1
cat >"$root/etc/initramfs-tools/conf.d/qh-vm" <<'CONF'
MODULES=list
COMPRESS=gzip
CONF
printf '%s\n' virtio_pci virtio_mmio virtio_blk ext4 >>"$root/etc/initramfs-tools/modules"
rm "$root/usr/sbin/update-initramfs"
chroot "$root" dpkg-divert --quiet --local --rename --remove /usr/sbin/update-initramfs
for k in "$root"/lib/modules/*; do
  chroot "$root" update-initramfs -c -k "${k##*/}" >/dev/null
done

printf 'qh-vm\n' >"$root/etc/hostname"
printf 'LABEL=qhroot / ext4 rw,noatime 0 1\n' >"$root/etc/fstab"
# The driver comes from the data disk, so that one image serves every run.
cat >"$root/etc/systemd/system/qh-vm.service" <<'UNIT'
[Unit]
Description=quillhorn virtual machine test driver
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'mkdir -p /mnt/qh && mount -o ro LABEL=qhdata /mnt/qh && exec /bin/bash /mnt/qh/guest.sh'
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=multi-user.target
UNIT
chroot "$root" systemctl enable qh-vm.service >/dev/null 2>&1
# Under emulation each of them costs seconds of every boot.
for t in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer \
  dpkg-db-backup.timer e2scrub_reap.service getty@tty1.service getty-static.service \
  serial-getty@.service; do
  chroot "$root" systemctl mask "$t" >/dev/null 2>&1
done
