#!/usr/bin/env bash
# check_install.sh <cmake> <build dir> <scratch dir> <consumer source> <c++ compiler>
set -euo pipefail
cmake=$1 build=$2 scratch=$3 consumer=$4 cxx=$5
rm -rf "$scratch"
prefix=$scratch/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'zk_asio.pc' | head -n1)")/..
libdir=$(cd "$libdir" && pwd)

# find_package(zk_asio CONFIG) and the imported target.
"$cmake" -S "$consumer" -B "$scratch/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake" --build "$scratch/cmake-consumer" >/dev/null
out=$(LD_LIBRARY_PATH=$libdir "$scratch/cmake-consumer/zk_consumer")
grep -q "consumer ok" <<<"$out"

# pkg-config.
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs zk_asio)
# shellcheck disable=SC2086
"$cxx" -std=c++17 "$consumer/main.cpp" -o "$scratch/pc_consumer" $flags
out=$(LD_LIBRARY_PATH=$libdir "$scratch/pc_consumer")
grep -q "consumer ok" <<<"$out"

# Every installed header compiles on its own with nothing but the installed include path, also
# when the zk::asio namespace was declared before it.
for h in $(cd "$prefix/include" && find zk -name '*.h'); do
  printf '#include <zk/asio/stream/zk_mgr_context_base.h>\n#include <%s>\n' "$h" \
    | "$cxx" -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I"$prefix/include" -x c++ - \
    || { echo "header does not stand alone: $h" >&2; exit 1; }
done

# Only the public API is exported: no internal namespaces or dependency symbols leak.
so=$(find "$prefix" -name 'libzk_asio.so' | head -n1)
if nm -D --defined-only -C "$so" | grep -E ' (T|D|B) ' | grep -E 'asio::detail|moodycamel|nng_|\(anonymous namespace\)'; then
  echo "internal symbols exported" >&2
  exit 1
fi
echo "install check passed"
