# Stand-in for OpenWrt's rules.mk: the install commands and folders that a
# package Makefile uses, as OpenWrt defines them. STUB_WORK is a scratch folder.
INCLUDE_DIR:=$(TOPDIR)
BUILD_DIR:=$(STUB_WORK)/build
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
