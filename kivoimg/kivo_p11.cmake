# PKCS#11 tokens for kivoimg: Cryptoki through p11-kit. libcrypto, which
# kivoimg links for key files, also reads the public key out of a
# certificate object. Only kivoimg needs p11-kit (found beside libcrypto in
# the top CMakeLists.txt); the signing tool builds without it.
if(TARGET kivoimg_core)
  target_sources(kivoimg_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kivo_p11.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/kivo_p11_keygen.cpp)
  target_link_libraries(kivoimg_core PUBLIC PkgConfig::KIVO_P11KIT)
endif()
