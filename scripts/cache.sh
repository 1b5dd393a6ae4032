# shellcheck shell=bash disable=SC2034  # sourced: the names are used by the scripts that source it
# The machine's cache of what the project builds once and reuses across checkouts and runs: the
# VM kernel and initramfs, bluetoothd 5.82 and its emulator, the Objective-C stack. Each entry is
# keyed by its inputs, so a change of recipe or source builds it anew. NEARBY_CACHE moves it.
nearby_cache=${NEARBY_CACHE:-${XDG_CACHE_HOME:-${HOME:-/var/tmp}/.cache}/nearby-helper}
