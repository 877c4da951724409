#!/bin/sh
# aged_tree.sh SRC MOUNTPOINT: mounts at MOUNTPOINT a copy of the tree SRC
# in which every entry's status-change time (ctime) is its modification
# time, as in a tree that has lain untouched since then.
#
# The kernel sets ctime to "now" at every change, touch -d included, so a
# tree made by a test always looks changed today. Here the copy is an ext4
# image (MOUNTPOINT.img, removed with `aged_tree.sh --remove MOUNTPOINT`)
# made from SRC by mkfs.ext4 -d, whose times debugfs sets before it is
# mounted (beside mkfs's own lost+found): the tree then reads, through the real file system, as an old
# one would. Needs root (a loop mount), mkfs.ext4 and debugfs (e2fsprogs).
set -eu

if [ "$1" = "--remove" ]; then
  umount "$2" 2>/dev/null || umount -l "$2" 2>/dev/null || true
  rm -f "$2.img"
  exit 0
fi

src=$1
point=$2
image=$point.img
# Room for the files (they are small in tests) and ext4's own structures.
kib=$(du -sk "$src" | cut -f1)
truncate -s $(( kib * 2 + 32768 + $(find "$src" | wc -l) ))K "$image"
# An inode for every entry, whatever the default ratio of inodes to space.
inodes=$(( $(find "$src" | wc -l) * 5 / 4 + 1024 ))
mkfs.ext4 -q -F -N "$inodes" -d "$src" "$image"

# One line per entry: its path inside the image and its modification time.
script=$point.debugfs
: > "$script"
(cd "$src" && find . -mindepth 1 -printf '%P\t%T@\n') | while IFS="$(printf '\t')" read -r rel t; do
  t=${t%%.*}
  printf 'sif "/%s" mtime @%s\nsif "/%s" ctime @%s\n' "$rel" "$t" "$rel" "$t" >> "$script"
done
debugfs -w -f "$script" "$image" > /dev/null 2>&1
rm -f "$script"
mkdir -p "$point"
mount -o loop "$image" "$point"
