#!/bin/sh
# Installs the helper's package and the desktop it runs on into a Debian 12
# system: the virtual desktop's programs, fonts, a few applications to work
# with, and the unprivileged user the desktop runs as. The container image
# (deploy/Dockerfile) and the package check (scripts/check-package) both run
# exactly these steps, so what the check proves is what the image gets.
#
#   install-steps.sh PATH/TO/tessel-computer-use-helper_VERSION_ARCH.deb
set -eu
deb="$1"
case "$deb" in /*) ;; *) deb="./$deb" ;; esac

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# The package's own dependencies come from its control file; what it only
# recommends or suggests (the buses, the virtual desktop) is named here, and
# the live view in a browser (tessel-desktop-session --view).
apt-get install -y -q --no-install-recommends \
  "$deb" \
  xvfb openbox x11-utils dbus at-spi2-core \
  fonts-dejavu-core xfonts-base \
  gtk-3-examples mousepad xterm \
  x11vnc novnc websockify \
  tini
apt-get clean
rm -rf /var/lib/apt/lists/*

# The desktop and the helper run as this user, never as root.
if ! id desktop >/dev/null 2>&1; then
  useradd --create-home --uid 1000 --user-group --shell /bin/bash desktop
fi
