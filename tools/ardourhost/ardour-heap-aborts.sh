# Sourced by the Ardour scripts: the lines glibc prints when it finds Ardour 7.3's heap
# corrupted after an export (Ardour's own fault, met with and without the plug-in), as one
# extended regular expression for grep -E.
ardour_heap_abort_lines='^(double free or corruption|corrupted size vs. prev_size|free\(\): invalid|munmap_chunk\(\): invalid pointer|malloc\(\)|Fatal glibc error)'
