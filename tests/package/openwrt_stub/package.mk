# Stand-in for OpenWrt's package.mk. BuildPackage makes targets that show
# what OpenWrt would take from the package Makefile:
#   stub-info     name, version, licence, maintainer, dependencies, cmake
#                 options and conffiles
#   stub-prepare  Build/Prepare into PKG_BUILD_DIR
#   stub-install  Package/NAME/install into STUB_ROOT
PKG_BUILD_DIR:=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR:=$(PKG_BUILD_DIR)/ipkg-install

define BuildPackage
$(eval $(Package/$(1)))
stub-info:
	@echo 'name=$(PKG_NAME)'
	@echo 'version=$(PKG_VERSION)-$(PKG_RELEASE)'
	@echo 'license=$(PKG_LICENSE)'
	@echo 'maintainer=$(PKG_MAINTAINER)'
	@echo 'depends=$(DEPENDS)'
	@echo 'cmake_options=$(strip $(CMAKE_OPTIONS))'
	@echo 'conffiles=$(strip $(Package/$(1)/conffiles))'
	@echo 'build_dir=$(PKG_BUILD_DIR)'
	@echo 'install_dir=$(PKG_INSTALL_DIR)'
stub-prepare:
	$(Build/Prepare)
stub-install:
	$(call Package/$(1)/install,$(STUB_ROOT))
endef
