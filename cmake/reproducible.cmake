# The Windows program's bytes depend only on the source, the settings and the
# toolchain: no folder names and no build time end up in the file, so a help
# desk (or anyone) can rebuild a release and compare it with what it signed.

# __FILE__, assertion texts and debug records name paths relative to the tree.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
# GNU ld stamps PE headers with the link time unless told not to.
add_link_options(-Wl,--no-insert-timestamp)
