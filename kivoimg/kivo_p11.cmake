# PKCS#11 tokens for kivoimg: Cryptoki through p11-kit. libcrypto, which
# kivoimg links for key files, also reads the public key out of a
# certificate object.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIVO_P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
target_sources(kivoimg_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kivo_p11.cpp)
target_link_libraries(kivoimg_core PUBLIC PkgConfig::KIVO_P11KIT)
