#!/bin/sh
# The host guide shows each example in full after a line "<!-- example: PATH -->". Checks that
# every such block is exactly the file PATH (relative to the source tree), so the guide cannot
# drift from the examples that the tests build and run; --update rewrites the blocks instead.
# Usage: check-guide.sh SOURCE_DIR [--update]
set -eu
src=$1
guide=$src/docs/host-guide.md
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Prints the guide with every marked block replaced by its file.
awk -v src="$src" '
  function emit(path,   line) {
    while ((getline line < path) > 0) print line
    close(path)
  }
  skip == 1 && /^```/ { skip = 0; print; next }
  skip == 1 { next }
  want != "" && /^```/ { print; emit(src "/" want); want = ""; skip = 1; next }
  match($0, /^<!-- example: [^ ]+ -->$/) { want = substr($0, 15, length($0) - 18) }
  { print }
' "$guide" >"$out"

if [ "${2:-}" = --update ]; then
  cp "$out" "$guide"
elif ! diff -u "$guide" "$out"; then
  echo "docs/host-guide.md differs from the examples: run tests/examples/check-guide.sh . --update" >&2
  exit 1
fi
