# Two Debian packages from one build (`cpack -G DEB` in a build made by
# scripts/package.sh): tarvik-cli, the command line with no Qt, and tarvik,
# the dialog, which depends on it. A machine without a desktop installs only
# the first.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tarvik developers")
set(CPACK_PACKAGE_CONTACT "Tarvik team <team@tarvik.example>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
if(TARGET tarvik)
  list(APPEND CPACK_COMPONENTS_ALL gui)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tarvik team <team@tarvik.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarvik.example/")
# Library dependencies come from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Both programs reach the card reader through the PC/SC service.
set(CPACK_DEBIAN_CLI_PACKAGE_NAME tarvik-cli)
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS pcscd)
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "command-line tool to change the PINs of a smart card
With tarvik-cli the holder of a smart card changes the card's user PIN,
changes its administrator PIN, or unblocks the card by setting a new user PIN
under the administrator PIN. It reaches the card reader through the PC/SC
service (pcscd); token cards are driven through the card vendor's PKCS#11
module, applet cards directly. It shows how many tries are left and asks
before the last one is spent. Messages are in Serbian.")

set(CPACK_DEBIAN_GUI_PACKAGE_NAME tarvik)
set(CPACK_COMPONENT_GUI_DEPENDS cli)
# Qt finds its platform plugin at run time; the library package only
# recommends it, and without it the dialog cannot open.
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS qt6-qpa-plugins)
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS pcscd)
set(CPACK_COMPONENT_GUI_DESCRIPTION
    "dialog to change the PINs of a smart card
Tarvik is a small desktop dialog in which the holder of a smart card changes
the card's user PIN: pick the card reader, type the old PIN and the new one
twice, and confirm. It shows how many tries are left and asks before the last
one is spent. The same engine runs in the command line of the tarvik-cli
package, on which this package depends. Messages are in Serbian.")

include(CPack)
