#!/usr/bin/env bash
# Refreshes the vendored Leaflet files in third_party/leaflet/ from the npm registry.
# Usage: scripts/update-leaflet.sh [VERSION]   (default: the version in third_party/leaflet/VERSION)
# The tarball's integrity is checked against the registry's record before anything is copied;
# VERSION and SHA256SUMS are rewritten so a later change to the files shows up in review.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$root/third_party/leaflet"
version="${1:-$(cat "$dest/VERSION" 2>/dev/null || echo 1.9.4)}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

expected="$(npm view "leaflet@$version" dist.integrity)"
(cd "$work" && npm pack --silent "leaflet@$version" >/dev/null)
tarball="$work/leaflet-$version.tgz"
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [[ "$actual" != "$expected" ]]; then
  echo "integrity mismatch for leaflet@$version: registry $expected, got $actual" >&2
  exit 1
fi

tar -xzf "$tarball" -C "$work"
rm -rf "$dest"
mkdir -p "$dest/images"
cp "$work/package/dist/leaflet.js" "$work/package/dist/leaflet.css" "$dest/"
cp "$work/package/dist/images/"*.png "$dest/images/"
cp "$work/package/LICENSE" "$dest/LICENSE"
echo "$version" > "$dest/VERSION"
echo "$expected" > "$dest/NPM_INTEGRITY"
(cd "$dest" && find . -type f ! -name SHA256SUMS ! -name VERSION ! -name NPM_INTEGRITY -printf '%P\n' | sort \
  | xargs sha256sum > SHA256SUMS)
echo "leaflet $version vendored into $dest"
