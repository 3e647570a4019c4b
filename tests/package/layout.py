"""What the package installs on the gateway, from either build of it (the
.ipk of scripts/package.sh, the OpenWrt feed Makefile)."""
import os

SOURCE_DIR = os.environ.get("DLZ655_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
OPENWRT = os.path.join(SOURCE_DIR, "packaging", "openwrt")
# The feed's package folder: OpenWrt finds a package by its folder's name.
FEED_PACKAGE = os.path.join(OPENWRT, "dlz655")

# Installed path: (mode, file in packaging/openwrt it comes from; None: the daemon).
FILES = {
    "usr/bin/dlz655.exe": (0o755, None),
    "etc/init.d/dlz655": (0o755, "files/dlz655.init"),
    "etc/config/dlsetting": (0o600, "files/dlsetting.config"),
    "usr/home/Z655.ini": (0o600, "files/Z655.ini"),
}
DIRS = ("usr", "usr/bin", "usr/home", "etc", "etc/init.d", "etc/config")
CONFFILES = ["/etc/config/dlsetting", "/usr/home/Z655.ini"]


def source(name):
    with open(os.path.join(OPENWRT, name), "rb") as f:
        return f.read()


def project_version():
    import re
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"^project\(dlz655 VERSION ([0-9.]+)", f.read(), re.M).group(1)
