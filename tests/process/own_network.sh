#!/bin/sh
# Runs a test in a network namespace of its own, with only its loopback up, so
# that tests that bind the bridge's fixed ports 5567-5569 run side by side,
# and beside any bridge running on the machine. Needs root (CAP_SYS_ADMIN);
# the build uses this only where a namespace could be made when it was
# configured, and otherwise runs those tests one at a time on the machine's
# own ports.
# Usage: own_network.sh COMMAND [ARGUMENT]...
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
