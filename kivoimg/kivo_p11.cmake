# PKCS#11 tokens for kivoimg: Cryptoki through p11-kit. libcrypto, which
# kivoimg links for key files, also reads the public key out of a
# certificate object. Only kivoimg needs p11-kit; the signing tool builds
# without it.
if(TARGET kivoimg_core)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(KIVO_P11KIT QUIET IMPORTED_TARGET p11-kit-1)
  endif()
  if(NOT KIVO_P11KIT_FOUND)
    message(FATAL_ERROR "kivoimg needs p11-kit for PKCS#11 tokens (Debian: libp11-kit-dev and pkg-config; "
                        "scripts/install-deps.sh installs them)")
  endif()
  target_sources(kivoimg_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kivo_p11.cpp)
  target_link_libraries(kivoimg_core PUBLIC PkgConfig::KIVO_P11KIT)
endif()
