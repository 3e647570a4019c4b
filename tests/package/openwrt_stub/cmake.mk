# Stand-in for OpenWrt's cmake.mk: the package adds to CMAKE_OPTIONS.
CMAKE_OPTIONS:=
