#!/usr/bin/env bash
# tests/packages_test.sh SOURCE_DIR BINARY_DIR
# Every library the helper's build asks for (a pkg_check_modules module or a
# find_package in the top CMakeLists.txt) must come from a package of the
# build group in scripts/packages: else the README's first command, the demo,
# fails at the build on a fresh machine while the test command, with its
# longer list, passes. Which package that is, dpkg says from the file the
# build found (the module's .pc file, the library CMake's cache names).
set -euo pipefail
src=$1 bin=$2
command -v dpkg-query >/dev/null || { echo "SKIP: not a Debian system (no dpkg-query)"; exit 77; }
mapfile -t listed < <("$src/scripts/need-packages" --list build)

# Prints "pkg <module>" and "find <Name>" for each library the build asks for.
asked() {
  python3 - "$src/CMakeLists.txt" <<'PY'
import re, sys
text = re.sub(r"#[^\n]*", "", open(sys.argv[1]).read())
keywords = {"REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH",
            "NO_CMAKE_ENVIRONMENT_PATH", "CONFIG", "MODULE"}
for args in re.findall(r"\b(?:pkg_check_modules|pkg_search_module)\s*\(([^)]*)\)", text, re.I):
    for word in args.split()[1:]:
        if word not in keywords:
            print("pkg", re.split(r"[<>=]", word)[0])
for args in re.findall(r"\bfind_package\s*\(([^)]*)\)", text, re.I):
    name = args.split()[0]
    if name != "PkgConfig":  # the tool that finds the modules above, not a library
        print("find", name)
PY
}

# The file through which the build found a library, for dpkg to name its package.
found_file() {
  local kind=$1 name=$2
  if [ "$kind" = pkg ]; then
    local dir
    dir=$(pkg-config --variable=pcfiledir "$name" 2>/dev/null) || return 1
    echo "$dir/$name.pc"
  else
    sed -n -E "s/^(${name}|${name^^})_LIBRAR(Y|Y_RELEASE|IES):FILEPATH=(.+)$/\\3/p" "$bin/CMakeCache.txt" \
      | grep -v NOTFOUND | head -n 1 | grep .
  fi
}

status=0
count=0
while read -r kind name; do
  count=$((count + 1))
  if ! file=$(found_file "$kind" "$name"); then
    echo "the build asks for $name, which is not found here: add its -dev package to the build group of scripts/packages"
    status=1
    continue
  fi
  # The -dev package owns the link or .pc file itself; a path that merged-/usr
  # aliases is tried once more resolved.
  package=$(dpkg-query -S "$file" 2>/dev/null | head -n 1 | cut -d: -f1) \
    || package=$(dpkg-query -S "$(readlink -f "$file")" 2>/dev/null | head -n 1 | cut -d: -f1) || true
  if [ -z "$package" ]; then
    echo "the build finds $name in $file, which no Debian package holds"
    status=1
  elif ! printf '%s\n' "${listed[@]}" | grep -qx "$package"; then
    echo "the build asks for $name, from $package, which the build group of scripts/packages lacks"
    status=1
  else
    echo "ok: $name from $package"
  fi
done < <(asked)
[ "$count" -gt 0 ] || { echo "found no library in $src/CMakeLists.txt: the parser no longer reads it"; exit 1; }
exit $status
