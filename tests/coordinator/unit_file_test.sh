#!/usr/bin/env bash
# The coordinator's systemd unit parses, has what a restart that ends no session needs (the store in
# its state directory, systemd keeping the sockets, a new start after any end), and its sandbox stays
# tight (systemd's own exposure score: 0 is fully locked down, 10 is unprotected).
set -euo pipefail
# Further arguments: patterns that this unit's form of store needs besides.
unit_file=$1
shift
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze missing: skipped"
  exit 77
fi
for wanted in '^Type=notify$' '^NotifyAccess=main$' '^FileDescriptorStoreMax=[1-9]' '^Restart=always$' "$@"; do
  grep -q -- "$wanted" "$unit_file" || { echo "the unit lacks $wanted"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# verify insists that the program exists; any executable stands in for it.
sed 's#/usr/local/bin/quintarel-coordinator#/bin/true#' "$unit_file" >"$work/quintarel-coordinator.service"
systemd-analyze verify "$work/quintarel-coordinator.service"
systemd-analyze security --offline=yes --threshold=20 "$work/quintarel-coordinator.service" >"$work/security.txt" || {
  tail -n 20 "$work/security.txt"
  exit 1
}
tail -n 1 "$work/security.txt"
