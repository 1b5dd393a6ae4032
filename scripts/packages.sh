# shellcheck shell=bash disable=SC2034  # sourced: the names are used by the scripts that source it
# The Debian packages of each part of the project, in one place: sourced by
# scripts/install-deps.sh, which installs them in one step, and by the VM scripts, which check
# (and, when run by hand, install) their own part.

# Building the helper, its clients and the example parent.
build_packages=(cmake ninja-build g++ nlohmann-json3-dev libasio-dev libsdbus-c++-dev dpkg-dev)
# The tests of every build: the sanitizers' runtimes, Google Test and Benchmark, the private bus
# of the BlueZ bus tests and the D-Bus bindings of their Python peers; the compiler cache; the
# macOS cross-build's Mach-O linker (ld64.lld-14) and tools (llvm-lipo-14, llvm-objdump-14,
# llvm-ar-14); the formatter of scripts/format.sh.
test_packages=(clang clang-14 libclang-rt-14-dev ccache googletest libgtest-dev libgmock-dev
  libbenchmark-dev dbus-daemon python3-dbus python3-gi llvm-14 lld-14 clang-format-14)
# The VM host (vm/prepare.sh, vm/run.sh): qemu, the guest's BlueZ and controller emulator, the
# initramfs tools, and what the guest scripts run from the host's tree (busctl, python3 with
# D-Bus for the plain clients of the floor measurement, pgrep and ps).
vm_host_packages=(qemu-system-x86 bluez bluez-test-tools busybox-static cpio dbus kmod xz-utils
  coreutils grep findutils util-linux systemd python3-dbus python3-gi procps)
# bluetoothd and btvirt 5.82 from ../shared/vendor (vm/build-bluez.sh).
bluez_build_packages=(autoconf automake libtool pkg-config make gcc libglib2.0-dev libdbus-1-dev
  libreadline-dev patch)
# The Objective-C stack of the CoreBluetooth tests (scripts/objc-stack.sh), as its recipe in
# ../shared/vendor/objc-stack names them; the recipe is run with its own installs turned off.
objc_stack_packages=(clang-14 lld-14 lld cmake ninja-build make pkg-config xz-utils libffi-dev
  libxml2-dev libxslt1-dev libgnutls28-dev libicu-dev zlib1g-dev libgmp-dev libcurl4-gnutls-dev)
