#!/usr/bin/env bash
# Installs the Debian packages the build needs when they are missing.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The fuzz targets (make fuzz): clang with libFuzzer.
command -v clang++ >/dev/null || need+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || need+=(libfuzzer-14-dev)
# The machine as a service: CLI11, nbdkit with its plugin header, libnbd and the block clients
# the service tests and benchmarks run.
[ -f /usr/include/CLI/CLI.hpp ] || need+=(libcli11-dev)
# The agent's repository: JSON manifests, SHA-256 content hashes, zstd-compressed packs.
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
[ -f /usr/include/openssl/evp.h ] || need+=(libssl-dev)
[ -f /usr/include/zstd.h ] || need+=(libzstd-dev)
# The agent's picture of a chain: cairo for its shapes and text.
[ -f /usr/include/cairo/cairo.h ] || need+=(libcairo2-dev)
[ -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || need+=(fonts-dejavu-core)
command -v nbdkit >/dev/null || need+=(nbdkit)
[ -f /usr/include/nbdkit-plugin.h ] || need+=(nbdkit-plugin-dev)
[ -f /usr/include/libnbd.h ] || need+=(libnbd-dev)
command -v nbdinfo >/dev/null || need+=(libnbd-bin)
# nbdcopy (libnbd-bin) is the baseline of the agent's copy benchmark.
command -v nbdcopy >/dev/null || need+=(libnbd-bin)
command -v qemu-io >/dev/null || need+=(qemu-utils)
command -v fio >/dev/null || need+=(fio)
command -v pkg-config >/dev/null || need+=(pkg-config)
# NTFS on the machine's volumes: libntfs-3g, and mkntfs, ntfsinfo, ntfsls, ntfscat.
[ -f /usr/include/ntfs-3g/volume.h ] || need+=(ntfs-3g-dev)
command -v mkntfs >/dev/null || [ -x /sbin/mkntfs ] || need+=(ntfs-3g)
# The Windows build (make windows): clang and lld for the image, mingw-w64's kernel headers and g++,
# llvm-dlltool for the loader's import library, osslsigncode and openssl for the test signature.
command -v lld-link >/dev/null || need+=(lld)
command -v llvm-dlltool >/dev/null || need+=(llvm)
[ -f /usr/share/mingw-w64/include/ddk/ntifs.h ] || need+=(mingw-w64-x86-64-dev)
command -v x86_64-w64-mingw32-g++ >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v x86_64-w64-mingw32-objdump >/dev/null || need+=(binutils-mingw-w64-x86-64)
command -v osslsigncode >/dev/null || need+=(osslsigncode)
command -v openssl >/dev/null || need+=(openssl)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing missing packages: ${need[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${need[@]}"
fi
